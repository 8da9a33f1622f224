#include "room/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "room/assignments.h"
#include "support/fs.h"

namespace corvane::room {
namespace {

// Past this many names taken, something other than a busy member is wrong (a directory that
// refuses every name); give up rather than loop.
constexpr int kMaxWorkspaceSuffix = 10000;

// mkostemp(3) replaces the six X with characters of [0-9A-Za-z].
constexpr std::string_view kWorkspaceTempPattern = ".tmp-XXXXXX";

// True when `rest`, the text from the start of a line on, begins with "**[" after any number of
// backslashes. The scan stops within the line: a line feed is not a backslash.
bool escapableLine(std::string_view rest) {
  const size_t at = rest.find_first_not_of('\\');
  return at != std::string_view::npos && rest.substr(at).starts_with("**[");
}

// Copies `text`, adding one backslash before every line that escapableLine matches, or, when
// `add` is false, taking one off every such line that begins with a backslash.
std::string shiftBackslashes(std::string_view text, bool add) {
  std::string out;
  out.reserve(text.size() + 8);
  size_t start = 0;
  while (true) {
    const std::string_view rest = text.substr(start);
    if (escapableLine(rest)) {
      if (add) {
        out += '\\';
      } else if (rest.starts_with('\\')) {
        ++start;
      }
    }
    const size_t lineFeed = text.find('\n', start);
    if (lineFeed == std::string_view::npos) break;
    out.append(text.substr(start, lineFeed + 1 - start));
    start = lineFeed + 1;
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace

std::string EscapeHistoryLines(std::string_view text) { return shiftBackslashes(text, true); }

std::string UnescapeHistoryLines(std::string_view text) { return shiftBackslashes(text, false); }

std::string formatHistoryEntry(std::string_view clock, std::string_view name, std::string_view role,
                               std::string_view content) {
  std::string out = "\n**[";
  out += clock;
  out += "] ";
  out += EscapeHistoryLines(name);
  out += "** (";
  out += role;
  out += ")\n\n";
  out += EscapeHistoryLines(content);
  out += "\n";
  return out;
}

std::string buildTaskList(const std::vector<llm::Message>& msgs) {
  std::string out = "# Tasks\n\n";
  for (const llm::Message& msg : msgs) {
    if (msg.Role != "assistant" || msg.Content.find("ASSIGN:") == std::string::npos) continue;
    for (const Assignment& a : assignmentLines(msg.Content)) {
      out += "- [ ] [";
      out += a.Member;
      out += "] ";
      out += a.Task;
      out += "\n";
    }
  }
  return out;
}

Result<std::string> saveWorkspaceFile(const std::string& workspaceDir, std::string_view base,
                                      std::string_view content) {
  std::string tmp = JoinPath(workspaceDir, kWorkspaceTempPattern);
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return MakeError("create " + tmp + ": " + std::strerror(errno));
  bool written = ::fchmod(fd, 0644) == 0;
  while (written && !content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    written = n >= 0;
    if (written) content.remove_prefix(static_cast<size_t>(n));
  }
  Result<std::string> out = MakeError("no free workspace name for " + std::string(base));
  // A failed close can be the write's failure (a full disk, a network file system): the file is
  // then not saved, however the writes went.
  if (::close(fd) != 0) written = false;
  if (!written) out = MakeError("write " + tmp + ": " + std::strerror(errno));
  for (int n = 1; written && n <= kMaxWorkspaceSuffix; ++n) {
    std::string name(base);
    if (n > 1) name += "-" + std::to_string(n);
    name += ".md";
    std::string path = JoinPath(workspaceDir, name);
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      out = name;
      break;
    }
    if (errno != EEXIST) {
      out = MakeError("link " + path + ": " + std::strerror(errno));
      break;
    }
  }
  ::unlink(tmp.c_str());
  return out;
}

bool IsWorkspaceTempName(std::string_view name) {
  const std::string_view pattern = kWorkspaceTempPattern;
  const std::string_view prefix = pattern.substr(0, pattern.find('X'));
  if (name.size() != pattern.size() || !name.starts_with(prefix)) return false;
  return name.substr(prefix.size())
             .find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") ==
         std::string_view::npos;
}

}  // namespace corvane::room
