/*
 * Runs a real Service on a loopback port and checks what clients see over TCP: HTTP answers,
 * limits and timeouts, uploads, Host and Origin checks, WebSocket traffic and shutdown. A fixture
 * registers the routes, then each test sets its options, calls start and talks to the port through
 * the client helpers or a raw socket. Handlers and callbacks run outside the test thread and
 * record what they saw in fixture fields, which a mutex or atomics protect. Tests poll those
 * fields where the server acts in its own time. The last tests skip the fixture and check only how
 * listen addresses are resolved and refused.
 */
#include "http/service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "http/bind.h"
#include "http/static_files.h"
#include "support/fs.h"
#include "support/http_client.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"
#include "support/test_matchers.h"
#include "support/ws_client.h"

namespace corvane::http {
namespace {

using testing::HttpClient;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::WsClient;
using testing::WsOptions;

// A Service on 127.0.0.1:0 with a small route table of its own.
class ServiceTest : public ::testing::Test {
 protected:
  // Registers the routes but starts nothing, so a test can still add its own route or choose
  // options before it calls start.
  void SetUp() override {
    router_.Get("/hello", [](const Request& req) -> Outcome {
      nlohmann::ordered_json body;
      body["hello"] = "world";
      return Json(req, 200, body);
    });
    router_.Post("/bind", [](const Request& req) -> Outcome {
      std::string name;
      // BindJson yields an error only when binding fails, and that error becomes the answer. With
      // an empty body nothing is bound and name stays empty, which gives a 201 with an empty name.
      if (auto error = BindJson(req, {{"name", &name}})) return *error;
      nlohmann::ordered_json body;
      body["name"] = name;
      return Json(req, 201, body);
    });
    // The error has no status, so the client gets a 500 with the generic message; the words "disk
    // full" must not show up in the body.
    router_.Post("/fail", [](const Request&) -> Outcome { return MakeError("disk full"); });
    router_.Put("/empty", [](const Request&) -> Outcome { return Empty(); });
    router_.Get("/block", [this](const Request&) -> Outcome {
      // Set before the wait, so a test that sees the flag knows the handler is occupied and will
      // stay so until the promise is fulfilled.
      blockEntered_.store(true);
      released_.wait();
      return Text(200, "released");
    });
    router_.Get("/large", [](const Request&) -> Outcome {
      // 16 MiB, far more than the socket buffers take, so the write stalls when the peer does not
      // read.
      return Text(200, std::string(16u << 20, 'L'), "application/octet-stream");
    });
    router_.Upload("POST", "/upload", [this](const Request& req) -> Outcome {
      // The handler runs on a thread of the service while the test reads the same fields, hence
      // the lock.
      std::lock_guard<std::mutex> lock(mu_);
      uploadPath_ = req.BodyFile;
      struct stat st;
      std::string dir = req.BodyFile.substr(0, req.BodyFile.rfind('/'));
      // Keeps just the permission bits. A failed stat gives 0, which cannot pass for the 0700 the
      // test expects.
      uploadDirMode_ = ::stat(dir.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
      // The file has to be read here, during the handler, because it is gone once the client has
      // its answer.
      Result<std::string> content = ReadFile(req.BodyFile);
      // Recorded to show that an upload arrives by file alone: the tests expect this to be empty.
      uploadBody_ = req.Body;
      return Text(200, content ? *content : "<unreadable>");
    });
    router_.WebSocket("/ws/:id", [this](const Request& req) {
      WsCallbacks callbacks;
      // Copied out of the request and captured by value, as Opened runs after this function has
      // returned.
      std::string id = req.Param("id");
      callbacks.Opened = [this, id](const std::shared_ptr<WsConnection>& conn) {
        std::lock_guard<std::mutex> lock(mu_);
        opened_.push_back(id);
        conn_ = conn;
      };
      // The lock covers the record only and is released before Send, so the connection's own work
      // is not done under the fixture's mutex.
      callbacks.Received = [this](WsConnection& conn, std::string message) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          received_.push_back(message);
        }
        conn.Send(std::make_shared<const std::string>("echo:" + message));
      };
      callbacks.Closed = [this](WsConnection&) { closed_.fetch_add(1); };
      return callbacks;
    });
    // A future can be taken from a promise once, so it is turned into a shared one that several
    // handler calls may wait on. It has to be in place before start, since /block reads it from
    // another thread.
    released_ = release_.get_future().share();
  }

  // Runs even after a failed assertion. A handler still in /block is released first, so that it is
  // not left waiting while the service stops; the flag prevents a second set_value, which would
  // throw. The explicit Stop matters because members are destroyed in reverse order: mu_ and the
  // recorded fields would go before service_, while callbacks could still use them.
  void TearDown() override {
    if (!releasedOnce_) release_.set_value();
    if (service_) service_->Stop();
  }

  // Port 0 lets the kernel pick a free port, and Listen returns the one it got. HostName is
  // overwritten whatever the caller passed, as the Host checks rely on "devbox". A second call
  // replaces the earlier service, so stop that one first.
  void start(ServiceOptions options = {}) {
    options.HostName = "devbox";
    service_ = std::make_unique<Service>(router_, options);
    Result<int> port = service_->Listen("127.0.0.1:0");
    ASSERT_OK(port);
    port_ = *port;
    service_->Start();
  }

  // The connection the WebSocket route last opened, once it is open.
  std::shared_ptr<WsConnection> openedConnection() {
    bool open = testing::WaitUntil([this] {
      std::lock_guard<std::mutex> lock(mu_);
      return conn_ != nullptr;
    });
    // Locked again to copy the pointer, since the wait gave up the mutex after its last look. Null
    // means that no connection opened in time.
    std::lock_guard<std::mutex> lock(mu_);
    return open ? conn_ : nullptr;
  }

  // Call at most once in a test: fulfilling the promise again would throw. The flag tells TearDown
  // that it is done.
  void releaseBlocked() {
    releasedOnce_ = true;
    release_.set_value();
  }

  Router router_;
  std::unique_ptr<Service> service_;
  int port_ = 0;
  std::promise<void> release_;
  std::shared_future<void> released_;
  bool releasedOnce_ = false;
  std::atomic<bool> blockEntered_{false};

