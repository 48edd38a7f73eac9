// The console's middleware. Each is a handler that either passes the request
// on or ends it with a reply.
#pragma once

#include <cstdio>
#include <string_view>

#include "web/context.h"

namespace korva::web {

// One line per request on `out` after the rest of the chain ran: time,
// status, latency, client address, method and path.
HandlerFunc RequestLogger(std::FILE* out = stdout);

// Turns an exception thrown further down the chain into an HTTP 500 reply.
HandlerFunc Recovery();

// Allows every origin, header and method; answers OPTIONS with 204 at once.
void Cors(Context& c);

// True when the request carries an "Origin" header naming another host
// (with port) than its "Host" header: a page of another site sent it.
bool CrossOrigin(const Request& r);

// Refuses with 403 a state-changing request (POST, PUT, PATCH, DELETE)
// that a page of another site sent without a console token: the browser
// would add the session cookie to it. Token-carrying requests pass (a page
// elsewhere can't read the token).
void SameOriginWrites(Context& c);

// For a console listening on a loopback address: refuses with 421 a
// request whose "Host" isn't a loopback name (127.0.0.1, localhost, [::1],
// with or without a port; a request without one passes), so a site whose
// name is made to point at 127.0.0.1 can't talk to the console as if it
// were its own.
void LoopbackHostOnly(Context& c);

// True when `listen` ("host:port") names a loopback address or localhost.
bool IsLoopbackListen(std::string_view listen);

// Lets the request through with a valid console token in "Authorization"
// (then the session isn't consulted), or without that header when the
// session holds an identity; answers 100401 "Unauthorized" otherwise.
void Authorize(Context& c);

}  // namespace korva::web
