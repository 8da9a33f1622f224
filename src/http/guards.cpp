/*
 * Decides from header text alone whether a request may go on. HostAllowed splits off the port and
 * accepts address literals, localhost names and the machine's own name. SameOrigin brings the
 * origin and the host to one "host:port" form through normalised and compares the strings;
 * OriginAllowed adds the case of no Origin header.
 */
#include "http/guards.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <optional>
#include <string>

#include "http/request.h"
#include "support/text.h"

namespace corvane::http {

namespace {

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port" into the host (brackets kept) and the port.
bool splitHostPort(std::string_view value, std::string_view* host, std::string_view* port) {
  if (!value.empty() && value.front() == '[') {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    *host = value.substr(0, close + 1);
    std::string_view rest = value.substr(close + 1);
    if (rest.empty()) {
      *port = "";
      return true;
    }
    if (rest.front() != ':') return false;
    *port = rest.substr(1);
    return true;
  }
  std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) {
    *host = value;
    *port = "";
    return true;
  }
  // In "::1" the first and last colons differ, so a port could not be told from the address.
  if (value.find(':') != colon) return false;  // An unbracketed IPv6 literal.
  *host = value.substr(0, colon);
  *port = value.substr(colon + 1);
  return true;
}

// IPv6 is tried only inside brackets, which are cut off before parsing. The error code overloads
// keep malformed text from throwing.
bool isIpLiteral(std::string_view host) {
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    (void)boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    return !ec;
  }
  (void)boost::asio::ip::make_address_v4(std::string(host), ec);
  return !ec;
}

// "host:port" in lower case, with `defaultPort` when `value` names none.
std::optional<std::string> normalised(std::string_view value, std::string_view defaultPort) {
  std::string_view host, port;
  if (!splitHostPort(value, &host, &port) || host.empty()) return std::nullopt;
  // With default port 443, "Example.com" becomes "example.com:443" and so equals a value that
  // spells the port out.
  if (port.empty()) port = defaultPort;
  return AsciiLower(host) + ":" + std::string(port);
}

}  // namespace

bool HostAllowed(std::string_view value, std::string_view machineName) {
  if (value.empty()) return true;
  std::string_view host, port;
  if (!splitHostPort(value, &host, &port)) return false;
  if (!port.empty() && !allDigits(port)) return false;
  // DNS rebinding works through a name that resolves here, so an address literal needs no name
  // check.
  if (isIpLiteral(host)) return true;
  std::string name = AsciiLower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();  // "localhost." is "localhost".
  if (name == "localhost") return true;
  // ".localhost" is 10 characters long, so a longer name has something before that dot.
  if (name.size() > 10 && name.ends_with(".localhost")) return true;
  return !machineName.empty() && EqualsIgnoreCase(name, machineName);
}

bool SameOrigin(std::string_view origin, std::string_view host, bool secure) {
  boost::system::result<boost::urls::url_view> url = boost::urls::parse_absolute_uri(origin);
  if (!url || !url->has_authority() || url->encoded_host().empty()) return false;
  std::string scheme = AsciiLower(url->scheme());
  std::string defaultPort;
  if (scheme == "http" || scheme == "ws") defaultPort = "80";
  if (scheme == "https" || scheme == "wss") defaultPort = "443";
  std::string originHost = AsciiLower(url->encoded_host_and_port());
  // An origin of another scheme without a port gives a bare colon, as in "a:", which cannot match
  // because the host side always gets a port.
  std::optional<std::string> want = normalised(originHost, defaultPort);
  std::optional<std::string> have = normalised(host, secure ? "443" : "80");
  // An empty Host gives no value in `have`, so an Origin sent without a Host counts as foreign.
  return want && have && *want == *have;
}

bool OriginAllowed(std::optional<std::string_view> origin, std::string_view host, bool secure) {
  return !origin || SameOrigin(*origin, host, secure);
}

}  // namespace corvane::http
