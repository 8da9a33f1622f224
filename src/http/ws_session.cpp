// One WebSocket connection: a read loop that hands every data message to the route's callbacks
// on the worker pool, and a bounded output queue that owns every byte written to the socket.
//
// Beast speaks the protocol (the handshake, reading frames, answering pings, closing), through a
// stream whose writes join the output queue. Text messages are framed here and join the same
// queue, so all bytes leave in the order they were queued. A message queued while nothing is
// waiting to be written goes to a plain TCP socket at once, on the caller's thread, without
// blocking: a streamed piece reaches the network without a hop to an I/O thread. What the socket
// does not take at once, and everything over TLS, is written by the connection's strand, gathered
// into as few writes as it can.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <span>

#include "http/service_impl.h"

namespace corvane::http {

namespace {

using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// The socket's output side: the queue of frames not yet written and the bounds that keep a slow
// or stopped reader from holding memory or anyone up. Thread-safe where noted.
class Wire : public std::enable_shared_from_this<Wire> {
 public:
  struct Limits {
    std::size_t Queue;  // Over this and without write progress for Stall: closed.
    std::size_t Hard;   // Over this: closed at once.
    std::chrono::milliseconds Stall;
  };

  Wire(Stream stream, Limits limits)
      : limits_(limits),
        direct_(!stream.Secure()),
        fd_(stream.socket().native_handle()),
        stream_(std::move(stream)),
        stallTimer_(stream_.get_executor()),
        drainTimer_(stream_.get_executor()) {
    // The WebSocket layer keeps its own time; the stream's limits are for HTTP.
    stream_.expires_never();
    ErrorCode ec;
    // Every frame is complete when it is written: nothing gains from waiting for more.
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  Stream& Bytes() { return stream_; }  // On the strand only.
  net::any_io_executor Executor() { return stream_.get_executor(); }

  // Queues `text` as one text message; false when the connection is closed or closing, or the
  // message would take it past its bounds (it is then closed). Thread-safe.
  bool SendText(const std::shared_ptr<const std::string>& text, bool last) {
    std::unique_lock<std::mutex> lock(mu_);
    if (fd_ < 0 || closeAsked_ || finishing_) return false;
    const std::size_t size = text->size();
    Chunk chunk;
    chunk.HeadSize = writeFrameHead(chunk.Head, size);
    if (direct_ && !writing_ && out_.Empty() && !last && chunk.HeadSize + size <= limits_.Hard) {
      // Nothing on its way: straight to the socket, and queued only when it does not take all.
      std::size_t n = 0;
      const std::array<std::pair<const void*, std::size_t>, 2> parts{
          {{chunk.Head.data(), chunk.HeadSize}, {text->data(), size}}};
      if (!sendLocked(parts, n)) return false;
      if (n == chunk.HeadSize + size) return true;
      queued_ = chunk.HeadSize + size - n;
      lastProgress_ = Clock::now();
      frontSent_ = n;
      chunk.Body = text;
      out_.Push(std::move(chunk));
      watchLocked();
      startWriterLocked();
      return true;
    }
    const bool wasEmpty = queued_ == 0;
    queued_ += chunk.HeadSize + size;
    // The stall clock starts when there is something to write again.
    if (wasEmpty) lastProgress_ = Clock::now();
    // A reader this far behind has stopped reading, or reads too slowly to keep: it must not
    // hold memory or anyone up. One merely behind during a burst still finishes writes and stays.
    if (!last && (queued_ > limits_.Hard || (queued_ > limits_.Queue && stalledLocked()))) {
      queued_ = 0;
      closeLocked();
      return false;
    }
    chunk.Body = text;
    out_.Push(std::move(chunk));
    if (last) {
      finishing_ = true;
      closeWhenDrained_ = true;
    }
    pushLocked();
    return true;
  }

  // Queues bytes the protocol layer wrote (the handshake's answer, control frames). Strand.
  bool SendRaw(std::string bytes) {
    std::unique_lock<std::mutex> lock(mu_);
    if (fd_ < 0) return false;
    // A close frame (each write here is one whole frame) is the last frame: no message may follow
    // it, and the closing that comes next closes the socket outside this lock, so no sender may
    // be writing to it then.
    if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == kCloseFrame) finishing_ = true;
    const bool wasEmpty = queued_ == 0;
    queued_ += bytes.size();
    if (wasEmpty) lastProgress_ = Clock::now();
    Chunk chunk;
    chunk.Body = std::make_shared<const std::string>(std::move(bytes));
    out_.Push(std::move(chunk));
    pushLocked();
    return true;
  }

