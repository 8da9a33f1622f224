/*
 * Checks the tests on Host and Origin that decide whether a request may be served. HostAllowed
 * judges the Host value alone, SameOrigin compares an Origin with a Host by name and effective
 * port, and OriginAllowed adds the rule for requests that carry no Origin. The expectations are
 * tables of literal values, and the functions are called without shared state.
 */
#include "http/guards.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::http {
namespace {

TEST(HostAllowedTest, Names) {
  struct Case {
    std::string_view Host;
    bool Allowed;
  };
  // IP addresses pass whatever their range, with or without a port. A name passes if it is
  // localhost, a label under .localhost, or the given machine name, ignoring case. The match
  // covers the whole name, so "localhost.evil.com" and "evil-localhost" fail, and so do a missing
  // bracket, a port that isn't a number and a bare run of digits.
  const Case cases[] = {
      {"", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"10.1.2.3:80", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[fe80::1]:8080", true},
      {"localhost", true},
      {"LOCALHOST:8080", true},
      {"localhost.", true},
      {"app.localhost:3000", true},
      {"devbox", true},
      {"DevBox:8080", true},
      {"evil.com", false},
      {"evil.com:8080", false},
      {"localhost.evil.com", false},
      {"evil-localhost", false},
      {".localhost", false},
      {"devbox.evil.com", false},
      {"127.0.0.1.evil.com", false},
      {"[::1", false},
      {"localhost:abc", false},
      {"2130706433", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Host);
    EXPECT_EQ(HostAllowed(c.Host, "devbox"), c.Allowed);
  }
  // An empty machine name turns that match off, so "devbox" is refused here though it passed
  // above.
  EXPECT_FALSE(HostAllowed("devbox", ""));
}

TEST(SameOriginTest, HostParts) {
  struct Case {
    std::string_view Origin;
    std::string_view Host;
    bool Same;
  };
  const Case cases[] = {
      {"http://localhost:8080", "localhost:8080", true},
      {"http://LOCALHOST:8080", "localhost:8080", true},
      {"https://localhost:8080", "localhost:8080", true},
      {"http://localhost", "localhost", true},
      {"http://localhost", "localhost:80", true},
      {"http://localhost:80", "localhost", true},
      {"https://localhost", "localhost:443", true},
      {"https://localhost", "localhost", false},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://evil.com", "localhost:8080", false},
      {"http://localhost:8081", "localhost:8080", false},
      {"null", "localhost:8080", false},
      {"", "localhost:8080", false},
      {"file://", "localhost", false},
      {"http://localhost:8080", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Origin) + " vs " + std::string(c.Host));
    EXPECT_EQ(SameOrigin(c.Origin, c.Host), c.Same);
  }
}

TEST(SameOriginTest, OverTlsAHostWithoutPortMeans443) {
  struct Case {
    std::string_view Origin;
    std::string_view Host;
    bool Same;
  };
  const Case cases[] = {
      {"https://devbox", "devbox", true},           {"https://devbox:443", "devbox", true},
      {"https://devbox", "devbox:443", true},       {"wss://devbox", "devbox", true},
      {"https://devbox:8443", "devbox:8443", true}, {"https://devbox:8443", "devbox", false},
      {"http://devbox", "devbox", false},           {"http://devbox:80", "devbox", false},
      {"https://evil.example", "devbox", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Origin) + " vs " + std::string(c.Host));
    EXPECT_EQ(SameOrigin(c.Origin, c.Host, /*secure=*/true), c.Same);
    // With an Origin present, OriginAllowed has to agree with SameOrigin, including the secure
    // flag.
    EXPECT_EQ(OriginAllowed(c.Origin, c.Host, /*secure=*/true), c.Same);
  }
}

TEST(OriginAllowedTest, AbsentOriginPasses) {
  // An absent header passes, but the literal text "null" is an Origin that matches no host.
  EXPECT_TRUE(OriginAllowed(std::nullopt, "localhost:8080"));
  EXPECT_TRUE(OriginAllowed(std::string_view("http://localhost:8080"), "localhost:8080"));
  EXPECT_FALSE(OriginAllowed(std::string_view("null"), "localhost:8080"));
}

}  // namespace
}  // namespace corvane::http
