// The console's middleware. Each is a handler that either passes the request
// on or ends it with a reply.
#pragma once

#include <cstdio>

#include "web/context.h"

namespace korva::web {

// One line per request on `out` after the rest of the chain ran: time,
// status, latency, client address, method and path.
HandlerFunc RequestLogger(std::FILE* out = stdout);

// Turns an exception thrown further down the chain into an HTTP 500 reply.
HandlerFunc Recovery();

// Allows every origin, header and method; answers OPTIONS with 204 at once.
void Cors(Context& c);

// Lets the request through with a valid console token in "Authorization"
// (then the session isn't consulted), or without that header when the
// session holds an identity; answers 100401 "Unauthorized" otherwise.
void Authorize(Context& c);

}  // namespace korva::web
