#include "llm/sse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::llm {
namespace {

// Feeds `pieces` in order and finishes; returns every event's data.
std::vector<std::string> parseAll(const std::vector<std::string_view>& pieces) {
  SseParser parser;
  std::vector<std::string> events;
  auto collect = [&events](std::string_view data) {
    events.emplace_back(data);
    return true;
  };
  for (std::string_view piece : pieces) parser.Feed(piece, collect);
  parser.Finish();
  return events;
}

struct Case {
  std::string_view Name;
  std::string_view Input;
  std::vector<std::string> Want;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"lf", "data: a\n\ndata: b\n\n", {"a", "b"}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
      {"cr only", "data: a\r\rdata: b\r\r", {"a", "b"}},
      {"mixed line ends", "data: a\r\n\ndata: b\n\r\n", {"a", "b"}},
      {"no space after colon", "data:a\n\n", {"a"}},
      {"only one space is removed", "data:  a\n\n", {" a"}},
      {"comments", ": keep-alive\n\n:\ndata: a\n: more\n\n", {"a"}},
      {"several data lines join", "data: a\ndata: b\n\n", {"a\nb"}},
      {"other fields ignored", "event: chunk\nid: 7\nretry: 10\ndata: a\n\n", {"a"}},
      {"field without colon", "data\n\n", {""}},
      {"empty data", "data:\n\n", {""}},
      {"blank lines alone dispatch nothing", "\n\n\r\n", {}},
      {"unknown field alone dispatches nothing", "event: ping\n\n", {}},
      {"event open at the end is dropped", "data: a\n\ndata: b\n", {"a"}},
      {"event ended by one cr is still open", "data: a\n\ndata: b\r", {"a"}},
      {"unfinished last line is dropped", "data: a\n\ndata: b", {"a"}},
      {"leading byte-order mark",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {"a"}},
      {"byte-order mark before a blank line", "\xEF\xBB\xBF\r\ndata: a\n\n", {"a"}},
      // Only the first mark goes; the next one is part of the field name.
      {"second byte-order mark kept",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "data: a\n\n",
       {}},
      {"byte-order mark later kept",
       "data: a\n\n\xEF\xBB\xBF"
       "data: b\n\n",
       {"a"}},
      {"part of a mark is kept",
       "\xEF\xBB"
       "data: a\n\n",
       {}},
      {"json payload",
       "data: {\"choices\":[]}\n\ndata: [DONE]\n\n",
       {"{\"choices\":[]}", "[DONE]"}},
      {"non-ascii", "data: 你好\r\n\r\n", {"你好"}},
  };
  return kCases;
}

TEST(SseParserTest, WholeInput) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(parseAll({c.Input}), c.Want);
  }
}

TEST(SseParserTest, InputSplitAtEveryOffset) {
  for (const Case& c : cases()) {
    for (size_t i = 0; i <= c.Input.size(); ++i) {
      SCOPED_TRACE(std::string(c.Name) + " split at " + std::to_string(i));
      EXPECT_EQ(parseAll({c.Input.substr(0, i), c.Input.substr(i)}), c.Want);
    }
  }
}

TEST(SseParserTest, InputSplitAtEveryPairOfOffsets) {
  for (const Case& c : cases()) {
    for (size_t i = 0; i <= c.Input.size(); ++i) {
      for (size_t j = i; j <= c.Input.size(); ++j) {
        SCOPED_TRACE(std::string(c.Name) + " split at " + std::to_string(i) + "," +
                     std::to_string(j));
        EXPECT_EQ(parseAll({c.Input.substr(0, i), c.Input.substr(i, j - i), c.Input.substr(j)}),
                  c.Want);
      }
    }
  }
}

TEST(SseParserTest, InputFedByteByByte) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < c.Input.size(); ++i) bytes.push_back(c.Input.substr(i, 1));
    EXPECT_EQ(parseAll(bytes), c.Want);
  }
}

TEST(SseParserTest, HandlerStopsTheParser) {
  SseParser parser;
  std::vector<std::string> events;
  auto stopAfterFirst = [&events](std::string_view data) {
    events.emplace_back(data);
    return false;
  };
  EXPECT_FALSE(parser.Feed("data: a\n\ndata: b\n\n", stopAfterFirst));
  EXPECT_FALSE(parser.Feed("data: c\n\n", stopAfterFirst));
  EXPECT_FALSE(parser.Finish());
  EXPECT_EQ(events, std::vector<std::string>{"a"});
}

