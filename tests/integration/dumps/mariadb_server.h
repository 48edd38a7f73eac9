// A MariaDB server for one test: a data directory of its own made by
// mariadb-install-db, its own socket, loopback on a free port, run as the
// current user. Stopped on destruction. Every wait is bounded.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/child.h"
#include "support/temp_dir.h"

namespace korva::testing {

class MariaDbServer {
 public:
  // Makes the data directory and starts the server; ready() says whether
  // it answers.
  MariaDbServer();
  ~MariaDbServer();

  bool ready() const { return ready_; }
  int port() const { return port_; }
  const std::string& socket() const { return socket_; }
  // What went wrong when not ready.
  const std::string& why() const { return why_; }

  // Runs `sql` as the server's root over the socket, in `database` when
  // given; the client's output (tab separated, no column names), or
  // nullopt when it failed (the reason in why()).
  std::optional<std::string> Sql(const std::string& sql, const std::string& database = "");

  void Stop();

 private:
  TempDir dir_;
  int port_ = 0;
  std::string socket_;
  bool ready_ = false;
  std::string why_;
  std::unique_ptr<Child> server_;
};

}  // namespace korva::testing
