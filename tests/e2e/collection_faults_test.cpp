// Collections under hostile conditions, end to end: pipes of the smallest size, standard streams
// closed, process and descriptor limits, output that stalls or fails, lists that cannot be read,
// trees deeper than a path can be, workers killed while reading. Each run must end by itself, with
// whole records in order or a message of its own, and leave no process behind.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <locale.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "collection/frame.h"
#include "collection/ordered_output.h"
#include "collection/worker_pool.h"
#include "support/examples.h"
#include "support/midi_bytes.h"
#include "support/run_kivora.h"

namespace {

// Users of the unprivileged runs, one per test, so that tests run side by side by ctest never
// share a user's process count or pipe accounting.
constexpr int SMALL_PIPES_USER = 61001;
constexpr int PROCESS_LIMIT_USER = 61002;

const char CRASHED_FIELDS[] =
    "\"status\":137,\"result\":\"crashed\",\"message\":null,\"format\":null,\"tracks\":null,"
    "\"division\":null,\"time_signatures\":null,\"text\":null,\"copyright\":null,\"title\":null,"
    "\"first_note_tick\":null,\"last_end_tick\":null,\"tempo_changes\":null,\"seconds\":null,"
    "\"length\":null,\"member\":null,\"md5\":null,\"notes\":null,\"last_note_off_tick\":null,"
    "\"music_seconds\":null,\"problems\":null,\"fingerprint\":null}\n";

Fixture fifoNamed(const std::string& name) {
  Fixture fifo{name, {}};
  fifo.fifo = true;
  return fifo;
}

Fixture linkNamed(const std::string& name, const std::string& target) {
  Fixture link{name, {}};
  link.linkTo = target;
  return link;
}

// The JSON record kivora gives for the name alone (no header line in JSON).
std::string aloneJson(const std::vector<Fixture>& files, const std::string& name) {
  return runKivoraIn(files, {"--json", name}).out;
}

// A JSON record of one name with its path field put in place of another's (ASCII names only).
std::string withPath(const std::string& record, const std::string& from, const std::string& to) {
  const std::string key = "{\"path\":\"" + from + "\"";
  EXPECT_EQ(0u, record.rfind(key, 0)) << record.substr(0, 200);
  return "{\"path\":\"" + to + "\"" + record.substr(key.size());
}

// Where two long outputs first differ, by line, without printing megabytes.
std::string firstDifference(const std::string& want, const std::string& got) {
  size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) {
    ++at;
  }
  size_t line = 0;
  for (size_t i = 0; i < at; ++i) {
    line += want[i] == '\n' ? 1 : 0;
  }
  std::ostringstream out;
  out << "sizes " << want.size() << " and " << got.size() << ", first difference on line "
      << line + 1 << " at byte " << at << ": wanted \"" << want.substr(at, 80) << "\", got \""
      << got.substr(at, 80) << "\"";
  return out.str();
}

// Whether out is the pieces one after another: outputs of hundreds of megabytes compared without
// a joined copy, and without printing them.
bool joinedEquals(const std::string& out, const std::vector<const std::string*>& pieces) {
  size_t at = 0;
  for (const std::string* piece : pieces) {
    if (out.compare(at, piece->size(), *piece) != 0) {
      return false;
    }
    at += piece->size();
  }
  return at == out.size();
}

void writeAndClose(int fd, const Bytes& bytes) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  EXPECT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
  close(fd);
}

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  unsigned long long ticks = 0;  // user and system time, in clock ticks
};

// Every process of the machine, from /proc/PID/stat.
std::vector<ProcessInfo> processes() {
  std::vector<ProcessInfo> all;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) {
      continue;
    }
    // Read with read(2): a process that ends meanwhile fails the read (ESRCH), which an ifstream
    // would throw for.
    std::string text(4096, '\0');
    int fd = open((std::string("/proc/") + entry->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got = fd >= 0 ? read(fd, &text[0], text.size()) : -1;
    if (fd >= 0) {
      close(fd);
    }
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    size_t close = text.rfind(')');  // the command name may hold blanks and parentheses
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    ProcessInfo info;
    info.pid = pid;
    unsigned long long user = 0;
    unsigned long long system = 0;
    fields >> skip >> info.parent >> info.group;
    for (int i = 0; i < 8; ++i) {
      fields >> skip;  // session to cmajflt
    }
    fields >> user >> system;
    info.ticks = user + system;
    all.push_back(info);
  }
  if (proc != nullptr) {
    closedir(proc);
  }
  return all;
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const ProcessInfo& p : processes()) {
    if (p.parent == parent) {
      children.push_back(p.pid);
    }
  }
  return children;
}

// Processor seconds used so far by every process of the run's group.
double groupCpuSeconds(pid_t group) {
  unsigned long long ticks = 0;
  for (const ProcessInfo& p : processes()) {
    if (p.group == group) {
      ticks += p.ticks;
    }
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads the run's output up to its first line end, for at most seconds.
std::string readFirstLine(int fd, int seconds) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd ready{fd, POLLIN, 0};
    char c;
    if (poll(&ready, 1, 100) == 1 && read(fd, &c, 1) == 1) {
      line.push_back(c);
    }
  }
  return line;
}

