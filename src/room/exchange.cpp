// The master-member exchange of one user message.

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "room/room.h"
#include "support/clock.h"
#include "support/text.h"

namespace corvane::room {
namespace {

// Runs one exchange from the user's message to its end event. HandleUserMessage builds the prompt
// and conversation, and iterate then alternates master replies with member runs until the master
// assigns nothing more, says it is done, is stopped, or has given kMaxMasterReplies replies.
// Member results, refusals and the user's remarks go back to the master as user messages in the
// same conversation. Interject and AnswerApproval come in from outside while the exchange runs,
// and meet it through fields guarded by mu_. History entries and events are written outside that
// lock.
constexpr int kMaxMasterReplies = 5;

constexpr std::string_view kMasterInstruction =
    "\n\nYou are the master of this team. When you need a team member to do something, output a "
    "line like: ASSIGN:<member_name>:<task description>. When you are done reviewing and "
    "satisfied, output DONE:<summary>.";

// The line that closes the history entry of a reply cut short by a stop.
constexpr std::string_view kStoppedMark = "*(stopped)*";

// The line that closes the history entry of a reply whose stream broke off.
constexpr std::string_view kCutMark = "*(cut off)*";

// The reply as its history entry holds it: a cut reply says so on a line of its own.
std::string historyText(const llm::Completion& call) {
  // The reply must hold a value; iterate and runMember both return on a failed one before they
  // call this.
  std::string text = *call.Reply;
  if (call.Outcome != llm::CallOutcome::kCut) return text;
  if (!text.empty()) text += "\n\n";
  text += kCutMark;
  return text;
}

// "- <member>: <task>\n" for each assignment, in order.
std::string assignmentList(const std::vector<Assignment>& assignments) {
  std::string out;
  for (const Assignment& a : assignments) out += "- " + a.Member + ": " + a.Task + "\n";
  return out;
}

// Order counts: the same two assignments swapped are a change, since members run in list order.
bool sameAssignments(const std::vector<Assignment>& a, const std::vector<Assignment>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Member != b[i].Member || a[i].Task != b[i].Task) return false;
  }
  return true;
}

constexpr std::string_view kResultsClosing =
    "\nPlease review. If satisfied output DONE:<summary>, otherwise output ASSIGN instructions "
    "for revisions.";

}  // namespace

// Members appear in the order of memberOrder_. The at() look-up throws for a name missing from
// members_, so the two must be filled together, as Load does.
std::string Room::buildTeamXML() const {
  std::string out = "<team_members>\n";
  for (const std::string& name : memberOrder_) {
    const agent::Agent& member = members_.at(name);
    out += "  <member>\n    <name>";
    out += name;
    out += "</name>\n    <description>";
    out += member.Config().Description;
    out += "</description>\n  </member>\n";
  }
  out += "</team_members>";
  return out;
}

// Only the master gets this context; runMember hands a member the skills alone. Without a user the
// text simply starts with the blank line.
std::string Room::buildExtraContext(const std::string& teamXML,
                                    const std::string& skillsXML) const {
  const user::User* user = deps_.User;
  std::string out = user != nullptr ? user->BuildUserXML() : std::string();
  out += "\n\n";
  out += teamXML;
  out += "\n\n";
  out += skillsXML;
  return out;
}

// An exchange refused by the two opening checks still emits an error and an end event, but leaves
// no history entry and never counts as running.
Result<void> Room::HandleUserMessage(std::stop_token ctx, std::string_view userName,
                                     std::string_view userMsg) {
  if (!master_) {
    Error error = MakeError("room has no master agent configured", ErrorKind::kInvalid);
    emitError(error);
    emitEnd(kEndError);
    return error;
  }
  if (std::optional<Error> held = heldAgent()) {
    emitError(*held);
    emitEnd(kEndError);
    return *held;
  }
  AppendHistory("user", userName, userMsg);
  // From here until the matching setRunning(false), Interject accepts messages.
  setRunning(true);
  setStatus(kStatusThinking, "", "");

  const std::string skillsXML = skill::ToXML(skillMeta_);
  const std::string extraContext = buildExtraContext(buildTeamXML(), skillsXML);
  std::string systemPrompt = master_->BuildSystemPrompt(extraContext);
  systemPrompt += kMasterInstruction;

  std::vector<llm::Message> conv;
  conv.push_back(llm::NewMsg("system", systemPrompt));
  conv.push_back(llm::NewMsg("user", std::string(userMsg)));
  // The conversation is passed by reference and grows in iterate, so the memory task below gets
  // every reply and result, not just the opening two messages.
  Result<std::string_view> reason = iterate(ctx, conv, skillsXML);
  // Done before the end event, so that whoever has seen the end finds Interject refusing.
  setRunning(false);
  if (!reason) {
    emitError(reason.error());
    emitEnd(kEndError);
    return reason.error();
  }
  emitEnd(*reason);
  setStatus(kStatusPending, "", "");
  // A stopped exchange is not a finished task: there is nothing to learn from it yet.
  if (*reason != kEndStopped) startMemoryTask(std::string(userMsg), std::move(conv));
  return Ok();
}