  // Guards the fields from here through conn_. closed_ is atomic instead, so tests can poll it
  // without the lock.
  std::mutex mu_;
  std::string uploadPath_;
  unsigned uploadDirMode_ = 0;
  std::string uploadBody_;
  std::vector<std::string> opened_;
  std::vector<std::string> received_;
  std::shared_ptr<WsConnection> conn_;
  std::atomic<int> closed_{0};
};

TEST_F(ServiceTest, KeepAliveAndHttp10) {
  start();
  HttpClient client(port_);
  for (int i = 0; i < 3; ++i) {
    // The pretty query parameter switches to indented JSON; the HTTP/1.0 request below leaves it
    // out and gets the compact form. Three rounds on one client show that the connection stays
    // usable after an answer.
    Result<HttpResponse> r = client.Get("/hello?pretty");
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, "{\n  \"hello\": \"world\"\n}\n");
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    EXPECT_TRUE(r->KeepAlive);
  }
  HttpClient old(port_);
  // Version 10 stands for HTTP/1.0, where a connection closes after the answer unless the client
  // asks to keep it. The next request does ask.
  Result<HttpResponse> r = old.Send(HttpRequest{.Target = "/hello", .Version = 10});
  ASSERT_OK(r);
  EXPECT_EQ(r->Version, 10);
  EXPECT_EQ(r->Body, "{\"hello\":\"world\"}\n");
  EXPECT_FALSE(r->KeepAlive);
  EXPECT_TRUE(old.PeerClosed());
  Result<HttpResponse> kept = old.Send(
      HttpRequest{.Target = "/hello", .Headers = {{"Connection", "keep-alive"}}, .Version = 10});
  ASSERT_OK(kept);
  EXPECT_TRUE(kept->KeepAlive);
}

TEST_F(ServiceTest, MethodsNotFoundAndHead) {
  start();
  HttpClient client(port_);
  struct Case {
    std::string_view Name;
    std::string Method;
    std::string Target;
    int Status;
    std::string Body;
    std::string Allow;
  };
  // An absent header reads as empty, so an empty Allow also checks that no such header is sent.
  // The two misses differ by path: /hello exists for GET and gives 405 with a list, /nothing
  // exists for no method and gives 404.
  const Case cases[] = {
      {"405", "DELETE", "/hello", 405, "{\"message\":\"Method Not Allowed\"}\n",
       "GET, HEAD, OPTIONS"},
      {"OPTIONS", "OPTIONS", "/bind", 204, "", "OPTIONS, POST"},
      {"404", "GET", "/nothing", 404, "{\"message\":\"Not Found\"}\n", ""},
      {"HEAD", "HEAD", "/hello", 200, "", ""},
      {"error without status", "POST", "/fail", 500, "{\"message\":\"Internal Server Error\"}\n",
       ""},
      {"empty 200", "PUT", "/empty", 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<HttpResponse> r = client.Send(HttpRequest{.Method = c.Method, .Target = c.Target});
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, c.Status);
    EXPECT_EQ(r->Body, c.Body);
    EXPECT_EQ(r->Header("Allow"), c.Allow);
  }
  Result<HttpResponse> head = client.Send(HttpRequest{.Method = "HEAD", .Target = "/hello"});
  ASSERT_OK(head);
  // HEAD reports the length GET would have: {"hello":"world"} is 17 bytes and the newline makes
  // 18.
  EXPECT_EQ(head->Header("Content-Length"), "18");
}

// A compressed copy goes out with its own length and coding; HEAD tells the same length; a
// request that does not accept the coding gets the file itself.
TEST_F(ServiceTest, CompressedStaticFilesThroughTheLayer) {
  testing::TempDir dir;
  const std::string js(5000, 'j');
  dir.Write("app.js", js);
  // Not real gzip data. Its 40 bytes are served as they stand, which proves that the copy on disk
  // is used rather than something compressed on the fly.
  dir.Write("app.js.gz", std::string(40, 'z'));
  // Has to come before start, like every route a test adds to the fixture's table.
  router_.Get("/*", StaticFiles(dir.Path()));
  start();
  HttpClient client(port_);
  struct Case {
    std::string Method;
    std::string Accept;
    std::string Length;
    std::string Coding;
  };
  // With no .br file present, "gzip, br" falls to gzip. A q of 0 refuses the coding, so the 5000
  // plain bytes go out. The repeated GET checks that a second answer equals the first.
  const Case cases[] = {
      {"GET", "gzip, br", "40", "gzip"},  {"GET", "gzip, br", "40", "gzip"},
      {"HEAD", "gzip, br", "40", "gzip"}, {"GET", "gzip;q=0", "5000", ""},
      {"HEAD", "gzip;q=0", "5000", ""},   {"GET", "identity", "5000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Accept);
    Result<HttpResponse> r = client.Send(HttpRequest{
        .Method = c.Method, .Target = "/app.js", .Headers = {{"Accept-Encoding", c.Accept}}});
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Header("Content-Length"), c.Length);
    EXPECT_EQ(r->Header("Content-Encoding"), c.Coding);
    // Expected on the plain answers too: a cache must know that the choice depended on
    // Accept-Encoding even when no coding was applied.
    EXPECT_EQ(r->Header("Vary"), "Accept-Encoding");
    if (c.Method == "GET") {
      EXPECT_EQ(r->Body, c.Coding.empty() ? js : std::string(40, 'z'));
    }
    EXPECT_TRUE(r->KeepAlive);
  }
}

// Sends `requests` on one fresh connection and reads until the server closes it (or 10 s pass),
// with every Date value replaced by "D".
std::string exchangeUntilClosed(int port, const std::string& requests) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds each recv, so a server that fails to close ends the loop with an error after 10 s
  // instead of hanging the test. What arrived so far is still returned and compared.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::send(fd, requests.data(), requests.size(), 0), static_cast<ssize_t>(requests.size()));
  std::string out;
  char buf[16384];
  // Ends on 0, when the server has closed, and on a negative result, such as the timeout.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) out.append(buf, n);
  ::close(fd);
  // The pattern is 8 bytes long, so adding 8 moves to the start of the value, which is replaced up
  // to its line end. The search then goes on from the new "D", which covers every answer in a
  // pipelined reply. A fixed value makes the byte comparison independent of the clock.
  for (std::size_t at = 0; (at = out.find("\r\nDate: ", at)) != std::string::npos;) {
    at += 8;
    out.replace(at, out.find("\r\n", at) - at, "D");
  }
  return out;
}