// Holds pipes as the given user while it lives, so that the user is over
// fs.pipe-user-pages-soft and every new pipe of that user's gets the smallest buffer the kernel
// gives (8 KB), as on a busy machine.
class PipeHoard {
 public:
  explicit PipeHoard(int user) {
    int report[2];
    int lifeline[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(lifeline, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      close(lifeline[1]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      long soft = 0;
      std::ifstream("/proc/sys/fs/pipe-user-pages-soft") >> soft;
      long pipes = soft / 16 + 64;  // 16 pages to a pipe until the soft limit is passed
      rlimit files{static_cast<rlim_t>(2 * pipes + 64), static_cast<rlim_t>(2 * pipes + 64)};
      int size = 0;
      if (setrlimit(RLIMIT_NOFILE, &files) == 0 && setgroups(0, nullptr) == 0 &&
          setgid(static_cast<gid_t>(user)) == 0 && setuid(static_cast<uid_t>(user)) == 0) {
        for (long i = 0; i < pipes; ++i) {
          int fds[2];
          if (pipe2(fds, O_CLOEXEC) != 0) {
            break;
          }
          size = fcntl(fds[0], F_GETPIPE_SZ);
          if (size <= 8192) {
            break;
          }
        }
      }
      if (write(report[1], &size, sizeof size) != sizeof size) {
        _exit(1);
      }
      char c;
      while (read(lifeline[0], &c, 1) != 0) {  // until the test closes its end
      }
      _exit(0);
    }
    close(report[1]);
    close(lifeline[0]);
    lifeline_ = lifeline[1];
    if (pid_ < 0 || read(report[0], &pipeSize_, sizeof pipeSize_) != sizeof pipeSize_) {
      pipeSize_ = 0;
    }
    close(report[0]);
  }
  ~PipeHoard() {
    if (lifeline_ >= 0) {
      close(lifeline_);
    }
    if (pid_ > 0) {
      waitpid(pid_, nullptr, 0);
    }
  }
  PipeHoard(const PipeHoard&) = delete;
  PipeHoard& operator=(const PipeHoard&) = delete;
  int pipeSize() const { return pipeSize_; }  // of the user's last new pipe; 0 if none was made

 private:
  pid_t pid_ = -1;
  int lifeline_ = -1;
  int pipeSize_ = 0;
};

// A chain of directories "d" levels deep under a new temporary directory, with one file at the
// bottom, made and removed a level at a time since its path is longer than a path may be.
class DeepTree {
 public:
  DeepTree(int levels, const std::string& leaf, const Bytes& bytes) : levels_(levels), leaf_(leaf) {
    char dirTemplate[] = "/tmp/kivora-deep-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
      return;
    }
    top_ = dirTemplate;
    int fd = open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels && fd >= 0; ++i) {
      int inner = mkdirat(fd, "d", 0755) == 0 ? openat(fd, "d", O_RDONLY | O_DIRECTORY) : -1;
      close(fd);
      fd = inner;
    }
    int file = fd >= 0 ? openat(fd, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
    made_ =
        file >= 0 && write(file, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (file >= 0) {
      close(file);
    }
    if (fd >= 0) {
      close(fd);
    }
  }
  ~DeepTree() {
    if (top_.empty()) {
      return;
    }
    int fd = open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int depth = 0;
    while (fd >= 0 && depth < levels_) {
      int inner = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (inner < 0) {
        break;
      }
      close(fd);
      fd = inner;
      ++depth;
    }
    if (fd >= 0) {
      unlinkat(fd, leaf_.c_str(), 0);
    }
    for (; fd >= 0 && depth > 0; --depth) {
      int outer = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(fd);
      fd = outer;
      if (fd >= 0) {
        unlinkat(fd, "d", AT_REMOVEDIR);
      }
    }
    if (fd >= 0) {
      close(fd);
    }
    rmdir(top_.c_str());
  }
  DeepTree(const DeepTree&) = delete;
  DeepTree& operator=(const DeepTree&) = delete;
  bool made() const { return made_; }
  const std::string& top() const { return top_; }
  // The name the walk of top gives the file at the bottom.
  std::string leafPath() const {
    std::string path = top_;
    for (int i = 0; i < levels_; ++i) {
      path += "/d";
    }
    return path + "/" + leaf_;
  }

 private:
  int levels_;
  std::string leaf_;
  std::string top_;
  bool made_ = false;
};

}  // namespace

// Over fs.pipe-user-pages-soft an unprivileged user's pipes hold 8 KB: job frames of long names
// and their records then come in many pieces, and some 128 pipes are full at once.
TEST(CollectionFaults, SmallPipesCarryEveryRecordInOrder) {
  if (!canRunAsOtherUser()) {
    GTEST_SKIP() << "needs root and setpriv";
  }
  PipeHoard hoard(SMALL_PIPES_USER);
  ASSERT_GT(hoard.pipeSize(), 0) << "no pipe could be made as the user";
  if (hoard.pipeSize() > 8192) {
    GTEST_SKIP() << "this kernel gives the user " << hoard.pipeSize() << "-byte pipes still";
  }
  const std::string record = aloneJson({}, "missing.mid");
  std::string list;
  std::string want;
  for (int i = 0; i < 1500; ++i) {
    std::string name = std::to_string(i) + "/" + std::string(2700, 'n') + ".mid";
    list += name + '\0';
    want += withPath(record, "missing.mid", name);
  }
  RunOptions options;
  options.runAsUser = SMALL_PIPES_USER;
  options.deadlineSeconds = 30;
  ProgramRun run =
      runKivoraIn({{"names", text(list)}}, {"--json", "-j", "64", "--files0-from=names"}, options);
  EXPECT_EQ(1, run.status);
  EXPECT_TRUE(want == run.out) << firstDifference(want, run.out);
  EXPECT_FALSE(run.groupLeft);
}

// A standard stream closed at the start is held as /dev/null opened the wrong way: every write or
// read fails, and the run ends at once with status 1.
TEST(CollectionFaults, ClosedStandardStreamsEndTheRunWithStatusOne) {
  const std::vector<Fixture> files = {{"a.mid", tuneFile()}, {"b.mid", tuneFile()}};
  struct ClosedCase {
    const char* name;
    std::vector<std::string> args;
    bool closeStdin;
    bool closeStdout;
    bool message;  // a message of its own on standard error
  };
  const ClosedCase cases[] = {
      {"stdout closed", {"--json", "a.mid", "b.mid"}, false, true, false},
      {"stdin and stdout closed", {"--json", "a.mid", "b.mid"}, true, true, false},
      {"list on closed stdin", {"--json", "--files0-from=-"}, true, false, true},
  };
  for (const ClosedCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.closeStdin = c.closeStdin;
    options.closeStdout = c.closeStdout;
    options.captureStderr = true;
    options.deadlineSeconds = 20;
    ProgramRun run = runKivoraIn(files, c.args, options);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_FALSE(run.groupLeft);
    if (c.message) {
      EXPECT_EQ(0u, run.err.rfind("kivora: ", 0)) << run.err;
    }
  }
}

// Too few processes or descriptors: fewer workers, or, with none at all, a message; never a hang.
// Root is not held to RLIMIT_NPROC, so those rows run as another user.
TEST(CollectionFaults, ProcessAndDescriptorLimitsEndWithAMessageOrTheRecords) {
  const std::vector<Fixture> files = {{"a.mid", tuneFile()}, {"b.mid", conductorFile()}};
  const std::string records = aloneJson(files, "a.mid") + aloneJson(files, "b.mid");
  enum Outcome { NO_WORKER, RECORDS, EITHER };
  struct LimitCase {
    const char* name;
    long long processes;
    long long descriptors;
    Outcome outcome;
  };
  const LimitCase cases[] = {
      {"nproc 1", 1, 0, NO_WORKER}, {"nproc 2", 2, 0, RECORDS}, {"nofile 4", 0, 4, EITHER},
      {"nofile 5", 0, 5, EITHER},   {"nofile 6", 0, 6, EITHER}, {"nofile 7", 0, 7, EITHER},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    if (c.processes != 0) {
      if (!canRunAsOtherUser()) {
        continue;  // a limit root ignores
      }
      options.runAsUser = PROCESS_LIMIT_USER;
      options.processLimit = c.processes;
    }
#ifdef KIVORA_SANITIZED
    if (c.descriptors != 0) {
      continue;  // the sanitizers' runtime needs descriptors of its own to check a virtual call
    }
#endif
    options.fileLimit = c.descriptors;
    options.captureStderr = true;
    options.deadlineSeconds = 20;
    ProgramRun run = runKivoraIn(files, {"--json", "a.mid", "b.mid"}, options);
    EXPECT_FALSE(run.groupLeft);
    bool recordsOut = run.status == 0 && run.out == records && run.err.empty();
    bool messageOut = run.status == 1 && run.err.rfind("kivora: ", 0) == 0 &&
                      records.compare(0, run.out.size(), run.out) == 0 &&
                      (run.out.empty() || run.out.back() == '\n');
    switch (c.outcome) {
      case NO_WORKER:
        EXPECT_EQ(1, run.status);
        EXPECT_EQ(0u, run.err.rfind("kivora: cannot start a worker process", 0)) << run.err;
        EXPECT_EQ("", run.out);
        break;
      case RECORDS:
        EXPECT_TRUE(recordsOut) << run.status << "\n" << run.err << run.out;
        break;
      case EITHER:
        EXPECT_TRUE(recordsOut || messageOut) << run.status << "\n" << run.err << run.out;
        break;
    }
  }
}

// Output that is not read stops the reading of the workers, which go on past the names the
// collection saw them begin: none is taken for stuck, and the wait takes no processor time.
TEST(CollectionFaults, OutputNotReadTakesNoProcessorTime) {
  const std::vector<Fixture> files = {{"a.mid", tuneFile()}};
  const std::string aRecord = aloneJson(files, "a.mid");
  std::string want;
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) {
    names.push_back("a.mid");
    want += aRecord;
  }
  for (int jobs : {12, 16}) {
    SCOPED_TRACE("-j " + std::to_string(jobs));
    std::vector<std::string> args = {"--json", "-j", std::to_string(jobs)};
    args.insert(args.end(), names.begin(), names.end());
    RunningKivora running = startKivoraIn(files, args);
    // Quarters of a second until one takes next to no processor time: the pipe and the window
    // have filled, however slow the machine.
    double used = 0;
    for (int quarter = 0; quarter < 40 && (quarter == 0 || used >= 0.03); ++quarter) {
      double before = groupCpuSeconds(running.pid);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      used = groupCpuSeconds(running.pid) - before;
    }
    ProgramRun run = finishKivora(running);
    EXPECT_LT(used, 0.03) << "processor seconds over a quarter of a second of waiting";
    EXPECT_EQ(0, run.status);
    EXPECT_TRUE(want == run.out) << firstDifference(want, run.out);
  }
}

