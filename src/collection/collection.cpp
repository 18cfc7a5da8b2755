#include "collection/collection.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "collection/names.h"
#include "collection/ordered_output.h"
#include "collection/worker_pool.h"
#include "report/messages.h"
#include "report/status_line.h"

namespace {

// Names sent to a worker ahead of the one it is reading, so that it never waits for the next.
// A worker is topped up once it is down to half of them, so that names go a batch at a time.
constexpr std::size_t QUEUE_DEPTH = 16;
// Records held for the order, at most, per worker: a slow file holds back only so many others.
constexpr std::size_t WINDOW_PER_WORKER = 64;
// Bytes of records held behind the head, and of whole records waiting for standard output, past
// which no more is read from the workers than the head's record.
constexpr std::size_t HELD_BYTES_MAX = 8u << 20;
constexpr std::size_t PENDING_BYTES_MAX = 1u << 20;
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);  // ten redraws a second at most
// Names counted ahead between two looks at the workers, while the progress line is shown.
constexpr std::size_t COUNT_AHEAD_STEP = 4096;

// SIGINT, SIGTERM or SIGHUP met: noted by the handler, acted on after ppoll.
volatile std::sig_atomic_t stopSignal = 0;

void noteStopSignal(int signal) {
  stopSignal = signal;
}

// A name with a place in the order that a worker has yet to give a record for.
struct InFlight {
  std::string path;
  bool found = false;
};

struct CollectionRun {
  const Collection* request = nullptr;
  const Terminal* terminal = nullptr;
  NameSource names;
  bool namesEnded = false;
  bool haveReady = false;  // a name taken from the source, not yet given a place
  Name ready;
  std::vector<Worker> workers;
  std::size_t workerLimit = 1;
  int workerError = 0;  // errno of the last worker that could not be started
  WorkerSetup setup;
  std::map<uint64_t, InFlight> inFlight;
  std::deque<uint64_t> retry;  // names sent to a worker that died before reading them
  OrderedOutput out;
  std::vector<EndedRecord> ended;
  CollectionProgress progress;
  bool showProgress = false;
  // For the progress line's total: the same names counted ahead of those given out (a second walk
  // of the directories, a second read of a list that is a regular file), since names are taken
  // only as the window has room and their end would come with the last of them.
  NameSource ahead;
  bool countingAhead = false;
  StatusLine statusLine;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point lastDrawn;
  bool allGood = true;  // every record so far has status 0
};

std::size_t liveWorkers(const CollectionRun& run) {
  std::size_t n = 0;
  for (const Worker& w : run.workers) {
    n += w.pid > 0 ? 1 : 0;
  }
  return n;
}

void countRecord(CollectionRun& run, const RecordEnd& end, const std::string& path) {
  ++run.progress.done;
  if (end.result >= 0 && end.result < RUN_RESULT_COUNT) {
    ++run.progress.counts[end.result];
  }
  if (end.estimated != 0 && run.showProgress) {
    countEstimate(run.progress, end.seconds, path);
  }
  if (end.status != 0) {
    run.allGood = false;
  }
}

// A record no worker wrote: a name no file can have, or a run that died.
void putOwnRecord(CollectionRun& run, uint64_t sequence, const std::string& path,
                  const FileResult& result) {
  char* bytes = nullptr;
  std::size_t size = 0;
  std::FILE* record = open_memstream(&bytes, &size);
  if (record == nullptr) {
    throw std::bad_alloc();
  }
  writeRecord(run.request->form, path, result, run.terminal->terminal, record);
  std::fclose(record);
  addRecordBytes(run.out, sequence, bytes, size);
  std::free(bytes);
  finishRecord(run.out, sequence);
  RecordEnd end;
  end.status = exitStatus(result);
  end.result = static_cast<int32_t>(result.result);
  countRecord(run, end, path);
}

void takeEnded(CollectionRun& run) {
  for (const EndedRecord& e : run.ended) {
    if (e.record) {
      auto name = run.inFlight.find(e.sequence);
      countRecord(run, e.end, name != run.inFlight.end() ? name->second.path : std::string());
    }
    if (e.nameDone) {
      run.inFlight.erase(e.sequence);
    }
  }
  run.ended.clear();
}

