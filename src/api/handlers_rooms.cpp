#include "api/server.h"

namespace corvane::api {

// Registers this group's routes on router_.
void Server::registerRoomRoutes() {}

}  // namespace corvane::api
