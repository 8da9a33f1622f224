/*
 * Keeps the user's settings and profile in memory and mirrors them to two files in one directory.
 * Load parses the settings through BindFields, fills gaps with applyDefaults and hands the result
 * to a User; LoadOrCreateDefault falls back to built-in values when that fails. The save methods
 * replace the field under the exclusive lock, release it, and then write the file, so memory is
 * already up to date if the write fails. Readers return copies made under the shared lock, so
 * nothing they hold changes later.
 */
#include "user/user.h"

#include <mutex>
#include <utility>

#include "support/fs.h"
#include "support/yaml.h"

namespace corvane::user {

// Must describe the same user as defaultConfig: the first start uses that struct while writing
// this text, and the next start parses this text.
const std::string_view kDefaultUserMd =
    "---\nname: 用户\ndescription: \nprovider: deepseek\nmodel: deepseek-chat\n"
    "api_key_env: DEEPSEEK_API_KEY\navatar_color: \"#5865F2\"\n---\n";

const std::string_view kProfileTemplate =
    "# 我的简介\n\n## 我是谁\n（介绍你的身份、职业背景）\n\n## 工作风格\n- 喜欢的沟通方式\n"
    "- 重视的点\n- 不喜欢的内容\n";

namespace {

constexpr std::string_view kUserDirName = "default";
constexpr std::string_view kUserFile = "USER.md";
constexpr std::string_view kProfileFile = "PROFILE.md";
constexpr int kNestedIndent = 4;

Result<Config> parseFrontmatter(std::string_view data) { return frontmatter::Parse<Config>(data); }

// Runs after parsing, so a key that is absent and a key with an empty value end up the same. An
// empty Name or Model is left empty.
void applyDefaults(Config& config) {
  if (config.Provider.empty()) config.Provider = "deepseek";
  if (config.APIKeyEnv.empty()) config.APIKeyEnv = "DEEPSEEK_API_KEY";
  if (config.AvatarColor.empty()) config.AvatarColor = "#5865F2";
}

std::string renderConfig(const Config& cfg) {
  std::string out = "---\n";
  out += YamlEntry("name", cfg.Name, 0);
  out += YamlEntry("description", cfg.Description, 0);
  out += YamlEntry("provider", cfg.Provider, 0);
  out += YamlEntry("model", cfg.Model, 0);
  out += YamlEntry("api_key_env", cfg.APIKeyEnv, 0);
  out += YamlEntry("avatar_color", cfg.AvatarColor, 0);
  // YamlEntry writes a scalar after its key, so the line that opens the nested mapping is written
  // by hand and its entries are indented beneath it.
  out += "preferences:\n";
  out += YamlEntry("language", cfg.Preferences.Language, kNestedIndent);
  out += YamlEntry("tone", cfg.Preferences.Tone, kNestedIndent);
  out += "---\n";
  return out;
}

Config defaultConfig() {
  Config config;
  config.Name = "用户";
  config.Provider = "deepseek";
  config.Model = "deepseek-chat";
  config.APIKeyEnv = "DEEPSEEK_API_KEY";
  config.AvatarColor = "#5865F2";
  return config;
}

// Writes `content` to `path` only when nothing of that name exists yet, so that a damaged file or
// a profile written earlier is never replaced by a default.
void writeIfAbsent(const std::string& path, std::string_view content) {
  // A USER.md that exists but failed to parse stays on disk for its owner to repair, while the
  // program runs on the defaults.
  if (PathExists(path)) return;
  (void)WriteFile(path, content);  // Start-up runs with the default user whatever the disk says.
}

}  // namespace

void BindFields(Config& config, frontmatter::FieldMap& fields) {
  frontmatter::FieldMap preferences;
  // The maps are given addresses inside `config`, so `config` has to stay in place until parsing
  // has filled it. The nested map is complete before it is moved into `fields`.
  preferences.Text("language", &config.Preferences.Language).Text("tone", &config.Preferences.Tone);
  fields.Text("name", &config.Name)
      .Text("description", &config.Description)
      .Text("provider", &config.Provider)
      .Text("model", &config.Model)
      .Text("api_key_env", &config.APIKeyEnv)
      .Text("avatar_color", &config.AvatarColor)
      .Mapping("preferences", std::move(preferences));
}

User::User(user::Config config, std::string profile, std::string dir)
    : config_(std::move(config)), profile_(std::move(profile)), dir_(std::move(dir)) {}

user::Config User::Config() const {
  std::shared_lock lock(mu_);
  return config_;
}

std::string User::Profile() const {
  std::shared_lock lock(mu_);
  return profile_;
}

std::string User::GetName() const {
  std::shared_lock lock(mu_);
  return config_.Name;
}

std::string User::GetDescription() const {
  std::shared_lock lock(mu_);
  return config_.Description;
}

std::string User::GetProvider() const {
  std::shared_lock lock(mu_);
  return config_.Provider;
}

std::string User::GetModel() const {
  std::shared_lock lock(mu_);
  return config_.Model;
}

std::string User::GetAPIKeyEnv() const {
  std::shared_lock lock(mu_);
  return config_.APIKeyEnv;
}

std::string User::GetAvatarColor() const {
  std::shared_lock lock(mu_);
  return config_.AvatarColor;
}

Result<void> User::SaveProfile(std::string_view content) {
  {
    // The lock covers the assignment alone, so readers do not wait for the disk.
    std::unique_lock lock(mu_);
    profile_ = std::string(content);
  }
  return WriteFile(JoinPath(dir_, kProfileFile), content);
}

Result<void> User::SaveConfig(const user::Config& cfg) {
  {
    std::unique_lock lock(mu_);
    config_ = cfg;
  }
  // Renders the caller's `cfg` rather than config_, which would need the lock again.
  return WriteFile(JoinPath(dir_, kUserFile), renderConfig(cfg));
}

std::string User::BuildUserXML() const {
  // One lock spans the whole text, so the name, description and profile belong to the same moment.
  // Calling GetName or Profile here would lock mu_ a second time on the same thread, which
  // std::shared_mutex does not allow.
  std::shared_lock lock(mu_);
  std::string out = "<user_info>\n";
  out += "  <name>" + config_.Name + "</name>\n";
  out += "  <description>" + config_.Description + "</description>\n";
  if (!profile_.empty()) {
    out += "  <profile>\n";
    out += profile_;
    out += "  </profile>\n";
  }
  out += "</user_info>";
  return out;
}

Result<std::shared_ptr<User>> Load(const std::string& usersDir) {
  const std::string dir = JoinPath(usersDir, kUserDirName);
  Result<std::string> data = ReadFile(JoinPath(dir, kUserFile));
  if (!data) return Wrap("read USER.md", data.error());
  Result<Config> config = parseFrontmatter(*data);
  if (!config) return Wrap("parse USER.md", config.error());
  Result<std::string> profile = ReadFile(JoinPath(dir, kProfileFile));
  applyDefaults(*config);
  return std::make_shared<User>(std::move(*config), profile ? std::move(*profile) : std::string(),
                                dir);
}

std::shared_ptr<User> LoadOrCreateDefault(const std::string& usersDir) {
  // Any failure leads to the default user, whether USER.md is missing, unreadable or malformed.
  if (Result<std::shared_ptr<User>> loaded = Load(usersDir)) return std::move(*loaded);
  const std::string dir = JoinPath(usersDir, kUserDirName);
  auto user = std::make_shared<User>(defaultConfig(), std::string(kProfileTemplate), dir);
  (void)MakeDirs(dir);  // Failures here leave the default user in memory only.
  writeIfAbsent(JoinPath(dir, kUserFile), kDefaultUserMd);
  writeIfAbsent(JoinPath(dir, kProfileFile), kProfileTemplate);
  return user;
}

}  // namespace corvane::user
