// The sandbox's state kept in a SQLite file, so a trial survives a restart.
//
// The file holds one row per object, (kind, id, JSON text), and a table of
// named counters. The sandbox loads every row once at start and then writes
// each request's changes through `Save`, one transaction per call: a process
// killed between two calls leaves the state of the last whole call.
//
// The file is opened with an exclusive lock held until it is closed, so a
// second sandbox on the same file is refused instead of handing out the same
// ids twice.
//
// Thread-safety: none; the sandbox calls it under its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korva::sandbox {

class StateFile {
 public:
  struct Row {
    std::string kind, id, json;
  };

  // Opens or creates the file and its tables.
  static Result<std::unique_ptr<StateFile>> Open(const std::string& path);
  ~StateFile();

  // Calls `row` for every stored object (kind, then id order) and fills
  // `counters` with the saved counters. Stops at the first error.
  Status Load(const std::function<Status(const Row&)>& row,
              std::map<std::string, std::int64_t>& counters);

  // Stores the rows (replacing those of the same kind and id) and the
  // counters in one transaction; on failure nothing of it is stored.
  Status Save(const std::vector<Row>& rows,
              const std::vector<std::pair<std::string, std::int64_t>>& counters);

 private:
  StateFile() = default;
  Status Exec(const char* sql);
  Status Fail(const std::string& what) const;

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* put_counter_ = nullptr;
};

}  // namespace korva::sandbox
