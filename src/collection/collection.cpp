#include "collection/collection.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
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
#include <ctime>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "collection/names.h"
#include "collection/ordered_output.h"
#include "collection/unix_io.h"
#include "collection/worker_pool.h"
#include "report/messages.h"
#include "report/status_line.h"

namespace {

// Records held for the order, at most: so many, and WINDOW_PER_WORKER a worker where there are
// more workers, so that the quick files between slow ones keep every worker busy and the slow
// ones further on are begun while the first is read (a slot costs some 50 bytes beside the
// record's own, which HELD_BYTES_MAX bounds).
constexpr std::size_t WINDOW_RECORDS = 16384;
constexpr std::size_t WINDOW_PER_WORKER = 64;
// Bytes of records held behind the head, and of whole records waiting for standard output, past
// which no more is read from the workers than the head's record.
constexpr std::size_t HELD_BYTES_MAX = 8u << 20;
constexpr std::size_t PENDING_BYTES_MAX = 1u << 20;
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);  // ten redraws a second at most
// Names counted ahead between two looks at the workers, while the progress line is shown.
constexpr std::size_t COUNT_AHEAD_STEP = 4096;
// After a stop signal, the record a pipe or a terminal has part of is finished while its reader
// takes bytes; a reader that takes none for this long is left as it is.
constexpr auto STOP_DRAIN_STALL = std::chrono::seconds(1);
// A worker killed by a stop signal is taken for the group's Ctrl-C when the collection's own
// stop signal comes within this long; else it is a worker killed alone, and crashed.
constexpr auto GROUP_SIGNAL_WAIT = std::chrono::milliseconds(50);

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
  NameClaims claims;  // which worker may begin each name
  sigset_t stops;     // SIGINT, SIGTERM and SIGHUP, blocked but inside ppoll
  std::size_t workerLimit = 1;
  std::string workerError;  // why the last worker that could not be started failed
  WorkerSetup setup;
  std::map<uint64_t, InFlight> inFlight;
  std::deque<uint64_t> retry;  // names sent to a worker that died before reading them
  OrderedOutput out;
  std::vector<EndedRecord> ended;
  std::unique_ptr<PoolBuffers> buffers;  // made as the loop begins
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
    n += w.process.running() ? 1 : 0;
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

// A memory stream's writes, kept in a string: a write that finds no memory fails, and the
// stream's error flag says so (open_memstream drops such bytes and reports nothing).
ssize_t appendRecordBytes(void* cookie, const char* data, std::size_t size) {
  try {
    static_cast<std::string*>(cookie)->append(data, size);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return static_cast<ssize_t>(size);
}

// A record no worker wrote: a name no file can have, or a run that died.
void putOwnRecord(CollectionRun& run, uint64_t sequence, const std::string& path,
                  const FileResult& result) {
  std::string bytes;
  cookie_io_functions_t io{};
  io.write = appendRecordBytes;
  std::FILE* record = fopencookie(&bytes, "w", io);
  if (record == nullptr) {
    throw std::bad_alloc();
  }
  writeRecord(run.request->form, path, result, run.terminal->terminal, record);
  // A record cut short never goes out as whole: the run ends as out of memory.
  const bool whole = std::fflush(record) == 0 && std::ferror(record) == 0;
  std::fclose(record);
  if (!whole) {
    throw std::bad_alloc();
  }
  addRecordBytes(run.out, sequence, bytes.data(), bytes.size());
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

timespec timespecOf(std::chrono::nanoseconds span) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  return timespec{static_cast<time_t>(seconds.count()),
                  static_cast<long>((span - seconds).count())};
}

// Takes a stop signal that has come, waiting for it up to wait: false when none came.
bool takeStopSignal(const CollectionRun& run, std::chrono::nanoseconds wait) {
  const timespec until = timespecOf(wait);
  const int signal = takeSignal(run.stops, until);
  if (signal <= 0) {
    return false;
  }
  stopSignal = signal;
  return true;
}

bool isStopSignal(int signal) {
  return signal == SIGINT || signal == SIGTERM || signal == SIGHUP;
}

// A worker has ended: the name it was reading, the last it began, gets a crashed record, with 128
// plus the signal that ended it as its status; the names it had not begun go to another worker,
// and so do those it had read whole but whose records had not yet come (a worker gathers the
// records of small files, and with --md5 keeps them until their digests are made together). A
// worker that a Ctrl-C or a `kill` of the whole group ended is part of the stop: stopSignal is
// set, and no record is made. A name moved from it is read by the worker it went to.
void replaceWorker(CollectionRun& run, Worker& worker, bool broken) {
  int status = endWorker(worker, broken);
  const std::size_t readingAt = lastBegun(worker, run.claims);  // the worker is gone: they stay
  std::deque<SentName> queue;
  queue.swap(worker.queue);
  worker.held = 0;
  if (queue.empty()) {
    return;
  }
  // The kernel signals the whole group before the worker can be reaped, so the collection's own
  // signal is pending by now; the short wait covers a sender that signals the workers first.
  if (WIFSIGNALED(status) && isStopSignal(WTERMSIG(status)) &&
      takeStopSignal(run, GROUP_SIGNAL_WAIT)) {
    return;
  }
  const SentName reading = queue[readingAt];
  queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(readingAt));
  if (!reading.moved) {
    FileResult crashed;
    crashed.result = RunResult::CRASHED;
    crashed.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    dropRecordBytes(run.out, reading.sequence);
    auto it = run.inFlight.find(reading.sequence);
    putOwnRecord(run, reading.sequence, it->second.path, crashed);
    run.inFlight.erase(it);
  }
  std::size_t at = 0;
  for (const SentName& waiting : queue) {
    if (!waiting.moved) {
      run.retry.insert(run.retry.begin() + static_cast<std::ptrdiff_t>(at++), waiting.sequence);
    }
  }
}

