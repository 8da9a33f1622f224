#pragma once
// The route table. A pattern is a path of segments; a segment ":name" is a parameter, "*" (last
// only) a catch-all. A parameter inside a pattern matches one segment, possibly empty; one that
// ends its pattern matches the whole rest of the path, slashes included. Where several patterns
// match, the one whose segments are more specific from left to right wins: a static segment
// before a parameter, a parameter before a rest-of-path match. Parameters are percent-decoded.
// Routes are registered before serving starts; Find is then safe from any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/answer.h"
#include "http/request.h"
#include "http/websocket.h"

namespace corvane::http {

// A handler: plain blocking code, run on a worker thread, never on an I/O thread.
using Handler = std::function<Outcome(const Request&)>;

// A handler that answers on the I/O thread when it can do so without blocking (from memory,
// after at most one cheap system call), and gives nothing to hand the request to the route's
// Handler on a worker.
using InlineHandler = std::function<std::optional<Answer>(const Request&)>;

// A GET route's two ways of answering: Inline first, on the I/O thread; Handle on a worker when
// Inline gives nothing. Callable as a plain Handler.
struct Handlers {
  Handler Handle;
  InlineHandler Inline;
  Outcome operator()(const Request& req) const { return Handle(req); }
};

enum class RouteKind {
  kPlain,      // Body in Request::Body, capped.
  kUpload,     // Body streamed to the file Request::BodyFile.
  kWebSocket,  // GET upgraded to a WebSocket.
};

struct Route {
  std::string Method;
  std::string Pattern;
  RouteKind Kind = RouteKind::kPlain;
  Handler Handle;        // kPlain and kUpload.
  WsHandler Ws;          // kWebSocket.
  InlineHandler Inline;  // kPlain only, optional: tried before Handle, on the I/O thread.
  // Served without the access token (the front end's files, the sign-in route).
  bool Public = false;
};

// The outcome of a look-up.
struct RouteMatch {
  // The route to run, or null. Points into the Router, which must outlive the match.
  const Route* Found = nullptr;
  // The decoded parameters of Found.
  std::vector<std::pair<std::string, std::string>> Params;
  // When Found is null but some route matches the path with another method: the methods of
  // the best-matching pattern, as an Allow header value ("GET, HEAD, OPTIONS, POST"). Empty when
  // no route matches the path at all.
  std::string Allow;
};

class Router {
 public:
  // Registers `handler` for `method` and `pattern`. A second registration of the same method
  // and pattern replaces the first.
  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  void Get(std::string_view pattern, Handler handler) {
    Handle("GET", pattern, std::move(handler));
  }
  void Get(std::string_view pattern, Handlers handlers);
  void Post(std::string_view pattern, Handler handler) {
    Handle("POST", pattern, std::move(handler));
  }
  void Put(std::string_view pattern, Handler handler) {
    Handle("PUT", pattern, std::move(handler));
  }
  void Delete(std::string_view pattern, Handler handler) {
    Handle("DELETE", pattern, std::move(handler));
  }
  // Registers an upload route: the body is streamed to a temporary file (Request::BodyFile)
  // instead of being held in memory, and is not size-capped.
  void Upload(std::string_view method, std::string_view pattern, Handler handler);
  // Registers a WebSocket route for GET `pattern`.
  void WebSocket(std::string_view pattern, WsHandler handler);
  // Marks the registered route of `method` and `pattern` as served without the access token.
  void MarkPublic(std::string_view method, std::string_view pattern);

  // Finds the route for `method` and the raw (not decoded) `path`. HEAD uses the GET route when
  // the pattern has no HEAD route of its own.
  RouteMatch Find(std::string_view method, std::string_view path) const;

 private:
  void add(Route route);

  std::vector<Route> routes_;
  // The segments of each route's pattern, split once, by the index of the route.
  std::vector<std::vector<std::string>> patternSegments_;
};

// Percent-decodes `text`; a text holding a '%' not followed by two hex digits is returned as it
// is.
std::string PercentDecode(std::string_view text);

}  // namespace corvane::http
