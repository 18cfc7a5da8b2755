#include "collection/worker_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <new>

#include "collection/archive_readers.h"
#include "collection/child_exit.h"
#include "collection/digest_batch.h"
#include "collection/long_path.h"
#include "collection/record_stream.h"
#include "collection/unix_io.h"
#include "file/archive_members.h"
#include "file/read_file.h"
#include "smf/scan_events.h"

namespace {

// A result pipe is asked to hold this much, so that a long record crosses in few wakeups; where
// the user's pipes are already many, the kernel keeps its own size.
constexpr int RESULT_PIPE_SIZE = static_cast<int>(RESULT_READ_SIZE);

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

bool isOwnPipe(const struct stat& info, const OwnPipes& own) {
  return S_ISFIFO(info.st_mode) && info.st_dev == own.device &&
         (info.st_ino == own.job || info.st_ino == own.result);
}

// What a worker keeps for its records: the stream they go by, and those waiting for digests.
struct WorkerRecords {
  RecordStream& stream;
  std::FILE* records;
  DigestBatch& batch;
};

// The records waiting in the batch, then every frame gathered. False when they cannot be sent.
bool sendWaiting(WorkerRecords& out, const WorkerSetup& setup) {
  return sendBatch(out.batch, setup, out.stream, out.records) && sendFrames(out.stream);
}

// One name read exactly as a single run reads it, its record sent back; with archives, a regular
// file that holds one gives a record for each MIDI member instead. A small regular file's record
// with its MD5 waits in the batch; every other record goes after those waiting. False when the
// record cannot be sent: the collection has gone.
bool runJob(const FrameHeader& job, const std::string& name, const OwnPipes& own,
            const WorkerSetup& setup, WorkerRecords& out) {
  RecordStream& stream = out.stream;
  std::FILE* records = out.records;
  // A name found beneath a directory may be longer than a path can be: opened a piece at a time.
  int fd = job.type == JOB_FOUND && name.size() >= PATH_MAX
               ? openLongPath(name, O_RDONLY | O_CLOEXEC)
               : open(name.c_str(), O_RDONLY | O_CLOEXEC);
  // One fstat for the three questions asked of the descriptor (a system call a file saved).
  struct stat info;
  const bool known = fd >= 0 && fstat(fd, &info) == 0;
  if (known && isOwnPipe(info, own)) {
    // /dev/fd/N or /proc/self/fd/N of the worker's own job or result pipe, which the caller never
    // held: it cannot be opened, as a run of the name alone finds, and its bytes are never read.
    close(fd);
    fd = -1;
  }
  const bool batched = setup.md5 && fd >= 0 && known && S_ISREG(info.st_mode) && info.st_size > 0 &&
                       static_cast<uint64_t>(info.st_size) <= BATCHED_FILE_BYTES;
  if (!batched && !sendBatch(out.batch, setup, stream, records)) {
    close(fd);  // -1 is allowed
    return false;
  }
  if (setup.archives && fd >= 0 && known && S_ISREG(info.st_mode)) {
    ArchiveReading reading;
    FileResult damaged;
    switch (openArchive(fd, reading, damaged)) {
      case ArchiveOpen::NOT_ARCHIVE:
        break;
      case ArchiveOpen::DAMAGED:
        close(fd);
        return sendBatch(out.batch, setup, stream, records) &&
               sendRecord(job.sequence, name, nullptr, damaged, false, setup, stream, records);
      case ArchiveOpen::OPENED: {
        bool sent = sendBatch(out.batch, setup, stream, records) &&
                    sendArchiveRecords(job.sequence, name, reading, setup, stream, records);
        closeArchive(reading);
        close(fd);
        return sent;
      }
    }
  }
  if (fd >= 0 && known && S_ISDIR(info.st_mode)) {
    close(fd);  // as openMidiDescriptor: a directory cannot be opened as a file
    fd = -1;
  }
  if (batched) {
    return readBatched(job.sequence, name, fd, out.batch, setup, stream, records);
  }
  ScanEvents quiet;
  FileResult result = readFile(fd, quiet, ReadOptions{setup.md5, true});
  // Only a regular file's record is held back: a name read whole but not yet answered is read
  // again if the worker dies, and a FIFO or a device cannot be read twice.
  const bool regular = known && S_ISREG(info.st_mode);
  return sendRecord(job.sequence, name, nullptr, result, false, setup, stream, records) &&
         (regular || sendFrames(stream));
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
// Records waiting for their digests wait no longer than this for more files: a batch of quick
// files comes from the page cache in 2 to 3 ms, and on a slow disk no record waits longer.
constexpr auto DIGEST_WAIT = std::chrono::milliseconds(5);

// Looks at a job before it is read: whether it is quick, and with readAhead asks the kernel to
// start reading a regular file into the page cache and returns at once. Nothing else is opened
// (a FIFO or a device is left alone: opening one can be felt at its other end).
void lookAt(Job& job, bool readAhead) {
  job.looked = true;
  struct stat info;
  if (job.name.size() >= PATH_MAX || stat(job.name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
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

// The worker's end of its job pipe, with the job whose frames are being read.
struct JobPipe {
  int fd = -1;
  FrameDecoder decoder;
  Job partial;
  char* buffer = nullptr;  // JOB_READ_SIZE bytes, what one read takes
};

// Takes what the job pipe holds into jobs: with wait, waits for at least one byte. ENDED when the
// pipe has ended (the collection has no more names).
WorkerRead readJobs(JobPipe& pipe, bool wait, std::deque<Job>& jobs) {
  if (wait) {
    pollfd ready{pipe.fd, POLLIN, 0};
    pollReady(&ready, 1, -1);
  }
  ssize_t got = readSome(pipe.fd, pipe.buffer, JOB_READ_SIZE);
  if (got < 0 && errno == EAGAIN) {
    return WorkerRead::MORE;
  }
  if (got <= 0) {
    return WorkerRead::ENDED;
  }
  const char* at = pipe.buffer;
  const char* end = pipe.buffer + got;
  Job& partial = pipe.partial;
  for (;;) {
    FramePiece piece = nextFramePiece(pipe.decoder, at, end);
    if (piece.kind == PieceKind::NONE) {
      return WorkerRead::MORE;
    }
    if (piece.kind == PieceKind::BROKEN ||
        (piece.frame.type != JOB_GIVEN && piece.frame.type != JOB_FOUND &&
         piece.frame.type != JOB_CANCEL)) {
      return WorkerRead::BROKEN;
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

// Whether the names ahead are read ahead: on at the start and while the worker's reads reach
// the disk; off while every byte comes from the page cache, where asking costs three system calls
// a name and gains nothing (5% of a -j 1 run of small files). The kernel's count of the bytes the
// worker has had fetched from storage (read_bytes in /proc/self/io, read ahead bytes among them)
// tells which, looked at every READ_AHEAD_LOOK names; where it cannot be had, always on.
struct ReadAheadSwitch {
  bool on = true;
  uint64_t storageBytes = 0;  // the count at the last look; a new process starts at 0
  unsigned namesSinceLook = 0;
};
constexpr unsigned READ_AHEAD_LOOK = 16;

// read_bytes of /proc/self/io; false where it is not had.
bool storageBytesRead(uint64_t& bytes) {
  int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char text[512];
  const ssize_t got = readSome(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) {
    return false;
  }
  text[got] = '\0';
  const char* field = std::strstr(text, "\nread_bytes: ");
  return field != nullptr && std::sscanf(field, "\nread_bytes: %" SCNu64, &bytes) == 1;
}

void lookAtStorage(ReadAheadSwitch& readAhead) {
  if (++readAhead.namesSinceLook < READ_AHEAD_LOOK) {
    return;
  }
  readAhead.namesSinceLook = 0;
  uint64_t bytes = 0;
  if (!storageBytesRead(bytes)) {
    readAhead.on = true;
    return;
  }
  readAhead.on = bytes != readAhead.storageBytes;
  readAhead.storageBytes = bytes;
}

// Before a name is begun: asks the kernel to read the names held behind the front, up to
// READ_AHEAD of them, while the switch is on.
void lookAhead(std::deque<Job>& jobs, ReadAheadSwitch& readAhead) {
  lookAtStorage(readAhead);
  if (!readAhead.on) {
    return;
  }
  for (std::size_t i = 1; i < jobs.size() && i <= READ_AHEAD; ++i) {
    if (!jobs[i].looked && !jobs[i].cancelled) {
      lookAt(jobs[i], true);
    }
  }
}

// Before job is begun at begun: the records gathered and waiting go, unless it is quick and they
// have waited less than GATHER_TIME since gatheredSince, which a stream left empty moves to begun.
// False when they cannot be sent.
bool sendGatheredBefore(Job& job, std::chrono::steady_clock::time_point begun, WorkerRecords& out,
                        const WorkerSetup& setup,
                        std::chrono::steady_clock::time_point& gatheredSince) {
  const bool waiting = !out.stream.frames.empty() || !out.batch.files.empty();
  if (waiting && !job.cancelled) {
    if (!job.looked) {
      lookAt(job, false);
    }
    // Records waiting for digests wait longer than those gathered: the eight lanes are kept busy
    // only by many files at once.
    const bool digestsDue = !out.batch.files.empty() && begun - out.batch.since >= DIGEST_WAIT;
    if (!job.quick || digestsDue
            ? !sendWaiting(out, setup)
            : begun - gatheredSince >= GATHER_TIME && !sendFrames(out.stream)) {
      return false;
    }
  }
  if (out.stream.frames.empty() && out.batch.files.empty()) {
    gatheredSince = begun;
  }
  return true;
}

// A job taken back is answered with a JOB_DONE, after the records waiting; any other is read, and
// lastWasSlow tells whether it took long. False when records cannot be sent.
bool takeJob(const Job& job, std::chrono::steady_clock::time_point begun, const OwnPipes& own,
             const WorkerSetup& setup, WorkerRecords& out, bool& lastWasSlow) {
  if (job.cancelled) {
    if (!sendBatch(out.batch, setup, out.stream, out.records)) {
      return false;
    }
    appendFrameHeader(out.stream.frames, JOB_DONE, 0, job.frame.sequence);
    return true;
  }
  if (!runJob(job.frame, job.name, own, setup, out)) {
    return false;
  }
  lastWasSlow = std::chrono::steady_clock::now() - begun >= SLOW_FILE / 2;
  return true;
}

// The worker's life: job frames in, records out to stream, until the job pipe ends. The records
// of quick files are gathered and sent together: before a file that may take long, once they have
// waited GATHER_TIME or fill FRAMES_GATHERED, and whenever the worker has no name left to read,
// so that a record the collection waits on never waits for long.
int serveJobs(int jobFd, char* jobBuffer, WorkerRecords& out, const WorkerSetup& setup,
              NameClaims& claims, std::size_t place) {
  fcntl(jobFd, F_SETFL, O_NONBLOCK);  // names are taken as they come, waited for only when none
  if (setup.archives) {
    // Archives' names are UTF-8 on the way out: a name the archive keeps in UTF-16 (7z) or flags
    // as UTF-8 (zip, pax) comes through whole, and bytes that are no UTF-8 stay as they are.
    std::setlocale(LC_CTYPE, "C.UTF-8");
  }
  const OwnPipes own = ownPipesOf(jobFd, out.stream.fd);
  JobPipe pipe;
  pipe.fd = jobFd;
  pipe.buffer = jobBuffer;
  std::deque<Job> jobs;
  auto gatheredSince = std::chrono::steady_clock::now();
  bool lastWasSlow = true;
  ReadAheadSwitch readAhead;
  for (;;) {
    if (jobs.empty() && !sendWaiting(out, setup)) {
      return CHILD_CANNOT_SEND;
    }
    // The pipe is looked at while few names are held, and after a slow file, past which the
    // collection may have taken names back.
    if (jobs.size() <= READ_AHEAD || lastWasSlow) {
      const WorkerRead read = readJobs(pipe, jobs.empty(), jobs);
      if (read == WorkerRead::BROKEN) {
        return CHILD_BAD_FRAMES;
      }
      if (read == WorkerRead::ENDED && jobs.empty()) {
        return CHILD_DONE;  // the collection has no more names
      }
    }
    if (jobs.empty()) {
      continue;
    }
    lookAhead(jobs, readAhead);
    Job& job = jobs.front();
    job.cancelled = job.cancelled || !beginName(claims, job.frame.sequence, place);
    const auto begun = std::chrono::steady_clock::now();
    if (!sendGatheredBefore(job, begun, out, setup, gatheredSince)) {
      return CHILD_CANNOT_SEND;
    }
    if (!takeJob(job, begun, own, setup, out, lastWasSlow)) {
      return CHILD_CANNOT_SEND;
    }
    jobs.pop_front();
  }
}

// In the new worker: the standard streams of a process of its own, and none of the collection's
// other descriptors, so that every other worker sees its job pipe end when the collection closes
// it. The caller's descriptors stay, the list and the output's pipe among them as /dev/null;
// standard output is /dev/null, never the records' way out.
void keepOwnDescriptors(int jobFd, int resultFd, const WorkerSetup& setup) {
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

int workerMain(int jobFd, int resultFd, const WorkerSetup& setup, NameClaims& claims,
               std::size_t place, PoolBuffers& buffers) {
  RecordStream stream;
  stream.fd = resultFd;
  stream.gatherNames = true;
  std::FILE* records = openRecordStream(stream, buffers.records);
  if (records == nullptr) {
    return CHILD_CANNOT_SEND;
  }
  DigestBatch batch;
  WorkerRecords out{stream, records, batch};
  try {
    return serveJobs(jobFd, buffers.jobs, out, setup, claims, place);
  } catch (const std::bad_alloc&) {
    // Memory ran out outside a file's reading (a record or a name of many megabytes, an archive's
    // queues): the records gathered and waiting go first, so that none before the failure is
    // lost and the name being read gets the crashed record, then the worker ends as the kernel's
    // out-of-memory killer would end it, never back in its own code.
    try {
      sendBatch(batch, setup, stream, records);
    } catch (const std::bad_alloc&) {
      // those left waiting get the crashed record with the name being read
    }
    sendFrames(stream);
    endAsOutOfMemory();
  }
}

// What a new worker is started with: the child's ends of its pipes.
struct WorkerStart {
  int jobFd = -1;
  int resultFd = -1;
  const WorkerSetup* setup = nullptr;
  NameClaims* claims = nullptr;
  std::size_t place = 0;
  PoolBuffers* buffers = nullptr;
};

int runWorker(void* context) {
  const WorkerStart& start = *static_cast<const WorkerStart*>(context);
  keepOwnDescriptors(start.jobFd, start.resultFd, *start.setup);
  return workerMain(start.jobFd, start.resultFd, *start.setup, *start.claims, start.place,
                    *start.buffers);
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

bool startWorker(std::vector<Worker>& workers, std::size_t index, const WorkerSetup& setup,
                 NameClaims& claims, PoolBuffers& buffers, std::string* err) {
  ChildProcess process;
  WorkerStart start;
  start.setup = &setup;
  start.claims = &claims;
  start.place = index;
  start.buffers = &buffers;
  int jobFd = -1;
  int resultFd = -1;
  if (!process.openPipe(true, &jobFd, &start.jobFd, err) ||
      !process.openPipe(false, &resultFd, &start.resultFd, err) ||
      !process.start(runWorker, &start, err)) {
    return false;
  }
  fcntl(jobFd, F_SETFL, O_NONBLOCK);
  fcntl(resultFd, F_SETFL, O_NONBLOCK);
  fcntl(resultFd, F_SETPIPE_SZ, RESULT_PIPE_SIZE);
  Worker& worker = workers[index];
  worker = Worker();
  worker.process = std::move(process);
  worker.place = index;
  worker.jobFd = jobFd;
  worker.resultFd = resultFd;
  return true;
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

std::size_t lastBegun(const Worker& worker, const NameClaims& claims) {
  if (claims.words == nullptr || worker.frontAnswering) {
    return 0;
  }
  std::size_t last = 0;
  for (std::size_t i = 0; i < worker.queue.size(); ++i) {
    const SentName& sent = worker.queue[i];
    const uint64_t begun = (sent.sequence << CLAIM_OWNER_BITS) | CLAIM_BEGUN;
    if (!sent.moved && claims.words[sent.sequence % claims.count].load() == begun) {
      last = i;
    }
  }
  return last;
}

void flushJobs(Worker& worker) {
  while (worker.outgoingDone < worker.outgoing.size()) {
    ssize_t put = writeSome(worker.jobFd, worker.outgoing.data() + worker.outgoingDone,
                            worker.outgoing.size() - worker.outgoingDone);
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
  worker.frontAnswering = false;
}

// The end of a name that gave no record of its own after the last (a JOB_DONE).
void takeJobDone(Worker& worker, uint64_t sequence, bool moved, OrderedOutput& out,
                 std::vector<EndedRecord>& ended) {
  popFront(worker);
  if (moved) {
    return;
  }
  finishRecord(out, sequence);
  EndedRecord done;
  done.sequence = sequence;
  done.record = false;
  ended.push_back(done);
}

// A piece of a RECORD_END: once whole, its record is finished, and with it the name when no more
// of its records follow.
void takeRecordEnd(Worker& worker, const FramePiece& piece, bool moved, OrderedOutput& out,
                   std::vector<EndedRecord>& ended) {
  if (piece.kind == PieceKind::PAYLOAD) {
    std::memcpy(worker.endBytes + worker.endFilled, piece.data, piece.size);
    worker.endFilled += piece.size;  // the decoder bounds it at RECORD_END_SIZE
  }
  if (!piece.last) {
    return;
  }
  worker.endFilled = 0;
  EndedRecord record;
  record.sequence = piece.frame.sequence;
  record.end = recordEndOf(worker.endBytes);
  record.nameDone = record.end.more == 0;
  if (record.nameDone) {
    popFront(worker);
  }
  if (moved) {
    return;
  }
  if (record.nameDone) {
    finishRecord(out, piece.frame.sequence);
  } else {
    finishRecordOfMany(out, piece.frame.sequence);
  }
  ended.push_back(record);
}

}  // namespace

WorkerRead readWorker(Worker& worker, PoolBuffers& buffers, OrderedOutput& out,
                      std::vector<EndedRecord>& ended) {
  char* buffer = buffers.results;
  ssize_t got = readSome(worker.resultFd, buffer, sizeof buffers.results);
  if (got < 0 && errno == EAGAIN) {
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
      worker.frontAnswering = worker.frontAnswering || !moved;
      if (piece.kind == PieceKind::PAYLOAD && !moved) {
        addRecordBytes(out, piece.frame.sequence, piece.data, piece.size);
      }
      continue;
    }
    if (piece.frame.type == JOB_DONE) {
      takeJobDone(worker, piece.frame.sequence, moved, out, ended);
    } else {
      takeRecordEnd(worker, piece, moved, out, ended);
    }
  }
}

int endWorker(Worker& worker, bool kill) {
  const int status = worker.process.end(kill);
  worker.jobFd = -1;
  worker.resultFd = -1;
  return status;
}

void closeJobs(Worker& worker) {
  worker.process.closeEnd(worker.jobFd);
  worker.jobFd = -1;
}
