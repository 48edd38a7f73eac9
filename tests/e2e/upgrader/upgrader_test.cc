// The upgrader as the agent starts it: in a temporary installation holding
// a copy of korvuprade and a stand-in agent script that records each start,
// with real packages. The main path, the agent still ending when it starts,
// the port already taken, and a table of failures after which the old
// installation must be back and running.
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/upgrade_package.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Child;
using testing::ChildOptions;
using testing::Dir;
using testing::File;
using testing::MakePackage;
using testing::ReadFile;
using testing::Symlink;

// Each start appends one line, so the record shows both which agent ran and how often: comparing
// it with exactly "new\n" also rules out a second start.
constexpr char kOldAgent[] = "#!/bin/sh\necho old >> started\n";
constexpr char kNewAgent[] = "#!/bin/sh\necho new >> started\n";

// A port nobody listens on now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is left at 0 by the initialisation above, so the kernel picks a free one at bind and
  // getsockname reads back which.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A service manager's readiness socket, as the upgrader's unit has it.
struct NotifySocket {
  // The socket is bound on construction, so it must be created before the upgrader starts.
  // Datagrams sent before anyone calls Receive wait in its queue.
  explicit NotifySocket(std::string at) : path(std::move(at)) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // At most the size of sun_path less one is copied, and the structure starts zeroed, so the
    // path stays null-terminated. An overlong path is cut.
    std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
    // A constructor cannot use ASSERT_*, since that returns a value from its function; a failed
    // bind is recorded here and the test goes on.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  }
  ~NotifySocket() { ::close(fd); }
  // The next message, waiting at most `limit`; empty when none came.
  std::string Receive(std::chrono::milliseconds limit) const {
    pollfd p{fd, POLLIN, 0};
    // A timeout makes poll return 0. With a limit of 0 this only looks at what is already queued.
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
    char buf[256];
    // One recv takes exactly one datagram, so two messages are never joined into one string.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  std::string path;
  int fd = -1;
};

// The umask can only be read by setting it, so it is set to 0 for a moment and put straight back.
// The tests need it to work out the modes of newly created files.
mode_t Umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// One temporary installation.
struct Site {
  // Starts as a complete 1.6.0 installation without a package, so a test that adds none gets the
  // "no package" failure. The two conf files say "own", which makes any text from a package
  // recognisable.
  Site() {
    fs::create_directories(Inst());
    fs::create_directories(tmp.Join("tmp"));
    fs::copy_file(testing::BuildDir() + "/korvuprade", Inst("korvuprade"));
    Write("korvanest", kOldAgent, 0755);
    Write("conf/conf.ini", "[server]\nhost = own\n", 0600);
    Write("conf/secrets.ini", "[secrets]\nkey = own\n", 0600);
    Write("static/index.html", "old page", 0644);
    Write("korvanest-upgrade.version", "v1.6.0\n", 0644);
    port = FreePort();
  }

  std::string Inst(const std::string& name = "") const {
    return tmp.Join("inst") + (name.empty() ? "" : "/" + name);
  }
  void Write(const std::string& name, const std::string& content, mode_t mode) const {
    // The chmod that follows sets the exact mode; the mode given at creation would be reduced by
    // the umask.
    std::string p = tmp.Write("inst/" + name, content);
    ::chmod(p.c_str(), mode);
  }
  void WritePackage(const std::string& bytes) const { Write("korvanest-upgrade.up", bytes, 0600); }

  Child Start(std::map<std::string, std::string> env = {}) const {
    // insert leaves existing keys alone, so what a test passes in wins over these defaults. The
    // service manager test relies on this to put its own directory first in PATH.
    env.insert({{"TMPDIR", tmp.Join("tmp")},
                {"KORVUPRADE_PORT", std::to_string(port)},
                {"PATH", "/usr/bin:/bin"}});
    return Child(Inst("korvuprade"), ChildOptions{{}, env, Inst()});
  }

  // What the stand-in agents wrote, once the first start is recorded.
  std::string Started() const {
    // Waits up to 500 times 20 ms, about 10 seconds, and then returns an empty string if no agent
    // ran.
    for (int i = 0; i < 500 && !fs::exists(Inst("started")); ++i) std::this_thread::sleep_for(20ms);
    // The shell creates the file for ">>" before echo writes to it, so existing does not yet mean
    // filled. The pause also gives an unwanted second start a chance to show up.
    std::this_thread::sleep_for(50ms);
    return fs::exists(Inst("started")) ? ReadFile(Inst("started")) : "";
  }

