#include "collection/archive_readers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "collection/frame.h"
#include "smf/scan_events.h"

namespace {

constexpr std::size_t PIPE_READ_SIZE = 65536;  // bytes taken from a reader's pipe in one read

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

// The message of the record of an archive that its readers saw end in different places.
constexpr char ARCHIVE_CHANGED[] = "the archive changed while it was read";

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
  bool gone = false;   // the worker has closed its end and the ring is empty: no member is left
  bool ended = false;  // the member's MEMBER_END is read
  uint8_t how = MEMBER_WHOLE;
  bool howNext = false;  // the next payload byte of MEMBER_END is how
  std::string why;       // the library's words with it
  uint64_t delivered = 0;
};

// The next piece of the feed; kind NONE once no member is left. A frame no worker sends ends the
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
  if (n == 0) {
    return 0;  // the member's end (data may be null)
  }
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
  static char buffer[RECORD_PIECE_MAX];
  std::FILE* records = openRecordStream(part, buffer);
  static MemberFeed feed;
  if (records == nullptr) {
    _exit(1);
  }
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

// Takes the wake bytes the reader sent; false when its end is closed: while members are still
// being given, only a reader that died closes it.
bool drainRoom(const FedReader& r) {
  char bytes[64];
  for (;;) {
    ssize_t got = read(r.room, bytes, sizeof bytes);
    if (got == 0) {
      return false;
    }
    if (got < 0 && errno != EINTR) {
      return true;  // EAGAIN: nothing more for now
    }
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
  CHANGED,  // its JOB_DONE came early: it read an archive other than the others did
  BROKEN,  // it has ended, or wrote what no reader writes
};

// Sends on what the reader has given of record k under sequence. A JOB_DONE is DONE only under k:
// a reader that met fewer members saw another archive (the file changed under the run).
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
        return piece.frame.sequence == k ? Taken::DONE : Taken::CHANGED;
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
[[noreturn]] void readArchivePart(const std::string& name, int shared, unsigned index,
                                  unsigned count, int out, const WorkerSetup& setup) {
  RecordStream part;
  part.fd = out;
  static char buffer[RECORD_PIECE_MAX];
  std::FILE* records = openRecordStream(part, buffer);
  // The worker's file opened again, through its descriptor: the same file however its name is
  // changed, with an offset of its own (that of a shared descriptor would move under the others).
  const std::string own = "/proc/self/fd/" + std::to_string(shared);
  int fd = open(own.c_str(), O_RDONLY | O_CLOEXEC);
  ArchiveReading reading;
  FileResult result;
  if (records == nullptr || fd < 0 || openArchive(fd, reading, result) != ArchiveOpen::OPENED) {
    _exit(1);  // the file changed under the run: its reader ends it as a crash
  }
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
bool sendArchiveInParts(uint64_t sequence, const std::string& name, int fd, unsigned count,
                        const WorkerSetup& setup, RecordStream& stream, std::FILE* records,
                        bool& started) {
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
      try {
        readArchivePart(name, fd, i, count, pipe[1], setup);
      } catch (const std::bad_alloc&) {
        kill(getpid(), SIGKILL);  // as the out-of-memory killer would; never back in the worker
      }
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
    if (t == Taken::CHANGED) {
      // The readers disagree on where the archive ends: its own record says so, in place of
      // the members that may be missing.
      FileResult changed;
      failArchive(changed, ARCHIVE_CHANGED);
      sent = sendRecord(sequence, name, nullptr, changed, true, setup, stream, records);
      damaged = true;
      break;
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
    int wake[2] = {-1, -1};
    int room[2] = {-1, -1};
    int fromReader[2] = {-1, -1};
    if (shared == MAP_FAILED) {
      started = false;
      break;
    }
    SharedRing* sharedRing = new (shared) SharedRing;  // zeroed by mmap: every count 0
    if (pipe2(wake, O_CLOEXEC) != 0 || pipe2(room, O_CLOEXEC) != 0 ||
        pipe2(fromReader, O_CLOEXEC) != 0) {
      for (int fd : {wake[0], wake[1], room[0], room[1], fromReader[0], fromReader[1]}) {
        if (fd >= 0) {
          close(fd);  // the worker goes on with other names: nothing of this one is kept
        }
      }
      munmap(shared, sizeof(SharedRing));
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
      try {
        readFedMembers(sharedRing, wake[0], room[1], fromReader[1], i, count, name, setup);
      } catch (const std::bad_alloc&) {
        kill(getpid(), SIGKILL);  // as the out-of-memory killer would; never back in the worker
      }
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
                          damage ? damaged.detail.value_or(std::string()) : headerFailure);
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
        // Once every member is given, a reader ends after its last record: that is no death.
        broken = (!drainRoom(r) && !inputsClosed) || broken;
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

// Whether the file open at fd can be opened again through /proc, as the readers that share it do.
bool canReopen(int fd) {
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  int again = open(own.c_str(), O_RDONLY | O_CLOEXEC);
  if (again < 0) {
    return false;
  }
  close(again);
  return true;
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

}  // namespace

bool sendArchiveRecords(uint64_t sequence, const std::string& name, ArchiveReading& reading,
                        const WorkerSetup& setup, RecordStream& stream, std::FILE* records) {
  unsigned parts = readersFor(setup);
  const uint64_t before = residentBytes();
  const bool apart = parts > 1 && canReopen(reading.fd) && membersReadApart(reading);
  if (apart) {
    // Each reader keeps what the library keeps of a zip's central directory, a few hundred bytes
    // a member: as many readers as PARTS_MEMORY holds of it.
    const uint64_t after = residentBytes();
    const uint64_t kept = after > before ? after - before : 0;
    if (kept > 0 && PARTS_MEMORY / kept < parts) {
      parts = static_cast<unsigned>(PARTS_MEMORY / kept > 1 ? PARTS_MEMORY / kept : 1);
    }
  }
  bool started = false;
  if (apart && parts > 1) {
    bool sent = sendArchiveInParts(sequence, name, reading.fd, parts, setup, stream, records,
                                   started);
    if (started) {
      return sent;
    }
  }
  if (parts > 1) {
    bool sent = feedArchive(sequence, name, reading, parts, setup, stream, started);
    if (started) {
      return sent;
    }
  }
  return sendArchive(sequence, name, reading, setup, stream, records);
}
