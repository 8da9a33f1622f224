#pragma once
// Agent definitions: an agent directory (AGENT.md, SOUL.md, memory/) loaded into an immutable
// Agent with its own chat client. After Load nothing in an Agent changes, so every const operation
// may run from several threads at once; SaveMemory writes a file and takes no lock.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "frontmatter/frontmatter.h"
#include "llm/client.h"
#include "support/result.h"

namespace corvane::agent {

// The settings of AGENT.md's YAML block, keys in brackets.
struct Config {
  std::string Name;                 // [name] The agent's name in events, status and history.
  std::string Description;          // [description] The member's entry in the master's roster.
  std::string Provider;             // [provider] A known service; "deepseek" when empty.
  std::string Model;                // [model] Empty: the provider's default model.
  std::string BaseURL;              // [base_url] Empty: the provider's endpoint.
  std::string APIKeyEnv;            // [api_key_env] "DEEPSEEK_API_KEY" when empty.
  std::vector<std::string> Skills;  // [skills] Kept, consulted by nothing.
  std::string MaxRetries;           // [max_retries] 0 to 10; the client's default when empty.
  std::string Usage;                // [usage] "false" when the service refuses stream_options.
  std::string PriceInput;           // [price_input] Per million prompt tokens.
  std::string PriceOutput;          // [price_output] Per million completion tokens.
  std::string PriceCachedInput;     // [price_cached_input] Per million cached prompt tokens.
};

// Binds the YAML keys of Config for frontmatter::Parse.
void BindFields(Config& config, frontmatter::FieldMap& fields);

// Decides, before an agent's client is built, whether the agent's calls are held: given the
// agent's directory (as passed to Load) and its config (defaults written in), returns the text
// that explains the hold, or nothing when the agent may call its service. It must be safe to call
// from any thread.
using Gate = std::function<std::optional<std::string>(const std::string& dir, const Config&)>;

class Agent {
 public:
  // The config as loaded, with the defaults of Provider and APIKeyEnv written into it.
  const ::corvane::agent::Config& Config() const { return config_; }
  // The whole content of SOUL.md; empty when it is missing or unreadable.
  const std::string& Soul() const { return soul_; }
  // The directory exactly as passed to Load.
  const std::string& Dir() const { return dir_; }
  // The agent's chat client. A held agent's client carries no key.
  const llm::Client& Client() const { return client_; }
  // The text of the hold that its Gate put on the agent at Load, or nothing.
  const std::optional<std::string>& Held() const { return held_; }
  // The prices of price_input, price_output and price_cached_input.
  const llm::Prices& Prices() const { return prices_; }

  // One completion through the agent's own client: exactly llm::Client::Stream with the same
  // arguments. Adds nothing to `msgs`; callers put the system prompt in themselves. A held agent
  // fails at once with the text of its hold and sends nothing.
  Result<std::string> Chat(std::stop_token ctx, const std::vector<llm::Message>& msgs,
                           const llm::TokenCallback& onToken) const;
  // Chat with everything the call did: usage, attempts, timings, outcome; each wait before a
  // retry goes to `onRetry` first.
  llm::Completion Complete(std::stop_token ctx, const std::vector<llm::Message>& msgs,
                           const llm::TokenCallback& onToken,
                           const llm::RetryCallback& onRetry) const;

  // The system prompt for one conversation: the soul; then, when Memory() is not empty,
  // "\n\n<memory>\n" + Memory() + "</memory>"; then, when `extraContext` is not empty,
  // "\n\n" + extraContext. Nothing else, no trailing line break. Reads the memory afresh.
  std::string BuildSystemPrompt(std::string_view extraContext) const;

  // Every entry of Dir()/memory whose name ends in ".md" (case-sensitive), in ascending byte
  // order of the names, each followed by "\n"; an unreadable entry contributes "\n" alone. Empty
  // when the directory cannot be listed.
  std::string Memory() const;

  // Replaces Dir()/memory/<filename> with `content` (0644), creating the memory directory (0755)
  // first. Returns the write's error; a `filename` that is not a single path element fails
  // before anything is written.
  Result<void> SaveMemory(std::string_view filename, std::string_view content) const;

 private:
  friend Result<Agent> Load(const std::string& dir, const Gate& gate);
  Agent(::corvane::agent::Config config, std::string soul, std::string dir, llm::Client client,
        std::optional<std::string> held, llm::Prices prices);

  ::corvane::agent::Config config_;
  std::string soul_;
  std::string dir_;
  llm::Client client_;
  std::optional<std::string> held_;
  llm::Prices prices_;
};

// Reads the config of the agent in `dir` from its AGENT.md, with the defaults of Provider and
// APIKeyEnv written in. Reads no key and builds no client. Fails as Load does.
Result<::corvane::agent::Config> LoadConfig(const std::string& dir);

// Loads the agent in `dir`. Fails with the file system's error when AGENT.md cannot be read, and
// with "parse AGENT.md: <cause>" when its front matter is missing or broken, or when max_retries,
// usage or a price holds a value that cannot be used ("parse AGENT.md: max_retries: ..."). When
// `gate` holds the agent, its client is built without reading the key variable, and every Chat
// fails with the text of the hold.
Result<Agent> Load(const std::string& dir, const Gate& gate = {});

}  // namespace corvane::agent
