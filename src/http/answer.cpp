/*
 * Builds the JSON, plain text and empty answers that are sent back for requests, including those
 * made from an HttpError. The JSON builders fill a small value and hand it to Json, which writes
 * it through JsonText in the style the request asks for. AppendJsonString stands apart: it writes
 * one string straight into a caller's buffer, passes quickly over bytes that need no escape, and
 * leaves invalid UTF-8 to the library.
 */
#include "http/answer.h"

#include <cstdint>
#include <cstring>

namespace corvane::http {

// A code not listed here gives empty text, which StatusError then takes as its message. The views
// point to literals and stay valid.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

HttpError StatusError(int status) { return HttpError{status, std::string(StatusText(status))}; }

std::string JsonText(const nlohmann::ordered_json& value, bool pretty) {
  std::string text =
      value.dump(pretty ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text += '\n';
  return text;
}

namespace {

// The length of the valid UTF-8 sequence at the start of `s` (as the JSON writer accepts it:
// shortest forms, no surrogates, at most U+10FFFF), or 0.
std::size_t utf8Length(std::string_view s) {
  // `s` must not be empty, since at(0) is read unchecked. cont checks the bounds, so a sequence
  // cut off at the end gives 0.
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (at(i) & 0xC0) == 0x80; };
  unsigned char c = at(0);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
  // character.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // After 0xE0 a second byte under 0xA0 would encode a value below U+0800, which fits two bytes;
    // after 0xED one above 0x9F would be a surrogate.
    if (c == 0xE0 && at(1) < 0xA0) return 0;
    if (c == 0xED && at(1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // The same limits for four bytes: F0 80 would start a value below U+10000, and F4 90 one
    // beyond U+10FFFF.
    if (c == 0xF0 && at(1) < 0x90) return 0;
    if (c == 0xF4 && at(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// True when none of the eight bytes at `p` is a control character, '"', '\\' or beyond ASCII.
// (A true answer is exact; a false one may only send the bytes through the byte-wise path.)
bool plainWord(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::uint64_t w;
  // memcpy, because `p` need not be aligned for a 64-bit read.
  std::memcpy(&w, p, sizeof w);
  // Subtracting 1 from a zero byte borrows and sets its high bit. `~x` discards bytes whose high
  // bit was set before.
  auto hasZero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  std::uint64_t below = (w - kOnes * 0x20) & ~w & kHighs;  // Some byte below 0x20.
  // XOR turns a byte equal to the wanted character into zero: 0x22 ^ 0x22 is 0. A borrow can also
  // flag the byte above a real hit, but the word is refused by then anyway.
  return ((w & kHighs) | below | hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\'))) == 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  // Kept so that the fallback below can take back everything written here, the opening quote
  // included.
  const std::size_t mark = out.size();
  out += '"';
  // Runs of bytes written as they are go out in one append each; eight bytes at a time are
  // passed over while none of them needs a look (a control character, '"', '\\', non-ASCII).
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The size test keeps the eight-byte read inside `text`; the last few bytes go one by one.
    if (i + 8 <= text.size() && plainWord(text.data() + i)) {
      i += 8;
      continue;
    }
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t n = utf8Length(text.substr(i));
      if (n == 0) {
        // Invalid UTF-8: the library's own replacement, for the whole string.
        out.resize(mark);
        // The library's output brings its own quotes, so nothing may be added after it.
        out += nlohmann::ordered_json(std::string(text))
                   .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        return;
      }
      // A valid sequence needs no escape and stays part of the current run.
      i += n;
      continue;
    }
    // Writes the bytes waiting before the escape. For a"b this appends a, then the escaped quote,
    // and b goes out after the loop.
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    // The next run starts behind the escaped byte, which has already been written in its other
    // form.
    run = ++i;
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

Answer Json(const Request& req, int status, const nlohmann::ordered_json& value) {
  Answer answer;
  answer.Status = status;
  answer.Header.Set("Content-Type", "application/json");
  answer.Body = JsonText(value, req.Pretty());
  return answer;
}

Answer JsonError(const Request& req, int status, std::string_view text) {
  nlohmann::ordered_json body;
  body["error"] = text;
  return Json(req, status, body);
}

Answer JsonMessage(const Request& req, int status, std::string_view text) {
  nlohmann::ordered_json body;
  body["message"] = text;
  return Json(req, status, body);
}

Answer JsonOk(const Request& req) {
  nlohmann::ordered_json body;
  body["status"] = "ok";
  return Json(req, 200, body);
}

Answer Empty(int status) {
  Answer answer;
  answer.Status = status;
  return answer;
}

Answer Text(int status, std::string body, std::string_view contentType) {
  Answer answer;
  answer.Status = status;
  answer.Header.Set("Content-Type", std::string(contentType));
  answer.Body = std::move(body);
  return answer;
}

Answer DefaultErrorAnswer(const Request& req, const HttpError& error) {
  // Status 0 stands for an error without an HTTP status. It is answered as 500 with the standard
  // text, and its own message is not sent to the client.
  int status = error.Status == 0 ? 500 : error.Status;
  // An answer to HEAD must not carry a body, so only the status is kept.
  if (req.IsHead()) return Empty(status);
  std::string_view message = error.Status == 0 ? StatusText(500) : std::string_view(error.Message);
  return JsonMessage(req, status, message);
}

}  // namespace corvane::http
