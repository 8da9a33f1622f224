#pragma once
// A fake OpenAI-compatible streaming chat-completion service for tests: blocking HTTP/1.1 on
// 127.0.0.1 with an ephemeral port, served by a std::jthread (one more thread per connection).
// Replies are scripted per model or by a function of the request; every request is recorded.
// All members are thread-safe; every wait is bounded.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::testing {

// One request as the fake received it.
struct RecordedRequest {
  std::string Method;
  std::string Path;  // The request target, e.g. "/v1/chat/completions".
  std::vector<std::pair<std::string, std::string>> Headers;  // Names in lower case, in order.
  std::string Body;
  nlohmann::json Json;  // The parsed body; discarded (is_discarded()) when it is not JSON.

  // The value of the first header named `name` (any case); empty when absent.
  std::string Header(std::string_view name) const;
  // Json["model"] as text; empty when absent.
  std::string Model() const;
  // The content of the last message whose role is "user"; empty when there is none.
  std::string LastUserMessage() const;
  // The content of the first message whose role is "system"; empty when there is none.
  std::string SystemPrompt() const;
};

// One step of a reply body.
struct Part {
  std::string Bytes;                         // Written as they are (one chunk when chunked).
  std::chrono::milliseconds PauseBefore{0};  // Waits this long before writing (interruptible).
  bool Hold = false;  // Before writing, waits for ReleaseHolds(), the client to leave, or the
                      // server to stop (60 s at most).
};

// A scripted answer.
struct Reply {
  int Status = 200;
  std::string ContentType = "text/event-stream";
  std::vector<Part> Parts;
  bool Chunked = true;  // Transfer-Encoding: chunked; otherwise Connection: close framing.
  bool Cut = false;     // After the parts, drop the connection without ending the body.
  bool Drop = false;    // Close the connection without writing anything at all.
  std::vector<std::pair<std::string, std::string>> ExtraHeaders;
};

// The SSE event ("data: <json>\n\n") of one chunk whose first choice's delta content is `piece`.
std::string ContentEvent(std::string_view piece);
// The SSE event of a first chunk that carries only the role "assistant" and empty content.
std::string RoleEvent();
// The SSE event of a final chunk with finish_reason "stop" and an empty delta.
std::string FinishEvent();
// "data: [DONE]\n\n".
std::string DoneEvent();
// The SSE event of a final chunk with empty "choices" and `usage` as its "usage" member, as
// services that honour "include_usage" send it before [DONE].
std::string UsageEvent(const nlohmann::ordered_json& usage);
// {"prompt_tokens": prompt, "completion_tokens": completion, "total_tokens": their sum}.
nlohmann::ordered_json UsageObject(int64_t prompt, int64_t completion);

// A streamed reply as real services send it: a role chunk, one chunk per piece, a finish chunk,
// [DONE]. `pause` is waited before each piece.
Reply StreamReply(std::vector<std::string> pieces,
                  std::chrono::milliseconds pause = std::chrono::milliseconds(0));
// A reply that sends the role chunk and `pieces`, then drops the connection mid-stream.
Reply CutReply(std::vector<std::string> pieces);
// A streamed reply of raw SSE text, split into parts exactly as given.
Reply RawReply(std::vector<std::string> parts);
// An error answer with `status` and the body {"error":{"message":...,"type":...}}.
Reply ErrorReply(int status, std::string_view message);
// ErrorReply with a Retry-After header holding `retryAfter`.
Reply RetryAfterReply(int status, std::string_view message, std::string retryAfter);

class FakeModelServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Binds 127.0.0.1:`port` (0: an ephemeral port) and starts serving. Aborts the test binary when
  // the socket cannot be bound.
  explicit FakeModelServer(int port = 0);
  // Stops serving: closes the listener and every connection, joins all threads.
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>/v1": the base URL to give a client.
  std::string BaseURL() const;

  // How a request is answered, first match wins: the next reply queued for its model
  // (QueueReply), the fixed reply for its model (SetReply), the handler (SetHandler), the default
  // reply (SetDefaultReply), else a 500 error naming the model.
  void QueueReply(std::string model, Reply reply);
  void SetReply(std::string model, Reply reply);
  void SetHandler(Handler handler);
  void SetDefaultReply(Reply reply);

  // Ends every Hold part now, and any later one at once.
  void ReleaseHolds();

  // A copy of every request received so far, in order of arrival.
  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least `count` requests have arrived; false when `timeout` passes first.
  bool WaitForRequests(size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until a connection is in a Hold part (counting from the start); false on timeout.
  bool WaitForHolding(size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until every connection has been closed; false on timeout.
  bool WaitForIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void acceptLoop(std::stop_token stop);
  void serveConnection(int fd, std::stop_token stop);
  Reply pickReply(const RecordedRequest& request);
  bool writeReply(int fd, const Reply& reply, std::stop_token stop);
  bool waitPart(int fd, const Part& part, std::stop_token stop);

  int listenFd_ = -1;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;            // Guarded by mu_.
  std::map<std::string, std::deque<Reply>> queued_;  // Guarded by mu_.
  std::map<std::string, Reply> fixed_;               // Guarded by mu_.
  Handler handler_;                                  // Guarded by mu_.
  std::unique_ptr<Reply> defaultReply_;              // Guarded by mu_.
  bool released_ = false;                            // Guarded by mu_.
  size_t holding_ = 0;                               // Guarded by mu_.
  size_t openConnections_ = 0;                       // Guarded by mu_.
  std::vector<int> connectionFds_;                   // Guarded by mu_.
  std::vector<std::jthread> connections_;            // Guarded by mu_.

  std::jthread acceptor_;  // Last: started after everything above exists, stopped first.
};

}  // namespace corvane::testing
