#pragma once
// A room: its configuration from room.md, its master and member agents, its skill catalogue, its
// status, and the exchange that runs one user message through the team. Status and ActiveAgent
// are guarded by the room's own mutex; everything else is fixed once the room is shared, so a
// Room may be used from any thread. Exchanges of one room should be serialised by the caller
// (the server queues them per room id) so their events and records never interleave.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "llm/client.h"
#include "room/assignments.h"
#include "room/event.h"
#include "room/usage_log.h"
#include "skill/skill.h"
#include "support/result.h"
#include "user/user.h"

namespace corvane::room {

// The keys of room.md. Missing keys leave their fields empty; other keys are ignored.
struct Config {
  std::string Name;  // The configured name: the room_id of every event.
  std::string Type;  // A label for the front end; the room logic never reads it.
  std::string Master;
  std::vector<std::string> Members;
  std::string Color;
  std::string Team;
  // approve_assignments: the master's hand-overs wait for the user's approval before any member
  // runs. Off when missing or empty.
  bool ApproveAssignments = false;
};

// Parses a room.md document. Fails with "missing frontmatter", "invalid frontmatter" or the YAML
// reader's error, unwrapped, or with "approve_assignments: want true or false, got \"<text>\"".
Result<Config> parseRoomConfig(std::string_view data);

// The directory of agent `name`: `<agentsDir>/<team>/<name>` when `team` is a single path element
// and that path exists (as a file or a directory), else `<agentsDir>/<name>`. Returns nothing
// when `name` is not a single path element; a `team` that is not one counts as no team.
std::optional<std::string> resolveAgentPath(std::string_view agentsDir, std::string_view team,
                                            std::string_view name);

// The event type that reports a failed exchange to the room's browsers, with the error text as
// its content.
inline constexpr std::string_view kEventError = "error";

// The user's answer to the hand-overs that wait for approval.
struct ApprovalAnswer {
  std::string RequestID;  // The request answered (its "request_id"); empty: the one waiting.
  std::string UserName;   // Who answered; recorded with the answer.
  bool Approved = false;
  std::vector<Assignment> Assignments;  // When approved: what runs, in this order.
  std::string Remark;                   // When rejected: why, or empty.
};

class Room;

class Room : public std::enable_shared_from_this<Room> {
 public:
  // Receives every event the room emits, on the emitting thread, after the room's lock has been
  // released. It must not call back into the room's exchange.
  using BroadcastHook = std::function<void(const Event&)>;
  // Runs `work` in the background and returns at once; used for memory consolidation.
  using BackgroundStarter = std::function<void(std::function<void()>)>;

  // What the holder of a room gives it when it is loaded; fixed for the room's life.
  struct Deps {
    // The user whose description goes into the master's prompt; may be null (no user). Must
    // outlive the Room and every exchange and memory task it runs.
    const user::User* User = nullptr;
    // Receives the room's events; empty drops them.
    BroadcastHook Broadcast;
    // Starts the memory work of an exchange; empty runs it before the exchange returns.
    BackgroundStarter Background;
    // Stops the memory work when the holder shuts down; the default never stops it.
    std::stop_token Shutdown;
    // Every agent of the room is loaded through it; a held agent loads, and holds the room's
    // exchanges. Empty holds nothing.
    agent::Gate Gate;
    // Counts the changes of what Status may return: raised after each status set and each
    // FollowStatus, and when the room is destroyed (a room following it shows its own status
    // from then on). Shared by the rooms of one holder, so that a reader who finds it unchanged
    // knows every status it read before is still current. May be null.
    std::shared_ptr<std::atomic<std::uint64_t>> StatusChanges;
  };

