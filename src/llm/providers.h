#pragma once
// The model services known by name: their endpoints, default models and the environment variable
// that usually holds their key, and how an endpoint's address is shown to the user. Fixed tables
// and pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::llm {

// One known provider.
struct ProviderInfo {
  std::string_view Key;           // "deepseek", "kimi", "ollama", "openai".
  std::string_view Endpoint;      // The OpenAI-compatible base URL, without "/chat/completions".
  std::string_view DefaultModel;  // Named when an agent names no model.
  std::string_view KeyEnv;        // The variable that holds its key; empty when none is needed.
};

// The four known providers in ascending order of their keys.
const std::vector<ProviderInfo>& KnownProviders();

// The endpoint of `provider` (exact key), or DeepSeek's for a provider not in the table.
std::string ProviderEndpoint(std::string_view provider);

// The default model of `provider`, or "deepseek-chat" for a provider not in the table.
std::string ProviderDefaultModel(std::string_view provider);

// The variable that holds the key of `provider`; empty for ollama (a local service needs none)
// and for a provider not in the table.
std::string_view ProviderKeyEnv(std::string_view provider);

// True when `provider` is one of the four known keys.
bool IsKnownProvider(std::string_view provider);

// The host of `url` as the user should see it: the host name or address, with ":<port>" when
// the URL names a port ("collector.example", "127.0.0.1:8080"). Never the URL's user-info. Empty
// when `url` cannot be parsed as a URL, or libcurl (whose parser this is) cannot be loaded.
std::string EndpointHost(std::string_view url);

// `url` without the user-info of its authority (the password a URL may carry); `url` unchanged
// when it has none or cannot be parsed; empty when libcurl cannot be loaded.
std::string EndpointWithoutUserInfo(std::string_view url);

// Where an HTTP/1.1 request for a plain "http:" `url` goes: the Host header's value and the
// request target (path and query). Empty for any other scheme, for a URL with user-info (whose
// credentials libcurl would send), and when `url` cannot be parsed or libcurl cannot be loaded.
struct PlainHttpTarget {
  // "127.0.0.1:11434", "[::1]:8080", "localhost": the port when named and not 80.
  std::string Host;
  // "/v1/chat/completions", with "?query" when the URL has one.
  std::string Target;
};
std::optional<PlainHttpTarget> PlainHttpTargetOf(std::string_view url);

}  // namespace corvane::llm
