#include "collection/worker_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

#include "collection/child_exit.h"
#include "collection/archive_readers.h"
#include "collection/long_path.h"
#include "collection/record_stream.h"
#include "file/archive_members.h"
#include "file/read_file.h"
#include "smf/scan_events.h"

namespace {

constexpr std::size_t PIPE_READ_SIZE = 65536;  // bytes taken from a job pipe in one read
// A result pipe is asked to hold this much, so that a long record crosses in few wakeups; where
// the user's pipes are already many, the kernel keeps its own size.
constexpr int RESULT_PIPE_SIZE = 1 << 20;
constexpr std::size_t RESULT_READ_SIZE = RESULT_PIPE_SIZE;  // bytes taken from one in a read

void closePair(const int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

bool isRegularFile(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// The pipes a worker talks to the collection through, as fstat knows them.
struct OwnPipes {
  dev_t device = 0;
  ino_t job = 0;
  ino_t result = 0;
};

OwnPipes ownPipesOf(int jobFd, int resultFd) {
  OwnPipes own;
  struct stat info;
  if (fstat(jobFd, &info) == 0) {
    own.device = info.st_dev;
    own.job = info.st_ino;
  }
  if (fstat(resultFd, &info) == 0) {
    own.result = info.st_ino;
  }
  return own;
}

bool isOwnPipe(int fd, const OwnPipes& own) {
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode) && info.st_dev == own.device &&
         (info.st_ino == own.job || info.st_ino == own.result);
}

// One name read exactly as a single run reads it, its record sent back; with archives, a regular
// file that holds one gives a record for each MIDI member instead. False when the record cannot
// be sent: the collection has gone.
bool runJob(const FrameHeader& job, const std::string& name, const OwnPipes& own,
            const WorkerSetup& setup, RecordStream& stream, std::FILE* records) {
  // A name found beneath a directory may be longer than a path can be: opened a piece at a time.
  int fd = job.type == JOB_FOUND && name.size() >= PATH_MAX
               ? openLongPath(name, O_RDONLY | O_CLOEXEC)
               : open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && isOwnPipe(fd, own)) {
    // /dev/fd/N or /proc/self/fd/N of the worker's own job or result pipe, which the caller never
    // held: it cannot be opened, as a run of the name alone finds, and its bytes are never read.
    close(fd);
    fd = -1;
  }
  if (setup.archives && fd >= 0 && isRegularFile(fd)) {
    ArchiveReading reading;
    FileResult damaged;
    switch (openArchive(fd, reading, damaged)) {
      case ArchiveOpen::NOT_ARCHIVE:
        break;
      case ArchiveOpen::DAMAGED:
        close(fd);
        return sendRecord(job.sequence, name, nullptr, damaged, false, setup, stream, records);
      case ArchiveOpen::OPENED: {
        bool sent = sendArchiveRecords(job.sequence, name, reading, setup, stream, records);
        closeArchive(reading);
        close(fd);
        return sent;
      }
    }
  }
  ScanEvents quiet;
  FileResult result = readFile(openMidiDescriptor(fd), quiet, ReadOptions{setup.md5, true});
  return sendRecord(job.sequence, name, nullptr, result, false, setup, stream, records);
}

// A name the worker holds, with whether the kernel has been asked to read it ahead.
struct Job {
  FrameHeader frame;
  std::string name;
  bool looked = false;     // stat has told whether it is quick, and the kernel was asked to read it
  bool quick = false;      // a regular file of at most QUICK_FILE_BYTES
  bool cancelled = false;  // taken back by a JOB_CANCEL: answered with a JOB_DONE, not read
};

// Names a worker holds and asks the kernel to read ahead of the one it is reading, so that on a
// cold disk their reads are in flight while it reads the first: the disk, not the worker, sets
// the pace.
constexpr std::size_t READ_AHEAD = 8;

// Records of small files are gathered and sent a batch at a time: a regular file this short is
// read in well under a millisecond, so the records before it may wait for it.
constexpr off_t QUICK_FILE_BYTES = 256 * 1024;
// Records gathered wait no longer than this for more.
constexpr auto GATHER_TIME = std::chrono::milliseconds(1);

// Looks at a job before it is read: whether it is quick, and with readAhead asks the kernel to
// start reading a regular file into the page cache and returns at once. Nothing else is opened
// (a FIFO or a device is left alone: opening one can be felt at its other end).
void lookAt(Job& job, bool readAhead) {
  job.looked = true;
  struct stat info;
  if (job.name.size() >= PATH_MAX || stat(job.name.c_str(), &info) != 0 ||
      !S_ISREG(info.st_mode)) {
    return;
  }
  // A size of 0 is what procfs and tracefs give files whose reads may wait without end
  // (/proc/kmsg, trace_pipe): not quick, so the records before one never wait on it.
  job.quick = info.st_size > 0 && info.st_size <= QUICK_FILE_BYTES;
  if (!readAhead) {
    return;
  }
  int fd = open(job.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
    close(fd);
  }
}

// Takes what the job pipe holds into jobs: with wait, waits for at least one byte. False when the
// pipe has ended (the collection has no more names).
bool readJobs(int jobFd, bool wait, FrameDecoder& decoder, std::deque<Job>& jobs, Job& partial) {
  static char buffer[PIPE_READ_SIZE];
  if (wait) {
    pollfd ready{jobFd, POLLIN, 0};
    while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
  }
  ssize_t got = read(jobFd, buffer, sizeof buffer);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
    return true;
  }
  if (got <= 0) {
    return false;
  }
  const char* at = buffer;
  const char* end = buffer + got;
  for (;;) {
    FramePiece piece = nextFramePiece(decoder, at, end);
    if (piece.kind == PieceKind::NONE) {
      return true;
    }
    if (piece.kind == PieceKind::BROKEN ||
        (piece.frame.type != JOB_GIVEN && piece.frame.type != JOB_FOUND &&
         piece.frame.type != JOB_CANCEL)) {
      _exit(CHILD_BAD_FRAMES);
    }
    if (piece.frame.type == JOB_CANCEL) {
      for (Job& job : jobs) {
        job.cancelled = job.cancelled || job.frame.sequence == piece.frame.sequence;
      }
      continue;  // one already read has its record sent: the collection drops it
    }
    if (piece.kind == PieceKind::HEADER) {
      partial = Job();
      partial.frame = piece.frame;
    } else {
      partial.name.append(piece.data, piece.size);
    }
    if (piece.last) {
      jobs.push_back(std::move(partial));
    }
  }
}

