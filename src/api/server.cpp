#include "api/server.h"

#include <malloc.h>

#include <cstddef>
#include <utility>

#include "api/names.h"
#include "http/access.h"
#include "hub/endpoints.h"
#include "room/event.h"
#include "room/room.h"
#include "support/fs.h"
#include "user/user.h"

namespace corvane::api {

namespace {

// The free heap kept between two pieces of background work. An ordinary exchange leaves well
// under a megabyte free; giving that back would cost the next one a page fault for every page it
// touches again, tens of microseconds each on a virtual machine, in the middle of its pieces.
constexpr std::size_t kKeptFreeBytes = 8 << 20;

// An exchange or a memory summary (the work run in the background) builds its requests from the
// whole prompt, the agents' memory included, several times over: once it has ended with more
// than kKeptFreeBytes of the heap free, the allocator's free pages go back to the system, or a
// server whose agents have a large memory would keep hundreds of megabytes it no longer uses.
// Under AddressSanitizer or ThreadSanitizer the sanitizer owns the heap: the C library's
// allocator is not in use there, and trimming it from a thread upsets its per-thread bookkeeping
// (a fatal assertion when the thread exits).
void giveBackMemory() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (::mallinfo2().fordblks > kKeptFreeBytes) ::malloc_trim(0);
#endif
}

}  // namespace

Server::Server(DataDirs dirs, ServerOptions options)
    : dirs_(std::move(dirs)),
      options_(std::move(options)),
      access_(std::make_shared<http::AccessGate>()),
      user_(user::LoadOrCreateDefault(dirs_.Users)),
      registry_(
          dirs_, [this](const std::string& id) { return roomDeps(id); },
          [this](std::function<void()> work) { RunInBackground(std::move(work)); },
          options_.Exchanges) {
  // Uploads and installations of a killed server are left in its temporary directory.
  RemoveStaleTempDirs(SystemTempDir(), "corvane-");
  registry_.Reload();
  registerRoutes();
  http::ServiceOptions serviceOptions = options_.Http;
  serviceOptions.Access = access_;
  service_ = std::make_unique<http::Service>(router_, std::move(serviceOptions));
}

Server::~Server() { Stop(); }

std::unique_ptr<Server> Server::New(DataDirs dirs, ServerOptions options) {
  return std::make_unique<Server>(std::move(dirs), std::move(options));
}

Result<void> Server::Start(const std::string& addr, const std::function<void()>& listening) {
  Result<int> port = bind(addr);
  if (!port) return port.error();
  if (listening) listening();
  service_->Start();
  return service_->Wait();
}

Result<int> Server::Listen(const std::string& addr) {
  Result<int> port = bind(addr);
  if (port) service_->Start();
  return port;
}

Result<void> Server::Wait() { return service_->Wait(); }
Result<int> Server::bind(const std::string& addr) {
  Result<int> port = service_->Listen(addr);
  if (!port) return port;
  if (service_->ListensBeyondLoopback()) {
    std::string file = JoinPath(JoinPath(dirs_.Users, "default"), "access-token");
    Result<std::string> token = http::ProvideAccessToken(file, options_.AccessToken);
    if (!token) {
      service_->Stop();
      return token.error();
    }
    access_->Require(std::move(*token));
  }
  return port;
}

std::vector<std::string> Server::Endpoints() const { return service_->Endpoints(); }

std::vector<std::string> Server::AccessUrls() const {
  std::vector<std::string> urls;
  if (!access_->Required()) return urls;
  for (const std::string& endpoint : service_->ReachableEndpoints()) {
    urls.push_back(access_->UrlFor(endpoint, service_->Secure()));
  }
  return urls;
}

void Server::Stop() {
  service_->Stop();
  // Before the pool is joined: running exchanges and memory summaries end their model calls at
  // once, and waiting exchanges are dropped, so shutting down never waits for a model.
  shutdown_.request_stop();
  registry_.StopExchanges();
  background_.Stop();
}

void Server::RunInBackground(std::function<void()> task) {
  background_.Submit([task = std::move(task)] {
    task();
    giveBackMemory();
  });
}

void Server::WaitIdle() { background_.WaitIdle(); }

void Server::broadcast(const std::string& roomID, const room::Event& event) {
  fanout_.Broadcast(roomID, event);
}

std::size_t Server::ConnectionCount(const std::string& roomID) const {
  return fanout_.ConnectionCount(roomID);
}

room::Room::Deps Server::roomDeps(const std::string& id) {
  return room::Room::Deps{
      .User = user_.get(),
      // Events keep the configured name as room_id; routing them by the directory id lets a room
      // whose room.md names it differently still reach its browsers.
      .Broadcast = [this, id](const room::Event& event) { fanout_.Broadcast(id, event); },
      .Background = [this](std::function<void()> work) { RunInBackground(std::move(work)); },
      .Shutdown = shutdown_.get_token(),
      // Agents of installed teams wait for the user's approval of their endpoints.
      .Gate = hub::EndpointGate(dirs_.Agents, dirs_.Teams),
      .StatusChanges = nullptr,  // The registry's own: see RoomRegistry::Load.
  };
}

