#include "room/memory.h"

#include <ctime>
#include <map>
#include <memory>

#include "room/room.h"
#include "support/clock.h"
#include "support/fs.h"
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

void Room::updateMasterMemory(std::stop_token ctx, const std::string& task,
                              std::vector<llm::Message> msgs) {
  msgs.push_back(llm::NewMsg("user", summaryRequest(task)));
  Result<std::string> summary =
      callModel(ctx, *master_, master_->Config().Name, "summary", msgs, false).Reply;
  if (!summary || summary->empty()) return;  // Nothing learned is nothing written.
  if (ctx.stop_requested()) return;          // A summary cut short is no summary.

  std::time_t now = NowSeconds();
  std::string filename = LocalMonth(now) + ".md";
  std::string path = JoinPath(JoinPath(master_->Dir(), "memory"), filename);
  // Two exchanges ending together, or two rooms sharing a master directory, must each add to
  // what the other wrote.
  std::lock_guard<std::mutex> guard(memoryFileLock(path));
  Result<std::string> old = ReadFile(path);
  // Only a missing file starts a new month. A file that exists but cannot be read now would be
  // replaced by this one entry, losing the month's earlier ones: losing this entry is the lesser
  // harm.
  if (!old && old.error().Kind != ErrorKind::kNotFound) return;
  std::string content = old ? *old : std::string();
  content += memoryEntry(LocalDate(now), task, *summary);
  (void)master_->SaveMemory(filename, content);  // A lost record never fails anything.
}

}  // namespace corvane::room
