#include "room/assignments.h"

#include <cstddef>

#include "support/text.h"

namespace corvane::room {
namespace {

constexpr std::string_view kAssignPrefix = "ASSIGN:";

}  // namespace

std::vector<Assignment> assignmentLines(std::string_view text) {
  std::vector<Assignment> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(kAssignPrefix)) continue;
    std::string_view rest = line.substr(kAssignPrefix.size());
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    out.push_back(Assignment{std::string(TrimSpace(rest.substr(0, colon))),
                             std::string(TrimSpace(rest.substr(colon + 1)))});
  }
  return out;
}

std::vector<Assignment> parseAssignments(std::string_view text) {
  std::vector<Assignment> out;
  for (Assignment& line : assignmentLines(text)) {
    bool replaced = false;
    for (Assignment& seen : out) {
      if (seen.Member == line.Member) {
        seen.Task = std::move(line.Task);
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace corvane::room
