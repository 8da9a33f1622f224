#pragma once
// The reading and writing of one free-text file over REST, shared by the agent and team file
// routes. Blocking file I/O; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "http/answer.h"
#include "http/request.h"

namespace corvane::api {

// Answers 200 {"content": <the file's text>}, or 404 {"error": `notFound`} when `path` is empty
// (a name that is not a single path element) or the file cannot be read.
http::Outcome FileContentAnswer(const http::Request& req, const std::optional<std::string>& path,
                                std::string_view notFound);

// The answer to a failed write of a file or directory: 400 when a name is too long for the file
// system, 409 when a directory stands where the file is written, else `error` itself (500).
http::Outcome WriteFailure(const Error& error);

// Binds the body's "content" (an empty body writes an empty file), creates `dir` when it is
// missing and writes the content to `path`. Returns the refusal of the body or the write's error;
// nothing when the file was written.
std::optional<http::Outcome> SaveBodyContent(const http::Request& req, const std::string& path,
                                             const std::string& dir);

}  // namespace corvane::api