  // Brings what SendText touches into the cache, for writing (it takes the lock). Thread-safe:
  // it reads and writes nothing.
  void Prefetch() const {
    const auto* p = reinterpret_cast<const char*>(this);
    __builtin_prefetch(p, 1);
    __builtin_prefetch(p + 64, 1);
    __builtin_prefetch(p + kHotBytes - 1, 1);
  }

  // Closes the socket from the strand, soon. Idempotent; thread-safe.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closeLocked();
  }

  // Closes the socket now. On the strand, or when no I/O thread runs.
  void CloseSocket() {
    std::lock_guard<std::mutex> lock(mu_);
    closeAsked_ = true;
    shutLocked();
  }

  // Waits until everything queued is written, then ends the connection as the protocol layer's
  // closing wants it: no more sending (after TLS's close_notify), what the peer still sends read
  // until it closes, then the socket closed. On the strand.
  net::awaitable<ErrorCode> Teardown([[maybe_unused]] std::shared_ptr<Wire> self,
                                     beast::role_type role) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (fd_ < 0) co_return ErrorCode(net::error::operation_aborted);
        if (out_.Empty()) break;
        drainWaited_ = true;
      }
      drainTimer_.expires_at(Clock::time_point::max());
      (void)co_await drainTimer_.async_wait(kTuple);
    }
    auto [ec] = co_await net::async_initiate<decltype(kTuple), void(ErrorCode)>(
        [this, role](auto handler) { async_teardown(role, stream_, std::move(handler)); }, kTuple);
    CloseSocket();
    co_return ec;
  }

 private:
  struct Chunk {
    std::array<unsigned char, 10> Head{};  // The frame's header; none for raw bytes.
    std::uint8_t HeadSize = 0;
    std::shared_ptr<const std::string> Body;
  };

  // The chunks in order. Holds no memory while empty: most connections never queue anything,
  // and one that did gives its memory back once it has caught up.
  class ChunkQueue {
   public:
    bool Empty() const { return chunks_ == nullptr || chunks_->empty(); }
    void Push(Chunk chunk) {
      if (chunks_ == nullptr) chunks_ = std::make_unique<std::deque<Chunk>>();
      chunks_->push_back(std::move(chunk));
    }
    const Chunk& Front() const { return chunks_->front(); }
    void Pop() {
      chunks_->pop_front();
      if (chunks_->empty()) chunks_.reset();
    }
    void Release() { chunks_.reset(); }
    const std::deque<Chunk>& Chunks() const { return chunks_ != nullptr ? *chunks_ : kNone; }

   private:
    static inline const std::deque<Chunk> kNone;
    std::unique_ptr<std::deque<Chunk>> chunks_;
  };

  // An unmasked, final text frame's header for `size` payload bytes; returns its length.
  static std::uint8_t writeFrameHead(std::array<unsigned char, 10>& head, std::size_t size) {
    head[0] = 0x81;
    if (size < 126) {
      head[1] = static_cast<unsigned char>(size);
      return 2;
    }
    if (size <= 0xffff) {
      head[1] = 126;
      head[2] = static_cast<unsigned char>(size >> 8);
      head[3] = static_cast<unsigned char>(size);
      return 4;
    }
    head[1] = 127;
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(size >> (56 - 8 * i));
    return 10;
  }

  bool stalledLocked() const { return Clock::now() - lastProgress_ >= limits_.Stall; }

  void closeLocked() {
    if (closeAsked_ || fd_ < 0) return;
    closeAsked_ = true;
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->CloseSocket(); });
  }

  // Closes the socket and lets go of the queue. Strand (or no I/O thread running), under mu_.
  void shutLocked() {
    if (fd_ < 0) return;
    fd_ = -1;
    out_.Release();
    queued_ = 0;
    ErrorCode ec;
    stream_.socket().close(ec);
    stallTimer_.cancel();
    drainTimer_.cancel();
  }

  // After a chunk was queued: writes at once when nothing else is on its way, else leaves it to
  // the writer; watches the stall clock while over the bound.
  void pushLocked() {
    watchLocked();
    if (writing_) return;
    if (direct_) {
      writeNowLocked();
    } else {
      startWriterLocked();
    }
  }

  void watchLocked() {
    if (queued_ > limits_.Queue && !stallWatched_) {
      stallWatched_ = true;
      net::post(stream_.get_executor(), [self = shared_from_this()] { self->watchStall(); });
    }
  }

  // Writes what the socket takes of `parts` without waiting, on the calling thread; `sent` tells
  // how much. False when the connection failed (it is then being closed).
  bool sendLocked(std::span<const std::pair<const void*, std::size_t>> parts, std::size_t& sent) {
    std::size_t total = 0;
    for (const auto& part : parts) total += part.second;
    ssize_t n;
    if (total <= kSmall) {
      // A streamed piece: one contiguous write is cheaper for the kernel than a gathered one.
      std::array<char, kSmall> frame;
      std::size_t at = 0;
      for (const auto& [data, size] : parts) {
        std::memcpy(frame.data() + at, data, size);
        at += size;
      }
      do {
        n = ::send(fd_, frame.data(), total, MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
    } else {
      std::array<iovec, kGather> iov;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        iov[i] = {const_cast<void*>(parts[i].first), parts[i].second};
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = parts.size();
      do {
        n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      closeLocked();
      return false;
    }
    sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    return true;
  }

  // Writes what the socket takes of the queue at once; what is left goes to the strand's writer.
  void writeNowLocked() {
    std::array<std::pair<const void*, std::size_t>, kGather> parts;
    std::size_t count = fillLocked([&](std::size_t i, const void* p, std::size_t n) {
      parts[i] = {p, n};
    });
    std::size_t n = 0;
    if (!sendLocked(std::span(parts.data(), count), n)) return;
    if (n > 0) consumeLocked(n);
    if (out_.Empty()) {
      drainedLocked();
      return;
    }
    startWriterLocked();
  }

  void startWriterLocked() {
    writing_ = true;
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->writeMore(); });
  }

  // Calls `put(i, data, size)` for the unwritten parts of the first chunks; returns how many.
  template <class Put>
  std::size_t fillLocked(Put put) {
    std::size_t count = 0;
    std::size_t skip = frontSent_;
    for (const Chunk& chunk : out_.Chunks()) {
      if (count + 2 > kGather) break;
      if (skip < chunk.HeadSize) {
        put(count++, chunk.Head.data() + skip, chunk.HeadSize - skip);
        skip = 0;
      } else {
        skip -= chunk.HeadSize;
      }
      if (skip < chunk.Body->size())
        put(count++, chunk.Body->data() + skip, chunk.Body->size() - skip);
      skip = 0;
    }
    return count;
  }

  // `n` bytes from the front of the queue were written.
  void consumeLocked(std::size_t n) {
    queued_ -= n;
    lastProgress_ = Clock::now();
    n += frontSent_;
    while (!out_.Empty()) {
      std::size_t size = out_.Front().HeadSize + out_.Front().Body->size();
      if (n < size) break;
      n -= size;
      out_.Pop();
    }
    frontSent_ = n;
  }

  // Everything queued is written.
  void drainedLocked() {
    writing_ = false;
    frontSent_ = 0;
    if (closeWhenDrained_) closeLocked();
    if (drainWaited_) {
      drainWaited_ = false;
      net::post(stream_.get_executor(),
                [self = shared_from_this()] { self->drainTimer_.cancel(); });
    }
  }

  // The writer: one gathered write of the queue's front at a time, until it is empty. Strand.
  void writeMore() {
    std::size_t count;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (fd_ < 0) return;
      count = fillLocked(
          [this](std::size_t i, const void* p, std::size_t n) { bufs_[i] = net::buffer(p, n); });
    }
    stream_.async_write_some(
        std::span<const net::const_buffer>(bufs_.data(), count),
        [self = shared_from_this()](ErrorCode ec, std::size_t n) { self->written(ec, n); });
  }

  void written(ErrorCode ec, std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    if (fd_ < 0) return;
    if (ec) {
      closeLocked();
      return;
    }
    consumeLocked(n);
    if (out_.Empty()) {
      drainedLocked();
      return;
    }
    lock.unlock();
    writeMore();
  }

  // While the queue is over its bound, checks when the stall timeout would pass, so a stopped
  // reader is dropped even when nothing more is sent to it. Strand.
  void watchStall() {
    Clock::time_point due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (fd_ < 0) return;
      due = lastProgress_ + limits_.Stall;
    }
    stallTimer_.expires_at(due);
    stallTimer_.async_wait([self = shared_from_this()](ErrorCode ec) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->stallWatched_ = false;
      if (ec || self->fd_ < 0 || self->queued_ <= self->limits_.Queue) return;
      if (self->stalledLocked()) {
        self->closeLocked();
      } else {
        self->stallWatched_ = true;
        net::post(self->stream_.get_executor(), [self] { self->watchStall(); });
      }
    });
  }

  static constexpr std::size_t kGather = 16;          // Buffers handed to one write at most.
  static constexpr std::size_t kHotBytes = 128;       // The members before stream_, about.
  static constexpr unsigned char kCloseFrame = 0x88;  // The first byte of a close frame.
  static constexpr std::size_t kSmall = 512;  // Written from one copy below this many bytes.

  // What a message written at once touches comes first, in the object's first two cache lines
  // (see Prefetch); the stream and the strand's state follow.
  const Limits limits_;
  // Plain TCP: a sender may write to the socket itself. TLS records are the strand's to write.
  const bool direct_;
  bool writing_ = false;           // Guarded by mu_: the strand's writer owns the socket.
  bool closeAsked_ = false;        // Guarded by mu_.
  bool finishing_ = false;         // Guarded by mu_: the last message is queued.
  bool closeWhenDrained_ = false;  // Guarded by mu_.
  bool stallWatched_ = false;      // Guarded by mu_.
  bool drainWaited_ = false;       // Guarded by mu_: Teardown waits for the queue.
  int fd_;                         // Guarded by mu_; -1 once closed.
  std::mutex mu_;
  ChunkQueue out_;                    // Guarded by mu_: queued and not yet written, in order.
  std::size_t frontSent_ = 0;         // Guarded by mu_: bytes of out_.Front() written.
  std::size_t queued_ = 0;            // Guarded by mu_: bytes in out_ not yet written.
  Clock::time_point lastProgress_{};  // Guarded by mu_: the last write, or when queued_ left 0.
  Stream stream_;
  net::steady_timer stallTimer_;                 // On the strand only.
  net::steady_timer drainTimer_;                 // On the strand only.
  std::array<net::const_buffer, kGather> bufs_;  // On the strand only: the write in flight.
};

