/*
 * Starts real programs and checks what their callers see: exit status, output, environment,
 * signals and clean-up. Run waits for the end and returns the collected output, Start hands back a
 * Child to read, wait for or kill, and StartDetached reports only whether the start worked. Output
 * arrives in the Child's two streams while the program runs. A Deadline watches a Child from the
 * side and signals it, so it has to be disarmed once the Child has been waited for. Several tests
 * depend on real time and keep their limits far apart.
 */
#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace korva::process {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// With -c the shell takes the word after the script as $0, so the "sh" there is needed for the
// first extra argument to arrive as $1.
Options Sh(const std::string& script, std::vector<std::string> extra = {}) {
  Options o;
  o.program = "/bin/sh";
  o.args = {"-c", script, "sh"};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.stdout_mode = Stream::kCollect;
  o.stderr_mode = Stream::kCollect;
  return o;
}

// A fatal assertion can't be used in a function that returns a value, so a failed start gives null
// and callers must check for it.
std::unique_ptr<Child> MustStart(const Options& o) {
  Result<std::unique_ptr<Child>> c = Start(o);
  EXPECT_TRUE(c.ok()) << c.error().Errmsg;
  return c.ok() ? std::move(*c) : nullptr;
}

TEST(Process, ExitStatuses) {
  struct Case {
    std::string script;
    // A normal exit has signal 0; a child ended by a signal has code -1. In the scripts $$ is the
    // shell's own id, so the shell itself dies of the signal.
    int code, signal;
    std::string text;
  } cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Result<Finished> f = process::Run(Sh(c.script));
    ASSERT_TRUE(f.ok()) << f.error().Errmsg;
    EXPECT_EQ(f->status.code, c.code);
    EXPECT_EQ(f->status.signal, c.signal);
    EXPECT_EQ(f->status.Describe(), c.text);
    EXPECT_EQ(f->status.AsStatus().ok(), c.code == 0);
    // An ok status has no error to read, so the text is compared only for failures.
    if (c.code != 0) {
      EXPECT_EQ(f->status.AsStatus().error().Errmsg, c.text);
    }
  }
}

TEST(Process, ArgumentsReachTheProgramUntouched) {
  Options o;
  o.program = "/usr/bin/printf";
  // printf repeats its format for each argument, so six arguments give six bars and the empty last
  // one shows as two bars in a row. A shell in between would expand $HOME and * and run the echo.
  o.args = {"%s|", "a b", "$HOME", "*", "; echo no", "'\"", ""};
  o.stdout_mode = Stream::kCollect;
  Result<Finished> f = process::Run(o);
  ASSERT_TRUE(f.ok()) << f.error().Errmsg;
  EXPECT_EQ(f->out, "a b|$HOME|*|; echo no|'\"||");
}

TEST(Process, EnvironmentIsExactlyTheGivenList) {
  Options o;
  o.program = "/usr/bin/env";
  // A given list replaces the environment in full: nothing such as PATH is added, and an entry
  // with an empty value is kept.
  o.env = std::vector<std::string>{"A=1", "B=two words", "EMPTY="};
  o.stdout_mode = Stream::kCollect;
  Result<Finished> f = process::Run(o);
  ASSERT_TRUE(f.ok()) << f.error().Errmsg;
  EXPECT_EQ(f->out, "A=1\nB=two words\nEMPTY=\n");

  o.env.reset();  // the agent's own
  f = process::Run(o);
  ASSERT_TRUE(f.ok());
  EXPECT_THAT(f->out, HasSubstr("PATH="));
}

