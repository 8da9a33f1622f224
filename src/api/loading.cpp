// Start-up loading of the user and the rooms, and the reload of every room.

#include "api/server.h"

namespace corvane::api {

// Loads the one user from usersDir_, or creates the default user there.
void Server::loadUser() {}

// Registers every room under roomsDir_ that loads, under its directory name.
void Server::loadRooms() {}

// Loads every room anew; replaces the entries of those that load, under mu_ exclusive.
void Server::reloadRooms() {}

}  // namespace corvane::api
