#pragma once
// The skill catalogue: skill directories holding SKILL.md, found by Discover and rendered for the
// prompts by ToXML. Both only read and may run from any number of threads at once.

#include <string>
#include <vector>

#include "frontmatter/frontmatter.h"
#include "support/result.h"

namespace corvane::skill {

// One skill.
struct Meta {
  std::string Name;         // [name] in SKILL.md; empty when missing.
  std::string Description;  // [description] in SKILL.md; empty when missing.
  std::string Path;  // The skill's directory: the skills directory joined with its name, cleaned.
};

// Binds the YAML keys of Meta (not Path) for frontmatter::Parse.
void BindFields(Meta& meta, frontmatter::FieldMap& fields);

// Lists the skills directly in `skillsDir`, in ascending byte order of their directory names.
// Entries that are not directories (symbolic links included), lack a readable SKILL.md or whose
// front matter does not parse are skipped silently. Fails only when `skillsDir` cannot be listed.
Result<std::vector<Meta>> Discover(const std::string& skillsDir);

// The skills description: "<available_skills>\n", then for each skill, in order,
// "  <skill>\n    <name>N</name>\n    <description>D</description>\n    <location>P/SKILL.md"
// "</location>\n  </skill>\n" (values unchanged, no escaping), then "</available_skills>"
// without a final line break.
std::string ToXML(const std::vector<Meta>& metas);

}  // namespace corvane::skill
