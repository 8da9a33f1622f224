#include "room/memory.h"

#include <map>
#include <memory>

#include "support/quote.h"

namespace corvane::room {

std::string summaryRequest(std::string_view task) {
  std::string out = "Based on this task: ";
  out += GoQuote(task);
  out +=
      "\nSummarize key learnings and patterns in 3-5 bullet points for future reference. Be "
      "concise.";
  return out;
}

std::string cutTask(std::string_view task) {
  if (task.size() <= kMemoryTaskBytes) return std::string(task);
  size_t end = 0;
  while (end < task.size()) {
    int rune = -1;
    size_t len = static_cast<size_t>(DecodeUtf8(task.substr(end), &rune));
    if (end + len > kMemoryTaskBytes) break;
    end += len;
  }
  return std::string(task.substr(0, end));
}

std::string memoryEntry(std::string_view date, std::string_view task, std::string_view summary) {
  std::string out = "\n## ";
  out += date;
  out += " \u2014 ";
  out += cutTask(task);
  out += "\n\n";
  out += summary;
  out += "\n";
  return out;
}

std::mutex& memoryFileLock(const std::string& path) {
  // Entries are never removed: one small mutex per memory file the process ever wrote, which is
  // one per master and month.
  static std::mutex registryMu;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard<std::mutex> guard(registryMu);
  std::unique_ptr<std::mutex>& slot = (*locks)[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace corvane::room
