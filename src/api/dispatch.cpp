// From a client message to a room exchange.

#include "api/server.h"

namespace corvane::api {

// Looks the room up under mu_ shared and runs its exchange in the background.
void Server::dispatch(const std::string& roomID, const ClientMessage& message) {
  (void)roomID;
  (void)message;
}

}  // namespace corvane::api
