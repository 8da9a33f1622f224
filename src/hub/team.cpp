#include "hub/team.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "frontmatter/frontmatter.h"
#include "support/fs.h"
#include "support/text.h"

namespace corvane::hub {
namespace {

constexpr size_t kMaxTeamMDBytes = 1 << 20;

// Reads a package's TEAM.md when it is a regular file of at most 1 MiB. A link, a FIFO or a
// device is refused without opening anything that could block or lead outside the package.
bool readTeamMD(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<size_t>(st.st_size) <= kMaxTeamMDBytes;
  char buf[8192];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    out->append(buf, static_cast<size_t>(n));
    ok = out->size() <= kMaxTeamMDBytes;  // The file may grow while it is read.
  }
  ::close(fd);
  return ok;
}

// Turns every line break (CR LF, CR or LF) into one space.
std::string oneLine(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    out += (c == '\r' || c == '\n') ? ' ' : c;
  }
  return out;
}

}  // namespace

Team readTeamMeta(const std::string& packageDir, const std::string& fallbackName) {
  Team meta;
  std::string text;
  if (!readTeamMD(JoinPath(packageDir, "TEAM.md"), &text)) {
    meta.Name = fallbackName;
    return meta;
  }
  frontmatter::FieldMap fields;
  fields.Text("name", &meta.Name)
      .Text("description", &meta.Description)
      .Text("author", &meta.Author)
      .Text("repo_url", &meta.RepoURL)
      .TextList("agents", &meta.Agents)
      .TextList("skills", &meta.Skills)
      .Text("installed_at", &meta.InstalledAt);
  frontmatter::DecodeQuietly(text, fields);
  meta.Name = oneLine(meta.Name);
  meta.Description = oneLine(meta.Description);
  meta.Author = oneLine(meta.Author);
  if (meta.Name.empty()) meta.Name = fallbackName;
  if (meta.Description.empty()) meta.Description = std::string(kDefaultDescription);
  return meta;
}

std::string arrayToYAML(const std::vector<std::string>& list) {
  if (list.empty()) return "  []";
  std::string out;
  for (const std::string& item : list) {
    out += "  - ";
    out += item;
    out += '\n';
  }
  return out;
}

std::string teamYAML(const Team& team) {
  std::string out;
  out += "name: " + team.Name + "\n";
  out += "description: " + team.Description + "\n";
  out += "author: " + team.Author + "\n";
  out += "repo_url: " + team.RepoURL + "\n";
  out += "agents:\n" + arrayToYAML(team.Agents) + "\n";
  out += "skills:\n" + arrayToYAML(team.Skills) + "\n";
  out += "installed_at: " + team.InstalledAt + "\n";
  return out;
}

Result<void> save(const Team& team, const std::string& path) {
  return WriteFile(path, teamYAML(team));
}

Team parseTeamYAML(std::string_view text) {
  struct Scalar {
    std::string_view Prefix;
    std::string Team::*Field;
  };
  static constexpr Scalar kScalars[] = {
      {"name: ", &Team::Name},
      {"description: ", &Team::Description},
      {"author: ", &Team::Author},
      {"repo_url: ", &Team::RepoURL},
      {"installed_at: ", &Team::InstalledAt},
  };
  Team team;
  std::vector<std::string>* current = nullptr;
  while (true) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    bool matched = false;
    for (const Scalar& scalar : kScalars) {
      if (line.starts_with(scalar.Prefix)) {
        team.*scalar.Field = std::string(TrimSpace(line.substr(scalar.Prefix.size())));
        current = nullptr;
        matched = true;
        break;
      }
    }
    if (!matched) {
      if (line.starts_with("agents:")) {
        current = &team.Agents;
      } else if (line.starts_with("skills:")) {
        current = &team.Skills;
      } else if (line.starts_with("  - ") && current != nullptr) {
        current->emplace_back(TrimSpace(line.substr(4)));
      }
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return team;
}

Result<Team> loadTeam(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return text.error();
  return parseTeamYAML(*text);
}

}  // namespace corvane::hub