// The stream the WebSocket layer reads from and writes to: reads come from the socket, writes
// join the wire's queue and complete at once (they are on their way, in order).
class WireStream {
 public:
  using executor_type = net::any_io_executor;

  explicit WireStream(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}

  executor_type get_executor() { return wire_->Executor(); }
  Wire& wire() { return *wire_; }
  std::shared_ptr<Wire> wirePtr() { return wire_; }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return wire_->Bytes().async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return net::async_initiate<WriteHandler, void(ErrorCode, std::size_t)>(
        [this](auto h, const ConstBufferSequence& b) {
          std::string bytes = beast::buffers_to_string(b);
          std::size_t n = bytes.size();
          ErrorCode ec;
          if (!wire_->SendRaw(std::move(bytes))) {
            ec = net::error::broken_pipe;
            n = 0;
          }
          auto ex = net::get_associated_executor(h, get_executor());
          net::post(ex, beast::bind_front_handler(std::move(h), ec, n));
        },
        handler, buffers);
  }

 private:
  std::shared_ptr<Wire> wire_;
};

// What the WebSocket layer's timeouts call to drop the connection.
[[maybe_unused]] void beast_close_socket(WireStream& stream) { stream.wire().CloseSocket(); }

// The WebSocket layer's closing: once the close frame and all before it are written.
template <class TeardownHandler>
void async_teardown(beast::role_type role, WireStream& stream, TeardownHandler&& handler) {
  std::shared_ptr<Wire> wire = stream.wirePtr();
  net::co_spawn(stream.get_executor(), wire->Teardown(wire, role),
                [h = std::forward<TeardownHandler>(handler)](std::exception_ptr,
                                                             ErrorCode ec) mutable { h(ec); });
}

