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

}  // namespace

std::string RoomFileText(const room::Config& cfg) {
  std::string text = "---\n";
  text += "name: " + scalar(cfg.Name, 0) + "\n";
  text += "type: " + scalar(cfg.Type, 0) + "\n";
  text += "master: " + scalar(cfg.Master, 0) + "\n";
  text += "color: " + colorScalar(cfg.Color) + "\n";
  text += "team: " + scalar(cfg.Team, 0) + "\n";
  text += "members:\n";
  for (const std::string& member : cfg.Members) text += "  - " + scalar(member, 2) + "\n";
  text += "---\n";
  return text;
}

std::string AgentTemplate(std::string_view name) {
  return "---\nname: " + scalar(name, 0) +
         "\ndescription: \nprovider: deepseek\nmodel: deepseek-chat\n"
         "api_key_env: DEEPSEEK_API_KEY\nskills: []\n---\n";
}

std::string SoulTemplate(std::string_view name) { return "You are " + std::string(name) + "."; }

}  // namespace corvane::api