TEST(Process, WorkingDirectoryAndStreams) {
  testing::TempDir dir;
  Result<Finished> f = process::Run([&] {
    // The script writes to both streams so that a mix-up would show. The directory is compared in
    // canonical form because the temporary path may run through links.
    Options o = Sh("pwd; echo to-err >&2; cat; echo after-cat");
    o.cwd = dir.path();
    return o;
  }());
  ASSERT_TRUE(f.ok()) << f.error().Errmsg;
  // Standard input is the null device: cat ends at once.
  EXPECT_EQ(f->out, std::filesystem::canonical(dir.path()).string() + "\nafter-cat\n");
  EXPECT_EQ(f->err, "to-err\n");

  Options discard = Sh("echo out; echo err >&2");
  discard.stdout_mode = Stream::kNull;
  discard.stderr_mode = Stream::kNull;
  std::unique_ptr<Child> c = MustStart(discard);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Wait().ok());
  // A discarded stream can still be asked: it is closed and empty.
  EXPECT_TRUE(c->Stdout().Closed());
  EXPECT_EQ(c->Stdout().All(), "");
  EXPECT_EQ(c->Stderr().All(), "");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotStall) {
  // Each stream is far larger than a pipe holds; a runner that drains one
  // stream at a time would block the child forever.
  Result<Finished> f = process::Run(
      Sh("i=0; while [ $i -lt 40 ]; do head -c 100000 /dev/zero; head -c 100000 /dev/zero >&2; "
         "i=$((i+1)); done"));
  ASSERT_TRUE(f.ok()) << f.error().Errmsg;
  // Forty rounds of 100000 bytes on each stream make 4000000.
  EXPECT_EQ(f->out.size(), 4000000u);
  EXPECT_EQ(f->err.size(), 4000000u);
}