// Static answers on the wire, byte for byte, pipelined on one connection: the first read of the
// file and the answers from memory, HEAD, revalidation, both compressed copies, a range, HTTP/1.0
// kept alive, and the close the last request asks for.
TEST_F(ServiceTest, StaticAnswersOnTheWireByteForByte) {
  testing::TempDir dir;
  const std::string js(5000, 'j');
  dir.Write("app.js", js);
  dir.Write("app.js.gz", std::string(40, 'z'));
  dir.Write("app.js.br", std::string(30, 'b'));
  router_.Get("/*", StaticFiles(dir.Path()));
  start();
  // Fetched on its own because Last-Modified and ETag depend on the file just written and cannot
  // be spelled out in the expected text.
  Result<HttpResponse> first = HttpClient(port_).Get("/app.js");
  ASSERT_OK(first);
  const std::string etag = first->Header("ETag");
  // Drops the closing quote so that a coding can be added inside the quotes: with an ETag of
  // "abc", the gzip copy is expected to carry "abc-gzip". Each representation thus has a tag of
  // its own.
  const std::string tagged = etag.substr(0, etag.size() - 1);
  const std::string validators = "Last-Modified: " + first->Header("Last-Modified") +
                                 "\r\nETag: " + etag +
                                 "\r\nCache-Control: no-cache\r\nVary: Accept-Encoding\r\n";
  const std::string type = "Content-Type: text/javascript; charset=utf-8\r\n";
  // Stops before the blank line, so a step can append a Connection header or end the header block.
  // Its first 8 characters are "HTTP/1.1", which is why substr(8) turns it into an HTTP/1.0
  // answer.
  const std::string whole = "HTTP/1.1 200 OK\r\n" + validators + "Accept-Ranges: bytes\r\n" + type +
                            "Date: D\r\nContent-Length: 5000\r\n";
  // Header block of a compressed answer, blank line included. Unlike the plain one it has no
  // Accept-Ranges, and its length is that of the compressed copy.
  auto encoded = [&](const std::string& coding, std::size_t size) {
    return "HTTP/1.1 200 OK\r\nLast-Modified: " + first->Header("Last-Modified") +
           "\r\nETag: " + tagged + "-" + coding +
           "\"\r\nCache-Control: no-cache\r\nVary: Accept-Encoding\r\n" + type +
           "Content-Encoding: " + coding +
           "\r\nDate: D\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  };
  struct Step {
    std::string Request;
    std::string Answer;
  };
  const std::string host = "Host: 127.0.0.1\r\n";
  // The expected text fixes header order as well as content. A 304 has the validators but no type
  // or length, HEAD has the full length and no body, and the range 0-3 includes both ends, so it
  // is 4 bytes of 5000.
  const Step steps[] = {
      {"GET /app.js HTTP/1.1\r\n" + host + "\r\n", whole + "\r\n" + js},
      {"HEAD /app.js HTTP/1.1\r\n" + host + "\r\n", whole + "\r\n"},
      {"GET /app.js HTTP/1.1\r\n" + host + "If-None-Match: " + etag + "\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\n" + validators + "Date: D\r\n\r\n"},
      {"GET /app.js HTTP/1.1\r\n" + host + "Accept-Encoding: gzip, br\r\n\r\n",
       encoded("br", 30) + std::string(30, 'b')},
      {"GET /app.js HTTP/1.1\r\n" + host + "Accept-Encoding: gzip\r\n\r\n",
       encoded("gzip", 40) + std::string(40, 'z')},
      {"HEAD /app.js HTTP/1.1\r\n" + host + "Accept-Encoding: gzip\r\n\r\n", encoded("gzip", 40)},
      {"GET /app.js HTTP/1.1\r\n" + host + "Range: bytes=0-3\r\n\r\n",
       "HTTP/1.1 206 Partial Content\r\n" + validators + "Accept-Ranges: bytes\r\n" + type +
           "Content-Range: bytes 0-3/5000\r\nDate: D\r\nContent-Length: 4\r\n\r\njjjj"},
      {"GET /app.js HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0" + whole.substr(8) + "Connection: keep-alive\r\n\r\n" + js},
      {"GET /app.js HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       whole + "Connection: close\r\n\r\n" + js},
  };
  std::string requests, answers;
  for (const Step& step : steps) {
    requests += step.Request;
    answers += step.Answer;
  }
  // All requests go out in one send, and the answers must come back in the same order. Only the
  // last request asks for a close; without it the read would run into the timeout.
  EXPECT_EQ(exchangeUntilClosed(port_, requests), answers);
  // Each alone on a connection of its own, closed by the server after it.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Request);
    std::string request = step.Request;
    std::string answer = step.Answer;
    if (request.find("Connection:") == std::string::npos) {
      // The request ends with two line breaks, so inserting 2 bytes before its end puts the header
      // after the last one and ahead of the blank line.
      request.insert(request.size() - 2, "Connection: close\r\n");
      // Same place in the answer, but found from the front, because a body may follow the header
      // block.
      answer.insert(answer.find("\r\n\r\n") + 2, "Connection: close\r\n");
    } else if (request.find("HTTP/1.0") != std::string::npos) {
      // This step asks to be kept alive, which would leave the connection open. Without that
      // header HTTP/1.0 closes by itself, and the answer carries no Connection header either.
      request = "GET /app.js HTTP/1.0\r\n\r\n";
      answer = "HTTP/1.0" + whole.substr(8) + "\r\n" + js;
    }
    EXPECT_EQ(exchangeUntilClosed(port_, request), answer);
  }
}

TEST_F(ServiceTest, BodyBindingThroughTheLayer) {
  start();
  HttpClient client(port_);
  struct Case {
    std::string_view Name;
    std::string Body;
    std::string ContentType;
    int Status;
    std::string Answer;
  };
  // The key "Name" binds to "name", so case does not matter. The offset of 9 counts the bytes up
  // to the end of the wrong value: {"name": is 8 and the digit is the ninth.
  const Case cases[] = {
      {"bound", R"({"Name":"x"})", "application/json", 201, "{\"name\":\"x\"}\n"},
      {"empty body", "", "", 201, "{\"name\":\"\"}\n"},
      {"syntax", "{", "application/json", 400, "{\"message\":\"unexpected EOF\"}\n"},
      {"type", R"({"name":1})", "application/json", 400,
       "{\"message\":\"Unmarshal type error: expected=string, got=number, field=name, "
       "offset=9\"}\n"},
      {"media type", "name=x", "application/x-www-form-urlencoded", 415,
       "{\"message\":\"Unsupported Media Type\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<HttpResponse> r = client.Post("/bind", c.Body, c.ContentType);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, c.Status);
    EXPECT_EQ(r->Body, c.Answer);
  }
}

TEST_F(ServiceTest, OversizedBodyIs413) {
  ServiceOptions options;
  options.MaxBodyBytes = 1024;
  start(options);
  HttpClient client(port_);
  // 2048 bytes against a limit of 1024. The answer is about size although the body is not valid
  // JSON either, so the limit is applied before binding.
  Result<HttpResponse> r = client.Post("/bind", std::string(2048, ' '));
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 413);
  EXPECT_EQ(r->Body, "{\"message\":\"Request Entity Too Large\"}\n");
}

TEST_F(ServiceTest, MalformedRequestIs400) {
  start();
  HttpClient client(port_);
  Result<HttpResponse> r = client.SendRaw("NOT A REQUEST\r\n\r\n");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 400);
  // Here a broken escape refuses the whole request, whereas PercentDecode by itself leaves such
  // text as it is. A fresh client is used so the result does not depend on the connection that
  // sent garbage.
  Result<HttpResponse> bad = HttpClient(port_).Get("/hello%zz");
  ASSERT_OK(bad);
  EXPECT_EQ(bad->Status, 400);
}

