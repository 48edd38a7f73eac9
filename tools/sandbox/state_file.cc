/*
 * Keeps objects as (kind, id, JSON) rows and counters as named integers in SQLite, over a single
 * connection. Open takes the file's lock, creates the tables and prepares two insert statements
 * that stay alive with the object. Load hands the stored rows to a callback, while Save reuses the
 * two inserts inside one transaction. SQLite failures come back as a Status carrying the
 * connection's message at that moment.
 */
#include "sandbox/state_file.h"

#include <sqlite3.h>

namespace korva::sandbox {
namespace {

// Finalizes a statement prepared for one use.
struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// Parameter indexes start at 1. SQLITE_TRANSIENT makes SQLite copy the text during the call, so
// the view need not outlive it, and the explicit length means no terminator is needed.
Status Bind(sqlite3* db, sqlite3_stmt* s, int index, std::string_view text) {
  if (sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    return FromError(sqlite3_errmsg(db));
  }
  return OkStatus();
}

// Column indexes start at 0, unlike those of Bind. The view points into SQLite's memory and dies
// at the next step or finalize, so callers copy it; SQL NULL reads as empty.
std::string_view Column(sqlite3_stmt* s, int index) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
  return text == nullptr
             ? std::string_view()
             : std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(s, index)));
}

}  // namespace

Result<std::unique_ptr<StateFile>> StateFile::Open(const std::string& path) {
  std::unique_ptr<StateFile> f(new StateFile());
  f->path_ = path;
  // One connection, used under the sandbox's lock: SQLite's own mutexes
  // would add nothing.
  int rc = sqlite3_open_v2(path.c_str(), &f->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // The message must be built while the handle is open: returning destroys f, which closes it.
    Status failed = f->Fail("open");
    return failed.error();
  }
  // The exclusive locking mode keeps the lock taken by the first write
  // until the file is closed (and lets WAL work without shared memory);
  // the empty exclusive transaction takes it now. Committed transactions
  // survive a killed process whatever the synchronous level; NORMAL spares
  // a flush to disk per request.
  for (const char* sql : {"PRAGMA locking_mode=EXCLUSIVE", "PRAGMA journal_mode=WAL",
                          "PRAGMA synchronous=NORMAL", "BEGIN EXCLUSIVE",
                          "CREATE TABLE IF NOT EXISTS objects (kind TEXT NOT NULL, id TEXT NOT "
                          "NULL, json TEXT NOT NULL, PRIMARY KEY (kind, id))",
                          "CREATE TABLE IF NOT EXISTS counters (name TEXT PRIMARY KEY, value "
                          "INTEGER NOT NULL)",
                          "COMMIT"}) {
    // An early return destroys f, and closing the connection rolls back a transaction left open
    // here.
    if (Status s = f->Exec(sql); !s.ok()) return s.error();
  }
  // Preparing resolves table names, so on a new file this has to follow the CREATE statements.
  if (sqlite3_prepare_v2(f->db_, "INSERT OR REPLACE INTO objects (kind, id, json) VALUES (?, ?, ?)",
                         -1, &f->put_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(f->db_, "INSERT OR REPLACE INTO counters (name, value) VALUES (?, ?)", -1,
                         &f->put_counter_, nullptr) != SQLITE_OK) {
    Status failed = f->Fail("prepare");
    return failed.error();
  }
  return f;
}

// Statements go first, because sqlite3_close refuses to close a connection that still has some.
// Null pointers from a partly finished Open are harmless.
StateFile::~StateFile() {
  sqlite3_finalize(put_);
  sqlite3_finalize(put_counter_);
  sqlite3_close(db_);
}

Status StateFile::Fail(const std::string& what) const {
  return FromError("state file " + path_ + ": " + what + ": " +
                   (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"));
}

// Every statement, constant ones too, goes through prepare and step.
Status StateFile::Exec(const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) return Fail(sql);
  Statement s(raw);
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return Fail(sql);
  return OkStatus();
}

Status StateFile::Load(const std::function<Status(const Row&)>& row,
                       std::map<std::string, std::int64_t>& counters) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT kind, id, json FROM objects ORDER BY kind, id", -1, &raw,
                         nullptr) != SQLITE_OK) {
    return Fail("read objects");
  }
  Statement objects(raw);
  int rc;
  while ((rc = sqlite3_step(objects.get())) == SQLITE_ROW) {
    Row r{std::string(Column(raw, 0)), std::string(Column(raw, 1)), std::string(Column(raw, 2))};
    if (Status s = row(r); !s.ok()) {
      return FromError("state file " + path_ + ": " + r.kind + " " + r.id + ": " +
                       s.error().Errmsg);
    }
  }
  // The loop also ends on errors, so a partial read must be told apart from the real end.
  if (rc != SQLITE_DONE) return Fail("read objects");

  if (sqlite3_prepare_v2(db_, "SELECT name, value FROM counters", -1, &raw, nullptr) != SQLITE_OK) {
    return Fail("read counters");
  }
  Statement named(raw);
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    // Overwrites an entry of the same name; names absent from the file keep the caller's value.
    counters[std::string(Column(raw, 0))] = sqlite3_column_int64(raw, 1);
  }
  if (rc != SQLITE_DONE) return Fail("read counters");
  return OkStatus();
}

Status StateFile::Save(const std::vector<Row>& rows,
                       const std::vector<std::pair<std::string, std::int64_t>>& counters) {
  if (Status s = Exec("BEGIN"); !s.ok()) return s;
  auto write = [&]() -> Status {
    for (const Row& r : rows) {
      // A statement that has been stepped must be reset before it accepts new bindings. If rows
      // holds the same kind and id twice, the later one wins.
      sqlite3_reset(put_);
      for (auto [index, text] :
           {std::pair<int, std::string_view>{1, r.kind}, {2, r.id}, {3, r.json}}) {
        if (Status s = Bind(db_, put_, index, text); !s.ok()) return s;
      }
      if (sqlite3_step(put_) != SQLITE_DONE) return Fail("write " + r.kind + " " + r.id);
    }
    for (const auto& [name, value] : counters) {
      sqlite3_reset(put_counter_);
      if (Status s = Bind(db_, put_counter_, 1, name); !s.ok()) return s;
      if (sqlite3_bind_int64(put_counter_, 2, value) != SQLITE_OK ||
          sqlite3_step(put_counter_) != SQLITE_DONE) {
        return Fail("write counter " + name);
      }
    }
    // Committing inside the lambda sends a failed COMMIT through the same cleanup as a failed
    // write.
    return Exec("COMMIT");
  };
  Status written = write();
  sqlite3_reset(put_);
  sqlite3_reset(put_counter_);
  // Some errors, such as a full disk, can make SQLite roll back by itself; autocommit is then
  // nonzero and there is nothing to undo. The first error is already held in written, so the
  // rollback cannot replace it.
  if (!written.ok() && sqlite3_get_autocommit(db_) == 0) (void)Exec("ROLLBACK");
  return written;
}

}  // namespace korva::sandbox
