/*
 * Turns an agent directory into a checked set of settings, a chat client and the prompt text that
 * goes with it. Load takes the config from LoadConfig, converts its text values with callPolicyOf
 * and pricesOf, reads the soul, asks the gate, and creates the client last, so a bad setting fails
 * before the gate is asked. The hold found there travels with the Agent, and Chat and Complete
 * test it before they touch the client. Config and soul are fixed at Load, while Memory goes to
 * disk on each call, so text written by SaveMemory appears in the next BuildSystemPrompt.
 */
#include "agent/agent.h"

#include <charconv>
#include <optional>
#include <utility>

#include "support/fs.h"
#include "support/yaml.h"

namespace corvane::agent {
namespace {

constexpr std::string_view kAgentFile = "AGENT.md";
constexpr std::string_view kSoulFile = "SOUL.md";
constexpr std::string_view kMemoryDir = "memory";
constexpr std::string_view kMemorySuffix = ".md";

Result<::corvane::agent::Config> parseFrontmatter(std::string_view data) {
  return frontmatter::Parse<::corvane::agent::Config>(data);
}

constexpr int kMaxRetries = 10;

Error badValue(std::string_view key, std::string_view rule, std::string_view value) {
  return MakeError(
      std::string(key) + ": " + std::string(rule) + ", got \"" + std::string(value) + "\"",
      ErrorKind::kInvalid);
}

// max_retries and usage, over the client's defaults.
Result<llm::CallPolicy> callPolicyOf(const ::corvane::agent::Config& config) {
  llm::CallPolicy policy;
  if (!config.MaxRetries.empty()) {
    const std::string& text = config.MaxRetries;
    // from_chars stops at the first character that is no digit, so the test on `end` is what
    // refuses "3x". " 3" and "+3" fail with an error code, while "-1" and "11" parse and are
    // refused by the range.
    int retries = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), retries);
    if (error != std::errc() || end != text.data() + text.size() || retries < 0 ||
        retries > kMaxRetries) {
      return badValue("max_retries", "want a whole number from 0 to 10", text);
    }
    policy.MaxRetries = retries;
  }
  if (!config.Usage.empty()) {
    std::optional<bool> flag = YamlFlag(config.Usage);
    // Tests whether a flag was read, not its value: "false" is a valid setting and must reach
    // RequestUsage.
    if (!flag) return badValue("usage", "want true or false", config.Usage);
    policy.RequestUsage = *flag;
  }
  return policy;
}

Result<llm::Prices> pricesOf(const ::corvane::agent::Config& config) {
  llm::Prices prices;
  // Ties each key to its text and to its target in `prices`, so one loop can convert all three and
  // still name the key that failed.
  const std::pair<const char*, std::pair<const std::string*, std::optional<int64_t>*>> keys[] = {
      {"price_input", {&config.PriceInput, &prices.Input}},
      {"price_output", {&config.PriceOutput, &prices.Output}},
      {"price_cached_input", {&config.PriceCachedInput, &prices.CachedInput}},
  };
  for (const auto& [key, field] : keys) {
    // An empty text leaves the target as llm::Prices set it up, so a price left out is not turned
    // into 0.
    if (field.first->empty()) continue;
    Result<int64_t> price = llm::ParsePrice(*field.first);
    if (!price)
      return MakeError(std::string(key) + ": " + price.error().Message, ErrorKind::kInvalid);
    *field.second = *price;
  }
  return prices;
}

bool isMemoryName(std::string_view name) {
  // The size test comes first because the subtraction below is unsigned and would wrap for a name
  // shorter than the suffix. ".md" alone passes.
  return name.size() >= kMemorySuffix.size() &&
         name.substr(name.size() - kMemorySuffix.size()) == kMemorySuffix;
}

}  // namespace

