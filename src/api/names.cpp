#include "api/names.h"

#include "support/fs.h"

namespace corvane::api {

bool IsRoomID(std::string_view id) {
  return id.size() <= kMaxFileNameBytes && IsSinglePathElement(id);
}

}  // namespace corvane::api
