/*
 * Answers questions about model services from a fixed provider table, and takes endpoint URLs
 * apart with libcurl's parser. Provider lookups read KnownProviders(), and lookUp() puts the
 * fallback entry in place of an unknown key. The URL functions start with parseUrl(), which loads
 * libcurl on first need, then read components through urlPart(); each chooses its own answer for a
 * URL that cannot be parsed.
 */
#include "llm/providers.h"

#include <memory>
#include <optional>

#include "llm/curl_library.h"

namespace corvane::llm {
namespace {

constexpr std::string_view kFallbackProvider = "deepseek";

// Keys match exactly, so "OpenAI" or an empty name gets the "deepseek" entry. The reference points
// into the static table and stays valid after the call.
const ProviderInfo& lookUp(std::string_view provider) {
  for (const ProviderInfo& info : KnownProviders()) {
    if (info.Key == provider) return info;
  }
  for (const ProviderInfo& info : KnownProviders()) {
    if (info.Key == kFallbackProvider) return info;
  }
  // Reached only if the table has no entry for the fallback key; the table must not be empty.
  return KnownProviders().front();
}

struct UrlDeleter {
  // Curl() needs no test here: unique_ptr skips the deleter for null, and parseUrl makes a handle
  // only once libcurl is loaded.
  void operator()(CURLU* url) const { Curl()->UrlCleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Parses `url` with libcurl's own parser, the one that decides where a request goes. Null when
// it cannot be parsed, or when libcurl cannot be loaded.
UrlHandle parseUrl(std::string_view url) {
  const Result<CurlFunctions>& curl = Curl();
  if (!curl) return nullptr;
  UrlHandle handle(curl->Url());
  if (!handle) return nullptr;
  const std::string text(url);
  // c_str() would end at an embedded NUL, and libcurl would then judge only the text before it.
  if (text.find('\0') != std::string::npos) return nullptr;
  // The flag also admits schemes libcurl does not support, so a caller that cares must check the
  // scheme itself.
  if (curl->UrlSet(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return nullptr;
  }
  return handle;
}

// REQUIRES: `url` came from parseUrl (so libcurl is loaded).
std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  const CurlFunctions& curl = *Curl();
  char* value = nullptr;
  if (curl.UrlGet(url, part, &value, flags) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  // libcurl allocated `value`, so it is copied first and then released with libcurl's own free
  // function.
  std::string out(value);
  curl.Free(value);
  return out;
}

}  // namespace

const std::vector<ProviderInfo>& KnownProviders() {
  static const std::vector<ProviderInfo> kProviders = {
      {"deepseek", "https://api.deepseek.com/v1", "deepseek-chat", "DEEPSEEK_API_KEY"},
      {"kimi", "https://api.moonshot.cn/v1", "moonshot-v1-8k", "MOONSHOT_API_KEY"},
      {"ollama", "http://localhost:11434/v1", "qwen2.5", ""},
      {"openai", "https://api.openai.com/v1", "gpt-4o", "OPENAI_API_KEY"},
  };
  return kProviders;
}

std::string ProviderEndpoint(std::string_view provider) {
  return std::string(lookUp(provider).Endpoint);
}

std::string ProviderDefaultModel(std::string_view provider) {
  return std::string(lookUp(provider).DefaultModel);
}

std::string_view ProviderKeyEnv(std::string_view provider) {
  // Without this check an unknown provider would get the fallback's DEEPSEEK_API_KEY; "ollama" is
  // known but also gives an empty name.
  return IsKnownProvider(provider) ? lookUp(provider).KeyEnv : std::string_view();
}

bool IsKnownProvider(std::string_view provider) {
  for (const ProviderInfo& info : KnownProviders()) {
    if (info.Key == provider) return true;
  }
  return false;
}

std::string EndpointHost(std::string_view url) {
  UrlHandle handle = parseUrl(url);
  if (!handle) return "";
  std::optional<std::string> host = urlPart(handle.get(), CURLUPART_HOST);
  if (!host || host->empty()) return "";
  if (std::optional<std::string> port = urlPart(handle.get(), CURLUPART_PORT)) {
    return *host + ":" + *port;
  }
  return *host;
}

std::string EndpointWithoutUserInfo(std::string_view url) {
  // Nothing is shown rather than a URL whose password could not be taken out.
  if (!Curl()) return "";
  UrlHandle handle = parseUrl(url);
  if (!handle) return std::string(url);
  std::optional<std::string> user = urlPart(handle.get(), CURLUPART_USER);
  std::optional<std::string> password = urlPart(handle.get(), CURLUPART_PASSWORD);
  if (!user && !password) return std::string(url);
  const CurlFunctions& curl = *Curl();
  curl.UrlSet(handle.get(), CURLUPART_USER, nullptr, 0);
  curl.UrlSet(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl.UrlSet(handle.get(), CURLUPART_OPTIONS, nullptr, 0);
  return urlPart(handle.get(), CURLUPART_URL).value_or("");
}

std::optional<PlainHttpTarget> PlainHttpTargetOf(std::string_view url) {
  UrlHandle handle = parseUrl(url);
  if (!handle) return std::nullopt;
  const std::optional<std::string> scheme = urlPart(handle.get(), CURLUPART_SCHEME);
  if (!scheme || *scheme != "http") return std::nullopt;
  if (urlPart(handle.get(), CURLUPART_USER) || urlPart(handle.get(), CURLUPART_PASSWORD) ||
      urlPart(handle.get(), CURLUPART_OPTIONS)) {
    return std::nullopt;
  }
  std::optional<std::string> host = urlPart(handle.get(), CURLUPART_HOST);
  std::optional<std::string> path = urlPart(handle.get(), CURLUPART_PATH);
  if (!host || host->empty() || !path) return std::nullopt;
  PlainHttpTarget out;
  out.Host = std::move(*host);
  // As libcurl writes it: the port only when it is not HTTP's own.
  if (std::optional<std::string> port = urlPart(handle.get(), CURLUPART_PORT);
      port && *port != "80") {
    out.Host += ":" + *port;
  }
  out.Target = path->empty() ? "/" : std::move(*path);
  if (std::optional<std::string> query = urlPart(handle.get(), CURLUPART_QUERY)) {
    // libcurl returns the query without its question mark, so it is put back here.
    out.Target += "?" + *query;
  }
  return out;
}

}  // namespace corvane::llm
