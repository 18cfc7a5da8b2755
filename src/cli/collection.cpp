#include "cli/collection.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "cli/driver.h"

namespace {

// Names sent to a worker ahead of the one it is reading, so that it never waits for the next;
// with a name at most PATH_MAX bytes, they fit in a pipe's buffer, so that sending never blocks.
constexpr std::size_t QUEUE_DEPTH = 8;
// Records held for the order, at most, per worker: a slow file holds back only so many others.
constexpr std::size_t WINDOW_PER_WORKER = 64;
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);  // ten redraws a second at most

// SIGINT, SIGTERM or SIGHUP met; the loop ends every run and then the program by it.
volatile std::sig_atomic_t stopSignal = 0;

void noteStopSignal(int signal) {
  stopSignal = signal;
}

// ---- The names, in order ----

struct DirectoryEntry {
  std::string name;
  bool directory = false;
};

// One directory being walked: its entries in the order of their bytes, a directory's name taken
// as if it ended in "/" (the order of `find DIR -type f | LC_ALL=C sort`).
struct DirectoryLevel {
  std::string path;
  std::vector<DirectoryEntry> entries;
  std::size_t next = 0;
};

struct NameSource {
  const Collection* request = nullptr;
  int nextPath = 0;                  // the next command-line name
  std::vector<DirectoryLevel> walk;  // the directories being walked, innermost last
  int listFd = -1;                   // --files0-from
  bool listEnded = false;
  std::string listBytes;        // read from the list, not yet split into names
  std::size_t listScanned = 0;  // bytes of listBytes known to hold no zero byte
  uint64_t produced = 0;        // names given out so far
};

bool hasMidiExtension(const std::string& name) {
  static const char* const EXTENSIONS[] = {".mid", ".midi", ".smf", ".kar"};
  for (const char* extension : EXTENSIONS) {
    std::size_t n = std::strlen(extension);
    if (name.size() > n && strcasecmp(name.c_str() + name.size() - n, extension) == 0) {
      return true;
    }
  }
  return false;
}

std::string joinPath(const std::string& directory, const std::string& name) {
  return !directory.empty() && directory.back() == '/' ? directory + name : directory + "/" + name;
}

bool walkOrder(const DirectoryEntry& a, const DirectoryEntry& b) {
  // Compares as the bytes of "name" or "name/": std::string compares as unsigned bytes.
  std::string keyA = a.directory ? a.name + "/" : a.name;
  std::string keyB = b.directory ? b.name + "/" : b.name;
  return keyA < keyB;
}

// Reads a directory's entries: subdirectories (never through a link), and the MIDI files, links
// to files among them; FIFOs, sockets, devices and links to anything else are left out. False
// when the directory cannot be read.
bool readDirectory(const std::string& path, DirectoryLevel& level) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    return false;
  }
  level.path = path;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    unsigned char type = entry->d_type;
    std::string full = joinPath(path, name);
    struct stat info;
    if (type == DT_UNKNOWN) {
      if (lstat(full.c_str(), &info) != 0) {
        continue;
      }
      type = S_ISDIR(info.st_mode)   ? DT_DIR
             : S_ISREG(info.st_mode) ? DT_REG
             : S_ISLNK(info.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      level.entries.push_back({name, true});
    } else if ((type == DT_REG ||
                (type == DT_LNK && stat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode))) &&
               hasMidiExtension(name)) {
      level.entries.push_back({name, false});
    }
  }
  closedir(dir);
  std::sort(level.entries.begin(), level.entries.end(), walkOrder);
  return true;
}

enum class NameStatus { NAME, WAIT, END };

