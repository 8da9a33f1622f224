#include "api/rest_templates.h"

#include "support/yaml.h"

namespace corvane::api {
namespace {

// The text after "key: " on a line at `indent`: nothing for an empty value, else the scalar.
std::string scalar(std::string_view value, int indent) {
  if (value.empty()) return "";
  return YamlScalar(value, indent);
}

// The colour is always written in double quotes, as the front end's "#rrggbb" values need. A
// value the writer already quotes carries its escapes; a bare-safe value is wrapped in quotes
// unless it holds a quote or a backslash, which would then read as escapes: it stays bare.
std::string colorScalar(std::string_view color) {
  std::string written = YamlScalar(color, 0);
  if (!written.empty() && written.front() == '"') return written;
  if (color.find_first_of("\"\\\n") != std::string_view::npos) return written;
  return "\"" + std::string(color) + "\"";
}

// The keys a new agent may want later, commented out so they change nothing until chosen.
constexpr std::string_view kOptionalKeys =
    "# max_retries: 3\n"
    "# usage: false\n"
    "# price_input: 0.27\n"
    "# price_output: 1.10\n"
    "# price_cached_input: 0.07\n";

}  // namespace

std::string RoomFileText(const room::Config& cfg) {
  std::string text = "---\n";
  text += "name: " + scalar(cfg.Name, 0) + "\n";
  text += "type: " + scalar(cfg.Type, 0) + "\n";
  text += "master: " + scalar(cfg.Master, 0) + "\n";
  text += "color: " + colorScalar(cfg.Color) + "\n";
  text += "team: " + scalar(cfg.Team, 0) + "\n";
  if (cfg.ApproveAssignments) text += "approve_assignments: true\n";
  text += "members:\n";
  for (const std::string& member : cfg.Members) text += "  - " + scalar(member, 2) + "\n";
  text += "---\n";
  return text;
}

namespace {

// `text` with the top-level key `key` given the line `entry`; see SetFrontMatterKey.
std::optional<std::string> setFrontMatterEntry(std::string_view text, std::string_view key,
                                               const std::string& entry) {
  // The block as the front-matter reader finds it: from after the opening "---" to the next.
  constexpr std::string_view kMarker = "---";
  if (text.substr(0, kMarker.size()) != kMarker) return std::nullopt;
  const size_t end = text.find(kMarker, kMarker.size());
  const size_t firstLine = text.find('\n');
  if (end == std::string_view::npos || firstLine == std::string_view::npos || firstLine > end) {
    return std::nullopt;
  }
  const std::string prefix = std::string(key) + ":";
  std::string out(text.substr(0, firstLine + 1));
  bool replaced = false;
  bool skipping = false;  // Inside the indented lines of the replaced key's value.
  size_t at = firstLine + 1;
  while (at < end) {
    size_t next = text.find('\n', at);
    next = next == std::string_view::npos || next >= end ? end : next + 1;
    std::string_view line = text.substr(at, next - at);
    at = next;
    if (skipping && (line.front() == ' ' || line.front() == '\t' || line == "\n")) continue;
    skipping = false;
    const bool isKey = line.substr(0, prefix.size()) == prefix &&
                       (line.size() == prefix.size() || line[prefix.size()] == ' ' ||
                        line[prefix.size()] == '\n' || line[prefix.size()] == '\t');
    if (isKey && !replaced) {
      out += entry;
      replaced = skipping = true;
      continue;
    }
    if (isKey) {
      skipping = true;  // A repeated key: the reader would take the last; one entry remains.
      continue;
    }
    out += line;
  }
  if (!replaced) out.insert(firstLine + 1, entry);
  out += text.substr(end);
  return out;
}

}  // namespace

std::optional<std::string> SetFrontMatterKey(std::string_view text, std::string_view key,
                                             std::string_view value) {
  return setFrontMatterEntry(text, key, YamlEntry(key, value, 0));
}

std::optional<std::string> SetFrontMatterFlag(std::string_view text, std::string_view key,
                                              bool flag) {
  return setFrontMatterEntry(text, key, std::string(key) + (flag ? ": true\n" : ": false\n"));
}

std::string AgentTemplate(std::string_view name) {
  return "---\nname: " + scalar(name, 0) +
         "\ndescription: \nprovider: deepseek\nmodel: deepseek-chat\n"
         "api_key_env: DEEPSEEK_API_KEY\nskills: []\n" +
         std::string(kOptionalKeys) + "---\n";
}

std::string SoulTemplate(std::string_view name) { return "You are " + std::string(name) + "."; }

}  // namespace corvane::api