// A worker has ended: the name it was reading gets a crashed record, with 128 plus the signal
// that ended it as its status; the names it had not begun go to another worker.
void replaceWorker(CollectionRun& run, Worker& worker, bool broken) {
  int status = endWorker(worker, broken);
  std::deque<uint64_t> queue;
  queue.swap(worker.queue);
  if (queue.empty()) {
    return;
  }
  uint64_t reading = queue.front();
  queue.pop_front();
  FileResult crashed;
  crashed.result = RunResult::CRASHED;
  crashed.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  dropRecordBytes(run.out, reading);
  auto it = run.inFlight.find(reading);
  putOwnRecord(run, reading, it->second.path, crashed);
  run.inFlight.erase(it);
  run.retry.insert(run.retry.begin(), queue.begin(), queue.end());
}

// The worker with the fewest names; null when every one holds more than half of QUEUE_DEPTH.
Worker* leastBusyWorker(CollectionRun& run) {
  Worker* best = nullptr;
  for (Worker& w : run.workers) {
    if (w.pid > 0 && w.queue.size() <= QUEUE_DEPTH / 2 &&
        (best == nullptr || w.queue.size() < best->queue.size())) {
      best = &w;
    }
  }
  return best;
}

// A worker for the next name: an idle one, else a new one while there are fewer than the limit
// (so never more workers than names) and mayStart, else the least busy.
Worker* workerForName(CollectionRun& run, bool mayStart) {
  Worker* best = leastBusyWorker(run);
  if ((best != nullptr && best->queue.empty()) || liveWorkers(run) >= run.workerLimit ||
      (!mayStart && best != nullptr)) {
    return best;
  }
  std::size_t index = 0;
  while (index < run.workers.size() && run.workers[index].pid > 0) {
    ++index;
  }
  if (index == run.workers.size()) {
    run.workers.emplace_back();
  }
  int error = startWorker(run.workers, index, run.setup);
  if (error != 0) {
    // Out of processes or descriptors: the pool goes on with the workers it has.
    run.workerError = error;
    run.workerLimit = liveWorkers(run);
    return leastBusyWorker(run);  // the vector may have moved
  }
  return &run.workers[index];
}

bool windowHasRoom(const CollectionRun& run) {
  return run.out.window.size() < WINDOW_PER_WORKER * std::max<std::size_t>(run.workerLimit, 1) &&
         run.out.heldBytes < HELD_BYTES_MAX && pendingBytes(run.out) < PENDING_BYTES_MAX;
}

// Takes the next name from the source into run.ready; false when there is none now.
bool takeName(CollectionRun& run) {
  for (;;) {
    if (run.haveReady) {
      return true;
    }
    if (run.namesEnded || !windowHasRoom(run)) {
      return false;
    }
    NameStatus status = nextName(run.names, run.ready);
    switch (status) {
      case NameStatus::WAIT:
        return false;
      case NameStatus::END:
      case NameStatus::LIST_ERROR:  // names.listError says so at the end
        run.namesEnded = true;
        // An archive's members are counted as they come: their number is not known before.
        run.progress.total = run.request->archives ? 0 : run.names.produced;
        return false;
      case NameStatus::NAME:
        break;
    }
    if (!run.ready.found && run.ready.path.size() >= PATH_MAX) {
      // No file can have a name given this long: its record says so without a worker, as the run
      // of the file alone would.
      FileResult cannotOpen;
      cannotOpen.result = RunResult::CANNOT_OPEN;
      putOwnRecord(run, addSlot(run.out), run.ready.path, cannotOpen);
      continue;
    }
    run.haveReady = true;
  }
}

// The next name to send to worker: one to send again first, else the one taken from the source.
void sendNext(CollectionRun& run, Worker& worker) {
  uint64_t sequence;
  if (!run.retry.empty()) {
    sequence = run.retry.front();
    run.retry.pop_front();
  } else {
    sequence = addSlot(run.out);
    run.inFlight[sequence] = InFlight{run.ready.path, run.ready.found};
    run.haveReady = false;
  }
  const InFlight& name = run.inFlight[sequence];
  sendJob(worker, sequence, name.found ? JOB_FOUND : JOB_GIVEN, name.path);
}

