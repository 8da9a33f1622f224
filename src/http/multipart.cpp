/*
 * Parses a multipart/form-data body that arrives in chunks of any size and passes its parts to a
 * PartSink. Feed drives step, which scans for the delimiter in the preamble and in part bodies,
 * and takes single bytes in boundary lines and part headers. For each part the sink gets
 * OnPartBegin, then any OnPartData calls, then OnPartEnd. A half-matched delimiter and an
 * unfinished header block are kept between calls, so chunk borders do not change what is parsed.
 * The first error sticks, and Finish must follow the last chunk to detect a truncated body.
 */
#include "http/multipart.h"

#include <cassert>
#include <cstring>

namespace corvane::http {
namespace {

Error invalid(std::string_view what) {
  return MakeError("malformed multipart body: " + std::string(what), ErrorKind::kInvalid);
}

// Folds ASCII letters only and ignores the locale; other bytes stay as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Leaves out CR and LF, so trim() cannot swallow a line break.
bool isSpace(char c) { return c == ' ' || c == '\t'; }

// strchr also finds the terminating NUL of its string, so a zero byte has to be ruled out
// separately.
bool isTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }

bool isTokenChar(char c) {
  // Made unsigned so that bytes from 0x80 up fail the upper bound instead of comparing as negative
  // numbers.
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Moves the caller's view past the token. The result is empty when the first byte cannot be in a
// token, and callers must test for that.
std::string_view takeToken(std::string_view& text) {
  size_t n = 0;
  while (n < text.size() && isTokenChar(text[n])) ++n;
  std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

// Reads a quoted string at the start of `text` (which begins with '"'). A backslash escapes only
// a special character, as browsers send Windows paths with unescaped backslashes.
Result<std::string> takeQuoted(std::string_view& text) {
  std::string out;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return out;
    }
    // In `"C:\dir"` the backslash stays, because d is not special, while `\"` yields a plain quote
    // that does not end the string.
    if (c == '\\' && i + 1 < text.size() && isTSpecial(text[i + 1])) c = text[++i];
    out += c;
  }
  return invalid("unterminated quoted string");
}

// Parses `type *( ";" name "=" value )`, where type is a token or "token/token".
Result<ContentDisposition> parseParameterized(std::string_view value) {
  ContentDisposition out;
  value = trim(value);
  std::string_view type = takeToken(value);
  if (!value.empty() && value.front() == '/') {
    value.remove_prefix(1);
    std::string_view sub = takeToken(value);
    if (sub.empty()) return invalid("bad media type");
    // Widens the view over the slash and the subtype, which works because all three lie next to
    // each other in the input: 9 + 1 + 9 characters for multipart/form-data.
    type = std::string_view(type.data(), type.size() + 1 + sub.size());
  }
  if (type.empty()) return invalid("missing type in header value");
  out.Type = toLower(type);
  while (true) {
    value = trim(value);
    if (value.empty()) return out;
    if (value.front() != ';') return invalid("expected ';' in header value");
    value = trim(value.substr(1));
    // A semicolon with nothing after it is accepted.
    if (value.empty()) return out;
    // Names are lowercased for comparison but values keep their case, which matters for boundaries
    // and file names. No space may stand before or after the equals sign.
    std::string name = toLower(takeToken(value));
    if (name.empty() || value.empty() || value.front() != '=') {
      return invalid("bad parameter in header value");
    }
    value.remove_prefix(1);
    std::string param;
    if (!value.empty() && value.front() == '"') {
      Result<std::string> quoted = takeQuoted(value);
      if (!quoted) return quoted.error();
      param = std::move(*quoted);
    } else {
      param = std::string(takeToken(value));
      // An unquoted value must not be empty, whereas a quoted one may be, as in `filename=""`.
      if (param.empty()) return invalid("bad parameter value in header value");
    }
    // Refusing duplicates means that callers searching Params never have to choose between two
    // values for one name.
    for (const auto& [seen, ignored] : out.Params) {
      if (seen == name) return invalid("duplicate parameter " + name);
    }
    out.Params.emplace_back(std::move(name), std::move(param));
  }
}

bool isBoundaryChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::strchr("'()+_,-./:=? ", c) != nullptr;
}