class WsSession : public WsConnection,
                  public Closable,
                  public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Service::Impl& service, Stream stream, WsCallbacks callbacks)
      : service_(service),
        wire_(std::make_shared<Wire>(std::move(stream),
                                     Wire::Limits{service.Options().MaxWsQueueBytes,
                                                  std::max(service.Options().MaxWsQueueHardBytes,
                                                           service.Options().MaxWsQueueBytes),
                                                  service.Options().WsStallTimeout})),
        ws_(wire_),
        callbacks_(std::move(callbacks)) {}

  void Start(bhttp::request<bhttp::empty_body> request) {
    service_.Track(shared_from_this());
    net::co_spawn(ws_.get_executor(), run(shared_from_this(), std::move(request)),
                  [](std::exception_ptr) {});
  }

  void Send(const std::shared_ptr<const std::string>& text) override {
    (void)wire_->SendText(text, false);
  }

  void SendAndClose(std::shared_ptr<const std::string> text) override {
    (void)wire_->SendText(text, true);
  }

  void Close() override { wire_->Close(); }

  void Prefetch() const override { wire_->Prefetch(); }

  void CloseNow() override { wire_->CloseSocket(); }

 private:
  net::awaitable<void> run(std::shared_ptr<WsSession> self,
                           bhttp::request<bhttp::empty_body> request);

  Service::Impl& service_;
  std::shared_ptr<Wire> wire_;
  websocket::stream<WireStream> ws_;
  WsCallbacks callbacks_;
};

