#include "llm/sse.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "support/quote.h"
#include "support/text.h"

namespace corvane::llm {
namespace {

using nlohmann::json;

std::string_view trimSpaces(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// The message of an error value: {"message": ...}, a bare string, or the value itself as JSON.
std::string messageOfError(const json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object()) {
    auto message = error.find("message");
    if (message != error.end() && message->is_string() && !message->get<std::string>().empty()) {
      return message->get<std::string>();
    }
  }
  return error.dump(-1, ' ', false, json::error_handler_t::replace);
}

Chunk pieceOf(const json& choices) {
  if (!choices.is_array()) return {ChunkKind::kMalformed, {}};
  if (choices.empty()) return {ChunkKind::kNothing, {}};
  const json& first = choices.front();
  if (!first.is_object()) return {ChunkKind::kMalformed, {}};
  auto delta = first.find("delta");
  if (delta == first.end() || delta->is_null()) return {ChunkKind::kPiece, {}};
  if (!delta->is_object()) return {ChunkKind::kMalformed, {}};
  auto content = delta->find("content");
  if (content == delta->end() || content->is_null()) return {ChunkKind::kPiece, {}};
  if (!content->is_string()) return {ChunkKind::kMalformed, {}};
  return {ChunkKind::kPiece, content->get<std::string>()};
}

// Where the first line break ('\r' or '\n') of `bytes` is; npos when there is none. A stream's
// lines end in "\n" nearly always: one vector scan finds it, and a second one, over the line
// only, tells whether a '\r' comes before it.
size_t lineEnd(std::string_view bytes) {
  const char* begin = bytes.data();
  const auto* feed = static_cast<const char*>(std::memchr(begin, '\n', bytes.size()));
  const size_t scanned = feed != nullptr ? static_cast<size_t>(feed - begin) : bytes.size();
  if (const auto* ret = static_cast<const char*>(std::memchr(begin, '\r', scanned))) {
    return static_cast<size_t>(ret - begin);
  }
  return feed != nullptr ? scanned : std::string_view::npos;
}

}  // namespace

bool SseParser::Feed(std::string_view bytes, const DataHandler& onData) {
  // The mark may arrive split across pieces; bytes that turn out not to be one are fed as text.
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (!pastStart_ && !bytes.empty()) {
    if (bytes.front() != kByteOrderMark[bomMatched_]) {
      pastStart_ = true;
      if (!feedLines(kByteOrderMark.substr(0, bomMatched_), onData)) return false;
      break;
    }
    bytes.remove_prefix(1);
    pastStart_ = ++bomMatched_ == kByteOrderMark.size();
  }
  return feedLines(bytes, onData);
}

bool SseParser::feedLines(std::string_view bytes, const DataHandler& onData) {
  while (!stopped_ && !bytes.empty()) {
    if (skipLineFeed_) {
      skipLineFeed_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    const size_t end = lineEnd(bytes);
    if (end == std::string_view::npos) {
      line_.append(bytes);
      if (line_.size() + data_.size() > maxEventBytes_) stopped_ = true;
      break;
    }
    std::string_view line = bytes.substr(0, end);
    if (!line_.empty()) {
      line_.append(line);
      line = line_;
    }
    skipLineFeed_ = bytes[end] == '\r';
    bytes.remove_prefix(end + 1);
    if (!processLine(line, onData)) stopped_ = true;
    line_.clear();
  }
  return !stopped_;
}

bool SseParser::Finish() {
  line_.clear();
  data_.clear();
  hasData_ = false;
  return !stopped_;
}

bool SseParser::processLine(std::string_view line, const DataHandler& onData) {
  if (line.empty()) return dispatch(onData);
  if (line.front() == ':') return true;  // A comment, such as ": keep-alive".
  const size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field != "data") return true;  // event, id, retry and unknown fields change nothing here.
  if (data_.size() + value.size() + 1 > maxEventBytes_) return false;
  data_.append(value);
  data_ += '\n';
  hasData_ = true;
  return true;
}

bool SseParser::dispatch(const DataHandler& onData) {
  if (!hasData_) return true;
  data_.pop_back();  // The line feed after the last data line.
  hasData_ = false;
  // The buffer stays, for the next event: cleared however the handler returns.
  struct Clear {
    std::string& data;
    ~Clear() { data.clear(); }
  } clear{data_};
  return onData(data_);
}

namespace {

// A strict reader of one JSON text (RFC 8259, as the full reader takes it) that keeps only the
// first choice's delta content. It gives up, and leaves the chunk to the full reader, on anything
// that reader might decide otherwise: an "error" or "usage" member, a repeated member on the way
// to the content, an escaped member name, a number that is not a short whole one, fields of an
// unexpected type, a byte-order mark, great depth.
class QuickChunkReader {
 public:
  explicit QuickChunkReader(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Chunk> Read() {
    skipSpace();
    if (p_ == end_ || *p_ != '{') return std::nullopt;
    if (!value(Place::kTop, 0)) return std::nullopt;
    skipSpace();
    if (p_ != end_) return std::nullopt;
    if (choices_ == Found::kNone || choices_ == Found::kNull || choicesEmpty_) {
      return Chunk{ChunkKind::kNothing, {}};
    }
    if (choices_ != Found::kArray || first_ != Found::kObject) return std::nullopt;
    if (delta_ == Found::kNone || delta_ == Found::kNull) return Chunk{ChunkKind::kPiece, {}};
    if (delta_ != Found::kObject) return std::nullopt;
    if (content_ == Found::kNone || content_ == Found::kNull) return Chunk{ChunkKind::kPiece, {}};
    if (content_ != Found::kString) return std::nullopt;
    return Chunk{ChunkKind::kPiece, std::move(text_)};
  }

 private:
  // Where a value stands, as far as the content's path goes.
  enum class Place { kTop, kChoices, kFirstChoice, kDelta, kContent, kOther };
  // What stood at a place of the path.
  enum class Found { kNone, kNull, kArray, kObject, kString, kOther };

  static constexpr int kMaxDepth = 64;

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  void note(Place place, Found found) {
    switch (place) {
      case Place::kChoices:
        choices_ = found;
        break;
      case Place::kFirstChoice:
        first_ = found;
        break;
      case Place::kDelta:
        delta_ = found;
        break;
      case Place::kContent:
        content_ = found;
        break;
      default:
        break;
    }
  }

  bool value(Place place, int depth) {
    if (depth > kMaxDepth || p_ == end_) return false;
    switch (*p_) {
      case '{':
        note(place, Found::kObject);
        return object(place, depth + 1);
      case '[':
        note(place, Found::kArray);
        return array(place, depth + 1);
      case '"':
        note(place, Found::kString);
        return string(place == Place::kContent ? &text_ : nullptr);
      case 'n':
        note(place, Found::kNull);
        return literal("null");
      case 't':
        note(place, Found::kOther);
        return literal("true");
      case 'f':
        note(place, Found::kOther);
        return literal("false");
      default:
        note(place, Found::kOther);
        return number();
    }
  }

  // The place of member `name` of an object at `place`; false to give up.
  bool memberPlace(Place place, std::string_view name, Place& inner) {
    inner = Place::kOther;
    auto once = [](bool& seen) { return !std::exchange(seen, true); };
    switch (place) {
      case Place::kTop:
        if (name == "error" || name == "usage") return false;
        if (name == "choices") {
          inner = Place::kChoices;
          return once(seenChoices_);
        }
        return true;
      case Place::kFirstChoice:
        if (name == "usage") return false;
        if (name == "delta") {
          inner = Place::kDelta;
          return once(seenDelta_);
        }
        return true;
      case Place::kDelta:
        if (name == "content") {
          inner = Place::kContent;
          return once(seenContent_);
        }
        return true;
      default:
        return true;
    }
  }

  bool object(Place place, int depth) {
    ++p_;
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skipSpace();
      const char* nameStart = p_ + 1;
      if (p_ == end_ || *p_ != '"' || !string(nullptr)) return false;
      const std::string_view name(nameStart, static_cast<size_t>(p_ - 1 - nameStart));
      if (name.find('\\') != std::string_view::npos) return false;
      Place inner;
      if (!memberPlace(place, name, inner)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skipSpace();
      if (!value(inner, depth)) return false;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  bool array(Place place, int depth) {
    ++p_;
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      if (place == Place::kChoices) choicesEmpty_ = true;
      return true;
    }
    for (bool first = true;; first = false) {
      skipSpace();
      if (!value(place == Place::kChoices && first ? Place::kFirstChoice : Place::kOther, depth)) {
        return false;
      }
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  // A whole number of at most 18 digits; anything else is left to the full reader.
  bool number() {
    if (p_ != end_ && *p_ == '-') ++p_;
    const char* digits = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const auto n = p_ - digits;
    if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
    return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E');
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hexDigit(p_[i]);
      if (d < 0) return false;
      out = out * 16 + static_cast<unsigned>(d);
    }
    p_ += 4;
    return true;
  }

  // The string at p_ (its opening quote), checked, and decoded onto `out` when given.
  bool string(std::string* out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80 && *p_ != '"' && *p_ != '\\') {
        ++p_;
      }
      if (out != nullptr) out->append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        int rune = 0;
        const int n = DecodeUtf8(std::string_view(p_, static_cast<size_t>(end_ - p_)), &rune);
        if (rune < 0) return false;
        if (out != nullptr) out->append(p_, static_cast<size_t>(n));
        p_ += n;
        continue;
      }
      if (!escape(out)) return false;
    }
  }