// The next name of the list given by --files0-from, if one is complete.
NameStatus nextListedName(NameSource& source, std::string& name) {
  for (;;) {
    const void* zero = std::memchr(source.listBytes.data() + source.listScanned, 0,
                                   source.listBytes.size() - source.listScanned);
    if (zero != nullptr) {
      std::size_t end =
          static_cast<std::size_t>(static_cast<const char*>(zero) - source.listBytes.data());
      name.assign(source.listBytes, 0, end);
      source.listBytes.erase(0, end + 1);
      source.listScanned = 0;
      return NameStatus::NAME;
    }
    source.listScanned = source.listBytes.size();
    if (source.listEnded) {
      if (source.listBytes.empty()) {
        return NameStatus::END;
      }
      name.swap(source.listBytes);  // a last name without its zero byte
      source.listBytes.clear();
      source.listScanned = 0;
      return NameStatus::NAME;
    }
    pollfd ready{source.listFd, POLLIN, 0};
    if (poll(&ready, 1, 0) == 0) {
      return NameStatus::WAIT;  // the list is still being written
    }
    char buffer[65536];
    ssize_t got = read(source.listFd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      source.listEnded = true;
    } else {
      source.listBytes.append(buffer, static_cast<std::size_t>(got));
    }
  }
}

// The next name to read: the walk of a directory first, then the next name given. A name given,
// with -r, is walked when it is a directory that can be read; every other name given is read as
// a file, whatever it is, and gets its own record.
NameStatus nextName(NameSource& source, std::string& name) {
  for (;;) {
    while (!source.walk.empty()) {
      DirectoryLevel& level = source.walk.back();
      if (level.next == level.entries.size()) {
        source.walk.pop_back();
        continue;
      }
      const DirectoryEntry& entry = level.entries[level.next++];
      std::string full = joinPath(level.path, entry.name);
      if (!entry.directory) {
        name = full;
        ++source.produced;
        return NameStatus::NAME;
      }
      DirectoryLevel inner;
      if (!readDirectory(full, inner)) {
        name = full;  // unreadable: its record says it cannot be opened
        ++source.produced;
        return NameStatus::NAME;
      }
      source.walk.push_back(std::move(inner));
    }
    std::string given;
    if (source.listFd >= 0) {
      NameStatus status = nextListedName(source, given);
      if (status != NameStatus::NAME) {
        return status;
      }
    } else if (source.nextPath < source.request->pathCount) {
      given = source.request->paths[source.nextPath++];
    } else {
      return NameStatus::END;
    }
    struct stat info;
    DirectoryLevel top;
    if (source.request->recursive && stat(given.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        readDirectory(given, top)) {
      source.walk.push_back(std::move(top));
      continue;
    }
    name = given;
    ++source.produced;
    return NameStatus::NAME;
  }
}

// ---- Workers ----

struct Worker {
  pid_t pid = -1;
  int jobFd = -1;              // names to the worker: a 4-byte length, then the bytes
  int resultFd = -1;           // its records, each framed by a zero byte and a RecordTrailer
  std::deque<uint64_t> queue;  // sequence numbers sent, oldest (the one being read) first
  std::string buffer;          // bytes of a frame not yet complete
};

// One name's place in the order, and its record once it is in.
struct Slot {
  std::string path;
  bool done = false;
  bool own = false;   // no worker wrote it: the collection writes it (crashed, or a name too long)
  std::string bytes;  // the record as the worker wrote it
  RecordTrailer trailer;
};

struct CollectionRun {
  NameSource names;
  bool namesEnded = false;
  std::vector<Worker> workers;
  std::size_t workerLimit = 1;
  std::deque<uint64_t> retry;  // sent to a worker that ended before reading them
  std::deque<Slot> window;     // from sequence number base on
  uint64_t base = 0;
  uint64_t nextSequence = 0;
  CollectionProgress progress;
  bool showProgress = false;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point lastDrawn;
  bool allGood = true;  // every record so far has status 0
  bool outputFailed = false;
};

bool readFully(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t got = read(fd, p, size);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    p += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeFully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t put = write(fd, data, size);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return false;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// The worker's life: name after name, each run exactly as a single run; the process ends with the
// first run that fails (its record out first) or when the names end.
[[noreturn]] void workerLoop(int jobFd, pid_t keeper) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != keeper) {
    _exit(1);
  }
  startRecordFraming();
  std::fflush(stdout);
  std::setvbuf(stdout, nullptr, _IOFBF, 65536);
  std::string name;
  for (;;) {
    uint64_t sequence = 0;
    uint32_t length = 0;
    if (!readFully(jobFd, &sequence, sizeof sequence) ||
        !readFully(jobFd, &length, sizeof length)) {
      std::exit(0);
    }
    setFrameSequence(sequence);
    name.resize(length);
    if (length > 0 && !readFully(jobFd, &name[0], length)) {
      std::exit(0);
    }
    if (runFile(name.c_str()) == 1) {
      std::exit(1);  // its record could not be written: the collection has gone
    }
  }
}

