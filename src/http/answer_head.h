#pragma once
// The status line and header of an answer as the connection sends them, written straight into
// a buffer instead of being gathered field by field. Plain code; safe from any thread.

#include <string>
#include <string_view>

#include "http/answer.h"

namespace corvane::http {

// Appends to `out` the status line and header of `answer` for a request of HTTP `version` (10 or
// 11): its fields in order, Date: `date` unless it has one, Content-Length unless the status
// has no body (the body's size, which a HEAD answer names too), then Connection as `keepAlive`
// and the version call for ("close" on HTTP/1.1 when not kept, "keep-alive" on HTTP/1.0 when kept).
// Returns false and leaves `out` as it was for an answer this cannot write as the general
// serializer would: one that sets Connection, Content-Length or Transfer-Encoding itself, names
// a field twice, or has a value with blanks around it.
bool AppendAnswerHead(const Answer& answer, int version, bool keepAlive, std::string_view date,
                      std::string* out);

}  // namespace corvane::http
