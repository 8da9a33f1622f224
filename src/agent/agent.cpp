#include "agent/agent.h"

#include <utility>

#include "support/fs.h"

namespace corvane::agent {
namespace {

constexpr std::string_view kAgentFile = "AGENT.md";
constexpr std::string_view kSoulFile = "SOUL.md";
constexpr std::string_view kMemoryDir = "memory";
constexpr std::string_view kMemorySuffix = ".md";

Result<::corvane::agent::Config> parseFrontmatter(std::string_view data) {
  return frontmatter::Parse<::corvane::agent::Config>(data);
}

bool isMemoryName(std::string_view name) {
  return name.size() >= kMemorySuffix.size() &&
         name.substr(name.size() - kMemorySuffix.size()) == kMemorySuffix;
}

}  // namespace

void BindFields(Config& config, frontmatter::FieldMap& fields) {
  fields.Text("name", &config.Name)
      .Text("description", &config.Description)
      .Text("provider", &config.Provider)
      .Text("model", &config.Model)
      .Text("base_url", &config.BaseURL)
      .Text("api_key_env", &config.APIKeyEnv)
      .TextList("skills", &config.Skills);
}

Agent::Agent(::corvane::agent::Config config, std::string soul, std::string dir, llm::Client client,
             std::optional<std::string> held)
    : config_(std::move(config)),
      soul_(std::move(soul)),
      dir_(std::move(dir)),
      client_(std::move(client)),
      held_(std::move(held)) {}

Result<std::string> Agent::Chat(std::stop_token ctx, const std::vector<llm::Message>& msgs,
                                const llm::TokenCallback& onToken) const {
  if (held_) return MakeError(*held_, ErrorKind::kInvalid);
  return client_.Stream(std::move(ctx), msgs, onToken);
}

std::string Agent::Memory() const {
  const std::string memoryDir = JoinPath(dir_, kMemoryDir);
  Result<std::vector<DirEntry>> entries = ListDir(memoryDir);
  if (!entries) return "";
  std::string joined;
  for (const DirEntry& entry : *entries) {
    if (!isMemoryName(entry.Name)) continue;
    // An entry that cannot be read (a directory named like a memory file, say) adds its line
    // break alone.
    if (Result<std::string> content = ReadFile(JoinPath(memoryDir, entry.Name))) joined += *content;
    joined += '\n';
  }
  return joined;
}

std::string Agent::BuildSystemPrompt(std::string_view extraContext) const {
  std::string prompt = soul_;
  const std::string memory = Memory();
  if (!memory.empty()) {
    prompt += "\n\n<memory>\n";
    prompt += memory;
    prompt += "</memory>";
  }
  if (!extraContext.empty()) {
    prompt += "\n\n";
    prompt.append(extraContext);
  }
  return prompt;
}

Result<void> Agent::SaveMemory(std::string_view filename, std::string_view content) const {
  if (!IsSinglePathElement(filename)) {
    return MakeError("invalid memory file name", ErrorKind::kInvalid);
  }
  const std::string memoryDir = JoinPath(dir_, kMemoryDir);
  (void)MakeDirs(memoryDir);  // A failure shows in the write below.
  return WriteFile(JoinPath(memoryDir, filename), content);
}

Result<::corvane::agent::Config> LoadConfig(const std::string& dir) {
  Result<std::string> data = ReadFile(JoinPath(dir, kAgentFile));
  if (!data) return data.error();
  Result<::corvane::agent::Config> config = parseFrontmatter(*data);
  if (!config) return Wrap("parse AGENT.md", config.error());
  if (config->Provider.empty()) config->Provider = "deepseek";
  if (config->APIKeyEnv.empty()) config->APIKeyEnv = "DEEPSEEK_API_KEY";
  return config;
}

Result<Agent> Load(const std::string& dir, const Gate& gate) {
  Result<::corvane::agent::Config> config = LoadConfig(dir);
  if (!config) return config.error();
  Result<std::string> soul = ReadFile(JoinPath(dir, kSoulFile));
  std::optional<std::string> held = gate ? gate(dir, *config) : std::nullopt;
  // A held agent's key is not even read: its client gets the placeholder token.
  Result<llm::Client> client = llm::New(config->Provider, config->Model, config->BaseURL,
                                        held ? std::string_view() : config->APIKeyEnv);
  if (!client) return client.error();
  return Agent(std::move(*config), soul ? std::move(*soul) : std::string(), dir, std::move(*client),
               std::move(held));
}

}  // namespace corvane::agent