// Runs the Closed callback exactly once and then closes the socket, on every way out of the read
// loop, the destruction of a suspended loop at shutdown included.
class ClosedGuard {
 public:
  ClosedGuard(WsCallbacks& callbacks, WsSession& session, Wire& wire)
      : callbacks_(callbacks), session_(session), wire_(wire) {}
  ~ClosedGuard() {
    if (callbacks_.Closed) callbacks_.Closed(session_);
    wire_.CloseSocket();
  }
  ClosedGuard(const ClosedGuard&) = delete;
  ClosedGuard& operator=(const ClosedGuard&) = delete;

 private:
  WsCallbacks& callbacks_;
  WsSession& session_;
  Wire& wire_;
};

net::awaitable<void> WsSession::run(std::shared_ptr<WsSession> self,
                                    bhttp::request<bhttp::empty_body> request) {
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(bhttp::field::server); }));
  ws_.read_message_max(service_.Options().MaxWsMessageBytes);
  auto [acceptEc] = co_await ws_.async_accept(request, kTuple);
  if (acceptEc) {
    wire_->CloseSocket();
    service_.Untrack(this);
    co_return;
  }
  {
    ClosedGuard guard(callbacks_, *this, *wire_);
    if (callbacks_.Opened) callbacks_.Opened(self);
    beast::flat_buffer buffer;
    for (;;) {
      // A message too big is answered with a close frame (1009) by the read itself, which then
      // waits for the peer to close before the socket is closed.
      auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
      if (ec) break;
      std::string message = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (!callbacks_.Received) continue;
      (void)co_await service_.OnWorker([this, &message]() -> Outcome {
        callbacks_.Received(*this, std::move(message));
        return Empty();
      });
    }
  }
  service_.Untrack(this);
}

}  // namespace

void StartWsSession(Service::Impl& service, Stream stream,
                    bhttp::request<bhttp::empty_body> request, WsCallbacks callbacks) {
  auto session = std::make_shared<WsSession>(service, std::move(stream), std::move(callbacks));
  session->Start(std::move(request));
}

}  // namespace corvane::http
