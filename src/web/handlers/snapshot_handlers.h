// Browsing a snapshot by its folders and searching it: the handlers of
// GET /v1/snapshot/:snapshot/folder, GET /v1/snapshot/:snapshot/search and
// GET /v1/snapshot/:snapshot/status.
//
// Search reads the snapshot's whole listing as the page listing does (the
// cached one, or restic's listing once) and answers from its index. A
// folder is answered from the whole listing too once it is there; before,
// from a listing of that folder alone, marked incomplete, while the whole
// listing runs on; the status tells how far it is.
//
//   web::handlers::SnapshotFolder(c, web::handlers::DefaultExploreDeps());
#pragma once

#include "web/context.h"
#include "web/handlers/explore_handlers.h"

namespace korva::web::handlers {

// Query "path" (absent or empty: "/"; absolute, cleaned), "sort" ("name",
// the default, "size" or "time") and "curPage" (absent or empty: 1). Answers
// {"path","total","pages","complete","entries":[{"name","type","path",
// "size","mtime","files","bytes"}]}; a path that is no folder of the
// snapshot is not found (100404). "complete" false: the snapshot's whole
// listing isn't there yet, a subfolder's "files" and "bytes" are null
// (unknown) and the sort by size orders the folders by name.
void SnapshotFolder(Context& c, const ExploreDeps& deps);

// Query "q" (not empty) and "curPage". Answers {"total","pages","entries":
// [{"name","type","path","size","mtime"}]} in the listing's order.
void SnapshotSearch(Context& c, const ExploreDeps& deps);

// How far the snapshot's whole listing is, cheaply (no restic run):
// {"complete","listing","entries"}: complete, every answer comes from the
// whole listing and "entries" counts it; listing, it is running and
// "entries" counts what it has read so far; neither, it isn't there nor
// running (never asked, failed, or dropped from the cache), "entries" 0.
void SnapshotStatus(Context& c, const ExploreDeps& deps);

}  // namespace korva::web::handlers