// Gives names to workers: those to send again first, then new ones while the window has room.
// Until every worker has started each new one gets a single name; after that a worker is filled
// up to QUEUE_DEPTH at once. False when no worker can be had at all.
bool dispatch(CollectionRun& run) {
  // One new worker a round at most: a run of quick files is read by the workers it has before
  // more are forked, and -j 4096 forks only as many as the files keep busy.
  bool mayStart = true;
  for (;;) {
    if (run.retry.empty() && !takeName(run)) {
      return true;
    }
    const std::size_t before = liveWorkers(run);
    Worker* worker = workerForName(run, mayStart);
    if (worker == nullptr) {
      return liveWorkers(run) > 0;
    }
    mayStart = mayStart && liveWorkers(run) == before;
    const bool fill = liveWorkers(run) >= run.workerLimit;
    do {
      sendNext(run, *worker);
    } while (fill && worker->queue.size() < QUEUE_DEPTH && (!run.retry.empty() || takeName(run)));
    flushJobs(*worker);
  }
}

// The worker holding the name whose record is at the head of the order; null when none does (it
// waits to be sent again).
const Worker* headHolder(const CollectionRun& run) {
  const uint64_t head = run.out.base;
  for (const Worker& w : run.workers) {
    if (w.pid > 0 && std::find(w.queue.begin(), w.queue.end(), head) != w.queue.end()) {
      return &w;
    }
  }
  return nullptr;
}

// Whether to read a worker's results now. The worker reading the record at the head is read while
// standard output takes what is whole; the others only while the window has room for what they
// write. When no worker holds the head, every one is read, so that the head gets a worker.
bool worthReading(const CollectionRun& run, const Worker& worker, const Worker* holder) {
  if (pendingBytes(run.out) >= PENDING_BYTES_MAX) {
    return false;
  }
  return run.out.heldBytes < HELD_BYTES_MAX || holder == nullptr || holder == &worker;
}