uint64_t offerOf(uint64_t sequence, std::size_t place) {
  return (sequence << CLAIM_OWNER_BITS) | (place + 1);
}

// Whether the worker at place may begin the name: its offer is turned into CLAIM_BEGUN, unless
// the collection has moved it to another worker (or, long since, reused its word for another).
bool beginName(NameClaims& claims, uint64_t sequence, std::size_t place) {
  if (claims.words == nullptr) {
    return true;
  }
  uint64_t offer = offerOf(sequence, place);
  return claims.words[sequence % claims.count].compare_exchange_strong(
      offer, (sequence << CLAIM_OWNER_BITS) | CLAIM_BEGUN);
}

// The worker's life: job frames in, records out, until the job pipe ends. The records of quick
// files are gathered and sent together: before a file that may take long, once they have waited
// GATHER_TIME or fill FRAMES_GATHERED, and whenever the worker has no name left to read, so that
// a record the collection waits on never waits for long.
[[noreturn]] void workerMain(int jobFd, int resultFd, const WorkerSetup& setup, NameClaims& claims,
                             std::size_t place) {
  RecordStream stream;
  stream.fd = resultFd;
  stream.gatherNames = true;
  static char recordBuffer[RECORD_PIECE_MAX];
  std::FILE* records = openRecordStream(stream, recordBuffer);
  if (records == nullptr) {
    _exit(CHILD_CANNOT_SEND);
  }
  fcntl(jobFd, F_SETFL, O_NONBLOCK);  // names are taken as they come, waited for only when none
  if (setup.archives) {
    // Archives' names are UTF-8 on the way out: a name the archive keeps in UTF-16 (7z) or flags
    // as UTF-8 (zip, pax) comes through whole, and bytes that are no UTF-8 stay as they are.
    std::setlocale(LC_CTYPE, "C.UTF-8");
  }
  const OwnPipes own = ownPipesOf(jobFd, resultFd);
  FrameDecoder decoder;
  std::deque<Job> jobs;
  Job partial;
  auto gatheredSince = std::chrono::steady_clock::now();
  bool lastWasSlow = true;
  for (;;) {
    if (jobs.empty() && !sendFrames(stream)) {
      _exit(CHILD_CANNOT_SEND);
    }
    // The pipe is looked at while few names are held, and after a slow file, past which the
    // collection may have taken names back.
    if ((jobs.size() <= READ_AHEAD || lastWasSlow) &&
        !readJobs(jobFd, jobs.empty(), decoder, jobs, partial) && jobs.empty()) {
      _exit(CHILD_DONE);  // the collection has no more names
    }
    if (jobs.empty()) {
      continue;
    }
    for (std::size_t i = 1; i < jobs.size() && i <= READ_AHEAD; ++i) {
      if (!jobs[i].looked && !jobs[i].cancelled) {
        lookAt(jobs[i], true);
      }
    }
    Job& job = jobs.front();
    job.cancelled = job.cancelled || !beginName(claims, job.frame.sequence, place);
    const auto begun = std::chrono::steady_clock::now();
    if (!stream.frames.empty() && !job.cancelled) {
      if (!job.looked) {
        lookAt(job, false);
      }
      if ((!job.quick || begun - gatheredSince >= GATHER_TIME) && !sendFrames(stream)) {
        _exit(CHILD_CANNOT_SEND);
      }
    }
    if (stream.frames.empty()) {
      gatheredSince = begun;
    }
    if (job.cancelled) {
      appendFrameHeader(stream.frames, JOB_DONE, 0, job.frame.sequence);
      jobs.pop_front();
      continue;
    }
    bool sent = false;
    try {
      sent = runJob(job.frame, job.name, own, setup, stream, records);
    } catch (const std::bad_alloc&) {
      // Memory ran out outside a file's reading (an archive's queues): the worker ends as the
      // kernel's out-of-memory killer would end it, never back in the collection's own code.
      endAsOutOfMemory();
    }
    if (!sent) {
      _exit(CHILD_CANNOT_SEND);
    }
    lastWasSlow = std::chrono::steady_clock::now() - begun >= SLOW_FILE / 2;
    jobs.pop_front();
  }
}

