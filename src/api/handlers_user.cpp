#include "api/handlers_user.h"

// Every save holds one lock of the user across copy, merge, replace and write: without it two
// quick saves could merge into the same old copy (losing one) or write their files in the other
// order than they replaced the record (leaving record and file disagreeing).

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/names.h"
#include "http/answer.h"
#include "http/bind.h"
#include "user/user.h"

namespace corvane::api {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kUserNotFound = "user not found";
constexpr std::string_view kBadKeyEnv = "api_key_env must name an environment variable";

// True when `name` has the shape of an environment variable's name: [A-Za-z_][A-Za-z0-9_]*.
// Anything else, a pasted key in particular, must never be stored or shown back.
bool isEnvName(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Replaces `*field` with `value` unless the value is empty: a field can be changed, never emptied.
void mergeField(std::string* field, std::string value) {
  if (!value.empty()) *field = std::move(value);
}

}  // namespace

// Keys in byte order, as every map answer.
http::Outcome UserHandlers::GetUser(const http::Request& req) const {
  if (user_ == nullptr) return http::JsonError(req, 404, kUserNotFound);
  user::Config cfg = user_->Config();
  return http::Json(req, 200,
                    ordered_json{{"api_key_env", cfg.APIKeyEnv},
                                 {"avatar_color", cfg.AvatarColor},
                                 {"description", cfg.Description},
                                 {"has_profile", !user_->Profile().empty()},
                                 {"model", cfg.Model},
                                 {"name", cfg.Name},
                                 {"provider", cfg.Provider}});
}

http::Outcome UserHandlers::GetUserProfile(const http::Request& req) const {
  if (user_ == nullptr) return http::JsonError(req, 404, kUserNotFound);
  return http::Json(req, 200, ordered_json{{"content", user_->Profile()}});
}

http::Outcome UserHandlers::SaveUserProfile(const http::Request& req) {
  if (user_ == nullptr) return http::JsonError(req, 404, kUserNotFound);
  std::string content;
  if (std::optional<http::HttpError> refused = http::BindJson(req, {{"content", &content}})) {
    return *refused;
  }
  std::lock_guard lock(saveMu_);
  if (Result<void> saved = user_->SaveProfile(content); !saved) return saved.error();
  return http::JsonOk(req);
}

http::Outcome UserHandlers::SaveUserConfig(const http::Request& req) {
  if (user_ == nullptr) return http::JsonError(req, 404, kUserNotFound);
  user::Config body;
  if (std::optional<http::HttpError> refused =
          http::BindJson(req, {{"name", &body.Name},
                               {"description", &body.Description},
                               {"provider", &body.Provider},
                               {"model", &body.Model},
                               {"api_key_env", &body.APIKeyEnv},
                               {"avatar_color", &body.AvatarColor}})) {
    return *refused;
  }
  if (!body.APIKeyEnv.empty() && !isEnvName(body.APIKeyEnv)) {
    return http::HttpError{400, std::string(kBadKeyEnv)};
  }
  // The name heads each of the user's history entries, a line of its own: a line break in it
  // would split the entry.
  if (HoldsControlCharacter(body.Name)) {
    return http::HttpError{400, "name holds a control character"};
  }
  std::lock_guard lock(saveMu_);
  user::Config cfg = user_->Config();  // Preferences included: they are kept as they are.
  mergeField(&cfg.Name, std::move(body.Name));
  mergeField(&cfg.Description, std::move(body.Description));
  mergeField(&cfg.Provider, std::move(body.Provider));
  mergeField(&cfg.Model, std::move(body.Model));
  mergeField(&cfg.APIKeyEnv, std::move(body.APIKeyEnv));
  mergeField(&cfg.AvatarColor, std::move(body.AvatarColor));
  if (Result<void> saved = user_->SaveConfig(cfg); !saved) return saved.error();
  return http::JsonOk(req);
}

}  // namespace corvane::api