// Splits a header block (without its final empty line) into fields, joining folded lines.
Result<PartHeaders> parseHeaderBlock(std::string_view block) {
  PartHeaders headers;
  while (!block.empty()) {
    // The last line has no CR LF, as the caller cut it off; find then gives npos, and substr takes
    // the whole remainder.
    size_t end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 2);
    if (line.find_first_of("\r\n", 0) != std::string_view::npos) {
      return invalid("bare CR or LF in part headers");
    }
    if (line.empty()) return invalid("empty line inside part headers");
    if (isSpace(line.front())) {
      if (headers.Fields.empty()) return invalid("continuation line before any header");
      std::string& value = headers.Fields.back().second;
      if (!value.empty()) value += ' ';
      // The line break and the indentation shrink to one space: `a` continued by `  b` becomes `a
      // b`.
      value += trim(line);
      continue;
    }
    // The first colon splits the line, so the value may hold more of them. Without a colon, name
    // is the whole line and the test below refuses it before colon + 1 is used.
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    if (colon == std::string_view::npos || name.empty() || trim(name).size() != name.size()) {
      return invalid("bad part header line");
    }
    for (char c : name) {
      if (!isTokenChar(c)) return invalid("bad part header name");
    }
    headers.Fields.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
  }
  return headers;
}

// A repeated Content-Type overwrites the earlier one, but a second Content-Disposition is an
// error, even if the first was of a type other than form-data.
Result<void> applyFields(PartHeaders& headers) {
  bool seenDisposition = false;
  for (const auto& [name, value] : headers.Fields) {
    if (equalFold(name, "Content-Type")) {
      headers.ContentType = value;
    } else if (equalFold(name, "Content-Disposition")) {
      if (seenDisposition) return invalid("repeated Content-Disposition");
      seenDisposition = true;
      Result<ContentDisposition> disposition = ParseContentDisposition(value);
      if (!disposition) return disposition.error();
      // A part of another disposition type carries no form field name.
      if (disposition->Type != "form-data") continue;
      for (auto& [param, paramValue] : disposition->Params) {
        if (param == "name") {
          headers.Name = paramValue;
        } else if (param == "filename") {
          headers.FileName = paramValue;
          // Tells `filename=""` apart from a part that has no filename at all.
          headers.HasFileName = true;
        }
      }
    }
  }
  return Ok();
}

}  // namespace

Result<ContentDisposition> ParseContentDisposition(std::string_view value) {
  return parseParameterized(value);
}

Result<std::string> BoundaryFromContentType(std::string_view contentType) {
  Result<ContentDisposition> parsed = parseParameterized(contentType);
  if (!parsed) return parsed.error();
  if (parsed->Type != "multipart/form-data") {
    return MakeError("content type is not multipart/form-data", ErrorKind::kInvalid);
  }
  for (const auto& [name, value] : parsed->Params) {
    if (name != "boundary") continue;
    // A value of 70 characters passes and one of 71 does not. Spaces are allowed inside, but one
    // at the end would look like the padding that may follow a delimiter.
    if (value.empty() || value.size() > 70 || value.back() == ' ') {
      return MakeError("bad multipart boundary", ErrorKind::kInvalid);
    }
    for (char c : value) {
      if (!isBoundaryChar(c)) return MakeError("bad multipart boundary", ErrorKind::kInvalid);
    }
    return value;
  }
  return MakeError("multipart boundary missing", ErrorKind::kInvalid);
}

