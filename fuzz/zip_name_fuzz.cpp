// libFuzzer target for the cleaning of ZIP entry names. A cleaned name must stay below the
// extraction directory: relative, without empty, "." or ".." elements; cleaning it again must
// change nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hub/installer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  std::string cleaned;
  if (!corvane::hub::cleanEntryPath(name, &cleaned)) return 0;
  if (cleaned.starts_with('/') || cleaned.ends_with('/')) std::abort();
  for (size_t at = 0; at <= cleaned.size() && !cleaned.empty();) {
    size_t slash = cleaned.find('/', at);
    if (slash == std::string::npos) slash = cleaned.size();
    const std::string_view part = std::string_view(cleaned).substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") std::abort();
    at = slash + 1;
  }
  std::string twice;
  if (!corvane::hub::cleanEntryPath(cleaned, &twice) || twice != cleaned) std::abort();
  return 0;
}
