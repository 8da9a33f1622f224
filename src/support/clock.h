#pragma once
// Local-time formats used in file names, file contents and log lines. Thread-safe.

#include <ctime>
#include <string>

namespace corvane {

// Formats `t` in the local time zone with strftime(3) `format`.
std::string FormatLocalTime(std::time_t t, const char* format);

inline std::time_t NowSeconds() { return std::time(nullptr); }

// "YYYY-MM-DD": history files, memory headings, installation dates.
inline std::string LocalDate(std::time_t t) { return FormatLocalTime(t, "%Y-%m-%d"); }
// "YYYY-MM": memory files.
inline std::string LocalMonth(std::time_t t) { return FormatLocalTime(t, "%Y-%m"); }
// "HH:MM:SS", 24-hour clock: history entries.
inline std::string LocalClock(std::time_t t) { return FormatLocalTime(t, "%H:%M:%S"); }
// "YYYYMMDD-HHMMSS": workspace files.
inline std::string LocalStamp(std::time_t t) { return FormatLocalTime(t, "%Y%m%d-%H%M%S"); }
// "YYYY/MM/DD HH:MM:SS": the prefix of log lines.
inline std::string LogPrefix(std::time_t t) { return FormatLocalTime(t, "%Y/%m/%d %H:%M:%S"); }

}  // namespace corvane
