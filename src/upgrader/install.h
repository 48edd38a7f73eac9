// Putting a checked package in place over the installation, and taking it
// back when anything fails.
//
// The package is first read into a staging directory inside the working
// directory (one file per entry, numbered), so nothing of the installation
// is touched until the whole package has been read and checked. Installing
// then moves every staged file over its destination by rename: a program
// that is running (the upgrader itself, a restic run the old agent left)
// can be replaced, where opening it for writing would fail. The replaced
// file is swapped into the staging directory and kept there until the new
// agent has started, so Rollback can put every one back. A replacing file
// takes the mode (and, where it may, the owner) of the file it replaces;
// new files get 0666 less umask.
//
// Every path is walked beneath the working directory one element at a time
// without following symbolic links: a link standing in the installation is
// never written through (a link at a file's own place is replaced, and put
// back on rollback).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "package/package_check.h"

namespace korvuprade {

using korva::package::DiscardSink;
using korva::package::EntrySink;
using korva::package::PackageFailure;
using korva::package::ReadPackage;

// Files that hold the host's own state: a package's copy is written only
// where none exists.
bool IsHostState(const std::string& name);

class Installation : public EntrySink {
 public:
  // `root_fd`: the installation (the working directory), kept open by the
  // caller. `stage_name`: the staging directory to make inside it.
  Installation(int root_fd, std::string stage_name);
  ~Installation() override;
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // Makes the staging directory; an error text when it can't.
  std::string Prepare();

  // EntrySink: stages the package's entries.
  std::string Directory(const std::string& name) override;
  std::string FileBegin(const std::string& name) override;
  std::string FileData(int64_t offset, const void* data, size_t size) override;
  std::string FileEnd(int64_t size) override;

  // Moves the staged entries into place in package order, writing each
  // file's name to standard output. Returns the fatal message of the first
  // failure (the steps done so far stay recorded for Rollback).
  std::string Install();
  // Undoes every step of Install, last first; returns the texts of the
  // steps that could not be undone.
  std::vector<std::string> Rollback();
  // Removes the staging directory with the replaced files it keeps.
  void RemoveStage();

 private:
  struct Entry {
    std::string name;
    bool directory = false;
    std::string staged;  // name in the staging directory
  };
  struct Step {
    enum Kind { kMadeDir, kCreated, kReplaced } kind;
    int dir_fd;         // directory holding `name`
    std::string name;   // last element
    std::string path;   // whole name, for messages
    std::string aside;  // kReplaced: the old file's name in the stage
  };

  // Opens (and with `create` makes) the directory `path` beneath the root,
  // element by element, refusing symbolic links; -1 with `error` set.
  int OpenDir(const std::string& path, bool create, std::string* error);
  std::string InstallFile(const Entry& e);

  int root_fd_;
  std::string stage_name_;
  int stage_fd_ = -1;
  int file_fd_ = -1;  // the file being staged
  std::vector<Entry> entries_;
  std::map<std::string, int> dirs_;  // opened directories by path
  std::vector<Step> steps_;
};

}  // namespace korvuprade
