/*
 * Cuts the bytes of a connection into head lines, framing lines and body, however the pieces are
 * split. Feed loops on the current phase: body phases hand bytes straight to the sink, while line
 * phases gather one whole line for takeLine, whose handlers pick the next phase. headEnd chooses
 * the body's framing from what statusLine and headerLine recorded. length_ serves twice, counting
 * down either the whole body or the current chunk. Once state_ leaves kReading it never returns,
 * and further bytes are ignored.
 */
#include "llm/response.h"

#include <algorithm>

#include "support/text.h"

namespace corvane::llm {
namespace {

bool isBlankLine(std::string_view line) { return line == "\r\n" || line == "\n"; }

// Strips every trailing CR and LF, so a line ended by a bare line feed reads like one ended by
// CRLF.
std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::string_view trimmedValue(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

}  // namespace

ResponseReader::State ResponseReader::Feed(std::string_view bytes) {
  if (!bytes.empty()) started_ = true;
  while (state_ == State::kReading && !bytes.empty()) {
    switch (phase_) {
      case Phase::kLength:
      case Phase::kChunkData: {
        // The minimum is taken in 64 bits before the cast, so a length wider than size_t is not
        // cut short. With 10 bytes due and 4 at hand, 4 go out and 6 stay in length_.
        const auto n = static_cast<size_t>(std::min<std::uint64_t>(length_, bytes.size()));
        length_ -= n;
        if (!body(bytes.substr(0, n))) return state_;
        bytes.remove_prefix(n);
        if (length_ == 0) {
          if (phase_ == Phase::kLength) {
            state_ = State::kDone;
          } else {
            phase_ = Phase::kChunkEnd;
          }
        }
        break;
      }
      // No byte count ends this phase, so state_ stays kReading and EndsAtClose gives the verdict.
      // The result of body can be dropped because a stop also sets state_, which ends the loop.
      case Phase::kToClose:
        (void)body(bytes);
        bytes = {};
        break;
      default: {
        const size_t feed = bytes.find('\n');
        const size_t take = feed == std::string_view::npos ? bytes.size() : feed + 1;
        const bool inHead =
            phase_ == Phase::kStatus || phase_ == Phase::kHeaders || phase_ == Phase::kTrailers;
        if (inHead) {
          // Counts unfinished pieces as they come and adds up all lines of one head, so the limit
          // applies before anything is stored in line_.
          headBytes_ += take;
          if (headBytes_ > kMaxHead) {
            fail();
            return state_;
          }
        } else if (line_.size() + take > kMaxSizeLine) {
          fail();
          return state_;
        }
        if (feed == std::string_view::npos) {
          line_.append(bytes);
          bytes = {};
          break;
        }
        std::string_view line = bytes.substr(0, take);
        // A line that lies whole in this piece is used in place; only one begun in an earlier
        // piece is joined in line_.
        if (!line_.empty()) {
          line_.append(line);
          line = line_;
        }
        bytes.remove_prefix(take);
        const bool ok = takeLine(line);
        // Must follow takeLine, since `line` may be a view of line_.
        line_.clear();
        if (!ok) return state_;
        break;
      }
    }
  }
  return state_;
}

bool ResponseReader::takeLine(std::string_view line) {
  switch (phase_) {
    case Phase::kStatus:
      return statusLine(line);
    case Phase::kHeaders:
      // The sink gets each header line, the blank one included, before it is interpreted, so a
      // line that then proves malformed has already gone out.
      if (!sink_.OnHeadLine(line)) {
        state_ = State::kStopped;
        return false;
      }
      return isBlankLine(line) ? headEnd() : headerLine(line);
    case Phase::kChunkSize:
      return chunkSizeLine(line);
    case Phase::kChunkEnd:
      // Anything but a bare line end here means the chunk's size and its data disagree.
      if (!isBlankLine(line)) return fail();
      phase_ = Phase::kChunkSize;
      return true;
    case Phase::kTrailers:
      if (isBlankLine(line)) state_ = State::kDone;
      return true;
    default:
      return fail();
  }
}

bool ResponseReader::statusLine(std::string_view line) {
  // "HTTP/1.1 200 OK": the version, a space, three digits, then a space and a phrase or nothing.
  const std::string_view text = withoutLineEnd(line);
  // The length test comes first because it guards the indexing; "HTTP/1.1 200" is exactly 12
  // characters.
  if (text.size() < 12 || text.substr(0, 7) != "HTTP/1." || text[7] < '0' || text[7] > '9' ||
      text[8] != ' ' || (text.size() > 12 && text[12] != ' ')) {
    return fail();
  }
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (text[i] < '0' || text[i] > '9') return fail();
    status = status * 10 + (text[i] - '0');
  }
  status_ = status;
  // Forgets the framing of an interim answer, so its headers cannot shape the final one.
  chunked_ = false;
  encoded_ = false;
  hasLength_ = false;
  length_ = 0;
  phase_ = Phase::kHeaders;
  if (!sink_.OnHeadLine(line)) {
    state_ = State::kStopped;
    return false;
  }
  return true;
}

bool ResponseReader::headerLine(std::string_view line) {
  const std::string_view text = withoutLineEnd(line);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return true;  // Not for the framing; the sink has it.
  const std::string_view name = text.substr(0, colon);
  const std::string_view value = trimmedValue(text.substr(colon + 1));
  if (EqualsIgnoreCase(name, "transfer-encoding")) {
    // Only the last coding frames the body; one that is not chunked leaves it to the close.
    encoded_ = true;
    const size_t comma = value.rfind(',');
    // "gzip, chunked" sets chunked_. With repeated headers the last line decides, while encoded_
    // stays set.
    chunked_ = EqualsIgnoreCase(
        trimmedValue(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
  } else if (EqualsIgnoreCase(name, "content-length")) {
    if (value.empty()) return fail();
    std::uint64_t length = 0;
    for (const char c : value) {
      // The bound leaves room for one more digit: length * 10 + 9 must still fit in 64 bits.
      if (c < '0' || c > '9' || length > (UINT64_MAX - 9) / 10) return fail();
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // A repeated Content-Length is accepted only when it names the same number.
    if (hasLength_ && length != length_) return fail();
    hasLength_ = true;
    length_ = length;
  }
  return true;
}

// The order of the tests is the rule: 204 and 304 have no body whatever their headers say, and a
// transfer coding outranks a Content-Length. Zeroing headBytes_ gives the next head, or the
// trailers, a full allowance.
bool ResponseReader::headEnd() {
  headBytes_ = 0;
  if (status_ < 200) {
    phase_ = Phase::kStatus;  // An interim answer: the final one follows.
  } else if (status_ == 204 || status_ == 304) {
    state_ = State::kDone;
  } else if (chunked_) {
    phase_ = Phase::kChunkSize;
  } else if (encoded_ || !hasLength_) {
    phase_ = Phase::kToClose;
  } else if (length_ == 0) {
    state_ = State::kDone;
  } else {
    phase_ = Phase::kLength;
  }
  return true;
}

bool ResponseReader::chunkSizeLine(std::string_view line) {
  // Hexadecimal digits, then perhaps spaces and ";extensions", which say nothing here.
  const std::string_view text = withoutLineEnd(line);
  std::uint64_t size = 0;
  size_t digits = 0;
  for (; digits < text.size(); ++digits) {
    const char c = text[digits];
    int value;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    } else {
      break;
    }
    // Refuses a size whose top four bits are in use, as the next digit would push them out. "1a"
    // gives 1 * 16 + 10 = 26.
    if (size > (UINT64_MAX >> 4)) return fail();
    size = size * 16 + static_cast<std::uint64_t>(value);
  }
  if (digits == 0) return fail();
  const std::string_view rest = trimmedValue(text.substr(digits));
  if (!rest.empty() && rest.front() != ';') return fail();
  // A zero size marks the last chunk, so trailers follow instead of data.
  if (size == 0) {
    phase_ = Phase::kTrailers;
  } else {
    length_ = size;
    phase_ = Phase::kChunkData;
  }
  return true;
}

// Empty input succeeds without calling the sink.
bool ResponseReader::body(std::string_view bytes) {
  if (bytes.empty() || sink_.OnBody(bytes)) return true;
  state_ = State::kStopped;
  return false;
}

}  // namespace corvane::llm
