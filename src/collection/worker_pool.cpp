#include "collection/worker_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

#include "collection/long_path.h"
#include "file/archive_members.h"
#include "file/read_file.h"
#include "smf/scan_events.h"

namespace {

constexpr std::size_t PIPE_READ_SIZE = 65536;  // bytes taken from a job pipe in one read
// A result pipe is asked to hold this much, so that a long record crosses in few wakeups; where
// the user's pipes are already many, the kernel keeps its own size.
constexpr int RESULT_PIPE_SIZE = 1 << 20;
constexpr std::size_t RESULT_READ_SIZE = RESULT_PIPE_SIZE;  // bytes taken from one in a read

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

// The stream a worker writes its records to: every piece the stream hands on becomes a
// RECORD_BYTES frame of the name being read, gathered until a record ends or they fill a pipe's
// worth, so that a short record and its end go in one write.
struct RecordStream {
  int fd = -1;
  uint64_t sequence = 0;
  std::string frames;
  bool failed = false;  // the collection has gone
};

// writev() to the end, through EINTR and short writes.
bool writeAllVectors(int fd, iovec* pieces, int count) {
  while (count > 0) {
    ssize_t put = writev(fd, pieces, count);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return false;
    }
    std::size_t left = static_cast<std::size_t>(put);
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
  return true;
}

bool sendFrames(RecordStream& stream) {
  if (!stream.failed && !writeFully(stream.fd, stream.frames.data(), stream.frames.size())) {
    stream.failed = true;
  }
  stream.frames.clear();
  return !stream.failed;
}

ssize_t writeRecordPiece(void* cookie, const char* data, std::size_t size) {
  RecordStream& stream = *static_cast<RecordStream*>(cookie);
  for (std::size_t at = 0; at < size; at += RECORD_PIECE_MAX) {
    std::size_t n = size - at < RECORD_PIECE_MAX ? size - at : RECORD_PIECE_MAX;
    if (n < RECORD_PIECE_MAX) {  // a short record, or the end of a long one: gathered
      appendFrameHeader(stream.frames, RECORD_BYTES, static_cast<uint32_t>(n), stream.sequence);
      stream.frames.append(data + at, n);
      continue;
    }
    // A whole piece of a long record goes as it is, after what was gathered, without a copy.
    if (!stream.frames.empty() && !sendFrames(stream)) {
      return -1;
    }
    std::string header;
    appendFrameHeader(header, RECORD_BYTES, static_cast<uint32_t>(n), stream.sequence);
    iovec pieces[2] = {{&header[0], header.size()}, {const_cast<char*>(data + at), n}};
    if (!writeAllVectors(stream.fd, pieces, 2)) {
      stream.failed = true;
      return -1;
    }
  }
  return static_cast<ssize_t>(size);
}

// Frames of short records are gathered up to this many bytes before they are written, so that an
// archive's small members go a batch at a time.
constexpr std::size_t FRAMES_GATHERED = 32768;

// The record of one result under the job's sequence, then its RECORD_END; more when further
// records of the name follow. Sent at once for a name's last record, else once enough is
// gathered. False when the record cannot be sent: the collection has gone.
bool sendRecord(uint64_t sequence, const std::string& name, const std::string* member,
                const FileResult& result, bool more, const WorkerSetup& setup,
                RecordStream& stream, std::FILE* records) {
  stream.sequence = sequence;
  try {
    writeRecord(setup.form, name, result, setup.onTerminal, records, member);
  } catch (const std::bad_alloc&) {
    // The record cannot be finished: the worker ends as the kernel's out-of-memory killer would
    // end it, and the collection gives the name its crashed record in place of the part sent.
    kill(getpid(), SIGKILL);
  }
  if (std::fflush(records) != 0) {
    return false;
  }
  RecordEnd end;
  end.status = exitStatus(result);
  end.result = static_cast<int32_t>(result.result);
  end.estimated = result.estimated ? 1 : 0;
  end.seconds = result.seconds;
  end.more = more ? 1 : 0;
  appendRecordEnd(stream.frames, sequence, end);
  return (more && stream.frames.size() < FRAMES_GATHERED) || sendFrames(stream);
}

// The records of the archive open at fd, one a MIDI member and one for damage met, then the
// JOB_DONE that ends them. False when the collection has gone.
bool sendArchive(uint64_t sequence, const std::string& name, ArchiveReading& reading,
                 const WorkerSetup& setup, RecordStream& stream, std::FILE* records) {
  const ReadOptions options{setup.md5, true};
  std::string member;
  FileResult result;
  for (;;) {
    MemberStatus status = nextMember(reading, options, member, result);
    if (status == MemberStatus::END) {
      break;
    }
    const std::string* memberName = status == MemberStatus::MEMBER ? &member : nullptr;
    if (!sendRecord(sequence, name, memberName, result, true, setup, stream, records)) {
      return false;
    }
  }
  appendFrameHeader(stream.frames, JOB_DONE, 0, sequence);
  return sendFrames(stream);
}

void closePair(const int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

// Bytes of members queued for a fed reader, at most, beyond what its ring holds, before the
// inflating worker waits for it. Members are inflated in turn, so each reader needs several
// queued to stay busy while the others take theirs.
constexpr std::size_t FEED_QUEUED = 262144;
constexpr uint64_t WAKE_BATCH = 131072;  // bytes a sleeping reader is woken for

// Member bytes shared by the worker that inflates and one fed reader, without the copies a pipe
// makes: the worker puts at head, the reader takes at tail, each counting bytes ever moved. Each
// says when it sleeps, and the other wakes it with a byte on a pipe of its own.
constexpr std::size_t RING_SIZE = 1u << 18;
struct SharedRing {
  std::atomic<uint64_t> head;
  std::atomic<uint64_t> tail;
  std::atomic<int> readerWaits;  // 1 while the reader sleeps for bytes
  std::atomic<int> workerWaits;  // 1 while the worker sleeps for room
  char bytes[RING_SIZE];
};

// Wakes the other side with one byte; a pipe already holding bytes has woken it.
void ring(int fd) {
  const char byte = 0;
  while (write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

// Moves up to size bytes from data into the ring without waiting; how many went.
std::size_t ringPut(SharedRing& r, const char* data, std::size_t size) {
  const uint64_t head = r.head.load(std::memory_order_relaxed);
  const uint64_t room = RING_SIZE - (head - r.tail.load(std::memory_order_acquire));
  std::size_t n = size < room ? size : static_cast<std::size_t>(room);
  const std::size_t at = static_cast<std::size_t>(head % RING_SIZE);
  const std::size_t first = n < RING_SIZE - at ? n : RING_SIZE - at;
  std::memcpy(r.bytes + at, data, first);
  std::memcpy(r.bytes, data + first, n - first);
  r.head.store(head + n, std::memory_order_seq_cst);
  return n;
}

// Takes up to size bytes from the ring, sleeping on wakeFd while it is empty; 0 once the worker
// has closed its end of wakeFd and every byte is taken.
std::size_t ringTake(SharedRing& r, int wakeFd, int roomFd, char* out, std::size_t size) {
  for (;;) {
    const uint64_t tail = r.tail.load(std::memory_order_relaxed);
    const uint64_t held = r.head.load(std::memory_order_acquire) - tail;
    if (held > 0) {
      std::size_t n = size < held ? size : static_cast<std::size_t>(held);
      const std::size_t at = static_cast<std::size_t>(tail % RING_SIZE);
      const std::size_t first = n < RING_SIZE - at ? n : RING_SIZE - at;
      std::memcpy(out, r.bytes + at, first);
      std::memcpy(out + first, r.bytes, n - first);
      r.tail.store(tail + n, std::memory_order_seq_cst);
      if (r.workerWaits.load(std::memory_order_seq_cst) != 0) {
        r.workerWaits.store(0, std::memory_order_relaxed);
        ring(roomFd);
      }
      return n;
    }
    r.readerWaits.store(1, std::memory_order_seq_cst);
    if (r.head.load(std::memory_order_seq_cst) != tail) {
      r.readerWaits.store(0, std::memory_order_relaxed);
      continue;
    }
    char bytes[64];
    ssize_t got = read(wakeFd, bytes, sizeof bytes);
    r.readerWaits.store(0, std::memory_order_relaxed);
    if (got == 0 && r.head.load(std::memory_order_seq_cst) == tail) {
      return 0;  // closed, and nothing is left
    }
  }
}

// A member's bytes as a fed reader takes them from its ring, frame by frame.
struct MemberFeed {
  SharedRing* ring = nullptr;
  int wakeFd = -1;  // bytes from the worker: bytes are in the ring; its end: no more will come
  int roomFd = -1;  // bytes to the worker: the ring has room
  FrameDecoder decoder;
  char buffer[PIPE_READ_SIZE];
  const char* at = nullptr;
  const char* end = nullptr;
  const char* data = nullptr;  // payload of MEMBER_BYTES not yet handed on
  std::size_t dataSize = 0;
  bool gone = false;   // the pipe has ended: no member is left
  bool ended = false;  // the member's MEMBER_END is read
  uint8_t how = MEMBER_WHOLE;
  bool howNext = false;  // the next payload byte of MEMBER_END is how
  std::string why;       // the library's words with it
  uint64_t delivered = 0;
};

// The next piece of the feed; kind NONE once the pipe has ended. A frame no worker sends ends the
// reader.
FramePiece nextFeedPiece(MemberFeed& feed) {
  for (;;) {
    if (feed.at < feed.end) {
      FramePiece piece = nextFramePiece(feed.decoder, feed.at, feed.end);
      if (piece.kind == PieceKind::BROKEN) {
        _exit(2);
      }
      if (piece.kind != PieceKind::NONE) {
        return piece;
      }
    }
    std::size_t got = ringTake(*feed.ring, feed.wakeFd, feed.roomFd, feed.buffer,
                               sizeof feed.buffer);
    if (got == 0) {
      feed.gone = true;
      return FramePiece();
    }
    feed.at = feed.buffer;
    feed.end = feed.buffer + got;
  }
}

ssize_t readFedBytes(void* cookie, char* out, std::size_t size) {
  MemberFeed& feed = *static_cast<MemberFeed*>(cookie);
  while (feed.dataSize == 0 && !feed.ended && !feed.gone) {
    FramePiece piece = nextFeedPiece(feed);
    if (piece.kind == PieceKind::NONE) {
      break;
    }
    if (piece.frame.type == MEMBER_BYTES) {
      if (piece.kind == PieceKind::PAYLOAD) {
        feed.data = piece.data;
        feed.dataSize = piece.size;
      }
    } else if (piece.frame.type == MEMBER_END) {
      if (piece.kind == PieceKind::HEADER) {
        feed.howNext = true;
      } else if (piece.size > 0) {
        const std::size_t skip = feed.howNext ? 1 : 0;
        if (feed.howNext) {
          feed.how = static_cast<uint8_t>(piece.data[0]);  // the payload's first byte
          feed.howNext = false;
        }
        feed.why.append(piece.data + skip, piece.size - skip);
      }
      feed.ended = feed.ended || piece.last;
    } else {
      _exit(2);
    }
  }
  std::size_t n = feed.dataSize < size ? feed.dataSize : size;
  std::memcpy(out, feed.data, n);
  feed.data += n;
  feed.dataSize -= n;
  feed.delivered += n;
  return static_cast<ssize_t>(n);
}

int closeFedBytes(void*) {
  return 0;
}

// A reader fed the members k with k % count == index by the worker that inflates the archive:
// each read as a file of its bytes is, its record framed under k. Never returns.
[[noreturn]] void readFedMembers(SharedRing* ring, int wakeFd, int roomFd, int out, unsigned index,
                                 unsigned count, const std::string& name,
                                 const WorkerSetup& setup) {
  RecordStream part;
  part.fd = out;
  cookie_io_functions_t io{};
  io.write = writeRecordPiece;
  std::FILE* records = fopencookie(&part, "w", io);
  static char buffer[RECORD_PIECE_MAX];
  static MemberFeed feed;
  if (records == nullptr) {
    _exit(1);
  }
  std::setvbuf(records, buffer, _IOFBF, sizeof buffer);
  feed.ring = ring;
  feed.wakeFd = wakeFd;
  feed.roomFd = roomFd;
  cookie_io_functions_t memberIo{};
  memberIo.read = readFedBytes;
  memberIo.close = closeFedBytes;
  for (uint64_t k = index;; k += count) {
    std::string member;
    for (;;) {
      FramePiece piece = nextFeedPiece(feed);
      if (piece.kind == PieceKind::NONE) {
        _exit(0);  // no member is left
      }
      if (piece.frame.type != MEMBER_NAME || piece.frame.sequence != k) {
        _exit(2);
      }
      if (piece.kind == PieceKind::PAYLOAD) {
        member.append(piece.data, piece.size);
      }
      if (piece.last) {
        break;
      }
    }
    feed.ended = false;
    feed.how = MEMBER_WHOLE;
    feed.why.clear();
    feed.delivered = 0;
    ScanEvents quiet;
    FileResult result = readFile(fopencookie(&feed, "r", memberIo), quiet,
                                 ReadOptions{setup.md5, true});
    char rest[4096];
    while (!feed.ended && !feed.gone && readFedBytes(&feed, rest, sizeof rest) >= 0) {
    }
    if (!feed.ended) {
      _exit(2);  // the worker has gone in the middle of a member
    }
    switch (feed.how) {
      case MEMBER_WHOLE:
        break;
      case MEMBER_FAILED:
        failMember(result, feed.delivered, feed.why);
        break;
      case MEMBER_DAMAGED:
        failArchive(result, feed.why);
        break;
      default:  // MEMBER_UNOPENED
        result = FileResult();
        result.result = RunResult::CANNOT_OPEN;
        result.detail = feed.why;
        break;
    }
    const bool own = feed.how != MEMBER_DAMAGED;
    if (!sendRecord(k, name, own ? &member : nullptr, result, true, setup, part, records) ||
        !sendFrames(part)) {
      _exit(1);
    }
  }
}

// A fed reader seen from the worker that inflates: its pipes, the member bytes queued for it and
// the record bytes read from it but not yet sent on.
struct FedReader {
  pid_t pid = -1;
  SharedRing* ring = nullptr;
  uint64_t wokenAt = 0;  // the ring's head when the reader was last woken
  int in = -1;    // wakes the reader; closed once every member is in its ring
  int room = -1;  // the reader says the ring has room
  int out = -1;   // its records, non-blocking
  std::string queued;
  std::size_t queuedDone = 0;
  FrameDecoder decoder;
  std::string taken;
  std::size_t takenDone = 0;
};

// Closes the readers' pipes (a reader fed to its end then ends) and waits for them; with kill,
// SIGKILL first.
void endFedReaders(std::vector<FedReader>& readers, bool kill) {
  for (FedReader& r : readers) {
    if (r.pid <= 0) {
      continue;
    }
    if (kill) {
      ::kill(r.pid, SIGKILL);
    }
    for (int fd : {r.in, r.room, r.out}) {
      if (fd >= 0) {
        close(fd);
      }
    }
    if (r.ring != nullptr) {
      munmap(r.ring, sizeof(SharedRing));
    }
    while (waitpid(r.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    r.pid = -1;
  }
}

void appendMemberEnd(std::string& out, uint64_t k, uint8_t how, const std::string& why) {
  appendFrameHeader(out, MEMBER_END, static_cast<uint32_t>(1 + why.size()), k);
  out.push_back(static_cast<char>(how));
  out += why;
}

// Wakes the reader when it sleeps and its ring holds bytes: with always, for any; else once they
// are a batch, so that a reader faster than the inflating is woken a batch at a time and not for
// every block.
void wakeReader(FedReader& r, bool always) {
  const uint64_t head = r.ring->head.load(std::memory_order_seq_cst);
  if (head == r.ring->tail.load(std::memory_order_relaxed) ||
      (!always && head - r.wokenAt < WAKE_BATCH)) {
    return;
  }
  if (r.ring->readerWaits.load(std::memory_order_seq_cst) != 0) {
    r.wokenAt = head;
    ring(r.in);
  }
}

// Moves what the reader's ring has room for of the bytes queued for it, and wakes it when it
// sleeps; when the ring is full, asks to be woken once it has room.
void feedReader(FedReader& r) {
  if (r.queuedDone < r.queued.size()) {
    r.queuedDone += ringPut(*r.ring, r.queued.data() + r.queuedDone, r.queued.size() - r.queuedDone);
  }
  wakeReader(r, false);
  if (r.queuedDone < r.queued.size()) {
    r.ring->workerWaits.store(1, std::memory_order_seq_cst);
    // Taken since: no wake will come for it.
    if (r.ring->head.load(std::memory_order_relaxed) - r.ring->tail.load(std::memory_order_seq_cst) <
        RING_SIZE) {
      r.ring->workerWaits.store(0, std::memory_order_relaxed);
      feedReader(r);
      return;
    }
  }
  if (r.queuedDone == r.queued.size()) {
    r.queued.clear();
    r.queuedDone = 0;
  } else if (r.queuedDone > FEED_QUEUED / 2) {
    r.queued.erase(0, r.queuedDone);
    r.queuedDone = 0;
  }
}

// Bytes for the reader: straight into its ring while nothing waits before them, else queued.
void putForReader(FedReader& r, const char* data, std::size_t size) {
  std::size_t put = r.queuedDone == r.queued.size() ? ringPut(*r.ring, data, size) : 0;
  if (put < size) {
    r.queued.append(data + put, size - put);
  }
}

// Takes the wake bytes the reader sent.
void drainRoom(const FedReader& r) {
  char bytes[64];
  while (read(r.room, bytes, sizeof bytes) > 0) {
  }
}

std::size_t queuedBytes(const FedReader& r) {
  return r.queued.size() - r.queuedDone;
}

// What takeRecord came to.
enum class Taken {
  RECORD,  // record k is whole and sent on; damaged: it is the archive's own
  WAIT,    // the reader has given no more for now
  DONE,    // its JOB_DONE: it has no more records
  BROKEN,  // it has ended, or wrote what no reader writes
};

// Sends on what the reader has given of record k under sequence.
Taken takeRecord(FedReader& r, uint64_t k, uint64_t sequence, RecordStream& stream,
                 bool& damaged) {
  static char buffer[PIPE_READ_SIZE];
  for (;;) {
    if (r.takenDone == r.taken.size()) {
      ssize_t got = read(r.out, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0 && errno == EAGAIN) {
        return Taken::WAIT;
      }
      if (got <= 0) {
        return Taken::BROKEN;
      }
      r.taken.assign(buffer, static_cast<std::size_t>(got));
      r.takenDone = 0;
    }
    const char* at = r.taken.data() + r.takenDone;
    const char* end = r.taken.data() + r.taken.size();
    while (at < end) {
      FramePiece piece = nextFramePiece(r.decoder, at, end);
      if (piece.kind == PieceKind::NONE) {
        break;
      }
      if (piece.kind != PieceKind::BROKEN && piece.frame.type == JOB_DONE) {
        r.takenDone = static_cast<std::size_t>(at - r.taken.data());
        return Taken::DONE;
      }
      if (piece.kind == PieceKind::BROKEN || piece.frame.sequence != k ||
          (piece.frame.type != RECORD_BYTES && piece.frame.type != RECORD_END)) {
        return Taken::BROKEN;
      }
      if (piece.kind == PieceKind::HEADER) {
        appendFrameHeader(stream.frames, piece.frame.type, piece.frame.length, sequence);
      } else {
        stream.frames.append(piece.data, piece.size);
      }
      if (piece.last && piece.frame.type == RECORD_END) {
        r.takenDone = static_cast<std::size_t>(at - r.taken.data());
        // Its payload is the last bytes gathered.
        const RecordEnd ended =
            recordEndOf(stream.frames.data() + stream.frames.size() - RECORD_END_SIZE);
        damaged = ended.result == static_cast<int32_t>(RunResult::DAMAGED_ARCHIVE);
        return Taken::RECORD;
      }
    }
    r.takenDone = r.taken.size();
  }
}

// A reader of part of an archive: members k with k % count == index, each record framed under
// its member's number k; after them a JOB_DONE under the number of members it met. Damage met
// before member k is a record of the reader whose turn k is. Never returns.
[[noreturn]] void readArchivePart(const std::string& name, bool found, unsigned index,
                                  unsigned count, int out, const WorkerSetup& setup) {
  RecordStream part;
  part.fd = out;
  cookie_io_functions_t io{};
  io.write = writeRecordPiece;
  std::FILE* records = fopencookie(&part, "w", io);
  static char buffer[RECORD_PIECE_MAX];
  // A file of its own: the offset of a descriptor shared with the other readers would move under
  // them.
  int fd = found && name.size() >= PATH_MAX ? openLongPath(name, O_RDONLY | O_CLOEXEC)
                                           : open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ArchiveReading reading;
  FileResult result;
  if (records == nullptr || fd < 0 || openArchive(fd, reading, result) != ArchiveOpen::OPENED) {
    _exit(1);  // the file changed under the run: its reader ends it as a crash
  }
  std::setvbuf(records, buffer, _IOFBF, sizeof buffer);
  const ReadOptions options{setup.md5, true};
  std::string member;
  uint64_t k = 0;
  for (;; ++k) {
    const bool mine = k % count == index;
    MemberStatus status = nextMember(reading, options, member, result, !mine);
    if (status == MemberStatus::END || (status == MemberStatus::DAMAGED && !mine)) {
      break;
    }
    if (mine && !sendRecord(k, name, status == MemberStatus::MEMBER ? &member : nullptr, result,
                            true, setup, part, records)) {
      _exit(1);
    }
    if (status == MemberStatus::DAMAGED) {
      ++k;
      break;
    }
  }
  appendFrameHeader(part.frames, JOB_DONE, 0, k);
  _exit(sendFrames(part) ? 0 : 1);
}

// The records of an archive whose members readers of their own can share: one reader for each
// job the collection may run, each reading every count-th member, their records taken in the
// archive's order and sent on under sequence. Any -j gives the same bytes. False when the
// collection has gone; a reader that dies ends this worker by SIGKILL. started is false when the
// readers could not all be had (none is left then).
bool sendArchiveInParts(uint64_t sequence, const std::string& name, bool found, unsigned count,
                        const WorkerSetup& setup, RecordStream& stream, bool& started) {
  std::vector<FedReader> readers(count);
  started = true;
  for (unsigned i = 0; i < count && started; ++i) {
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0) {
      started = false;
      break;
    }
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // no reader outlives its worker
      close(pipe[0]);
      close(stream.fd);
      for (unsigned j = 0; j < i; ++j) {
        close(readers[j].out);
      }
      readArchivePart(name, found, i, count, pipe[1], setup);
    }
    close(pipe[1]);
    if (pid < 0) {
      close(pipe[0]);
      started = false;
      break;
    }
    readers[i].pid = pid;
    readers[i].out = pipe[0];
    fcntl(readers[i].out, F_SETFL, O_NONBLOCK);
  }
  if (!started) {
    endFedReaders(readers, true);
    return true;
  }
  bool damaged = false;
  bool sent = true;
  Taken t = Taken::WAIT;
  for (uint64_t k = 0; sent && !damaged;) {
    FedReader& r = readers[k % count];
    t = takeRecord(r, k, sequence, stream, damaged);
    if (t == Taken::WAIT) {
      pollfd ready{r.out, POLLIN, 0};
      while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
      }
      continue;
    }
    if (t != Taken::RECORD) {
      break;
    }
    ++k;  // after the archive's own record nothing is read: the next reader meets the same damage
    if (stream.frames.size() >= FRAMES_GATHERED) {
      sent = sendFrames(stream);
    }
  }
  const bool whole = t == Taken::DONE || damaged;
  endFedReaders(readers, !whole || !sent || damaged);
  if (!whole) {
    // A reader died: the worker ends too, and its name gets a crashed record after the whole
    // records sent.
    sendFrames(stream);
    kill(getpid(), SIGKILL);
  }
  appendFrameHeader(stream.frames, JOB_DONE, 0, sequence);
  return sent && sendFrames(stream);
}

// The records of an archive read as one stream (compressed, or a format read only in order):
// this worker inflates it once and hands each member's bytes to one of count readers of its own
// in turn, which scan them as they come; their records are taken in the archive's order. Any -j
// gives the same bytes. False when the collection has gone; a reader that dies ends this worker
// by SIGKILL. started is false when no reader could be had.
bool feedArchive(uint64_t sequence, const std::string& name, ArchiveReading& reading,
                 unsigned count, const WorkerSetup& setup, RecordStream& stream, bool& started) {
  std::vector<FedReader> readers(count);
  started = true;
  for (unsigned i = 0; i < count && started; ++i) {
    void* shared = mmap(nullptr, sizeof(SharedRing), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    int wake[2];
    int room[2];
    int fromReader[2];
    if (shared == MAP_FAILED) {
      started = false;
      break;
    }
    SharedRing* sharedRing = new (shared) SharedRing;  // zeroed by mmap: every count 0
    if (pipe2(wake, O_CLOEXEC) != 0 || pipe2(room, O_CLOEXEC) != 0 ||
        pipe2(fromReader, O_CLOEXEC) != 0) {
      munmap(shared, sizeof(SharedRing));  // the pipes made go with the worker's end
      started = false;
      break;
    }
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // no reader outlives its worker
      close(wake[1]);
      close(room[0]);
      close(fromReader[0]);
      close(stream.fd);
      close(reading.fd);
      for (unsigned j = 0; j < i; ++j) {
        close(readers[j].in);
        close(readers[j].room);
        close(readers[j].out);
      }
      readFedMembers(sharedRing, wake[0], room[1], fromReader[1], i, count, name, setup);
    }
    close(wake[0]);
    close(room[1]);
    close(fromReader[1]);
    if (pid < 0) {
      close(wake[1]);
      close(room[0]);
      close(fromReader[0]);
      munmap(shared, sizeof(SharedRing));
      started = false;
      break;
    }
    readers[i].pid = pid;
    readers[i].ring = sharedRing;
    readers[i].in = wake[1];
    readers[i].room = room[0];
    readers[i].out = fromReader[0];
    fcntl(readers[i].room, F_SETFL, O_NONBLOCK);
    fcntl(readers[i].out, F_SETFL, O_NONBLOCK);
  }
  if (!started) {
    endFedReaders(readers, true);
    return true;
  }
  uint64_t begun = 0;  // members handed on, the one being handed included
  uint64_t taken = 0;  // records sent on
  bool memberOpen = false;
  bool finished = false;
  bool inputsClosed = false;
  bool broken = false;
  bool sent = true;
  std::vector<pollfd> fds;
  while (sent && !broken) {
    // Member bytes for the reader whose turn it is, while it has room for them.
    while (!finished && queuedBytes(readers[begun % count]) < FEED_QUEUED) {
      FedReader& r = readers[begun % count];
      if (!memberOpen) {
        std::string member;
        std::string headerFailure;
        FileResult damaged;
        MemberStatus status = nextMemberName(reading, member, headerFailure, damaged);
        if (status == MemberStatus::END) {
          finished = true;
          break;
        }
        appendFrameHeader(r.queued, MEMBER_NAME, static_cast<uint32_t>(member.size()), begun);
        r.queued += member;
        if (status == MemberStatus::DAMAGED || !headerFailure.empty()) {
          const bool damage = status == MemberStatus::DAMAGED;
          appendMemberEnd(r.queued, begun, damage ? MEMBER_DAMAGED : MEMBER_UNOPENED,
                          damage ? damaged.detail : headerFailure);
          ++begun;
          finished = damage;
          continue;
        }
        memberOpen = true;
      }
      std::string why;
      bool fatal = false;
      const char* data = nullptr;
      long got = readMemberBlock(reading, data, why, fatal);
      for (long at = 0; at < got; at += RECORD_PIECE_MAX) {
        const std::size_t n = static_cast<std::size_t>(
            got - at < static_cast<long>(RECORD_PIECE_MAX) ? got - at : RECORD_PIECE_MAX);
        std::string head;
        appendFrameHeader(head, MEMBER_BYTES, static_cast<uint32_t>(n), begun);
        putForReader(r, head.data(), head.size());
        putForReader(r, data + at, n);
      }
      if (got > 0) {
        continue;
      }
      memberOpen = false;
      appendMemberEnd(r.queued, begun,
                      got == 0 ? MEMBER_WHOLE : fatal ? MEMBER_DAMAGED : MEMBER_FAILED, why);
      ++begun;
      finished = got < 0 && fatal;
    }
    bool allFed = true;
    for (FedReader& r : readers) {
      feedReader(r);
      allFed = allFed && r.queued.empty();
    }
    if (finished && allFed && !inputsClosed) {
      for (FedReader& r : readers) {
        close(r.in);
        r.in = -1;
      }
      inputsClosed = true;
    }
    while (taken < begun && !broken) {
      bool damaged = false;
      Taken t = takeRecord(readers[taken % count], taken, sequence, stream, damaged);
      if (t != Taken::RECORD) {
        broken = t != Taken::WAIT;
        break;
      }
      ++taken;
      if (stream.frames.size() >= FRAMES_GATHERED) {
        sent = sendFrames(stream);
      }
    }
    if (finished && taken == begun) {
      break;
    }
    if (broken || !sent) {
      break;
    }
    fds.clear();
    for (FedReader& r : readers) {
      if (!r.queued.empty()) {
        fds.push_back(pollfd{r.room, POLLIN, 0});
      }
    }
    if (taken < begun) {
      fds.push_back(pollfd{readers[taken % count].out, POLLIN, 0});
    }
    const bool canFeed = !finished && queuedBytes(readers[begun % count]) < FEED_QUEUED;
    if (!canFeed && !fds.empty()) {
      for (FedReader& r : readers) {
        wakeReader(r, true);  // every byte given is taken before this waits
      }
      while (poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
      }
      for (FedReader& r : readers) {
        drainRoom(r);
      }
    }
  }
  endFedReaders(readers, broken);
  if (broken) {
    // A reader died: the worker ends too, and its name gets a crashed record after the whole
    // records sent.
    sendFrames(stream);
    kill(getpid(), SIGKILL);
  }
  appendFrameHeader(stream.frames, JOB_DONE, 0, sequence);
  return sent && sendFrames(stream);
}

// Bytes of a zip's central directory that all its readers may keep between them.
constexpr uint64_t PARTS_MEMORY = 48u << 20;

// The worker's resident memory in bytes, from /proc/self/statm; 0 when it cannot be had.
uint64_t residentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const bool read = statm != nullptr && std::fscanf(statm, "%llu %llu", &size, &resident) == 2;
  if (statm != nullptr) {
    std::fclose(statm);
  }
  return read ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// Readers a bare tar or zip is shared among: as many as the collection may run at once, at most
// one a CPU.
unsigned readersFor(const WorkerSetup& setup) {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  return cpus > 0 && static_cast<unsigned long>(cpus) < setup.jobs ? static_cast<unsigned>(cpus)
                                                                    : setup.jobs;
}

bool isRegularFile(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// One name read exactly as a single run reads it, its record sent back; with archives, a regular
// file that holds one gives a record for each MIDI member instead. False when the record cannot
// be sent: the collection has gone.
bool runJob(const FrameHeader& job, const std::string& name, const WorkerSetup& setup,
            RecordStream& stream, std::FILE* records) {
  // A name found beneath a directory may be longer than a path can be: opened a piece at a time.
  int fd = job.type == JOB_FOUND && name.size() >= PATH_MAX
               ? openLongPath(name, O_RDONLY | O_CLOEXEC)
               : open(name.c_str(), O_RDONLY | O_CLOEXEC);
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
        unsigned parts = readersFor(setup);
        const uint64_t before = residentBytes();
        const bool apart = parts > 1 && membersReadApart(reading);
        if (apart) {
          // Each reader keeps what the library keeps of a zip's central directory, a few hundred
          // bytes a member: as many readers as PARTS_MEMORY holds of it.
          const uint64_t after = residentBytes();
          const uint64_t kept = after > before ? after - before : 0;
          if (kept > 0 && PARTS_MEMORY / kept < parts) {
            parts = static_cast<unsigned>(PARTS_MEMORY / kept > 1 ? PARTS_MEMORY / kept : 1);
          }
        }
        if (apart && parts > 1) {
          bool started = false;
          bool sent = sendArchiveInParts(job.sequence, name, job.type == JOB_FOUND, parts, setup,
                                         stream, started);
          if (started) {
            closeArchive(reading);
            close(fd);
            return sent;
          }
        }
        if (parts > 1) {
          bool started = false;
          bool sent = feedArchive(job.sequence, name, reading, parts, setup, stream, started);
          if (started) {
            closeArchive(reading);
            close(fd);
            return sent;
          }
        }
        bool sent = sendArchive(job.sequence, name, reading, setup, stream, records);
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
  bool hinted = false;
};

// Names a worker holds and asks the kernel to read ahead of the one it is reading, so that on a
// cold disk their reads are in flight while it reads the first: the disk, not the worker, sets
// the pace.
constexpr std::size_t READ_AHEAD = 8;

// Asks the kernel to start reading a regular file into the page cache and returns at once; nothing
// else is opened (a FIFO or a device is left alone: opening one can be felt at its other end).
void hintReadAhead(const Job& job) {
  struct stat info;
  if (job.name.size() >= PATH_MAX || stat(job.name.c_str(), &info) != 0 ||
      !S_ISREG(info.st_mode)) {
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
        (piece.frame.type != JOB_GIVEN && piece.frame.type != JOB_FOUND)) {
      _exit(2);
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

// The worker's life: job frames in, records out, until the job pipe ends.
[[noreturn]] void workerMain(int jobFd, int resultFd, const WorkerSetup& setup) {
  RecordStream stream;
  stream.fd = resultFd;
  cookie_io_functions_t io{};
  io.write = writeRecordPiece;
  std::FILE* records = fopencookie(&stream, "w", io);
  if (records == nullptr) {
    _exit(1);
  }
  static char recordBuffer[RECORD_PIECE_MAX];
  std::setvbuf(records, recordBuffer, _IOFBF, sizeof recordBuffer);
  fcntl(jobFd, F_SETFL, O_NONBLOCK);  // names are taken as they come, waited for only when none
  FrameDecoder decoder;
  std::deque<Job> jobs;
  Job partial;
  for (;;) {
    if (!readJobs(jobFd, jobs.empty(), decoder, jobs, partial) && jobs.empty()) {
      _exit(0);  // the collection has no more names
    }
    if (jobs.empty()) {
      continue;
    }
    for (std::size_t i = 1; i < jobs.size() && i <= READ_AHEAD; ++i) {
      if (!jobs[i].hinted) {
        hintReadAhead(jobs[i]);
        jobs[i].hinted = true;
      }
    }
    if (!runJob(jobs.front().frame, jobs.front().name, setup, stream, records)) {
      _exit(1);
    }
    jobs.pop_front();
  }
}

// In the new worker: the signals and standard streams of a process of its own, and none of the
// collection's other descriptors, so that every other worker sees its job pipe end when the
// collection closes it.
void becomeWorker(int jobFd, int resultFd, pid_t parent) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    std::signal(signal, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // no worker outlives the collection
  if (getppid() != parent) {
    _exit(1);
  }
  // Every descriptor above the standard three but its own two pipe ends goes: the other workers'
  // pipes, the list, the other ends of its own. Three calls, however many workers there are.
  const unsigned low = static_cast<unsigned>(jobFd < resultFd ? jobFd : resultFd);
  const unsigned high = static_cast<unsigned>(jobFd < resultFd ? resultFd : jobFd);
  if (low > STDERR_FILENO + 1) {
    close_range(STDERR_FILENO + 1, low - 1, 0);
  }
  if (high > low + 1) {
    close_range(low + 1, high - 1, 0);
  }
  close_range(high + 1, ~0U, 0);
  // Standard input is never the list; standard output is never the records' way out.
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    if (null > STDERR_FILENO) {
      close(null);
    }
  } else {
    close(STDIN_FILENO);
  }
}

}  // namespace

int startWorker(std::vector<Worker>& workers, std::size_t index, const WorkerSetup& setup) {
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
    becomeWorker(jobs[0], results[1], parent);
    workerMain(jobs[0], results[1], setup);
  }
  close(jobs[0]);
  close(results[1]);
  fcntl(jobs[1], F_SETFL, O_NONBLOCK);
  fcntl(results[0], F_SETFL, O_NONBLOCK);
  fcntl(results[0], F_SETPIPE_SZ, RESULT_PIPE_SIZE);
  Worker& worker = workers[index];
  worker = Worker();
  worker.pid = pid;
  worker.jobFd = jobs[1];
  worker.resultFd = results[0];
  return 0;
}

void sendJob(Worker& worker, uint64_t sequence, uint32_t type, const std::string& name) {
  appendFrameHeader(worker.outgoing, type, static_cast<uint32_t>(name.size()), sequence);
  worker.outgoing += name;
  worker.queue.push_back(sequence);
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
        piece.frame.sequence != worker.queue.front() ||
        (piece.frame.type != RECORD_BYTES && piece.frame.type != RECORD_END &&
         piece.frame.type != JOB_DONE)) {
      return WorkerRead::BROKEN;
    }
    if (piece.frame.type == RECORD_BYTES) {
      if (piece.kind == PieceKind::PAYLOAD) {
        addRecordBytes(out, piece.frame.sequence, piece.data, piece.size);
      }
      continue;
    }
    if (piece.frame.type == JOB_DONE) {
      worker.queue.pop_front();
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
        worker.queue.pop_front();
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
