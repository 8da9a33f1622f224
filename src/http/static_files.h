#pragma once
// Static files from one directory (the front end), with HTTP/1.1 conditional and range
// requests. Nothing outside the directory is ever read: the path is decoded, cleaned as a rooted
// path, refused when any element holds a NUL byte, and its real location (symbolic links
// resolved) must lie inside the directory. Thread-safe.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.h"

namespace corvane::http {

// A handler for a catch-all GET route ("/*") that answers files under `root`: 404
// {"message":"Not Found"} for anything missing or outside, 301 to the path plus "/" for a
// directory named without it, a directory's index.html, the type from the extension or else
// from the first bytes, Last-Modified and ETag, 304/412 for conditional requests, 206 for byte
// ranges (multipart/byteranges for several), 416 for unsatisfiable ranges.
// Answers carry Cache-Control: "public, max-age=31536000, immutable" for built assets whose name
// holds their content's hash ("/assets/index-4f3a9c1b.js"), "no-cache" (revalidate with the
// validators) for every other file, index.html included.
// A file once read is kept in memory (within a budget) and later requests for it are answered
// by Inline on the I/O thread, after one stat shows the file unchanged; anything else (a first
// request, a changed or missing file, a redirect) goes to Handle on a worker.
Handlers StaticFiles(std::string root);

// `t` as an HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::time_t t);
// Reads an HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime); nothing when
// `text` is none of them.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

}  // namespace corvane::http