// In the new worker: the signals and standard streams of a process of its own, and none of the
// collection's other descriptors, so that every other worker sees its job pipe end when the
// collection closes it. The caller's descriptors stay, the list and the output's pipe among them
// as /dev/null; standard output is /dev/null, never the records' way out.
void becomeWorker(int jobFd, int resultFd, pid_t parent, const WorkerSetup& setup) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction given {};
    // A stop signal still ignored here was ignored by the caller: it stays so.
    if (signal == SIGPIPE ||
        (sigaction(signal, nullptr, &given) == 0 && given.sa_handler != SIG_IGN)) {
      std::signal(signal, SIG_DFL);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // no worker outlives the collection
  if (getppid() != parent) {
    _exit(CHILD_CANNOT_SEND);
  }
  std::vector<int> kept = {jobFd, resultFd};
  kept.insert(kept.end(), setup.inherited.begin(), setup.inherited.end());
  kept.insert(kept.end(), setup.silenced.begin(), setup.silenced.end());
  std::sort(kept.begin(), kept.end());
  // Everything above the standard three but those kept goes, one call for each gap.
  unsigned from = STDERR_FILENO + 1;
  for (int fd : kept) {
    const unsigned at = static_cast<unsigned>(fd);
    if (fd > STDERR_FILENO && at > from) {
      close_range(from, at - 1, 0);
    }
    from = fd > STDERR_FILENO && at >= from ? at + 1 : from;
  }
  close_range(from, ~0U, 0);
  const bool stdinKept =
      std::binary_search(setup.inherited.begin(), setup.inherited.end(), STDIN_FILENO);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) {
    if (!stdinKept) {
      close(STDIN_FILENO);
    }
    return;
  }
  dup2(null, STDOUT_FILENO);
  if (!stdinKept) {
    dup2(null, STDIN_FILENO);
  }
  for (int fd : setup.silenced) {
    dup2(null, fd);
  }
  if (null > STDERR_FILENO) {
    close(null);
  }
}

}  // namespace

