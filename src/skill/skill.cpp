/*
 * Finds the skills below a directory and renders them as an XML-like list. Discover lists the
 * directory, reads each subdirectory's SKILL.md, parses its front matter through the bindings in
 * BindFields and adds the cleaned directory path, which the front matter does not supply. ToXML
 * turns the resulting vector into text in the same order. Nothing is kept between calls.
 */
#include "skill/skill.h"

#include <utility>

#include "support/fs.h"

namespace corvane::skill {
namespace {

constexpr std::string_view kSkillFile = "SKILL.md";

Result<Meta> parseMeta(std::string_view data) { return frontmatter::Parse<Meta>(data); }

// Joins `dir` and `name` and cleans the result lexically: repeated separators and "." elements
// go, ".." removes the element before it where there is one, and no trailing separator stays.
std::string cleanJoin(std::string_view dir, std::string_view name) {
  const std::string joined = dir.empty() ? std::string(name) : JoinPath(dir, name);
  const bool rooted = !joined.empty() && joined.front() == '/';
  // These views point into joined, which must stay unchanged until out is built.
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // A ".." cancels the last kept element unless that is itself "..": "a/b/../c" gives "a/c" and
    // "../../a" stays. At the root there is nothing above, so "/../a" gives "/a".
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (part != ".." || !rooted) {
      parts.push_back(part);
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

}  // namespace

void BindFields(Meta& meta, frontmatter::FieldMap& fields) {
  fields.Text("name", &meta.Name).Text("description", &meta.Description);
}

Result<std::vector<Meta>> Discover(const std::string& skillsDir) {
  Result<std::vector<DirEntry>> entries = ListDir(skillsDir);
  if (!entries) return entries.error();
  std::vector<Meta> metas;
  for (const DirEntry& entry : *entries) {
    if (!entry.IsDir) continue;
    Result<std::string> data = ReadFile(JoinPath(JoinPath(skillsDir, entry.Name), kSkillFile));
    // One unreadable or malformed skill must not hide the others, so failures from here on skip
    // the entry.
    if (!data) continue;
    Result<Meta> meta = parseMeta(*data);
    if (!meta) continue;
    meta->Path = cleanJoin(skillsDir, entry.Name);
    metas.push_back(std::move(*meta));
  }
  return metas;
}

std::string ToXML(const std::vector<Meta>& metas) {
  std::string out = "<available_skills>\n";
  for (const Meta& meta : metas) {
    out += "  <skill>\n";
    out += "    <name>" + meta.Name + "</name>\n";
    out += "    <description>" + meta.Description + "</description>\n";
    out += "    <location>" + meta.Path + "/SKILL.md</location>\n";
    out += "  </skill>\n";
  }
  out += "</available_skills>";
  return out;
}

}  // namespace corvane::skill
