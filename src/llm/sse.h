#pragma once
// An incremental parser of server-sent events (the text/event-stream format) and the decoder of
// one chat-completion chunk. Used by the client; plain values, one parser per stream.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "llm/usage.h"

namespace corvane::llm {

// Splits a byte stream, fed in pieces of any size, into events and hands on the data of each.
// One byte-order mark at the very start of the stream is dropped. Lines end in CR LF, LF or CR (a
// CR LF split across two pieces counts once); lines starting with ':' are comments; "data:" takes
// its value with or without one leading space, and several data lines of one event are joined with
// "\n"; other fields are ignored; an event ends at a blank line, and only there: an event still
// open when the stream ends is dropped, since it may have been cut.
class SseParser {
 public:
  // Returns false to stop the parser.
  using DataHandler = std::function<bool(std::string_view data)>;

  // `maxEventBytes` bounds one line plus the data of the event being gathered.
  explicit SseParser(size_t maxEventBytes = 8 << 20) : maxEventBytes_(maxEventBytes) {}

  // Parses `bytes`, calling `onData` for each event completed in them. Returns false once a
  // handler asked to stop or an event outgrew the bound; every later call then does nothing.
  bool Feed(std::string_view bytes, const DataHandler& onData);

  // The end of the stream: an event not ended by a blank line, and an unfinished last line, are
  // dropped. Returns false when the parser had stopped, true otherwise.
  bool Finish();

 private:
  bool feedLines(std::string_view bytes, const DataHandler& onData);
  bool processLine(std::string_view line, const DataHandler& onData);
  bool dispatch(const DataHandler& onData);

  size_t maxEventBytes_;
  std::string line_;  // The unfinished line.
  std::string data_;  // The data of the event being gathered.
  bool hasData_ = false;
  bool skipLineFeed_ = false;  // The last byte was a CR: a LF right after it ends no new line.
  size_t bomMatched_ = 0;      // Bytes of a leading byte-order mark seen so far.
  bool pastStart_ = false;     // The place of a byte-order mark has been passed.
  bool stopped_ = false;
};

// What one event's data says in a chat-completion stream.
enum class ChunkKind {
  kPiece,      // Text holds the first choice's delta content (possibly empty).
  kNothing,    // An empty payload or a chunk without choices: nothing to pass on.
  kDone,       // The end-of-stream marker "[DONE]".
  kError,      // An error object; Text holds the service's message.
  kMalformed,  // Not a JSON object, or fields of the wrong type.
};

struct Chunk {
  Chunk() = default;
  Chunk(ChunkKind kind, std::string text) : Kind(kind), Text(std::move(text)) {}

  ChunkKind Kind = ChunkKind::kNothing;
  std::string Text;
  std::optional<Usage> Tokens;  // The usage a kPiece or kNothing chunk reports (UsageOfChunk).
};

// Decodes one event's data. Checks for "error" before "choices"; a null content reads as empty;
// unknown fields (such as "reasoning_content") are ignored.
Chunk ParseChunk(std::string_view payload);

// ParseChunk's two ways, for tests that hold them side by side. QuickChunk reads the common
// chunks (a plain piece of content, a finish, no usage or error) without building a JSON tree,
// and gives nothing for whatever it leaves to ParseChunkTree, which builds one; where QuickChunk
// answers, both answer alike.
std::optional<Chunk> QuickChunk(std::string_view payload);
Chunk ParseChunkTree(std::string_view payload);

// The service's error message in an error body or error object: error.message, a string error,
// message, or detail; empty when there is none.
std::string ErrorMessageOf(std::string_view body);

}  // namespace corvane::llm