NameClaims::~NameClaims() {
  if (words != nullptr) {
    munmap(words, count * sizeof *words);
  }
}

bool openNameClaims(NameClaims& claims, std::size_t count) {
  static_assert(std::atomic<uint64_t>::is_always_lock_free, "claims are shared between processes");
  void* at = mmap(nullptr, count * sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE,
                  MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) {
    return false;
  }
  claims.words = static_cast<std::atomic<uint64_t>*>(at);
  claims.count = count;
  for (std::size_t i = 0; i < count; ++i) {
    new (&claims.words[i]) std::atomic<uint64_t>(0);  // offered to no worker
  }
  return true;
}

int startWorker(std::vector<Worker>& workers, std::size_t index, const WorkerSetup& setup,
                NameClaims& claims) {
  int jobs[2];
  int results[2];
  if (pipe2(jobs, O_CLOEXEC) != 0) {
    return errno;
  }
  if (pipe2(results, O_CLOEXEC) != 0) {
    int error = errno;
    closePair(jobs);
    return error;
  }
  std::fflush(stdout);  // nothing of the collection's may be written twice
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int error = errno;
    closePair(jobs);
    closePair(results);
    return error;
  }
  if (pid == 0) {
    becomeWorker(jobs[0], results[1], parent, setup);
    workerMain(jobs[0], results[1], setup, claims, index);
  }
  close(jobs[0]);
  close(results[1]);
  fcntl(jobs[1], F_SETFL, O_NONBLOCK);
  fcntl(results[0], F_SETFL, O_NONBLOCK);
  fcntl(results[0], F_SETPIPE_SZ, RESULT_PIPE_SIZE);
  Worker& worker = workers[index];
  worker = Worker();
  worker.pid = pid;
  worker.place = index;
  worker.jobFd = jobs[1];
  worker.resultFd = results[0];
  return 0;
}

void sendJob(Worker& worker, NameClaims& claims, uint64_t sequence, uint32_t type,
             const std::string& name) {
  if (claims.words != nullptr) {
    claims.words[sequence % claims.count].store(offerOf(sequence, worker.place));
  }
  appendFrameHeader(worker.outgoing, type, static_cast<uint32_t>(name.size()), sequence);
  worker.outgoing += name;
  if (worker.queue.empty()) {
    worker.frontSince = std::chrono::steady_clock::now();
  }
  worker.queue.push_back(SentName{sequence, false});
  ++worker.held;
}

bool cancelJob(Worker& worker, NameClaims& claims, std::size_t index, std::size_t to) {
  SentName& sent = worker.queue[index];
  assert(index > 0 && !sent.moved);
  if (claims.words == nullptr) {
    return false;
  }
  uint64_t offer = offerOf(sent.sequence, worker.place);
  if (!claims.words[sent.sequence % claims.count].compare_exchange_strong(
          offer, offerOf(sent.sequence, to))) {
    return false;  // begun: its records come from this worker
  }
  sent.moved = true;
  --worker.held;
  appendFrameHeader(worker.outgoing, JOB_CANCEL, 0, sent.sequence);
  return true;
}