TEST(SseParserTest, OversizedEventStopsTheParser) {
  SseParser parser(16);
  std::vector<std::string> events;
  auto collect = [&events](std::string_view data) {
    events.emplace_back(data);
    return true;
  };
  EXPECT_TRUE(parser.Feed("data: short\n\n", collect));
  EXPECT_FALSE(parser.Feed("data: 0123456789ab", collect));  // 18 bytes, no line end yet.
  EXPECT_FALSE(parser.Feed("abcdef\n\n", collect));
  EXPECT_EQ(events, std::vector<std::string>{"short"});
}

TEST(ParseChunkTest, Payloads) {
  struct ChunkCase {
    std::string_view Name;
    std::string_view Payload;
    ChunkKind Kind;
    std::string_view Text = "";
  };
  const std::vector<ChunkCase> cases = {
      {"content", R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})", ChunkKind::kPiece,
       "Hel"},
      {"role only", R"({"choices":[{"delta":{"role":"assistant","content":""}}]})",
       ChunkKind::kPiece, ""},
      {"role without content", R"({"choices":[{"delta":{"role":"assistant"}}]})", ChunkKind::kPiece,
       ""},
      {"null content", R"({"choices":[{"delta":{"content":null}}]})", ChunkKind::kPiece, ""},
      {"reasoning ignored",
       R"({"choices":[{"delta":{"content":null,"reasoning_content":"think"}}]})", ChunkKind::kPiece,
       ""},
      {"first choice only", R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})",
       ChunkKind::kPiece, "a"},
      {"finish chunk", R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", ChunkKind::kPiece,
       ""},
      {"no choices", R"({"id":"x","usage":{"total_tokens":3}})", ChunkKind::kNothing},
      {"empty choices", R"({"choices":[],"usage":{}})", ChunkKind::kNothing},
      {"null choices", R"({"choices":null})", ChunkKind::kNothing},
      {"done", "[DONE]", ChunkKind::kDone},
      {"done with spaces", " [DONE] ", ChunkKind::kDone},
      {"empty", "", ChunkKind::kNothing},
      {"error object", R"({"error":{"message":"model not found","type":"x"}})", ChunkKind::kError,
       "model not found"},
      {"error string", R"({"error":"out of memory"})", ChunkKind::kError, "out of memory"},
      {"error before choices", R"({"choices":[{"delta":{"content":"a"}}],"error":"boom"})",
       ChunkKind::kError, "boom"},
      {"null error", R"({"error":null,"choices":[{"delta":{"content":"a"}}]})", ChunkKind::kPiece,
       "a"},
      {"not json", "{\"choices\":", ChunkKind::kMalformed},
      {"not an object", "[1]", ChunkKind::kMalformed},
      {"choices not a list", R"({"choices":{}})", ChunkKind::kMalformed},
      {"content not text", R"({"choices":[{"delta":{"content":5}}]})", ChunkKind::kMalformed},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const Chunk chunk = ParseChunk(c.Payload);
    EXPECT_EQ(chunk.Kind, c.Kind);
    EXPECT_EQ(chunk.Text, c.Text);
  }
}

// The quick reader may leave any chunk to the tree, but where it answers, it answers as the tree.
void expectQuickAgrees(std::string_view payload) {
  const Chunk tree = ParseChunkTree(payload);
  const Chunk chunk = ParseChunk(payload);
  EXPECT_EQ(chunk.Kind, tree.Kind);
  EXPECT_EQ(chunk.Text, tree.Text);
  EXPECT_EQ(chunk.Tokens.has_value(), tree.Tokens.has_value());
  if (std::optional<Chunk> quick = QuickChunk(payload)) {
    EXPECT_EQ(quick->Kind, tree.Kind);
    EXPECT_EQ(quick->Text, tree.Text);
    EXPECT_FALSE(quick->Tokens.has_value());
    EXPECT_FALSE(tree.Tokens.has_value());
  }
}