// Starts counting the names ahead, where a second look at them can be had: the command line's, or
// a list that is a regular file, read again through a description of its own from where it stands.
void startCountingAhead(CollectionRun& run) {
  NameSource& ahead = run.ahead;
  ahead.paths = run.names.paths;
  ahead.pathCount = run.names.pathCount;
  ahead.recursive = run.names.recursive;
  if (run.names.listFd >= 0) {
    struct stat info;
    const off_t at = lseek(run.names.listFd, 0, SEEK_CUR);
    if (fstat(run.names.listFd, &info) != 0 || !S_ISREG(info.st_mode) || at < 0) {
      return;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(run.names.listFd);
    ahead.listFd = open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (ahead.listFd < 0) {
      return;
    }
    if (lseek(ahead.listFd, at, SEEK_SET) != at) {
      close(ahead.listFd);
      ahead.listFd = -1;
      return;
    }
  }
  run.countingAhead = true;
}

void stopCountingAhead(CollectionRun& run) {
  if (run.ahead.listFd >= 0) {
    close(run.ahead.listFd);
  }
  run.ahead = NameSource();
  run.countingAhead = false;
}

// Counts up to COUNT_AHEAD_STEP names ahead; at their end the total is known.
void countAhead(CollectionRun& run) {
  if (!run.countingAhead) {
    return;
  }
  Name name;
  NameStatus status = NameStatus::NAME;
  for (std::size_t i = 0; i < COUNT_AHEAD_STEP && status == NameStatus::NAME; ++i) {
    status = nextName(run.ahead, name);
  }
  if (status == NameStatus::NAME && !run.namesEnded) {
    return;
  }
  if (status == NameStatus::END && !run.namesEnded) {
    run.progress.total = run.ahead.produced;
  }
  stopCountingAhead(run);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void drawIfDue(CollectionRun& run) {
  if (!run.showProgress) {
    return;
  }
  auto now = std::chrono::steady_clock::now();
  if (now - run.lastDrawn < PROGRESS_INTERVAL) {
    return;
  }
  run.lastDrawn = now;
  run.progress.elapsedSeconds = secondsSince(run.start);
  drawProgress(*run.terminal, run.statusLine, run.progress);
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

// Every worker ended: on a normal end by closing its job pipe (it has no name left), else by
// SIGKILL.
void endWorkers(CollectionRun& run, bool kill) {
  for (Worker& w : run.workers) {
    if (w.pid > 0) {
      close(w.jobFd);
      w.jobFd = -1;
    }
  }
  for (Worker& w : run.workers) {
    if (w.pid > 0) {
      endWorker(w, kill);
    }
  }
}

// Whole records out, every name done.
bool finished(const CollectionRun& run) {
  if (!run.namesEnded || run.haveReady || !run.retry.empty() || !run.out.window.empty() ||
      pendingBytes(run.out) > 0) {
    return false;
  }
  for (const Worker& w : run.workers) {
    if (w.pid > 0 && !w.queue.empty()) {
      return false;
    }
  }
  return true;
}

enum class LoopEnd { DONE, STOPPED, OUTPUT_FAILED, NO_WORKER };

LoopEnd runLoop(CollectionRun& run, const sigset_t& waitMask) {
  std::vector<pollfd> fds;
  std::vector<Worker*> fdWorkers;  // by place in fds; null for standard output and the list
  for (;;) {
    if (stopSignal != 0) {
      return LoopEnd::STOPPED;
    }
    // Out first, making room in the window for the names dispatched, and out again for the records
    // the collection gave itself while dispatching.
    if (!run.out.writesWait && !writeOutput(run.out)) {
      return LoopEnd::OUTPUT_FAILED;
    }
    if (!dispatch(run)) {
      return LoopEnd::NO_WORKER;
    }
    if (!run.out.writesWait && !writeOutput(run.out)) {
      return LoopEnd::OUTPUT_FAILED;
    }
    countAhead(run);
    drawIfDue(run);
    if (finished(run)) {
      return LoopEnd::DONE;
    }
    fds.clear();
    fdWorkers.clear();
    if (pendingBytes(run.out) > 0 && run.out.writesWait) {
      fds.push_back(pollfd{run.out.fd, POLLOUT, 0});
      fdWorkers.push_back(nullptr);
    }
    // Nothing to write, yet a reader that goes (| head) ends the run now, not at the next record,
    // which a long file or archive may hold back for long.
    const bool watchesReader = run.out.hasReader && pendingBytes(run.out) == 0;
    if (watchesReader) {
      fds.push_back(pollfd{run.out.fd, 0, 0});
      fdWorkers.push_back(nullptr);
    }
    if (!run.haveReady && !run.namesEnded && waitsOnList(run.names) && windowHasRoom(run)) {
      fds.push_back(pollfd{run.names.listFd, POLLIN, 0});
      fdWorkers.push_back(nullptr);
    }
    const Worker* holder = run.out.heldBytes < HELD_BYTES_MAX ? nullptr : headHolder(run);
    for (Worker& w : run.workers) {
      if (w.pid <= 0) {
        continue;
      }
      short events = 0;
      if (worthReading(run, w, holder)) {
        events |= POLLIN;
      }
      if (events != 0) {
        fds.push_back(pollfd{w.resultFd, events, 0});
        fdWorkers.push_back(&w);
      }
      if (jobsWaiting(w)) {
        fds.push_back(pollfd{w.jobFd, POLLOUT, 0});
        fdWorkers.push_back(&w);
      }
    }
    timespec interval{0, static_cast<long>(PROGRESS_INTERVAL.count()) * 1000000};
    // Nothing to wait on: the output just written has made room, so the names go on at once.
    timespec now{0, 0};
    // Signals are let in only here, so that one met at any other time ends this wait at once.
    const bool waitsOnSomething = fds.size() > (watchesReader ? 1u : 0u);
    // While names are counted ahead the loop goes on at once, counting a step each round.
    int ready = ppoll(fds.data(), fds.size(),
                      !waitsOnSomething || run.countingAhead ? &now
                      : run.showProgress                     ? &interval
                                                             : nullptr,
                      &waitMask);
    if (ready < 0) {
      continue;  // EINTR: the signal is looked at above
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      const pollfd& p = fds[i];
      if (p.revents == 0) {
        continue;
      }
      Worker* w = fdWorkers[i];
      if (w == nullptr) {
        if (p.fd == run.out.fd && p.events == 0) {
          run.out.failed = true;  // POLLERR: the reader has gone, as a write would find
          run.out.error = EPIPE;
          return LoopEnd::OUTPUT_FAILED;
        }
        if (p.fd == run.out.fd && !writeOutput(run.out)) {
          return LoopEnd::OUTPUT_FAILED;
        }
        continue;  // the list: read by the next dispatch
      }
      if (w->pid <= 0) {
        continue;  // replaced earlier in this pass
      }
      if (p.fd == w->jobFd) {
        flushJobs(*w);
        continue;
      }
      WorkerRead read = readWorker(*w, run.out, run.ended);
      takeEnded(run);
      if (read != WorkerRead::MORE) {
        replaceWorker(run, *w, read == WorkerRead::BROKEN);
      }
    }
  }
}

// Standard output was closed when the program started (it is then /dev/null opened for reading).
bool outputUnwritable() {
  int flags = fcntl(STDOUT_FILENO, F_GETFL);
  return flags < 0 || (flags & O_ACCMODE) == O_RDONLY;
}

}  // namespace

int runCollection(const Collection& request, const Terminal& terminal) {
  if (outputUnwritable()) {
    return 1;  // as a single run whose every write fails
  }
  CollectionRun run;
  run.request = &request;
  run.terminal = &terminal;
  run.names.paths = request.paths;
  run.names.pathCount = request.pathCount;
  run.names.recursive = request.recursive;
  run.names.archives = request.archives;
  StatusLine& line = run.statusLine;
  if (request.files0From != nullptr) {
    bool fromStdin = std::strcmp(request.files0From, "-") == 0;
    run.names.listFd = fromStdin ? STDIN_FILENO : open(request.files0From, O_RDONLY | O_CLOEXEC);
    if (run.names.listFd < 0) {
      printRunMessage(terminal, line, LIST_OPEN_FAILED_MESSAGE, request.files0From, errno);
      return 1;
    }
  }
  if (request.files0From == nullptr && !request.recursive && !request.archives) {
    run.progress.total = static_cast<uint64_t>(request.pathCount);
  }
  run.setup.form = request.form;
  run.setup.onTerminal = terminal.terminal;
  run.setup.md5 = request.md5;
  run.setup.archives = request.archives;
  run.setup.listFd = run.names.listFd;
  run.workerLimit = workerCount(request);
  run.setup.jobs = static_cast<unsigned>(run.workerLimit);
  run.showProgress = request.progress && terminal.errorTerminal && !terminal.sameTerminal;
  if (run.showProgress && run.progress.total == 0 && !request.archives) {
    startCountingAhead(run);
  }
  run.start = std::chrono::steady_clock::now();
  std::fflush(stdout);
  startOrderedOutput(run.out, STDOUT_FILENO);
  char* header = nullptr;
  std::size_t headerSize = 0;
  std::FILE* headerLine = request.header ? open_memstream(&header, &headerSize) : nullptr;
  if (headerLine != nullptr) {
    writeRecordHeader(request.form, headerLine);
    std::fclose(headerLine);
    putLeadingBytes(run.out, std::string(header, headerSize));
    std::free(header);
  }

  // The stop signals are blocked but inside ppoll, and interrupt it (no SA_RESTART).
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&stops, signal);
  }
  sigset_t waitMask;
  sigprocmask(SIG_BLOCK, &stops, &waitMask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigdelset(&waitMask, signal);
  }
  struct sigaction stop {};
  stop.sa_handler = noteStopSignal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = 0;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signal, &stop, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);  // a reader that has gone shows as a failed write

  LoopEnd end;
  try {
    end = runLoop(run, waitMask);
  } catch (const std::bad_alloc&) {
    // The records that are whole and next in order go out, then the message; no record is made
    // for a name that was never given.
    flushWholeRecords(run.out);
    endWorkers(run, true);
    stopCountingAhead(run);
    printRunMessage(terminal, line, COLLECTION_OUT_OF_MEMORY_MESSAGE, 0);
    return 1;
  }
  endWorkers(run, end != LoopEnd::DONE);
  stopCountingAhead(run);
  switch (end) {
    case LoopEnd::STOPPED: {
      endStatusLine(line);
      std::signal(stopSignal, SIG_DFL);
      sigprocmask(SIG_UNBLOCK, &stops, nullptr);
      std::raise(stopSignal);  // ends as the signal would have ended it
      return 128 + stopSignal;
    }
    case LoopEnd::OUTPUT_FAILED:
      cutBackOutput(run.out);
      if (run.out.error != EPIPE) {  // a reader that has gone wants nothing more: quiet
        printRunMessage(terminal, line, WRITE_FAILED_MESSAGE, run.out.error);
      } else {
        endStatusLine(line);
      }
      return 1;
    case LoopEnd::NO_WORKER:
      flushWholeRecords(run.out);
      printRunMessage(terminal, line, NO_WORKER_MESSAGE, run.workerError);
      return 1;
    case LoopEnd::DONE:
      break;
  }
  if (run.showProgress) {
    run.progress.elapsedSeconds = secondsSince(run.start);
    printSummary(terminal, line, run.progress);
  }
  if (run.names.listError != 0) {
    printRunMessage(terminal, line, LIST_READ_FAILED_MESSAGE, request.files0From,
                    run.names.listError);
    return 1;
  }
  return run.allGood ? 0 : 1;
}