// Returns the reason the exchange ended. Only a failed master call is an error; a failing or
// unknown member becomes a line of the results instead.
Result<std::string_view> Room::iterate(std::stop_token ctx, std::vector<llm::Message>& conv,
                                       const std::string& skillsXML) {
  for (int i = 0; i < kMaxMasterReplies; ++i) {
    if (ctx.stop_requested()) return kEndStopped;
    llm::Completion call = streamMaster(ctx, conv);
    Result<std::string>& reply = call.Reply;
    // Checked first: a stop before the stream opened fails it, which is no failure of the model.
    if (ctx.stop_requested()) {
      recordStopped("master", master_->Config().Name, reply ? *reply : std::string());
      return kEndStopped;
    }
    if (!reply) return reply.error();
    // The model gets its own bare text back; the mark of a cut reply goes to the history alone.
    conv.push_back(llm::NewMsg("assistant", *reply));
    AppendHistory("master", master_->Config().Name, historyText(call));

    const bool done = reply->find("DONE:") != std::string::npos;
    std::vector<Assignment> assignments = parseAssignments(*reply);
    if (assignments.empty()) {
      // What the user added meanwhile still goes to the master, unless the cap is reached.
      std::string added = i + 1 < kMaxMasterReplies ? takeInterjections() : std::string();
      // An added message outweighs DONE: the master replies again before the exchange can end. On
      // the fifth reply nothing is taken, because no further reply could answer it.
      if (added.empty()) return done ? kEndDone : kEndNoAssignments;
      conv.push_back(llm::NewMsg("user", added.substr(2)));  // Without the leading blank line.
      continue;
    }
    HandOver handOver;
    handOver.Run = std::move(assignments);
    if (Config.ApproveAssignments) {
      // Approval may shorten, change or empty the list. No value means the stop came before an
      // answer.
      std::optional<HandOver> approved = askApproval(ctx, std::move(handOver.Run));
      if (!approved) return kEndStopped;
      handOver = std::move(*approved);
    }
    // After a rejection Run is empty, so the results are just the text in Told. After a change,
    // Told comes first and the members' results follow it.
    std::string results = handOver.Told + runMembers(ctx, handOver.Run, skillsXML);
    if (ctx.stop_requested()) return kEndStopped;
    setStatus(kStatusThinking, "", "");
    const std::string added = takeInterjections();
    conv.push_back(
        llm::NewMsg("user", "Team results:\n" + results + std::string(kResultsClosing) + added));
    // The task list is rebuilt from all master replies so far, so it shows what the master asked
    // for, even where the user changed or rejected it.
    updateTasks(conv);
    // A rejection asks the master again, even when its reply said it was done.
    if (done && !handOver.Rejected && (added.empty() || i + 1 == kMaxMasterReplies)) {
      return kEndDone;
    }
  }
  // Reached when the fifth reply still assigned work without DONE, or its assignments were
  // rejected. That work has run and its results are in the conversation, but the master never
  // replied to them.
  return kEndReplyLimit;
}

// Returns false, recording nothing, when no exchange is running. Otherwise the text waits until
// iterate next calls takeInterjections.
bool Room::Interject(std::string_view userName, std::string_view text) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    // The test and the append share one lock, so setRunning(false) cannot fall between them and
    // leave a message for the next exchange.
    if (!running_) return false;
    interjections_.emplace_back(text);
  }
  AppendHistory("user", userName, text);
  Event event;
  event.Type = std::string(kEventInterjection);
  event.Agent = std::string(userName);
  event.Role = "user";
  event.Content = std::string(text);
  emit(std::move(event));
  return true;
}