TEST_F(ServiceTest, HandlersDoNotBlockOtherRequests) {
  start();
  // Launched on a thread of its own, since Get does not return until the handler is released.
  std::future<Result<HttpResponse>> blocked =
      std::async(std::launch::async, [this] { return HttpClient(port_).Get("/block"); });
  // Other requests are served while a handler blocks.
  for (int i = 0; i < 5; ++i) {
    Result<HttpResponse> r = HttpClient(port_).Get("/hello");
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 200);
  }
  // Has to come before get, which waits for the very answer this release allows.
  releaseBlocked();
  Result<HttpResponse> r = blocked.get();
  ASSERT_OK(r);
  EXPECT_EQ(r->Body, "released");
}

// A raw connection that sends `request` and then never reads, with a small receive buffer.
class SilentPeer {
 public:
  SilentPeer(int port, std::string_view request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, so the peer is offered a small receive window from the start and the
    // server's writes stall early.
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::send(fd_, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  }
  ~SilentPeer() { ::close(fd_); }

 private:
  int fd_ = -1;
};

TEST_F(ServiceTest, ConnectionsThatMakeNoProgressAreClosed) {
  ServiceOptions options;
  // One limit covers the four stalls below: waiting for a request, for the rest of a header, for
  // the rest of a body, and for a reader to take the answer.
  options.HttpIdleTimeout = std::chrono::milliseconds(300);
  start(options);
  ASSERT_EQ(service_->SessionCount(), 0u);

  // Idle between requests.
  HttpClient idle(port_);
  ASSERT_OK(idle.Get("/hello"));
  EXPECT_TRUE(idle.PeerClosed());

  // A request header that never ends.
  HttpClient slow(port_);
  Result<HttpResponse> partial = slow.SendRaw("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // The server closes without an answer here, so the client reports an end of stream rather than a
  // status.
  ASSERT_FALSE(partial.has_value());
  EXPECT_NE(partial.error().Message.find("end of stream"), std::string::npos)
      << partial.error().Message;

  // A body that stops arriving.
  HttpClient stalledBody(port_);
  // Announces 100 bytes but sends 8, so the server keeps waiting for a body that does not come.
  Result<HttpResponse> cut = stalledBody.SendRaw(
      "POST /bind HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{\"name\":");
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().Message.find("end of stream"), std::string::npos) << cut.error().Message;

  // A reader that stops reading a large answer.
  SilentPeer reader(port_, "GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The silent peer keeps its socket open until the test ends, so the count can reach zero only if
  // the server closes that session itself.
  EXPECT_TRUE(testing::WaitUntil([&] { return service_->SessionCount() == 0; }));
}

TEST_F(ServiceTest, NewConnectionHasTheShorterHeaderLimit) {
  ServiceOptions options;
  // The two limits lie far apart, 200 ms and 5 minutes, so a close within the test can only come
  // from the header limit.
  options.HeaderTimeout = std::chrono::milliseconds(200);
  options.HttpIdleTimeout = std::chrono::minutes(5);
  start(options);
  HttpClient kept(port_);
  ASSERT_OK(kept.Get("/hello"));
  // A new connection whose header never ends is closed, though the idle limit is far off.
  HttpClient slow(port_);
  Result<HttpResponse> partial = slow.SendRaw("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  ASSERT_FALSE(partial.has_value());
  EXPECT_NE(partial.error().Message.find("end of stream"), std::string::npos)
      << partial.error().Message;
  // The connection that has sent a request waits for the next one under the idle limit.
  EXPECT_FALSE(kept.PeerClosed());
  Result<HttpResponse> again = kept.Get("/hello");
  ASSERT_OK(again);
  EXPECT_EQ(again->Status, 200);
}

TEST_F(ServiceTest, ConnectionsBeyondTheCapAreRefusedAtOnce) {
  ServiceOptions options;
  options.MaxConnections = 2;
  start(options);
  Result<std::unique_ptr<WsClient>> ws = WsClient::Connect(port_, "/ws/a");
  ASSERT_OK(ws);
  auto kept = std::make_unique<HttpClient>(port_);
  ASSERT_OK(kept->Get("/hello"));
  // Counts the WebSocket and the kept HTTP connection alike: both take a place. Waiting for 2
  // makes sure the cap is reached before the next client connects.
  ASSERT_TRUE(testing::WaitUntil([this] { return service_->SessionCount() == 2; }));

  HttpClient refused(port_);
  Result<HttpResponse> r = refused.SendRaw("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 503);
  EXPECT_EQ(r->Body, "{\"message\":\"Service Unavailable\"}\n");
  EXPECT_FALSE(r->KeepAlive);
  // The refused connection got an answer but does not occupy a place.
  EXPECT_EQ(service_->SessionCount(), 2u);

  // A place that frees up is taken again.
  kept.reset();
  ASSERT_TRUE(testing::WaitUntil([this] { return service_->SessionCount() == 1; }));
  Result<HttpResponse> served = HttpClient(port_).Get("/hello");
  ASSERT_OK(served);
  EXPECT_EQ(served->Status, 200);
  // The connections already open are not disturbed by the refusal: the WebSocket still echoes.
  ASSERT_OK((*ws)->SendText("still open"));
  ASSERT_OK((*ws)->Read());
}

TEST_F(ServiceTest, HandlerTimeAndWebSocketsDoNotCountAsIdle) {
  ServiceOptions options;
  options.HttpIdleTimeout = std::chrono::milliseconds(300);
  start(options);
  Result<std::unique_ptr<WsClient>> ws = WsClient::Connect(port_, "/ws/a");
  ASSERT_OK(ws);
  std::future<Result<HttpResponse>> blocked =
      std::async(std::launch::async, [this] { return HttpClient(port_).Get("/block"); });
  // The handler has to be running before the idle client starts, or its wait would not be known to
  // span the whole idle limit.
  ASSERT_TRUE(testing::WaitUntil([this] { return blockEntered_.load(); }));
  // Once this connection has been closed for idling, the limit has passed for the other two.
  HttpClient idle(port_);
  ASSERT_OK(idle.Get("/hello"));
  ASSERT_TRUE(idle.PeerClosed());

  releaseBlocked();
  Result<HttpResponse> r = blocked.get();
  ASSERT_OK(r);
  EXPECT_EQ(r->Body, "released");
  ASSERT_OK((*ws)->SendText("still open"));
  Result<std::string> echo = (*ws)->Read();
  ASSERT_OK(echo);
  EXPECT_EQ(*echo, "echo:still open");
}

TEST_F(ServiceTest, UploadGoesToAPrivateFileRemovedAfterTheAnswer) {
  start();
  HttpClient client(port_);
  // Larger than any plain body may be: uploads are streamed, not capped.
  std::string payload(13 << 20, 'z');
  payload += "end";
  Result<HttpResponse> r = client.Send(HttpRequest{
      .Method = "POST",
      .Target = "/upload",
      .Headers = {{"Content-Type", "multipart/form-data; boundary=x"}, {"Expect", "100-continue"}},
      .Body = payload});
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 13 MiB of text.
  EXPECT_TRUE(r->Body == payload) << "the handler read " << r->Body.size() << " bytes";
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(uploadDirMode_, 0700u);
  EXPECT_EQ(uploadBody_, "");
  ASSERT_FALSE(uploadPath_.empty());
  // Checked without polling, so the file and the directory around it must be gone by the time the
  // client has the whole answer.
  EXPECT_FALSE(PathExists(uploadPath_));
  EXPECT_FALSE(PathExists(uploadPath_.substr(0, uploadPath_.rfind('/'))));
}

TEST_F(ServiceTest, UploadBeyondTheCapIs413WhileItArrives) {
  ServiceOptions options;
  options.MaxUploadBytes = 64 << 10;
  start(options);
  const std::string multipart = "multipart/form-data; boundary=x";
  struct Case {
    std::string_view Name;
    std::size_t Size;
    testing::HeaderList Headers;
    int Status;
  };
  // The cap is inclusive: 65536 bytes pass and 65537 do not. Both are small enough that only the
  // exact comparison decides.
  const Case cases[] = {
      {"at the cap", 64 << 10, {{"Content-Type", multipart}}, 200},
      {"one byte more", (64 << 10) + 1, {{"Content-Type", multipart}}, 413},
      // Refused from its length, so no 100 Continue invites the body.
      {"announced and waiting",
       1 << 20,
       {{"Content-Type", multipart}, {"Expect", "100-continue"}},
       413},
      // Sent at once and whole: read and dropped so that the answer is not lost.
      {"announced and sent", 8 << 20, {{"Content-Type", multipart}}, 413},
  };
  // Each case has its own connection, because a 413 closes the one it was sent on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<HttpResponse> r = HttpClient(port_).Send(HttpRequest{.Method = "POST",
                                                                .Target = "/upload",
                                                                .Headers = c.Headers,
                                                                .Body = std::string(c.Size, 'u')});
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, c.Status);
    if (c.Status == 413) {
      EXPECT_EQ(r->Body, "{\"message\":\"Request Entity Too Large\"}\n");
      EXPECT_FALSE(r->KeepAlive);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(uploadBody_.size(), 0u);
    ASSERT_FALSE(uploadPath_.empty()) << "the upload at the cap did not reach its handler";
    // Cleared so that the check at the end tells whether the chunked upload reached the handler,
    // and not the one at the cap.
    uploadPath_.clear();
  }
  // A chunked body has no length to refuse early: the answer comes as soon as the cap is passed,
  // before the body has ended.
  HttpClient chunked(port_);
  std::string chunk(40 << 10, 'c');
  std::ostringstream request;
  request << "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " << multipart
          << "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk is 40960 bytes, written as a000 in hex. One fits under the 65536 cap and two make
  // 81920, so the second crosses it. The closing zero-length chunk is left out, so an answer shows
  // that the server did not wait for the end.
  for (int i = 0; i < 2; ++i) request << std::hex << chunk.size() << "\r\n" << chunk << "\r\n";
  Result<HttpResponse> r = chunked.SendRaw(request.str());
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 413);
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(uploadPath_, "") << "an upload beyond the cap reached its handler";
}

