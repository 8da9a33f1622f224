/*
 * Extracts assignments from reply text and carries them to and from JSON. parseAssignments builds
 * on assignmentLines, which keeps repeats, and folds them to one entry per name. The JSON pair
 * does no folding or trimming, so a list read back keeps its order and any duplicates.
 */
#include "room/assignments.h"

#include <cstddef>
#include <nlohmann/json.hpp>

#include "support/text.h"

namespace corvane::room {
namespace {

constexpr std::string_view kAssignPrefix = "ASSIGN:";

}  // namespace

std::vector<Assignment> assignmentLines(std::string_view text) {
  std::vector<Assignment> out;
  size_t pos = 0;
  // The <= gives empty text one pass over an empty line; after the last line pos is size + 1,
  // which ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(kAssignPrefix)) continue;
    std::string_view rest = line.substr(kAssignPrefix.size());
    // Only the first colon splits, so "ASSIGN:ann:fix: parser" gives the member "ann" and the task
    // "fix: parser".
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    out.push_back(Assignment{std::string(TrimSpace(rest.substr(0, colon))),
                             std::string(TrimSpace(rest.substr(colon + 1)))});
  }
  return out;
}

// Lines for ann, bob and ann again give ann with her second task, then bob. Names are compared
// exactly, case included.
std::vector<Assignment> parseAssignments(std::string_view text) {
  std::vector<Assignment> out;
  for (Assignment& line : assignmentLines(text)) {
    bool replaced = false;
    for (Assignment& seen : out) {
      if (seen.Member == line.Member) {
        // Overwritten in place, which keeps the position of the name's first line.
        seen.Task = std::move(line.Task);
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(std::move(line));
  }
  return out;
}

std::string AssignmentsToJson(const std::vector<Assignment>& assignments) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Assignment& a : assignments) list.push_back({{"member", a.Member}, {"task", a.Task}});
  // The replace handler matters: by default dump throws on invalid UTF-8.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::vector<Assignment>> AssignmentsFromJson(std::string_view text) {
  constexpr std::string_view kShape = "a list of {\"member\": text, \"task\": text}";
  // With exceptions off, a syntax error yields a discarded value, tested next.
  nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
  if (list.is_discarded() || !list.is_array()) {
    return MakeError("want " + std::string(kShape), ErrorKind::kInvalid);
  }
  std::vector<Assignment> out;
  for (size_t i = 0; i < list.size(); ++i) {
    const nlohmann::json& item = list[i];
    auto member = item.is_object() ? item.find("member") : item.end();
    auto task = item.is_object() ? item.find("task") : item.end();
    if (!item.is_object() || member == item.end() || !member->is_string() || task == item.end() ||
        !task->is_string()) {
      // One bad item fails the whole list; items are numbered from 1 in the message.
      return MakeError("item " + std::to_string(i + 1) + ": want " + std::string(kShape),
                       ErrorKind::kInvalid);
    }
    out.push_back(Assignment{member->get<std::string>(), task->get<std::string>()});
  }
  return out;
}

}  // namespace corvane::room