// The worker being run by a keeper.
volatile pid_t keptWorker = 0;

// SIGTERM to a keeper: its worker ends with it, reaped, so that nothing is left behind.
void endKeeper(int) {
  if (keptWorker > 0) {
    kill(keptWorker, SIGKILL);
    waitpid(keptWorker, nullptr, 0);
  }
  _exit(1);
}

// A keeper process stands for one worker slot of the collection: it forks the worker that reads
// the names, and when a run has failed and ended that worker (its record out), forks the next,
// which reads on from the same names; the collection never waits for it. A worker that dies by a
// signal ends its keeper by the same signal, so that the collection sees the death and gives the
// name it was reading a crashed record.
[[noreturn]] void keeperLoop(int jobFd) {
  struct sigaction end {};
  end.sa_handler = endKeeper;
  sigemptyset(&end.sa_mask);
  sigaction(SIGTERM, &end, nullptr);
  const pid_t self = getpid();
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  for (;;) {
    // SIGTERM waits while the worker is forked, so that the keeper never ends without it.
    sigprocmask(SIG_BLOCK, &term, nullptr);
    pid_t worker = fork();
    if (worker == 0) {
      std::signal(SIGTERM, SIG_DFL);
      sigprocmask(SIG_UNBLOCK, &term, nullptr);
      workerLoop(jobFd, self);
    }
    if (worker < 0) {
      _exit(1);  // the collection hands the names on to another
    }
    keptWorker = worker;
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
    int status = 0;
    while (waitpid(worker, &status, 0) < 0 && errno == EINTR) {
    }
    keptWorker = 0;
    if (WIFSIGNALED(status)) {
      std::signal(WTERMSIG(status), SIG_DFL);
      std::raise(WTERMSIG(status));
      _exit(128 + WTERMSIG(status));
    }
    if (WEXITSTATUS(status) == 0) {
      _exit(0);  // the names have ended
    }
  }
}

bool startWorker(CollectionRun& run, Worker& worker) {
  int jobs[2];
  int results[2];
  if (pipe(jobs) != 0) {
    return false;
  }
  if (pipe(results) != 0) {
    close(jobs[0]);
    close(jobs[1]);
    return false;
  }
  std::fflush(stdout);  // nothing of the collection's may be written twice
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {jobs[0], jobs[1], results[0], results[1]}) {
      close(fd);
    }
    return false;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // no run outlives the collection
    if (getppid() != parent) {
      _exit(1);
    }
    for (int signal : {SIGINT, SIGHUP, SIGPIPE}) {
      std::signal(signal, SIG_DFL);
    }
    for (const Worker& other : run.workers) {
      if (other.pid > 0) {
        close(other.jobFd);
        close(other.resultFd);
      }
    }
    if (run.names.listFd > STDERR_FILENO) {
      close(run.names.listFd);
    }
    close(jobs[1]);
    close(results[0]);
    if (dup2(results[1], STDOUT_FILENO) < 0) {
      _exit(1);
    }
    close(results[1]);
    keeperLoop(jobs[0]);
  }
  close(jobs[0]);
  close(results[1]);
  worker = Worker();
  worker.pid = pid;
  worker.jobFd = jobs[1];
  worker.resultFd = results[0];
  return true;
}