  bool escape(std::string* out) {
    ++p_;  // The backslash.
    if (p_ == end_) return false;
    const char c = *p_++;
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plain = c;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        unsigned cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // A low surrogate alone.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out != nullptr) AppendUtf8(*out, static_cast<int>(cp));
        return true;
      }
      default:
        return false;
    }
    if (out != nullptr) *out += plain;
    return true;
  }

  const char* p_;
  const char* end_;
  Found choices_ = Found::kNone;
  Found first_ = Found::kNone;
  Found delta_ = Found::kNone;
  Found content_ = Found::kNone;
  bool choicesEmpty_ = false;
  bool seenChoices_ = false;
  bool seenDelta_ = false;
  bool seenContent_ = false;
  std::string text_;
};

}  // namespace

std::optional<Chunk> QuickChunk(std::string_view payload) {
  const std::string_view text = trimSpaces(payload);
  if (text.empty() || text == "[DONE]") return std::nullopt;
  return QuickChunkReader(text).Read();
}

Chunk ParseChunk(std::string_view payload) {
  // Streamed pieces come many a second, nearly all of one plain shape: they are read without
  // building a JSON tree, and the tree is built only for the rest.
  if (std::optional<Chunk> quick = QuickChunk(payload)) return std::move(*quick);
  return ParseChunkTree(payload);
}

Chunk ParseChunkTree(std::string_view payload) {
  const std::string_view text = trimSpaces(payload);
  if (text.empty()) return {ChunkKind::kNothing, {}};
  if (text == "[DONE]") return {ChunkKind::kDone, {}};
  const json chunk = json::parse(text, nullptr, false);
  if (chunk.is_discarded() || !chunk.is_object()) return {ChunkKind::kMalformed, {}};
  auto error = chunk.find("error");
  if (error != chunk.end() && !error->is_null()) return {ChunkKind::kError, messageOfError(*error)};
  auto choices = chunk.find("choices");
  Chunk out = choices == chunk.end() || choices->is_null() ? Chunk{ChunkKind::kNothing, {}}
                                                           : pieceOf(*choices);
  if (out.Kind != ChunkKind::kMalformed) out.Tokens = UsageOfChunk(chunk);
  return out;
}

std::string ErrorMessageOf(std::string_view body) {
  const json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return "";
  for (const char* key : {"error", "message", "detail"}) {
    auto found = parsed.find(key);
    if (found != parsed.end() && !found->is_null()) return messageOfError(*found);
  }
  return "";
}

}  // namespace corvane::llm
