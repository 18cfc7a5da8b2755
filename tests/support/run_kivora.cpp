#include "support/run_kivora.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cwchar>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Removes a directory with everything a run or its test put in it: folders whose permissions a
// test took away are given them back first, links are removed, never followed.
void removeTree(const std::string& path) {
  chmod(path.c_str(), 0700);
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      const std::string inner = path + "/" + name;
      struct stat info;
      if (lstat(inner.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        removeTree(inner);
      } else {
        unlink(inner.c_str());
      }
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr ||
      (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) ||
      std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

// The words of an environment variable, split at blanks; none if it is unset.
std::vector<std::string> wordsOf(const char* name) {
  std::vector<std::string> words;
  const char* value = std::getenv(name);
  std::string word;
  for (const char* c = value == nullptr ? "" : value;; ++c) {
    if (*c == ' ' || *c == '\0') {
      if (!word.empty()) {
        words.push_back(word);
      }
      word.clear();
      if (*c == '\0') {
        break;
      }
    } else {
      word.push_back(*c);
    }
  }
  return words;
}

// Seconds one run may take before it counts as a hang: KIVORA_TEST_TIMEOUT, or 60; or the run's
// own shorter deadline.
int runTimeoutSeconds(const RunOptions& options) {
  const char* value = std::getenv("KIVORA_TEST_TIMEOUT");
  int seconds = value != nullptr ? std::atoi(value) : 0;
  seconds = seconds > 0 ? seconds : 60;
  return options.deadlineSeconds > 0 && options.deadlineSeconds < seconds ? options.deadlineSeconds
                                                                          : seconds;
}

// Whether the program is found in a folder of PATH.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= folders.size();) {
    size_t end = folders.find(':', start);
    end = end == std::string::npos ? folders.size() : end;
    std::string candidate = folders.substr(start, end - start) + "/" + program;
    if (end > start && access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

void setLimit(int resource, long long value) {
  rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  setrlimit(resource, &limit);
}

// A run that has gone on past its deadline is killed with every process it started (its own
// process group), once.
struct Deadline {
  pid_t group = 0;
  std::chrono::steady_clock::time_point at;
  bool passed = false;
};

int millisecondsLeft(Deadline& deadline) {
  if (deadline.passed) {
    return -1;  // killed: wait for the end without a bound
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline.at - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    kill(-deadline.group, SIGKILL);
    deadline.passed = true;
    return -1;
  }
  return static_cast<int>(left.count());
}

// Everything the run writes to each fd, read side by side until it closes them all (a
// pseudo-terminal reports EIO then); each fd is closed at its end.
void readUntilEnd(std::vector<std::pair<int, std::string*>> sources, Deadline& deadline) {
  char buffer[65536];
  while (!sources.empty()) {
    std::vector<pollfd> fds;
    for (const auto& source : sources) {
      fds.push_back(pollfd{source.first, POLLIN, 0});
    }
    int n = poll(fds.data(), fds.size(), millisecondsLeft(deadline));
    if (n <= 0) {
      continue;  // interrupted, or the deadline passed and the next call kills the run
    }
    for (size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) {
        continue;
      }
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sources[i].second->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        sources.erase(sources.begin() + static_cast<long>(i));
      }
    }
  }
}

int reap(pid_t pid, Deadline& deadline) {
  int wstatus = 0;
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    millisecondsLeft(deadline);
    usleep(1000);
  }
  return wstatus;
}

}  // namespace

bool underEmulator() {
  return !wordsOf("KIVORA_TEST_EMULATOR").empty();
}

bool canRunAsOtherUser() {
  // Root, setpriv, and a program that another user can reach and run: a build under a home
  // folder of mode 0700 (/root) cannot be.
  static const int can = [] {
    if (geteuid() != 0 || !onPath("setpriv")) {
      return 0;
    }
    std::vector<std::string> program = wordsOf("KIVORA_TEST_PROGRAM");
    std::string path = program.empty() ? std::string(KIVORA_PATH) : program[0];
    std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups '" + path +
                          "' --version >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 ? 1 : 0;
  }();
  return can != 0;
}

