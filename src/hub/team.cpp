#include "hub/team.h"

#include "support/fs.h"
#include "support/quote.h"

namespace corvane::hub {
namespace {

bool isUnicodeSpace(int r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

// Length of the UTF-8 character that ends `text`, or 1 when the last bytes are not one.
size_t lastCharLength(std::string_view text) {
  for (size_t len = 1; len <= 4 && len <= text.size(); ++len) {
    int r;
    std::string_view tail = text.substr(text.size() - len);
    if (DecodeUtf8(tail, &r) == static_cast<int>(len) && r >= 0) return len;
  }
  return 1;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    int r;
    int len = DecodeUtf8(text, &r);
    if (r < 0 || !isUnicodeSpace(r)) break;
    text.remove_prefix(static_cast<size_t>(len));
  }
  while (!text.empty()) {
    size_t len = lastCharLength(text);
    int r;
    DecodeUtf8(text.substr(text.size() - len), &r);
    if (r < 0 || !isUnicodeSpace(r)) break;
    text.remove_suffix(len);
  }
  return text;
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
      if (startsWith(line, scalar.Prefix)) {
        team.*scalar.Field = std::string(TrimSpace(line.substr(scalar.Prefix.size())));
        current = nullptr;
        matched = true;
        break;
      }
    }
    if (!matched) {
      if (startsWith(line, "agents:")) {
        current = &team.Agents;
      } else if (startsWith(line, "skills:")) {
        current = &team.Skills;
      } else if (startsWith(line, "  - ") && current != nullptr) {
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
