#pragma once
// Static files from one directory (the front end), with HTTP/1.1 conditional and range
// requests. Nothing outside the directory is ever read: the path is decoded, cleaned as a rooted
// path, refused when any element holds a NUL byte, and its real location (symbolic links
// resolved) must lie inside the directory. Thread-safe.

#include <string>

#include "http/router.h"

namespace corvane::http {

// A handler for a catch-all GET route ("/*") that answers files under `root`: 404
// {"message":"Not Found"} for anything missing or outside, 301 to the path plus "/" for a
// directory named without it, a directory's index.html, the type from the extension or else
// from the first bytes, Last-Modified and ETag, 304/412 for conditional requests, 206 for byte
// ranges (multipart/byteranges for several), 416 for unsatisfiable ranges.
Handler StaticFiles(std::string root);

}  // namespace corvane::http
