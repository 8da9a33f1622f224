#pragma once
// The texts and file steps of a room's records: history entries, workspace file names and the
// task list. Pure functions, except claimWorkspaceName, which creates a file. Safe from any
// thread.

#include <string>
#include <string_view>
#include <vector>

#include "llm/client.h"
#include "support/result.h"

namespace corvane::room {

// "\n**[<clock>] <name>** (<role>)\n\n<content>\n".
std::string formatHistoryEntry(std::string_view clock, std::string_view name, std::string_view role,
                               std::string_view content);

// "# Tasks\n\n" and one "- [ ] [<member>] <task>\n" for every assignment line of every
// "assistant" message of `msgs`, in order; other roles are not looked at.
std::string buildTaskList(const std::vector<llm::Message>& msgs);

// Creates an empty file for a new workspace entry in `workspaceDir` and returns its name:
// `base` + ".md" when that name is free, otherwise `base` + "-2.md", "-3.md", ... (the first free
// one), so a second file saved under the same name never replaces the first. The file is created
// exclusively, so two savers never get the same name. Fails when no file can be created.
Result<std::string> claimWorkspaceName(const std::string& workspaceDir, std::string_view base);

}  // namespace corvane::room
