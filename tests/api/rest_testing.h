#pragma once
// The REST test bed: a data tree in a temporary directory, the real Server over it on
// 127.0.0.1, and a blocking HTTP/1.1 client. Files can be written before Start (rooms and the
// user load at start) and inspected afterwards. Header-only: every API test binary includes it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/server.h"
#include "support/fs.h"
#include "support/temp_dir.h"

namespace corvane::testing {

// One answer as received.
struct RestReply {
  int Status = 0;
  std::map<std::string, std::string> Header;  // Names in lower case.
  std::string Body;

  // The body parsed as JSON (a discarded value when it is not JSON).
  nlohmann::ordered_json Json() const {
    return nlohmann::ordered_json::parse(Body, nullptr, false);
  }
};

class RestTest : public ::testing::Test {
 protected:
  // The tests name the answer Reply; the fake model service's Reply is another type.
  using Reply = RestReply;

  RestTest() {
    for (const char* name : {"agents", "skills", "rooms", "users", "teams", "web"}) {
      tree_.MakeDir(std::string("data/") + name);
    }
  }
  ~RestTest() override {
    if (server_) server_->Stop();
  }

  // Builds the Server over the data tree and listens on 127.0.0.1 with a free port.
  void Start() {
    api::ServerOptions options;
    options.WebRoot = Dir("web");
    server_ = api::Server::New({.Agents = Dir("agents"),
                                .Skills = Dir("skills"),
                                .Rooms = Dir("rooms"),
                                .Users = Dir("users"),
                                .Teams = Dir("teams")},
                               options);
    Result<int> port = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(port) << port.error().Message;
    port_ = *port;
  }

  // Sends one request on a fresh connection; `contentType` is left out when empty. Fails the
  // test (Status stays 0) when no answer comes.
  Reply Call(std::string_view method, std::string_view target, std::string_view body = "",
             std::string_view contentType = "application/json") {
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    request += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n";
    if (!contentType.empty()) request += "Content-Type: " + std::string(contentType) + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    request += body;
    std::string raw = exchange(request);
    Reply reply = parse(raw);
    EXPECT_NE(reply.Status, 0) << "no answer to " << method << " " << target << ": " << raw;
    return reply;
  }
  Reply Get(std::string_view target) { return Call("GET", target); }

  // A path inside the data tree: "agents", "skills", "rooms", "users", "teams" or "web".
  std::string Dir(std::string_view name) const { return tree_.Join("data/" + std::string(name)); }
  // Files relative to the temporary directory; Read answers "<missing>" for a missing file.
  void Write(std::string_view relative, std::string_view content) const {
    tree_.Write(relative, content);
  }
  std::string Read(std::string_view relative) const { return tree_.Read(relative); }
  bool Exists(std::string_view relative) const { return PathExists(tree_.Join(relative)); }

  // Writes data/agents/<path>/AGENT.md for an agent named `name`, with `extra` YAML lines.
  void WriteAgent(std::string_view path, std::string_view name, std::string_view extra = "") {
    Write("data/agents/" + std::string(path) + "/AGENT.md",
          "---\nname: " + std::string(name) + "\n" + std::string(extra) + "---\n");
  }

  api::Server& server() { return *server_; }
  // The port the server listens on. REQUIRES: Start succeeded.
  int Port() const { return port_; }
  const TempDir& tree() const { return tree_; }

 private:
  std::string exchange(const std::string& request) const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string raw;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      size_t sent = 0;
      while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return raw;
  }

  static Reply parse(const std::string& raw) {
    Reply reply;
    size_t headEnd = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos) return reply;
    reply.Status = std::atoi(raw.c_str() + 9);
    size_t pos = raw.find("\r\n") + 2;
    while (pos < headEnd) {
      size_t end = raw.find("\r\n", pos);
      std::string line = raw.substr(pos, end - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t valueStart = line.find_first_not_of(' ', colon + 1);
      reply.Header[name] = valueStart == std::string::npos ? "" : line.substr(valueStart);
      pos = end + 2;
    }
    std::string body = raw.substr(headEnd + 4);
    if (reply.Header["transfer-encoding"] == "chunked") body = unchunk(body);
    reply.Body = std::move(body);
    return reply;
  }

  static std::string unchunk(const std::string& chunked) {
    std::string body;
    size_t pos = 0;
    while (pos < chunked.size()) {
      size_t lineEnd = chunked.find("\r\n", pos);
      if (lineEnd == std::string::npos) break;
      size_t size = std::stoul(chunked.substr(pos, lineEnd - pos), nullptr, 16);
      if (size == 0) break;
      body += chunked.substr(lineEnd + 2, size);
      pos = lineEnd + 2 + size + 2;
    }
    return body;
  }

  TempDir tree_;
  std::unique_ptr<api::Server> server_;
  int port_ = 0;
};

}  // namespace corvane::testing
