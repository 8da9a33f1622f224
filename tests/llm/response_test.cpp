#include "llm/response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::llm {
namespace {

// Keeps what the reader hands on; stops once `stopAfter` body bytes have come, when given.
class Recorder : public ResponseSink {
 public:
  bool OnHeadLine(std::string_view line) override {
    head.emplace_back(line);
    return true;
  }
  bool OnBody(std::string_view bytes) override {
    body.append(bytes);
    return stopAfter < 0 || body.size() < static_cast<size_t>(stopAfter);
  }

  std::vector<std::string> head;
  std::string body;
  int stopAfter = -1;
};

struct Read {
  ResponseReader::State State;
  std::vector<std::string> Head;
  std::string Body;
  bool EndsAtClose;
};

Read readInPieces(std::string_view answer, size_t piece) {
  Recorder sink;
  ResponseReader reader(sink);
  ResponseReader::State state = ResponseReader::State::kReading;
  for (size_t at = 0; at < answer.size() && state == ResponseReader::State::kReading; at += piece) {
    state = reader.Feed(answer.substr(at, piece));
  }
  return {state, sink.head, sink.body, reader.EndsAtClose()};
}

using State = ResponseReader::State;

TEST(ResponseReaderTest, FramingsAndHeads) {
  struct Case {
    const char* name;
    std::string answer;
    State state;  // After the last byte, before any close.
    std::vector<std::string> head;
    std::string body;
    bool endsAtClose;
  };
  const std::vector<Case> cases = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\nA;ext=1\r\n, world!!!\r\n0\r\nX-Trailer: t\r\n\r\n"
       "left over",
       State::kDone,
       {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"},
       "hello, world!!!",
       true},
      {"chunk sizes in capitals, spaces before an extension",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, CHUNKED\r\n\r\n1F \r\n"
       "0123456789abcdef0123456789abcde\r\n0\r\n\r\n",
       State::kDone,
       {"HTTP/1.1 200 OK\r\n", "transfer-encoding: gzip, CHUNKED\r\n", "\r\n"},
       "0123456789abcdef0123456789abcde",
       true},
      {"a length",
       "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 4\r\nRetry-After: 3\r\n\r\nslowtail",
       State::kDone,
       {"HTTP/1.1 429 Too Many Requests\r\n", "Content-Length: 4\r\n", "Retry-After: 3\r\n",
        "\r\n"},
       "slow",
       true},
      {"the same length twice",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length:  2 \r\n\r\nok",
       State::kDone,
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n", "Content-Length:  2 \r\n", "\r\n"},
       "ok",
       true},
      {"no length: up to the close, bare line feeds",
       "HTTP/1.0 200 OK\nContent-Type: text/event-stream\n\ndata: a\n\n",
       State::kReading,
       {"HTTP/1.0 200 OK\n", "Content-Type: text/event-stream\n", "\n"},
       "data: a\n\n",
       true},
      {"a coding that is not chunked: up to the close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\nabc",
       State::kReading,
       {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: gzip\r\n", "Content-Length: 1\r\n", "\r\n"},
       "abc",
       true},
      {"interim answers before the final one",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       State::kDone,
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n", "Link: x\r\n", "\r\n",
        "HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n", "\r\n"},
       "",
       true},
      {"no content",
       "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n",
       State::kDone,
       {"HTTP/1.1 204 No Content\r\n", "Content-Length: 9\r\n", "\r\n"},
       "",
       true},
      {"a status without its phrase",
       "HTTP/1.1 500\r\n\r\nbroken",
       State::kReading,
       {"HTTP/1.1 500\r\n", "\r\n"},
       "broken",
       true},
      {"a head not yet whole",
       "HTTP/1.1 200 OK\r\nContent-Le",
       State::kReading,
       {"HTTP/1.1 200 OK\r\n"},
       "",
       false},
      {"a chunked body cut short",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       State::kReading,
       {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"},
       "hel",
       false},
      {"a length not yet reached",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf",
       State::kReading,
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n", "\r\n"},
       "half",
       false},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", State::kMalformed, {}, "", false},
      {"HTTP/2 spoken in the clear", "HTTP/2 200\r\n\r\n", State::kMalformed, {}, "", false},
      {"a status of letters", "HTTP/1.1 2OO OK\r\n\r\n", State::kMalformed, {}, "", false},
      {"two lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       State::kMalformed,
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n", "Content-Length: 3\r\n"},
       "",
       false},
      {"a length that is no number",
       "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       State::kMalformed,
       {"HTTP/1.1 200 OK\r\n", "Content-Length: -1\r\n"},
       "",
       false},
      {"a length past 64 bits",
       "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       State::kMalformed,
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 99999999999999999999999\r\n"},
       "",
       false},
      {"a chunk size that is no number",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       State::kMalformed,
       {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"},
       "",
       false},
      {"a chunk size past 64 bits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11111111111111111\r\n",
       State::kMalformed,
       {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"},
       "",
       false},
      {"a chunk longer than its size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n",
       State::kMalformed,
       {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"},
       "ab",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, then in every size of piece down to single bytes: the same outcome each time.
    for (size_t piece = c.answer.size(); piece >= 1; --piece) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      const Read read = readInPieces(c.answer, piece);
      ASSERT_EQ(read.State, c.state);
      ASSERT_EQ(read.Head, c.head);
      ASSERT_EQ(read.Body, c.body);
      ASSERT_EQ(read.EndsAtClose, c.endsAtClose);
    }
  }
}

TEST(ResponseReaderTest, HeadsAndSizeLinesAreBounded) {
  const std::string header = "X-Filler: " + std::string(1000, 'x') + "\r\n";
  std::string big = "HTTP/1.1 200 OK\r\n";
  while (big.size() <= ResponseReader::kMaxHead) big += header;
  EXPECT_EQ(readInPieces(big, 4096).State, State::kMalformed);
  // A line without its end is bounded as well, however it arrives.
  const std::string endless = "HTTP/1.1 200 OK\r\nX: " + std::string(ResponseReader::kMaxHead, 'y');
  EXPECT_EQ(readInPieces(endless, 7).State, State::kMalformed);
  const std::string longSize = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
                               std::string(ResponseReader::kMaxSizeLine, 'e');
  EXPECT_EQ(readInPieces(longSize, 100).State, State::kMalformed);
}

TEST(ResponseReaderTest, TheSinkStopsTheReading) {
  Recorder sink;
  sink.stopAfter = 3;
  ResponseReader reader(sink);
  EXPECT_EQ(reader.Feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
                        "5\r\nworld\r\n0\r\n\r\n"),
            State::kStopped);
  EXPECT_EQ(sink.body, "hello");
  EXPECT_EQ(reader.Feed("more"), State::kStopped);
  EXPECT_EQ(sink.body, "hello");
}

}  // namespace
}  // namespace corvane::llm
