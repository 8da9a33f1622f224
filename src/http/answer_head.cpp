/*
 * Writes the status line and header fields of an answer as text at the end of the caller's string.
 * AppendAnswerHead checks the fields and the status before its first append, so a refusal leaves
 * no half-written head behind. HttpSession::write passes its reused head_ buffer and, on false,
 * sends the answer through Beast's serializer.
 */
#include "http/answer_head.h"

#include <boost/beast/http/status.hpp>
#include <charconv>

namespace corvane::http {

namespace {

bool blankAtEdge(std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return !value.empty() && (blank(value.front()) || blank(value.back()));
}

void appendField(std::string* out, std::string_view name, std::string_view value) {
  out->append(name);
  out->append(": ");
  out->append(value);
  out->append("\r\n");
}

}  // namespace

bool AppendAnswerHead(const Answer& answer, int version, bool keepAlive, std::string_view date,
                      std::string* out) {
  const auto& fields = answer.Header.All();
  bool hasDate = false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string_view name = fields[i].first;
    if (EqualsIgnoreCase(name, "Connection") || EqualsIgnoreCase(name, "Content-Length") ||
        EqualsIgnoreCase(name, "Transfer-Encoding") || blankAtEdge(fields[i].second)) {
      return false;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (EqualsIgnoreCase(name, fields[j].first)) return false;
    }
    hasDate = hasDate || EqualsIgnoreCase(name, "Date");
  }
  const int status = answer.Status;
  if (status < 100 || status > 999) return false;
  // HttpSession::write repeats this test to drop the body, and the two must agree: body bytes sent
  // without a Content-Length could be taken for the next answer.
  const bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;

  out->append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  // Has room for the 20 digits of the largest 64-bit size, so neither to_chars call can run out.
  char digits[24];
  std::to_chars_result code = std::to_chars(digits, digits + sizeof(digits), status);
  out->append(digits, code.ptr);
  out->push_back(' ');
  auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out->append(reason.data(), reason.size());
  out->append("\r\n");
  for (const auto& [name, value] : fields) appendField(out, name, value);
  if (!hasDate) appendField(out, "Date", date);
  if (!bodiless) {
    std::size_t size = answer.SharedBody ? answer.SharedBody->size() : answer.Body.size();
    std::to_chars_result length = std::to_chars(digits, digits + sizeof(digits), size);
    appendField(out, "Content-Length", std::string_view(digits, length.ptr - digits));
  }
  // HTTP/1.1 keeps a connection open by default and HTTP/1.0 closes it, so only a departure from
  // the default is written.
  if (version == 10 && keepAlive) appendField(out, "Connection", "keep-alive");
  if (version != 10 && !keepAlive) appendField(out, "Connection", "close");
  out->append("\r\n");
  return true;
}

}  // namespace corvane::http
