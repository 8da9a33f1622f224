#pragma once
// The user handlers: read the settings and the profile, replace the profile, change the settings.
// They work on the server's one User, the record every room holds, so a change is seen by the
// next message of every room, and write it through to USER.md or PROFILE.md. Thread-safe.

#include <mutex>

#include "http/answer.h"
#include "http/request.h"
#include "user/user.h"

namespace corvane::api {

class UserHandlers {
 public:
  // `user` is the server's one user (null only on a server without one); it must outlive the
  // handlers.
  explicit UserHandlers(user::User* user) : user_(user) {}

  http::Outcome GetUser(const http::Request& req) const;         // GET /api/user
  http::Outcome GetUserProfile(const http::Request& req) const;  // GET /api/user/profile
  http::Outcome SaveUserProfile(const http::Request& req);       // PUT /api/user/profile
  http::Outcome SaveUserConfig(const http::Request& req);        // PUT /api/user/config

 private:
  user::User* const user_;
  // Held across each whole save of user_: without it two quick saves could merge into the same
  // old copy (losing one) or write their files in the other order than they replaced the record.
  std::mutex saveMu_;
};

}  // namespace corvane::api