TEST_F(ServiceTest, OriginGuardForStateChangingRequests) {
  start();
  struct Case {
    std::string_view Name;
    std::string Method;
    std::string Target;
    testing::HeaderList Headers;
    int Status;
  };
  // Includes the port, since an origin consists of scheme, host and port.
  std::string host = "127.0.0.1:" + std::to_string(port_);
  // The null case targets /fail, which would answer 500; a 403 therefore shows that the check
  // comes before the handler.
  const Case cases[] = {
      {"no Origin passes", "PUT", "/empty", {}, 200},
      {"same origin passes", "PUT", "/empty", {{"Origin", "http://" + host}}, 200},
      {"foreign origin refused", "PUT", "/empty", {{"Origin", "http://evil.com"}}, 403},
      {"null origin refused", "POST", "/fail", {{"Origin", "null"}}, 403},
      {"foreign upload refused", "POST", "/upload", {{"Origin", "http://evil.com"}}, 403},
      {"GET is not state-changing", "GET", "/hello", {{"Origin", "http://evil.com"}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<HttpResponse> r = HttpClient(port_).Send(
        HttpRequest{.Method = c.Method, .Target = c.Target, .Headers = c.Headers, .Body = "x"});
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, c.Status);
    if (c.Status == 403) {
      EXPECT_EQ(r->Body, "{\"message\":\"Forbidden\"}\n");
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(uploadPath_, "") << "the foreign upload reached its handler";
}

TEST_F(ServiceTest, HostGuardAgainstRebinding) {
  start();
  struct Case {
    std::string_view Name;
    std::string Target;
    testing::HeaderList Hosts;
    int Status;
    // Most rows speak HTTP/1.1; a trailing 10 in a row selects HTTP/1.0, where a missing Host is
    // allowed.
    int Version = 11;
  };
  // Names compare without case and the port is ignored, so DEVBOX:1 matches the "devbox" given in
  // start. Two Host fields are refused even with equal values and differently cased names. When
  // the target is a full URL, its host decides and the Host field is not consulted, in both
  // directions: it can turn a good Host into 403 and a foreign one into 200.
  const Case cases[] = {
      {"address", "/hello", {{"Host", "127.0.0.1"}}, 200},
      {"localhost", "/hello", {{"Host", "localhost:8080"}}, 200},
      {"dot localhost", "/hello", {{"Host", "a.localhost"}}, 200},
      {"machine name", "/hello", {{"Host", "DEVBOX:1"}}, 200},
      {"foreign name", "/hello", {{"Host", "evil.example:8080"}}, 403},
      {"no Host over HTTP/1.1", "/hello", {}, 400},
      {"no Host over HTTP/1.0", "/hello", {}, 200, 10},
      {"two Host fields", "/hello", {{"Host", "127.0.0.1"}, {"host", "127.0.0.1"}}, 400},
      {"absolute target naming a foreign host",
       "http://evil.example/hello",
       {{"Host", "127.0.0.1"}},
       403},
      {"absolute target over HTTP/1.0", "http://evil.example:80/hello", {}, 403, 10},
      {"absolute target's host counts, not Host",
       "http://LOCALHOST:1/hello",
       {{"Host", "evil.example"}},
       200},
      {"absolute target without a host", "http:///hello", {{"Host", "127.0.0.1"}}, 400},
      {"absolute target without authority", "x:/hello", {{"Host", "127.0.0.1"}}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // OmitHost keeps the client from adding a Host of its own, so the fields sent are exactly
    // those of the case.
    Result<HttpResponse> r = HttpClient(port_).Send(HttpRequest{
        .Target = c.Target, .Headers = c.Hosts, .Version = c.Version, .OmitHost = true});
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, c.Status);
  }
  // The Origin of a state-changing request is compared with the target's host too.
  std::string self = "127.0.0.1:" + std::to_string(port_);
  // Host and Origin agree with each other, but the target names localhost. Both mean this machine,
  // yet they are different origins, hence the 403.
  Result<HttpResponse> put =
      HttpClient(port_).Send(HttpRequest{.Method = "PUT",
                                         .Target = "http://localhost/empty",
                                         .Headers = {{"Host", self}, {"Origin", "http://" + self}},
                                         .Body = "x"});
  ASSERT_OK(put);
  EXPECT_EQ(put->Status, 403);
  // The upgrade is refused the same way.
  Result<std::unique_ptr<WsClient>> ws =
      WsClient::Connect(port_, "/ws/a", WsOptions{.Headers = {{"Host", "evil.example"}}});
  EXPECT_FALSE(ws.has_value());
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_TRUE(opened_.empty());
}

TEST_F(ServiceTest, WebSocketRefusals) {
  start();
  std::string host = "127.0.0.1:" + std::to_string(port_);
  testing::HeaderList upgrade = {{"Connection", "Upgrade"},
                                 {"Upgrade", "websocket"},
                                 {"Sec-WebSocket-Version", "13"},
                                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // Builds the handshake headers with changes. To replace a field, name it in drop and give the
  // new value in extra; without the drop both values would be sent.
  auto with = [&](testing::HeaderList extra, std::string_view drop = "") {
    testing::HeaderList out;
    for (auto& h : upgrade) {
      if (h.first != drop) out.push_back(h);
    }
    for (auto& h : extra) out.push_back(h);
    return out;
  };
  struct Case {
    std::string_view Name;
    testing::HeaderList Headers;
    int Status;
  };
  // A bad origin gives 403 and an incomplete or invalid handshake gives 400. The origin rows carry
  // an otherwise complete handshake, so nothing else can be the cause of their refusal.
  const Case cases[] = {
      {"foreign origin", with({{"Origin", "http://evil.com"}}), 403},
      {"null origin", with({{"Origin", "null"}}), 403},
      {"plain GET", {}, 400},
      {"no Upgrade", with({}, "Upgrade"), 400},
      {"version 8", with({{"Sec-WebSocket-Version", "8"}}, "Sec-WebSocket-Version"), 400},
      {"bad key", with({{"Sec-WebSocket-Key", "short"}}, "Sec-WebSocket-Key"), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<HttpResponse> r =
        HttpClient(port_).Send(HttpRequest{.Target = "/ws/a", .Headers = c.Headers});
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, c.Status);
    // Expected on each refusal, the 403 ones too. The body is plain text here, unlike the JSON
    // errors of the other routes.
    EXPECT_EQ(r->Header("Sec-Websocket-Version"), "13");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Body, c.Status == 403 ? "Forbidden\n" : "Bad Request\n");
  }
  // HEAD reaches the route as GET does, but is no opening handshake.
  Result<HttpResponse> head =
      HttpClient(port_).Send(HttpRequest{.Method = "HEAD", .Target = "/ws/a", .Headers = with({})});
  ASSERT_OK(head);
  EXPECT_EQ(head->Status, 400);
  EXPECT_EQ(head->Header("Sec-Websocket-Version"), "13");
  EXPECT_EQ(head->Header("Content-Type"), "text/plain; charset=utf-8");
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_TRUE(opened_.empty());
}

TEST_F(ServiceTest, WebSocketMessagesPingsAndClose) {
  start();
  Result<std::unique_ptr<WsClient>> ws = WsClient::Connect(
      port_, "/ws/room%201",
      WsOptions{.Headers = {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}}});
  ASSERT_OK(ws);
  ASSERT_OK((*ws)->SendText("one"));
  ASSERT_OK((*ws)->SendBinary("two"));
  // Sent before any read, so the reply to the ping travels among the echoes. Both echoes must
  // still come out of Read in order.
  ASSERT_OK((*ws)->Ping());
  Result<std::string> first = (*ws)->Read();
  ASSERT_OK(first);
  EXPECT_EQ(*first, "echo:one");
  Result<std::string> second = (*ws)->Read();
  ASSERT_OK(second);
  EXPECT_EQ(*second, "echo:two");
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The path had room%201; the callback sees the decoded parameter, and the connection is opened
    // once.
    EXPECT_EQ(opened_, std::vector<std::string>{"room 1"});
  }
  (*ws)->Close();
  EXPECT_TRUE(testing::WaitUntil([this] { return closed_.load() == 1; }));
  // A closed connection takes no more messages.
  std::lock_guard<std::mutex> lock(mu_);
  // The fixture's shared pointer keeps the object alive after the close, so this call must simply
  // return.
  conn_->Send(std::make_shared<const std::string>("late"));
}

TEST_F(ServiceTest, OversizedIncomingMessageCloses1009) {
  ServiceOptions options;
  options.MaxWsMessageBytes = 1024;
  start(options);
  Result<std::unique_ptr<WsClient>> ws = WsClient::Connect(port_, "/ws/a");
  ASSERT_OK(ws);
  // 1000 bytes are within the limit of 1024 and come back; this shows the connection works before
  // the 2000 byte message goes over it.
  ASSERT_OK((*ws)->SendText(std::string(1000, 'a')));
  ASSERT_OK((*ws)->Read());
  (void)(*ws)->SendText(std::string(2000, 'b'));
  Result<std::string> r = (*ws)->Read();
  ASSERT_FALSE(r.has_value());
  // 1009 is the WebSocket close code for a message that is too big.
  EXPECT_EQ((*ws)->CloseCode(), 1009) << r.error().Message;
  EXPECT_TRUE(testing::WaitUntil([this] { return closed_.load() == 1; }));
  std::lock_guard<std::mutex> lock(mu_);
  // Only the first message was handed to Received; the oversized one was refused before that.
  EXPECT_EQ(received_.size(), 1u);
}

// A reader that falls behind during a burst far beyond the queue's bound, but keeps reading, gets
// every message: the bound alone cannot tell it from one that stopped.
TEST_F(ServiceTest, ReaderBehindDuringABurstIsKept) {
  ServiceOptions options;
  options.MaxWsQueueBytes = 64 * 1024;
  start(options);
  Result<std::unique_ptr<WsClient>> ws = WsClient::Connect(port_, "/ws/a");
  ASSERT_OK(ws);
  std::shared_ptr<WsConnection> conn = openedConnection();
  ASSERT_NE(conn, nullptr);
  const std::string chunk(64 * 1024, 'x');
  // 128 messages of a little over 64 KiB make about 8 MiB, while a single one already exceeds the
  // queue bound. Nothing is read until all are sent.
  for (int i = 0; i < 128; ++i) {
    conn->Send(std::make_shared<const std::string>(std::to_string(i) + ":" + chunk));
  }
  for (int i = 0; i < 128; ++i) {
    Result<std::string> got = (*ws)->Read();
    SCOPED_TRACE("message " + std::to_string(i));
    ASSERT_OK(got);
    ASSERT_EQ(*got, std::to_string(i) + ":" + chunk);
  }
  EXPECT_EQ(closed_.load(), 0);
}

// Messages sent from several threads at once, of every frame-length size class, the first written
// at once and the rest queued behind a socket that is full, with the peer's pings answered in
// between: each message arrives whole, and each sender's messages in the order it sent them.
TEST_F(ServiceTest, ConcurrentSendersAndPingsKeepMessagesWholeAndOrdered) {
  start();
  Result<std::unique_ptr<WsClient>> ws =
      WsClient::Connect(port_, "/ws/a", WsOptions{.ReceiveBufferBytes = 16384});
  ASSERT_OK(ws);
  std::shared_ptr<WsConnection> conn = openedConnection();
  ASSERT_NE(conn, nullptr);
  // The sizes sit on the edges of the frame header: up to 125 the length fits in its 7 bits, 126
  // to 65535 take a 16-bit field, and larger ones a 64-bit field.
  const std::size_t sizes[] = {0, 1, 125, 126, 127, 65535, 65536, 200000};
  constexpr int kSenders = 3;
  constexpr int kEach = 40;
  // Computes a message from sender and index alone, so the reader can rebuild the expected text.
  // Sender 1 with i = 2 picks sizes[3], which is 126: "1:2:" followed by 122 letters starting at
  // c. For sizes 0 and 1 the prefix alone is longer, so the message is just the prefix.
  auto body = [&](int sender, int i) {
    std::string text = std::to_string(sender) + ":" + std::to_string(i) + ":";
    std::size_t size = sizes[(sender + i) % std::size(sizes)];
    for (std::size_t k = 0; text.size() < size; ++k) text += static_cast<char>('a' + (i + k) % 26);
    return text;
  };
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    // s is captured by value, because the loop changes it while the threads run.
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) conn->Send(std::make_shared<const std::string>(body(s, i)));
    });
  }
  // Read once all is sent, so that most of it waits in the queue, partly written.
  for (std::thread& t : senders) t.join();
  // The index expected next from each sender. The senders may interleave in any way, but within
  // one the order must hold.
  int next[kSenders] = {};
  for (int n = 0; n < kSenders * kEach; ++n) {
    if (n % 7 == 0) ASSERT_OK((*ws)->Ping());
    Result<std::string> got = (*ws)->Read();
    SCOPED_TRACE("message " + std::to_string(n));
    ASSERT_OK(got);
    // Parses the number before the first colon. The range check after it comes before the value is
    // used as an index.
    int sender = std::atoi(got->c_str());
    ASSERT_TRUE(sender >= 0 && sender < kSenders) << got->substr(0, 40);
    EXPECT_EQ(*got, body(sender, next[sender])) << got->substr(0, 40);
    ++next[sender];
  }
  EXPECT_EQ(closed_.load(), 0);
}

