#pragma once
// Writing YAML scalars so that they read back as exactly the same text: the one YAML writer of
// the project (USER.md, room.md, the agent template). Pure functions, safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Returns the text to write after "key: " for `value`, without a final line break:
// - the value bare when a YAML reader gives it back unchanged;
// - "" for empty text;
// - a double-quoted scalar with escapes when bare text would read differently (a leading
//   indicator or space, ": " or " #" inside, text read as a number, boolean or null, control
//   characters) or when it holds a run of three dashes, whose dashes are then written as \x2D so
//   that no "---" appears inside a front-matter block;
// - a literal block ("|", "|-" or "|+", with an indentation indicator when the first line begins
//   with a space) for text with line breaks, its lines indented by `keyIndent` + 4 spaces;
//   double-quoted instead when a block cannot carry the text (carriage returns, other controls).
// Non-ASCII characters are written as they are; bytes that are not UTF-8 become U+FFFD.
// `keyIndent` is the number of spaces before the key on its line.
std::string YamlScalar(std::string_view value, int keyIndent);

// Returns one whole entry: `keyIndent` spaces, `key`, ":", " " + YamlScalar(value, keyIndent),
// and "\n". REQUIRES: `key` is a plain YAML key (letters, digits, '_').
std::string YamlEntry(std::string_view key, std::string_view value, int keyIndent);

// The truth value of a yes-or-no setting as written in a front-matter document: "true", "True"
// or "yes", "false", "False" or "no"; nothing for any other text.
std::optional<bool> YamlFlag(std::string_view text);

}  // namespace corvane
