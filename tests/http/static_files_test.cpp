/*
 * Exercises the static file handlers over a real temporary directory tree, checking status,
 * headers and body of the answers. The fixture writes the tree, builds the handlers on its "dist"
 * directory and sends requests through one helper, which tries the in-memory path first and falls
 * back to the full handler. A counter of in-memory answers, kept in the fixture, lets tests prove
 * which path was taken, so the order of requests within a test matters. The last test needs no
 * files and checks only the formatting and parsing of HTTP dates.
 */
#include "http/static_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace corvane::http {
namespace {

// GoogleTest builds a fresh fixture for each test, so a test may rewrite or delete files without
// affecting the others, and the counter starts at zero each time.
class StaticFilesTest : public ::testing::Test {
 protected:
  // The served root is "dist", so outside.txt is a real, readable file one level above it. A
  // request that escaped the root would return "secret" rather than fail for lack of a file.
  StaticFilesTest() {
    dir_.Write("outside.txt", "secret");
    dir_.Write("dist/index.html", "<!doctype html><p>home");
    dir_.Write("dist/app.js", "console.log(1)");
    // The explicit length is needed because the data starts with a zero byte; built from the bare
    // literal, the string would be empty.
    dir_.Write("dist/data.bin", std::string("\x00\x01\x02", 3));
    dir_.Write("dist/noext", "plain words");
    dir_.Write("dist/page", "<html><body>x</body></html>");
    dir_.Write("dist/digits.txt", "0123456789");
    dir_.Write("dist/sub/index.html", "sub home");
    dir_.MakeDir("dist/empty");
    // The link's name lies inside the root while its target lies outside, so checking the name
    // alone would not catch it.
    EXPECT_EQ(::symlink(dir_.Join("outside.txt").c_str(), dir_.Join("dist/link.txt").c_str()), 0);
    handlers_ = StaticFiles(dir_.Join("dist"));
  }

  // Plays the router's part: it fills in the request and puts the decoded path in the "*"
  // parameter, then returns one finished answer whichever path produced it. The path must not be
  // empty, since substr(1) throws on an empty string, and it normally starts with "/".
  Answer get(std::string path, Headers headers = {}, std::string method = "GET") {
    Request req;
    req.Method = method;
    req.Path = path;
    req.Header = std::move(headers);
    // The router hands over the decoded rest of the path after the first "/".
    std::string rest = path.substr(1);
    std::string decoded;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%' && i + 2 < rest.size() + 1) {
        // Turns the two hex digits after "%" into one byte, so "%2e" becomes "." and "%00" a real
        // zero byte inside the string. stoi throws when no hex digit follows, so escapes in test
        // paths must be well formed.
        decoded.push_back(static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        decoded.push_back(rest[i]);
      }
    }
    req.Params = {{"*", decoded}};
    // A file once read is answered from memory: every case runs through whichever path the
    // route takes, and both must answer alike.
    if (std::optional<Answer> quick = handlers_.Inline(req)) {
      // Counted only when Inline gave an answer; a request that falls through to Handle leaves the
      // counter alone.
      ++inlineAnswers_;
      // An in-memory answer may carry its content through SharedBody, and then Body must be empty.
      // Copying the content into Body lets tests compare answers from both paths in the same way.
      if (quick->SharedBody) {
        EXPECT_EQ(quick->Body, "");
        quick->Body = *quick->SharedBody;
      }
      return *quick;
    }
    // Handle yields either an answer or an error. Errors are rendered here as the default error
    // answer, which is why tests can compare the JSON text of a 404 or 416.
    Outcome outcome = handlers_.Handle(req);
    return outcome.IsAnswer() ? outcome.GetAnswer() : DefaultErrorAnswer(req, outcome.GetError());
  }

  // Gives the file's modification time in the form the date headers use. Fractions of a second are
  // dropped, as an HTTP date holds whole seconds only. Call it before the test changes the file,
  // or it will report the new time.
  std::string modified() const {
    struct stat st;
    ::stat(dir_.Join("dist/digits.txt").c_str(), &st);
    return FormatHttpDate(st.st_mtim.tv_sec);
  }

  // Declared before handlers_, so it is destroyed after them.
  testing::TempDir dir_;
  Handlers handlers_;
  int inlineAnswers_ = 0;
};

