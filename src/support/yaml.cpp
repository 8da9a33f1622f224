#include "support/yaml.h"

#include <array>
#include <cstdio>

#include "support/quote.h"
#include "support/text.h"

namespace corvane {
namespace {

constexpr int kBlockIndentStep = 4;
constexpr int kReplacementRune = 0xFFFD;

// YAML text is Unicode: a byte that is not part of a UTF-8 character cannot be written in any
// form that reads back as that byte, so it becomes U+FFFD, as the JSON writer does.
std::string validUtf8(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  while (!value.empty()) {
    int rune = 0;
    const int length = DecodeUtf8(value, &rune);
    if (rune < 0) {
      AppendUtf8(out, kReplacementRune);
    } else {
      out.append(value.substr(0, length));
    }
    value.remove_prefix(length);
  }
  return out;
}

// Characters that no bare or block scalar may carry: controls other than tab and line feed
// (carriage return included), DEL, the C1 controls (U+0085 is a line break in YAML 1.1), the
// byte-order mark and the Unicode line and paragraph separators.
bool needsEscape(int rune) {
  if (rune == '\t' || rune == '\n') return false;
  return rune < 0x20 || rune == 0x7F || (rune >= 0x80 && rune <= 0x9F) || rune == 0xFEFF ||
         rune == 0x2028 || rune == 0x2029;
}

bool hasEscapedCharacter(std::string_view text) {
  while (!text.empty()) {
    int rune = 0;
    const int length = DecodeUtf8(text, &rune);
    if (needsEscape(rune)) return true;
    text.remove_prefix(length);
  }
  return false;
}

// Three dashes in a row would end a front-matter block wherever they stand.
bool hasDashRun(std::string_view text) { return text.find("---") != std::string_view::npos; }

bool isReservedWord(std::string_view text) {
  static constexpr std::array<std::string_view, 28> kWords = {
      "~",   "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
      "yes", "Yes",  "YES",  "no",   "No",   "NO",   "on",   "On",    "ON",    "off",
      "Off", "OFF",  "y",    "Y",    "n",    "N",    "=",    "<<"};
  for (std::string_view word : kWords) {
    if (text == word) return true;
  }
  return false;
}

// True for text that a YAML reader may resolve as a number (integers in any base, floats,
// infinities, NaN, YAML 1.1 sexagesimals): anything that starts like one is quoted.
bool looksNumeric(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
  if (rest.empty()) return false;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (isDigit(rest[0])) return true;
  if (rest[0] == '.' && rest.size() > 1 && isDigit(rest[1])) return true;
  for (std::string_view special : {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"}) {
    if (rest == special) return true;
  }
  return false;
}

bool startsWithIndicator(char c) {
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  return kIndicators.find(c) != std::string_view::npos;
}

// True when `text` (one line, nothing to escape) reads back unchanged as a bare scalar.
bool safeBare(std::string_view text) {
  if (text.empty() || startsWithIndicator(text.front())) return false;
  if (text.front() == ' ' || text.back() == ' ' || text.back() == ':') return false;
  if (text.find('\t') != std::string_view::npos) return false;
  if (text.find(": ") != std::string_view::npos) return false;
  if (text.find(" #") != std::string_view::npos) return false;
  return !isReservedWord(text) && !looksNumeric(text);
}

void appendHexEscape(std::string& out, const char* form, int rune) {
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), form, rune);
  out += buffer;
}

void appendQuotedRune(std::string& out, int rune, std::string_view raw) {
  switch (rune) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case 0:
      out += "\\0";
      return;
  }
  if (!needsEscape(rune)) {
    out.append(raw);
  } else if (rune <= 0xFF) {
    appendHexEscape(out, "\\x%02X", rune);
  } else {
    appendHexEscape(out, "\\u%04X", rune);
  }
}

std::string doubleQuoted(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '-') {
      size_t run = text.find_first_not_of('-', i);
      if (run == std::string_view::npos) run = text.size();
      const bool escapeRun = run - i >= 3;
      for (; i < run; ++i) out += escapeRun ? "\\x2D" : "-";
      continue;
    }
    int rune = 0;
    const int length = DecodeUtf8(text.substr(i), &rune);
    appendQuotedRune(out, rune, text.substr(i, length));
    i += length;
  }
  out += '"';
  return out;
}

// A literal block carries any text made of printable lines, as long as it has some character
// besides line breaks: lines are written indented below the key, the chomping indicator keeps the
// exact number of final line breaks, and an indentation indicator keeps leading spaces of the
// first line (which the reader would otherwise take for indentation).
bool blockCarries(std::string_view text) {
  if (text.find_first_not_of('\n') == std::string_view::npos) return false;
  return !hasEscapedCharacter(text) && !hasDashRun(text);
}

std::string literalBlock(std::string_view text, int keyIndent) {
  const size_t bodyEnd = text.find_last_not_of('\n') + 1;
  const size_t finalBreaks = text.size() - bodyEnd;
  const std::string_view body = text.substr(0, bodyEnd);
  const size_t firstContent = body.find_first_not_of('\n');

  std::string out = "|";
  if (body[firstContent] == ' ') out += std::to_string(kBlockIndentStep);
  out += finalBreaks == 0 ? "-" : finalBreaks == 1 ? "" : "+";

  const std::string indent(keyIndent + kBlockIndentStep, ' ');
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    out += '\n';
    if (end > start) out += indent;
    out.append(body.substr(start, end - start));
    start = end + 1;
  }
  // Keep chomping: the breaks after the last line's own are empty lines of the block. The
  // caller's final line break ends the last of them.
  if (finalBreaks > 1) out.append(finalBreaks - 1, '\n');
  return out;
}

}  // namespace

std::string YamlScalar(std::string_view value, int keyIndent) {
  const std::string text = validUtf8(value);
  if (text.empty()) return "\"\"";
  if (text.find('\n') != std::string::npos) {
    return blockCarries(text) ? literalBlock(text, keyIndent) : doubleQuoted(text);
  }
  if (hasEscapedCharacter(text) || hasDashRun(text) || !safeBare(text)) return doubleQuoted(text);
  return text;
}

std::string YamlEntry(std::string_view key, std::string_view value, int keyIndent) {
  std::string out(keyIndent, ' ');
  out.append(key);
  out += ": ";
  out += YamlScalar(value, keyIndent);
  out += '\n';
  return out;
}

std::optional<bool> YamlFlag(std::string_view text) {
  if (text == "true" || text == "True" || text == "yes") return true;
  if (text == "false" || text == "False" || text == "no") return false;
  return std::nullopt;
}

}  // namespace corvane
