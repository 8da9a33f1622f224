/*
 * Checks names by their bytes alone; an existing room's id may be longer than a new name.
 */
#include "api/names.h"

#include <string>

#include "support/fs.h"

namespace corvane::api {

std::optional<http::HttpError> RefuseName(std::string_view name) {
  if (!IsSinglePathElement(name)) return http::StatusError(400);
  if (name.size() > kMaxNameBytes) {
    return http::HttpError{400, "name is longer than " + std::to_string(kMaxNameBytes) + " bytes"};
  }
  if (HoldsControlCharacter(name)) return http::HttpError{400, "name holds a control character"};
  return std::nullopt;
}

bool HoldsControlCharacter(std::string_view text) {
  // Read as unsigned so that UTF-8 bytes from 0x80 up can't turn negative and count as below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool IsRoomID(std::string_view id) {
  return id.size() <= kMaxFileNameBytes && IsSinglePathElement(id);
}

}  // namespace corvane::api
