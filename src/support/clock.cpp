/*
 * Formats local time into a 64-byte buffer; a result that does not fit comes back empty.
 */
#include "support/clock.h"

namespace corvane {

std::string FormatLocalTime(std::time_t t, const char* format) {
  struct tm local;
  localtime_r(&t, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

}  // namespace corvane
