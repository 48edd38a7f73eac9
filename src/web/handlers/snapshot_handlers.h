// Browsing a snapshot by its folders and searching it: the handlers of
// GET /v1/snapshot/:snapshot/folder and GET /v1/snapshot/:snapshot/search.
//
// Both read the snapshot's whole listing as the page listing does (the
// cached one, or restic's listing once) and answer from its index; nothing
// runs per request but the page's own work.
//
//   web::handlers::SnapshotFolder(c, web::handlers::DefaultExploreDeps());
#pragma once

#include "web/context.h"
#include "web/handlers/explore_handlers.h"

namespace korva::web::handlers {

// Query "path" (absent or empty: "/"; absolute, cleaned), "sort" ("name",
// the default, "size" or "time") and "curPage" (absent or empty: 1). Answers
// {"path","total","pages","entries":[{"name","type","path","size","mtime",
// "files","bytes"}]}; a path that is no folder of the snapshot is not found
// (100404).
void SnapshotFolder(Context& c, const ExploreDeps& deps);

// Query "q" (not empty) and "curPage". Answers {"total","pages","entries":
// [{"name","type","path","size","mtime"}]} in the listing's order.
void SnapshotSearch(Context& c, const ExploreDeps& deps);

}  // namespace korva::web::handlers