TEST_F(StaticFilesTest, ServesFilesWithTypes) {
  struct Case {
    std::string Path;
    std::string Type;
    std::string Body;
  };
  // The names "noext" and "page" both lack an extension yet expect different types, so there the
  // content decides. In "/a/../app.js" the directory "a" does not exist; the path still works
  // because the ".." is resolved in the name, not on disk.
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "<!doctype html><p>home"},
      {"/index.html", "text/html; charset=utf-8", "<!doctype html><p>home"},
      {"/app.js", "text/javascript; charset=utf-8", "console.log(1)"},
      {"/sub/", "text/html; charset=utf-8", "sub home"},
      {"/noext", "text/plain; charset=utf-8", "plain words"},
      {"/page", "text/html; charset=utf-8", "<html><body>x</body></html>"},
      {"/data.bin", "application/octet-stream", std::string("\x00\x01\x02", 3)},
      {"/a/../app.js", "text/javascript; charset=utf-8", "console.log(1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    Answer a = get(c.Path);
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Header.Value("Content-Type"), c.Type);
    EXPECT_EQ(a.Body, c.Body);
    EXPECT_FALSE(a.Header.Value("Last-Modified").empty());
    EXPECT_FALSE(a.Header.Value("ETag").empty());
  }
}

// Mixes plain and encoded climbs, a link leading out, embedded zero bytes, a missing file and a
// directory without an index. All must give the same 404 and body, so the answer does not reveal
// which of these reasons applied.
TEST_F(StaticFilesTest, NothingOutsideTheRoot) {
  const char* paths[] = {"/../outside.txt",
                         "/..%2foutside.txt",
                         "/%2e%2e/outside.txt",
                         "/sub/../../outside.txt",
                         "/link.txt",
                         "/..%00",
                         "/index.html%00.js",
                         "/missing",
                         "/empty/",
                         "/%2e%2e%2f%2e%2e%2fetc%2fpasswd"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    Answer a = get(path);
    EXPECT_EQ(a.Status, 404);
    EXPECT_EQ(a.Body, "{\"message\":\"Not Found\"}\n");
  }
}

// In "/sub/../../app.js" the first ".." cancels "sub" and the second climbs above the root, so the
// answer is 404 although dist/app.js exists.
TEST_F(StaticFilesTest, NamesThatClimbAboveTheRootNameNothing) {
  // Cleaning keeps a ".." that would leave the directory, and such a name is not served, even
  // when the file it lands on after dropping the ".." exists inside the root.
  const char* paths[] = {"/../index.html", "/sub/../../app.js", "/%2e%2e/app.js",
                         "/..%2fsub%2findex.html", "/a/../../../digits.txt"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    Answer a = get(path);
    EXPECT_EQ(a.Status, 404);
    EXPECT_EQ(a.Body, "{\"message\":\"Not Found\"}\n");
  }
  // A ".." that stays inside is cleaned away.
  EXPECT_EQ(get("/sub/../digits.txt").Status, 200);
}

TEST_F(StaticFilesTest, DirectoryWithoutSlashRedirects) {
  Answer a = get("/sub");
  EXPECT_EQ(a.Status, 301);
  EXPECT_EQ(a.Header.Value("Location"), "/sub/");
  // A path that starts with two slashes must not become a link to another host.
  Answer b = get("//sub");
  EXPECT_EQ(b.Status, 301);
  EXPECT_EQ(b.Header.Value("Location"), "/sub/");
}

