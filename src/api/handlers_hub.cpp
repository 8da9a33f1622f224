#include "api/server.h"

namespace corvane::api {

// Registers this group's routes on router_.
void Server::registerHubRoutes() {}

}  // namespace corvane::api
