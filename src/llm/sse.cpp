#include "llm/sse.h"

#include <nlohmann/json.hpp>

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
    const size_t end = bytes.find_first_of("\r\n");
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
  const std::string data = std::move(data_);
  data_.clear();
  hasData_ = false;
  return onData(data);
}

Chunk ParseChunk(std::string_view payload) {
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