// A worker that has been reading its front for SLOW_FILE or longer: the names behind it may go
// to another.
bool isStuck(const Worker& w, std::chrono::steady_clock::time_point now) {
  return w.process.running() && !w.queue.empty() && now - w.frontSince >= SLOW_FILE;
}

// Whether names wait behind the worker's front.
bool holdsWaitingNames(const Worker& w) {
  return w.held > (w.queue.empty() || w.queue.front().moved ? 0u : 1u);
}

// Whether a worker takes more names now: not stuck, and holding at most half its depth, so that
// names go a batch at a time.
bool hasRoom(const Worker& w, std::chrono::steady_clock::time_point now) {
  return w.process.running() && !isStuck(w, now) && w.held <= w.depth / 2 && w.held < w.depth;
}

// A worker that takes names now, the one holding fewest; else, while there are fewer than the
// limit and mayStart, a new one (one a round, so that quick files are read by the workers there
// are before more are forked). Null when there is none.
Worker* freeWorker(CollectionRun& run, std::chrono::steady_clock::time_point now, bool& mayStart) {
  Worker* best = nullptr;
  for (Worker& w : run.workers) {
    if (hasRoom(w, now) && (best == nullptr || w.held < best->held)) {
      best = &w;
    }
  }
  if ((best != nullptr && best->held == 0) || !mayStart || liveWorkers(run) >= run.workerLimit) {
    return best;
  }
  std::size_t index = 0;
  while (index < run.workers.size() && run.workers[index].process.running()) {
    ++index;
  }
  if (index == run.workers.size()) {
    run.workers.emplace_back();
  }
  mayStart = false;
  if (!startWorker(run.workers, index, run.setup, run.claims, *run.buffers, &run.workerError)) {
    // Out of processes or descriptors: the pool goes on with the workers it has.
    run.workerLimit = liveWorkers(run);
    return freeWorker(run, now, mayStart);  // the vector may have moved
  }
  return &run.workers[index];
}

// Records the window may hold, and so names in flight at once.
std::size_t windowRecords(std::size_t workerLimit) {
  return std::max(WINDOW_RECORDS, WINDOW_PER_WORKER * std::max<std::size_t>(workerLimit, 1));
}

bool windowHasRoom(const CollectionRun& run) {
  return run.out.window.size() < windowRecords(run.workerLimit) &&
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
  sendJob(worker, run.claims, sequence, name.found ? JOB_FOUND : JOB_GIVEN, name.path);
}

