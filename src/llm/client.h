#pragma once
// The streaming chat-completion client: one Client per agent, speaking to an OpenAI-compatible
// service over HTTP(S) with server-sent events (libcurl underneath). A Client is immutable after
// New; any number of threads may stream through one Client at once, each with its own stream.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "llm/usage.h"
#include "support/result.h"

namespace corvane::llm {

// One chat message: Role is "system", "user" or "assistant"; Content is the text.
struct Message {
  std::string Role;
  std::string Content;
};

// Returns the message {role, content}.
Message NewMsg(std::string role, std::string content);

// Receives each piece of a reply as it arrives, on the thread that called Stream, in order. A
// piece may be empty (a chunk that carries only a role). An exception thrown here stops the
// stream and is rethrown from Stream after the transfer is cleaned up.
using TokenCallback = std::function<void(std::string_view piece)>;

// Time limits of one stream. A stall after the stream opened counts as the stream breaking off.
struct Timeouts {
  std::chrono::milliseconds Connect{std::chrono::seconds(30)};  // TCP and TLS set-up.
  std::chrono::milliseconds Idle{std::chrono::seconds(300)};    // No byte received for this long.
};

// How a call behaves beyond its time limits.
struct CallPolicy {
  // A call that fails before any content arrived, for a reason that may pass (no connection, a
  // connection lost or a stall before the first piece, HTTP 408, 429, 500, 502, 503 or 504), is
  // tried again up to this many times.
  int MaxRetries = 3;
  // The waits between attempts are drawn at random up to a ceiling that starts at BackoffBase and
  // doubles with each retry, never above BackoffCap. A Retry-After header replaces that wait.
  std::chrono::milliseconds BackoffBase{std::chrono::seconds(1)};
  std::chrono::milliseconds BackoffCap{std::chrono::seconds(30)};
  // A service that asks to wait longer than this fails the call at once.
  std::chrono::milliseconds MaxRetryAfter{std::chrono::seconds(60)};
  // Asks the service to report token usage ("stream_options": {"include_usage": true}).
  bool RequestUsage = true;
};

// How a call ended.
enum class CallOutcome {
  kOk,       // The stream ended normally.
  kStopped,  // The caller stopped it through its stop token.
  kCut,      // The stream broke off after some content: the reply is incomplete.
  kError,    // No reply.
};

// "ok", "stopped", "cut" or "error".
std::string_view OutcomeName(CallOutcome outcome);

// A wait before the next attempt of a call.
struct RetryNotice {
  int Attempt = 0;      // The attempt that follows the wait, from 2.
  int MaxAttempts = 0;  // MaxRetries + 1.
  std::chrono::milliseconds Wait{0};
  // A sentence for the user, such as "deepseek answered 429 (rate limited); trying again in
  // 12 s (attempt 2 of 4)".
  std::string Text;
};

// Receives each wait before it starts, on the thread that called Complete.
using RetryCallback = std::function<void(const RetryNotice& notice)>;

// What one call did.
struct Completion {
  Result<std::string> Reply = std::string();  // As Stream returns it.
  CallOutcome Outcome = CallOutcome::kOk;
  // As reported by the service, else estimated from the text; zero when no content arrived.
  Usage Tokens;
  int Attempts = 0;
  std::optional<std::chrono::milliseconds> FirstPiece;  // From the start to the first content.
  std::chrono::milliseconds Duration{0};  // From the start to the end, waits included.
};

class Client {
 public:
  // The endpoint the requests go to (without "/chat/completions") and the model they name.
  const std::string& Endpoint() const { return endpoint_; }
  const std::string& Model() const { return model_; }

  // The provider named at construction ("deepseek" when none was).
  const std::string& Provider() const { return provider_; }

  // Streams one completion of `msgs`. The request is a POST to "<endpoint>/chat/completions"
  // whose JSON body holds "model", "messages" (each with "role" and "content"), "stream": true
  // and, unless the policy says otherwise, "stream_options": {"include_usage": true}, with
  // "Authorization: Bearer <token>". Each piece goes to `onToken` (which may be empty) and is
  // appended to the returned reply.
  //
  // Fails with "llm stream: <cause>" when the stream cannot be opened: an endpoint whose scheme is
  // not http or https, a connection failure (curl's error text), a non-2xx answer (its status and
  // the service's error message), an error object in the stream before any content, a stream
  // that ends without any content ("empty reply"), or `ctx` stopped before any content
  // ("canceled"). Failures that may pass are tried again as the policy says, each wait announced
  // to `onRetry` and cut short by `ctx`; once content has arrived nothing is tried again. A
  // stream that breaks off, stalls, is stopped through `ctx`, or carries an error object after
  // some content returns what was gathered, with no error, and the outcome tells which. A stop
  // (from any thread, or from `onToken` itself) closes the connection at once and hands on no
  // piece after it.
  Completion Complete(std::stop_token ctx, const std::vector<Message>& msgs,
                      const TokenCallback& onToken, const RetryCallback& onRetry = nullptr) const;

  // A copy of this client that makes a single attempt per call, whatever its policy: for a check
  // that must report at once what the service answered.
  Client SingleAttempt() const;

  // Complete without retry notices, returning the reply alone.
  Result<std::string> Stream(std::stop_token ctx, const std::vector<Message>& msgs,
                             const TokenCallback& onToken) const;

 private:
  friend Result<Client> New(std::string_view, std::string_view, std::string_view, std::string_view,
                            Timeouts, CallPolicy);
  Client(std::string provider, std::string endpoint, std::string model, std::string token,
         Timeouts timeouts, CallPolicy policy);

  std::string provider_;
  std::string endpoint_;
  std::string model_;
  std::string token_;  // Never logged, never part of an error message.
  Timeouts timeouts_;
  CallPolicy policy_;
};

// Builds a client. The endpoint is `baseURL` when not empty, else the endpoint of the known
// `provider` ("deepseek", "kimi", "ollama", "openai"; exact keys), else DeepSeek's. The model is
// `model` when not empty, else the provider's default model, else "deepseek-chat". The token is
// the value of the environment variable `apiKeyEnv`, read here once; when that is empty, a fixed
// placeholder token. Never fails; the Result keeps the shape of the other constructors.
Result<Client> New(std::string_view provider, std::string_view model, std::string_view baseURL,
                   std::string_view apiKeyEnv, Timeouts timeouts = {}, CallPolicy policy = {});

}  // namespace corvane::llm
