// The upgrader's HTTP listener: it holds the port while an upgrade runs, so
// a second upgrader can't start, and answers every request with 404.
#pragma once

#include <string>

namespace korvuprade {

// Binds and listens on `port` of all interfaces. Returns the listening
// socket, or -1 with `error` set to a text such as
// "listen tcp :58869: bind: Address already in use".
int Listen(int port, std::string* error);

// Answers every connection on `listener` with 404 Not Found; never returns.
void Serve(int listener);

}  // namespace korvuprade