// The names waiting behind the slow worker at index, earliest first, to workers that are free,
// each taken back from the slow one.
void moveFromStuck(CollectionRun& run, std::size_t index, std::chrono::steady_clock::time_point now,
                   bool& mayStart) {
  for (std::size_t k = 1; isStuck(run.workers[index], now) && k < run.workers[index].queue.size();
       ++k) {
    if (run.workers[index].queue[k].moved) {
      continue;
    }
    Worker* to = freeWorker(run, now, mayStart);
    if (to == nullptr) {
      break;
    }
    Worker& slow = run.workers[index];  // after freeWorker, which may move the vector
    const uint64_t sequence = slow.queue[k].sequence;
    if (!cancelJob(slow, run.claims, k, to->place)) {
      // The worker has begun it: it is past its front, whose records wait unread in its pipe
      // (standard output is behind). It is taken for busy from now on, not for stuck.
      slow.frontSince = now;
      continue;
    }
    flushJobs(slow);
    const InFlight& name = run.inFlight[sequence];
    sendJob(*to, run.claims, sequence, name.found ? JOB_FOUND : JOB_GIVEN, name.path);
    flushJobs(*to);
  }
}

// Gives names to workers. First the names waiting behind a slow file, earliest first, go to
// workers that are free, each taken back from the slow one; then the names to send again, then
// new ones while the window has room, each worker filled up to its depth. False when no worker
// can be had at all.
bool dispatch(CollectionRun& run) {
  const auto now = std::chrono::steady_clock::now();
  bool mayStart = true;
  for (std::size_t i = 0; i < run.workers.size(); ++i) {
    moveFromStuck(run, i, now, mayStart);
  }
  for (;;) {
    if (run.retry.empty() && !takeName(run)) {
      return true;
    }
    Worker* worker = freeWorker(run, now, mayStart);
    if (worker == nullptr) {
      return liveWorkers(run) > 0;  // the name waits for a worker that is free
    }
    do {
      sendNext(run, *worker);
    } while (worker->held < worker->depth && (!run.retry.empty() || takeName(run)));
    flushJobs(*worker);
  }
}

// How long the next ppoll may sleep before the pool wants another round, when it does: not at
// all while names wait and another worker may be started, or names wait behind a slow file and
// another worker could take them; else until a worker holding names behind its front will have
// been at it for SLOW_FILE, while another could take them.
std::optional<std::chrono::nanoseconds> nextRound(const CollectionRun& run) {
  const auto now = std::chrono::steady_clock::now();
  const bool mayGrow = liveWorkers(run) < run.workerLimit;
  bool waiting = run.haveReady || !run.retry.empty();
  bool stuckWithNames = false;  // a worker stuck with names behind its front
  bool roomSomewhere = mayGrow;
  std::optional<std::chrono::steady_clock::time_point> due;
  // While standard output is behind no worker is read: none is seen to go on, so none is stuck.
  const bool workersRead = pendingBytes(run.out) < PENDING_BYTES_MAX;
  for (const Worker& w : run.workers) {
    if (!w.process.running()) {
      continue;
    }
    roomSomewhere = roomSomewhere || hasRoom(w, now);
    if (!workersRead || !holdsWaitingNames(w)) {
      continue;
    }
    if (isStuck(w, now)) {
      stuckWithNames = true;
    } else if (!due || w.frontSince + SLOW_FILE < *due) {
      due = w.frontSince + SLOW_FILE;
    }
  }
  if ((waiting && mayGrow) || (stuckWithNames && roomSomewhere)) {
    return std::chrono::nanoseconds(0);
  }
  if (due && roomSomewhere) {
    return std::max(std::chrono::nanoseconds(0),
                    std::chrono::duration_cast<std::chrono::nanoseconds>(*due - now));
  }
  return std::nullopt;
}

