#pragma once
// The streaming chat-completion client: one Client per agent, speaking to an OpenAI-compatible
// service over HTTP(S) with server-sent events (libcurl underneath). A Client is immutable after
// New; any number of threads may stream through one Client at once, each with its own stream.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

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

class Client {
 public:
  // The endpoint the requests go to (without "/chat/completions") and the model they name.
  const std::string& Endpoint() const { return endpoint_; }
  const std::string& Model() const { return model_; }

  // Streams one completion of `msgs`. The request is a POST to "<endpoint>/chat/completions"
  // whose JSON body holds exactly "model", "messages" (each with "role" and "content") and
  // "stream": true, with "Authorization: Bearer <token>". Each piece goes to `onToken` (which may
  // be empty) and is appended to the returned reply.
  //
  // Fails with "llm stream: <cause>" when the stream cannot be opened: an endpoint whose scheme is
  // not http or https, a connection failure (curl's error text), a non-2xx answer (its status and
  // the service's error message), an error object in the stream before any content, or `ctx`
  // stopped before the stream opened. A stream that breaks off, stalls, is stopped through `ctx`,
  // or carries an error object after some content returns what was gathered, with no error. A
  // stop (from any thread, or from `onToken` itself) closes the connection at once and hands on
  // no piece after it.
  Result<std::string> Stream(std::stop_token ctx, const std::vector<Message>& msgs,
                             const TokenCallback& onToken) const;

 private:
  friend Result<Client> New(std::string_view, std::string_view, std::string_view, std::string_view,
                            Timeouts);
  Client(std::string endpoint, std::string model, std::string token, Timeouts timeouts);

  std::string endpoint_;
  std::string model_;
  std::string token_;  // Never logged, never part of an error message.
  Timeouts timeouts_;
};

// Builds a client. The endpoint is `baseURL` when not empty, else the endpoint of the known
// `provider` ("deepseek", "kimi", "ollama", "openai"; exact keys), else DeepSeek's. The model is
// `model` when not empty, else the provider's default model, else "deepseek-chat". The token is
// the value of the environment variable `apiKeyEnv`, read here once; when that is empty, a fixed
// placeholder token. Never fails; the Result keeps the shape of the other constructors.
Result<Client> New(std::string_view provider, std::string_view model, std::string_view baseURL,
                   std::string_view apiKeyEnv, Timeouts timeouts = {});

}  // namespace corvane::llm
