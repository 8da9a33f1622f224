// corvane-bench-search: the history search over a year of histories of about 100 MB.
//
//   corvane-bench-search [--mb N] [--rooms N]
//
// Writes a temporary rooms tree (N rooms, 365 days each, entries of a few hundred bytes in the
// layout the rooms write) and times the search for a word no entry holds (every file read and
// scanned), a word a few entries hold, and a word in every entry (stopped by the limit of 100).
// Prints one line per query: the time of the best of five runs, the hits and the bytes read.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "api/history_search.h"
#include "support/fs.h"

namespace {

using corvane::api::SearchHistories;
using corvane::api::SearchResult;

std::string dayName(int dayOfYear) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  while (dayOfYear >= kDays[month]) dayOfYear -= kDays[month++];
  char name[16];
  std::snprintf(name, sizeof name, "2025-%02d-%02d.md", month + 1, dayOfYear + 1);
  return name;
}

// One day of one room: entries of the user, the master and members until `bytes` are written.
std::string dayText(std::size_t bytes, unsigned seed) {
  static const char* kWords[] = {"tea",   "water", "leaves", "minutes", "cup",   "review",
                                 "draft", "note",  "heat",   "steep",   "brew",  "Green",
                                 "task",  "plan",  "result", "keep",    "short", "answer"};
  std::string text;
  int entry = 0;
  while (text.size() < bytes) {
    char head[64];
    std::snprintf(head, sizeof head, "\n**[%02d:%02d:%02d] %s** (%s)\n\n", 8 + entry / 60 % 12,
                  entry % 60, (entry * 7) % 60, entry % 3 == 0 ? "Ada" : "lead",
                  entry % 3 == 0 ? "user" : "master");
    text += head;
    for (int w = 0; w < 60; ++w) {
      seed = seed * 1103515245u + 12345u;
      text += kWords[(seed >> 16) % (sizeof kWords / sizeof *kWords)];
      text += w % 12 == 11 ? "\n" : " ";
    }
    if (entry % 997 == 0) text += " rooibos";
    text += "\n";
    ++entry;
  }
  return text;
}

double bestOfFive(const std::string& roomsDir, const char* query, SearchResult* last) {
  double best = 1e9;
  for (int run = 0; run < 5; ++run) {
    auto start = std::chrono::steady_clock::now();
    *last = SearchHistories(roomsDir, query, "", 100);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (ms < best) best = ms;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = 100;
  int rooms = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mb") == 0) megabytes = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rooms") == 0) rooms = std::atoi(argv[i + 1]);
  }
  corvane::Result<std::string> root = corvane::MakeTempDir("corvane-bench-search-");
  if (!root) {
    std::fprintf(stderr, "%s\n", root.error().Message.c_str());
    return 1;
  }
  const std::string roomsDir = corvane::JoinPath(*root, "rooms");
  const std::size_t perDay = megabytes * 1024 * 1024 / (static_cast<std::size_t>(rooms) * 365);
  std::size_t total = 0;
  for (int r = 0; r < rooms; ++r) {
    const std::string dir = roomsDir + "/room-" + std::to_string(r) + "/history";
    (void)corvane::MakeDirs(dir);
    for (int d = 0; d < 365; ++d) {
      std::string text = dayText(perDay, static_cast<unsigned>(r * 1000 + d));
      total += text.size();
      (void)corvane::WriteFile(dir + "/" + dayName(d), text);
    }
  }
  std::printf("history: %d rooms, 365 days each, %.1f MB\n", rooms, total / 1048576.0);
  for (const char* query : {"no-such-word", "ROOIBOS", "green"}) {
    SearchResult result;
    double ms = bestOfFive(roomsDir, query, &result);
    std::printf("search %-14s %8.1f ms  %3zu hits%s\n", query, ms, result.Hits.size(),
                result.Truncated ? " (limit)" : "");
  }
  std::error_code ec;
  std::filesystem::remove_all(*root, ec);
  return 0;
}