TEST_F(StaticFilesTest, Conditionals) {
  // An unconditional request comes first because the table needs the file's current ETag.
  Answer full = get("/digits.txt");
  std::string etag(full.Header.Value("ETag"));
  std::string lastModified = modified();
  struct Case {
    std::string_view Name;
    std::string Header;
    std::string Value;
    int Status;
  };
  const Case cases[] = {
      {"If-Modified-Since equal", "If-Modified-Since", lastModified, 304},
      {"If-Modified-Since later", "If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT", 304},
      {"If-Modified-Since earlier", "If-Modified-Since", "Thu, 01 Jan 1970 00:00:01 GMT", 200},
      {"If-Modified-Since not a date", "If-Modified-Since", "yesterday", 200},
      {"If-Unmodified-Since earlier", "If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:01 GMT", 412},
      {"If-Unmodified-Since equal", "If-Unmodified-Since", lastModified, 200},
      {"If-None-Match same", "If-None-Match", etag, 304},
      {"If-None-Match weak same", "If-None-Match", "W/" + etag, 304},
      {"If-None-Match star", "If-None-Match", "*", 304},
      {"If-None-Match other", "If-None-Match", "\"other\"", 200},
      {"If-Match other", "If-Match", "\"other\"", 412},
      {"If-Match same", "If-Match", etag, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Headers h;
    h.Add(c.Header, c.Value);
    Answer a = get("/digits.txt", h);
    EXPECT_EQ(a.Status, c.Status);
    if (c.Status == 304) {
      EXPECT_EQ(a.Body, "");
      EXPECT_FALSE(a.Header.Has("Content-Type"));
    }
  }
  // If-None-Match overrides If-Modified-Since.
  Headers h;
  // The date alone would give 304, as the first row of the table shows, so a 200 here proves it
  // was ignored once the tag failed to match.
  h.Add("If-None-Match", "\"other\"");
  h.Add("If-Modified-Since", lastModified);
  EXPECT_EQ(get("/digits.txt", h).Status, 200);
}

TEST_F(StaticFilesTest, Ranges) {
  struct Case {
    std::string Range;
    int Status;
    std::string Body;
    std::string ContentRange;
  };
  // The file has 10 bytes, at offsets 0 to 9. "bytes=-3" means the last three, so it starts at 10
  // - 3 = 7, and an end of 100 is cut to 9. "bytes=10-" starts past the last byte and "bytes=-0"
  // selects nothing, hence 416. Reversed, malformed or foreign-unit ranges are ignored and give
  // the whole file, as does the pair that asks for all of it twice.
  const Case cases[] = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", 416, "{\"message\":\"Requested Range Not Satisfiable\"}\n", "bytes */10"},
      {"bytes=-0", 416, "{\"message\":\"Requested Range Not Satisfiable\"}\n", "bytes */10"},
      {"bytes=5-2", 200, "0123456789", ""},
      {"items=1-2", 200, "0123456789", ""},
      {"bytes=abc", 200, "0123456789", ""},
      {"bytes=0-9,0-9", 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Range);
    Headers h;
    h.Add("Range", c.Range);
    Answer a = get("/digits.txt", h);
    EXPECT_EQ(a.Status, c.Status);
    EXPECT_EQ(a.Body, c.Body);
    EXPECT_EQ(a.Header.Value("Content-Range"), c.ContentRange);
  }
}

TEST_F(StaticFilesTest, MultipleRanges) {
  Headers h;
  h.Add("Range", "bytes=0-1, 5-6");
  Answer a = get("/digits.txt", h);
  // Fatal, since the boundary used below is cut out of this answer's headers.
  ASSERT_EQ(a.Status, 206);
  std::string type(a.Header.Value("Content-Type"));
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  // The handler chooses the boundary, so the expected body is built from the value announced in
  // the header.
  std::string boundary = type.substr(type.find('=') + 1);
  // Each part repeats the file's own type and names its slice, "01" for 0-1 and "56" for 5-6. The
  // closing delimiter carries two extra dashes.
  EXPECT_EQ(a.Body, "--" + boundary +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes "
                        "0-1/10\r\n\r\n01\r\n--" +
                        boundary +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes "
                        "5-6/10\r\n\r\n56\r\n--" +
                        boundary + "--\r\n");
}

