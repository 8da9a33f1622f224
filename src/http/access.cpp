/*
 * Decides whether a request may pass by comparing the token it presents with the one in force, and
 * blocks peers that fail too often. ProvideAccessToken finds or makes the token, Require puts it
 * in force before serving starts, and from then on Admit and SignIn read it without a lock. For a
 * peer beyond loopback both look for a block before they look at a token, and count wrong tokens
 * under the same failure key. The failure map is the state that changes while serving, so it is
 * guarded by mu_.
 */
#include "http/access.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>

#include "http/router.h"
#include "support/fs.h"

namespace corvane::http {

namespace {

namespace ip = boost::asio::ip;

// The error_code overload turns text that is no address into nullopt; the plain overload would
// throw.
std::optional<ip::address> parseAddress(std::string_view text) {
  boost::system::error_code ec;
  ip::address address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

Result<std::string> randomToken() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on from `filled` until all 32 bytes are there.
  while (filled < sizeof(bytes)) {
    ssize_t n = ::getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return MakeError(std::string("random source: ") + std::strerror(errno));
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  // Each byte gives two digits, high half first: 0xA7 becomes "a7", so the token has 64
  // characters.
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  ::OPENSSL_cleanse(bytes, sizeof(bytes));
  return token;
}

// Works on the end only and drops line ends too, because the token file is written with a final
// newline. Leading white space stays part of the token.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The token of an "Authorization: Bearer <token>" header, or nothing.
std::optional<std::string_view> bearerToken(const Headers& headers) {
  std::optional<std::string_view> value = headers.Get("Authorization");
  if (!value) return std::nullopt;
  std::string_view v = trimSpace(*value);
  // The space belongs to the scheme. A bare "Bearer" has 6 characters against 7 here, so it counts
  // as no bearer token and Admit goes on to the cookies.
  constexpr std::string_view kScheme = "bearer ";
  if (v.size() < kScheme.size() || !EqualsIgnoreCase(v.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  return trimSpace(v.substr(kScheme.size()));
}

// Every value of the token cookie, over all Cookie headers.
std::vector<std::string_view> cookieTokens(const Headers& headers) {
  std::vector<std::string_view> out;
  for (const auto& [name, value] : headers.All()) {
    if (!EqualsIgnoreCase(name, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      // For the last pair `semi` is npos, and substr then takes all that is left.
      std::string_view pair = trimSpace(rest.substr(0, semi));
      std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos && trimSpace(pair.substr(0, eq)) == kTokenCookie) {
        std::string_view v = trimSpace(pair.substr(eq + 1));
        // A cookie value may be wrapped in double quotes. The size check keeps a single quote
        // character from being taken for both the opening and the closing one.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        out.push_back(v);
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return out;
}

// The raw query without its "token" parameters.
std::string queryWithoutToken(std::string_view rawQuery) {
  std::string out;
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    // The key is decoded before it is compared, so "%74oken=x" is dropped as well, while kept
    // pieces are copied undecoded. "a=1&token=x&&b=2" becomes "a=1&b=2".
    std::string key = PercentDecode(piece.substr(0, piece.find('=')));
    if (key != "token" && !piece.empty()) {
      if (!out.empty()) out += '&';
      out += piece;
    }
    if (amp == std::string_view::npos) break;
    rawQuery.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

bool IsLoopbackAddress(std::string_view text) {
  std::optional<ip::address> address = parseAddress(text);
  if (!address) return false;
  if (address->is_v6()) {
    ip::address_v6 v6 = address->to_v6();
    if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
  }
  return address->is_loopback();
}

bool TokenNeeded(const std::vector<std::string>& listenAddresses, std::string_view peer) {
  // With no listening address at all, any_of is false and no token is needed.
  bool beyond = std::any_of(listenAddresses.begin(), listenAddresses.end(),
                            [](const std::string& a) { return !IsLoopbackAddress(a); });
  return beyond && !IsLoopbackAddress(peer);
}

Result<std::string> ProvideAccessToken(const std::string& file,
                                       std::optional<std::string> fromEnvironment) {
  // A token from the environment wins and the file is not touched. One that is too short is an
  // error, with no fallback to the file.
  if (fromEnvironment) {
    if (fromEnvironment->size() < kMinTokenLength) {
      return MakeError(
          "ACCESS_TOKEN must be at least " + std::to_string(kMinTokenLength) + " characters long",
          ErrorKind::kInvalid);
    }
    return std::move(*fromEnvironment);
  }
  Result<std::string> stored = ReadFile(file);
  if (stored) {
    std::string token(trimmed(*stored));
    if (token.size() < kMinTokenLength) {
      return MakeError("access token file " + file + " holds fewer than " +
                           std::to_string(kMinTokenLength) +
                           " characters; delete it to make a new token",
                       ErrorKind::kInvalid);
    }
    return token;
  }
  // Only a missing file leads to a new token. Any other read error ends here, so a token that
  // exists but cannot be read is not replaced.
  if (stored.error().Kind != ErrorKind::kNotFound) {
    return Wrap("access token file", stored.error());
  }
  Result<std::string> token = randomToken();
  if (!token) return token.error();
  // A name without a slash, or directly under "/", gives an empty directory, and the step below is
  // skipped.
  std::string dir = file.substr(0, file.rfind('/') == std::string::npos ? 0 : file.rfind('/'));
  if (!dir.empty()) (void)MakeDirs(dir);  // A missing directory fails the write below.
  if (Result<void> written = WriteFile(file, *token + "\n", 0600); !written) {
    return Wrap("access token file", written.error());
  }
  return token;
}

// The sizes must be compared first, because CRYPTO_memcmp reads a.size() bytes from both sides.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The length of the token is no secret; its bytes are.
  return a.size() == b.size() && ::CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

AccessGate::AccessGate(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void AccessGate::Require(std::string token) {
  token_ = std::move(token);
  required_ = !token_.empty();
}

bool AccessGate::Required() const { return required_; }

// Without Max-Age or Expires this is a session cookie. HttpOnly hides it from page scripts. The
// name and Path must stay the same as in the clearing cookie in Admit, or the browser would treat
// them as two cookies.
std::string AccessGate::CookieFor(bool secure) const {
  std::string cookie =
      std::string(kTokenCookie) + "=" + token_ + "; HttpOnly; SameSite=Strict; Path=/";
  if (secure) cookie += "; Secure";
  return cookie;
}

std::string AccessGate::UrlFor(std::string_view endpoint, bool secure) const {
  return std::string(secure ? "https://" : "http://") + std::string(endpoint) + "/?token=" + token_;
}

// Until a token is in force token_ is empty, and an empty presented value would equal it;
// required_ rules that out.
bool AccessGate::matches(std::string_view presented) const {
  return required_ && ConstantTimeEquals(presented, token_);
}

std::string AccessGate::failureKey(std::string_view peer) {
  std::optional<ip::address> address = parseAddress(peer);
  if (!address || !address->is_v6() || address->to_v6().is_v4_mapped()) return std::string(peer);
  // One IPv6 host usually holds a whole /64: its addresses count as one.
  ip::address_v6::bytes_type bytes = address->to_v6().to_bytes();
  // Bytes 8 to 15 are the lower half of the address: 2001:db8:1:2:3:4:5:6 is counted under
  // "2001:db8:1:2::/64".
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/64";
}

std::optional<std::chrono::seconds> AccessGate::blockedFor(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = failures_.find(key);
  if (it == failures_.end()) return std::nullopt;
  auto now = clock_();
  if (now >= it->second.BlockedUntil) return std::nullopt;
  // Rounded up, so that a client that waits as told does not come back too early: 12.3 seconds
  // left are given as 13.
  auto left = std::chrono::ceil<std::chrono::seconds>(it->second.BlockedUntil - now);
  return std::max(left, std::chrono::seconds(1));
}

void AccessGate::recordFailure(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = clock_();
  // Many addresses may fail; those whose window has passed are forgotten first.
  constexpr std::size_t kMaxTracked = 4096;
  // The sweep walks the whole map, so it runs only when the map is full. If it frees nothing, new
  // keys go uncounted while known ones are still counted, which keeps the map at 4096 entries.
  if (failures_.size() >= kMaxTracked) forgetExpired(now);
  if (failures_.size() >= kMaxTracked && !failures_.count(key)) return;
  Failures& f = failures_[key];
  std::erase_if(f.Times, [&](auto t) { return now - t >= kFailureWindow; });
  f.Times.push_back(now);
  // The tenth failure within 60 seconds starts the block. Clearing the times makes the count start
  // from zero once the block is over.
  if (f.Times.size() >= static_cast<std::size_t>(kMaxFailures)) {
    f.Times.clear();
    f.BlockedUntil = now + kBlockTime;
  }
}

// The caller must hold mu_. A freshly blocked entry has no times left, so BlockedUntil has to be
// checked too, or the sweep would lift the block.
void AccessGate::forgetExpired(std::chrono::steady_clock::time_point now) {
  std::erase_if(failures_, [&](const auto& entry) {
    const Failures& f = entry.second;
    bool windowOver = f.Times.empty() || now - f.Times.back() >= kFailureWindow;
    return windowOver && now >= f.BlockedUntil;
  });
}

Answer AccessGate::tooMany(const Request& req, std::chrono::seconds left) const {
  Answer answer = JsonMessage(req, 429, "Too Many Requests");
  answer.Header.Set("Retry-After", std::to_string(left.count()));
  return answer;
}

// The redirect takes the token out of the address the browser shows: "/logs?token=x&n=5" leads to
// "/logs?n=5". no-store keeps the answer, which may carry the cookie, out of caches.
Answer AccessGate::redirectWithoutToken(const Request& req, bool setCookie) const {
  Answer answer = Empty(303);
  std::string query = queryWithoutToken(req.RawQuery);
  answer.Header.Set("Location", req.Path + (query.empty() ? "" : "?" + query));
  answer.Header.Set("Cache-Control", "no-store");
  if (setCookie) answer.Header.Set("Set-Cookie", CookieFor(req.Secure));
  return answer;
}

std::optional<Answer> AccessGate::Admit(const Request& req, bool protectedRoute) {
  if (!required_) return std::nullopt;
  bool needed = !IsLoopbackAddress(req.Peer);
  std::string key = needed ? failureKey(req.Peer) : std::string();
  // While the block lasts even the right token gets 429, and further attempts are not counted.
  if (needed) {
    if (std::optional<std::chrono::seconds> left = blockedFor(key)) return tooMany(req, *left);
  }
  // This comes before the protectedRoute test, so a token in the query is handled on every route,
  // and for loopback peers too, whose wrong tokens are not counted.
  if ((req.Method == "GET" || req.Method == "HEAD") && req.HasQuery("token")) {
    bool right = matches(req.QueryValue("token"));
    if (!right && needed) recordFailure(key);
    return redirectWithoutToken(req, right);
  }
  if (!needed || !protectedRoute) return std::nullopt;

  // A bearer token settles the matter: when it is wrong, the cookies are not tried.
  if (std::optional<std::string_view> bearer = bearerToken(req.Header)) {
    if (matches(*bearer)) return std::nullopt;
    recordFailure(key);
    return JsonMessage(req, 401, "Unauthorized");
  }
  std::vector<std::string_view> cookies = cookieTokens(req.Header);
  // One matching cookie is enough, so a stale one sent beside it does no harm.
  for (std::string_view cookie : cookies) {
    if (matches(cookie)) return std::nullopt;
  }
  Answer refused = JsonMessage(req, 401, "Unauthorized");
  // A request that presents nothing is refused but not counted. Several wrong cookies in one
  // request count as one failure.
  if (!cookies.empty()) {
    recordFailure(key);
    // A cookie of an older token would fail every request of the page until the limit.
    refused.Header.Set("Set-Cookie", std::string(kTokenCookie) +
                                         "=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0" +
                                         (req.Secure ? "; Secure" : ""));
  }
  return refused;
}

Outcome AccessGate::SignIn(const Request& req) {
  bool needed = required_ && !IsLoopbackAddress(req.Peer);
  std::string key = needed ? failureKey(req.Peer) : std::string();
  if (needed) {
    if (std::optional<std::chrono::seconds> left = blockedFor(key)) return tooMany(req, *left);
  }
  // The last argument turns exceptions off: broken JSON yields a discarded value, which the next
  // test catches.
  nlohmann::json body = nlohmann::json::parse(req.Body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("token") ||
      !body["token"].is_string()) {
    return StatusError(400);
  }
  // Placed after the body check, so a malformed body gets 400 even when no token is in force.
  if (!required_) return JsonOk(req);
  if (!matches(body["token"].get_ref<const std::string&>())) {
    // A loopback peer also needs the right token to get the cookie, but its failures are not
    // counted.
    if (needed) recordFailure(key);
    return JsonMessage(req, 401, "Unauthorized");
  }
  Answer answer = JsonOk(req);
  answer.Header.Set("Set-Cookie", CookieFor(req.Secure));
  answer.Header.Set("Cache-Control", "no-store");
  return answer;
}

}  // namespace corvane::http
