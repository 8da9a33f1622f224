/*
 * Moves one text file between the disk and a JSON "content" field, and turns write errors into
 * HTTP answers. SaveBodyContent binds the body before it touches the disk, so a refused body
 * leaves the old file as it was.
 */
#include "api/rest_files.h"

#include <nlohmann/json.hpp>

#include "http/bind.h"
#include "support/fs.h"

namespace corvane::api {

http::Outcome FileContentAnswer(const http::Request& req, const std::optional<std::string>& path,
                                std::string_view notFound) {
  if (!path) return http::JsonError(req, 404, notFound);
  Result<std::string> content = ReadFile(*path);
  if (!content) return http::JsonError(req, 404, notFound);
  return http::Json(req, 200, nlohmann::ordered_json{{"content", *content}});
}

http::Outcome WriteFailure(const Error& error) {
  if (error.Kind == ErrorKind::kInvalid) return http::HttpError{400, "name too long"};
  if (error.Kind == ErrorKind::kConflict) {
    return http::HttpError{409, "a directory stands where the file is written"};
  }
  return error;
}

// A returned value is the finished answer to the request; when nothing comes back, the caller
// still has to answer it.
std::optional<http::Outcome> SaveBodyContent(const http::Request& req, const std::string& path,
                                             const std::string& dir) {
  std::string content;
  if (std::optional<http::HttpError> refused = http::BindJson(req, {{"content", &content}})) {
    return *refused;
  }
  (void)MakeDirs(dir);  // The write below reports a missing directory.
  if (Result<void> written = WriteFile(path, content); !written)
    return WriteFailure(written.error());
  return std::nullopt;
}

}  // namespace corvane::api
