#pragma once
// The texts the REST handlers write: room.md of a created or bound room and the files of a new
// agent. Values go through the one YAML scalar writer, so every value reads back as the text it
// was; ordinary values come out bare, as an operator would type them. Pure; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "room/room.h"

namespace corvane::api {

// The room.md text for `cfg`: "---", "name: ", "type: ", "master: ", "color: " (the colour in
// double quotes), "team: ", "approve_assignments: true" only when set, "members:", one
// "  - <member>" line per member, "---", each line ended by "\n". An empty value leaves nothing
// after its ": ".
std::string RoomFileText(const room::Config& cfg);

// `text` (a room.md) with the top-level key `key` set to `value`, every other line kept as it
// is: keys this server does not know survive a change of one it does. The key's line (and the
// indented lines of a block value under it) is replaced in place; a missing key is added as the
// first line of the block. Nothing when `text` has no front-matter block. REQUIRES: `key` is a
// plain YAML key.
std::optional<std::string> SetFrontMatterKey(std::string_view text, std::string_view key,
                                             std::string_view value);
// As SetFrontMatterKey, with the yes-or-no value `flag` written bare: "<key>: true" or "false".
std::optional<std::string> SetFrontMatterFlag(std::string_view text, std::string_view key,
                                              bool flag);

// The AGENT.md of a new agent named `name`: provider deepseek, model deepseek-chat, key variable
// DEEPSEEK_API_KEY, an empty description and no skills, then the retry, usage and price keys as
// comments that show how to set them.
std::string AgentTemplate(std::string_view name);

// The SOUL.md of a new agent: "You are <name>." with no final line break.
std::string SoulTemplate(std::string_view name);

}  // namespace corvane::api