// A reader that stopped is dropped: once its queue is over the bound and no write has finished
// for the stall timeout (even when nothing more is sent), or at once past the hard cap.
TEST_F(ServiceTest, StoppedReaderIsClosed) {
  struct Case {
    std::string Name;
    std::size_t HardBytes;
    std::chrono::milliseconds Stall;
  };
  // Each row leaves one cause possible. In the first, the 16 MiB sent in total stay below a hard
  // cap of 64 MiB, so the 50 ms stall must act; in the second, the stall takes an hour, so the 1
  // MiB cap must.
  const Case cases[] = {
      {"stalled over the bound", 64u << 20, std::chrono::milliseconds(50)},
      {"past the hard cap", 1u << 20, std::chrono::hours(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ServiceOptions options;
    options.MaxWsQueueBytes = 64 * 1024;
    options.MaxWsQueueHardBytes = c.HardBytes;
    options.WsStallTimeout = c.Stall;
    // The counter lives in the fixture and still holds the previous round's close.
    closed_.store(0);
    start(options);
    Result<std::unique_ptr<WsClient>> ws =
        WsClient::Connect(port_, "/ws/a", WsOptions{.ReceiveBufferBytes = 4096});  // Never reads.
    ASSERT_OK(ws);
    std::shared_ptr<WsConnection> conn = openedConnection();
    ASSERT_NE(conn, nullptr);
    // Far more than the kernel buffers hold, well below the default hard cap.
    const std::string chunk(64 * 1024, 'x');
    // Stops sending once the server has dropped the peer. If the queue is over its bound but the
    // loop has ended, the wait below checks that the stall is noticed without a further Send.
    for (int i = 0; i < 256 && closed_.load() == 0; ++i) {
      conn->Send(std::make_shared<const std::string>(chunk));
    }
    EXPECT_TRUE(testing::WaitUntil([this] { return closed_.load() == 1; }));
    service_->Stop();
    std::lock_guard<std::mutex> lock(mu_);
    // Otherwise openedConnection would return this round's dead connection at once in the next
    // round instead of waiting for the new one.
    conn_.reset();
  }
}

TEST_F(ServiceTest, StopClosesSessionsAndRunsClosed) {
  start();
  Result<std::unique_ptr<WsClient>> ws = WsClient::Connect(port_, "/ws/a");
  ASSERT_OK(ws);
  // The client may finish its handshake before the server has run Opened, so wait for the record
  // before stopping.
  ASSERT_TRUE(testing::WaitUntil([this] {
    std::lock_guard<std::mutex> lock(mu_);
    return opened_.size() == 1;
  }));
  HttpClient idle(port_);
  ASSERT_OK(idle.Get("/hello"));
  service_->Stop();
  // Read without polling: Closed must have run by the time Stop returns. TearDown relies on the
  // same order when the fixture's fields go away.
  EXPECT_EQ(closed_.load(), 1);
  EXPECT_FALSE((*ws)->Read().has_value());
  EXPECT_TRUE(idle.PeerClosed());
  // Even an orderly stop is reported as an error, so a caller has to look at the message to tell
  // it from a failure.
  Result<void> waited = service_->Wait();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().Message, "server stopped");
}

TEST(ServiceListenTest, TakenIpv6LoopbackIsATakenPort) {
  // Another program on [::1]:<port> would answer every browser that resolves "localhost" to ::1.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) GTEST_SKIP() << "no IPv6";
  // The port was left at 0, so the kernel chose one, and getsockname wrote it back into addr.
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin6_port));

  Router router;
  for (const std::string& host : {"", "localhost"}) {
    SCOPED_TRACE(host);
    Service service(router, {});
    Result<int> r = service.Listen(host + ":" + port);
    ASSERT_FALSE(r.has_value()) << "listening on " << service.Endpoints().size() << " endpoints";
    EXPECT_EQ(r.error().Message,
              "listen tcp " + host + ":" + port + ": bind: address already in use");
  }
  ::close(fd);
}