TEST_F(StaticFilesTest, IfRange) {
  Answer full = get("/digits.txt");
  std::string etag(full.Header.Value("ETag"));
  struct Case {
    std::string_view Name;
    std::string IfRange;
    int Status;
  };
  // A validator that matches lets the range through as 206; otherwise the range is dropped and the
  // full file comes with 200. A weak tag fails even when its text is the same, unlike in
  // If-None-Match above.
  const Case cases[] = {
      {"same tag", etag, 206},
      {"other tag", "\"other\"", 200},
      {"weak tag never matches", "W/" + etag, 200},
      {"same date", modified(), 206},
      {"other date", "Thu, 01 Jan 1970 00:00:01 GMT", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Headers h;
    h.Add("Range", "bytes=0-0");
    h.Add("If-Range", c.IfRange);
    EXPECT_EQ(get("/digits.txt", h).Status, c.Status);
  }
}

TEST_F(StaticFilesTest, FilesReadBeforeAreAnsweredFromMemoryWhileUnchanged) {
  EXPECT_EQ(get("/digits.txt").Body, "0123456789");
  EXPECT_EQ(inlineAnswers_, 0);
  EXPECT_EQ(get("/digits.txt").Body, "0123456789");
  // HEAD is answered from the entry that the GET left behind.
  EXPECT_EQ(get("/digits.txt", {}, "HEAD").Status, 200);
  EXPECT_EQ(inlineAnswers_, 2);

  // A changed file is read again, and its new content is then kept.
  dir_.Write("dist/digits.txt", "changed");
  EXPECT_EQ(get("/digits.txt").Body, "changed");
  EXPECT_EQ(inlineAnswers_, 2);
  EXPECT_EQ(get("/digits.txt").Body, "changed");
  EXPECT_EQ(inlineAnswers_, 3);

  // A removed file is gone at once.
  ASSERT_EQ(::unlink(dir_.Join("dist/digits.txt").c_str()), 0);
  EXPECT_EQ(get("/digits.txt").Status, 404);

  // A directory's index answers its name with "/" from memory; without it, still a redirect.
  EXPECT_EQ(get("/sub/").Body, "sub home");
  EXPECT_EQ(get("/sub/").Body, "sub home");
  EXPECT_EQ(get("/sub").Status, 301);
  // Of the four requests since the count was 3, just one adds to it: the second "/sub/". The 404,
  // the first read of the index and the redirect all go through Handle.
  EXPECT_EQ(inlineAnswers_, 4);

  // A name that leads outside never reaches memory, whatever was read before.
  EXPECT_EQ(get("/../digits.txt").Status, 404);
  EXPECT_EQ(get("/link.txt").Status, 404);
  EXPECT_EQ(get("/link.txt").Status, 404);
  EXPECT_EQ(inlineAnswers_, 4);
}

TEST_F(StaticFilesTest, HashedAssetsAreKeptForGoodAndOtherFilesRevalidated) {
  dir_.Write("dist/assets/index-rkslPD8v.js", "hashed");
  dir_.Write("dist/assets/index-THTX_o4p.css", "hashed");
  dir_.Write("dist/assets/logo.svg", "<svg/>");
  dir_.Write("dist/assets/short-abc.js", "not a hash");
  dir_.Write("dist/other/index-rkslPD8v.js", "not an asset");
  struct Case {
    std::string Path;
    std::string CacheControl;
  };
  const std::string forGood = "public, max-age=31536000, immutable";
  // The two long-lived names lie under "assets" and end in a dash and eight characters before the
  // extension. The others each miss something: "logo" has no such ending, "abc" is too short, and
  // the copy under "other" is in the wrong directory. The lifetime of 31536000 seconds is 365
  // days.
  const Case cases[] = {
      {"/assets/index-rkslPD8v.js", forGood},
      {"/assets/index-THTX_o4p.css", forGood},
      {"/", "no-cache"},
      {"/index.html", "no-cache"},
      {"/assets/logo.svg", "no-cache"},
      {"/assets/short-abc.js", "no-cache"},
      {"/other/index-rkslPD8v.js", "no-cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    for (int i = 0; i < 2; ++i) {  // Read, then from memory.
      Answer a = get(c.Path);
      EXPECT_EQ(a.Status, 200);
      EXPECT_EQ(a.Header.Value("Cache-Control"), c.CacheControl);
    }
    // A revalidation answers 304 with the same rule.
    Answer full = get(c.Path);
    Headers h;
    h.Add("If-None-Match", std::string(full.Header.Value("ETag")));
    Answer again = get(c.Path, h);
    EXPECT_EQ(again.Status, 304);
    EXPECT_EQ(again.Header.Value("Cache-Control"), c.CacheControl);
  }
}

// Copies compressed at build time ("name.br", "name.gz") are sent when the request accepts their
// coding, as another representation (its own ETag, Vary on every answer of the file); identity
// otherwise, for ranges, and where a copy cannot stand for its file.
TEST_F(StaticFilesTest, CompressedCopiesWhereTheRequestAcceptsThem) {
  const std::string css(300, 'c');
  // Written before its copies so that they are not older than it, and 300 bytes long so that the
  // 7-byte copies are smaller. Either condition failing would rule the copies out.
  dir_.Write("dist/app.css", css);
  dir_.Write("dist/app.css.br", "BR copy");
  dir_.Write("dist/app.css.gz", "GZ copy");
  struct Case {
    std::optional<std::string> Accept;
    std::string Coding;  // "" for identity.
  };
  // The higher weight wins, and on a tie br is preferred over gzip. A weight of zero forbids a
  // coding, and "*" covers those not named, so "br;q=0, *" gives gzip. Names and the "q" ignore
  // case, and a coding with an invalid weight such as "bad" or 1.5 is not used.
  const Case cases[] = {
      {std::nullopt, ""},
      {"gzip", "gzip"},
      {"br", "br"},
      {"gzip, deflate, br", "br"},
      {"gzip;q=1, br;q=0.5", "gzip"},
      {"br;q=0", ""},
      {"br;q=0.000, gzip;q=0", ""},
      {"*", "br"},
      {"*;q=0", ""},
      {"br;q=0, *", "gzip"},
      {"x-gzip", "gzip"},
      {" GZip ; Q=0.5 ", "gzip"},
      {"gzip;q=0.001", "gzip"},
      {"gzip;q=bad, br;q=1.5", ""},
      {"identity", ""},
      {"deflate", ""},
      {"", ""},
  };
  std::set<std::string> tags;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Accept.value_or("(none)"));
    Headers h;
    if (c.Accept) h.Add("Accept-Encoding", *c.Accept);
    for (int i = 0; i < 2; ++i) {  // Read, then from memory.
      Answer a = get("/app.css", h);
      EXPECT_EQ(a.Status, 200);
      EXPECT_EQ(a.Header.Value("Content-Type"), "text/css; charset=utf-8");
      EXPECT_EQ(a.Header.Value("Vary"), "Accept-Encoding");
      EXPECT_EQ(a.Header.Value("Content-Encoding"), c.Coding);
      EXPECT_EQ(a.Body, c.Coding == "br" ? "BR copy" : c.Coding == "gzip" ? "GZ copy" : css);
      // Both rounds of every case feed the set, so a tag that differed between the disk and memory
      // answers would raise the size above three.
      tags.insert(std::string(a.Header.Value("ETag")));
    }
  }
  EXPECT_EQ(tags.size(), 3u) << "one entity tag per representation";
  EXPECT_GT(inlineAnswers_, 0);

  Headers br;
  br.Add("Accept-Encoding", "br, gzip");
  // A range is served from the file itself.
  Headers range = br;
  range.Add("Range", "bytes=0-9");
  Answer part = get("/app.css", range);
  EXPECT_EQ(part.Status, 206);
  EXPECT_EQ(part.Header.Value("Content-Encoding"), "");
  EXPECT_EQ(part.Body, css.substr(0, 10));
  // A revalidation holds for the representation it names.
  Headers again = br;
  again.Add("If-None-Match", std::string(get("/app.css", br).Header.Value("ETag")));
  EXPECT_EQ(get("/app.css", again).Status, 304);
  // The tag still names the br copy while the request now accepts only gzip, so the gzip copy is
  // sent in full instead of a 304.
  again.Set("Accept-Encoding", "gzip");
  EXPECT_EQ(get("/app.css", again).Body, "GZ copy");

  // A copy gone is noticed, from memory too.
  ASSERT_EQ(::unlink(dir_.Join("dist/app.css.br").c_str()), 0);
  EXPECT_EQ(get("/app.css", br).Body, "GZ copy");
  EXPECT_EQ(get("/app.css", br).Body, "GZ copy");

  // Copies that cannot stand for their file: older than it, not smaller, a symbolic link (which
  // could lead out of the root). A file without copies does not vary.
  dir_.Write("dist/old.js.gz", "old copy");
  // Sets access and modification time alike to a moment in 2001. The 8-byte copy is smaller than
  // old.js, so its age is what rules it out.
  const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Join("dist/old.js.gz").c_str(), past, 0), 0);
  dir_.Write("dist/old.js", "the newer file itself");
  dir_.Write("dist/big.js", "small");
  dir_.Write("dist/big.js.gz", "larger than the file");
  dir_.Write("dist/linked.js", "a file with a linked copy");
  ASSERT_EQ(::symlink(dir_.Join("outside.txt").c_str(), dir_.Join("dist/linked.js.gz").c_str()), 0);
  // The request accepts gzip, so each ".gz" copy would be a candidate if it qualified. The last
  // path, "/app.js", has no copies at all and serves as the plain case.
  for (const char* path : {"/old.js", "/big.js", "/linked.js", "/app.js"}) {
    SCOPED_TRACE(path);
    Answer a = get(path, br);
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Header.Value("Content-Encoding"), "");
    EXPECT_NE(a.Body, "secret");
    EXPECT_FALSE(a.Header.Has("Vary"));
  }
}

// Dates are written in one form but read in three: the current one, the older one with a full
// weekday and two-digit year, where 94 means 1994, and the C asctime form with a space-padded day.
// All three name the same second.
TEST(HttpDateTest, FormatsAndParses) {
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(text);
    std::optional<std::time_t> t = ParseHttpDate(text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, 784111777);
  }
  EXPECT_FALSE(ParseHttpDate("not a date").has_value());
}

}  // namespace
}  // namespace corvane::http