void flushJobs(Worker& worker) {
  while (worker.outgoingDone < worker.outgoing.size()) {
    ssize_t put = write(worker.jobFd, worker.outgoing.data() + worker.outgoingDone,
                        worker.outgoing.size() - worker.outgoingDone);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      break;  // full, or the worker has gone: its end is read from its results
    }
    worker.outgoingDone += static_cast<std::size_t>(put);
  }
  if (worker.outgoingDone == worker.outgoing.size()) {
    worker.outgoing.clear();
    worker.outgoingDone = 0;
  }
}

bool jobsWaiting(const Worker& worker) {
  return worker.outgoingDone < worker.outgoing.size();
}

namespace {

// The front's name is done with: the next is begun. A name of the worker's own tells how long
// files take it: after a quick one it may hold twice as many, after a slow one a single name.
void popFront(Worker& worker) {
  const auto now = std::chrono::steady_clock::now();
  if (!worker.queue.front().moved) {
    --worker.held;
    const auto took = now - worker.frontSince;
    if (took < QUICK_FILE) {
      worker.depth = std::min(worker.depth * 2, QUEUE_DEPTH_MAX);
    } else if (took >= SLOW_FILE) {
      worker.depth = 1;
    } else {
      worker.depth = std::max<std::size_t>(worker.depth / 2, 2);
    }
  }
  worker.queue.pop_front();
  worker.frontSince = now;
}

}  // namespace

WorkerRead readWorker(Worker& worker, OrderedOutput& out, std::vector<EndedRecord>& ended) {
  static char buffer[RESULT_READ_SIZE];
  ssize_t got = read(worker.resultFd, buffer, sizeof buffer);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
    return WorkerRead::MORE;
  }
  if (got <= 0) {
    return WorkerRead::ENDED;
  }
  const char* at = buffer;
  const char* end = buffer + got;
  for (;;) {
    FramePiece piece = nextFramePiece(worker.decoder, at, end);
    if (piece.kind == PieceKind::NONE) {
      return WorkerRead::MORE;
    }
    // Every frame must be of the name the worker is reading.
    if (piece.kind == PieceKind::BROKEN || worker.queue.empty() ||
        piece.frame.sequence != worker.queue.front().sequence ||
        (piece.frame.type != RECORD_BYTES && piece.frame.type != RECORD_END &&
         piece.frame.type != JOB_DONE)) {
      return WorkerRead::BROKEN;
    }
    // A name moved to another worker and begun here all the same: its records are the other's.
    const bool moved = worker.queue.front().moved;
    if (piece.frame.type == RECORD_BYTES) {
      if (piece.kind == PieceKind::PAYLOAD && !moved) {
        addRecordBytes(out, piece.frame.sequence, piece.data, piece.size);
      }
      continue;
    }
    if (piece.frame.type == JOB_DONE) {
      popFront(worker);
      if (moved) {
        continue;
      }
      finishRecord(out, piece.frame.sequence);
      EndedRecord done;
      done.sequence = piece.frame.sequence;
      done.record = false;
      ended.push_back(done);
      continue;
    }
    if (piece.kind == PieceKind::PAYLOAD) {
      std::memcpy(worker.endBytes + worker.endFilled, piece.data, piece.size);
      worker.endFilled += piece.size;  // the decoder bounds it at RECORD_END_SIZE
    }
    if (piece.last) {
      worker.endFilled = 0;
      EndedRecord record;
      record.sequence = piece.frame.sequence;
      record.end = recordEndOf(worker.endBytes);
      record.nameDone = record.end.more == 0;
      if (record.nameDone) {
        popFront(worker);
      }
      if (moved) {
        continue;
      }
      if (record.nameDone) {
        finishRecord(out, piece.frame.sequence);
      } else {
        finishRecordOfMany(out, piece.frame.sequence);
      }
      ended.push_back(record);
    }
  }
}

int endWorker(Worker& worker, bool kill) {
  if (kill) {
    ::kill(worker.pid, SIGKILL);
  }
  close(worker.jobFd);
  close(worker.resultFd);
  int status = 0;
  while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
  }
  worker.pid = -1;
  worker.jobFd = -1;
  worker.resultFd = -1;
  return status;
}
