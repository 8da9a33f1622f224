// libFuzzer target for the history file: the parse of any text, and the round trip of an entry.
// The input is parsed as a history file; it is also written as the content of one entry, which
// must read back as exactly one message holding that content, whatever lines it holds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/rest_history.h"
#include "room/records.h"
#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)corvane::api::ParseHistory(text);

  if (corvane::room::UnescapeHistoryLines(corvane::room::EscapeHistoryLines(text)) != text) {
    std::abort();
  }
  const std::string entry = corvane::room::formatHistoryEntry("09:00:00", "lead", "master", text);
  const std::vector<corvane::api::HistoryMessage> messages = corvane::api::ParseHistory(entry);
  if (messages.size() != 1) std::abort();
  const corvane::api::HistoryMessage& m = messages.front();
  if (m.Agent != "lead" || m.Role != "master" || m.ID != "1") std::abort();
  if (m.Content != corvane::TrimSpace(text)) std::abort();
  return 0;
}