  // Loads the room in `roomDir` (room.md), its master and members from `agentsDir` (team first)
  // and its skill catalogue from `skillsDir`, and gives it `deps`. Fails with the read or parse
  // error of room.md unchanged, "load master <name>: <cause>" or "load member <name>: <cause>". A
  // missing skills directory gives an empty catalogue. With no master configured no agent is
  // loaded.
  static Result<std::shared_ptr<Room>> Load(const std::string& roomDir,
                                            const std::string& agentsDir,
                                            const std::string& skillsDir, Deps deps);
  // As above, with no user, no hook and no background.
  static Result<std::shared_ptr<Room>> Load(const std::string& roomDir,
                                            const std::string& agentsDir,
                                            const std::string& skillsDir);

  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;
  ~Room();

  // The last status set ("", "thinking", "working" or "pending") and the agent it named.
  std::string Status() const;
  std::string ActiveAgent() const;

  // Until `running` is gone, Status and ActiveAgent are those of `running` (the object this room
  // replaced while an exchange ran on it) as long as this room has set no status of its own.
  void FollowStatus(std::weak_ptr<const Room> running);

  // True when the room has a master agent.
  bool HasMaster() const { return master_.has_value(); }

  // Runs one user message through the master and its members, streaming every piece of every
  // reply as an event and writing history, workspace files and the task list. `ctx` is passed to
  // every model call; stopping it ends the exchange at once: the reply being streamed is recorded
  // as far as it came, with "*(stopped)*" after it, and no further model call starts. Every
  // exchange ends with an "exchange_end" event naming why; on any end but an error the status
  // then goes to "pending", and unless stopped the master's memory is updated in the background.
  // Fails with "room has no master agent configured", the hold of the first held agent of the
  // room (master first, then members in room.md order; before any request and before the message
  // is recorded) or the master's stream error ("llm stream: ..."); in each case an "error" event
  // carrying the text comes before "exchange_end".
  Result<void> HandleUserMessage(std::stop_token ctx, std::string_view userName,
                                 std::string_view userMsg);

  // Adds `text` from `userName` to the exchange running in this room: it is recorded in the
  // history at once, shown to the room's browsers as an "interjection" event, and added to the
  // next message that goes to the master ("The user adds: <text>"); when the master would end the
  // exchange first, it is asked once more with that message. Returns false, doing nothing, when
  // no exchange runs.
  bool Interject(std::string_view userName, std::string_view text);

  // Answers the hand-overs that wait for the user's approval (rooms with approve_assignments): an
  // approval runs exactly answer.Assignments, one after another (an empty list counts as a
  // rejection without remark); a rejection tells the master so as the team results and asks it
  // again. The first answer wins. Fails, changing nothing, with "no hand-overs are waiting for
  // approval" when none wait, or "these hand-overs have already been answered" when another
  // answer came first (also once the exchange has moved on) or the request named is not the one
  // waiting.
  Result<void> AnswerApproval(ApprovalAnswer answer);

  // Appends one entry to today's history file, history/<YYYY-MM-DD>.md, with one write on an
  // appending descriptor. A failure loses the entry silently.
  void AppendHistory(std::string_view role, std::string_view agentName, std::string_view content);

  const room::Config Config;  // As read from room.md.
  const std::string Dir;      // The room's directory, as passed to Load.

 private:
  friend class RoomPeer;  // Tests reach the internal steps through it.

  Room(room::Config config, std::string dir, Deps deps);

  void emit(Event&& event);
  // Raises Deps::StatusChanges, when given.
  void countStatusChange() const;
  void setStatus(std::string_view status, std::string_view activeAgent, std::string_view action);
  void emitError(const Error& error);
  // The hold of the first held agent: the master, then the members in room.md order.
  std::optional<Error> heldAgent() const;