Slot& slotOf(CollectionRun& run, uint64_t sequence) {
  return run.window[static_cast<std::size_t>(sequence - run.base)];
}

void finishSlot(CollectionRun& run, Slot& slot) {
  slot.done = true;
  RunResult result = static_cast<RunResult>(slot.trailer.result);
  ++run.progress.done;
  ++run.progress.counts[static_cast<int>(result)];
  if (slot.trailer.estimated != 0) {
    run.progress.playingSeconds += slot.trailer.seconds;
  }
  if (slot.trailer.status != 0) {
    run.allGood = false;
  }
}

// Frames complete in the worker's buffer go to their slots.
void takeFrames(CollectionRun& run, Worker& worker) {
  std::size_t start = 0;
  for (;;) {
    const void* zero = std::memchr(worker.buffer.data() + start, 0, worker.buffer.size() - start);
    if (zero == nullptr) {
      break;
    }
    std::size_t end =
        static_cast<std::size_t>(static_cast<const char*>(zero) - worker.buffer.data());
    if (worker.buffer.size() - end - 1 < sizeof(RecordTrailer)) {
      break;
    }
    RecordTrailer trailer;
    std::memcpy(&trailer, worker.buffer.data() + end + 1, sizeof trailer);
    // A name before this one that the worker took but never gave a record for ended its run
    // without one: it gets a crashed record.
    while (!worker.queue.empty() && worker.queue.front() != trailer.sequence) {
      Slot& lost = slotOf(run, worker.queue.front());
      worker.queue.pop_front();
      lost.own = true;
      lost.trailer = RecordTrailer();
      lost.trailer.status = 1;
      lost.trailer.result = static_cast<int32_t>(RunResult::CRASHED);
      finishSlot(run, lost);
    }
    if (worker.queue.empty()) {
      start = end + 1 + sizeof trailer;  // of no name this worker was given: passed over
      continue;
    }
    Slot& slot = slotOf(run, worker.queue.front());
    worker.queue.pop_front();
    slot.bytes.assign(worker.buffer, start, end - start);
    slot.trailer = trailer;
    finishSlot(run, slot);
    start = end + 1 + sizeof(RecordTrailer);
  }
  worker.buffer.erase(0, start);
}

// A worker has ended: the name it was reading when it died by a signal gets a crashed record;
// the names it had not begun go to another.
void endWorker(CollectionRun& run, Worker& worker) {
  close(worker.jobFd);
  close(worker.resultFd);
  int status = 0;
  while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
  }
  worker.pid = -1;
  if (WIFSIGNALED(status) && !worker.queue.empty()) {
    Slot& slot = slotOf(run, worker.queue.front());
    worker.queue.pop_front();
    slot.own = true;
    slot.trailer = RecordTrailer();
    slot.trailer.status = 128 + WTERMSIG(status);
    slot.trailer.result = static_cast<int32_t>(RunResult::CRASHED);
    finishSlot(run, slot);
  }
  run.retry.insert(run.retry.begin(), worker.queue.begin(), worker.queue.end());
  worker.queue.clear();
  worker.buffer.clear();
}

void readResults(CollectionRun& run, Worker& worker) {
  char buffer[65536];
  ssize_t got = read(worker.resultFd, buffer, sizeof buffer);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
    return;
  }
  if (got <= 0) {
    endWorker(run, worker);
    return;
  }
  worker.buffer.append(buffer, static_cast<std::size_t>(got));
  takeFrames(run, worker);
}

// A name for a worker: its place in the order (8 bytes), its length (4 bytes), its bytes.
bool sendJob(Worker& worker, uint64_t sequence, const std::string& name) {
  std::string job(sizeof sequence + sizeof(uint32_t), '\0');
  uint32_t length = static_cast<uint32_t>(name.size());
  std::memcpy(&job[0], &sequence, sizeof sequence);
  std::memcpy(&job[sizeof sequence], &length, sizeof length);
  job += name;
  return writeFully(worker.jobFd, job.data(), job.size());
}