// The worker holding the name whose record is at the head of the order; null when none does (it
// waits to be sent again).
const Worker* headHolder(const CollectionRun& run) {
  const uint64_t head = run.out.base;
  for (const Worker& w : run.workers) {
    for (const SentName& sent : w.queue) {
      if (w.process.running() && sent.sequence == head && !sent.moved) {
        return &w;
      }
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

// The CPUs the process may run on, as nproc counts them (under `taskset -c 0,1`, 2); those
// online when the mask cannot be had.
unsigned usableCpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&mask));
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

unsigned workerCount(const Collection& request) {
  unsigned wanted = request.jobs != 0 ? request.jobs : usableCpus();
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    // Each worker holds two pipe ends here; a few are kept for the list and the standard three.
    rlim_t room = files.rlim_cur > 16 ? (files.rlim_cur - 16) / 2 : 1;
    wanted = static_cast<unsigned>(std::min<rlim_t>(wanted, std::max<rlim_t>(room, 1)));
  }
  return static_cast<unsigned>(std::min<std::size_t>(wanted, CLAIM_WORKERS_MAX));
}

// Every worker ended: on a normal end by closing its job pipe (it has no name left), else by
// SIGKILL.
void endWorkers(CollectionRun& run, bool kill) {
  for (Worker& w : run.workers) {
    if (w.process.running()) {
      closeJobs(w);
    }
  }
  for (Worker& w : run.workers) {
    if (w.process.running()) {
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
    if (w.process.running() && !w.queue.empty()) {
      return false;
    }
  }
  return true;
}

enum class LoopEnd { DONE, STOPPED, OUTPUT_FAILED, NO_WORKER };

// The descriptors a round waits on, and the worker of each (null for standard output and the
// list).
struct Watched {
  std::vector<pollfd> fds;
  std::vector<Worker*> workers;
  bool reader = false;  // standard output's reader is watched, with nothing to write
};

void watch(Watched& watched, int fd, short events, Worker* worker) {
  watched.fds.push_back(pollfd{fd, events, 0});
  watched.workers.push_back(worker);
}

// What the next wait is for: standard output, the list, the workers' results and job pipes.
void chooseWatched(CollectionRun& run, Watched& watched) {
  watched.fds.clear();
  watched.workers.clear();
  if (pendingBytes(run.out) > 0 && run.out.writesWait) {
    watch(watched, run.out.fd, POLLOUT, nullptr);
  }
  // Nothing to write, yet a reader that goes (| head) ends the run now, not at the next record,
  // which a long file or archive may hold back for long.
  watched.reader = run.out.hasReader && pendingBytes(run.out) == 0;
  if (watched.reader) {
    watch(watched, run.out.fd, 0, nullptr);
  }
  if (!run.haveReady && !run.namesEnded && waitsOnList(run.names) && windowHasRoom(run)) {
    watch(watched, run.names.listFd, POLLIN, nullptr);
  }
  const Worker* holder = run.out.heldBytes < HELD_BYTES_MAX ? nullptr : headHolder(run);
  for (Worker& w : run.workers) {
    if (!w.process.running()) {
      continue;
    }
    if (worthReading(run, w, holder)) {
      watch(watched, w.resultFd, POLLIN, &w);
    }
    if (jobsWaiting(w)) {
      watch(watched, w.jobFd, POLLOUT, &w);
    }
  }
}

// Acts on the descriptors ppoll found ready: false, with end set, when the run ends.
bool takeReady(CollectionRun& run, const Watched& watched, LoopEnd& end) {
  for (std::size_t i = 0; i < watched.fds.size(); ++i) {
    const pollfd& p = watched.fds[i];
    if (p.revents == 0) {
      continue;
    }
    Worker* w = watched.workers[i];
    if (w == nullptr) {
      if (p.fd == run.out.fd && p.events == 0) {
        run.out.failed = true;  // POLLERR: the reader has gone, as a write would find
        run.out.error = EPIPE;
        end = LoopEnd::OUTPUT_FAILED;
        return false;
      }
      if (p.fd == run.out.fd && !writeOutput(run.out)) {
        end = LoopEnd::OUTPUT_FAILED;
        return false;
      }
      continue;  // the list: read by the next dispatch
    }
    if (!w->process.running()) {
      continue;  // replaced earlier in this pass
    }
    if (p.fd == w->jobFd) {
      flushJobs(*w);
      continue;
    }
    WorkerRead read = readWorker(*w, *run.buffers, run.out, run.ended);
    takeEnded(run);
    if (read != WorkerRead::MORE) {
      replaceWorker(run, *w, read == WorkerRead::BROKEN);
      if (stopSignal != 0) {
        end = LoopEnd::STOPPED;
        return false;
      }
    }
  }
  return true;
}

// How long the round may wait on what it watches; none for no end.
std::optional<std::chrono::nanoseconds> waitOf(const CollectionRun& run, const Watched& watched) {
  // Nothing to wait on: the output just written has made room, so the names go on at once.
  const bool waitsOnSomething = watched.fds.size() > (watched.reader ? 1u : 0u);
  // While names are counted ahead the loop goes on at once, counting a step each round.
  if (!waitsOnSomething || run.countingAhead) {
    return std::chrono::nanoseconds(0);
  }
  std::optional<std::chrono::nanoseconds> wait = nextRound(run);
  if (run.showProgress && (!wait || *wait > PROGRESS_INTERVAL)) {
    wait = PROGRESS_INTERVAL;
  }
  return wait;
}

LoopEnd runLoop(CollectionRun& run, const sigset_t& waitMask) {
  run.buffers.reset(new PoolBuffers);  // default-initialised: no page of it touched
  Watched watched;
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
    chooseWatched(run, watched);
    const std::optional<std::chrono::nanoseconds> wait = waitOf(run, watched);
    const timespec timeout = timespecOf(wait.value_or(std::chrono::nanoseconds(0)));
    // Signals are let in only here, so that one met at any other time ends this wait at once.
    int ready = ppoll(watched.fds.data(), watched.fds.size(), wait ? &timeout : nullptr, &waitMask);
    if (ready < 0) {
      continue;  // EINTR: the signal is looked at above
    }
    // A signal that came with ready descriptors stays pending through ppoll: it is taken now,
    // before a worker it killed is taken for one that crashed.
    if (ready > 0 && takeStopSignal(run, std::chrono::nanoseconds(0))) {
      return LoopEnd::STOPPED;
    }
    LoopEnd end = LoopEnd::DONE;
    if (!takeReady(run, watched, end)) {
      return end;
    }
  }
}

