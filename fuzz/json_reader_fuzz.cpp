// libFuzzer target for the reader of JSON bodies into field tables. Any crash, hang or sanitizer
// report is a finding, and so is a refusal whose text is not one of the known forms.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string name, content;
  std::vector<std::string> members;
  bool flag = false;
  const std::vector<corvane::http::Field> fields = {
      {"name", &name}, {"content", &content}, {"members", &members}, {"flag", &flag}};
  const std::optional<std::string> error = corvane::http::ReadJsonFields(text, fields, "api.T");
  if (error) {
    const std::string_view message = *error;
    const bool known = message.starts_with("Syntax error: offset=") ||
                       message.starts_with("Unmarshal type error: expected=") ||
                       message == "unexpected EOF" || message == "EOF";
    if (!known) std::abort();
  }
  return 0;
}
