// The master-member exchange of one user message.

#include <string>
#include <utility>
#include <vector>

#include "room/room.h"
#include "support/clock.h"

namespace corvane::room {
namespace {

constexpr int kMaxMasterReplies = 5;

constexpr std::string_view kMasterInstruction =
    "\n\nYou are the master of this team. When you need a team member to do something, output a "
    "line like: ASSIGN:<member_name>:<task description>. When you are done reviewing and "
    "satisfied, output DONE:<summary>.";

constexpr std::string_view kResultsClosing =
    "\nPlease review. If satisfied output DONE:<summary>, otherwise output ASSIGN instructions "
    "for revisions.";

}  // namespace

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

Result<void> Room::HandleUserMessage(std::stop_token ctx, std::string_view userName,
                                     std::string_view userMsg) {
  if (!master_) {
    Error error = MakeError("room has no master agent configured", ErrorKind::kInvalid);
    emitError(error);
    return error;
  }
  AppendHistory("user", userName, userMsg);
  setStatus(kStatusThinking, "", "");

  const std::string skillsXML = skill::ToXML(skillMeta_);
  const std::string extraContext = buildExtraContext(buildTeamXML(), skillsXML);
  std::string systemPrompt = master_->BuildSystemPrompt(extraContext);
  systemPrompt += kMasterInstruction;

  std::vector<llm::Message> conv;
  conv.push_back(llm::NewMsg("system", systemPrompt));
  conv.push_back(llm::NewMsg("user", std::string(userMsg)));
  for (int i = 0; i < kMaxMasterReplies; ++i) {
    Result<std::string> reply = streamMaster(ctx, conv);
    if (!reply) {
      emitError(reply.error());
      return reply.error();
    }
    conv.push_back(llm::NewMsg("assistant", *reply));
    AppendHistory("master", master_->Config().Name, *reply);

    std::vector<Assignment> assignments = parseAssignments(*reply);
    if (assignments.empty()) break;
    std::string results = runMembers(ctx, assignments, skillsXML);
    setStatus(kStatusThinking, "", "");
    conv.push_back(llm::NewMsg("user", "Team results:\n" + results + std::string(kResultsClosing)));
    updateTasks(conv);
    if (reply->find("DONE:") != std::string::npos) break;
  }
  setStatus(kStatusPending, "", "");
  startMemoryTask(std::string(userMsg), std::move(conv));
  return Ok();
}

Result<std::string> Room::streamMaster(std::stop_token ctx, const std::vector<llm::Message>& conv) {
  const std::string& name = master_->Config().Name;
  return master_->Chat(ctx, conv,
                       [this, &name](std::string_view piece) { emitPiece(name, "master", piece); });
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

std::string Room::runMembers(std::stop_token ctx, const std::vector<Assignment>& assignments,
                             const std::string& skillsXML) {
  std::string results;
  for (const Assignment& a : assignments) {
    auto found = members_.find(a.Member);
    if (found == members_.end()) continue;  // Not a member of this room: skipped silently.
    results += runMember(ctx, a.Member, found->second, a.Task, skillsXML);
  }
  return results;
}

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
  Result<std::string> reply = member.Chat(
      ctx, conv, [this, &name](std::string_view piece) { emitPiece(name, "member", piece); });
  if (!reply) return "[" + name + "] error: " + reply.error().Message + "\n";

  AppendHistory("member", name, *reply);
  if (reply->find("# ") != std::string::npos) {
    Event file;
    file.Type = std::string(kEventWorkspaceFile);
    file.Filename = saveWorkspace(name + "-" + LocalStamp(NowSeconds()), *reply);
    file.Content = *reply;
    emit(std::move(file));
  }
  return "[" + name + "] " + *reply + "\n";
}

}  // namespace corvane::room