std::optional<http::WsCallbacks> Server::wsCallbacks(const std::string& roomID) {
  if (!IsRoomID(roomID)) return std::nullopt;
  http::WsCallbacks callbacks;
  callbacks.Opened = [this, roomID](const std::shared_ptr<http::WsConnection>& conn) {
    fanout_.Add(roomID, conn);
  };
  callbacks.Received = [this, roomID](http::WsConnection& conn, std::string text) {
    std::optional<ClientMessage> message = DecodeClientMessage(text);
    if (!message) return;
    if (message->Type == "stop") {
      (void)registry_.StopExchange(roomID);  // A stop on an idle room does nothing.
      return;
    }
    if (refusedUserName(roomID, *message, conn)) return;
    if (message->Type == "approve" || message->Type == "reject") {
      answerApproval(roomID, *message, conn);
      return;
    }
    if (message->Type == "interject") {
      // Into the running exchange; into an idle room it is a message like any other.
      std::shared_ptr<room::Room> room = registry_.Running(roomID);
      const std::string userName = message->UserName.empty() ? user_->GetName() : message->UserName;
      if (room != nullptr && room->Interject(userName, message->Content)) return;
      message->Type = "user_message";
    }
    if (message->Type != "user_message") return;
    dispatch(roomID, *message, conn);
  };
  callbacks.Closed = [this, roomID](http::WsConnection& conn) { fanout_.Remove(roomID, &conn); };
  return callbacks;
}

void Server::dispatch(const std::string& roomID, const ClientMessage& message,
                      http::WsConnection& conn) {
  std::shared_ptr<room::Room> room = registry_.Find(roomID);
  if (room == nullptr) return;  // No such room: ignored without answer.
  std::string userName = message.UserName.empty() ? user_->GetName() : message.UserName;
  std::string roomName = room->Config.Name;
  ExchangeQueues::Job job = [this, roomID, room = std::move(room), userName = std::move(userName),
                             content = message.Content](std::stop_token stop) {
    room::Event start;
    start.RoomID = room->Config.Name;
    start.Agent = userName;
    start.Role = "user";
    start.Content = content;
    fanout_.BeginExchange(roomID, std::move(start));
    registry_.BeginRunning(roomID, room);
    // The exchange runs to its end even when the browser leaves; only a stop (from a browser, or
    // the server's shutdown) ends it early. Its failure reaches the browsers as the room's
    // "error" event, not here.
    (void)room->HandleUserMessage(stop, userName, content);
    registry_.EndRunning(roomID);
    fanout_.EndExchange(roomID);
  };
  Result<void> queued = registry_.QueueExchange(roomID, message.Content.size(), std::move(job));
  if (!queued) sendError(conn, roomName, queued.error().Message);
}

void Server::answerApproval(const std::string& roomID, const ClientMessage& message,
                            http::WsConnection& conn) {
  std::shared_ptr<room::Room> room = registry_.Running(roomID);
  if (room == nullptr) room = registry_.Find(roomID);
  if (room == nullptr) return;  // No such room: ignored without answer.
  room::ApprovalAnswer answer;
  answer.RequestID = message.RequestID;
  answer.UserName = message.UserName.empty() ? user_->GetName() : message.UserName;
  answer.Approved = message.Type == "approve";
  if (answer.Approved) {
    Result<std::vector<room::Assignment>> list = room::AssignmentsFromJson(message.Content);
    if (!list) {
      return sendError(conn, room->Config.Name, "approve: " + list.error().Message, message.Type);
    }
    answer.Assignments = std::move(*list);
  } else {
    answer.Remark = message.Content;
  }
  Result<void> answered = room->AnswerApproval(std::move(answer));
  if (!answered) sendError(conn, room->Config.Name, answered.error().Message, message.Type);
}

bool Server::refusedUserName(const std::string& roomID, const ClientMessage& message,
                             http::WsConnection& conn) {
  const std::string& type = message.Type;
  if (type != "user_message" && type != "interject" && type != "approve" && type != "reject") {
    return false;  // Neither recorded nor acted on.
  }
  if (!HoldsControlCharacter(message.UserName)) return false;
  std::shared_ptr<room::Room> room = registry_.Running(roomID);
  if (room == nullptr) room = registry_.Find(roomID);
  if (room == nullptr) return true;  // No such room: ignored without answer, as any message.
  const bool approval = type == "approve" || type == "reject";
  sendError(conn, room->Config.Name, "user name holds a control character", approval ? type : "");
  return true;
}

void Server::sendError(http::WsConnection& conn, const std::string& roomName,
                       const std::string& text, const std::string& refused) {
  room::Event error;
  error.Type = std::string(room::kEventError);
  error.RoomID = roomName;
  error.Content = text;
  if (!refused.empty()) error.Extra = nlohmann::ordered_json{{"refused", refused}};
  conn.Send(std::make_shared<const std::string>(room::EventToJson(error)));
}

}  // namespace corvane::api
