#pragma once
// An HTTP/1.1 answer read as its bytes arrive, for a stream the model client reads from the
// socket itself: its status and header lines go out whole, then its body without the framing
// (chunked, a length, or up to the close of the connection).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::llm {

// Where the parts of an answer go. Either call returns false to stop the reading.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // One line of the head with its line end: a status line (one more after each interim 1xx
  // answer), a header line, or the blank line that ends a head.
  virtual bool OnHeadLine(std::string_view line) = 0;
  // Bytes of the final answer's body.
  virtual bool OnBody(std::string_view bytes) = 0;
};

class ResponseReader {
 public:
  enum class State {
    kReading,    // More is to come.
    kDone,       // The answer is whole; bytes after it are not read.
    kStopped,    // The sink asked to stop.
    kMalformed,  // Not an HTTP/1.x answer, or framed in a way that cannot be read.
  };

  explicit ResponseReader(ResponseSink& sink) : sink_(sink) {}

  // Reads the next bytes of the connection.
  State Feed(std::string_view bytes);

  // The connection closed: whether that ends the answer whole (a body read to the close).
  bool EndsAtClose() const { return state_ == State::kDone || phase_ == Phase::kToClose; }
  // Whether any byte arrived.
  bool Started() const { return started_; }

  // The most a head, a header line or a chunk's size line may take; past it the answer is
  // malformed.
  static constexpr std::size_t kMaxHead = 256 * 1024;
  static constexpr std::size_t kMaxSizeLine = 1024;

 private:
  enum class Phase {
    kStatus,     // The status line.
    kHeaders,    // Header lines, up to the blank line.
    kLength,     // A body of known length.
    kToClose,    // A body that ends when the connection does.
    kChunkSize,  // A chunk's size line.
    kChunkData,  // A chunk's bytes.
    kChunkEnd,   // The line end after a chunk's bytes.
    kTrailers,   // Trailer lines after the last chunk, up to the blank line.
  };

  // Takes one whole line of the head or of the chunked framing; false when the answer is
  // malformed or the sink stopped (state_ says which).
  bool takeLine(std::string_view line);
  bool statusLine(std::string_view line);
  bool headerLine(std::string_view line);
  bool headEnd();
  bool chunkSizeLine(std::string_view line);
  bool body(std::string_view bytes);
  bool fail() {
    state_ = State::kMalformed;
    return false;
  }

  ResponseSink& sink_;
  State state_ = State::kReading;
  Phase phase_ = Phase::kStatus;
  bool started_ = false;
  std::string line_;           // The unfinished line.
  std::size_t headBytes_ = 0;  // Of the head being read.
  int status_ = 0;
  bool chunked_ = false;
  bool encoded_ = false;  // A Transfer-Encoding was named.
  bool hasLength_ = false;
  std::uint64_t length_ = 0;  // Of the body, or of the chunk, still to come.
};

}  // namespace corvane::llm