  std::string buildTeamXML() const;
  std::string buildExtraContext(const std::string& teamXML, const std::string& skillsXML) const;
  // The master's replies and their members' turns until the exchange ends. Returns why it ended
  // (kEndDone, kEndNoAssignments, kEndReplyLimit or kEndStopped) or the master's stream error.
  Result<std::string_view> iterate(std::stop_token ctx, std::vector<llm::Message>& conv,
                                   const std::string& skillsXML);
  // Records the reply of `agent` cut short by a stop, with the stop mark after it.
  void recordStopped(std::string_view role, const std::string& agent, std::string partial);
  // Emits "exchange_end" with `reason`.
  void emitEnd(std::string_view reason);
  llm::Completion streamMaster(std::stop_token ctx, const std::vector<llm::Message>& conv);
  // One model call of `agent`, named `name` in the room's events, in `role` ("master", "member"
  // or "summary"). When `streamed`, its pieces go out as "agent_message" events and its waits
  // before retries as "retry" events. Every call that sent a request is appended to the room's
  // usage records and its figures go out as a "usage" event, streamed or not.
  llm::Completion callModel(std::stop_token ctx, const agent::Agent& agent, const std::string& name,
                            std::string_view role, const std::vector<llm::Message>& msgs,
                            bool streamed);
  void emitRetry(const std::string& agent, std::string_view role, const llm::RetryNotice& notice);
  void emitUsage(const UsageRecord& record);
  // Emits one streamed piece of `agent`'s reply as an "agent_message" event of `role`.
  void emitPiece(const std::string& agent, std::string_view role, std::string_view piece);
  std::string runMembers(std::stop_token ctx, const std::vector<Assignment>& assignments,
                         const std::string& skillsXML);
  // What runs of one master reply's hand-overs, and what the master is told before their results.
  struct HandOver {
    std::vector<Assignment> Run;
    std::string Told;
    bool Rejected = false;
  };
  // Asks the user to approve `proposed` and waits, without end, for the answer; records it in
  // the history and tells the browsers. Nothing when the exchange is stopped meanwhile.
  std::optional<HandOver> askApproval(std::stop_token ctx, std::vector<Assignment> proposed);
  void settleApproval(const ApprovalAnswer& answer, const std::vector<Assignment>& proposed);
  // Emits "task_refused" for an assignment to a name that is not a member and returns its
  // results line.
  std::string refuseAssignment(const Assignment& assignment);
  std::string runMember(std::stop_token ctx, const std::string& name, const agent::Agent& member,
                        const std::string& task, const std::string& skillsXML);

  // Saves a member's reply as workspace/<base>.md (or the first free "-2", "-3", ... name) and
  // returns the file name used. Failures are ignored.
  std::string saveWorkspace(std::string_view base, std::string_view content);
  // Rewrites tasks.md from the conversation and emits "tasks_update", also when the write fails.
  void updateTasks(const std::vector<llm::Message>& msgs);
  // Asks the master for a summary of the exchange and appends it to this month's memory file.
  void updateMasterMemory(std::stop_token ctx, const std::string& task,
                          std::vector<llm::Message> msgs);
  void startMemoryTask(std::string task, std::vector<llm::Message> msgs);

  std::optional<agent::Agent> master_;
  std::map<std::string, agent::Agent> members_;
  std::vector<std::string> memberOrder_;  // Distinct member names in room.md order.
  std::vector<skill::Meta> skillMeta_;

  const Deps deps_;

  // Marks an exchange as running or not; ending one forgets interjections it did not take.
  void setRunning(bool running);
  // The interjections waiting for the next master message, as the text to append to it
  // ("\n\nThe user adds: <text>" each), taken from the list; empty when there are none.
  std::string takeInterjections();

  mutable std::mutex mu_;
  std::string status_;                      // Guarded by mu_.
  std::string activeAgent_;                 // Guarded by mu_.
  bool running_ = false;                    // An exchange runs. Guarded by mu_.
  std::weak_ptr<const Room> followed_;      // See FollowStatus. Guarded by mu_.
  std::vector<std::string> interjections_;  // Not yet sent to the master. Guarded by mu_.
  // The request waiting for the user's approval ("" when none) and the first answer to it.
  std::string approvalRequest_;                   // Guarded by mu_.
  std::optional<ApprovalAnswer> approvalAnswer_;  // Guarded by mu_.
  std::string lastAnswered_;                      // The last request answered. Guarded by mu_.
  std::condition_variable_any approvalAnswered_;
};

}  // namespace corvane::room