Worker* leastBusyWorker(CollectionRun& run) {
  Worker* best = nullptr;
  for (Worker& w : run.workers) {
    if (w.pid > 0 && w.queue.size() < QUEUE_DEPTH &&
        (best == nullptr || w.queue.size() < best->queue.size())) {
      best = &w;
    }
  }
  return best;
}

// Keeps as many workers as there is work for; a worker that ended is replaced.
void keepWorkers(CollectionRun& run) {
  bool workLeft = !run.namesEnded || !run.retry.empty();
  if (!workLeft) {
    return;
  }
  for (Worker& w : run.workers) {
    if (w.pid <= 0) {
      startWorker(run, w);
    }
  }
  while (run.workers.size() < run.workerLimit) {
    run.workers.emplace_back();
    if (!startWorker(run, run.workers.back())) {
      run.workers.pop_back();
      run.workerLimit = std::max<std::size_t>(run.workers.size(), 1);  // out of processes or files
      break;
    }
  }
}

// Gives names to workers with room, keeping the window of waiting records bounded.
void dispatch(CollectionRun& run) {
  const std::size_t windowLimit = WINDOW_PER_WORKER * run.workerLimit;
  for (;;) {
    Worker* worker = leastBusyWorker(run);
    if (worker == nullptr) {
      return;
    }
    uint64_t sequence;
    if (!run.retry.empty()) {
      sequence = run.retry.front();
      run.retry.pop_front();
    } else {
      if (run.namesEnded || run.window.size() >= windowLimit) {
        return;
      }
      std::string name;
      NameStatus status = nextName(run.names, name);
      if (status == NameStatus::END) {
        run.namesEnded = true;
        run.progress.total = run.names.produced;
        return;
      }
      if (status == NameStatus::WAIT) {
        return;
      }
      sequence = run.nextSequence++;
      run.window.emplace_back();
      run.window.back().path = name;
      if (name.size() >= PATH_MAX) {  // no file can have it: the collection says so itself
        Slot& slot = run.window.back();
        slot.own = true;
        slot.trailer.status = 1;
        slot.trailer.result = static_cast<int32_t>(RunResult::CANNOT_OPEN);
        finishSlot(run, slot);
        continue;
      }
    }
    if (sendJob(*worker, sequence, slotOf(run, sequence).path)) {
      worker->queue.push_back(sequence);
    } else {
      run.retry.push_front(sequence);  // the worker has gone; its end is read with its results
      return;
    }
  }
}

// Every record whose earlier ones are all out, written whole.
void writeReady(CollectionRun& run) {
  std::string out;
  while (!run.window.empty() && run.window.front().done) {
    Slot& slot = run.window.front();
    if (!slot.own) {
      out += slot.bytes;
    } else {
      // The collection's own records go through the report layer; stdout holds nothing else now.
      std::fflush(stdout);
      if (!writeFully(STDOUT_FILENO, out.data(), out.size())) {
        run.outputFailed = true;
        return;
      }
      out.clear();
      reportCollectionRecord(slot.path, slot.trailer.status,
                             static_cast<RunResult>(slot.trailer.result));
      if (std::fflush(stdout) != 0) {
        run.outputFailed = true;
        return;
      }
    }
    run.window.pop_front();
    ++run.base;
  }
  if (!out.empty() && !writeFully(STDOUT_FILENO, out.data(), out.size())) {
    run.outputFailed = true;
  }
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void drawProgress(CollectionRun& run) {
  if (!run.showProgress) {
    return;
  }
  auto now = std::chrono::steady_clock::now();
  if (now - run.lastDrawn < PROGRESS_INTERVAL) {
    return;
  }
  run.lastDrawn = now;
  run.progress.elapsedSeconds = secondsSince(run.start);
  reportProgress(run.progress);
}

// Ends every keeper, each with its worker, and waits for them all.
void stopWorkers(CollectionRun& run) {
  for (Worker& w : run.workers) {
    if (w.pid > 0) {
      kill(w.pid, SIGTERM);
      close(w.jobFd);
      close(w.resultFd);
    }
  }
  for (Worker& w : run.workers) {
    if (w.pid > 0) {
      while (waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      w.pid = -1;
    }
  }
}

unsigned workerCount(const Collection& request) {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  unsigned wanted = request.jobs != 0 ? request.jobs : cpus > 0 ? static_cast<unsigned>(cpus) : 1;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    // Each worker holds two pipe ends here; a few are kept for the list and the standard three.
    rlim_t room = files.rlim_cur > 16 ? (files.rlim_cur - 16) / 2 : 1;
    wanted = static_cast<unsigned>(std::min<rlim_t>(wanted, std::max<rlim_t>(room, 1)));
  }
  return wanted;
}

}  // namespace

