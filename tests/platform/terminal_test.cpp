#include "platform/terminal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::wait_until;

// Output collected from a terminal, and its exit code once reported.
struct Transcript {
  std::string output;
  std::optional<uint32_t> exit;
  std::optional<std::string> failure;
  bool disconnected = false;
};

// Reads events until `done` holds for the transcript or the time runs out.
Transcript collect(Terminal& t, const std::function<bool(const Transcript&)>& done,
                   std::chrono::milliseconds timeout = 10s) {
  Transcript tr;
  wait_until(
      [&] {
        for (;;) {
          auto e = t.try_recv();
          if (!e) {
            tr.disconnected = e.error() == RecvError::Disconnected;
            break;
          }
          if (auto* o = std::get_if<TerminalOutput>(&*e)) tr.output += o->bytes;
          if (auto* x = std::get_if<TerminalExit>(&*e)) tr.exit = x->code;
          if (auto* f = std::get_if<TerminalFailure>(&*e)) tr.failure = f->text;
        }
        return done(tr);
      },
      timeout);
  return tr;
}

Transcript until_exit(Terminal& t) {
  return collect(t, [](const Transcript& tr) { return tr.exit.has_value() || tr.disconnected; });
}

std::unique_ptr<Terminal> sh(const std::string& script, uint32_t cols = 80, uint32_t rows = 24,
                             std::map<std::string, std::string> env = {}) {
  auto t = Terminal::spawn("/bin/sh", {"-c", script}, std::nullopt, env, cols, rows);
  EXPECT_TRUE(t) << (t ? "" : t.error().display());
  return t ? std::move(*t) : nullptr;
}

// True while `pid` exists and is not a zombie.
bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(Terminal, RunsProgramAndReportsOutputThenExitCode) {
  auto t = sh("printf 'hello\\n'; exit 3");
  ASSERT_TRUE(t);
  auto tr = until_exit(*t);
  EXPECT_EQ(tr.output, "hello\r\n");  // the line discipline turns \n into \r\n
  ASSERT_TRUE(tr.exit);
  EXPECT_EQ(*tr.exit, 3u);
  EXPECT_EQ(t->exit_code(), 3u);
  EXPECT_FALSE(tr.failure);
}

TEST(Terminal, ClampsSizeToOneThroughOneThousand) {
  struct Case {
    uint32_t cols, rows;
    std::string stty;
  } cases[] = {{0, 0, "1 1"}, {5000, 5000, "1000 1000"}, {132, 43, "43 132"}};
  for (const auto& c : cases) {
    auto t = sh("stty size", c.cols, c.rows);
    ASSERT_TRUE(t);
    EXPECT_EQ(until_exit(*t).output, c.stty + "\r\n") << c.cols << "x" << c.rows;
  }
}

TEST(Terminal, ResizeReachesTheProgram) {
  // The program waits for SIGWINCH, then reports what it sees.
  auto t = sh("trap 'stty size; exit 0' WINCH; echo ready; while :; do sleep 0.05; done");
  ASSERT_TRUE(t);
  ASSERT_NE(collect(*t, [](const Transcript& tr) { return tr.output.find("ready") != std::string::npos; })
                .output.find("ready"),
            std::string::npos);
  ASSERT_TRUE(t->resize(0, 2000));
  auto size = t->size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->cols, 1);
  EXPECT_EQ(size->rows, 1000);
  auto tr = until_exit(*t);
  EXPECT_NE(tr.output.find("1000 1\r\n"), std::string::npos) << tr.output;
}

TEST(Terminal, EnvironmentOverlaysOursAndTermIsForced) {
  ::setenv("TAVIK_TERMINAL_TEST_A", "engine", 1);
  ::setenv("TAVIK_TERMINAL_TEST_B", "engine", 1);
  auto t = sh("echo \"$TERM|$TAVIK_TERMINAL_TEST_A|$TAVIK_TERMINAL_TEST_B|$EXTRA\"", 80, 24,
              {{"TERM", "dumb"}, {"TAVIK_TERMINAL_TEST_A", "map"}, {"EXTRA", "x y"}});
  ASSERT_TRUE(t);
  EXPECT_EQ(until_exit(*t).output, "xterm-256color|map|engine|x y\r\n");
}

TEST(Terminal, WorkingDirectoryIsApplied) {
  TempDir dir;
  auto t = Terminal::spawn("/bin/pwd", {}, dir.str(), {}, 80, 24);
  ASSERT_TRUE(t);
  auto real = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(until_exit(**t).output, real + "\r\n");
}