TEST(ParseChunkTest, QuickReaderAnswersAsTheTree) {
  struct QuickCase {
    std::string Payload;
    bool Quick;  // Common enough that the quick reader must answer it itself.
  };
  const std::vector<QuickCase> cases = {
      {R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})", true},
      {R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
       R"("model":"m","system_fingerprint":null,"choices":[{"index":0,"delta":)"
       R"({"role":"assistant","content":"lo"},"logprobs":null,"finish_reason":null}]})",
       true},
      {" {\"choices\" : [ { \"delta\" : { \"content\" : \"a b\" } } ] }\t", true},
      {"{\n\"choices\":[{\"delta\":{\"content\":\"x\"}}]\r\n}", true},
      {R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", true},
      {R"({"choices":[{"delta":{"content":null,"reasoning_content":"think"}}]})", true},
      {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})", true},
      {R"({"choices":[]})", true},
      {R"({"choices":null})", true},
      {R"({"id":"x"})", true},
      {R"({"choices":[{"delta":null}]})", true},
      {R"({"choices":[{"delta":{"content":"\n\"\\\/\b\f\r\t\u00e9\u20AC\ud83d\ude00\u0000"}}]})",
       true},
      {"{\"choices\":[{\"delta\":{\"content\":\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\"}}]}",
       true},
      {R"({"choices":[{"delta":{"content":"x"}}],"n":[-0,12,true,false,null,{"a":[[]]}]})", true},
      // Left to the tree, or malformed: the quick reader may answer only as the tree does.
      {R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":3}})", false},
      {R"({"choices":[{"delta":{"content":"a"},"usage":{"completion_tokens":2}}]})", false},
      {R"({"choices":[{"delta":{"content":"a"}}],"error":"boom"})", false},
      {R"({"error":null,"choices":[{"delta":{"content":"a"}}]})", false},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
      {R"({"choices":[{"delta":{"content":"a"},"delta":{"content":"b"}}]})", false},
      {R"({"choices":[],"choices":[{"delta":{"content":"b"}}]})", false},
      {R"({"\u0063hoices":[{"delta":{"content":"a"}}]})", false},
      {R"({"choices":[{"delta":{"content":5}}]})", false},
      {R"({"choices":{}})", false},
      {R"({"choices":[1]})", false},
      {R"({"choices":[{"delta":"x"}]})", false},
      {R"({"choices":[{"delta":{"content":"a"}}],"t":1.5})", false},
      {R"({"choices":[{"delta":{"content":"a"}}],"t":1e999})", false},
      {R"({"choices":[{"delta":{"content":"a"}}],"t":123456789012345678901234567890})", false},
      {R"({"choices":[{"delta":{"content":"a"}}],"t":01})", false},
      {R"({"choices":[{"delta":{"content":"a"}}],})", false},
      {R"({"choices":[{"delta":{"content":"a"}}]} x)", false},
      {R"({"choices":[{"delta":{"content":"\ud800"}}]})", false},
      {R"({"choices":[{"delta":{"content":"\udc00"}}]})", false},
      {R"({"choices":[{"delta":{"content":"\ud800\u0041"}}]})", false},
      {R"({"choices":[{"delta":{"content":"\x"}}]})", false},
      {R"({"choices":[{"delta":{"content":"\u12"}}]})", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"a\x01\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xC0\x80\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xED\xA0\x80\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xF4\x90\x80\x80\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xE2\x82\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xFF\"}}]}", false},
      {"\xEF\xBB\xBF{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}", false},
      {"[1]", false},
      {"{\"choices\":", false},
      {R"({"choices":[{"delta":{"content":"a"}}]}{})", false},
      {"{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}", false},
  };
  for (const QuickCase& c : cases) {
    SCOPED_TRACE(c.Payload);
    expectQuickAgrees(c.Payload);
    if (c.Quick) {
      EXPECT_TRUE(QuickChunk(c.Payload).has_value());
    }
  }
}

TEST(ParseChunkTest, QuickReaderAgreesOnEveryCutAndChangedByte) {
  // Every prefix of a few chunks, and each with one byte changed to one that matters to a JSON
  // reader: wherever the quick reader answers, the tree answers the same.
  const std::vector<std::string> seeds = {
      R"({"id":"c1","created":17,"choices":[{"index":0,"delta":{"content":"a\"\\\u00e9"},"f":null}]})",
      "{\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\xE2\x82\xAC\\ud83d\\ude00\"}"
      "}"
      ",{\"x\":[true,false]}]}",
  };
  const std::string bytes = std::string("\"\\{}[],:0-.eu/ nt") + '\0' + "\x1F\x80\xC3\xED\xFF";
  for (const std::string& seed : seeds) {
    for (size_t cut = 0; cut <= seed.size(); ++cut) {
      SCOPED_TRACE(seed.substr(0, cut));
      expectQuickAgrees(seed.substr(0, cut));
    }
    for (size_t at = 0; at < seed.size(); ++at) {
      for (char b : bytes) {
        std::string changed = seed;
        changed[at] = b;
        SCOPED_TRACE(changed);
        expectQuickAgrees(changed);
      }
    }
  }
}

TEST(ErrorMessageOfTest, Bodies) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {R"({"error":{"message":"Invalid key","type":"auth"}})", "Invalid key"},
      {R"({"error":"model missing"})", "model missing"},
      {R"({"message":"busy"})", "busy"},
      {R"({"detail":"Not Found"})", "Not Found"},
      {R"({"error":{"code":42}})", R"({"code":42})"},
      {"plain text", ""},
      {"", ""},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(ErrorMessageOf(body), want);
  }
}

}  // namespace
}  // namespace corvane::llm
