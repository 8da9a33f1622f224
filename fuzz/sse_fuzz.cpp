// libFuzzer target for the event-stream parser and the chunk decoder. The first input byte picks
// the piece size; the rest is the stream. The events must not depend on how the stream is cut
// into pieces: the stream is parsed whole and in pieces, and the two must agree. Wherever the
// quick chunk reader answers, it must answer as the JSON tree does.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/sse.h"

namespace {

using corvane::llm::SseParser;

void checkChunk(std::string_view data) {
  const corvane::llm::Chunk tree = corvane::llm::ParseChunkTree(data);
  const std::optional<corvane::llm::Chunk> quick = corvane::llm::QuickChunk(data);
  if (!quick) return;
  if (quick->Kind != tree.Kind || quick->Text != tree.Text ||
      quick->Tokens.has_value() != tree.Tokens.has_value()) {
    std::abort();
  }
}

std::vector<std::string> parse(std::string_view stream, size_t piece, bool* stopped) {
  SseParser parser(4096);
  std::vector<std::string> events;
  auto collect = [&events](std::string_view data) {
    events.emplace_back(data);
    checkChunk(data);
    return true;
  };
  bool ok = true;
  for (size_t at = 0; at < stream.size() && ok; at += piece) {
    ok = parser.Feed(stream.substr(at, piece), collect);
  }
  *stopped = !parser.Finish();
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 16;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool wholeStopped = false;
  bool piecesStopped = false;
  const std::vector<std::string> whole = parse(stream, stream.size() + 1, &wholeStopped);
  const std::vector<std::string> pieces = parse(stream, piece, &piecesStopped);
  // An oversized event stops the parser; where it stops may depend on the cuts, what came
  // before may not.
  if (!wholeStopped && !piecesStopped && whole != pieces) std::abort();
  (void)corvane::llm::ErrorMessageOf(stream);
  return 0;
}
