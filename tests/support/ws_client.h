#pragma once
// A WebSocket client for tests, connected to <address>:<port> (127.0.0.1 unless told). Every call
// waits at most its deadline and then fails. Not thread-safe: one client per thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.h"
#include "support/result.h"

namespace corvane::testing {

struct WsOptions {
  HeaderList Headers;                 // Extra handshake headers (Origin, ...); Host is set.
  std::string Address = "127.0.0.1";  // An IPv4 literal.
  int ReceiveBufferBytes = 0;         // SO_RCVBUF before connecting; 0 keeps the default.
  std::chrono::milliseconds Deadline = std::chrono::seconds(30);
};

class WsClient {
 public:
  // Connects and performs the opening handshake for `target` ("/ws/room"). Fails with
  // "status <answer's status>: <the handshake's error>" when the server refuses.
  static Result<std::unique_ptr<WsClient>> Connect(int port, std::string_view target,
                                                   WsOptions options = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  Result<void> SendText(std::string_view text);
  Result<void> SendBinary(std::string_view data);
  Result<void> Ping();

  // The next data message. Fails on the deadline, or when the connection ends; CloseCode() then
  // tells the close frame's code, if one came.
  Result<std::string> Read();
  Result<std::string> Read(std::chrono::milliseconds deadline);

  // Sends a close frame (normal closure) and closes the socket.
  void Close();

  // The code of the close frame the server sent, once a Read has seen it.
  std::optional<int> CloseCode() const { return closeCode_; }

 private:
  WsClient();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<int> closeCode_;
};

}  // namespace corvane::testing
