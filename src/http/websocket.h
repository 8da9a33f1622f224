#pragma once
// The WebSocket side of the HTTP layer as other units see it, free of Beast: a connection that
// can be sent text and closed, and the callbacks a WebSocket route gives the layer.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/request.h"

namespace corvane::http {

// One upgraded connection. The layer owns it; others may keep a std::weak_ptr. Every member is
// thread-safe.
class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // Queues `text` as one text message and returns at once: it never waits for the network.
  // Messages leave in the order of the calls. When the bytes queued and not yet written stay over
  // the connection's bound while no write completes for the stall timeout, or pass its hard cap,
  // the connection is closed instead (its read loop ends and the route's Closed callback runs).
  // Calls after the close are ignored. `text` is kept only while it waits to be written.
  virtual void Send(const std::shared_ptr<const std::string>& text) = 0;

  // Queues `text` as the last message of the connection and closes the network connection (without
  // a close frame) once everything queued before it and `text` itself have been written. Later
  // Send calls are ignored. The queue's bounds still apply while it drains.
  virtual void SendAndClose(std::shared_ptr<const std::string> text) = 0;

  // Closes the network connection without a close frame. Idempotent.
  virtual void Close() = 0;

  // A hint that Send follows soon: what it touches is brought into the processor's cache, so a
  // loop over many connections need not wait for memory at each. Does nothing else.
  virtual void Prefetch() const {}
};

// What a WebSocket route does with one connection.
struct WsCallbacks {
  // After the opening handshake, on an I/O thread: keep the connection (a short lock, nothing
  // that blocks).
  std::function<void(const std::shared_ptr<WsConnection>&)> Opened;
  // For each data message, text and binary alike, on a worker thread; the next message is read
  // only after it has returned, so messages of one connection are handled in order.
  std::function<void(WsConnection&, std::string message)> Received;
  // Exactly once, when the read loop has ended for whatever reason (the peer closed, the
  // network failed, the send queue overflowed, the server stops), before the network connection
  // is closed. On an I/O thread; must not block.
  std::function<void(WsConnection&)> Closed;
};

// Builds the callbacks for one accepted upgrade from its request (path parameters included), or
// returns nothing to refuse the upgrade with 404: the path names nothing that can be connected
// to. Called on an I/O thread after the handshake has been checked; must not block.
using WsHandler = std::function<std::optional<WsCallbacks>(const Request&)>;

}  // namespace corvane::http
