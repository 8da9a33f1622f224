#pragma once
// Reads a JSON request body into the fields of a record through a field table. It exists beside
// nlohmann/json, which the rest of the system uses, because a refused body must be explained
// with the exact texts and byte offsets that browsers and scripts already rely on ("Syntax
// error: offset=%v, error=%v", "Unmarshal type error: expected=%v, got=%v, field=%v, offset=%v"),
// which nlohmann's messages and positions do not give. The rules:
//   - keys are matched to fields without regard to letter case; unknown keys are ignored;
//   - `null` leaves a string field as it was and empties a list field;
//   - text is decoded as JSON strings are; invalid UTF-8 and lone surrogates become U+FFFD;
//   - only the first JSON value of the body is read;
//   - a syntax error is "Syntax error: offset=%v, error=%v" (offset: bytes read up to and
//     including the offending byte), a value of the wrong kind is "Unmarshal type error:
//     expected=%v, got=%v, field=%v, offset=%v"; the first type error is reported, and syntax
//     errors win over type errors. A truncated body is "unexpected EOF", one of white space
//     only "EOF".
// Plain C++ without Beast or Asio, so that it builds, is tested and is fuzzed on its own.
// Thread-safe: pure functions.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::http {

// One entry of a field table: a JSON key and where its value goes. The target must outlive
// the call.
struct Field {
  Field(std::string_view key, std::string* text) : Key(key), Target(text) {}
  Field(std::string_view key, std::vector<std::string>* list) : Key(key), Target(list) {}
  Field(std::string_view key, bool* flag) : Key(key), Target(flag) {}

  std::string_view Key;
  std::variant<std::string*, std::vector<std::string>*, bool*> Target;
};

// Reads `text` (one JSON object) into the fields. `typeName` names the record in the
// "expected=" of a type error when the value is not an object. Returns nothing on success, or
// the error's message as above; fields may be partly set on failure.
std::optional<std::string> ReadJsonFields(std::string_view text, std::span<const Field> fields,
                                          std::string_view typeName = "struct");

}  // namespace corvane::http