TEST(Terminal, RefusesUnsafeProgramOrDirectory) {
  TempDir dir;
  const std::string file = dir.write("f", "x").string();
  struct Case {
    std::string program;
    std::optional<std::string> cwd;
  } cases[] = {{"sh", std::nullopt},
               {"/bin/../bin/sh", std::nullopt},
               {"/bin/sh", "relative"},
               {"/bin/sh", file},
               {"/bin/sh", dir.str() + "/missing"}};
  for (const auto& c : cases) {
    auto t = Terminal::spawn(c.program, {}, c.cwd, {}, 80, 24);
    ASSERT_FALSE(t) << c.program;
    EXPECT_EQ(t.error().display(), "Invalid terminal executable or directory");
  }
  // A program that cannot be executed is reported by the spawn itself.
  auto missing = Terminal::spawn(dir.str() + "/no-such-program", {}, std::nullopt, {}, 80, 24);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

TEST(Terminal, ChildStartsWithDefaultSignalsEmptyMaskAndOnlyThePty) {
  // The engine ignores SIGPIPE; none of that may reach the programs it starts.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {}, old_hup {};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGHUP, &ignore, &old_hup);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  auto t = Terminal::spawn("/bin/grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}, std::nullopt, {}, 80, 24);
  auto fds = Terminal::spawn("/bin/ls", {"/proc/self/fd"}, std::nullopt, {}, 200, 24);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ASSERT_TRUE(t);
  ASSERT_TRUE(fds);
  // Signals 32 and 33 are the C library's own (thread cancellation, set*id); its spawn leaves
  // them ignored in the child and they cannot be named from here, so they are left out.
  const uint64_t libc_reserved = (1ull << (32 - 1)) | (1ull << (33 - 1));
  auto status = until_exit(**t).output;
  uint64_t blocked = ~0ull, ignored = ~0ull;
  ASSERT_EQ(std::sscanf(status.c_str(), "SigBlk:\t%lx\r\nSigIgn:\t%lx", &blocked, &ignored), 2) << status;
  EXPECT_EQ(blocked, 0u) << status;
  EXPECT_EQ(ignored & ~libc_reserved, 0u) << status;
  // 0, 1, 2 on the PTY and the descriptor ls opened to list them: nothing of the engine's,
  // not even what it inherited without close-on-exec.
  auto listing = until_exit(**fds).output;
  std::istringstream in(listing);
  std::vector<std::string> names{std::istream_iterator<std::string>(in), {}};
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2", "3"})) << listing;
}

TEST(Terminal, ProgramLeadsItsOwnSessionWithThePtyAsControllingTerminal) {
  // `ps` would need procps; the kernel's own view is enough: session id and controlling tty.
  auto t = sh("read _ _ _ _ sid _ tty _ < /proc/$$/stat; echo \"$$ $sid $tty\"");
  ASSERT_TRUE(t);
  auto out = until_exit(*t).output;
  std::istringstream in(out);
  long pid = 0, sid = 0, tty = 0;
  in >> pid >> sid >> tty;
  EXPECT_EQ(pid, t->pid());
  EXPECT_EQ(sid, pid) << out;
  EXPECT_NE(tty, 0) << out;
}

TEST(Terminal, InputReachesTheProgram) {
  auto t = Terminal::spawn("/bin/cat", {}, std::nullopt, {}, 80, 24);
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->input("ping\n"));
  auto tr = collect(**t, [](const Transcript& tr) { return tr.output.find("ping\r\nping\r\n") != std::string::npos; });
  EXPECT_EQ(tr.output, "ping\r\nping\r\n");  // the echo, then cat's copy
}

TEST(Terminal, InputLimitsAndClosedAfterShutdown) {
  auto t = Terminal::spawn("/bin/cat", {}, std::nullopt, {}, 80, 24);
  ASSERT_TRUE(t);
  auto& term = **t;
  auto big = term.input(std::string(kTerminalMaxInputBytes + 1, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "Terminal input exceeds byte limit");
  term.shutdown();
  term.shutdown();  // a second call changes nothing
  auto closed = term.input("x");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::Closed);
  EXPECT_TRUE(wait_until([&] { return term.reaped(); }));
  // Shut down by request: no exit event, the events just end.
  auto tr = collect(term, [](const Transcript& tr) { return tr.disconnected; });
  EXPECT_TRUE(tr.disconnected);
  EXPECT_FALSE(tr.exit);
  // Hung up, then killed: whichever signal landed first ended it.
  const auto code = term.exit_code();
  EXPECT_TRUE(code == 128u + SIGHUP || code == 128u + SIGKILL) << code.value_or(0);
}

