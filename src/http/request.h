#pragma once
// The request a handler sees: method, raw path, decoded path parameters, query parameters,
// case-insensitive headers and the body (in memory, or in a file for upload routes). Plain
// values, built by the HTTP layer before the handler runs; safe to read from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/text.h"  // EqualsIgnoreCase, used with headers throughout the layer.

namespace corvane::http {

// Header fields in arrival order; names are compared without regard to ASCII letter case.
class Headers {
 public:
  // Appends a field; an existing field of the same name stays.
  void Add(std::string name, std::string value);
  // Replaces every field named `name` with one field.
  void Set(std::string name, std::string value);
  // Removes every field named `name`.
  void Remove(std::string_view name);

  // Returns the value of the first field named `name`, or nothing.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Returns the value of the first field named `name`, or "" when there is none.
  std::string_view Value(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string Method;    // As received, upper case for every known method ("GET", "PUT", ...).
  std::string Target;    // The request target as received, query included.
  std::string Path;      // The path of the target, not decoded.
  std::string RawQuery;  // The query of the target without "?", not decoded.
  int Version = 11;      // 10 for HTTP/1.0, 11 for HTTP/1.1.
  std::string Peer;      // The peer's IP address, without port ("192.0.2.7", "::1").
  bool Secure = false;   // Received over TLS.

  // Path parameters of the matched route by name, percent-decoded. A catch-all route's
  // parameter is named "*".
  std::vector<std::pair<std::string, std::string>> Params;
  // Query parameters in order, percent-decoded ("+" reads as a space).
  std::vector<std::pair<std::string, std::string>> Query;
  Headers Header;

  // The body, for every route that is not an upload route. Bodies are capped (413 beyond).
  std::string Body;
  // For upload routes only: the path of a file that holds the whole body, in a fresh directory
  // readable only by its owner. The layer removes the file and its directory after the answer
  // has been written; a handler that needs the content later must copy it.
  std::string BodyFile;

  // Returns the path parameter `name`, or "" when the route has none of that name.
  std::string Param(std::string_view name) const;
  // True when the query holds a parameter named `name`, with any value or none.
  bool HasQuery(std::string_view name) const;
  // Returns the first value of the query parameter `name`, or "".
  std::string QueryValue(std::string_view name) const;
  // True for "?pretty": JSON answers are then indented by two spaces.
  bool Pretty() const { return HasQuery("pretty"); }
  // True for HEAD: the layer then sends the status and headers only.
  bool IsHead() const { return Method == "HEAD"; }
};

// Fills Path, RawQuery and Query from req->Target, an origin-form target ("/path?query") or an
// absolute URL, which must name a host: then `authority` receives it ("host" or "host:port").
// Returns false when the target is neither.
bool ParseTarget(Request* req, std::optional<std::string>* authority);

}  // namespace corvane::http
