// libFuzzer target for the request target and the route table. The first input byte picks the
// method; the rest is a request target, parsed as the HTTP layer does and, when that succeeds,
// looked up in a table of the server's route shapes. A match must bind every parameter of its
// pattern.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/router.h"

namespace {

using corvane::http::Outcome;
using corvane::http::Request;
using corvane::http::Router;

const Router& routes() {
  static const Router* router = [] {
    auto* r = new Router;
    auto none = [](const Request&) -> Outcome { return corvane::http::Empty(); };
    for (const char* pattern :
         {"/*", "/api/rooms", "/api/rooms/:id/team", "/api/agents/:name/files/:file",
          "/api/agents/:name", "/api/teams/:name/agents/:agent/files/:file",
          "/api/teams/:name/knowledge/:file", "/api/rooms/:id/workspace/:file",
          "/api/rooms/:id/history/:date", "/api/user/profile"}) {
      r->Get(pattern, none);
      r->Put(pattern, none);
    }
    r->Delete("/api/agents/:name", none);
    r->Upload("POST", "/api/hub/install-zip", none);
    r->WebSocket("/ws/:roomID", [](const Request&) { return corvane::http::WsCallbacks{}; });
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr const char* kMethods[] = {"GET", "PUT", "POST", "DELETE", "HEAD", "OPTIONS"};
  Request req;
  req.Method = kMethods[data[0] % std::size(kMethods)];
  req.Target.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)corvane::http::PercentDecode(req.Target);
  std::optional<std::string> authority;
  if (!corvane::http::ParseTarget(&req, &authority)) return 0;
  if (req.Path.empty() || (authority && authority->empty())) std::abort();
  corvane::http::RouteMatch match = routes().Find(req.Method, req.Path);
  if (match.Found != nullptr && !match.Allow.empty()) std::abort();
  if (match.Found != nullptr) {
    size_t params = 0;
    for (char c : match.Found->Pattern) params += c == ':' || c == '*';
    if (match.Params.size() != params) std::abort();
  }
  return 0;
}
