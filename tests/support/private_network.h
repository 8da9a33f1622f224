#pragma once
// Tests that must see a peer beyond loopback run in a network namespace of their own: only
// loopback is up there, with the documentation address 192.0.2.1/24 added to it, so a client
// that connects to 192.0.2.1 reaches a server in the same process from that address and no
// packet ever leaves the namespace. Not thread-safe: call it first, before any thread starts.

#include <string>

#include "support/result.h"

namespace corvane::testing {

// The address every test in the private network reaches the server at.
inline constexpr const char* kPrivateAddress = "192.0.2.1";

// Moves the calling process (its current thread, and every thread and child made afterwards)
// into a new network namespace, inside a new user namespace when the process may not make one
// otherwise, and sets it up as described above. Returns an error naming the reason when the
// system does not allow it (the test should then skip).
Result<void> EnterPrivateNetwork();

}  // namespace corvane::testing
