#pragma once
// The access token that guards the server once it listens beyond loopback: where it comes from
// (the environment, or a private file made at the first start that needs it), how a request
// presents it (Authorization: Bearer, the corvane_token cookie, ?token= on a page address, or
// POST /api/session), and the limit on failed attempts per address. Requests from loopback
// peers never need it. The token never appears in an answer or an error text. AccessGate is
// thread-safe.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/answer.h"
#include "http/request.h"
#include "support/result.h"

namespace corvane::http {

// The name of the cookie that carries the token.
inline constexpr std::string_view kTokenCookie = "corvane_token";
// The shortest token accepted from the environment or the token file.
inline constexpr std::size_t kMinTokenLength = 16;

// True when `address` (an IPv4 or IPv6 literal, without brackets or port) is a loopback address:
// 127.0.0.0/8, ::1, or an IPv4-mapped loopback address (::ffff:127.0.0.1). Anything that is not
// an address literal is not loopback.
bool IsLoopbackAddress(std::string_view address);

// True when a request from `peer` must present the token while the server listens on
// `listenAddresses`: some listening address is not a loopback address ("0.0.0.0" and "::" are
// not), and `peer` is not a loopback address.
bool TokenNeeded(const std::vector<std::string>& listenAddresses, std::string_view peer);

// The token in force once the server listens beyond loopback: `fromEnvironment` when given (an
// error when shorter than kMinTokenLength), else the content of `file` (its trailing white space
// dropped), else a new token (32 random bytes from the system's random source, hex-encoded)
// written to `file` atomically with permission bits 0600, its directory made when missing.
// Error texts name the file or the variable, never a token.
Result<std::string> ProvideAccessToken(const std::string& file,
                                       std::optional<std::string> fromEnvironment);

// True when `a` equals `b`; the time taken does not depend on where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

class AccessGate {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Failed attempts from one address within kFailureWindow that block it, and for how long.
  static constexpr int kMaxFailures = 10;
  static constexpr std::chrono::seconds kFailureWindow{60};
  static constexpr std::chrono::seconds kBlockTime{60};

  // `clock` tells the time for the failure limit (the steady clock when empty).
  explicit AccessGate(Clock clock = {});
  AccessGate(const AccessGate&) = delete;
  AccessGate& operator=(const AccessGate&) = delete;

  // Puts `token` in force. Until then (loopback-only serving) every request passes. REQUIRES:
  // called before serving starts; token not empty.
  void Require(std::string token);
  bool Required() const;

  // What to answer instead of routing a request, or nothing when it may go on. `protectedRoute`
  // tells whether the matched route needs the token (everything but the front end's files and
  // the sign-in route). `req.Peer` and `req.Secure` must be set.
  //  - A peer blocked for failed attempts: 429 {"message":"Too Many Requests"}.
  //  - A GET or HEAD with a "token" query parameter: 303 to the same address without it, setting
  //    the cookie when the token is right.
  //  - A protected route from a peer that needs the token and presents none or a wrong one (in an
  //    Authorization: Bearer header or the cookie): 401 {"message":"Unauthorized"}; a wrong
  //    cookie is cleared.
  std::optional<Answer> Admit(const Request& req, bool protectedRoute);

  // POST /api/session with {"token": <text>}: the cookie and {"status":"ok"} when the token is
  // right (or none is in force, without a cookie), 401 when it is wrong, 400 for another body,
  // 429 while the peer is blocked.
  Outcome SignIn(const Request& req);

  // The Set-Cookie value that carries the token, with Secure under TLS.
  std::string CookieFor(bool secure) const;

  // The address that signs a browser in: "http://<endpoint>/?token=<token>" ("https" when
  // `secure`). REQUIRES: Required().
  std::string UrlFor(std::string_view endpoint, bool secure) const;

 private:
  struct Failures {
    std::vector<std::chrono::steady_clock::time_point> Times;  // Within the window, oldest first.
    std::chrono::steady_clock::time_point BlockedUntil{};
  };

  bool matches(std::string_view presented) const;
  // The key failures are counted under: the address, or its /64 network for IPv6.
  static std::string failureKey(std::string_view peer);
  std::optional<std::chrono::seconds> blockedFor(const std::string& key);
  void recordFailure(const std::string& key);
  void forgetExpired(std::chrono::steady_clock::time_point now);
  Answer tooMany(const Request& req, std::chrono::seconds left) const;
  Answer redirectWithoutToken(const Request& req, bool setCookie) const;

  const Clock clock_;
  std::string token_;      // Set before serving; read-only afterwards.
  bool required_ = false;  // As token_.

  std::mutex mu_;
  std::map<std::string, Failures> failures_;  // Guarded by mu_.
};

}  // namespace corvane::http
