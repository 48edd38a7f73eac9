// Browsing: the handlers of GET /v1/explore and GET /v1/explore2 (a
// directory of the host) and of GET /v1/snapshot/:snapshot and
// GET /v1/snapshot2 (a page of a snapshot's files).
//
// The directory asked for must be absolute; it is cleaned lexically and not
// restricted to any root: any directory the agent can read may be listed.
// A listing is written out as it is sent, never held whole as text; how
// many run at once is the explorer service's to bound.
//
// The console's route table (routes.h) binds them to their deps:
//
//   web::handlers::Explore(c, web::handlers::DefaultExploreDeps());
#pragma once

#include "browse/explore.h"
#include "browse/snapshot_listing.h"
#include "web/console.h"
#include "web/context.h"

namespace korva::web::handlers {

// What the handlers talk to; both must outlive the console.
struct ExploreDeps {
  services::ExploreService* explore = nullptr;
  services::SnapshotListing* listing = nullptr;
};

// The process-wide explorer and snapshot listing.
ExploreDeps DefaultExploreDeps();

// Query "dir" (absent or empty: "/"): every entry / only the directories.
// A relative "dir", or one holding a NUL, is a parameter error.
void Explore(Context& c, const ExploreDeps& deps);
void Explore2(Context& c, const ExploreDeps& deps);
// Query "snapshot" (else the path's ":snapshot") and "curPage" (absent or
// empty: 1). The first answers the page's entries; the second an object
// with the entries ("data") and the number of entries in the snapshot
// ("pages").
void GetSnapshotFileold(Context& c, const ExploreDeps& deps);
void GetSnapshotFile(Context& c, const ExploreDeps& deps);

}  // namespace korva::web::handlers
