#include "hub/installer.h"

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "support/clock.h"
#include "support/fs.h"
#include "support/quote.h"

namespace corvane::hub {
namespace {

bool removeSuffix(std::string& text, std::string_view suffix) {
  if (text.size() < suffix.size() ||
      text.compare(text.size() - suffix.size(), suffix.size(), suffix.data(), suffix.size()) != 0) {
    return false;
  }
  text.resize(text.size() - suffix.size());
  return true;
}

std::string lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A real directory: a symbolic link to one does not count.
bool isRealDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool hasControlCharacter(std::string_view name) {
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// Refuses a team name that cannot name a directory, or one that would mix a team into a
// standalone agent's or skill's directory of the same name.
Result<void> checkTeamName(const std::string& teamName, const std::string& agentsDir,
                           const std::string& skillsDir, const std::string& teamsDir) {
  if (!IsSinglePathElement(teamName)) {
    return MakeError("invalid team name " + GoQuote(teamName), ErrorKind::kInvalid);
  }
  if (PathExists(JoinPath(teamsDir, teamName))) return Ok();
  if (PathExists(JoinPath(JoinPath(agentsDir, teamName), "AGENT.md"))) {
    return MakeError("team name " + GoQuote(teamName) + " is taken by a standalone agent",
                     ErrorKind::kInvalid);
  }
  if (PathExists(JoinPath(JoinPath(skillsDir, teamName), "SKILL.md"))) {
    return MakeError("team name " + GoQuote(teamName) + " is taken by a standalone skill",
                     ErrorKind::kInvalid);
  }
  return Ok();
}

// Removes an installation's temporary directory on every way out.
class TempDirGuard {
 public:
  explicit TempDirGuard(std::string path) : path_(std::move(path)) {}
  ~TempDirGuard() { (void)RemoveAll(path_); }  // A leftover directory fails nothing.
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Copies the package's `part` directory ("agents" or "skills") to `dst` and returns the names
// of the directories directly inside it, in byte order. A package without it installs nothing.
Result<std::vector<std::string>> installPart(const std::string& packageDir, std::string_view part,
                                             const std::string& dst) {
  std::string src = JoinPath(packageDir, part);
  std::vector<std::string> names;
  if (!isRealDirectory(src)) return names;
  Result<std::vector<DirEntry>> entries = ListDir(src);
  if (!entries) return entries.error();
  for (const DirEntry& entry : *entries) {
    if (!entry.IsDir) continue;
    // team.yaml holds one name per line: a line break in a name would add a line of its own.
    if (hasControlCharacter(entry.Name)) {
      return MakeError("directory name " + GoQuote(entry.Name) + " holds a control character",
                       ErrorKind::kInvalid);
    }
    names.push_back(entry.Name);
  }
  Result<void> copied = copyDir(src, dst);
  if (!copied) return copied.error();
  return names;
}

}  // namespace

std::string repoURLFor(std::string_view repoRef) {
  if (repoRef.starts_with("http") || repoRef.starts_with("git@")) return std::string(repoRef);
  return std::string(kDefaultRepoBase) + std::string(repoRef);
}

std::string extractRepoName(std::string_view url) {
  std::string name = lastElement(url);
  removeSuffix(name, ".git");
  return name;
}

std::string teamNameFromArchive(std::string_view zipPath) {
  std::string name = lastElement(zipPath);
  removeSuffix(name, ".zip");
  removeSuffix(name, "-main");
  removeSuffix(name, "-master");
  return name;
}

std::string scrubUserInfo(std::string_view text) {
  std::string out;
  size_t from = 0;
  while (true) {
    size_t scheme = text.find("://", from);
    if (scheme == std::string_view::npos) break;
    size_t hostStart = scheme + 3;
    // The authority ends where a path, query, fragment, quote or white space begins.
    size_t end = text.find_first_of("/?#'\" \t\r\n", hostStart);
    std::string_view authority = text.substr(hostStart, end - hostStart);
    size_t at = authority.rfind('@');
    out += text.substr(from, hostStart - from);
    from = at == std::string_view::npos ? hostStart : hostStart + at + 1;
  }
  out += text.substr(from);
  return out;
}

std::string withoutUserInfo(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t hostStart = scheme + 3;
  size_t authorityEnd = url.find_first_of("/?#", hostStart);
  std::string_view authority = url.substr(hostStart, authorityEnd - hostStart);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, hostStart));
  out += url.substr(hostStart + at + 1);
  return out;
}

Result<Team> installFromDir(const std::string& packageDir, const std::string& teamName,
                            const std::string& repoURL, const std::string& agentsDir,
                            const std::string& skillsDir, const std::string& teamsDir) {
  std::string teamAgents = JoinPath(agentsDir, teamName);
  Result<std::vector<std::string>> agents = installPart(packageDir, "agents", teamAgents);
  if (!agents) return Wrap("install agents", agents.error());
  Result<std::vector<std::string>> skills =
      installPart(packageDir, "skills", JoinPath(skillsDir, teamName));
  if (!skills) return Wrap("install skills", skills.error());
  (void)MakeDirs(JoinPath(teamAgents, "knowledge"));  // Knowledge files are optional.

  Team meta = readTeamMeta(packageDir, teamName);
  Team team{.Name = std::move(meta.Name),
            .Description = std::move(meta.Description),
            .Author = std::move(meta.Author),
            .RepoURL = repoURL,
            .Agents = std::move(*agents),
            .Skills = std::move(*skills),
            .InstalledAt = LocalDate(NowSeconds())};
  std::string teamDir = JoinPath(teamsDir, teamName);
  (void)MakeDirs(teamDir);                           // A failure shows in save.
  (void)save(team, JoinPath(teamDir, "team.yaml"));  // The record never fails the install.
  return team;
}

Result<Team> Install(std::string_view repoRef, const std::string& agentsDir,
                     const std::string& skillsDir, const std::string& teamsDir) {
  std::string url = repoURLFor(repoRef);
  std::string teamName = extractRepoName(url);
  Result<void> valid = checkTeamName(teamName, agentsDir, skillsDir, teamsDir);
  if (!valid) return valid.error();
  Result<std::string> tmp = MakeTempDir(kTempPrefix);
  if (!tmp) return tmp.error();
  TempDirGuard guard(std::move(*tmp));
  Result<void> cloned = gitClone(url, guard.Path());
  if (!cloned) return Wrap("git clone", cloned.error());
  return installFromDir(guard.Path(), teamName, withoutUserInfo(url), agentsDir, skillsDir,
                        teamsDir);
}

Result<Team> InstallZIP(const std::string& zipPath, const std::string& agentsDir,
                        const std::string& skillsDir, const std::string& teamsDir) {
  std::string teamName = teamNameFromArchive(zipPath);
  Result<void> valid = checkTeamName(teamName, agentsDir, skillsDir, teamsDir);
  if (!valid) return valid.error();
  Result<std::string> tmp = MakeTempDir(kTempPrefix);
  if (!tmp) return tmp.error();
  TempDirGuard guard(std::move(*tmp));
  Result<void> extracted = extractZIP(zipPath, guard.Path());
  if (!extracted) return Wrap("extract zip", extracted.error());

  // An archive made from a folder holds that one folder; the package is inside it. A package
  // packed from inside its folder may hold nothing but its "agents" (or "skills") directory:
  // that directory is part of the package, not the package.
  std::string packageDir = guard.Path();
  Result<std::vector<DirEntry>> top = ListDir(packageDir);
  if (top && top->size() == 1 && (*top)[0].IsDir && (*top)[0].Name != "agents" &&
      (*top)[0].Name != "skills") {
    packageDir = JoinPath(packageDir, (*top)[0].Name);
  }
  return installFromDir(packageDir, teamName, "", agentsDir, skillsDir, teamsDir);
}

}  // namespace corvane::hub
