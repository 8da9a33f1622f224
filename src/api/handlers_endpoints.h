#pragma once
// The approval screen's handlers: what each agent of an installed team sends where, and the
// user's approval of one agent's endpoint and key variable, after which the rooms load anew so
// that the approved agent can call. Never answer a key's value. Thread-safe.

#include "api/data_dirs.h"
#include "api/room_registry.h"
#include "http/answer.h"
#include "http/request.h"

namespace corvane::api {

class EndpointHandlers {
 public:
  // `registry` must outlive the handlers.
  EndpointHandlers(DataDirs dirs, RoomRegistry& registry)
      : dirs_(std::move(dirs)), registry_(registry) {}

  http::Outcome ListEndpoints(const http::Request& req) const;    // GET .../endpoints
  http::Outcome ApproveEndpoint(const http::Request& req) const;  // POST .../endpoints/approve

 private:
  const DataDirs dirs_;
  RoomRegistry& registry_;
};

}  // namespace corvane::api