// Blocks the exchange until AnswerApproval delivers an answer or the stop comes. A rejection is a
// HandOver with nothing to run and Rejected set.
std::optional<Room::HandOver> Room::askApproval(std::stop_token ctx,
                                                std::vector<Assignment> proposed) {
  // Numbered across all rooms, so an answer meant for an earlier request never settles a later
  // one, even of a room loaded anew.
  static std::atomic<std::uint64_t> requests{0};
  const std::string id = std::to_string(++requests);
  {
    // The request is opened before its event goes out, so an answer sent the moment the event
    // arrives finds it waiting.
    std::lock_guard<std::mutex> guard(mu_);
    approvalRequest_ = id;
    approvalAnswer_.reset();
  }
  setStatus(kStatusWaiting, "", "");
  Event request;
  request.Type = std::string(kEventApprovalRequest);
  request.Content = AssignmentsToJson(proposed);
  request.Extra = nlohmann::ordered_json{{"request_id", id}};
  emit(std::move(request));

  std::optional<ApprovalAnswer> answer;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Only the stop ends the wait: the user may answer hours later.
    approvalAnswered_.wait(lock, ctx, [this] { return approvalAnswer_.has_value(); });
    // Taking the answer and closing the request under one lock means a later answer cannot land in
    // a request that nobody waits for.
    answer.swap(approvalAnswer_);
    approvalRequest_.clear();
  }
  if (!answer) return std::nullopt;
  // Must come before the assignments are moved out of the answer below, as it lists them.
  settleApproval(*answer, proposed);
  HandOver out;
  // Approving an emptied list counts as a rejection: nothing would run, and the master has to be
  // asked again.
  if (!answer->Approved || answer->Assignments.empty()) {
    std::string remark(TrimSpace(answer->Remark));
    out.Told = remark.empty() ? "The user rejected these assignments.\n"
                              : "The user rejected these assignments: " + remark + "\n";
    out.Rejected = true;
    return out;
  }
  // The master learns what ran instead of what it asked for, so it does not take a dropped or
  // changed hand-over for one done as written.
  if (!sameAssignments(answer->Assignments, proposed)) {
    out.Told = "The user changed these assignments before they ran:\n" +
               assignmentList(answer->Assignments) + "\n";
  }
  // The user's list is what runs. A member name changed to an unknown one is refused in runMembers
  // like a misspelling by the master.
  out.Run = std::move(answer->Assignments);
  return out;
}

// Records the decision in the history and announces it. The test for approval must match the one
// in askApproval, or the record would contradict what runs.
void Room::settleApproval(const ApprovalAnswer& answer, const std::vector<Assignment>& proposed) {
  const bool approved = answer.Approved && !answer.Assignments.empty();
  // An approval lists what will run, with the user's changes; a rejection lists what the master
  // had proposed.
  std::string entry = approved
                          ? "Approved these assignments:\n" + assignmentList(answer.Assignments)
                          : "Rejected these assignments:\n" + assignmentList(proposed);
  if (!approved && !TrimSpace(answer.Remark).empty()) entry += "\nRemark: " + answer.Remark;
  // The lists end in a line feed, and formatHistoryEntry adds its own.
  if (!entry.empty() && entry.back() == '\n') entry.pop_back();
  AppendHistory("user", answer.UserName, entry);

  Event settled;
  settled.Type = std::string(kEventApprovalSettled);
  settled.Agent = answer.UserName;
  settled.Role = "user";
  settled.Content = approved ? AssignmentsToJson(answer.Assignments) : answer.Remark;
  settled.Extra = nlohmann::ordered_json{{"decision", approved ? "approved" : "rejected"},
                                         {"request_id", answer.RequestID}};
  emit(std::move(settled));
}

// Called while askApproval waits on another thread. An answer without a request id settles
// whichever request is open. With an id it must match: once request 7 is answered, a second answer
// to 7 is a conflict, even while 8 is waiting.
Result<void> Room::AnswerApproval(ApprovalAnswer answer) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    const Error late =
        MakeError("these hand-overs have already been answered", ErrorKind::kConflict);
    // Checked first: the exchange may have moved on since the answer that came first.
    if (!answer.RequestID.empty() && answer.RequestID == lastAnswered_) return late;
    if (approvalRequest_.empty()) {
      return MakeError("no hand-overs are waiting for approval", ErrorKind::kInvalid);
    }
    // The first half catches a second answer that arrives before the waiting exchange has woken to
    // take the first.
    if (approvalAnswer_ || (!answer.RequestID.empty() && answer.RequestID != approvalRequest_)) {
      return late;
    }
    // Fills in the id for an answer that came without one, so the settled event always names its
    // request. It must precede the move below.
    answer.RequestID = lastAnswered_ = approvalRequest_;
    approvalAnswer_ = std::move(answer);
  }
  // Notified after the lock is released, so the woken exchange need not wait for it.
  approvalAnswered_.notify_all();
  return Ok();
}

void Room::setRunning(bool running) {
  std::lock_guard<std::mutex> guard(mu_);
  running_ = running;
  // Messages not taken by the end of an exchange do not carry over into the next.
  if (!running) interjections_.clear();
}