// After a stop: a regular file is cut back to its last whole record; into a pipe or a terminal
// the record that is partly out is finished while the reader takes its bytes, and nothing after
// it goes. A second stop signal, a reader that takes nothing for STOP_DRAIN_STALL or one that
// has gone leaves it as it is.
void finishAfterStop(CollectionRun& run, const sigset_t& waitMask) {
  OrderedOutput& out = run.out;
  if (out.regularFile) {
    writeOutput(out);
    cutBackOutput(out);
    return;
  }
  if (!out.writesWait || !limitToBegunRecord(out)) {
    return;
  }
  const int first = stopSignal;
  stopSignal = 0;
  auto lastTaken = std::chrono::steady_clock::now();
  while (pendingBytes(out) > 0 && stopSignal == 0) {
    const auto left = STOP_DRAIN_STALL - (std::chrono::steady_clock::now() - lastTaken);
    if (left <= std::chrono::nanoseconds(0)) {
      break;
    }
    const timespec timeout = timespecOf(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    pollfd ready{out.fd, POLLOUT, 0};
    if (ppoll(&ready, 1, &timeout, &waitMask) <= 0) {
      continue;  // a signal, or the time is up: looked at above
    }
    const uint64_t before = out.written;
    if (!writeOutput(out)) {
      break;
    }
    if (out.written > before) {
      lastTaken = std::chrono::steady_clock::now();
    }
  }
  stopSignal = first;
}

// The descriptors the caller handed the program, above 2: those open with FD_CLOEXEC clear, as
// every one that came through exec is, where the program's own are opened close-on-exec. None
// when /proc/self/fd cannot be read.
std::vector<int> callerDescriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");  // its own descriptor is close-on-exec
  if (dir == nullptr) {
    return fds;
  }
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd > INT_MAX) {
      continue;
    }
    const int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      fds.push_back(static_cast<int>(fd));
    }
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Standard input and the caller's descriptors go to every worker, so that /dev/fd/N and
// /dev/stdin name in a worker what they name in a run alone; those that are the list of names,
// or the pipe or socket of standard output, are /dev/null there.
void shareCallerDescriptors(WorkerSetup& setup, int listFd) {
  struct stat list;
  struct stat output;
  const bool haveList = listFd >= 0 && fstat(listFd, &list) == 0;
  const bool outputPipe =
      fstat(STDOUT_FILENO, &output) == 0 && (S_ISFIFO(output.st_mode) || S_ISSOCK(output.st_mode));
  std::vector<int> given = callerDescriptors();
  given.insert(given.begin(), STDIN_FILENO);
  for (int fd : given) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
      continue;
    }
    if ((haveList && sameFile(info, list)) || (outputPipe && sameFile(info, output))) {
      setup.silenced.push_back(fd);
    } else {
      setup.inherited.push_back(fd);
    }
  }
}

