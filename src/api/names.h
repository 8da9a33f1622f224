#pragma once
// What a name from a request may be before it becomes a file or directory name. Pure; safe from
// any thread.

#include <cstddef>
#include <string_view>

namespace corvane::api {

// The longest file name the file systems we run on take.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// True when `id` can be the directory name of a room: a single path element of at most
// kMaxFileNameBytes bytes.
bool IsRoomID(std::string_view id);

}  // namespace corvane::api
