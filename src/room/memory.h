#pragma once
// The texts of the master's memory consolidation (summary request, memory entry) and the
// process-wide lock per memory file. Pure functions and one internally locked registry; safe from
// any thread.

#include <mutex>
#include <string>
#include <string_view>

namespace corvane::room {

// The most bytes of the user's message that stand in a memory heading.
inline constexpr size_t kMemoryTaskBytes = 50;

// "Based on this task: <task quoted as Go's %q>\nSummarize key learnings ...".
std::string summaryRequest(std::string_view task);

// The first kMemoryTaskBytes bytes of `task`, or all of it when shorter; a character that would
// straddle the limit is left out whole, so the heading never ends in a broken character.
std::string cutTask(std::string_view task);

// "\n## <date> — <cut task>\n\n<summary>\n".
std::string memoryEntry(std::string_view date, std::string_view task, std::string_view summary);

// The lock that serialises read-and-rewrite of the memory file at `path`, the same object for the
// same path text for the life of the process.
std::mutex& memoryFileLock(const std::string& path);

}  // namespace corvane::room