TEST(Terminal, ExitKillsBackgroundJobsOfTheGroup) {
  auto t = sh("sleep 300 & echo \"job $!\"; exit 5");
  ASSERT_TRUE(t);
  auto tr = until_exit(*t);
  ASSERT_EQ(tr.exit, 5u);
  const auto at = tr.output.find("job ");
  ASSERT_NE(at, std::string::npos);
  const pid_t job = std::stoi(tr.output.substr(at + 4));
  EXPECT_TRUE(wait_until([&] { return !process_running(job); })) << "background job survived";
}

TEST(Terminal, ShutdownEndsJobsInOtherProcessGroupsOfTheSession) {
  // An interactive shell runs each job in a process group of its own, out of the group kill's
  // reach; closing the terminal must end them all the same.
  auto t = Terminal::spawn("/bin/sh", {"-i"}, std::nullopt, {}, 80, 24);
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->input("sleep 300 & echo \"JOB:$!\"\n"));
  static const std::regex job_line(R"(JOB:(\d+))");
  std::smatch m;
  auto tr = collect(**t, [&](const Transcript& tr) { return std::regex_search(tr.output, m, job_line); });
  ASSERT_TRUE(std::regex_search(tr.output, m, job_line)) << tr.output;
  const pid_t job = std::stoi(m[1]);
  ASSERT_TRUE(process_running(job));
  ASSERT_NE(::getpgid(job), (*t)->pid()) << "the job should lead a group of its own";
  t->reset();
  EXPECT_TRUE(wait_until([&] { return !process_running(job); })) << "job survived its terminal";
}

TEST(Terminal, HangupSignalsTheForegroundGroup) {
  auto t = sh("echo ready; exec sleep 300");
  ASSERT_TRUE(t);
  collect(*t, [](const Transcript& tr) { return tr.output.find("ready") != std::string::npos; });
  // Whether sh has become sleep yet or not, the foreground group ends on SIGHUP.
  t->hangup();
  auto tr = until_exit(*t);
  EXPECT_EQ(tr.exit, 128u + SIGHUP);
}

TEST(Terminal, ShutdownKillsProgramThatIgnoresHangup) {
  auto t = sh("trap '' HUP; echo ready; while :; do sleep 1; done");
  ASSERT_TRUE(t);
  collect(*t, [](const Transcript& tr) { return tr.output.find("ready") != std::string::npos; });
  const pid_t pid = t->pid();
  t->hangup();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(process_running(pid));  // it ignored the hang-up
  t.reset();  // dropping shuts it down
  EXPECT_TRUE(wait_until([&] { return !process_running(pid); }));
}

TEST(Terminal, ExitStatusWakesTheConsumerAfterItsEventsHaveEnded) {
  // The program closes its terminal and runs on: the reader stops waiting for it and the events
  // end without an exit. Its exit, later, must still wake whoever sleeps on the terminal.
  auto wakeup = std::make_shared<Wakeup>();
  auto t = Terminal::spawn("/bin/sh", {"-c", "exec </dev/null >/dev/null 2>&1; sleep 2; exit 3"}, std::nullopt,
                           {}, 80, 24, wakeup);
  ASSERT_TRUE(t);
  auto tr = collect(**t, [](const Transcript& tr) { return tr.disconnected; });
  ASSERT_TRUE(tr.disconnected);
  EXPECT_FALSE(tr.exit);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!(*t)->exit_code() && std::chrono::steady_clock::now() < deadline) {
    const uint64_t seen = wakeup->sequence();
    if ((*t)->exit_code()) break;
    const auto began = std::chrono::steady_clock::now();
    wakeup->wait(seen, 10s);
    ASSERT_LT(std::chrono::steady_clock::now() - began, 10s) << "the exit status did not wake the consumer";
  }
  EXPECT_EQ((*t)->exit_code(), 3u);
}

TEST(Terminal, LargeOutputArrivesCompleteAndInOrder) {
  // Far more than the channel holds, so the reader must wait for the consumer without loss.
  auto t = sh("i=0; while [ $i -lt 4000 ]; do echo \"line $i\"; i=$((i+1)); done", 80, 24);
  ASSERT_TRUE(t);
  std::this_thread::sleep_for(200ms);  // let the channel fill
  auto tr = until_exit(*t);
  ASSERT_EQ(tr.exit, 0u);
  std::string expected;
  for (int i = 0; i < 4000; ++i) expected += "line " + std::to_string(i) + "\r\n";
  EXPECT_EQ(tr.output, expected);
}

}  // namespace
}  // namespace tavik
