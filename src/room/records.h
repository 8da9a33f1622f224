#pragma once
// The texts and file steps of a room's records: history entries, workspace file names and the
// task list. Pure functions, except saveWorkspaceFile, which creates a file. Safe from any
// thread.

#include <string>
#include <string_view>
#include <vector>

#include "llm/client.h"
#include "support/result.h"

namespace corvane::room {

// "\n**[<clock>] <name>** (<role>)\n\n<content>\n", with name and content passed through
// EscapeHistoryLines, so that only the entry's own heading starts an entry when the file is read.
std::string formatHistoryEntry(std::string_view clock, std::string_view name, std::string_view role,
                               std::string_view content);

// Puts one backslash before every line of `text` (its start and each place after a line feed)
// that begins with "**[" after any number of backslashes. A reader splits a history file at each
// line feed followed by "**[", so a reply holding a line shaped like an entry heading would
// otherwise read back as an entry of another author. Counting the backslashes already there
// makes the change reversible: UnescapeHistoryLines gives `text` back.
std::string EscapeHistoryLines(std::string_view text);

// Takes one backslash off every line of `text` that begins with one or more backslashes and then
// "**[": the inverse of EscapeHistoryLines. Entries written without escaping read unchanged unless
// a line of theirs begins that way.
std::string UnescapeHistoryLines(std::string_view text);

// "# Tasks\n\n" and one "- [ ] [<member>] <task>\n" for every assignment line of every
// "assistant" message of `msgs`, in order; other roles are not looked at.
std::string buildTaskList(const std::vector<llm::Message>& msgs);

// Saves `content` as a new workspace entry in `workspaceDir` and returns its name: `base` + ".md"
// when that name is free, otherwise `base` + "-2.md", "-3.md", ... (the first free one), so a
// second file saved under the same name never replaces the first. The content is written to a
// temporary file first and the name claimed with link(2), which never replaces a file: two savers
// never get the same name, and a crash never leaves a claimed name with no or part of its
// content. Fails, leaving nothing behind, when the file cannot be written or no name claimed.
Result<std::string> saveWorkspaceFile(const std::string& workspaceDir, std::string_view base,
                                      std::string_view content);

// True when `name` has the shape of saveWorkspaceFile's temporary files: ".tmp-" and 6
// characters of [0-9A-Za-z]. Such a file outlives its save only when the process was killed
// during it.
bool IsWorkspaceTempName(std::string_view name);

}  // namespace corvane::room
