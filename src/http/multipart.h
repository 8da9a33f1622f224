#pragma once
// A streaming multipart/form-data parser (RFC 7578 on the framing of RFC 2046). It is fed the body
// in chunks of any size and reports each part's headers and then its data as the data arrives, so
// no part is ever held whole in memory: only one part's header block (capped) and a few bytes of a
// possible boundary. One parser per body; a parser is not thread-safe.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace corvane::http {

// The header block of one part.
struct PartHeaders {
  // Every header field in the order sent; names as sent, values with surrounding white space
  // removed and folded lines joined.
  std::vector<std::pair<std::string, std::string>> Fields;
  std::string Name;          // The Content-Disposition "name" parameter; empty when absent.
  std::string FileName;      // The "filename" parameter exactly as sent (paths included).
  bool HasFileName = false;  // True when a "filename" parameter was present, even empty.
  std::string ContentType;   // The part's Content-Type field; empty when absent.
};

// Receives the parts of one body in order: OnPartBegin, any number of OnPartData calls (possibly
// none, possibly with empty data never), then OnPartEnd. A failure returned by any call stops the
// parser, and Feed returns that failure unchanged.
class PartSink {
 public:
  virtual ~PartSink() = default;
  virtual Result<void> OnPartBegin(const PartHeaders& headers) = 0;
  virtual Result<void> OnPartData(std::string_view data) = 0;
  virtual Result<void> OnPartEnd() = 0;
};

// Bounds that keep a hostile body from exhausting memory or callbacks.
struct MultipartLimits {
  size_t MaxParts = 1000;             // Parts per body.
  size_t MaxHeaderBytes = 16 * 1024;  // Bytes of one part's header block, final CRLF included.
};

class MultipartParser {
 public:
  // `boundary` is the value of the boundary parameter (see BoundaryFromContentType).
  // REQUIRES: boundary is not empty. `sink` must outlive the parser.
  MultipartParser(std::string_view boundary, PartSink& sink, MultipartLimits limits = {});
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // Parses the next chunk of the body. Returns an error of kind kInvalid for malformed input, or
  // the sink's failure; after a failure every later call returns the same failure.
  Result<void> Feed(std::string_view chunk);

  // Declares the end of the body. Fails unless the closing boundary has been seen.
  Result<void> Finish();

 private:
  enum class State {
    kPreamble,
    kAfterDelimiter,
    kCloseDash,
    kPadding,
    kExpectLF,
    kHeaders,
    kBody,
    kEpilogue,
    kFailed,
  };

  Result<void> step(std::string_view chunk, size_t& pos);
  Result<void> scanDelimiter(std::string_view chunk, size_t& pos, bool emit);
  Result<void> emitData(size_t count, size_t held, std::string_view piece);
  Result<void> boundaryLineByte(char c);
  Result<void> startPart();
  Result<void> headerByte(char c);
  Result<void> fail(Error error);

  std::string delimiter_;      // CR LF "--" boundary.
  std::vector<size_t> table_;  // Failure function of delimiter_ for the incremental match.
  PartSink& sink_;
  MultipartLimits limits_;
  State state_ = State::kPreamble;
  size_t matched_ = 0;  // Bytes of delimiter_ matched by the end of the input so far.
  size_t parts_ = 0;
  std::string headerBlock_;
  Error error_;
};

// Returns the boundary of a Content-Type value "multipart/form-data; boundary=..." (media type
// and parameter names compared without regard to case; the value a token or a quoted string of
// 1 to 70 characters allowed by RFC 2046). Fails with kInvalid for any other value.
Result<std::string> BoundaryFromContentType(std::string_view contentType);

// The parsed value of a Content-Disposition field.
struct ContentDisposition {
  std::string Type;                                         // Lower case, e.g. "form-data".
  std::vector<std::pair<std::string, std::string>> Params;  // Names in lower case.
};

// Parses "type; name=value; name=\"quoted value\"". Fails with kInvalid when malformed or when a
// parameter name repeats.
Result<ContentDisposition> ParseContentDisposition(std::string_view value);

}  // namespace corvane::http