  // Every file and directory of the installation with content and mode,
  // leaving out the start record and the markers.
  std::map<std::string, std::string> Snapshot() const {
    // Tests take one snapshot before the upgrader runs and one after, and compare the two maps.
    // Files left behind, files lost and changed modes all make them differ.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(Inst())) {
      std::string rel = fs::relative(e.path(), Inst()).string();
      // Of the names beginning with "korvanest-upgrade." only the package itself is compared, so a
      // failed upgrade must also leave the package in place. The version and failed markers change
      // on failure and are checked separately.
      if (rel == "started" ||
          (rel.rfind("korvanest-upgrade.", 0) == 0 && rel != "korvanest-upgrade.up"))
        continue;
      // lstat describes a symbolic link itself, not its target, so a link replaced by a real
      // directory is noticed.
      struct stat st;
      ::lstat(e.path().c_str(), &st);
      // st_mode holds the file type as well as the permissions: a regular file with 0644 is octal
      // 100644, recorded as decimal 33188.
      std::string what = std::to_string(st.st_mode);
      if (S_ISREG(st.st_mode)) what += " " + ReadFile(e.path());
      if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(e.path()).string();
      out[rel] = what;
    }
    return out;
  }

  testing::TempDir tmp;
  int port = 0;
};

TEST(UpgraderTest, UnpacksDeletesThePackageAndStartsTheNewAgent) {
  Site s;
  s.WritePackage(MakePackage({
      Dir("./"),
      File("./korvanest", kNewAgent, 0644),
      File("./korvuprade", "the next upgrader", 0755),  // the one running now
      File("./conf/conf.ini", "[server]\nhost = package\n"),
      File("./conf/secrets.ini", "[secrets]\nkey = package\n"),
      Dir("./lib/"),
      File("./lib/extra.txt", "extra"),
      File("./static/index.html", "new page"),
  }));
  // A file of another owner stays theirs (where the test may give it away).
  const bool root = ::geteuid() == 0;
  // Only root may give a file to another user, so the ownership check is left out for other users.
  if (root) {
    ASSERT_EQ(::chown(s.Inst("static/index.html").c_str(), 1234, 1234), 0);
  }
  Child up = s.Start();
  EXPECT_EQ(up.Wait(30s), static_cast<int>(::getegid())) << up.Stderr();
  EXPECT_EQ(s.Started(), "new\n");
  // The printed names follow the package order without their leading "./". Directories are not
  // listed, nor are the two conf files, which were kept.
  EXPECT_EQ(up.Stdout(), "korvanest\nkorvuprade\nlib/extra.txt\nstatic/index.html\n");
  struct stat st;
  ASSERT_EQ(::stat(s.Inst("static/index.html").c_str(), &st), 0);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
  }

  EXPECT_FALSE(fs::exists(s.Inst("korvanest-upgrade.up")));
  EXPECT_EQ(ReadFile(s.Inst("korvanest")), kNewAgent);
  // The package carries 0644 for the agent. Taking that over would leave a file that cannot be
  // executed.
  EXPECT_EQ(fs::status(s.Inst("korvanest")).permissions(), fs::perms(0755));  // kept its mode
  // Compared through EXPECT_TRUE, so a mismatch does not print a whole executable into the test
  // log.
  EXPECT_TRUE(ReadFile(s.Inst("korvuprade")) == "the next upgrader");
  EXPECT_EQ(ReadFile(s.Inst("static/index.html")), "new page");
  EXPECT_EQ(ReadFile(s.Inst("lib/extra.txt")), "extra");
  // A file that did not exist gets the ordinary creation mode: with a umask of 022, 0666 becomes
  // 0644.
  EXPECT_EQ(fs::status(s.Inst("lib/extra.txt")).permissions(), fs::perms(0666 & ~Umask()));
  EXPECT_EQ(fs::status(s.Inst("lib")).permissions(), fs::perms(0777 & 0755 & ~Umask()));
  // The host's own state stays.
  EXPECT_EQ(ReadFile(s.Inst("conf/conf.ini")), "[server]\nhost = own\n");
  EXPECT_EQ(ReadFile(s.Inst("conf/secrets.ini")), "[secrets]\nkey = own\n");
  // The marker stays for the new agent; the copies kept aside are gone.
  EXPECT_EQ(ReadFile(s.Inst("korvanest-upgrade.version")), "v1.6.0\n");
  EXPECT_FALSE(fs::exists(s.Inst("korvanest-upgrade.failed")));
  for (const auto& e : fs::directory_iterator(s.Inst())) {
    // rfind with position 0 tests for a prefix: it returns 0 only if the name begins with
    // ".korvuprade-".
    EXPECT_NE(e.path().filename().string().rfind(".korvuprade-", 0), 0u) << e.path();
  }
}

