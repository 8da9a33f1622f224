/*
 * Checks an incremental parser for multipart form bodies that reports parts to a sink as input
 * arrives. RecordingSink turns the calls into Part values and checks their order, parseSplit feeds
 * a body in given pieces, and parseEveryWay repeats that for many ways of cutting and demands one
 * outcome. Most tests compare that outcome with a table, and others cover the limits on parts and
 * headers, early delivery of data and failures of the sink. The last test covers reading the
 * boundary from a Content-Type value.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_matchers.h"

namespace corvane::http {
namespace {

// A copy of what the sink was told about one part, kept in a form that can be compared.
struct Part {
  std::string Name{};
  std::string FileName{};
  // Tells an empty file name from an absent one, since FileName is empty in both cases.
  bool HasFileName = false;
  std::string ContentType{};
  std::vector<std::pair<std::string, std::string>> Fields{};
  std::string Data{};
  bool Ended = false;

  // The comparison includes Ended, so a part whose end wasn't reported doesn't equal an expected
  // one.
  bool operator==(const Part&) const = default;
};

// GoogleTest uses this to print parts when a comparison fails. It shows the number of header
// fields, not their text.
std::ostream& operator<<(std::ostream& os, const Part& p) {
  os << "{name=" << p.Name << " filename=" << p.FileName << (p.HasFileName ? "(set)" : "")
     << " type=" << p.ContentType << " fields=" << p.Fields.size() << " data=\"" << p.Data
     << "\" ended=" << p.Ended << "}";
  return os;
}

// Records every call and checks that the calls come in a valid order.
class RecordingSink : public PartSink {
 public:
  Result<void> OnPartBegin(const PartHeaders& headers) override {
    // The valid order is begin, then zero or more data calls, then end, before the next begin. A
    // part without data gets no data call.
    EXPECT_TRUE(parts.empty() || parts.back().Ended) << "part begun inside a part";
    parts.push_back(Part{.Name = headers.Name,
                         .FileName = headers.FileName,
                         .HasFileName = headers.HasFileName,
                         .ContentType = headers.ContentType,
                         .Fields = headers.Fields});
    return Ok();
  }
  Result<void> OnPartData(std::string_view data) override {
    EXPECT_FALSE(data.empty()) << "empty data call";
    EXPECT_TRUE(!parts.empty() && !parts.back().Ended) << "data outside a part";
    // Pieces are joined, so two runs that deliver the same data in different chunks compare as
    // equal. The check for an empty list keeps back() from being called on it after the
    // expectation above has failed.
    if (!parts.empty()) parts.back().Data += data;
    return Ok();
  }
  Result<void> OnPartEnd() override {
    EXPECT_TRUE(!parts.empty() && !parts.back().Ended) << "end outside a part";
    if (!parts.empty()) parts.back().Ended = true;
    return Ok();
  }

  std::vector<Part> parts;
};

struct ParseOutcome {
  std::vector<Part> Parts;
  std::string Error;  // Empty on success.
};

// Feeds `body` cut at the given offsets (ascending), then finishes.
ParseOutcome parseSplit(std::string_view boundary, std::string_view body,
                        const std::vector<size_t>& cuts, MultipartLimits limits = {}) {
  RecordingSink sink;
  MultipartParser parser(boundary, sink, limits);
  size_t from = 0;
  Result<void> result = Ok();
  std::vector<size_t> ends = cuts;
  // The end of the body closes the last piece. A cut at 0 or at the body's size makes one piece
  // empty, so the parser also has to accept an empty Feed.
  ends.push_back(body.size());
  for (size_t end : ends) {
    // The cuts have to ascend, because `end - from` is unsigned and would wrap round otherwise.
    result = parser.Feed(body.substr(from, end - from));
    from = end;
    if (!result) break;
  }
  // Finish runs only after all pieces were accepted. It is what reports a body that ends too
  // early.
  if (result) result = parser.Finish();
  // The parts are taken even on failure, so callers can compare what was delivered before the
  // error.
  ParseOutcome out{.Parts = sink.parts, .Error = ""};
  if (!result) {
    out.Error = result.error().Message;
    // The recording sink doesn't fail, so an error here comes from the parser and has to be of the
    // invalid kind.
    EXPECT_EQ(result.error().Kind, ErrorKind::kInvalid);
    // A failure is final: later input and the end of the body report it again.
    Result<void> again = parser.Feed("more");
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_EQ(again.error().Message, out.Error);
    }
  }
  return out;
}

// Parses `body` whole, split at every offset, byte by byte and in random pieces, and checks that
// every way of cutting it gives the same outcome. Returns the outcome of the whole body.
ParseOutcome parseEveryWay(std::string_view boundary, std::string_view body,
                           MultipartLimits limits = {}) {
  ParseOutcome whole = parseSplit(boundary, body, {}, limits);
  // Both the error and the parts are compared, so even for a refused body the data delivered
  // before the error must not depend on the cuts.
  auto same = [&](const ParseOutcome& got, const std::string& how) {
    EXPECT_EQ(got.Error, whole.Error) << how;
    EXPECT_EQ(got.Parts, whole.Parts) << how;
  };
  // The range includes both ends, which covers an empty first and an empty last piece.
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    same(parseSplit(boundary, body, {cut}, limits), "cut at " + std::to_string(cut));
  }
  std::vector<size_t> bytes;
  // Cuts at 1 to size - 1 give pieces of one byte: a body of 5 bytes is cut at 1, 2, 3 and 4.
  for (size_t i = 1; i < body.size(); ++i) bytes.push_back(i);
  same(parseSplit(boundary, body, bytes, limits), "byte by byte");
  // The fixed seed gives the same cuts on each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 50 && !body.empty(); ++round) {
    std::vector<size_t> cuts;
    for (size_t at = 0;;) {
      // Pieces are 1 to 9 bytes long, so they often end inside a boundary or a line end.
      at += 1 + rng() % 9;
      if (at >= body.size()) break;
      cuts.push_back(at);
    }
    same(parseSplit(boundary, body, cuts, limits), "random round " + std::to_string(round));
  }
  return whole;
}

// The expected result for a plain form field whose header is spelled exactly this way. The name
// isn't moved because the header text below needs it again.
Part field(std::string name, std::string data) {
  return Part{.Name = name,
              .Fields = {{"Content-Disposition", "form-data; name=\"" + name + "\""}},
              .Data = std::move(data),
              .Ended = true};
}

TEST(MultipartParserTest, ParsesFieldsAndFilesCutAnywhere) {
  const std::string disp = "Content-Disposition";
  struct Case {
    std::string_view Name;
    std::string Body;
    std::vector<Part> Want;
  };
  // The CR LF before a boundary belongs to the delimiter, so the zip case, which has two of them
  // there, keeps one as data and ends with 7 bytes. Text before the first boundary and after the
  // closing one is dropped, even if it holds another boundary line. In a quoted value \" becomes a
  // quote, but the backslashes in C:\dir stay. A folded header line is joined with one space,
  // while the names in Fields keep the case they were sent in.
  const Case cases[] = {
      {.Name = "two fields",
       .Body = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n"
               "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ntwo\r\n--XyZ--\r\n",
       .Want = {field("a", "one"), field("b", "two")}},
      {.Name = "file part with type, preamble and epilogue",
       .Body = "preamble\r\n--XyZ\r\ncontent-disposition: form-data; name=\"file\"; "
               "filename=\"w.zip\"\r\nContent-Type: application/zip\r\n\r\nPK\x03\x04" +
               std::string(1, '\0') + "\r\n\r\n--XyZ--epilogue\r\n--XyZ\r\njunk",
       .Want = {Part{
           .Name = "file",
           .FileName = "w.zip",
           .HasFileName = true,
           .ContentType = "application/zip",
           .Fields = {{"content-disposition", "form-data; name=\"file\"; filename=\"w.zip\""},
                      {"Content-Type", "application/zip"}},
           .Data = std::string("PK\x03\x04\0\r\n", 7),
           .Ended = true}}},
      {.Name = "unquoted parameters, odd case, padding after the boundary",
       .Body = "--XyZ \t\r\nCONTENT-DISPOSITION: Form-Data;NAME=file ; FileName=a.zip\r\n\r\n"
               "x\r\n--XyZ--",
       .Want = {Part{.Name = "file",
                     .FileName = "a.zip",
                     .HasFileName = true,
                     .Fields = {{"CONTENT-DISPOSITION", "Form-Data;NAME=file ; FileName=a.zip"}},
                     .Data = "x",
                     .Ended = true}}},
      {.Name = "escapes and backslashes in a quoted file name",
       .Body = "--XyZ\r\n" + disp +
               ": form-data; name=\"f\"; filename=\"C:\\dir\\a \\\"b\\\".zip\"\r\n\r\n"
               "\r\n--XyZ--",
       .Want = {Part{
           .Name = "f",
           .FileName = "C:\\dir\\a \"b\".zip",
           .HasFileName = true,
           .Fields = {{disp, "form-data; name=\"f\"; filename=\"C:\\dir\\a \\\"b\\\".zip\""}},
           .Ended = true}}},
      {.Name = "empty file name and empty data",
       .Body = "--XyZ\r\n" + disp + ": form-data; name=\"file\"; filename=\"\"\r\n\r\n\r\n--XyZ--",
       .Want = {Part{.Name = "file",
                     .HasFileName = true,
                     .Fields = {{disp, "form-data; name=\"file\"; filename=\"\""}},
                     .Ended = true}}},
      {.Name = "data that almost holds the boundary",
       .Body = "--XyZ\r\n" + disp +
               ": form-data; name=\"a\"\r\n\r\n\r\n--Xy\r\r\n-\r\n--XyX\r\n\r\n--X\r\n--XyZ--",
       .Want = {field("a", "\r\n--Xy\r\r\n-\r\n--XyX\r\n\r\n--X")}},
      {.Name = "part without headers and a folded header",
       .Body = "--XyZ\r\n\r\nraw\r\n--XyZ\r\n" + disp +
               ": form-data;\r\n\tname=\"b\"\r\n\r\nv\r\n--XyZ--",
       .Want = {Part{.Data = "raw", .Ended = true},
                Part{.Name = "b",
                     .Fields = {{disp, "form-data; name=\"b\""}},
                     .Data = "v",
                     .Ended = true}}},
      {.Name = "other disposition type has no name",
       .Body = "--XyZ\r\n" + disp + ": attachment; name=\"a\"\r\n\r\nv\r\n--XyZ--",
       .Want = {Part{.Fields = {{disp, "attachment; name=\"a\""}}, .Data = "v", .Ended = true}}},
      {.Name = "UTF-8 file name",
       .Body = "--XyZ\r\n" + disp +
               ": form-data; name=\"file\"; filename=\"团队.zip\"\r\n\r\n"
               "\r\n--XyZ--",
       .Want = {Part{.Name = "file",
                     .FileName = "团队.zip",
                     .HasFileName = true,
                     .Fields = {{disp, "form-data; name=\"file\"; filename=\"团队.zip\""}},
                     .Ended = true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each body goes through all the ways of cutting, so a delimiter, header or escape split
    // between two Feed calls is covered as well.
    ParseOutcome got = parseEveryWay("XyZ", c.Body);
    EXPECT_EQ(got.Error, "");
    EXPECT_EQ(got.Parts, c.Want);
  }
}

TEST(MultipartParserTest, RefusesMalformedBodiesCutAnywhere) {
  const std::string disp = "Content-Disposition: form-data; name=\"a\"\r\n";
  struct Case {
    std::string_view Name;
    std::string Body;
    std::string_view Error;
  };
  // The table holds a distinctive piece of each message. A boundary may be followed by blanks and
  // CR LF or by two dashes, so "--Bx" and "--B-" with a line end are refused. A repeated name
  // parameter or a second disposition is an error, so the parser doesn't choose between two
  // values.
  const Case cases[] = {
      {"empty body", "", "ends before the closing boundary"},
      {"no boundary at all", "hello world", "ends before the closing boundary"},
      {"no closing boundary", "--B\r\n" + disp + "\r\nvalue", "ends before the closing boundary"},
      {"cut in the headers", "--B\r\n" + disp, "ends before the closing boundary"},
      {"junk after a boundary", "--Bx\r\n\r\n\r\n--B--", "unexpected byte after a boundary"},
      {"single dash", "--B-\r\n", "unexpected byte after a boundary"},
      {"bare LF after a boundary", "--B\n\r\n\r\n--B--", "unexpected byte after a boundary"},
      {"CR without LF", "--B\rx", "boundary line not ended by CR LF"},
      {"header without colon", "--B\r\nno colon\r\n\r\n\r\n--B--", "bad part header line"},
      {"space before colon", "--B\r\nName : v\r\n\r\n\r\n--B--", "bad part header line"},
      {"bare LF in headers", "--B\r\nA: b\nC: d\r\n\r\n\r\n--B--", "bare CR or LF"},
      {"leading continuation", "--B\r\n x\r\n\r\n\r\n--B--", "continuation line"},
      {"unterminated quote", "--B\r\nContent-Disposition: form-data; name=\"a\r\n\r\n\r\n--B--",
       "unterminated quoted string"},
      {"duplicate parameter",
       "--B\r\nContent-Disposition: form-data; name=a; name=file\r\n\r\n\r\n--B--",
       "duplicate parameter"},
      {"parameter without value", "--B\r\nContent-Disposition: form-data; name\r\n\r\n\r\n--B--",
       "bad parameter"},
      {"two dispositions", "--B\r\n" + disp + disp + "\r\n\r\n--B--", "repeated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ParseOutcome got = parseEveryWay("B", c.Body);
    EXPECT_NE(got.Error.find(c.Error), std::string::npos) << got.Error;
    // Searching backwards from position 0 can match just at the start, so this tests that the
    // message begins with the prefix.
    EXPECT_EQ(got.Error.rfind("malformed multipart body: ", 0), 0u) << got.Error;
  }
}

TEST(MultipartParserTest, CapsTheNumberOfParts) {
  // Builds parts without headers whose data is "x". One part takes 10 bytes, so 1000 of them and
  // the closing boundary make 10005.
  auto body = [](int parts) {
    std::string out;
    for (int i = 0; i < parts; ++i) out += "--B\r\n\r\nx\r\n";
    return out + "--B--";
  };
  ParseOutcome ok = parseSplit("B", body(1000), {});
  EXPECT_EQ(ok.Error, "");
  EXPECT_EQ(ok.Parts.size(), 1000u);
  ParseOutcome tooMany = parseSplit("B", body(1001), {});
  EXPECT_NE(tooMany.Error.find("more than 1000 parts"), std::string::npos) << tooMany.Error;
  // The first 1000 parts were delivered before the one too many was refused, so a sink has to cope
  // with an error after complete parts.
  EXPECT_EQ(tooMany.Parts.size(), 1000u);
  // A cap of 2 keeps the body at 35 bytes, short enough to be parsed once for each possible cut.
  ParseOutcome small = parseEveryWay("B", body(3), MultipartLimits{.MaxParts = 2});
  EXPECT_NE(small.Error.find("more than 2 parts"), std::string::npos) << small.Error;
}

TEST(MultipartParserTest, CapsThePartHeaderBlock) {
  // The block counts its final empty line: 16 KiB in all is accepted, one byte more is not.
  std::string prefix = "--B\r\nX: ";
  // The 7 bytes taken off are "X: " (3), the line end (2) and the empty line (2), so the block
  // comes to exactly 16384.
  std::string fits(16 * 1024 - 7, 'v');
  // The cuts at 100 and 9000 fall inside the header value, so the length has to be counted across
  // Feed calls.
  ParseOutcome ok = parseSplit("B", prefix + fits + "\r\n\r\n\r\n--B--", {100, 9000});
  EXPECT_EQ(ok.Error, "");
  ASSERT_EQ(ok.Parts.size(), 1u);
  EXPECT_EQ(ok.Parts[0].Fields[0].second, fits);
  ParseOutcome tooLong = parseSplit("B", prefix + fits + "v\r\n\r\n\r\n--B--", {100, 9000});
  EXPECT_NE(tooLong.Error.find("part headers longer than 16384 bytes"), std::string::npos)
      << tooLong.Error;
  // A header block that never ends stops at the cap instead of growing with the input.
  RecordingSink sink;
  MultipartParser parser("B", sink);
  ASSERT_OK(parser.Feed("--B\r\nX: "));
  std::string endless(4096, 'a');
  Result<void> fed = Ok();
  // The block passes the cap in the fourth chunk, as 3 + 4 * 4096 = 16387. The loop ends at the
  // first refusal, and the 100 rounds are just an upper bound in case none comes.
  for (int i = 0; i < 100 && fed; ++i) fed = parser.Feed(endless);
  EXPECT_FALSE(fed);
}

TEST(MultipartParserTest, StreamsPartDataBeforeThePartEnds) {
  RecordingSink sink;
  MultipartParser parser("boundary", sink);
  ASSERT_OK(parser.Feed("--boundary\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n"));
  std::string chunk(1000, 'z');
  chunk += "\r\n--bound";  // Ends in what may be the start of the delimiter.
  // A chunk has 1009 bytes, the last 9 of which could begin a delimiter and are held back, so 1000
  // have arrived after the first round. The next chunk starts with 'z', which rules the delimiter
  // out, and the held bytes are delivered as data: 2018 - 9 = 2009 after the second.
  for (int i = 0; i < 100; ++i) {
    ASSERT_OK(parser.Feed(chunk));
    ASSERT_EQ(sink.parts.size(), 1u);
    // Everything but the possible delimiter start has been delivered already.
    EXPECT_EQ(sink.parts[0].Data.size(), (i + 1) * chunk.size() - 9);
    EXPECT_FALSE(sink.parts[0].Ended);
  }
  // This completes the delimiter begun at the end of the last chunk, so those 9 bytes don't become
  // data. The part ends with 100 * 1009 - 9 = 100891 bytes.
  ASSERT_OK(parser.Feed("ary--"));
  ASSERT_OK(parser.Finish());
  EXPECT_TRUE(sink.parts[0].Ended);
  EXPECT_EQ(sink.parts[0].Data.size(), 100 * chunk.size() - 9);
}

TEST(MultipartParserTest, SelfOverlappingBoundary) {
  // A boundary made of one repeated character exercises the fall-back of the incremental match.
  std::string body = "----\r\n\r\n\r\n---\r\n--\r\n---x-\r\n----\r\n\r\n--\r\n------";
  // The delimiter is CR LF and four dashes, two of them from the boundary itself. Lines with two
  // or three dashes are therefore data, though they match at first. The final six dashes are the
  // end of the delimiter and the two that close the body.
  ParseOutcome got = parseEveryWay("--", body);
  EXPECT_EQ(got.Error, "");
  ASSERT_EQ(got.Parts.size(), 2u) << ::testing::PrintToString(got.Parts);
  EXPECT_EQ(got.Parts[0].Data, "\r\n---\r\n--\r\n---x-");
  EXPECT_EQ(got.Parts[1].Data, "--");
}

// Records the data and then reports a failure, so a test can see both what reached the sink and
// how the parser reacts.
class FailingSink : public RecordingSink {
 public:
  Result<void> OnPartData(std::string_view data) override {
    Result<void> recorded = RecordingSink::OnPartData(data);
    (void)recorded;  // Always succeeds.
    return MakeError("disk full");
  }
};

TEST(MultipartParserTest, StopsOnTheSinksFailure) {
  FailingSink sink;
  MultipartParser parser("B", sink);
  // The input holds two complete parts in one Feed, but the failure on "data" stops the parser
  // before the second part begins, so one part is recorded.
  Result<void> fed = parser.Feed("--B\r\n\r\ndata\r\n--B\r\n\r\nmore\r\n--B--");
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().Message, "disk full");
  EXPECT_EQ(sink.parts.size(), 1u);
  Result<void> finished = parser.Finish();
  ASSERT_FALSE(finished);
  // The sink's message comes back as it was, without the "malformed multipart body" prefix, and
  // Finish repeats it.
  EXPECT_EQ(finished.error().Message, "disk full");
}

TEST(BoundaryFromContentTypeTest, AcceptsOnlyFormDataWithAValidBoundary) {
  struct Case {
    std::string In;
    std::string Want;  // Empty: refused.
  };
  // The media type and the parameter name are matched ignoring case, and quotes around the value
  // are removed. A boundary may have 1 to 70 characters, so 70 pass and 71 are refused. A space is
  // allowed inside but not at the end, a control byte is refused, and a second boundary parameter
  // makes the whole value invalid.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;BOUNDARY=\"a b'()+_,-./:=?\"", "a b'()+_,-./:=?"},
      {"multipart/form-data; charset=utf-8; boundary=----WebKitFormBoundaryx7",
       "----WebKitFormBoundaryx7"},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), ""},
      {"multipart/form-data; boundary=\"\"", ""},
      {"multipart/form-data; boundary=\"ends with space \"", ""},
      {"multipart/form-data; boundary=\"bad\x01\"", ""},
      {"multipart/form-data", ""},
      {"multipart/mixed; boundary=abc", ""},
      {"application/json", ""},
      {"", ""},
      {"multipart/form-data; boundary=a; boundary=b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    Result<std::string> got = BoundaryFromContentType(c.In);
    if (c.Want.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.Want);
    }
  }
}

}  // namespace
}  // namespace corvane::http