// SIGTERM must end a run whose standard output is full and never read: nothing waits on the
// write.
TEST(CollectionFaults, SigtermEndsARunWhoseOutputIsNotRead) {
  std::vector<Fixture> files;
  for (int i = 0; i < 600; ++i) {  // some 180 KB of records, more than the pipe holds
    files.push_back({"tree/" + std::to_string(1000 + i) + ".mid", tuneFile()});
  }
  RunningKivora running = startKivoraIn(files, {"--json", "-j", "4", "-r", "tree"});
  // Full: most of the pipe holds records and nothing more comes for a fifth of a second (a write
  // that does not fit in a page's room takes a page of its own, so full is less than capacity).
  const int capacity = fcntl(running.outFd, F_GETPIPE_SZ);
  int held = 0;
  for (int tries = 0, steady = 0; tries < 500 && steady < 10; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int last = held;
    ioctl(running.outFd, FIONREAD, &held);
    steady = held == last && held >= capacity / 2 ? steady + 1 : 0;
  }
  EXPECT_GE(held, capacity / 2) << "the output never filled the pipe";
  kill(running.pid, SIGTERM);
  EXPECT_TRUE(endsWithin(running, 10)) << "still running with its output stalled";
  ProgramRun run = finishKivora(running);
  EXPECT_EQ(128 + SIGTERM, run.status);
  EXPECT_FALSE(run.groupLeft);
}

// While the only file in reading waits on a FIFO and the window is full, the run sleeps: the
// processor time of its whole group over a second of waiting stays far below that second.
TEST(CollectionFaults, WaitingOnASlowFileTakesNoProcessorTime) {
  const std::vector<Fixture> files = {fifoNamed("stall.mid"), {"a.mid", tuneFile()}};
  const std::string aRecord = aloneJson(files, "a.mid");
  std::string list = std::string("stall.mid") + '\0';
  std::string want = withPath(aRecord, "a.mid", "stall.mid");
  for (int i = 0; i < 1000; ++i) {
    list += std::string("a.mid") + '\0';
    want += aRecord;
  }
  for (bool listOpen : {true, false}) {
    SCOPED_TRACE(listOpen ? "the list still open" : "the list at its end");
    RunOptions options;
    options.feedStdin = true;
    options.stdinBytes = list;
    options.keepStdinOpen = listOpen;
    RunningKivora running = startKivoraIn(files, {"--json", "-j", "2", "--files0-from=-"}, options);
    int writer = openFifoWriter(running.dir + "/stall.mid");
    ASSERT_GE(writer, 0);
    // The window fills behind it: the other worker reads the 1,000 files, which a slow machine
    // (or a sanitized build) may take seconds over; the wait is measured once that has settled.
    double before = groupCpuSeconds(running.pid);
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      double now = groupCpuSeconds(running.pid);
      bool settled = now - before < 0.02;
      before = now;
      if (settled) {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double used = groupCpuSeconds(running.pid) - before;
    writeAndClose(writer, tuneFile());
    ProgramRun run = finishKivora(running);
    EXPECT_LT(used, 0.3) << "processor seconds over one second of waiting";
    EXPECT_EQ(0, run.status);
    EXPECT_TRUE(want == run.out) << firstDifference(want, run.out);
  }
}

// A worker killed in the middle of a file: that file gets the crashed record, never one read
// before it whose record the worker still held (gathered, or with --md5 waiting for the batch's
// digests); those are read again, and the worker put in its place reads on.
TEST(CollectionFaults, WorkerKilledInAFileCrashesThatFileAlone) {
#ifdef KIVORA_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime must come first among preloaded libraries";
#endif
  // Enough quick files before it that the worker holds many names and gathers their records.
  std::vector<Fixture> files;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    names.push_back("f" + std::to_string(i) + ".mid");
    files.push_back({names.back(), i % 2 == 0 ? tuneFile() : songFile()});
  }
  names.push_back("die.mid");
  files.push_back({"die.mid", tuneFile()});
  names.push_back("last.mid");
  files.push_back({"last.mid", conductorFile()});
  RunOptions options;
  options.commandPrefix = {"env", std::string("LD_PRELOAD=") + KIVORA_KILL_ON_READ_PATH};
  for (bool md5 : {false, true}) {
    SCOPED_TRACE(md5 ? "--md5" : "without --md5");
    std::vector<std::string> args = {"--tsv", "--no-header", "-j", "1"};
    if (md5) {
      args.push_back("--md5");
    }
    std::vector<std::string> all = args;
    all.insert(all.end(), names.begin(), names.end());
    ProgramRun run = runKivoraIn(files, all, options);
    EXPECT_EQ(1, run.status);  // a record that is no success
    std::vector<std::string> alone = args;
    alone.insert(alone.end(), {"f0.mid", "f1.mid", "last.mid"});
    std::istringstream want(runKivoraIn(files, alone).out);
    std::string tune, song, conductor;
    std::getline(want, tune);
    std::getline(want, song);
    std::getline(want, conductor);
    std::istringstream lines(run.out);
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      std::string line;
      ASSERT_TRUE(std::getline(lines, line)) << run.out;
      if (names[i] == "die.mid") {
        EXPECT_EQ(0u, line.find("die.mid\t137\tcrashed\t")) << line;
      } else if (names[i] == "last.mid") {
        EXPECT_EQ(conductor, line);
      } else {
        const std::string& record = i % 2 == 0 ? tune : song;
        EXPECT_EQ(names[i] + record.substr(record.find('\t')), line);
      }
    }
  }
}

// Records of 100 MB pass through the frames and the order in time linear in their size: each
// equals the record of its file alone.
TEST(CollectionFaults, HugeRecordsPassWholeAtOneJob) {
  Bytes song = header(0, 1, 96) + track(metaEvent(0, 0x03, Bytes(100u << 20, 'a')) + noteOn(0) +
                                        noteOff(96) + endOfTrack(0));
  std::vector<Fixture> files;
  files.push_back({"a.mid", std::move(song)});  // not copied: 100 MB
  files.push_back(linkNamed("b.mid", "a.mid"));
  RunOptions options;
  options.deadlineSeconds = 40;
  const std::string alone = runKivoraIn(files, {"--tsv", "a.mid"}, options).out;
  ProgramRun run = runKivoraIn(files, {"--tsv", "-j", "1", "a.mid", "b.mid"}, options);
  ASSERT_GT(alone.size(), 100u << 20);
  const size_t headerEnd = alone.find('\n') + 1;
  const std::string head = alone.substr(0, headerEnd);
  const std::string aLine = alone.substr(headerEnd);
  const std::string bLine = "b" + aLine.substr(1);  // the path is the first field
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(head.size() + aLine.size() + bLine.size(), run.out.size());
  EXPECT_TRUE(joinedEquals(run.out, {&head, &aLine, &bLine}));
}

