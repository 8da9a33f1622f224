#pragma once
// The team installer: takes a team package (agents/, skills/, an optional TEAM.md) from a git
// repository or a ZIP archive and installs it under a team name into the three data directories
// it is given, writing teams/<team>/team.yaml. Each installation works in its own temporary
// directory and holds no lock; two installations of one team name at once write into the same
// directories and the last writer of each file wins.

#include <cstdint>
#include <string>
#include <string_view>

#include "hub/team.h"
#include "support/result.h"

namespace corvane::hub {

// Put in front of a short repository reference ("owner/name").
inline constexpr std::string_view kDefaultRepoBase = "https://github.com/";

// Prefix of every installation's temporary directory under TMPDIR (or /tmp).
inline constexpr std::string_view kTempPrefix = "corvane-hub-";

// Clones `repoRef` with git and installs it. A reference that begins with "http" or "git@" is
// cloned as it is; any other is put behind kDefaultRepoBase. The team name is the URL's last
// element without ".git". Fails before anything is created for an invalid team name or one that
// names a standalone agent or skill; with "git clone: <cause>" when git cannot be started or
// fails; or with the failure of installFromDir. The record's RepoURL carries no user-info.
Result<Team> Install(std::string_view repoRef, const std::string& agentsDir,
                     const std::string& skillsDir, const std::string& teamsDir);

// Extracts the ZIP archive at `zipPath` and installs it under the name teamNameFromArchive gives
// for its file name. Fails like Install, with "extract zip: <cause>" for an archive that cannot be
// extracted.
Result<Team> InstallZIP(const std::string& zipPath, const std::string& agentsDir,
                        const std::string& skillsDir, const std::string& teamsDir);

// Installs the package at `packageDir` as `teamName`: copies its agents/ and skills/ directories
// (when they are real directories) to agents/<team> and skills/<team>, makes
// agents/<team>/knowledge, and saves the record to teams/<team>/team.yaml (a failure to write it
// is not reported). Fails with "install agents: <cause>" or "install skills: <cause>" when a copy
// fails or an agent or skill directory name holds a control character; no team.yaml is written
// then. REQUIRES: teamName is a single path element.
Result<Team> installFromDir(const std::string& packageDir, const std::string& teamName,
                            const std::string& repoURL, const std::string& agentsDir,
                            const std::string& skillsDir, const std::string& teamsDir);

// The URL that Install clones for `repoRef`.
std::string repoURLFor(std::string_view repoRef);

// The last "/"-separated element of `url`, with one trailing ".git" removed.
std::string extractRepoName(std::string_view url);

// The team name of an archive: the last element of `zipPath` with, in this order and each at most
// once, a trailing ".zip", "-main" and "-master" removed (case-sensitive).
std::string teamNameFromArchive(std::string_view zipPath);

// `url` without the user-info of a "scheme://user:password@host/..." form; other texts unchanged.
std::string withoutUserInfo(std::string_view url);

// `text` with the user-info of every "scheme://user:password@host" in it removed (a line of
// git's error output names the URL it was given, password and all).
std::string scrubUserInfo(std::string_view text);

// Runs `git clone --depth=1 -- <url> <dir>` with standard input from /dev/null, standard output
// inherited and standard error read back, no descriptors beyond those three, GIT_TERMINAL_PROMPT=0
// and (unless the environment sets GIT_SSH_COMMAND) ssh in batch mode, so that a prompt for
// credentials fails instead of waiting. Waits for git to end. Fails with the reason git could not
// be started (a URL holding a NUL byte starts nothing), or with "<url>: <exit status or signal>:
// <git's last line of error output>", user-info removed from both the URL and the line.
Result<void> gitClone(const std::string& url, const std::string& dir);

// Bounds on what one archive may unpack to.
struct ExtractLimits {
  uint64_t MaxEntries = 10'000;
  uint64_t MaxBytes = uint64_t{1} << 30;  // Counted as data is written.
};

// The path of an entry named `name` below the extraction directory, cleaned into `*out`: empty
// and "." elements dropped, ".." applied. Returns false when ".." climbs above the directory. A
// leading "/" is just an empty element, so "/abs/x" stays inside as "abs/x".
bool cleanEntryPath(std::string_view name, std::string* out);

// Extracts every entry of the archive at `zipPath` into the existing directory `dest`. Entry
// targets are cleaned and must lie inside `dest` ("/abs/x" lands in dest/abs/x); directories are
// made 0755; every other entry becomes a regular file with its recorded permission bits (0777
// at most, owner read and write always added, under the umask), copied through a 4096-byte
// buffer. Fails on a target outside `dest`, a read or CRC error, a failed write, an empty or
// unreadable file, or when the archive passes `limits` ("archive too large").
Result<void> extractZIP(const std::string& zipPath, const std::string& dest,
                        ExtractLimits limits = {});

// Copies the tree at `src` to `dst` (created 0755 with its parents when missing): directories
// recursively, regular files streamed into place with mode 0644; symbolic links and other
// entries are skipped, never followed. A missing `src` copies nothing and succeeds. Files in
// `dst` that `src` lacks stay. Fails with the first listing, read or write failure.
Result<void> copyDir(const std::string& src, const std::string& dst);

}  // namespace corvane::hub
