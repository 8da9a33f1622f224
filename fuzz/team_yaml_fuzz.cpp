// libFuzzer target for the team.yaml reader. Any text reads as some record; that record, written
// as team.yaml and read again, must come back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hub/team.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const corvane::hub::Team team = corvane::hub::parseTeamYAML(text);
  const corvane::hub::Team again = corvane::hub::parseTeamYAML(corvane::hub::teamYAML(team));
  if (!(again == team)) std::abort();
  return 0;
}
