/*
 * Fills a record from a JSON body in two passes over the same text. Validator walks it first and
 * either reports a syntax failure or gives the end of the first value; Binder then walks just that
 * value and writes through the Field targets. Binder, decodeString and skipValue index the text
 * with no syntax checks of their own, so they depend on a successful validation. Because nothing
 * is stored until the first pass is through, a syntax error leaves the fields untouched, while a
 * type error can come after some are set.
 */
#include "http/json_reader.h"

#include <cstdint>

#include "support/quote.h"
#include "support/text.h"

namespace corvane::http {

namespace {

// Bounds the recursion between value(), object() and array(), and with it the stack a body can
// use. The outermost bracket counts as 1, so 10000 nested brackets pass and one more is refused.
constexpr int kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Does not check the range of `rune`: quoteChar passes at most 0xFF, and decodeString swaps lone
// surrogates for U+FFFD beforehand. U+20AC takes the three-byte branch: 0x20AC >> 12 is 2, which
// gives E2, followed by 82 and AC.
void appendUtf8(std::string* out, std::uint32_t rune) {
  if (rune < 0x80) {
    out->push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out->push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out->push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out->push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

// The character in an error message: the byte read as a code point, quoted in single quotes.
std::string quoteChar(unsigned char c) {
  // The two quote characters are settled first because the result stands in single quotes: there a
  // single quote needs the backslash and a double quote does not.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  // A byte of 0x80 or more becomes two bytes here, so 0xE9 reaches GoQuote as the valid text
  // U+00E9 and not as a broken sequence.
  appendUtf8(&utf8, c);
  std::string quoted = GoQuote(utf8);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// A failed read of the body's first JSON value.
struct Failure {
  bool Syntax = false;  // A syntax error at Offset; otherwise a premature end ("unexpected EOF").
  // Type errors fill this too but keep Syntax false: their Message already holds the offset, and
  // ReadJsonFields returns it unchanged.
  std::size_t Offset = 0;
  std::string Message;
};

// Checks that `text` starts with one well-formed JSON value (after white space) and finds its
// end. The error messages and offsets are those browsers' tooling and scripts already know.
class Validator {
 public:
  explicit Validator(std::string_view text) : text_(text) {}

  // Returns the failure, or nothing with *end set just past the value.
  std::optional<Failure> Run(std::size_t* end) {
    skipSpace();
    if (pos_ >= text_.size()) return Failure{false, 0, "EOF"};
    if (!value(0)) return failure_;
    *end = pos_;
    return std::nullopt;
  }

 private:
  // Callers must leave pos_ on the offending byte, as both the message and the offset come from
  // it. In `{"a" 1}` that is index 5, so the offset is 6 and the text "invalid character '1' after
  // object key". At the end of the input the context is dropped. The false result lets callers
  // fail and return in one statement.
  bool fail(std::string_view context) {
    if (pos_ >= text_.size()) {
      failure_ = Failure{false, 0, "unexpected EOF"};
    } else {
      failure_ = Failure{true, pos_ + 1,
                         "invalid character " + quoteChar(static_cast<unsigned char>(text_[pos_])) +
                             " " + std::string(context)};
    }
    return false;
  }
  void skipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  }
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  bool value(int depth) {
    skipSpace();
    if (pos_ >= text_.size()) return fail("");
    char c = text_[pos_];
    if (c == '{' || c == '[') {
      // Tested before the bracket is consumed, so the error points at the bracket that goes too
      // deep.
      if (depth + 1 > kMaxDepth) return fail("exceeded max depth");
      return c == '{' ? object(depth + 1) : array(depth + 1);
    }
    if (c == '"') return string();
    if (c == '-' || isDigit(c)) return number();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return fail("looking for beginning of value");
  }

  bool object(int depth) {
    ++pos_;  // '{'
    skipSpace();
    if (at('}')) {
      ++pos_;
      return true;
    }
    // After a comma the loop demands another key, so `{"a":1,}` fails at the closing brace with
    // offset 8. The empty object has to be accepted before the loop for the same reason.
    for (;;) {
      skipSpace();
      if (!at('"')) return fail("looking for beginning of object key string");
      if (!string()) return false;
      skipSpace();
      if (!at(':')) return fail("after object key");
      ++pos_;
      if (!value(depth)) return false;
      skipSpace();
      if (at(',')) {
        ++pos_;
        continue;
      }
      if (at('}')) {
        ++pos_;
        return true;
      }
      return fail("after object key:value pair");
    }
  }

  bool array(int depth) {
    ++pos_;  // '['
    skipSpace();
    if (at(']')) {
      ++pos_;
      return true;
    }
    // A comma leads straight back to value(), which refuses a bracket that closes too early:
    // `[1,]` fails with offset 4, "looking for beginning of value".
    for (;;) {
      if (!value(depth)) return false;
      skipSpace();
      if (at(',')) {
        ++pos_;
        continue;
      }
      if (at(']')) {
        ++pos_;
        return true;
      }
      return fail("after array element");
    }
  }

  bool string() {
    ++pos_;  // '"'
    while (pos_ < text_.size()) {
      // Unsigned, because with a signed char the bytes from 0x80 up would be negative and fail the
      // control character test below. Invalid UTF-8 passes here and is replaced in decodeString.
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("in string literal");
      if (c != '\\') {
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= text_.size()) return fail("");
      char e = text_[pos_];
      if (e == 'u') {
        ++pos_;
        for (int i = 0; i < 4; ++i, ++pos_) {
          // Only the four digits are checked. Whether surrogates pair up is left to decodeString,
          // which replaces lone ones instead of refusing the body.
          if (pos_ >= text_.size() || !isHex(text_[pos_])) {
            return fail("in \\u hexadecimal character escape");
          }
        }
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return fail("in string escape code");
      }
      ++pos_;
    }
    return fail("");
  }

  bool number() {
    if (at('-')) {
      ++pos_;
      if (pos_ >= text_.size() || !isDigit(text_[pos_])) return fail("in numeric literal");
    }
    // A leading zero ends the integer part, so `[01]` stops after the 0 and array() then refuses
    // the 1 with "after array element".
    if (at('0')) {
      ++pos_;
    } else {
      while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
    }
    if (at('.')) {
      ++pos_;
      if (pos_ >= text_.size() || !isDigit(text_[pos_])) {
        return fail("after decimal point in numeric literal");
      }
      while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
    }
    if (at('e') || at('E')) {
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      if (pos_ >= text_.size() || !isDigit(text_[pos_])) {
        return fail("in exponent of numeric literal");
      }
      while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
    }
    return true;
  }

  // value() has already matched the first letter, so comparison starts at the second. For `trux`
  // the failure is at the x: offset 4, "in literal true (expecting 'e')".
  bool literal(std::string_view word) {
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (!at(word[i])) {
        return fail("in literal " + std::string(word) + " (expecting " + quoteChar(word[i]) + ")");
      }
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // Written by fail() alone and meaningful only after value() has returned false.
  Failure failure_;
};

std::uint32_t hex4(std::string_view s) {
  std::uint32_t v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (isDigit(c))
      v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    else
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
  }
  return v;
}

// Decodes a validated string literal starting at `text[pos]` ('"'); sets *pos past it.
std::string decodeString(std::string_view text, std::size_t* pos) {
  std::string out;
  std::size_t i = *pos + 1;
  // Needs no bounds check, because validation has found the closing quote and escaped quotes are
  // consumed in the branch below.
  while (text[i] != '"') {
    char c = text[i];
    if (c == '\\') {
      char e = text[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t rune = hex4(text.substr(i));
          i += 4;
          if (rune >= 0xD800 && rune < 0xE000) {
            bool paired =
                rune < 0xDC00 && i + 6 <= text.size() && text[i] == '\\' && text[i + 1] == 'u';
            std::uint32_t low = paired ? hex4(text.substr(i + 2)) : 0;
            if (paired && low >= 0xDC00 && low < 0xE000) {
              rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            } else {
              // Only the first escape is replaced. i still stands behind it, so an escape that
              // failed to pair is decoded by itself on the next turn.
              rune = 0xFFFD;
            }
          }
          appendUtf8(&out, rune);
          break;
        }
        default:
          out.push_back(e);
          break;  // '"', '\\', '/'
      }
      continue;
    }
    int rune = 0;
    int size = DecodeUtf8(text.substr(i), &rune);
    // A negative rune marks bytes that do not decode. Moving on by one byte gives one U+FFFD per
    // bad byte and lets decoding resume at the next valid character.
    if (rune < 0) {
      appendUtf8(&out, 0xFFFD);
      i += 1;
    } else {
      out.append(text.substr(i, static_cast<std::size_t>(size)));
      i += static_cast<std::size_t>(size);
    }
  }
  *pos = i + 1;
  return out;
}

// Skips a validated value of any kind starting at text[*pos].
void skipValue(std::string_view text, std::size_t* pos) {
  std::size_t i = *pos;
  int depth = 0;
  do {
    char c = text[i];
    if (c == '"') {
      (void)decodeString(text, &i);
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      --depth;
      ++i;
    } else if (c == ',' || c == ':' || isSpace(c)) {
      ++i;
    } else {
      // A number or a literal runs to the next delimiter.
      while (i < text.size() &&
             std::string_view(",:]} \t\r\n").find(text[i]) == std::string_view::npos) {
        ++i;
      }
    }
  } while (depth > 0);
  *pos = i;
}

// The second pass: stores the values of a validated value into the fields.
class Binder {
 public:
  Binder(std::string_view text, std::span<const Field> fields, std::string_view typeName)
      : text_(text), fields_(fields), typeName_(typeName) {}

  std::optional<Failure> Run() {
    skipSpace();
    char c = text_[pos_];
    // A top-level null is a success that changes no field, not even the lists, which a null of
    // their own would empty.
    if (c == 'n') return std::nullopt;
    if (c != '{') return typeError(typeName_, "");
    ++pos_;
    for (;;) {
      skipSpace();
      if (text_[pos_] == '}') return std::nullopt;
      // Commas can simply be skipped, since validation has proved that they stand in the right
      // places.
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      std::string key = decodeString(text_, &pos_);
      skipSpace();
      ++pos_;  // ':'
      skipSpace();
      const Field* field = find(key);
      if (field == nullptr) {
        skipValue(text_, &pos_);
        continue;
      }
      if (std::optional<Failure> f = store(*field)) return f;
    }
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  }

  // An exact match anywhere in the table beats one that differs in case, so fields named id and ID
  // can stand side by side. Within each round the earlier entry wins.
  const Field* find(std::string_view key) const {
    for (const Field& f : fields_) {
      if (f.Key == key) return &f;
    }
    for (const Field& f : fields_) {
      if (EqualsIgnoreCase(f.Key, key)) return &f;
    }
    return nullptr;
  }

  // The kind of the value at pos_ as the error names it.
  std::string_view kind() const {
    switch (text_[pos_]) {
      case '"':
        return "string";
      case '{':
        return "object";
      case '[':
        return "array";
      case 't':
      case 'f':
        return "bool";
      // Digits and the minus sign end up here. A null does not, as Run() and store() deal with it
      // before they call typeError.
      default:
        return "number";
    }
  }

  // A type error for the value at pos_: the offset is just past the opening bracket of an
  // object or array, just past the end of any other value.
  Failure typeError(std::string_view expected, std::string_view field) {
    std::string_view got = kind();
    // For a string field, `{"a":12}` reports offset 7, past the number, but `{"a":[1]}` reports 6,
    // just past the bracket.
    std::size_t offset = pos_ + 1;
    if (got != "object" && got != "array") {
      std::size_t end = pos_;
      skipValue(text_, &end);
      offset = end;
    }
    return Failure{false, offset,
                   "Unmarshal type error: expected=" + std::string(expected) +
                       ", got=" + std::string(got) + ", field=" + std::string(field) +
                       ", offset=" + std::to_string(offset)};
  }

  // Starts with pos_ on the first byte of the value and, on success, leaves it just past the
  // value, where Run() goes on. After a type error Run() stops, so pos_ no longer matters.
  std::optional<Failure> store(const Field& field) {
    char c = text_[pos_];
    if (auto* text = std::get_if<std::string*>(&field.Target)) {
      if (c == 'n') {
        skipValue(text_, &pos_);
        return std::nullopt;
      }
      if (c != '"') return typeError("string", field.Key);
      **text = decodeString(text_, &pos_);
      return std::nullopt;
    }
    if (auto* flag = std::get_if<bool*>(&field.Target)) {
      if (c != 't' && c != 'f' && c != 'n') return typeError("bool", field.Key);
      // A null leaves the flag as it was.
      if (c != 'n') **flag = c == 't';
      skipValue(text_, &pos_);
      return std::nullopt;
    }
    auto* list = std::get<std::vector<std::string>*>(field.Target);
    if (c == 'n') {
      list->clear();
      skipValue(text_, &pos_);
      return std::nullopt;
    }
    if (c != '[') return typeError("[]string", field.Key);
    // The array replaces the old contents, so a repeated key does not append. If a later element
    // has the wrong kind, the elements before it stay in the list.
    list->clear();
    ++pos_;
    for (;;) {
      skipSpace();
      c = text_[pos_];
      if (c == ']') {
        ++pos_;
        return std::nullopt;
      }
      if (c == ',') {
        ++pos_;
        continue;
      }
      // A null element becomes an empty string and keeps its place: `["a",null,"b"]` gives three
      // entries.
      if (c == 'n') {
        list->emplace_back();
        skipValue(text_, &pos_);
      } else if (c == '"') {
        list->push_back(decodeString(text_, &pos_));
      } else {
        return typeError("string", field.Key);
      }
    }
  }

  std::string_view text_;
  std::span<const Field> fields_;
  std::string_view typeName_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> ReadJsonFields(std::string_view text, std::span<const Field> fields,
                                          std::string_view typeName) {
  std::size_t end = 0;
  std::optional<Failure> failure = Validator(text).Run(&end);
  // The text is cut at the end of the first value, so for `{} x` Binder sees just the two braces
  // and the rest raises no error.
  if (!failure) failure = Binder(text.substr(0, end), fields, typeName).Run();
  if (!failure) return std::nullopt;
  if (failure->Syntax) {
    return "Syntax error: offset=" + std::to_string(failure->Offset) +
           ", error=" + failure->Message;
  }
  return failure->Message;
}

}  // namespace corvane::http