// The delimiter starts with CR LF, so the line break in front of a boundary belongs to the
// delimiter and is not delivered as part data.
MultipartParser::MultipartParser(std::string_view boundary, PartSink& sink, MultipartLimits limits)
    : delimiter_("\r\n--" + std::string(boundary)), sink_(sink), limits_(limits) {
  assert(!boundary.empty());
  // The standard failure function of an incremental string match: table_[i] is the length of
  // the longest proper prefix of delimiter_[0..i] that is also its suffix.
  table_.assign(delimiter_.size(), 0);
  // For the text `abab` this would give 0, 0, 1, 2. With a boundary from BoundaryFromContentType
  // the entries are all 0, because CR occurs only at the start of the delimiter.
  for (size_t i = 1, k = 0; i < delimiter_.size(); ++i) {
    while (k > 0 && delimiter_[i] != delimiter_[k]) k = table_[k - 1];
    if (delimiter_[i] == delimiter_[k]) ++k;
    table_[i] = k;
  }
  // The first delimiter may open the body without a line break before it: the body behaves as if
  // it began with CR LF.
  matched_ = 2;
}

// Records the error so that later calls to Feed and Finish return it again without parsing.
Result<void> MultipartParser::fail(Error error) {
  state_ = State::kFailed;
  error_ = error;
  return error;
}

// Each step consumes at least one byte, so the loop ends. Whatever follows the closing boundary is
// ignored.
Result<void> MultipartParser::Feed(std::string_view chunk) {
  size_t pos = 0;
  while (pos < chunk.size()) {
    if (state_ == State::kFailed) return error_;
    if (state_ == State::kEpilogue) return Ok();
    Result<void> stepped = step(chunk, pos);
    // Errors from the sink arrive here as well and stop the parser like a malformed body does.
    if (!stepped) return state_ == State::kFailed ? stepped : fail(stepped.error());
  }
  // Reached with a failed parser when the chunk is empty, as the loop does not run then.
  if (state_ == State::kFailed) return error_;
  return Ok();
}

// Succeeds once both closing dashes were read; no line break is needed after them. On failure the
// sink gets no OnPartEnd for a part still open.
Result<void> MultipartParser::Finish() {
  if (state_ == State::kFailed) return error_;
  if (state_ != State::kEpilogue) return fail(invalid("body ends before the closing boundary"));
  return Ok();
}

Result<void> MultipartParser::step(std::string_view chunk, size_t& pos) {
  switch (state_) {
    case State::kPreamble:
      return scanDelimiter(chunk, pos, /*emit=*/false);
    case State::kBody:
      return scanDelimiter(chunk, pos, /*emit=*/true);
    case State::kHeaders:
      return headerByte(chunk[pos++]);
    // Covers the four boundary line states; Feed has already dealt with the epilogue and failed
    // states.
    default:
      return boundaryLineByte(chunk[pos++]);
  }
}

// Advances the delimiter match through `chunk` from `pos`. In the body, every byte that can no
// longer belong to a delimiter goes to the sink; the bytes of a partial match at the end of the
// chunk are held back, and since they equal delimiter_[0..matched_) they need no copy.
Result<void> MultipartParser::scanDelimiter(std::string_view chunk, size_t& pos, bool emit) {
  size_t start = pos;
  // The bytes matched in earlier chunks, not yet sent. With the delimiter CR LF `--x`, the chunk
  // `ab` CR LF sends `ab` and holds 2 bytes. If `cd` comes next, the match falls to 0 and 2 + 2 -
  // 0 = 4 bytes go out: the held CR LF, then `cd`.
  size_t held = matched_;
  while (pos < chunk.size()) {
    char c = chunk[pos++];
    while (matched_ > 0 && c != delimiter_[matched_]) matched_ = table_[matched_ - 1];
    // The byte that broke a match may start a new one: after CR CR the count is 1 again, so a
    // delimiter right behind a stray CR is still found.
    if (c == delimiter_[matched_]) ++matched_;
    if (matched_ == delimiter_.size()) {
      // Counts held and new bytes up to the end of the delimiter; without the delimiter's own
      // length this is the data left to send.
      size_t total = held + (pos - start);
      matched_ = 0;
      state_ = State::kAfterDelimiter;
      if (!emit) return Ok();
      Result<void> sent = emitData(total - delimiter_.size(), held, chunk.substr(start));
      if (!sent) return sent;
      return sink_.OnPartEnd();
    }
  }
  if (!emit) return Ok();
  return emitData(held + (pos - start) - matched_, held, chunk.substr(start));
}

