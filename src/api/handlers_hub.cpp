#include "api/handlers_hub.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/answer.h"
#include "http/bind.h"
#include "http/multipart.h"
#include "hub/installer.h"
#include "support/fs.h"

namespace corvane::api {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kNoFile = "no file uploaded";

// The record as the install answers show it: field names as members, in field order, and empty
// lists as [].
ordered_json recordJson(const hub::Team& team) {
  return ordered_json{{"Name", team.Name},
                      {"Description", team.Description},
                      {"Author", team.Author},
                      {"RepoURL", team.RepoURL},
                      {"Agents", ordered_json(team.Agents)},
                      {"Skills", ordered_json(team.Skills)},
                      {"InstalledAt", team.InstalledAt}};
}

Error errnoError(std::string_view what, int err) {
  return MakeError(std::string(what) + ": " + std::strerror(err));
}

// Saves the first file part of the form field "file" as <fresh private directory>/<its file
// name>, streaming it to disk as the parser delivers it; every other part is dropped unread.
// Removes what it saved when destroyed.
class UploadSink : public http::PartSink {
 public:
  UploadSink() = default;
  UploadSink(const UploadSink&) = delete;
  UploadSink& operator=(const UploadSink&) = delete;
  ~UploadSink() override {
    closeFile();
    if (!dir_.empty()) (void)RemoveAll(dir_);  // A leftover upload fails nothing.
  }

  Result<void> OnPartBegin(const http::PartHeaders& headers) override {
    // Only a part with a non-empty file name is a file; the first such part of "file" counts.
    if (seen_ || headers.Name != "file" || headers.FileName.empty()) return Ok();
    seen_ = true;
    std::string_view name = headers.FileName;
    name = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
    if (!IsSinglePathElement(name)) return Ok();  // Seen, but unusable: no file.
    Result<std::string> dir = MakeTempDir("corvane-upload-");
    if (!dir) return failed(dir.error());
    dir_ = std::move(*dir);
    path_ = JoinPath(dir_, name);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) return failed(errnoError("create upload", errno));
    writing_ = true;
    return Ok();
  }

  Result<void> OnPartData(std::string_view data) override {
    if (!writing_) return Ok();
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(errnoError("save upload", errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  Result<void> OnPartEnd() override {
    if (!writing_) return Ok();
    writing_ = false;
    if (closeFile() != 0) return failed(errnoError("save upload", errno));
    saved_ = true;
    return Ok();
  }

  // The saved upload's path once its part has ended, or nothing.
  std::optional<std::string> Saved() const {
    return saved_ ? std::optional<std::string>(path_) : std::nullopt;
  }
  // True when the failure came from saving, not from the body.
  bool SaveFailed() const { return saveFailed_; }

 private:
  Result<void> failed(Error error) {
    saveFailed_ = true;
    return error;
  }
  int closeFile() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

  bool seen_ = false;
  bool writing_ = false;
  bool saved_ = false;
  bool saveFailed_ = false;
  int fd_ = -1;
  std::string dir_;
  std::string path_;
};

// Feeds the file at `path` (the body of the request) to `parser`. Fails with the read failure
// or the parser's.
Result<void> parseBodyFile(const std::string& path, http::MultipartParser& parser) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open upload", errno);
  std::vector<char> buffer(64 * 1024);
  Result<void> result = Ok();
  while (result) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = errnoError("read upload", errno);
      break;
    }
    if (n == 0) break;
    result = parser.Feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  if (result) result = parser.Finish();
  return result;
}

}  // namespace

http::Outcome HubHandlers::Install(const http::Request& req) const {
  std::string repo;
  if (std::optional<http::HttpError> refused = http::BindJson(req, {{"repo", &repo}})) {
    return *refused;
  }
  Result<hub::Team> team = hub::Install(repo, dirs_.Agents, dirs_.Skills, dirs_.Teams);
  if (!team) return http::JsonError(req, 500, team.error().Message);
  registry_.Reload();
  return http::Json(req, 200, recordJson(*team));
}

http::Outcome HubHandlers::InstallZip(const http::Request& req) const {
  Result<std::string> boundary = http::BoundaryFromContentType(req.Header.Value("Content-Type"));
  if (!boundary) return http::JsonError(req, 400, kNoFile);
  UploadSink sink;
  http::MultipartParser parser(*boundary, sink);
  Result<void> parsed = parseBodyFile(req.BodyFile, parser);
  if (!parsed && (sink.SaveFailed() || parsed.error().Kind != ErrorKind::kInvalid)) {
    return parsed.error();  // Reading the body or saving the upload failed: 500.
  }
  std::optional<std::string> saved = sink.Saved();
  if (!parsed || !saved) return http::JsonError(req, 400, kNoFile);
  Result<hub::Team> team = hub::InstallZIP(*saved, dirs_.Agents, dirs_.Skills, dirs_.Teams);
  if (!team) return http::JsonError(req, 500, team.error().Message);
  registry_.Reload();
  return http::Json(req, 200, recordJson(*team));
}

}  // namespace corvane::api