RunningKivora startKivoraIn(const std::vector<Fixture>& fixtures,
                            const std::vector<std::string>& args, const RunOptions& options) {
  RunningKivora running;
  running.args = args;
  running.options = options;
  const char* tmp = std::getenv("TMPDIR");
  std::string dirTemplate =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kivora-test-XXXXXX";
  const char* dir = mkdtemp(&dirTemplate[0]);
  if (dir == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  running.dir = dir;
  const bool shared = options.runAsUser >= 0;  // another user reads the fixtures
  if (shared) {
    chmod(dir, 0755);
  }
  std::vector<std::string>& made = running.made;  // files and folders to remove, deepest last
  for (const Fixture& fixture : fixtures) {
    std::string path = std::string(dir) + "/" + fixture.name;
    for (size_t slash = path.find('/', std::string(dir).size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      std::string folder = path.substr(0, slash);
      if (mkdir(folder.c_str(), 0700) == 0) {
        made.push_back(folder);
        if (shared) {
          chmod(folder.c_str(), 0755);
        }
      }
    }
    if (!fixture.linkTo.empty()) {
      if (symlink(fixture.linkTo.c_str(), path.c_str()) != 0) {
        std::perror(path.c_str());
        std::abort();
      }
    } else if (fixture.fifo) {
      if (mkfifo(path.c_str(), 0600) != 0) {
        std::perror(path.c_str());
        std::abort();
      }
    } else {
      writeFile(path, fixture.bytes);
    }
    if (shared && fixture.linkTo.empty()) {
      chmod(path.c_str(), 0644);
    }
    made.push_back(path);
  }
  std::string stdoutFile;
  if (options.stdoutFile != nullptr) {
    stdoutFile = std::string(dir) + "/" + options.stdoutFile;
    writeFile(stdoutFile, {});
    chmod(stdoutFile.c_str(), 0666);
    made.push_back(stdoutFile);
  }

  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    std::perror("pipe");
    std::abort();
  }
  if (options.readerGone) {
    close(pipeFds[0]);
  }
  int terminal = -1;  // the pseudo-terminal's master side, read in place of the pipe
  int terminalSlave = -1;
  if (options.terminalLocale != nullptr) {
    termios raw{};
    cfmakeraw(&raw);  // no line-end translation: the bytes arrive as written
    if (openpty(&terminal, &terminalSlave, nullptr, &raw, nullptr) != 0) {
      std::perror("openpty");
      std::abort();
    }
  }
  int errFds[2] = {-1, -1};  // standard error: a pipe, or a pseudo-terminal's two sides
  if (options.stderrLocale != nullptr) {
    termios raw{};
    cfmakeraw(&raw);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = options.stderrColumns;
    if (openpty(&errFds[0], &errFds[1], nullptr, &raw,
                options.stderrColumns != 0 ? &size : nullptr) != 0) {
      std::perror("openpty");
      std::abort();
    }
  } else if (options.captureStderr && pipe(errFds) != 0) {
    std::perror("pipe");
    std::abort();
  }
  int inFds[2] = {-1, -1};
  if (options.feedStdin && pipe(inFds) != 0) {
    std::perror("pipe");
    std::abort();
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // a group of its own, so that a hang can be ended whole
    int outFd = pipeFds[1];
    if (options.stdoutPath != nullptr) {
      outFd = open(options.stdoutPath, O_WRONLY);
    } else if (options.stdoutFile != nullptr) {
      outFd = open(stdoutFile.c_str(), O_WRONLY);
    }
    if (errFds[1] >= 0) {
      dup2(errFds[1], STDERR_FILENO);
      close(errFds[0]);
      close(errFds[1]);
      if (options.stderrLocale != nullptr) {
        setenv("LC_ALL", options.stderrLocale, 1);
      }
    }
    if (inFds[0] >= 0) {
      dup2(inFds[0], STDIN_FILENO);
      close(inFds[0]);
      close(inFds[1]);
    }
    if (options.terminalLocale != nullptr) {
      outFd = terminalSlave;
      close(terminal);
      setenv("LC_ALL", options.terminalLocale, 1);
      setenv("TERM", options.term, 1);
      if (options.stderrOnTerminal) {
        dup2(terminalSlave, STDERR_FILENO);
      }
      if (options.noColor != nullptr) {
        setenv("NO_COLOR", options.noColor, 1);
      } else {
        unsetenv("NO_COLOR");
      }
    }
    if (options.addressSpaceLimit != 0) {
      rlimit limit{static_cast<rlim_t>(options.addressSpaceLimit),
                   static_cast<rlim_t>(options.addressSpaceLimit)};
      setrlimit(RLIMIT_AS, &limit);
    }
#ifdef KIVORA_SANITIZED
    // An error the sanitizers find ends the run by SIGABRT, as a crash would, not by exit(1).
    setenv("ASAN_OPTIONS", "abort_on_error=1:detect_leaks=0", 0);
    setenv("UBSAN_OPTIONS", "abort_on_error=1:halt_on_error=1", 0);
#endif
    if (options.ignoreSigpipe) {
      signal(SIGPIPE, SIG_IGN);  // kept across exec
    }
    if (chdir(dir) != 0 || outFd < 0 || dup2(outFd, STDOUT_FILENO) < 0) {
      _exit(127);
    }
    if (!options.readerGone) {
      close(pipeFds[0]);
    }
    close(pipeFds[1]);
    if (options.closeStdin) {
      close(STDIN_FILENO);
    }
    if (options.closeStdout) {
      close(STDOUT_FILENO);
    }
    if (options.fileLimit != 0) {
      // Only the standard three: the limit counts every descriptor the test process left open.
      close_range(STDERR_FILENO + 1, ~0u, 0);
      setLimit(RLIMIT_NOFILE, options.fileLimit);
    }
    if (options.processLimit != 0) {
      setLimit(RLIMIT_NPROC, options.processLimit);
    }
    if (options.fileSizeLimit != 0) {
      signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
      setLimit(RLIMIT_FSIZE, options.fileSizeLimit);
    }
    std::vector<std::string> words;
    if (options.runAsUser >= 0) {
      std::string id = std::to_string(options.runAsUser);
      words = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    }
    words.insert(words.end(), options.commandPrefix.begin(), options.commandPrefix.end());
    if (options.measureMemory) {
      // The file in the temporary directory.
      words.insert(words.end(), {KIVORA_PEAK_RSS_PATH, "peak-rss.txt"});
    }
    for (const std::string& word : wordsOf("KIVORA_TEST_EMULATOR")) {
      words.push_back(word);
    }
    std::vector<std::string> program = wordsOf("KIVORA_TEST_PROGRAM");
    words.push_back(program.empty() ? std::string(KIVORA_PATH) : program[0]);
    std::vector<char*> argv;
    for (std::string& word : words) {
      argv.push_back(word.data());
    }
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());  // the emulator may be named without its folder
    _exit(127);
  }
  close(pipeFds[1]);
  setpgid(pid, pid);  // as the child does, whichever runs first
  running.pid = pid;
  running.outFd = options.readerGone ? -1 : pipeFds[0];
  running.terminalFd = terminal;
  if (terminalSlave >= 0) {
    close(terminalSlave);
  }
  running.errFd = errFds[0];
  if (errFds[1] >= 0) {
    close(errFds[1]);
  }
  if (inFds[0] >= 0) {
    close(inFds[0]);
    const std::string& bytes = options.stdinBytes;
    for (size_t done = 0; done < bytes.size();) {  // small lists: the pipe holds them
      ssize_t put = write(inFds[1], bytes.data() + done, bytes.size() - done);
      if (put <= 0) {
        break;
      }
      done += static_cast<size_t>(put);
    }
    if (options.keepStdinOpen) {
      fcntl(inFds[1], F_SETFD, FD_CLOEXEC);  // no later run inherits it
      running.inFd = inFds[1];
    } else {
      close(inFds[1]);
    }
  }
  return running;
}

