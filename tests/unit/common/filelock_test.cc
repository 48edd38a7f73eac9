// The single-instance lock file: what Lock opens, creates and refuses.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "common/filelock.h"
#include "support/temp_dir.h"

namespace korva::filelock {
namespace {

using testing::ReadFile;
using testing::TempDir;

// Whether another open file description can take the lock right now.
bool Lockable(const std::string& path) {
  // A flock lock belongs to the open file description, so a second open conflicts with a lock held
  // by this same process. A path that can't be opened also counts as not lockable.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB makes a held lock fail at once instead of waiting. If the lock is won, the close below
  // gives it back, so asking changes nothing.
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST(FileLock, CreatesPrivateFileOrKeepsAnExistingOne) {
  TempDir dir;
  std::string fresh = dir.Join("fresh.lock");
  // Under umask 022 a file created with 0666 would end up as 0644, so the 0600 below has to come
  // from Lock itself. The old mask is put back before the first assertion can leave the test.
  mode_t old = ::umask(022);
  Status s = Lock(fresh);
  ::umask(old);
  ASSERT_TRUE(s.ok()) << s.error().Errmsg;
  struct stat st;
  // lstat doesn't follow links, so a link at this path would not pass for a regular file.
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // Lock hands back only a status, yet the lock outlives the call.
  EXPECT_FALSE(Lockable(fresh));  // held

  // An existing lock file is locked as it is, not emptied.
  std::string existing = dir.Write("existing.lock", "left by an earlier agent");
  ASSERT_TRUE(Lock(existing).ok());
  EXPECT_EQ(ReadFile(existing), "left by an earlier agent");
  EXPECT_FALSE(Lockable(existing));
}

TEST(FileLock, RefusesLinksAndSpecialFiles) {
  TempDir dir;
  std::string victim = dir.Write("victim", "precious");
  std::string link = dir.Join("link.lock");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  std::string dangling = dir.Join("dangling.lock");
  // Opening this link with O_CREAT and without O_NOFOLLOW would create the file it points to.
  ASSERT_EQ(::symlink(dir.Join("made-by-the-link").c_str(), dangling.c_str()), 0);
  // A plain open of a FIFO for reading or writing alone waits for the other end, so a careless
  // open would hang here instead of failing.
  std::string fifo = dir.Join("fifo.lock");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string directory = dir.Join("dir.lock");
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);

  for (const std::string& path : {link, dangling, fifo, directory}) {
    Status s = Lock(path);
    ASSERT_FALSE(s.ok()) << path;
    EXPECT_NE(s.error().Errmsg.find(path), std::string::npos) << s.error().Errmsg;
  }
  // A refusal must leave no trace: the linked file keeps its text and isn't locked, and the
  // dangling link's target isn't created.
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_TRUE(Lockable(victim));
  EXPECT_NE(::access(dir.Join("made-by-the-link").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace korva::filelock
