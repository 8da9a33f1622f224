// The room's model calls: pieces and waits go out as events, and every call leaves a usage
// record.

#include <utility>

#include "room/room.h"
#include "room/usage_log.h"
#include "support/clock.h"

namespace corvane::room {

llm::Completion Room::callModel(std::stop_token ctx, const agent::Agent& agent,
                                const std::string& name, std::string_view role,
                                const std::vector<llm::Message>& msgs, bool streamed) {
  llm::TokenCallback onToken;
  llm::RetryCallback onRetry;
  if (streamed) {
    onToken = [this, &name, role](std::string_view piece) { emitPiece(name, role, piece); };
    onRetry = [this, &name, role](const llm::RetryNotice& notice) {
      emitRetry(name, role, notice);
    };
  }
  llm::Completion call = agent.Complete(std::move(ctx), msgs, onToken, onRetry);
  // A call refused before any request (a held agent, an endpoint that is no HTTP address) cost
  // nothing and is no call.
  if (call.Attempts > 0) {
    UsageRecord record =
        MakeUsageRecord(NowSeconds(), name, role, agent.Client(), agent.Prices(), call);
    AppendUsage(Dir, record);
    emitUsage(record);
  }
  return call;
}

void Room::emitRetry(const std::string& agent, std::string_view role,
                     const llm::RetryNotice& notice) {
  Event event;
  event.Type = std::string(kEventRetry);
  event.Agent = agent;
  event.Role = std::string(role);
  event.Content = notice.Text;
  event.Extra["attempt"] = notice.Attempt;
  event.Extra["max_attempts"] = notice.MaxAttempts;
  event.Extra["wait_ms"] = notice.Wait.count();
  emit(std::move(event));
}

void Room::emitUsage(const UsageRecord& record) {
  Event event;
  event.Type = std::string(kEventUsage);
  event.Agent = record.Agent;
  event.Role = record.Role;
  nlohmann::ordered_json fields;
  PutUsageFields(record, fields);
  fields.erase("agent");  // Carried by the event's own members.
  fields.erase("role");
  event.Extra = std::move(fields);
  emit(std::move(event));
}

}  // namespace corvane::room