ProgramRun finishKivora(RunningKivora& running) {
  const RunOptions& options = running.options;
  const std::string dir = running.dir;
  std::vector<std::string>& made = running.made;
  pid_t pid = running.pid;
  ProgramRun run;
  if (running.inFd >= 0) {
    close(running.inFd);
    running.inFd = -1;
  }
  Deadline deadline{
      pid, std::chrono::steady_clock::now() + std::chrono::seconds(runTimeoutSeconds(options))};
  std::vector<std::pair<int, std::string*>> sources;
  if (running.terminalFd >= 0) {
    sources.push_back({running.terminalFd, &run.out});
  }
  if (running.outFd >= 0) {
    sources.push_back({running.outFd, &run.out});
  }
  if (running.errFd >= 0) {
    sources.push_back({running.errFd, &run.err});
  }
  readUntilEnd(sources, deadline);
  int wstatus = reap(pid, deadline);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  run.groupLeft = kill(-pid, 0) == 0;  // a process of the run still there
  if (deadline.passed) {
    std::string command;
    for (const std::string& arg : running.args) {
      command += " " + arg;
    }
    ADD_FAILURE() << "kivora" << command << " ran past " << runTimeoutSeconds(options)
                  << " s and was killed (a hang?)";
  }

  if (options.measureMemory) {
    std::string rssPath = dir + "/peak-rss.txt";
    if (std::FILE* f = std::fopen(rssPath.c_str(), "r")) {
      if (std::fscanf(f, "%ld", &run.maxRssKb) != 1) {
        run.maxRssKb = 0;
      }
      std::fclose(f);
    }
    std::remove(rssPath.c_str());
  }
  if (options.stdoutFile != nullptr) {
    std::string path = dir + "/" + options.stdoutFile;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
      char buffer[65536];
      for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;) {
        run.out.append(buffer, got);
      }
      std::fclose(f);
    }
  }
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    std::remove(it->c_str());
  }
  removeTree(dir);  // and what the test or the run made there besides the fixtures
  return run;
}

bool endsWithin(const RunningKivora& running, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    siginfo_t info{};
    // WNOWAIT: the run stays to be reaped by finishKivora.
    if (waitid(P_PID, static_cast<id_t>(running.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    usleep(2000);
  }
}

ProgramRun runKivoraIn(const std::vector<Fixture>& fixtures, const std::vector<std::string>& args,
                       const RunOptions& options) {
  RunningKivora running = startKivoraIn(fixtures, args, options);
  return finishKivora(running);
}

size_t columnsOf(const std::string& text) {
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  locale_t old = uselocale(utf8);  // this thread only: the rest of the process keeps its own
  std::mbstate_t state{};
  size_t columns = 0;
  for (size_t i = 0; i < text.size();) {
    wchar_t wc = 0;
    size_t length = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
    if (length == static_cast<size_t>(-1) || length == static_cast<size_t>(-2) || length == 0) {
      state = std::mbstate_t{};
      length = 1;
      ++columns;
    } else {
      int width = wcwidth(wc);
      columns += width < 0 ? 1 : static_cast<size_t>(width);
    }
    i += length;
  }
  uselocale(old);
  freelocale(utf8);
  return columns;
}

int openFifoWriter(const std::string& path) {
  for (int tries = 0; tries < 5000; ++tries) {
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}
