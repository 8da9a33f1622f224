#pragma once
// The checks that keep other web pages away from the server, which has no authentication:
// the Host check against DNS rebinding and the Origin check for WebSocket upgrades and
// state-changing requests. Pure functions; thread-safe.

#include <optional>
#include <string_view>

namespace corvane::http {

// True when a Host header value may reach the server: an IP literal, "localhost", a name
// ending in ".localhost", or `machineName` (this machine's host name), each with or without a
// port, compared without regard to ASCII letter case. An empty value passes (no Host at all).
bool HostAllowed(std::string_view host, std::string_view machineName);

// True when the host part of `origin` (its authority: host and port, the scheme's default port
// when none is written) equals `host` (the Host header; when it names no port, 443 for a request
// that came over TLS, `secure`, else 80), without regard to ASCII letter case. "null" and anything
// without an authority are foreign.
bool SameOrigin(std::string_view origin, std::string_view host, bool secure = false);

// True when the request may pass the Origin check: it carries no Origin header, or one of the
// same origin. `origin` is empty when the header is absent; `secure` as for SameOrigin.
bool OriginAllowed(std::optional<std::string_view> origin, std::string_view host,
                   bool secure = false);

}  // namespace corvane::http
