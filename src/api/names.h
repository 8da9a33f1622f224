#pragma once
// What a name from a request may be before it becomes a file or directory name. Pure; safe from
// any thread.

#include <cstddef>
#include <optional>
#include <string_view>

#include "http/answer.h"

namespace corvane::api {

// The longest file name the file systems we run on take.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The longest name of a new agent or room. Shorter than a file name may be, so that every file
// name built from it (with a temporary suffix, a "-2") still fits.
inline constexpr std::size_t kMaxNameBytes = 200;

// Why `name` cannot name a new agent or room, as the 400 answer to give, or nothing when it can.
// A name that is not a single path element is refused as "Bad Request"; one longer than
// kMaxNameBytes or holding a control character (a newline, a tab, ...) with a message that says
// so.
std::optional<http::HttpError> RefuseName(std::string_view name);

// True when `text` holds a control character: a byte below 0x20 (a line break, a tab, ...) or
// DEL.
bool HoldsControlCharacter(std::string_view text);

// True when `id` can be the directory name of a room: a single path element of at most
// kMaxFileNameBytes bytes.
bool IsRoomID(std::string_view id);

}  // namespace corvane::api