// Sends the first `count` bytes of delimiter_[0..held) followed by `piece`.
Result<void> MultipartParser::emitData(size_t count, size_t held, std::string_view piece) {
  // Data may reach the sink in two calls, the held bytes from delimiter_ and then the rest from
  // the chunk. The second view points into the caller's buffer, so a sink that keeps the data must
  // copy it.
  size_t fromHeld = std::min(count, held);
  if (fromHeld > 0) {
    Result<void> sent = sink_.OnPartData(std::string_view(delimiter_).substr(0, fromHeld));
    if (!sent) return sent;
  }
  if (count > fromHeld) return sink_.OnPartData(piece.substr(0, count - fromHeld));
  return Ok();
}

// The rest of a delimiter line: "--" closes the body; otherwise optional padding and CR LF.
Result<void> MultipartParser::boundaryLineByte(char c) {
  switch (state_) {
    case State::kAfterDelimiter:
      if (c == '-') {
        state_ = State::kCloseDash;
        return Ok();
      }
      // A byte other than a dash is judged by the padding rules. Once padding has begun, a dash
      // can no longer close the body.
      [[fallthrough]];
    case State::kPadding:
      if (isSpace(c)) {
        state_ = State::kPadding;
        return Ok();
      }
      if (c != '\r') return invalid("unexpected byte after a boundary");
      state_ = State::kExpectLF;
      return Ok();
    case State::kCloseDash:
      if (c != '-') return invalid("unexpected byte after a boundary");
      state_ = State::kEpilogue;
      return Ok();
    case State::kExpectLF:
      if (c != '\n') return invalid("boundary line not ended by CR LF");
      return startPart();
    default:
      assert(false);
      return invalid("internal state");
  }
}

Result<void> MultipartParser::startPart() {
  // Checked when a boundary line ends, so with MaxParts at 2 the third part fails before its
  // headers are read. The closing delimiter does not come this way.
  if (parts_ == limits_.MaxParts) {
    return invalid("more than " + std::to_string(limits_.MaxParts) + " parts");
  }
  ++parts_;
  headerBlock_.clear();
  state_ = State::kHeaders;
  return Ok();
}

Result<void> MultipartParser::headerByte(char c) {
  headerBlock_ += c;
  // The size includes the empty line that ends the block, and a block of exactly MaxHeaderBytes
  // still passes.
  if (headerBlock_.size() > limits_.MaxHeaderBytes) {
    return invalid("part headers longer than " + std::to_string(limits_.MaxHeaderBytes) + " bytes");
  }
  std::string_view block = headerBlock_;
  // A part without headers has its empty line right after the boundary line, so there is no
  // earlier CR LF in the block to match the four-byte ending.
  if (block == "\r\n") {
    block = {};
  } else if (block.size() >= 4 && block.substr(block.size() - 4) == "\r\n\r\n") {
    block.remove_suffix(4);
  } else {
    return Ok();
  }
  Result<PartHeaders> headers = parseHeaderBlock(block);
  if (!headers) return headers.error();
  Result<void> applied = applyFields(*headers);
  if (!applied) return applied;
  // Cleared only now because block is a view into headerBlock_ and parsing reads through it.
  headerBlock_.clear();
  state_ = State::kBody;
  return sink_.OnPartBegin(*headers);
}

}  // namespace corvane::http
