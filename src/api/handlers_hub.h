#pragma once
// The hub handlers: install a team from a git reference or from an uploaded ZIP archive, then
// load every room anew so that rooms bound to the team use its agents. An installation runs on
// the request's worker thread until it ends; nothing serialises two installations. Thread-safe.

#include "api/data_dirs.h"
#include "api/room_registry.h"
#include "http/answer.h"
#include "http/request.h"

namespace corvane::api {

class HubHandlers {
 public:
  // `registry` must outlive the handlers.
  HubHandlers(DataDirs dirs, RoomRegistry& registry)
      : dirs_(std::move(dirs)), registry_(registry) {}

  http::Outcome Install(const http::Request& req) const;     // POST /api/hub/install
  http::Outcome InstallZip(const http::Request& req) const;  // POST /api/hub/install-zip (upload)

 private:
  const DataDirs dirs_;
  RoomRegistry& registry_;
};

}  // namespace corvane::api