TEST(Process, StartFailuresAreErrors) {
  testing::TempDir dir;
  const std::string plain = dir.Write("plain", "#!/bin/sh\necho hi\n");
  ::chmod(plain.c_str(), 0644);
  // Both the exec and the change of directory can fail, and each must come back with the system's
  // own reason. A directory can't be executed, which the system reports as lack of permission.
  struct Case {
    std::string program, cwd, reason;
  } cases[] = {
      {dir.Join("missing"), "", "No such file or directory"},
      {plain, "", "Permission denied"},
      {dir.path(), "", "Permission denied"},
      {"/bin/true", dir.Join("no-such-dir"), "No such file or directory"},
      {"/bin/true", plain, "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.cwd);
    Options o;
    o.program = c.program;
    o.cwd = c.cwd;
    Result<std::unique_ptr<Child>> child = Start(o);
    ASSERT_FALSE(child.ok());
    // The program is named even when the working directory is what failed.
    EXPECT_THAT(child.error().Errmsg, HasSubstr(c.program));
    EXPECT_THAT(child.error().Errmsg, HasSubstr(c.reason));
    // A detached start has no Child to ask later, so it must report these failures itself.
    EXPECT_FALSE(StartDetached(o).ok());
  }
}

TEST(Process, NoDescriptorOfTheAgentReachesTheChild) {
  int fd = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(fd, 0);
  // The copy made by dup2 is never close-on-exec, and 100 is far from the low numbers a child uses
  // itself, so a leak would show up as "100" in the listing.
  ASSERT_EQ(::dup2(fd, 100), 100);
  ::close(fd);
  Options o;
  o.program = "/bin/ls";
  o.args = {"/proc/self/fd"};
  o.stdout_mode = Stream::kCollect;
  Result<Finished> f = process::Run(o);
  ::close(100);
  ASSERT_TRUE(f.ok()) << f.error().Errmsg;
  // 0-2 and the directory ls itself reads.
  std::istringstream lines(f->out);
  std::vector<std::string> fds;
  for (std::string l; std::getline(lines, l);) fds.push_back(l);
  EXPECT_THAT(fds, ::testing::IsSubsetOf({"0", "1", "2", "3"})) << f->out;
}

TEST(Process, ConcurrentStartsDoNotHoldEachOthersPipes) {
  // Children started by other threads at the same moment outlive each short
  // child; had one inherited a short child's pipe, that output would never
  // end.
  auto worker = [](bool* ok) {
    std::vector<std::unique_ptr<Child>> sleepers;
    for (int i = 0; i < 8; ++i) {
      Options sleeper;
      sleeper.program = "/bin/sleep";
      sleeper.args = {"30"};
      sleeper.stdout_mode = sleeper.stderr_mode = Stream::kNull;
      sleepers.push_back(MustStart(sleeper));
      std::unique_ptr<Child> shortlived = MustStart(Sh("echo x"));
      // The sleepers run for 30 seconds and this wait lasts 10, so an output held open by one of
      // them makes it return false.
      if (!shortlived || !shortlived->WaitFor(10s)) *ok = false;
    }
    // The sleepers are killed as they go out of scope.
  };
  // Each thread has its own flag, read only after the join, so no lock is needed.
  bool ok1 = true, ok2 = true;
  std::thread t1(worker, &ok1), t2(worker, &ok2);
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

TEST(Process, OutputCanBeReadWhileTheChildRuns) {
  testing::TempDir dir;
  const std::string flag = dir.Join("go");
  // Waits (at most ten seconds) for the test to create the flag.
  std::unique_ptr<Child> c = MustStart(Sh(
      "echo first; i=0; while [ ! -e \"$1\" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done;"
      " echo second",
      {flag}));
  ASSERT_TRUE(c);
  // The first argument is the number of bytes already seen: this returns once there is more than
  // that.
  ASSERT_TRUE(c->Stdout().WaitForMore(0, 10s));
  EXPECT_EQ(c->Stdout().ReadFrom(0), "first\n");
  EXPECT_FALSE(c->Stdout().Closed());
  // Creating the file ends the script's loop. Until then the child can't finish, so the stream had
  // to be open above.
  dir.Write("go", "");
  Result<ExitStatus> st = c->Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->success());
  // "first" and its newline are six bytes, so offset 6 is where the second line starts. An offset
  // past the end gives an empty string, not an error.
  EXPECT_EQ(c->Stdout().ReadFrom(6), "second\n");
  EXPECT_EQ(c->Stdout().ReadFrom(100), "");
  EXPECT_TRUE(c->Stdout().Closed());
}

TEST(Process, PipedOutputIsReadByTheOwnerAtItsOwnPace) {
  // 1 MiB: far more than a pipe holds, so the child can only end once the
  // owner has read it.
  Options o = Sh("head -c 1048576 /dev/zero | tr '\\0' x");
  o.stdout_mode = Stream::kPipe;
  std::unique_ptr<Child> c = MustStart(o);
  ASSERT_TRUE(c);
  // The descriptor passes to the caller, who must close it. It can be taken once; a second call
  // gets -1.
  const int fd = c->TakeStdoutPipe();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(c->TakeStdoutPipe(), -1);
  // Without this flag, a program started meanwhile could inherit the reading end.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  // Nothing is collected in this mode; the bytes come only through the descriptor.
  EXPECT_EQ(c->Stdout().All(), "");
  EXPECT_FALSE(c->WaitFor(100ms));  // blocked on the full pipe
  std::string got;
  char buf[65536];
  // Each read returns what is there, often less than the buffer, and 0 once the last writer has
  // closed its end. A read broken off by a signal is tried again.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  Result<ExitStatus> st = c->Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->success());
  EXPECT_EQ(got, std::string(1 << 20, 'x'));

  // Only standard output can be such a pipe.
  Options err = Sh("true");
  err.stderr_mode = Stream::kPipe;
  EXPECT_FALSE(Start(err).ok());
}

TEST(Process, KillEndsTheChildAndIsHarmlessAfterwards) {
  Options o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  std::unique_ptr<Child> c = MustStart(o);
  ASSERT_TRUE(c);
  // A wait that times out leaves the child running and can be repeated, as happens after the kill.
  EXPECT_FALSE(c->WaitFor(20ms));
  ASSERT_TRUE(c->Kill().ok());
  ASSERT_TRUE(c->WaitFor(10s));
  Result<ExitStatus> st = c->Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(st->Describe(), "signal: killed");
  EXPECT_TRUE(c->Kill().ok());
}

TEST(Process, DeadlineInterruptsThenKills) {
  // The steps are an interrupt at the limit, then a kill if the child is still there after the
  // grace time. With a limit of 50ms and 100ms of grace, a child that ignores SIGINT dies of
  // SIGKILL about 150ms after the start.
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds limit;
    bool trip;  // stop at once instead of waiting for the limit
    bool expired;
    ExitStatus status;
  };
  // exec puts sleep in the shell's place, so the signal hits the process being waited for; an
  // ignored signal stays ignored across exec. A limit of 0ms sets no time at all, so that child is
  // stopped by Trip alone.
  const std::vector<Case> cases = {
      {"ends in time", "exit 0", 10s, false, false, {0, 0}},
      {"interrupt stops it", "exec sleep 30", 50ms, false, true, {-1, SIGINT}},
      {"ignores the interrupt", "trap '' INT; exec sleep 30", 50ms, false, true, {-1, SIGKILL}},
      {"tripped without a limit", "exec sleep 30", 0ms, true, true, {-1, SIGINT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Child> child = MustStart(Sh(c.script));
    ASSERT_NE(child, nullptr);
    Deadline deadline(*child, c.limit, 100ms);
    if (c.trip) deadline.Trip();
    Result<ExitStatus> st = child->Wait();
    deadline.Disarm();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->code, c.status.code);
    EXPECT_EQ(st->signal, c.status.signal);
    // Expired reports that the deadline stopped the child, so it is also true after Trip.
    EXPECT_EQ(deadline.Expired(), c.expired);
  }
}

TEST(Process, DeadlineOnProgressStopsOnlyASilentChild) {
  struct Case {
    const char* name;
    // Sixty rounds of 20ms take at least 1.2 seconds, four times the limit, yet no pause comes
    // near 300ms.
    std::string script;
    bool touch;  // the test touches the deadline while the child runs
    bool expired;
  };
  // The limit is 300ms; each child works for about four times as long.
  const std::vector<Case> cases = {
      {"prints all along", "for i in $(seq 60); do echo $i; sleep 0.02; done", false, false},
      {"writes errors all along", "for i in $(seq 60); do echo $i >&2; sleep 0.02; done", false,
       false},
      {"silent but touched", "exec sleep 1.2", true, false},
      {"prints, then falls silent", "echo started; exec sleep 30", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Sh(c.script);
    o.stdout_mode = Stream::kCollect;
    o.stderr_mode = Stream::kCollect;
    std::unique_ptr<Child> child = MustStart(o);
    ASSERT_NE(child, nullptr);
    // Naming the two streams turns the limit into one on silence: new output on either starts the
    // time again, as Touch does.
    Deadline deadline(*child, 300ms, 100ms, {&child->Stdout(), &child->Stderr()});
    std::thread toucher;
    if (c.touch) {
      // Touches about every 20ms and ends by itself when the child does. It waits on the child at
      // the same time as the main thread.
      toucher = std::thread([&] {
        while (!child->WaitFor(20ms)) deadline.Touch();
      });
    }
    Result<ExitStatus> st = child->Wait();
    deadline.Disarm();
    // The thread uses the child and the deadline by reference, so it must end before they are
    // destroyed. Destroying a thread that is still joinable would end the whole program.
    if (toucher.joinable()) toucher.join();
    ASSERT_TRUE(st.ok());
    // The deadline ends a child by signal, which is never a success.
    EXPECT_EQ(st->success(), !c.expired) << st->Describe();
    EXPECT_EQ(deadline.Expired(), c.expired);
  }
}

TEST(Process, DisarmedDeadlineSignalsNothing) {
  std::unique_ptr<Child> child = MustStart(Sh("exec sleep 30"));
  ASSERT_NE(child, nullptr);
  {
    Deadline deadline(*child, 20ms, 20ms);
    deadline.Disarm();
    // A disarmed deadline can't be set off by hand either.
    deadline.Trip();
    EXPECT_FALSE(deadline.Expired());
  }
  // The wait is longer than limit and grace together, 20ms + 20ms, so a late signal would be
  // noticed.
  EXPECT_FALSE(child->WaitFor(100ms));
  ASSERT_TRUE(child->Kill().ok());
}

TEST(Process, DestroyingARunningChildKillsAndReapsIt) {
  Options o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  pid_t pid;
  {
    std::unique_ptr<Child> c = MustStart(o);
    ASSERT_TRUE(c);
    // The id has to be copied now, since the Child is gone when it is checked.
    pid = c->pid();
  }
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie would still be
  // found, so -1 shows that it was reaped as well.
  EXPECT_EQ(::kill(pid, 0), -1);  // gone, not a zombie
  EXPECT_EQ(errno, ESRCH);
}

TEST(Process, DestroyingDoesNotHangOnAGrandchildHoldingThePipe) {
  // The grandchild keeps the output pipe open after the child ends; it
  // prints its id so the test can end it.
  std::unique_ptr<Child> c = MustStart(Sh("sleep 60 & echo $!"));
  ASSERT_TRUE(c);
  std::string line;
  // Reads until the newline, because part of the id would name another process. A thousand waits
  // of 10ms bound this at about ten seconds.
  for (int i = 0; i < 1000 && line.find('\n') == std::string::npos; ++i) {
    c->Stdout().WaitForMore(line.size(), 10ms);
    line = c->Stdout().All();
  }
  ASSERT_NE(line.find('\n'), std::string::npos) << line;
  const pid_t grandchild = std::stoi(line);
  ASSERT_GT(grandchild, 0);
  // The shell's part is done, but the grandchild still holds the writing end of the pipe.
  EXPECT_FALSE(c->Stdout().Closed());

  // Destroying must return although the stream never closes.
  std::promise<void> destroyed;
  std::future<void> done = destroyed.get_future();
  // Runs on its own thread so that a destructor that hangs can be timed instead of blocking the
  // test.
  std::thread destroy([&] {
    c.reset();
    destroyed.set_value();
  });
  // Thirty seconds is well short of the grandchild's 60, so a destructor that waited for it would
  // not be ready in time.
  const bool returned = done.wait_for(30s) == std::future_status::ready;
  ::kill(grandchild, SIGKILL);  // lets a hung destructor go on, too
  destroy.join();
  EXPECT_TRUE(returned) << "destroying the child waited for its grandchild";
}

TEST(Process, ConsumedOutputKeepsOnlyWhatIsNotTakenAndTheTail) {
  Options o = Sh("head -c 1000000 /dev/zero | tr '\\0' a; printf END; echo oops >&2");
  o.consume = true;
  std::unique_ptr<Child> c = MustStart(o);
  ASSERT_TRUE(c);
  size_t taken = 0;
  // Takes while the child is still writing, so pieces of any size have to add up without loss or
  // repetition.
  for (int i = 0; i < 10000 && !c->WaitFor(1ms); ++i) {
    taken += c->Stdout().Take().size();
  }
  ASSERT_TRUE(c->Wait().ok());
  // Output that arrived after the last round of the loop is still there to be taken.
  std::string fresh = c->Stdout().Take();
  taken += fresh.size();
  // A million letters and the three of "END" make 1000003. Size counts what has passed through,
  // not what is still held.
  EXPECT_EQ(taken, 1000003u);
  EXPECT_EQ(c->Stdout().Size(), 1000003u);
  EXPECT_EQ(c->Stdout().Take(), "");
  // A megabyte went through; only the tail is left.
  EXPECT_EQ(c->Stdout().All(), "");
  std::string tail = c->Stdout().Tail();
  EXPECT_EQ(tail.size(), Output::kTailBytes);
  EXPECT_EQ(tail.substr(tail.size() - 4), "aEND");
  // Memory stays bounded by twice the tail, however much the child prints.
  EXPECT_LE(c->Stdout().Held(), 2 * Output::kTailBytes);
  EXPECT_EQ(c->Stderr().Take(), "oops\n");
  // Taking output doesn't remove it from the tail, so a short message can be read both ways.
  EXPECT_EQ(c->Stderr().Tail(), "oops\n");

  // Without `consume` everything stays, and Take still hands out only what
  // is new.
  Output kept;
  kept.Append("one ");
  EXPECT_EQ(kept.Take(), "one ");
  kept.Append("two");
  EXPECT_EQ(kept.Take(), "two");
  EXPECT_EQ(kept.All(), "one two");
  EXPECT_EQ(kept.Tail(), "one two");
  // Reading from an offset ignores what was taken: "one " is four bytes, so offset 4 starts at
  // "two".
  EXPECT_EQ(kept.ReadFrom(4), "two");
}

TEST(Process, DetachedStart) {
  testing::TempDir dir;
  Options o = Sh("echo done > \"$1\"", {dir.Join("out")});
  o.new_session = true;
  ASSERT_TRUE(StartDetached(o).ok());
  // No Child is left to wait on, so the file is polled for up to about ten seconds. It is the text
  // that counts, as the shell creates the file before echo fills it.
  for (int i = 0; i < 1000 && testing::ReadFile(dir.Join("out")) != "done\n"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(testing::ReadFile(dir.Join("out")), "done\n");
}

TEST(Process, LookPath) {
  testing::TempDir dir;
  const std::string a = dir.Join("a"), b = dir.Join("b");
  dir.Write("a/plain", "x");
  dir.Write("a/sub/.keep", "");
  std::filesystem::create_directories(dir.Join("a/tool"));  // a directory
  dir.Write("b/tool", "#!/bin/sh\n");
  dir.Write("b/plain", "#!/bin/sh\n");
  ::chmod((b + "/tool").c_str(), 0755);
  ::chmod((b + "/plain").c_str(), 0755);
  ::chmod((a + "/plain").c_str(), 0644);
  // The directory with the unusable entries comes first, so a search that accepted one would
  // return a path under it.
  const std::string list = a + ":" + b;

  // An empty list finds nothing, not even in the current directory. A name with a slash skips the
  // search but must still be executable, so a/plain fails.
  struct Case {
    std::string name, path_list, want;  // want empty: not found
  } cases[] = {
      {"tool", list, b + "/tool"},    // a directory of that name is skipped
      {"plain", list, b + "/plain"},  // so is a file without execute permission
      {"missing", list, ""},          {"tool", "", ""},
      {b + "/tool", "", b + "/tool"},  // a name with a slash is taken as it is
      {a + "/plain", list, ""},       {"", list, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.path_list);
    Result<std::string> got = LookPath(c.name, c.path_list);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Errmsg;
      EXPECT_EQ(*got, c.want);
    }
  }
  // Without a list the search uses its default, and the directory differs between systems, so only
  // the end of the path is checked.
  Result<std::string> sh = LookPath("sh");
  ASSERT_TRUE(sh.ok());
  EXPECT_THAT(*sh, HasSubstr("/sh"));
}

TEST(Process, ExecutablePathIsThisProgram) {
  Result<std::string> self = ExecutablePath();
  ASSERT_TRUE(self.ok()) << self.error().Errmsg;
  EXPECT_EQ(self->front(), '/');
  // Ties the test to the name of its binary: renaming that breaks this line.
  EXPECT_THAT(*self, HasSubstr("process_test"));
}

}  // namespace
}  // namespace korva::process