TEST(ServiceListenTest, AddressesAndFailures) {
  Router router;
  Service loopback(router, {});
  Result<int> port = loopback.Listen(":0");
  ASSERT_OK(port);
  // An empty host means loopback only, never every interface.
  for (const std::string& ep : loopback.Endpoints()) {
    SCOPED_TRACE(ep);
    // Either loopback address is accepted, because a machine may lack IPv6. When both are present
    // they share the one port that Listen returned.
    EXPECT_TRUE(ep == "127.0.0.1:" + std::to_string(*port) ||
                ep == "[::1]:" + std::to_string(*port));
  }
  EXPECT_FALSE(loopback.Endpoints().empty());

  Service taken(router, {});
  Result<int> again = taken.Listen("127.0.0.1:" + std::to_string(*port));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message,
            "listen tcp 127.0.0.1:" + std::to_string(*port) + ": bind: address already in use");

  struct Case {
    std::string Addr;
    std::string Message;
  };
  // The address must split into host and port before anything is bound. An IPv6 host needs
  // brackets, or its colons cannot be told from the one before the port; 99999 is above 65535, the
  // highest port. The doubled colon in the second message is the address's own, followed by the
  // separator.
  const Case cases[] = {
      {"8080", "listen tcp: address 8080: missing port in address"},
      {"127.0.0.1:", "listen tcp: address 127.0.0.1:: invalid port"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"[::1", "listen tcp: address [::1: missing ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Addr);
    Service bad(router, {});
    Result<int> r = bad.Listen(c.Addr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message, c.Message);
  }
  Service one(router, {});
  Result<int> v4 = one.Listen("127.0.0.1:0");
  ASSERT_OK(v4);
  // A literal IPv4 address gives exactly one endpoint, with no IPv6 loopback added as for an empty
  // host.
  EXPECT_EQ(one.Endpoints(), std::vector<std::string>{"127.0.0.1:" + std::to_string(*v4)});
}

}  // namespace
}  // namespace corvane::http