// Standard output was closed when the program started (it is then /dev/null opened for reading).
bool outputUnwritable() {
  int flags = fcntl(STDOUT_FILENO, F_GETFL);
  return flags < 0 || (flags & O_ACCMODE) == O_RDONLY;
}

// The run's workers, progress and output, as the request asks; the TSV and CSV header line first.
void startRun(CollectionRun& run, const Collection& request, const Terminal& terminal) {
  if (request.files0From == nullptr && !request.recursive && !request.archives) {
    run.progress.total = static_cast<uint64_t>(request.pathCount);
  }
  run.setup.form = request.form;
  run.setup.onTerminal = terminal.terminal;
  run.setup.md5 = request.md5;
  run.setup.archives = request.archives;
  run.setup.listFd = run.names.listFd;
  shareCallerDescriptors(run.setup, run.names.listFd);
  run.workerLimit = workerCount(request);
  run.setup.jobs = static_cast<unsigned>(run.workerLimit);
  // A window's worth of words, so that the names in flight never share one; without them every
  // name stays with the worker it was sent to.
  openNameClaims(run.claims, windowRecords(run.workerLimit));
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
}

// The stop signals are blocked but inside ppoll, and interrupt it (no SA_RESTART). One the caller
// left ignored (nohup, a script's background job) stays ignored, in the workers too, as in a run
// of one file. waitMask is the mask ppoll lets them in with.
void catchStopSignals(CollectionRun& run, sigset_t& waitMask) {
  sigset_t& stops = run.stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction given {};
    if (sigaction(signal, nullptr, &given) == 0 && given.sa_handler != SIG_IGN) {
      sigaddset(&stops, signal);
    }
  }
  sigprocmask(SIG_BLOCK, &stops, &waitMask);
  struct sigaction stop {};
  stop.sa_handler = noteStopSignal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = 0;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&stops, signal) == 1) {
      sigdelset(&waitMask, signal);
      sigaction(signal, &stop, nullptr);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);  // a reader that has gone shows as a failed write
  std::signal(SIGXFSZ, SIG_IGN);  // a write past the file-size limit fails with EFBIG, likewise
  // SIGCHLD left ignored by the caller makes the kernel reap each child as it ends, and its wait
  // status (the signal that killed a worker) would be lost: the default keeps it for waitpid.
  std::signal(SIGCHLD, SIG_DFL);
}

// How the run ends after its loop: the workers ended, the message, the status. A stop signal
// ends the process by that signal.
int endRun(CollectionRun& run, LoopEnd end, const sigset_t& waitMask) {
  const Terminal& terminal = *run.terminal;
  StatusLine& line = run.statusLine;
  endWorkers(run, end != LoopEnd::DONE);
  stopCountingAhead(run);
  switch (end) {
    case LoopEnd::STOPPED: {
      finishAfterStop(run, waitMask);
      endStatusLine(line);
      std::signal(stopSignal, SIG_DFL);
      sigprocmask(SIG_UNBLOCK, &run.stops, nullptr);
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
      printRunMessage(terminal, line, NO_WORKER_MESSAGE, run.workerError.c_str());
      return 1;
    case LoopEnd::DONE:
      break;
  }
  if (run.showProgress) {
    run.progress.elapsedSeconds = secondsSince(run.start);
    printSummary(terminal, line, run.progress);
  }
  if (run.names.listError != 0) {
    printRunMessage(terminal, line, LIST_READ_FAILED_MESSAGE, run.request->files0From,
                    run.names.listError);
    return 1;
  }
  return run.allGood ? 0 : 1;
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
  startRun(run, request, terminal);
  sigset_t waitMask;
  catchStopSignals(run, waitMask);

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
  return endRun(run, end, waitMask);
}