int runCollection(const Collection& request) {
  CollectionRun run;
  run.names.request = &request;
  if (request.files0From != nullptr) {
    run.names.listFd = std::strcmp(request.files0From, "-") == 0
                           ? STDIN_FILENO
                           : open(request.files0From, O_RDONLY | O_CLOEXEC);
    if (run.names.listFd < 0) {
      reportCollectionRecord(request.files0From, 1, RunResult::CANNOT_OPEN);  // the list itself
      return 1;
    }
  }
  if (request.files0From == nullptr && !request.recursive) {
    run.progress.total = static_cast<uint64_t>(request.pathCount);
  }
  run.workerLimit = workerCount(request);
  run.showProgress = request.progress && errorsOnTerminal();
  run.start = std::chrono::steady_clock::now();
  std::fflush(stdout);

  struct sigaction stop {};
  stop.sa_handler = noteStopSignal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signal, &stop, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);  // a reader that has gone shows as a failed write

  std::vector<pollfd> fds;
  while (stopSignal == 0) {
    // Out first, making room in the window for the names dispatched; out again after, for the
    // records the collection gave itself while dispatching.
    keepWorkers(run);
    writeReady(run);
    dispatch(run);
    writeReady(run);
    drawProgress(run);
    if (run.outputFailed) {
      break;
    }
    bool busy = false;
    for (const Worker& w : run.workers) {
      busy = busy || (w.pid > 0 && !w.queue.empty());
    }
    if (!busy && run.namesEnded && run.retry.empty() && run.window.empty()) {
      break;
    }
    fds.clear();
    for (const Worker& w : run.workers) {
      if (w.pid > 0) {
        fds.push_back(pollfd{w.resultFd, POLLIN, 0});
      }
    }
    bool waitingForList = !run.namesEnded && run.names.listFd >= 0 && run.names.walk.empty();
    if (waitingForList) {
      fds.push_back(pollfd{run.names.listFd, POLLIN, 0});
    }
    int timeout = run.showProgress ? static_cast<int>(PROGRESS_INTERVAL.count()) : -1;
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      break;
    }
    if (stopSignal != 0) {
      break;  // no record after the signal: those out are whole
    }
    for (const pollfd& ready : fds) {
      if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0 || ready.fd == run.names.listFd) {
        continue;
      }
      for (Worker& w : run.workers) {
        if (w.pid > 0 && w.resultFd == ready.fd) {
          readResults(run, w);
        }
      }
    }
  }
  stopWorkers(run);
  if (stopSignal != 0) {
    std::signal(stopSignal, SIG_DFL);
    std::raise(stopSignal);  // ends as the signal would have ended it
  }
  if (run.outputFailed) {
    return 1;
  }
  if (run.showProgress) {
    run.progress.elapsedSeconds = secondsSince(run.start);
    reportSummary(run.progress);
  }
  return run.allGood ? 0 : 1;
}
