#pragma once
// The installed-team record and its file teams/<team>/team.yaml: the exact text the installer
// writes, the forgiving line reader that the team and room endpoints use, and the display values
// taken from a package's TEAM.md. Plain values and free functions; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace corvane::hub {

// One installed team. Any text may be empty; the lists are in ascending byte order as installed.
struct Team {
  std::string Name{};                 // Display name only; nothing looks a team up by it.
  std::string Description{};          // One-line description.
  std::string Author{};               // As the package states it.
  std::string RepoURL{};              // The cloned URL without user-info; empty for an archive.
  std::vector<std::string> Agents{};  // Directories installed under agents/<team>/.
  std::vector<std::string> Skills{};  // Directories installed under skills/<team>/.
  std::string InstalledAt{};          // Local date of the installation, YYYY-MM-DD.

  bool operator==(const Team&) const = default;
};

// Renders a list for team.yaml: "  []" (no line break) when empty, otherwise one "  - <item>\n"
// line per item in list order.
std::string arrayToYAML(const std::vector<std::string>& list);

// Returns the exact text of team.yaml for `team`. Values are inserted verbatim, unquoted.
std::string teamYAML(const Team& team);

// Writes teamYAML(team) to `path` with permission bits 0644, replacing an earlier file. The
// directory must exist. Returns the write failure, if any.
Result<void> save(const Team& team, const std::string& path);

// Reads the team.yaml at `path` line by line. Fails only when the file cannot be read (missing,
// unreadable, a directory), with the read failure unchanged; the content never makes it fail.
// Lines may end in LF or CR LF. Unknown or malformed lines are ignored.
Result<Team> loadTeam(const std::string& path);

// Parses the text of a team.yaml as loadTeam does.
Team parseTeamYAML(std::string_view text);

// The description given to a package whose TEAM.md states none.
inline constexpr std::string_view kDefaultDescription = "团队描述";

// Reads the display values of the package rooted at `packageDir` from its TEAM.md with the quiet
// front-matter parse, by the keys of team.yaml. Never fails. Without a usable TEAM.md (missing,
// not a regular file, a symbolic link, larger than 1 MiB, unreadable) the record holds only
// Name = `fallbackName`. Otherwise an empty name becomes `fallbackName` and an empty description
// kDefaultDescription. Line breaks inside name, description and author become spaces, so that
// no value can add a line to team.yaml.
Team readTeamMeta(const std::string& packageDir, const std::string& fallbackName);

}  // namespace corvane::hub