// Many records of 1 MB at 8 jobs, the first file slow: the finished records behind it are held
// only up to a bound, so that no process of the run grows with their number.
TEST(CollectionFaults, ManyLargeRecordsKeepMemoryBounded) {
#if defined(KIVORA_SANITIZED)
  GTEST_SKIP() << "the sanitizers' shadow memory dwarfs the program's own";
#endif
  const Bytes song = header(0, 1, 96) + track(metaEvent(0, 0x03, Bytes(1u << 20, 'a')) + noteOn(0) +
                                              noteOff(96) + endOfTrack(0));
  std::vector<Fixture> files = {fifoNamed("f00.mid"), {"f01.mid", song}};
  std::vector<std::string> args = {"--json", "-j", "8", "f00.mid", "f01.mid"};
  // Enough that some 48 of them finish on the other workers past the names queued behind the
  // slow one.
  for (int i = 2; i < 64; ++i) {
    std::string name = (i < 10 ? "f0" : "f") + std::to_string(i) + ".mid";
    files.push_back(linkNamed(name, "f01.mid"));
    args.push_back(name);
  }
  RunOptions measured;
  measured.measureMemory = true;
  const ProgramRun alone = runKivoraIn(files, {"--json", "f01.mid"}, measured);
  const std::string& big = alone.out;
  std::string want = withPath(aloneJson({{"t.mid", tuneFile()}}, "t.mid"), "t.mid", "f00.mid");
  for (size_t i = 4; i < args.size(); ++i) {
    want += withPath(big, "f01.mid", args[i]);
  }
  RunOptions options;
  options.measureMemory = true;
  RunningKivora running = startKivoraIn(files, args, options);
  int writer = openFifoWriter(running.dir + "/f00.mid");
  ASSERT_GE(writer, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the others finish behind it
  writeAndClose(writer, tuneFile());
  ProgramRun run = finishKivora(running);
  EXPECT_EQ(0, run.status);
  EXPECT_TRUE(want == run.out) << firstDifference(want, run.out);
  // The largest process is a worker reading one file as the single run does, or the collection
  // holding up to its bound; the records held whole would be some 48 MB more.
  ASSERT_GT(alone.maxRssKb, 0);
  EXPECT_LT(run.maxRssKb, alone.maxRssKb + 40 * 1024)
      << "KB at the peak, one run alone " << alone.maxRssKb << " KB";
}

// A list that cannot be read to its end gives a message and no record: not even one for the
// names read before the failure, since a list that failed is no list of names.
TEST(CollectionFaults, ListThatCannotBeReadGivesAMessageAndNoRecord) {
  const std::vector<Fixture> files = {{"tree/a.mid", tuneFile()}};
  const std::string tsv = runKivoraIn(files, {"--tsv", "tree/a.mid"}).out;
  const std::string headerLine = tsv.substr(0, tsv.find('\n') + 1);
  struct ListCase {
    const char* name;
    const char* option;
  };
  const ListCase cases[] = {
      {"a directory", "--files0-from=tree"},
      {"memory that cannot be read", "--files0-from=/proc/self/mem"},
      {"a missing file", "--files0-from=missing"},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.captureStderr = true;
    ProgramRun run = runKivoraIn(files, {"--tsv", c.option}, options);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(0u, run.err.rfind("kivora: ", 0)) << run.err;
    EXPECT_TRUE(run.out.empty() || run.out == headerLine) << run.out;
  }
}

// A worker's standard input is never the list: /dev/stdin in the list reads as an empty file
// would, and the names after it are the collection's, each with its record.
TEST(CollectionFaults, NamedStandardInputIsNotTheList) {
  const std::vector<Fixture> files = {{"a.mid", tuneFile()}};
  RunOptions empty;
  empty.feedStdin = true;
  const std::string want =
      runKivoraIn(files, {"--json", "/dev/stdin"}, empty).out + aloneJson(files, "a.mid");
  RunOptions options;
  options.feedStdin = true;
  options.keepStdinOpen = true;
  options.stdinBytes = std::string("/dev/stdin") + '\0';
  RunningKivora running = startKivoraIn(files, {"--json", "-j", "1", "--files0-from=-"}, options);
  // The rest of the list only once /dev/stdin is done, so that a worker reading the list would
  // find it there.
  std::string first = readFirstLine(running.outFd, 10);
  EXPECT_EQ(want.substr(0, want.find('\n') + 1), first) << "no record of /dev/stdin in 10 s";
  const std::string rest = std::string("a.mid") + '\0';
  EXPECT_EQ(static_cast<ssize_t>(rest.size()), write(running.inFd, rest.data(), rest.size()));
  ProgramRun run = finishKivora(running);
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(want, first + run.out);
}

// A tree deeper than PATH_MAX is walked and read a piece at a time; so deep a tree holds no
// descriptor per level.
TEST(CollectionFaults, TreesDeeperThanPathMax) {
  DeepTree withSong(2100, "x.mid", tuneFile());
  ASSERT_TRUE(withSong.made());
  ASSERT_GT(withSong.leafPath().size(), static_cast<size_t>(PATH_MAX));
  const std::string want =
      withPath(aloneJson({{"x.mid", tuneFile()}}, "x.mid"), "x.mid", withSong.leafPath());
  ProgramRun run = runKivoraIn({}, {"--json", "-r", withSong.top()});
  EXPECT_EQ(0, run.status);
  EXPECT_TRUE(want == run.out) << firstDifference(want, run.out);

  DeepTree noSong(3000, "notes.txt", text("not a MIDI file"));
  ASSERT_TRUE(noSong.made());
  RunOptions options;
  options.captureStderr = true;
  ProgramRun none = runKivoraIn({}, {"--json", "-r", noSong.top()}, options);
  EXPECT_EQ(0, none.status);
  EXPECT_EQ("", none.out);
  EXPECT_EQ("", none.err);
}

// Output that fails ends the run with the message of the failure; a regular file is cut back to
// its last whole record.
TEST(CollectionFaults, FailedOutputGivesAMessageAndWholeRecords) {
  const std::vector<Fixture> files = {{"a.mid", tuneFile()}};
  std::vector<std::string> args = {"--json"};
  std::string records;
  for (int i = 0; i < 10; ++i) {
    args.push_back("a.mid");
    records += aloneJson(files, "a.mid");
  }
  RunOptions full;
  full.stdoutPath = "/dev/full";
  full.captureStderr = true;
  ProgramRun disk = runKivoraIn(files, args, full);
  EXPECT_EQ(1, disk.status);
  EXPECT_EQ("kivora: write error: No space left on device\n", disk.err);

  RunOptions limited;
  limited.stdoutFile = "records.jsonl";
  limited.fileSizeLimit = 1000;  // not a whole number of records
  limited.captureStderr = true;
  ProgramRun cut = runKivoraIn(files, args, limited);
  EXPECT_EQ(1, cut.status);
  EXPECT_EQ("kivora: write error: File too large\n", cut.err);
  ASSERT_FALSE(cut.out.empty());
  EXPECT_EQ('\n', cut.out.back());
  EXPECT_EQ(0, records.compare(0, cut.out.size(), cut.out)) << cut.out;
  std::istringstream lines(cut.out);
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json parsed;
    EXPECT_NO_THROW(parsed = nlohmann::json::parse(line)) << line;
  }
}