// Hands over each message once, since the swap empties the queue. Two messages "a" and "b" give
// "\n\nThe user adds: a\n\nThe user adds: b"; iterate relies on those two leading line feeds when
// it cuts them off.
std::string Room::takeInterjections() {
  std::vector<std::string> taken;
  {
    std::lock_guard<std::mutex> guard(mu_);
    taken.swap(interjections_);
  }
  std::string out;
  for (const std::string& text : taken) out += "\n\nThe user adds: " + text;
  return out;
}

// With nothing written yet, the entry is the mark alone, so the history still shows who was
// stopped.
void Room::recordStopped(std::string_view role, const std::string& agent, std::string partial) {
  if (!partial.empty()) partial += "\n\n";
  partial += kStoppedMark;
  AppendHistory(role, agent, partial);
}

void Room::emitEnd(std::string_view reason) {
  Event event;
  event.Type = std::string(kEventExchangeEnd);
  event.Reason = std::string(reason);
  emit(std::move(event));
}

llm::Completion Room::streamMaster(std::stop_token ctx, const std::vector<llm::Message>& conv) {
  return callModel(ctx, *master_, master_->Config().Name, "master", conv, true);
}

void Room::emitPiece(const std::string& agent, std::string_view role, std::string_view piece) {
  Event event;
  event.Type = std::string(kEventAgentMessage);
  event.Agent = agent;
  event.Role = std::string(role);
  event.Content = std::string(piece);
  event.Streaming = true;
  emit(std::move(event));
}

// Members run one after another in list order, and a member named twice runs twice. On a stop the
// results gathered so far are returned, but iterate drops them.
std::string Room::runMembers(std::stop_token ctx, const std::vector<Assignment>& assignments,
                             const std::string& skillsXML) {
  std::string results;
  for (const Assignment& a : assignments) {
    if (ctx.stop_requested()) break;
    auto found = members_.find(a.Member);
    if (found == members_.end()) {
      results += refuseAssignment(a);
      continue;
    }
    results += runMember(ctx, a.Member, found->second, a.Task, skillsXML);
  }
  return results;
}

// With members writer and editor, a task for "edtor" gives "[edtor] error: not a member of this
// room (members: writer, editor)".
std::string Room::refuseAssignment(const Assignment& assignment) {
  // Told to the master like a member's failure, so a misspelt name gets corrected instead of
  // being taken for work done.
  std::string reason = "not a member of this room (members: ";
  for (size_t i = 0; i < memberOrder_.size(); ++i) {
    if (i > 0) reason += ", ";
    reason += memberOrder_[i];
  }
  if (memberOrder_.empty()) reason += "none";
  reason += ")";
  Event event;
  event.Type = std::string(kEventTaskRefused);
  event.Content = reason;
  event.From = master_->Config().Name;
  event.To = assignment.Member;
  event.Task = assignment.Task;
  emit(std::move(event));
  return "[" + assignment.Member + "] error: " + reason + "\n";
}

// The member starts afresh each time, seeing its own prompt and this task but neither the master's
// conversation nor other members' results. The task text must therefore say all it needs.
std::string Room::runMember(std::stop_token ctx, const std::string& name,
                            const agent::Agent& member, const std::string& task,
                            const std::string& skillsXML) {
  setStatus(kStatusWorking, member.Config().Name, task);
  Event assign;
  assign.Type = std::string(kEventTaskAssign);
  assign.From = master_->Config().Name;
  assign.To = name;
  assign.Task = task;
  emit(std::move(assign));

  std::vector<llm::Message> conv = {llm::NewMsg("system", member.BuildSystemPrompt(skillsXML)),
                                    llm::NewMsg("user", task)};
  llm::Completion call = callModel(ctx, member, name, "member", conv, true);
  Result<std::string>& reply = call.Reply;
  if (ctx.stop_requested()) {
    // What the member wrote so far stays in the history; it is neither a result nor a document.
    recordStopped("member", name, reply ? *reply : std::string());
    return "";
  }
  // A failed call does not end the exchange; the master reads the error and can assign the task
  // again.
  if (!reply) return "[" + name + "] error: " + reply.error().Message + "\n";

  AppendHistory("member", name, historyText(call));
  // A reply with a heading is taken for a document. The match is anywhere in the text, so "##
  // Plan" counts too.
  if (reply->find("# ") != std::string::npos) {
    Event file;
    file.Type = std::string(kEventWorkspaceFile);
    // The returned name is used for the event because it can differ from the one asked for, with
    // "-2" and so on when that is taken.
    file.Filename = saveWorkspace(name + "-" + LocalStamp(NowSeconds()), *reply);
    file.Content = *reply;
    emit(std::move(file));
  }
  return "[" + name + "] " + *reply + "\n";
}

}  // namespace corvane::room