TEST(UpgraderTest, WritesTheHostStateFilesOnlyWhereNoneExists) {
  Site s;
  // One of the two files is missing and the other present, so a single run covers both sides of
  // the rule.
  fs::remove(s.Inst("conf/secrets.ini"));
  s.WritePackage(
      MakePackage({File("conf/conf.ini", "package"), File("conf/secrets.ini", "package")}));
  Child up = s.Start();
  EXPECT_EQ(up.Wait(30s), static_cast<int>(::getegid())) << up.Stderr();
  EXPECT_EQ(ReadFile(s.Inst("conf/conf.ini")), "[server]\nhost = own\n");
  EXPECT_EQ(ReadFile(s.Inst("conf/secrets.ini")), "package");
  // Unlike lib/extra.txt above, which follows the umask, the newly written secrets file must be
  // readable by its owner alone.
  EXPECT_EQ(fs::status(s.Inst("conf/secrets.ini")).permissions(), fs::perms(0600));
}

TEST(UpgraderTest, WaitsUntilTheAgentThatHandedOverHasEnded) {
  Site s;
  s.WritePackage(MakePackage({File("korvanest", kNewAgent)}));
  // The test plays the agent that is still running by holding its lock in the TMPDIR that Start
  // hands over. O_CLOEXEC matters: a child inheriting this descriptor would keep the flock alive
  // after the test closes its own.
  int lock = ::open(s.tmp.Join("tmp/korvanst.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  // It tells the service manager (or the agent) that it holds its port
  // before it waits: the agent that handed over ends only then.
  NotifySocket notify(s.tmp.Join("notify"));
  Child up = s.Start({{"NOTIFY_SOCKET", notify.path}});
  EXPECT_EQ(notify.Receive(30s), "READY=1");
  // nullopt means the upgrader is still running after 700 ms. The agent's file must be untouched
  // at that point, as nothing may be replaced before the lock is free.
  EXPECT_EQ(up.Wait(700ms), std::nullopt);
  EXPECT_EQ(ReadFile(s.Inst("korvanest")), kOldAgent);
  // Meanwhile it holds the port: it answers 404 and a second upgrader ends.
  std::string answer = testing::RawExchange(s.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer;
  Child second = s.Start();
  EXPECT_EQ(second.Wait(10s), 1);
  EXPECT_NE(second.Stderr().find("ListenAndServe: listen tcp :" + std::to_string(s.port)),
            std::string::npos)
      << second.Stderr();

  ::close(lock);
  // Closing the descriptor released the lock, and the waiting upgrader now carries on to a normal
  // end.
  EXPECT_EQ(up.Wait(30s), static_cast<int>(::getegid())) << up.Stderr();
  EXPECT_EQ(s.Started(), "new\n");
}

TEST(UpgraderTest, PortAlreadyTakenWritesNothing) {
  Site s;
  s.WritePackage(MakePackage({File("korvanest", kNewAgent)}));
  // Takes the IPv6 wildcard address, which by Linux default covers the IPv4 port as well.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(s.port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto before = s.Snapshot();

  NotifySocket notify(s.tmp.Join("notify"));
  Child up = s.Start({{"NOTIFY_SOCKET", notify.path}});
  EXPECT_EQ(up.Wait(10s), 1);
  ::close(fd);
  // The upgrader has ended by now, so anything it sent would already be queued and no waiting is
  // needed.
  EXPECT_EQ(notify.Receive(0ms), "");  // never ready: the agent keeps running
  EXPECT_NE(up.Stderr().find("ListenAndServe: listen tcp :" + std::to_string(s.port) + ": bind: "),
            std::string::npos)
      << up.Stderr();
  EXPECT_EQ(s.Snapshot(), before);
  EXPECT_EQ(ReadFile(s.Inst("korvanest-upgrade.version")), "v1.6.0\n");
  // Absence can only be checked after a pause; Started would wait its full 10 seconds here.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(s.Inst("started")));
}

// Run by the service manager, the upgrader restarts the agent's unit (here
// a stand-in systemctl that records its arguments) instead of starting the
// agent; a restart that fails counts as a failed start.
TEST(UpgraderTest, UnderAServiceManagerRestartsTheAgentsUnit) {
  for (bool restart_fails : {false, true}) {
    SCOPED_TRACE(restart_fails ? "restart fails" : "restart succeeds");
    Site s;
    std::string calls = s.tmp.Join("systemctl.calls");
    // "$*" writes all arguments as one line, so each line in the record is one call of systemctl.
    std::string systemctl = s.tmp.Write(
        "bin/systemctl", "#!/bin/sh\necho \"$*\" >> " + calls + "\n" +
                             (restart_fails ? "echo 'Job failed' >&2; exit 1\n" : "exit 0\n"));
    ::chmod(systemctl.c_str(), 0755);
    s.WritePackage(MakePackage({File("korvanest", kNewAgent)}));
    Child up = s.Start({{"INVOCATION_ID", "0123456789abcdef0123456789abcdef"},
                        {"KORVANEST_SYSTEMD_UNIT", "korvanest.service"},
                        {"PATH", s.tmp.Join("bin") + ":/usr/bin:/bin"}});
    if (!restart_fails) {
      EXPECT_EQ(up.Wait(30s), static_cast<int>(::getegid())) << up.Stderr();
      EXPECT_EQ(ReadFile(calls), "restart korvanest.service\n");
      EXPECT_EQ(ReadFile(s.Inst("korvanest")), kNewAgent);
    } else {
      EXPECT_EQ(up.Wait(30s), 1);
      EXPECT_NE(up.Stderr().find("fail to start korvanest process: " + s.tmp.Join("bin/systemctl") +
                                 " restart korvanest.service failed with status 1"),
                std::string::npos)
          << up.Stderr();
      // The old files are back and their unit restarted.
      EXPECT_EQ(ReadFile(calls), "restart korvanest.service\nrestart korvanest.service\n");
      EXPECT_EQ(ReadFile(s.Inst("korvanest")), kOldAgent);
      EXPECT_EQ(ReadFile(s.Inst("korvanest-upgrade.failed")), "v1.6.0\n");
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(s.Inst("started")));  // never started by hand
  }
}

// Sets or clears the immutable flag (root only; false when unsupported).
bool SetImmutable(const std::string& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  long flags = 0;
  // The flags are read, changed and written back, so the directory's other flags survive. If
  // reading fails, the short circuit below writes nothing.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~static_cast<long>(FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST(UpgraderTest, FailureAfterTakingThePortPutsTheOldInstallationBackAndStartsIt) {
  // The truncated case drops the last 20 bytes of this package: the 8-byte gzip trailer and 12
  // bytes before it.
  const std::string good =
      MakePackage({File("korvanest", kNewAgent), File("static/index.html", "new page")});
  struct Case {
    const char* what;
    std::function<void(Site&)> setup;
    // A part of the expected stderr. Some end early because what follows varies, such as "refused
    // entry [/", where the temporary path comes next.
    const char* message;
  } cases[] = {
      {"no package", [](Site&) {},
       "fail to open [korvanest-upgrade.up]: open korvanest-upgrade.up: No such file or directory"},
      {"truncated package", [&](Site& t) { t.WritePackage(good.substr(0, good.size() - 20)); },
       "fail to gzip decompressor: "},
      {"archive cut between entries",
       [](Site& t) { t.WritePackage(MakePackage({File("korvanest", kNewAgent)}, true, false)); },
       "fail to tar decompressor: "},
      {"name with ..",
       [](Site& t) {
         t.WritePackage(MakePackage({File("korvanest", kNewAgent), File("../x", "x")}));
       },
       "refused entry [../x]: "},
      {"absolute name",
       [](Site& t) {
         t.WritePackage(MakePackage({File("korvanest", kNewAgent), File(t.tmp.Join("abs"), "x")}));
       },
       "refused entry [/"},
      {"symbolic link entry",
       [](Site& t) {
         t.WritePackage(
             MakePackage({File("korvanest", kNewAgent), Symlink("static/link", "/etc/passwd")}));
       },
       "refused entry [static/link]: symbolic link"},
      {"symbolic link standing in the installation",
       [](Site& t) {
         fs::create_directories(t.tmp.Join("outside"));
         // lib points outside the installation. The snapshot does not descend into linked
         // directories, so a file written through the link is looked for separately below.
         fs::create_directory_symlink(t.tmp.Join("outside"), t.Inst("lib"));
         t.WritePackage(MakePackage({File("korvanest", kNewAgent), File("lib/x.so", "x")}));
       },
       "fail to mkdir [lib]: a symbolic link stands there"},
      {"a directory where the package has a file",
       [](Site& t) {
         // newdir and its file come before the entry that fails, so the equal snapshots also
         // demand that nothing new is left behind.
         t.WritePackage(MakePackage({File("korvanest", kNewAgent), Dir("newdir/"),
                                     File("newdir/a", "a"), File("static", "x")}));
       },
       "fail to open or create file: static: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Site s;
    c.setup(s);
    // Taken after setup, so the package and any planted link count as part of the old state.
    auto before = s.Snapshot();
    Child up = s.Start();
    EXPECT_EQ(up.Wait(30s), 1);
    EXPECT_NE(up.Stderr().find(c.message), std::string::npos) << up.Stderr();
    EXPECT_EQ(s.Started(), "old\n");
    EXPECT_EQ(s.Snapshot(), before);
    EXPECT_FALSE(fs::exists(s.tmp.Join("abs")));
    EXPECT_FALSE(fs::exists(s.tmp.Join("outside/x.so")));
    // The version text is now found in the failed marker and the version marker is gone, the
    // reverse of a successful run.
    EXPECT_EQ(ReadFile(s.Inst("korvanest-upgrade.failed")), "v1.6.0\n");
    EXPECT_FALSE(fs::exists(s.Inst("korvanest-upgrade.version")));
  }
}

TEST(UpgraderTest, WritingFailingPartWayPutsTheOldInstallationBack) {
  Site s;
  // A read-only directory met after the agent has been replaced.
  s.Write("data/ro.txt", "old", 0644);
  // Permission bits do not stop root, so root needs the immutable flag, while for other users mode
  // 0555 is enough.
  bool immutable = ::geteuid() == 0 && SetImmutable(s.Inst("data"), true);
  if (!immutable) ::chmod(s.Inst("data").c_str(), 0555);
  if (::geteuid() == 0 && !immutable)
    GTEST_SKIP() << "no way to make a directory read-only for root";
  // Without a version marker there is no version to record, so the failed marker must say
  // "unknown".
  fs::remove(s.Inst("korvanest-upgrade.version"));
  // The order matters: one file is replaced and a directory with a file is added before
  // data/ro.txt fails, so the rollback has both to restore and to remove.
  s.WritePackage(MakePackage({File("korvanest", kNewAgent), Dir("plugins/"),
                              File("plugins/p.so", "p"), File("data/ro.txt", "new")}));
  auto before = s.Snapshot();
  Child up = s.Start();
  EXPECT_EQ(up.Wait(30s), 1);
  // Cleared before the checks, as even root cannot delete entries from an immutable directory and
  // the temporary tree could not be removed. The flag is not part of st_mode, so the snapshots are
  // unaffected.
  if (immutable) SetImmutable(s.Inst("data"), false);
  EXPECT_NE(up.Stderr().find("fail to open or create file: data/ro.txt: "), std::string::npos)
      << up.Stderr();
  EXPECT_EQ(s.Started(), "old\n");
  EXPECT_EQ(s.Snapshot(), before);
  EXPECT_EQ(ReadFile(s.Inst("korvanest-upgrade.failed")), "unknown\n");
}

}  // namespace
}  // namespace korva
