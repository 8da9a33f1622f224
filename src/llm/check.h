#pragma once
// The connection check: one short streamed request through a client, bounded in time, with the
// outcome a person can act on (the reply and its timings, or the client's error text and one
// sentence saying what is probably wrong). Pure apart from the request; safe from any thread.

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "llm/client.h"

namespace corvane::llm {

// The message the check sends, alone, as the user.
inline constexpr std::string_view kCheckPrompt = "Reply with the single word OK.";

// The longest reply text a check answers with, in characters.
inline constexpr size_t kMaxCheckReply = 200;

struct CheckResult {
  bool Ok = false;
  std::string Model;           // The model the request named.
  long long FirstPieceMs = 0;  // From the request to the first piece of text.
  long long TotalMs = 0;       // From the request to the end of the reply.
  std::string Reply;           // At most kMaxCheckReply characters of the reply.
  std::string Error;           // When not Ok: the client's error text, as an exchange reports it.
  std::string Hint;            // When not Ok: one sentence on what is probably wrong.
};

// What the check knows about the key, for its hints. Never the key's value.
struct KeyInfo {
  std::string Variable;  // The environment variable named for the key.
  bool Set = false;      // Whether the server's environment holds a non-empty value for it.
};

// Sends kCheckPrompt through `client` and waits for the whole reply, at most `limit`, or until
// `ctx` stops. A reply that is empty, or that does not end within `limit`, is a failure too.
CheckResult CheckConnection(const Client& client, const KeyInfo& key,
                            std::chrono::milliseconds limit, std::stop_token ctx = {});

// The hint for a failed request's error text (as Client::Stream reports it).
std::string CheckHint(std::string_view error, const KeyInfo& key, std::string_view model);

// True when the environment holds a non-empty value for `variable`. Reads nothing else.
bool KeyIsSet(std::string_view variable);

}  // namespace corvane::llm