// The progress line is for a terminal that shows nothing else: never on the terminal the records
// go to, never wider than its terminal, and ended before a message.
TEST(CollectionFaults, ProgressKeepsToItsOwnTerminalLine) {
  const std::vector<Fixture> files = {
      {"a.mid", tuneFile()}, fifoNamed("stall.mid"), {"b.mid", truncatedFile()}};

  RunOptions same;
  same.terminalLocale = "C.UTF-8";
  same.stderrOnTerminal = true;
  ProgramRun shared = runKivoraIn(files, {"--json", "a.mid", "b.mid"}, same);
  ProgramRun quiet = runKivoraIn(files, {"--json", "--no-progress", "a.mid", "b.mid"}, same);
  EXPECT_EQ(1, shared.status);
  EXPECT_EQ(quiet.out, shared.out) << "records only on the terminal they share";

  RunOptions narrow;
  narrow.stderrLocale = "C.UTF-8";
  narrow.stderrColumns = 20;
  RunningKivora running = startKivoraIn(files, {"--json", "a.mid", "stall.mid", "b.mid"}, narrow);
  int writer = openFifoWriter(running.dir + "/stall.mid");
  ASSERT_GE(writer, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few redraws
  writeAndClose(writer, tuneFile());
  ProgramRun drawn = finishKivora(running);
  EXPECT_EQ(1, drawn.status);
  EXPECT_NE(std::string::npos, drawn.err.find('\r')) << "a line drawn";
  std::string piece;
  for (char c : drawn.err + "\n") {
    if (c == '\r' || c == '\n') {
      EXPECT_LE(columnsOf(piece), 19u) << piece;
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }

  RunOptions failed;
  failed.stdoutPath = "/dev/full";
  failed.stderrLocale = "C.UTF-8";
  ProgramRun full = runKivoraIn(files, {"--json", "a.mid", "b.mid"}, failed);
  EXPECT_EQ(1, full.status);
  size_t at = full.err.find("kivora: write error");
  ASSERT_NE(std::string::npos, at) << full.err;
  EXPECT_TRUE(at == 0 || full.err[at - 1] == '\n') << full.err;
}

// Never more workers than names, whatever -j asks: two names, one of them a FIFO that holds its
// worker, while the test counts the run's children.
TEST(CollectionFaults, NoMoreWorkersThanNames) {
  const std::vector<Fixture> files = {fifoNamed("stall.mid"), {"a.mid", tuneFile()}};
  const std::string want =
      withPath(aloneJson(files, "a.mid"), "a.mid", "stall.mid") + aloneJson(files, "a.mid");
  RunningKivora running = startKivoraIn(files, {"--json", "-j", "4096", "stall.mid", "a.mid"});
  int writer = openFifoWriter(running.dir + "/stall.mid");
  ASSERT_GE(writer, 0);
  size_t most = 0;
  // At least 200 ms of looks, and up to 5 s for the first worker on a slow machine.
  for (int i = 0; i < 500 && (most == 0 || i < 20); ++i) {
    most = std::max(most, childrenOf(running.pid).size());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  writeAndClose(writer, tuneFile());
  ProgramRun run = finishKivora(running);
  EXPECT_GE(most, 1u) << "the worker reading the FIFO";
  EXPECT_LE(most, 2u);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(want, run.out);
}

// A run that goes well ends its workers by closing their job pipes, not by a signal; strace -f
// sees how each process of the run ended. Every exit is held back a tenth of a second, so that a
// worker still there when a signal is sent is surely killed by it.
TEST(CollectionFaults, WorkersOfAGoodRunEndWithoutASignal) {
  if (underEmulator() || std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs a working strace";
  }
  const std::vector<Fixture> files = {{"a.mid", tuneFile()}, {"b.mid", conductorFile()}};
  RunOptions options;
  options.commandPrefix = {"strace",     "-f", "-e",
                           "trace=none", "-e", "inject=exit_group:delay_enter=100000"};
  options.captureStderr = true;
  ProgramRun run = runKivoraIn(files, {"--json", "-j", "4096", "a.mid", "b.mid"}, options);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(aloneJson(files, "a.mid") + aloneJson(files, "b.mid"), run.out);
  auto count = [&run](const char* text) {
    size_t n = 0;
    for (size_t at = run.err.find(text); at != std::string::npos; at = run.err.find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(0u, count("killed by")) << run.err;
  EXPECT_GE(count(" attached"), 1u) << run.err;
  EXPECT_LE(count(" attached"), 2u) << run.err;  // a worker a name at most
  EXPECT_EQ(count(" attached") + 1, count("+++ exited with 0 +++")) << run.err;
}

// Runs kivora on files with args, its one worker stalled reading stall.mid (a FIFO) and killed
// there by SIGKILL; the run once it has ended. A failed step fails the test and gives no run.
ProgramRun runKillingTheWorker(const std::vector<Fixture>& files,
                               const std::vector<std::string>& args, const RunOptions& options) {
  RunningKivora running = startKivoraIn(files, args, options);
  int writer = openFifoWriter(running.dir + "/stall.mid");
  EXPECT_GE(writer, 0);
  std::vector<pid_t> workers = childrenOf(running.pid);
  EXPECT_EQ(1u, workers.size());
  if (writer >= 0 && workers.size() == 1) {
    kill(workers[0], SIGKILL);
  }
  ProgramRun run = finishKivora(running);
  if (writer >= 0) {
    close(writer);
  }
  return run;
}

// A worker killed while reading is replaced: the name it was reading gets the crashed record, and
// the names queued behind it on that worker (one job, so all of them) their own. A name given of
// PATH_MAX bytes gets its cannot-open record, and the collection goes on.
TEST(CollectionFaults, KilledWorkerIsReplacedAndItsQueueRead) {
  const std::vector<Fixture> files = {
      fifoNamed("stall.mid"), {"a.mid", tuneFile()}, {"b.mid", truncatedFile()}};
  const std::string longName(PATH_MAX, 'n');
  const std::string want = "{\"path\":\"stall.mid\"," + std::string(CRASHED_FIELDS) +
                           aloneJson(files, "a.mid") + aloneJson(files, longName) +
                           aloneJson(files, "b.mid") + aloneJson(files, "a.mid");
  RunOptions options;
  options.deadlineSeconds = 20;
  ProgramRun run = runKillingTheWorker(
      files, {"--json", "-j", "1", "stall.mid", "a.mid", longName, "b.mid", "a.mid"}, options);
  EXPECT_EQ(1, run.status);
  EXPECT_TRUE(want == run.out) << firstDifference(want, run.out);
  EXPECT_FALSE(run.groupLeft);
}

// A caller that leaves SIGCHLD ignored (a daemon's child, `env --ignore-signal=CHLD`) would have
// the kernel reap the workers unseen: a worker killed while reading still gives its name the
// crashed record with 128 plus SIGKILL as its status, and the run goes on.
TEST(CollectionFaults, KilledWorkerIsCrashedWhenTheCallerIgnoresChildSignals) {
  const std::vector<Fixture> files = {fifoNamed("stall.mid"), {"a.mid", tuneFile()}};
  const std::string want =
      "{\"path\":\"stall.mid\"," + std::string(CRASHED_FIELDS) + aloneJson(files, "a.mid");
  RunOptions options;
  options.deadlineSeconds = 20;
  options.commandPrefix = {"env", "--ignore-signal=CHLD"};
  ProgramRun run = runKillingTheWorker(files, {"--json", "-j", "1", "stall.mid", "a.mid"}, options);
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(want, run.out);
  EXPECT_FALSE(run.groupLeft);
}

// A listed name of 2 MB (no file can have it) gets a record of 2 MB, past what the output holds
// back; into a file or /dev/null the run writes it and goes on to the next name.
TEST(CollectionFaults, NameOfMegabytesIntoAFileEndsTheRun) {
  const std::vector<Fixture> files = {{"a.mid", tuneFile()}};
  const std::string longName(2u << 20, 'n');
  RunOptions options;
  options.feedStdin = true;
  options.stdinBytes = longName + std::string(1, '\0') + "a.mid" + std::string(1, '\0');
  options.stdoutFile = "records.jsonl";
  options.deadlineSeconds = 20;
  ProgramRun run = runKivoraIn(files, {"--json", "--files0-from=-"}, options);
  EXPECT_EQ(1, run.status);
  // The long name's record (no program can be given such a name to compare with), then a.mid's.
  const std::string first =
      "{\"path\":\"" + longName + "\",\"status\":1,\"result\":\"cannot-open\"";
  ASSERT_GT(run.out.size(), first.size());
  EXPECT_TRUE(run.out.compare(0, first.size(), first) == 0);
  const std::size_t lineEnd = run.out.find('\n');
  ASSERT_NE(std::string::npos, lineEnd);
  EXPECT_EQ(aloneJson(files, "a.mid"), run.out.substr(lineEnd + 1));
}

// The record the collection writes itself for a listed name of megabytes needs as much memory
// again: under an address-space limit that cannot hold it the run ends with its message, never
// with the record cut short and the next one run on after it. The limits are swept, since where
// the memory ends depends on the libraries loaded.
TEST(CollectionFaults, OwnRecordOfAHugeNameIsWholeOrNotWrittenAtAll) {
#if defined(KIVORA_SANITIZED)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#endif
  if (underEmulator()) {
    GTEST_SKIP() << "the limit would bind the emulator";
  }
  const std::string longName(3u << 20, 'n');
  const std::string list = longName + '\0' + "a.mid" + '\0';
  const std::vector<Fixture> files = {{"a.mid", tuneFile()},
                                      {"list", Bytes(list.begin(), list.end())}};
  const std::string aloneRecord = runKivoraIn(files, {"--tsv", "--no-header", "a.mid"}).out;
  for (long long megabytes = 12; megabytes <= 40; megabytes += 2) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB");
    RunOptions options;
    options.stdoutFile = "records.tsv";
    options.addressSpaceLimit = megabytes << 20;
    options.deadlineSeconds = 20;
    ProgramRun run =
        runKivoraIn(files, {"--tsv", "--no-header", "-j", "2", "--files0-from=list"}, options);
    EXPECT_EQ(1, run.status);
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      // The long name's own record, whole, or a.mid's.
      const bool longRecord = line.compare(0, longName.size() + 1, longName + "\t") == 0 &&
                              line.find("\t1\tcannot-open\t") == longName.size();
      EXPECT_TRUE(longRecord || line + "\n" == aloneRecord)
          << line.size() << " bytes: " << line.substr(line.size() > 80 ? line.size() - 80 : 0);
    }
  }
}

// A name that opens a descriptor is read as a run of it alone reads it: the worker's own job and
// result pipes, which the caller never held, cannot be opened (and are never read, which hung the
// run); the caller's own descriptors, a file or a pipe, are read as they are.
TEST(CollectionFaults, NamesOfDescriptorsReadAsInARunAlone) {
  const std::vector<Fixture> files = {{"a.mid", tuneFile()}, {"b.mid", conductorFile()}};
  // Holds a.mid as descriptor 7 and a pipe with b.mid's bytes as descriptor 8 in every run.
  const std::vector<std::string> shell = {"sh", "-c", "cat b.mid | \"$@\" 7<a.mid 8<&0 0</dev/null",
                                          "sh"};
  std::vector<std::string> names;
  for (int fd = 3; fd <= 9; ++fd) {
    names.push_back("/dev/fd/" + std::to_string(fd));
    if (fd != 8) {  // the pipe, which the first name to open it empties
      names.push_back("/proc/self/fd/" + std::to_string(fd));
    }
  }
  names.push_back("a.mid");
  std::string want;
  for (const std::string& name : names) {
    RunOptions alone;
    alone.commandPrefix = shell;
    want += runKivoraIn(files, {"--json", name}, alone).out;
  }
  std::string list;
  for (const std::string& name : names) {
    list += name + '\0';
  }
  struct DescriptorCase {
    const char* name;
    std::vector<std::string> args;
  };
  const DescriptorCase cases[] = {
      {"on the command line, one job", {"--json", "-j", "1"}},
      {"on the command line, three jobs", {"--json", "-j", "3"}},
      {"in a list, two jobs", {"--json", "-j", "2", "--files0-from=list"}},
  };
  for (const DescriptorCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    if (args.back().rfind("--files0-from", 0) != 0) {
      args.insert(args.end(), names.begin(), names.end());
    }
    std::vector<Fixture> withList = files;
    withList.push_back({"list", text(list)});
    RunOptions options;
    options.commandPrefix = shell;
    options.deadlineSeconds = 20;
    ProgramRun run = runKivoraIn(withList, args, options);
    EXPECT_EQ(1, run.status);
    EXPECT_TRUE(want == run.out) << firstDifference(want, run.out);
    EXPECT_FALSE(run.groupLeft);
  }
  // The pipe read once: by the first name that opens it, in the run alone as in the collection.
  EXPECT_NE(std::string::npos, want.find("\"path\":\"/dev/fd/8\",\"status\":0"));
  EXPECT_NE(std::string::npos, want.find("\"path\":\"/dev/fd/7\",\"status\":0"));
}

// Standard input named in a collection is the caller's standard input, unless it holds the list
// of names: then it reads as an empty file, and so does every descriptor that is the list.
TEST(CollectionFaults, NamedStandardInputIsTheCallersUnlessItIsTheList) {
  const std::vector<Fixture> files = {{"a.mid", tuneFile()}};
  const Bytes tune = tuneFile();
  RunOptions song;
  song.feedStdin = true;
  song.stdinBytes = std::string(tune.begin(), tune.end());
  const std::string alone = runKivoraIn(files, {"--json", "/dev/stdin"}, song).out;
  ProgramRun run = runKivoraIn(files, {"--json", "a.mid", "/dev/stdin"}, song);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(aloneJson(files, "a.mid") + alone, run.out);

  RunOptions empty;
  empty.feedStdin = true;
  const std::string emptyRecord = runKivoraIn(files, {"--json", "/dev/stdin"}, empty).out;
  RunOptions listed;
  listed.feedStdin = true;
  listed.stdinBytes = std::string("/dev/fd/0") + '\0' + "a.mid" + '\0';
  ProgramRun list = runKivoraIn(files, {"--json", "--files0-from=/dev/stdin"}, listed);
  EXPECT_EQ(1, list.status);
  EXPECT_EQ(withPath(emptyRecord, "/dev/stdin", "/dev/fd/0") + aloneJson(files, "a.mid"), list.out);
}

// A stop signal ends the run with whole records only. Into a regular file, the record streaming
// when it comes is cut off (its worker is held still mid-record so that the signal surely finds
// it there); into a pipe, the record of which the pipe holds a part is finished once the reader
// reads on, and nothing after it is written.
TEST(CollectionFaults, StopSignalsLeaveOnlyWholeRecords) {
  const Bytes big = header(0, 1, 96) + track(metaEvent(0, 0x03, Bytes(16u << 20, 'a')) + noteOn(0) +
                                             noteOff(96) + endOfTrack(0));
  const Bytes medium = header(0, 1, 96) + track(metaEvent(0, 0x03, Bytes(300000, 'a')) + noteOn(0) +
                                                noteOff(96) + endOfTrack(0));
  std::vector<Fixture> files = {{"a.mid", tuneFile()}, {"big.mid", big}, {"medium.mid", medium}};
  const std::string aRecord = aloneJson(files, "a.mid");
  const std::string mediumRecord = aloneJson(files, "medium.mid");
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    {
      SCOPED_TRACE("into a regular file");
      RunOptions options;
      options.stdoutFile = "records.jsonl";
      RunningKivora running =
          startKivoraIn(files, {"--json", "-j", "1", "a.mid", "big.mid", "a.mid"}, options);
      const std::string out = running.dir + "/records.jsonl";
      std::vector<pid_t> workers;
      struct stat info {};
      for (int tries = 0; tries < 200000; ++tries) {
        if (workers.empty()) {
          workers = childrenOf(running.pid);
        }
        if (stat(out.c_str(), &info) == 0 && info.st_size > static_cast<off_t>(aRecord.size())) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      ASSERT_EQ(1u, workers.size());
      kill(workers[0], SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // what it sent is written
      ASSERT_EQ(0, stat(out.c_str(), &info));
      EXPECT_GT(info.st_size, static_cast<off_t>(aRecord.size())) << "the long record begun";
      EXPECT_LT(info.st_size, static_cast<off_t>(16u << 20)) << "and not yet whole";
      kill(running.pid, signal);
      ProgramRun run = finishKivora(running);
      EXPECT_EQ(128 + signal, run.status);
      EXPECT_EQ(aRecord, run.out);
      EXPECT_FALSE(run.groupLeft);
    }
    {
      SCOPED_TRACE("into a pipe");
      RunningKivora running =
          startKivoraIn(files, {"--json", "-j", "1", "a.mid", "medium.mid", "a.mid"});
      const int capacity = fcntl(running.outFd, F_GETPIPE_SZ);
      int held = 0;
      for (int tries = 0, steady = 0; tries < 500 && steady < 10; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int last = held;
        ioctl(running.outFd, FIONREAD, &held);
        steady = held == last && held >= capacity / 2 ? steady + 1 : 0;
      }
      EXPECT_GE(held, capacity / 2) << "the output never filled the pipe";
      kill(running.pid, signal);
      ProgramRun run = finishKivora(running);
      EXPECT_EQ(128 + signal, run.status);
      EXPECT_TRUE(aRecord + mediumRecord == run.out)
          << firstDifference(aRecord + mediumRecord, run.out);
      EXPECT_FALSE(run.groupLeft);
    }
  }
}

// A file-size limit (`ulimit -f`) past which a write would go is a write error like any other:
// its message, the file cut back to its last whole record, status 1; never SIGXFSZ with part of
// a record in the file.
TEST(CollectionFaults, FileSizeLimitIsAWriteError) {
  const Bytes titled = header(0, 1, 96) + track(metaEvent(0, 0x03, Bytes(20000, 'a')) + noteOn(0) +
                                                noteOff(96) + endOfTrack(0));
  std::vector<Fixture> files = {{"a.mid", tuneFile()}, {"t.mid", titled}};
  std::vector<std::string> many = {"--json", "-j", "4"};
  std::string manyRecords;
  for (int i = 0; i < 400; ++i) {
    many.push_back("a.mid");
    manyRecords += aloneJson(files, "a.mid");
  }
  const std::string titledRecords =
      aloneJson(files, "a.mid") + aloneJson(files, "t.mid") + aloneJson(files, "a.mid");
  struct LimitCase {
    const char* name;
    std::vector<std::string> args;
    const std::string* records;
  };
  const LimitCase cases[] = {
      {"many short records", many, &manyRecords},
      {"a long record streaming past the limit",
       {"--json", "a.mid", "t.mid", "a.mid"},
       &titledRecords},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.stdoutFile = "records.jsonl";
    options.captureStderr = true;
    options.commandPrefix = {"prlimit", "--fsize=10000", "--"};  // SIGXFSZ as the caller left it
    ProgramRun run = runKivoraIn(files, c.args, options);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("kivora: write error: File too large\n", run.err);
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ('\n', run.out.back());
    EXPECT_LE(run.out.size(), 10000u);
    EXPECT_EQ(0, c.records->compare(0, run.out.size(), run.out));
  }
}

// Ctrl-C, or `timeout`, signals the whole group: the workers die of the signal with the
// collection, which never takes one of them for a worker that crashed. Many files keep the
// collection busy when the signal comes.
TEST(CollectionFaults, StopSignalToTheGroupGivesNoCrashedRecord) {
  Bytes notes;  // some 50 KB: the 1,500 files take the run well past the signal
  for (int i = 0; i < 8000; ++i) {
    const Bytes pair = noteOn(1) + noteOff(1);
    notes.insert(notes.end(), pair.begin(), pair.end());
  }
  std::vector<Fixture> files = {{"song.mid", header(0, 1, 96) + track(notes + endOfTrack(0))}};
  for (int i = 0; i < 1500; ++i) {
    files.push_back(linkNamed("tree/" + std::to_string(10000 + i) + ".mid", "../song.mid"));
  }
  const std::string record = withPath(aloneJson(files, "song.mid"), "song.mid", "tree/10000.mid");
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(strsignal(signal)) + ", round " + std::to_string(round));
      RunOptions options;
      options.stdoutFile = "records.jsonl";  // never full: the collection is busy to the end
      RunningKivora running = startKivoraIn(files, {"--json", "-j", "4", "-r", "tree"}, options);
      const std::string path = running.dir + "/records.jsonl";
      struct stat info {};
      for (int tries = 0; tries < 20000 && (stat(path.c_str(), &info) != 0 ||
                                            info.st_size < static_cast<off_t>(record.size()));
           ++tries) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
      kill(-running.pid, signal);
      ProgramRun run = finishKivora(running);
      const std::string& out = run.out;
      EXPECT_EQ(0u, out.rfind(record, 0)) << "the first record";
      EXPECT_EQ(128 + signal, run.status);
      EXPECT_EQ(std::string::npos, out.find("crashed")) << out.substr(0, 2000);
      EXPECT_TRUE(out.empty() || out.back() == '\n');
      EXPECT_FALSE(run.groupLeft);
    }
  }
}

// A stop signal the caller left ignored (nohup, a script's background job) is ignored by the
// collection and its workers, as by a run of one file: sent to the process and to its group while
// a worker waits on a FIFO, it ends nothing and makes no crashed record.
TEST(CollectionFaults, StopSignalsTheCallerIgnoredStayIgnored) {
  const std::vector<Fixture> files = {{"a.mid", tuneFile()}, fifoNamed("slow.mid")};
  const std::string want = aloneJson(files, "a.mid") +
                           withPath(aloneJson(files, "a.mid"), "a.mid", "slow.mid") +
                           aloneJson(files, "a.mid");
  const struct {
    int signal;
    const char* name;
  } cases[] = {{SIGINT, "INT"}, {SIGTERM, "TERM"}, {SIGHUP, "HUP"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.commandPrefix = {"env", std::string("--ignore-signal=") + c.name};
    RunningKivora running =
        startKivoraIn(files, {"--json", "-j", "2", "a.mid", "slow.mid", "a.mid"}, options);
    int writer = openFifoWriter(running.dir + "/slow.mid");
    ASSERT_GE(writer, 0);
    // A reader of the test's own, so that the write below finds one even where the run has
    // ended: a failure, not a SIGPIPE.
    int keep = open((running.dir + "/slow.mid").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    kill(running.pid, c.signal);
    kill(-running.pid, c.signal);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // past the wait for a group's
    writeAndClose(writer, tuneFile());
    ProgramRun run = finishKivora(running);
    close(keep);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(want, run.out);
    EXPECT_FALSE(run.groupLeft);
  }
}

// A regular file of no size whose read waits without end (tracefs's trace_pipe, as /proc/kmsg)
// holds back no record of the quick files before it, wherever they are gathered.
TEST(CollectionFaults, RecordsLeaveWhileAFileOfNoSizeWaits) {
  const char* waiting = "/sys/kernel/tracing/trace_pipe";
  struct stat info {};
  int probe = open(waiting, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (probe < 0 || fstat(probe, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0) {
    GTEST_SKIP() << "needs " << waiting << " (tracefs, root)";
  }
  close(probe);
  const std::vector<Fixture> files = {{"a.mid", tuneFile()}};
  const std::string aRecord = aloneJson(files, "a.mid");
  for (int jobs : {1, 2}) {
    SCOPED_TRACE("-j " + std::to_string(jobs));
    std::vector<std::string> args = {"--json", "-j", std::to_string(jobs)};
    args.insert(args.end(), 100, "a.mid");
    args.push_back(waiting);
    RunningKivora running = startKivoraIn(files, args);
    int got = 0;
    while (got < 100 && readFirstLine(running.outFd, 5) == aRecord) {
      ++got;
    }
    EXPECT_EQ(100, got) << "records of the files before it";
    kill(running.pid, SIGTERM);
    ProgramRun run = finishKivora(running);
    if (run.status == 1) {
      continue;  // tracing was on: the pipe gave bytes, and its record came
    }
    EXPECT_EQ(128 + SIGTERM, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_FALSE(run.groupLeft);
  }
}

// A name waits for a worker only while none is free: slow files, FIFOs whose writer takes its
// time, are all opened at once as far as -j allows, however they are named and whatever lies
// between them; nothing is written to any before every one is open.
TEST(CollectionFaults, SlowFilesAreReadSideBySide) {
  std::vector<Fixture> files = {{"a.mid", tuneFile()}};
  for (int i = 0; i < 6; ++i) {
    files.push_back(fifoNamed("slow" + std::to_string(i) + ".mid"));
  }
  struct SlowCase {
    const char* name;
    std::vector<std::string> names;
    int jobs;
    bool listed;
  };
  const std::vector<std::string> fourSlow = {"slow0.mid", "slow1.mid", "slow2.mid", "slow3.mid"};
  const std::vector<std::string> mixed = {"a.mid",     "slow0.mid", "a.mid",     "a.mid",
                                          "slow1.mid", "slow2.mid", "a.mid",     "a.mid",
                                          "slow3.mid", "slow4.mid", "slow5.mid", "a.mid"};
  const SlowCase cases[] = {
      {"four on the command line, four jobs", fourSlow, 4, false},
      {"four on the command line, fifteen jobs", fourSlow, 15, false},
      {"four in a list, four jobs", fourSlow, 4, true},
      {"six among quick files, six jobs", mixed, 6, false},
      {"six among quick files in a list, seven jobs", mixed, 7, true},
  };
  for (const SlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    std::string list;
    for (const std::string& name : c.names) {
      want += withPath(aloneJson(files, "a.mid"), "a.mid", name);
      list += name + '\0';
    }
    std::vector<std::string> args = {"--json", "-j", std::to_string(c.jobs)};
    RunOptions options;
    options.deadlineSeconds = 40;
    if (c.listed) {
      args.push_back("--files0-from=-");
      options.feedStdin = true;
      options.stdinBytes = list;
    } else {
      args.insert(args.end(), c.names.begin(), c.names.end());
    }
    RunningKivora running = startKivoraIn(files, args, options);
    std::vector<int> writers;
    for (const std::string& name : c.names) {
      if (name.rfind("slow", 0) == 0) {
        writers.push_back(openFifoWriter(running.dir + "/" + name));
        EXPECT_GE(writers.back(), 0) << name << " was not opened while the others waited";
      }
    }
    for (int writer : writers) {
      if (writer >= 0) {
        writeAndClose(writer, tuneFile());
      }
    }
    ProgramRun run = finishKivora(running);
    EXPECT_EQ(0, run.status);
    EXPECT_TRUE(want == run.out) << firstDifference(want, run.out);
    EXPECT_FALSE(run.groupLeft);
  }
}

// A FIFO taken back from a worker whose slow file ends just as the collection moves the names
// behind it (a file read in about SLOW_FILE, 10 ms) is opened by one worker only: read twice, its
// second reader would find no bytes, or wait for a writer forever. Runs at many such delays and
// job counts, each record as the name alone gives it.
TEST(CollectionFaults, NameTakenBackNearTheSlowFileThresholdIsReadOnce) {
  std::vector<Fixture> files = {{"a.mid", tuneFile()}};
  for (const char* fifo : {"edge.mid", "b.mid", "c.mid"}) {
    files.push_back(fifoNamed(fifo));
  }
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    names.push_back(i == 40 ? "edge.mid" : "a.mid");
  }
  names.insert(names.begin() + 41, {"b.mid", "c.mid"});
  std::string want;
  for (const std::string& name : names) {
    want += withPath(aloneJson(files, "a.mid"), "a.mid", name);
  }
  for (int round = 0; round < 24; ++round) {
    const int jobs = 2 + round % 15;
    const auto delay = std::chrono::microseconds(8000 + 250 * round);
    SCOPED_TRACE("-j " + std::to_string(jobs) + ", edge.mid written after " +
                 std::to_string(delay.count()) + " us");
    std::vector<std::string> args = {"--json", "-j", std::to_string(jobs)};
    args.insert(args.end(), names.begin(), names.end());
    RunOptions options;
    options.deadlineSeconds = 10;
    RunningKivora running = startKivoraIn(files, args, options);
    std::vector<std::thread> writers;
    for (const char* fifo : {"b.mid", "c.mid"}) {
      // Each written once, to the first worker that opens it.
      writers.emplace_back([&running, fifo] {
        int writer = openFifoWriter(running.dir + "/" + fifo);
        if (writer >= 0) {
          writeAndClose(writer, tuneFile());
        }
      });
    }
    int edge = openFifoWriter(running.dir + "/edge.mid");
    ASSERT_GE(edge, 0);
    std::this_thread::sleep_for(delay);
    writeAndClose(edge, tuneFile());
    ProgramRun run = finishKivora(running);
    for (std::thread& writer : writers) {
      writer.join();
    }
    EXPECT_EQ(0, run.status);
    EXPECT_TRUE(want == run.out) << firstDifference(want, run.out);
    EXPECT_FALSE(run.groupLeft);
  }
}

// Without -j, as many workers as the CPUs the run may use (`taskset`, as nproc counts them): FIFOs
// hold each worker they are given, and the run's children are counted while they wait.
TEST(CollectionFaults, DefaultJobsAreTheCpusTheRunMayUse) {
  if (std::system("taskset -c 0 true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs taskset";
  }
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(0, sched_getaffinity(0, sizeof own, &own));
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &own)) {
      cpus.push_back(cpu);
    }
  }
  std::vector<Fixture> files = {{"a.mid", tuneFile()}};
  std::vector<std::string> names;
  std::string want;
  for (int i = 0; i < 3; ++i) {
    names.push_back("slow" + std::to_string(i) + ".mid");
    files.push_back(fifoNamed(names.back()));
    want += withPath(aloneJson(files, "a.mid"), "a.mid", names.back());
  }
  for (size_t count = 1; count <= cpus.size(); ++count) {
    const std::string mask = count == 1 ? std::to_string(cpus[0])
                                        : std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
    SCOPED_TRACE("taskset -c " + mask);
    RunOptions options;
    options.commandPrefix = {"taskset", "-c", mask};
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), names.begin(), names.end());
    RunningKivora running = startKivoraIn(files, args, options);
    std::vector<int> writers;
    for (size_t i = 0; i < count; ++i) {
      writers.push_back(openFifoWriter(running.dir + "/" + names[i]));
      ASSERT_GE(writers.back(), 0);
    }
    size_t most = 0;
    for (int i = 0; i < 30; ++i) {
      most = std::max(most, childrenOf(running.pid).size());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(count, most) << "workers while every one waits on a FIFO";
    for (size_t i = 0; i < names.size(); ++i) {
      int writer = i < writers.size() ? writers[i] : openFifoWriter(running.dir + "/" + names[i]);
      ASSERT_GE(writer, 0);
      writeAndClose(writer, tuneFile());
    }
    ProgramRun run = finishKivora(running);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(want, run.out);
  }
}

// Records of quick files go a batch at a time, yet none waits on a worker for long: not on a slow
// file it reads next, and not while it waits for more names.
TEST(CollectionFaults, RecordsLeaveWhileTheirWorkerWaits) {
  const std::vector<Fixture> files = {{"a.mid", tuneFile()}, fifoNamed("slow.mid")};
  const std::string aRecord = aloneJson(files, "a.mid");
  RunOptions options;
  options.feedStdin = true;
  options.keepStdinOpen = true;
  options.stdinBytes = std::string("a.mid") + '\0';
  RunningKivora running = startKivoraIn(files, {"--json", "-j", "1", "--files0-from=-"}, options);
  EXPECT_EQ(aRecord, readFirstLine(running.outFd, 10)) << "while the worker waits for names";
  const std::string more = std::string("a.mid") + '\0' + "slow.mid" + '\0';
  EXPECT_EQ(static_cast<ssize_t>(more.size()), write(running.inFd, more.data(), more.size()));
  int writer = openFifoWriter(running.dir + "/slow.mid");
  ASSERT_GE(writer, 0);
  EXPECT_EQ(aRecord, readFirstLine(running.outFd, 10)) << "while the worker reads a slow file";
  writeAndClose(writer, tuneFile());
  ProgramRun run = finishKivora(running);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(withPath(aRecord, "a.mid", "slow.mid"), run.out);
}

// A worker killed while it sends the records it held (its write blocked on a full pipe) has begun
// a later name already: the name whose record was partly taken gets the crashed record, since
// what came of it cannot be taken back, and the later one is read again. With nothing of the
// front come, the last name begun is the one the worker was reading.
TEST(CollectionFaults, DeathWhileSendingGivesTheCrashToTheNameBeingSent) {
  struct Row {
    const char* name;
    uint32_t sentBytes;  // of the front's record of 100 bytes, written before the death
    std::size_t crashed;
  };
  const Row rows[] = {
      {"nothing of the front come", 0, 2},
      {"part of the front's record come", 40, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NameClaims claims;
    ASSERT_TRUE(openNameClaims(claims, 64));
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_NONBLOCK | O_CLOEXEC));
    Worker worker;
    worker.resultFd = fds[0];
    for (uint64_t sequence = 0; sequence < 4; ++sequence) {
      worker.queue.push_back(SentName{sequence, false});
      // names 0 and 1 read whole, their records held; 2 begun; 3 only offered
      claims.words[sequence] = (sequence << CLAIM_OWNER_BITS) | (sequence < 3 ? CLAIM_BEGUN : 1);
    }
    worker.held = 4;
    OrderedOutput out;
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    startOrderedOutput(out, devNull);
    for (int i = 0; i < 4; ++i) {
      addSlot(out);
    }
    if (row.sentBytes > 0) {
      std::string frames;
      appendFrameHeader(frames, RECORD_BYTES, 100, 0);
      frames.append(row.sentBytes, 'x');
      ASSERT_EQ(static_cast<ssize_t>(frames.size()), write(fds[1], frames.data(), frames.size()));
      auto buffers = std::make_unique<PoolBuffers>();
      std::vector<EndedRecord> ended;
      EXPECT_EQ(WorkerRead::MORE, readWorker(worker, *buffers, out, ended));
    }
    EXPECT_EQ(row.crashed, lastBegun(worker, claims));
    close(fds[0]);
    close(fds[1]);
    close(devNull);
  }
}