// Numbers and flags are bound as plain text and converted later, so LoadConfig accepts
// "max_retries: abc" where Load fails on it.
void BindFields(Config& config, frontmatter::FieldMap& fields) {
  fields.Text("name", &config.Name)
      .Text("description", &config.Description)
      .Text("provider", &config.Provider)
      .Text("model", &config.Model)
      .Text("base_url", &config.BaseURL)
      .Text("api_key_env", &config.APIKeyEnv)
      .TextList("skills", &config.Skills)
      .Text("max_retries", &config.MaxRetries)
      .Text("usage", &config.Usage)
      .Text("price_input", &config.PriceInput)
      .Text("price_output", &config.PriceOutput)
      .Text("price_cached_input", &config.PriceCachedInput);
}

Agent::Agent(::corvane::agent::Config config, std::string soul, std::string dir, llm::Client client,
             std::optional<std::string> held, llm::Prices prices)
    : config_(std::move(config)),
      soul_(std::move(soul)),
      dir_(std::move(dir)),
      client_(std::move(client)),
      held_(std::move(held)),
      prices_(prices) {}

Result<std::string> Agent::Chat(std::stop_token ctx, const std::vector<llm::Message>& msgs,
                                const llm::TokenCallback& onToken) const {
  if (held_) return MakeError(*held_, ErrorKind::kInvalid);
  return client_.Stream(std::move(ctx), msgs, onToken);
}

llm::Completion Agent::Complete(std::stop_token ctx, const std::vector<llm::Message>& msgs,
                                const llm::TokenCallback& onToken,
                                const llm::RetryCallback& onRetry) const {
  // There is no Result to fail with here, so the refusal is put in both Reply and Outcome. Neither
  // callback runs.
  if (held_) {
    llm::Completion refused;
    refused.Reply = MakeError(*held_, ErrorKind::kInvalid);
    refused.Outcome = llm::CallOutcome::kError;
    return refused;
  }
  return client_.Complete(std::move(ctx), msgs, onToken, onRetry);
}

// Nothing is sorted here: the order is the one ListDir gives. Files holding "x" and "y" give
// "x\ny\n", and a file that ends in its own line break is followed by a blank line.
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
    // Needs no line break before it, because Memory ends each entry with one.
    prompt += "</memory>";
  }
  if (!extraContext.empty()) {
    prompt += "\n\n";
    prompt.append(extraContext);
  }
  return prompt;
}

Result<void> Agent::SaveMemory(std::string_view filename, std::string_view content) const {
  // The name becomes part of a path, so this keeps "../SOUL.md" from replacing a file outside the
  // memory directory. A name without ".md" is accepted, but Memory will not read it back.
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
  // The two defaults are filled in independently: a config that names another provider but no
  // api_key_env still gets DEEPSEEK_API_KEY.
  if (config->Provider.empty()) config->Provider = "deepseek";
  if (config->APIKeyEnv.empty()) config->APIKeyEnv = "DEEPSEEK_API_KEY";
  return config;
}

Result<Agent> Load(const std::string& dir, const Gate& gate) {
  Result<::corvane::agent::Config> config = LoadConfig(dir);
  if (!config) return config.error();
  Result<llm::CallPolicy> policy = callPolicyOf(*config);
  if (!policy) return Wrap("parse AGENT.md", policy.error());
  Result<llm::Prices> prices = pricesOf(*config);
  if (!prices) return Wrap("parse AGENT.md", prices.error());
  // A failed read is not an error: the Result is kept and becomes an empty soul in the return
  // below.
  Result<std::string> soul = ReadFile(JoinPath(dir, kSoulFile));
  // The gate is tested first because calling an empty std::function throws. It must run before
  // llm::New, which is given an empty key name when the agent is held.
  std::optional<std::string> held = gate ? gate(dir, *config) : std::nullopt;
  // A held agent's key is not even read: its client gets the placeholder token.
  Result<llm::Client> client =
      llm::New(config->Provider, config->Model, config->BaseURL,
               held ? std::string_view() : config->APIKeyEnv, llm::Timeouts{}, *policy);
  if (!client) return client.error();
  return Agent(std::move(*config), soul ? std::move(*soul) : std::string(), dir, std::move(*client),
               std::move(held), *prices);
}

}  // namespace corvane::agent
