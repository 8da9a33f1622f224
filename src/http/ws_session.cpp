// One WebSocket connection: a read loop that hands every data message to the route's callbacks
// on the worker pool, and a bounded send queue drained by one writer on the connection's strand.

#include "http/service_impl.h"

namespace corvane::http {

namespace {

class WsSession : public WsConnection,
                  public Closable,
                  public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Service::Impl& service, Stream stream, WsCallbacks callbacks)
      : service_(service),
        ws_(std::move(stream)),
        callbacks_(std::move(callbacks)),
        maxQueue_(service.Options().MaxWsQueueBytes),
        hardQueue_(std::max(service.Options().MaxWsQueueHardBytes, maxQueue_)),
        stallTimeout_(service.Options().WsStallTimeout),
        stallTimer_(ws_.get_executor()) {}

  void Start(bhttp::request<bhttp::empty_body> request) {
    service_.Track(shared_from_this());
    net::co_spawn(ws_.get_executor(), run(shared_from_this(), std::move(request)),
                  [](std::exception_ptr) {});
  }

  void Send(std::shared_ptr<const std::string> text) override {
    if (closing_.load() || finishing_.load()) return;
    std::size_t before = queued_.fetch_add(text->size());
    std::size_t queued = before + text->size();
    // The stall clock starts when there is something to write again.
    if (before == 0) lastProgress_.store(now());
    // A reader this far behind has stopped reading, or reads too slowly to keep: it must not hold
    // memory or anyone up. One merely behind during a burst still finishes writes and stays.
    if (queued > hardQueue_ || (queued > maxQueue_ && stalled())) {
      Close();
      return;
    }
    net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->enqueue(std::move(text));
    });
  }

  void SendAndClose(std::shared_ptr<const std::string> text) override {
    if (closing_.load() || finishing_.exchange(true)) return;
    queued_.fetch_add(text->size());
    net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->enqueue(std::move(text));
      self->closeWhenDrained_ = true;
      if (!self->writing_) self->Close();
    });
  }

  void Close() override {
    if (closing_.exchange(true)) return;
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->closeSocket(); });
  }

  void CloseNow() override {
    closing_.store(true);
    closeSocket();
  }

 private:
  using Clock = std::chrono::steady_clock;

  static std::int64_t now() { return Clock::now().time_since_epoch().count(); }

  // True when no write has finished for the stall timeout.
  bool stalled() const { return Clock::duration(now() - lastProgress_.load()) >= stallTimeout_; }

  void closeSocket() {
    boost::system::error_code ec;
    stallTimer_.cancel();
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  void enqueue(std::shared_ptr<const std::string> text) {
    if (closing_.load()) return;
    queue_.push_back(std::move(text));
    if (queued_.load() > maxQueue_) watchStall();
    if (writing_) return;
    writing_ = true;
    net::co_spawn(ws_.get_executor(), writeLoop(shared_from_this()), [](std::exception_ptr) {});
  }

  // While the queue is over its bound, checks when the stall timeout would pass, so a stopped
  // reader is dropped even when nothing more is sent to it. On the strand.
  void watchStall() {
    if (stallWatched_) return;
    stallWatched_ = true;
    stallTimer_.expires_at(Clock::time_point(Clock::duration(lastProgress_.load())) +
                           stallTimeout_);
    stallTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->stallWatched_ = false;
      if (ec || self->closing_.load() || self->queued_.load() <= self->maxQueue_) return;
      if (self->stalled()) {
        self->Close();
      } else {
        self->watchStall();
      }
    });
  }

  // `self` keeps the session alive while the writer runs.
  net::awaitable<void> writeLoop([[maybe_unused]] std::shared_ptr<WsSession> self) {
    while (!queue_.empty() && !closing_.load()) {
      std::shared_ptr<const std::string> text = queue_.front();
      ws_.text(true);
      auto [ec, n] = co_await ws_.async_write(net::buffer(*text), kTuple);
      queue_.pop_front();
      lastProgress_.store(now());
      queued_.fetch_sub(text->size());
      if (ec) {
        Close();
        break;
      }
    }
    queue_.clear();
    writing_ = false;
    if (closeWhenDrained_) Close();
  }

  net::awaitable<void> run(std::shared_ptr<WsSession> self,
                           bhttp::request<bhttp::empty_body> request);

  // Stops sending and reads what the peer still sends until it closes, for at most a few
  // seconds.
  net::awaitable<void> drainUntilClosed() {
    auto& stream = beast::get_lowest_layer(ws_);
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(std::chrono::seconds(5));
    char sink[4096];
    for (;;) {
      auto [readEc, n] = co_await stream.async_read_some(net::buffer(sink), kTuple);
      if (readEc) break;
    }
  }

  Service::Impl& service_;
  websocket::stream<Stream> ws_;
  WsCallbacks callbacks_;
  const std::size_t maxQueue_;
  const std::size_t hardQueue_;
  const std::chrono::milliseconds stallTimeout_;
  std::atomic<std::size_t> queued_{0};  // Bytes passed to Send and not yet written.
  // When a write last finished, or the queue last became non-empty (Clock ticks).
  std::atomic<std::int64_t> lastProgress_{0};
  std::atomic<bool> closing_{false};
  std::atomic<bool> finishing_{false};  // SendAndClose was called: nothing more is queued.
  std::deque<std::shared_ptr<const std::string>> queue_;  // On the strand only.
  bool writing_ = false;                                  // On the strand only.
  bool closeWhenDrained_ = false;                         // On the strand only.
  net::steady_timer stallTimer_;                          // On the strand only.
  bool stallWatched_ = false;                             // On the strand only.
};

// Runs the Closed callback exactly once and then closes the socket, on every way out of the read
// loop, the destruction of a suspended loop at shutdown included.
class ClosedGuard {
 public:
  ClosedGuard(WsCallbacks& callbacks, WsSession& session, std::function<void()> closeSocket)
      : callbacks_(callbacks), session_(session), closeSocket_(std::move(closeSocket)) {}
  ~ClosedGuard() {
    if (callbacks_.Closed) callbacks_.Closed(session_);
    closeSocket_();
  }
  ClosedGuard(const ClosedGuard&) = delete;
  ClosedGuard& operator=(const ClosedGuard&) = delete;

 private:
  WsCallbacks& callbacks_;
  WsSession& session_;
  std::function<void()> closeSocket_;
};

net::awaitable<void> WsSession::run(std::shared_ptr<WsSession> self,
                                    bhttp::request<bhttp::empty_body> request) {
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(bhttp::field::server); }));
  ws_.read_message_max(service_.Options().MaxWsMessageBytes);
  auto [acceptEc] = co_await ws_.async_accept(request, kTuple);
  if (acceptEc) {
    closeSocket();
    service_.Untrack(this);
    co_return;
  }
  {
    ClosedGuard guard(callbacks_, *this, [this] {
      closing_.store(true);
      closeSocket();
    });
    if (callbacks_.Opened) callbacks_.Opened(self);
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
      if (ec == websocket::error::message_too_big) {
        // The close frame (1009) is on its way: let the peer read it before the socket closes,
        // since closing with its unread message still arriving would reset the connection.
        co_await drainUntilClosed();
        break;
      }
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
