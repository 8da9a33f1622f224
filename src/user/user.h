#pragma once
// The one user of the system: USER.md (settings) and PROFILE.md (free text) in the directory
// "default" of the users directory. A User is shared by the server and every room; its fields are
// read under the shared side of its reader-writer lock and replaced under the exclusive side, so
// every operation may run from any thread.

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "frontmatter/frontmatter.h"
#include "support/result.h"

namespace corvane::user {

// [preferences] of USER.md: kept and saved, used by nothing else.
struct Preferences {
  std::string Language;  // [language]
  std::string Tone;      // [tone]
};

// The settings of USER.md's YAML block, keys in brackets, in the order SaveConfig writes them.
struct Config {
  std::string Name;               // [name]
  std::string Description;        // [description]
  std::string Provider;           // [provider] "deepseek" when empty at Load.
  std::string Model;              // [model]
  std::string APIKeyEnv;          // [api_key_env] "DEEPSEEK_API_KEY" when empty at Load.
  std::string AvatarColor;        // [avatar_color] "#5865F2" when empty at Load.
  user::Preferences Preferences;  // [preferences]
};

// Binds the YAML keys of Config for frontmatter::Parse.
void BindFields(Config& config, frontmatter::FieldMap& fields);

// The default USER.md text (129 bytes) and the profile template (146 bytes).
extern const std::string_view kDefaultUserMd;
extern const std::string_view kProfileTemplate;

class User {
 public:
  // A user with these fields; `dir` is the user directory (users directory + "/default").
  User(user::Config config, std::string profile, std::string dir);
  User(const User&) = delete;
  User& operator=(const User&) = delete;

  // A copy of the whole config at this moment (for merging a partial update before SaveConfig).
  user::Config Config() const;
  // The profile at this moment.
  std::string Profile() const;
  // The user directory; fixed at construction.
  const std::string& Dir() const { return dir_; }

  // The fields of Config at this moment; no default is applied on reading.
  std::string GetName() const;
  std::string GetDescription() const;
  std::string GetProvider() const;
  std::string GetModel() const;
  std::string GetAPIKeyEnv() const;
  std::string GetAvatarColor() const;

  // Sets the profile, then writes it to Dir()/PROFILE.md. Returns the write's error; the record
  // holds the new profile either way.
  Result<void> SaveProfile(std::string_view content);

  // Replaces the whole config, then writes Dir()/USER.md: "---\n", every key in field order
  // (preferences' keys indented by four spaces, values written so that they read back as the
  // same text), "---\n". Returns the write's error; the record holds `cfg` either way.
  Result<void> SaveConfig(const user::Config& cfg);

  // The user description: "<user_info>\n  <name>N</name>\n  <description>D</description>\n", then
  // when the profile is not empty "  <profile>\n" + profile + "  </profile>\n", then
  // "</user_info>" without a final line break. Values unchanged, no escaping.
  std::string BuildUserXML() const;

 private:
  mutable std::shared_mutex mu_;
  user::Config config_;  // Guarded by mu_.
  std::string profile_;  // Guarded by mu_.
  const std::string dir_;
};

// Loads the user from `usersDir`/default. Fails with "read USER.md: <cause>" when USER.md cannot
// be read and "parse USER.md: <cause>" when its front matter is missing or broken. Defaults
// Provider, APIKeyEnv and AvatarColor when empty; a missing PROFILE.md is an empty profile.
Result<std::shared_ptr<User>> Load(const std::string& usersDir);

// The start-up step: the user of Load(usersDir) when it loads; otherwise the default user (name
// "用户", model "deepseek-chat", the profile template), after creating `usersDir`/default and
// writing the default USER.md and PROFILE.md there, each only when no file of that name exists.
// Failures of those writes are ignored. Never returns null.
std::shared_ptr<User> LoadOrCreateDefault(const std::string& usersDir);

}  // namespace corvane::user
