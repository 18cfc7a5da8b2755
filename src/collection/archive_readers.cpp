#include "collection/archive_readers.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "collection/child_exit.h"
#include "collection/child_process.h"
#include "collection/frame.h"
#include "collection/member_positions.h"
#include "collection/unix_io.h"
#include "smf/scan_events.h"

namespace {

// What an archive's reading carries from function to function.
struct ArchiveJob {
  uint64_t sequence = 0;  // of the archive's name in the collection
  const std::string* name = nullptr;
  ArchiveReading* reading = nullptr;
  const WorkerSetup* setup = nullptr;
  RecordStream* stream = nullptr;  // to the collection
  std::FILE* records = nullptr;    // a stream of openRecordStream over it
};

constexpr std::size_t PIPE_READ_SIZE = 65536;  // bytes taken from a reader's pipe in one read

// The records of one member under sequence: one for each of its names; for damage, the
// archive's own, named by the member's first name, or null when the damage was no member's.
// How many records that is.
std::size_t recordsOfMember(const std::vector<std::string>& names, bool damage) {
  return names.empty() || damage ? 1 : names.size();
}

bool sendMemberRecords(uint64_t sequence, const std::string& name,
                       const std::vector<std::string>& names, const FileResult& result,
                       const WorkerSetup& setup, RecordStream& stream, std::FILE* records) {
  if (names.empty()) {
    return sendRecord(sequence, name, nullptr, result, true, setup, stream, records);
  }
  if (result.result == RunResult::DAMAGED_ARCHIVE) {
    return sendRecord(sequence, name, &names[0], result, true, setup, stream, records);
  }
  std::size_t texts = 0;
  for (const std::optional<std::string>& t : result.texts) {
    texts += t ? t->size() : 0;
  }
  for (const std::string& member : names) {
    // The records gathered go before a long one, whose making may run out of memory: none
    // before it is lost with it.
    if (member.size() + texts >= RECORD_PIECE_MAX && !stream.frames.empty() &&
        !sendFrames(stream)) {
      return false;
    }
    if (!sendRecord(sequence, name, &member, result, true, setup, stream, records)) {
      return false;
    }
  }
  return true;
}

// The records of the archive being read, one a MIDI member and one for damage met, read by the
// library in the worker alone, then the JOB_DONE that ends them. False when the collection has
// gone.
bool sendArchive(const ArchiveJob& job) {
  const ReadOptions options{job.setup->md5, true};
  std::vector<std::string> names;
  FileResult result;
  for (;;) {
    MemberStatus status = nextMember(*job.reading, options, names, result);
    if (status == MemberStatus::END) {
      break;
    }
    if (!sendMemberRecords(job.sequence, *job.name, names, result, *job.setup, *job.stream,
                           job.records)) {
      return false;
    }
  }
  appendFrameHeader(job.stream->frames, JOB_DONE, 0, job.sequence);
  return sendFrames(*job.stream);
}

// A member's names as MEMBER_NAME frames under k: each name ended by a zero byte (no name the
// library gives holds one), in frames of JOB_NAME_MAX bytes but the last, which is shorter (of
// no bytes when they fill the others exactly).
void appendMemberNames(std::string& out, uint64_t k, const std::vector<std::string>& names) {
  std::size_t total = 0;
  for (const std::string& n : names) {
    total += n.size() + 1;
  }
  // Frame after frame, each header in place as the bytes before it fill a frame.
  std::size_t left = total;
  std::size_t room = 0;  // bytes the frame being filled still takes
  auto put = [&](const char* bytes, std::size_t size) {
    while (size > 0) {
      if (room == 0) {
        room = left < JOB_NAME_MAX ? left : JOB_NAME_MAX;
        appendFrameHeader(out, MEMBER_NAME, static_cast<uint32_t>(room), k);
      }
      const std::size_t n = size < room ? size : room;
      out.append(bytes, n);
      bytes += n;
      size -= n;
      room -= n;
      left -= n;
    }
  };
  for (const std::string& n : names) {
    put(n.data(), n.size());
    put("", 1);  // its zero byte
  }
  if (total % JOB_NAME_MAX == 0) {
    appendFrameHeader(out, MEMBER_NAME, 0, k);  // the frames before are full: one of no bytes
  }
}

// Bytes of members queued for a fed reader, at most, beyond what its ring holds, before the
// inflating worker waits for it. Members are inflated in turn, so each reader needs several
// queued to stay busy while the others take theirs.
constexpr std::size_t FEED_QUEUED = 262144;
// Bytes of an archive's rings, one a reader: each as large as its share of RINGS_BUDGET, within
// RING_MIN and RING_MAX, so that memory does not grow with the number of CPUs. A large ring lets a
// sleeping reader be woken seldom (each wake is a system call here and a switch there) and its
// bytes be rarely queued, which copies them twice; 24 MB was 5% faster than 12 MB on compressed
// tars, but took a 7z's run (the library's dictionary besides) past 64 MB.
constexpr std::size_t RINGS_BUDGET = 12u << 20;
constexpr std::size_t RING_MIN = 256u << 10;
constexpr std::size_t RING_MAX = 2u << 20;

// Member bytes shared by the worker that inflates and one fed reader, without the copies a pipe
// makes: the worker puts at head, the reader takes at tail, each counting bytes ever moved. Each
// says when it sleeps, and the other wakes it with a byte on a pipe of its own.
struct SharedRing {
  std::atomic<uint64_t> head;
  std::atomic<uint64_t> tail;
  std::atomic<int> readerWaits;  // 1 while the reader sleeps for bytes
  std::atomic<int> workerWaits;  // 1 while the worker sleeps for room
  std::size_t size = 0;          // bytes of the ring, a multiple of 64 KB
  // The ring's bytes, RING_AT bytes into the mapping of this record: made before the reader is
  // forked, the mapping has the same address there.
  char* bytes = nullptr;
};
constexpr std::size_t RING_AT = 64;  // a line of its own for the record, the bytes aligned to lines
static_assert(sizeof(SharedRing) <= RING_AT, "the ring's record fits before its bytes");

// The size of each of count rings.
std::size_t ringSizeFor(std::size_t count) {
  const std::size_t share = RINGS_BUDGET / count / 65536 * 65536;
  return share < RING_MIN ? RING_MIN : share > RING_MAX ? RING_MAX : share;
}

// Bytes a sleeping reader is woken for: three quarters of its ring.
uint64_t wakeBatch(const SharedRing& r) {
  return r.size / 4 * 3;
}

// Wakes the other side with one byte; a pipe already holding bytes has woken it.
void ring(int fd) {
  const char byte = 0;
  writeSome(fd, &byte, 1);
}

#if defined(__x86_64__)
// The ring's lines were last read by the reader on another core: a plain store must first take
// each line back from it, which caps the copy at a few GB/s. Streaming stores write whole lines
// without taking them. The bytes before the first 16-byte boundary of to and after the last are
// copied plainly.
void streamCopy(char* to, const char* from, std::size_t size) {
  const std::size_t lead = (16 - reinterpret_cast<uintptr_t>(to) % 16) % 16;
  if (size < 256 || lead >= size) {
    std::memcpy(to, from, size);
    return;
  }
  std::memcpy(to, from, lead);
  std::size_t at = lead;
  for (; at + 64 <= size; at += 64) {  // one 64-byte line a turn
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + at), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + at + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + at + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + at + 48), d);
  }
  std::memcpy(to + at, from + at, size - at);
}

// Streaming stores are not ordered with later stores: they must all be seen before the head that
// counts them.
void fenceStreamed() {
  _mm_sfence();
}
#else
void streamCopy(char* to, const char* from, std::size_t size) {
  std::memcpy(to, from, size);
}

void fenceStreamed() {}
#endif

// Moves up to size bytes from data into the ring without waiting; how many went.
std::size_t ringPut(SharedRing& r, const char* data, std::size_t size) {
  const uint64_t head = r.head.load(std::memory_order_relaxed);
  const uint64_t room = r.size - (head - r.tail.load(std::memory_order_acquire));
  std::size_t n = size < room ? size : static_cast<std::size_t>(room);
  const std::size_t at = static_cast<std::size_t>(head % r.size);
  const std::size_t first = n < r.size - at ? n : r.size - at;
  streamCopy(r.bytes + at, data, first);
  streamCopy(r.bytes, data + first, n - first);
  fenceStreamed();
  r.head.store(head + n, std::memory_order_seq_cst);
  return n;
}

// The bytes the worker has put in the ring and the reader not yet taken, up to size and as far as
// they lie before the ring's end, at *bytes, sleeping on wakeFd while there are none; 0 once the
// worker has closed its end of wakeFd and every byte is taken. They stay in place, the worker
// kept from them, until ringRelease.
std::size_t ringPeek(SharedRing& r, int wakeFd, const char** bytes, std::size_t size) {
  for (;;) {
    const uint64_t tail = r.tail.load(std::memory_order_relaxed);
    const uint64_t held = r.head.load(std::memory_order_acquire) - tail;
    if (held > 0) {
      const std::size_t at = static_cast<std::size_t>(tail % r.size);
      std::size_t n = size < held ? size : static_cast<std::size_t>(held);
      n = n < r.size - at ? n : r.size - at;
      *bytes = r.bytes + at;
      return n;
    }
    r.readerWaits.store(1, std::memory_order_seq_cst);
    if (r.head.load(std::memory_order_seq_cst) != tail) {
      r.readerWaits.store(0, std::memory_order_relaxed);
      continue;
    }
    char tokens[64];
    ssize_t got = readSome(wakeFd, tokens, sizeof tokens);
    r.readerWaits.store(0, std::memory_order_relaxed);
    if (got == 0 && r.head.load(std::memory_order_seq_cst) == tail) {
      return 0;  // closed, and nothing is left
    }
  }
}

// Gives the ring's first n peeked bytes back to the worker, waking it when it waits for room.
void ringRelease(SharedRing& r, int roomFd, std::size_t n) {
  if (n == 0) {
    return;
  }
  r.tail.store(r.tail.load(std::memory_order_relaxed) + n, std::memory_order_seq_cst);
  if (r.workerWaits.load(std::memory_order_seq_cst) != 0) {
    r.workerWaits.store(0, std::memory_order_relaxed);
    ring(roomFd);
  }
}

// A member's bytes as a fed reader takes them from its ring, frame by frame.
struct MemberFeed {
  SharedRing* ring = nullptr;
  int wakeFd = -1;  // bytes from the worker: bytes are in the ring; its end: no more will come
  int roomFd = -1;  // bytes to the worker: the ring has room
  FrameDecoder decoder;
  const char* at = nullptr;  // the ring's bytes being decoded, in place
  const char* end = nullptr;
  std::size_t held = 0;        // bytes of the ring peeked, from at's start, not yet released
  const char* data = nullptr;  // payload of MEMBER_BYTES not yet handed on
  std::size_t dataSize = 0;
  uint64_t holeLeft = 0;        // zeros of a MEMBER_HOLE not yet handed on
  char hole[sizeof(uint64_t)];  // its payload as it comes
  std::size_t holeFilled = 0;
  bool passing = false;  // the member's bytes are passed over: holes are not made
  bool gone = false;     // the worker has closed its end and the ring is empty: no member is left
  bool broken = false;   // the worker sent a frame none sends: the reader ends
  bool ended = false;    // the member's MEMBER_END is read
  uint8_t how = MEMBER_WHOLE;
  bool howNext = false;  // the next payload byte of MEMBER_END is how
  std::string why;       // the library's words with it
  uint64_t delivered = 0;
};

// The next piece of the feed; kind NONE once no member is left, BROKEN for a frame no worker
// sends.
FramePiece nextFeedPiece(MemberFeed& feed) {
  for (;;) {
    if (feed.at < feed.end) {
      FramePiece piece = nextFramePiece(feed.decoder, feed.at, feed.end);
      if (piece.kind != PieceKind::NONE) {
        return piece;
      }
    }
    // Every piece of the bytes peeked is decoded and handed on: the reader is done with them.
    ringRelease(*feed.ring, feed.roomFd, feed.held);
    // A share of the ring at a time, so that the worker fills the rest meanwhile.
    const char* bytes = nullptr;
    feed.held = ringPeek(*feed.ring, feed.wakeFd, &bytes, PIPE_READ_SIZE);
    if (feed.held == 0) {
      feed.gone = true;
      return FramePiece();
    }
    feed.at = bytes;
    feed.end = bytes + feed.held;
  }
}

// A piece of a MEMBER_HOLE: its 8 bytes gathered as they come; once they are whole, the zeros to
// hand on, but none once passing.
void takeHolePiece(MemberFeed& feed, const FramePiece& piece) {
  if (piece.kind == PieceKind::HEADER) {
    feed.holeFilled = 0;
  } else {
    for (std::size_t i = 0; i < piece.size && feed.holeFilled < sizeof feed.hole; ++i) {
      feed.hole[feed.holeFilled++] = piece.data[i];
    }
  }
  if (piece.last && feed.holeFilled == sizeof feed.hole && !feed.passing) {
    std::memcpy(&feed.holeLeft, feed.hole, sizeof feed.holeLeft);
  }
}

// A piece of a MEMBER_END: how the member ended (its payload's first byte), then the library's
// words; the member is ended with the frame's last piece.
void takeEndPiece(MemberFeed& feed, const FramePiece& piece) {
  if (piece.kind == PieceKind::HEADER) {
    feed.howNext = true;
  } else if (piece.size > 0) {
    const std::size_t skip = feed.howNext ? 1 : 0;
    if (feed.howNext) {
      feed.how = static_cast<uint8_t>(piece.data[0]);
      feed.howNext = false;
    }
    feed.why.append(piece.data + skip, piece.size - skip);
  }
  feed.ended = feed.ended || piece.last;
}

// Takes a piece of the member's frames into the feed: bytes to hand on in place, a hole's length
// or the member's end. False for a frame of a type no worker sends within a member.
bool takeFeedPiece(MemberFeed& feed, const FramePiece& piece) {
  switch (piece.frame.type) {
    case MEMBER_BYTES:
      if (piece.kind == PieceKind::PAYLOAD) {
        feed.data = piece.data;
        feed.dataSize = piece.size;
      }
      return true;
    case MEMBER_HOLE:
      takeHolePiece(feed, piece);
      return true;
    case MEMBER_END:
      takeEndPiece(feed, piece);
      return true;
    default:
      return false;
  }
}

// Hands over up to n zeros of the hole being read, from a block of zeros: the hole's bytes are
// never made in the ring.
void handOverZeros(MemberFeed& feed, std::size_t n, ByteSpan* result) {
  static const unsigned char ZEROS[65536] = {};
  const std::size_t most = n < sizeof ZEROS ? n : sizeof ZEROS;
  const std::size_t zeros = feed.holeLeft < most ? static_cast<std::size_t>(feed.holeLeft) : most;
  feed.holeLeft -= zeros;
  feed.delivered += zeros;
  result->data = ZEROS;
  result->size = zeros;
}

// Hands over up to n of the member's bytes where they lie in the ring; none at the member's end.
void handOverBytes(MemberFeed& feed, std::size_t n, ByteSpan* result) {
  const std::size_t size = feed.dataSize < n ? feed.dataSize : n;
  result->data = reinterpret_cast<const unsigned char*>(feed.data);  // null at the member's end
  result->size = size;
  feed.data += size;
  feed.dataSize -= size;
  feed.delivered += size;
}

// The fed member's bytes for the reader, handed over where they lie in the ring; the zeros of a
// hole from a block of zeros. Once passing, holes are not made. A read fails once the worker has
// sent a frame none sends (feed.broken), and the reader then ends.
class FedSource : public ByteSource {
 public:
  explicit FedSource(MemberFeed& feed) : feed_(feed) {}
  bool read(std::size_t n, ByteSpan* result, unsigned char* scratch) override;

 private:
  MemberFeed& feed_;
};

bool FedSource::read(std::size_t n, ByteSpan* result, unsigned char*) {
  MemberFeed& feed = feed_;
  if (feed.passing) {
    feed.holeLeft = 0;
  }
  while (!feed.broken && feed.dataSize == 0 && feed.holeLeft == 0 && !feed.ended && !feed.gone) {
    const FramePiece piece = nextFeedPiece(feed);
    if (piece.kind == PieceKind::NONE) {
      break;
    }
    feed.broken = piece.kind == PieceKind::BROKEN || !takeFeedPiece(feed, piece);
  }
  if (feed.broken) {
    return false;
  }
  if (feed.dataSize == 0 && feed.holeLeft > 0) {
    handOverZeros(feed, n, result);
  } else {
    handOverBytes(feed, n, result);
  }
  return true;
}

// A reader's records to the worker, the stream and the block its stdio buffers them in; made
// once as the reader starts, on the heap: under an address-space limit it is out of memory
// (bad_alloc), where a stack that cannot grow would take a signal.
struct ReaderRecords {
  RecordStream part;
  std::FILE* records = nullptr;  // a stream of openRecordStream over part
  char buffer[RECORD_PIECE_MAX];
};

// Opens the reader's records on out, its end of the pipe to the worker; false when no stream can
// be had.
bool openReaderRecords(ReaderRecords& own, int out) {
  own.part.fd = out;
  own.records = openRecordStream(own.part, own.buffer);
  return own.records != nullptr;
}

// What a fed reader is started with: the child's ends of its pipes, and the worker's descriptors
// it has no use for.
struct FedReaderStart {
  SharedRing* ring = nullptr;
  int wakeFd = -1;
  int roomFd = -1;
  int out = -1;
  unsigned index = 0;
  unsigned count = 0;
  const ArchiveJob* job = nullptr;
  std::vector<int> unused;
};

// Member k's names, from its MEMBER_NAME frames: each name ended by a zero byte, the frames full
// but the last. The reader's exit code when no member is left or the frames are not member k's.
std::optional<int> readFedNames(MemberFeed& feed, uint64_t k, std::vector<std::string>& names) {
  std::string joined;
  for (;;) {
    const FramePiece piece = nextFeedPiece(feed);
    if (piece.kind == PieceKind::NONE) {
      return CHILD_DONE;  // no member is left
    }
    if (piece.kind == PieceKind::BROKEN || piece.frame.type != MEMBER_NAME ||
        piece.frame.sequence != k) {
      return CHILD_BAD_FRAMES;
    }
    if (piece.kind == PieceKind::PAYLOAD) {
      joined.append(piece.data, piece.size);
    }
    if (piece.last && piece.frame.length < JOB_NAME_MAX) {
      break;  // a full frame has another after it
    }
  }
  for (std::size_t at = 0, end; (end = joined.find('\0', at)) != std::string::npos; at = end + 1) {
    names.push_back(joined.substr(at, end - at));
  }
  return std::nullopt;
}

// The feed made ready for the bytes of the member whose names are read.
void startFedMember(MemberFeed& feed) {
  feed.ended = false;
  feed.how = MEMBER_WHOLE;
  feed.why.clear();
  feed.delivered = 0;
  feed.holeLeft = 0;
  feed.passing = false;
}

// Passes the rest of the member the scan has not read, up to its end, which says how it ended;
// holes are not made. False when the worker has gone in the middle of the member or has sent a
// frame none sends.
bool passFedRest(FedSource& source, MemberFeed& feed) {
  feed.passing = true;
  feed.dataSize = 0;
  ByteSpan rest;
  while (!feed.ended && !feed.gone && source.read(PIPE_READ_SIZE, &rest, nullptr)) {
    feed.dataSize = 0;
  }
  return feed.ended && !feed.broken;
}

// The member's result as its end says: the scan's for a whole member; failed after the bytes
// delivered; the archive's own damage; or a member whose header would not let it be opened.
void endFedResult(const MemberFeed& feed, FileResult& result) {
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
}

// A reader fed the members k with k % count == index by the worker that inflates the archive:
// each read as a file of its bytes is, its records framed under k. Its exit code, once the
// worker has closed its end after the last member, or at the first fault.
int readFedMembers(const FedReaderStart& start) {
  std::unique_ptr<ReaderRecords> out(new ReaderRecords);
  if (!openReaderRecords(*out, start.out)) {
    return CHILD_CANNOT_SEND;
  }
  MemberFeed feed;
  feed.ring = start.ring;
  feed.wakeFd = start.wakeFd;
  feed.roomFd = start.roomFd;
  FedSource source(feed);
  const ArchiveJob& job = *start.job;
  const ReadOptions options{job.setup->md5, true};
  for (uint64_t k = start.index;; k += start.count) {
    std::vector<std::string> names;
    const std::optional<int> ended = readFedNames(feed, k, names);
    if (ended) {
      return *ended;
    }
    startFedMember(feed);
    ScanEvents quiet;
    FileResult result = readSource(source, quiet, options);
    if (!passFedRest(source, feed)) {
      return CHILD_BAD_FRAMES;
    }
    endFedResult(feed, result);
    if (!sendMemberRecords(k, *job.name, names, result, *job.setup, out->part, out->records) ||
        !sendFrames(out->part)) {
      return CHILD_CANNOT_SEND;
    }
  }
}

int runFedReader(void* context) {
  const FedReaderStart& start = *static_cast<const FedReaderStart*>(context);
  for (int fd : start.unused) {
    close(fd);
  }
  return readFedMembers(start);
}

// A fed reader seen from the worker that inflates: its pipes, the member bytes queued for it and
// the record bytes read from it but not yet sent on.
struct FedReader {
  ChildProcess process;  // owns in, room and out
  SharedRing* ring = nullptr;
  uint64_t wokenAt = 0;  // the ring's head when the reader was last woken
  int in = -1;           // wakes the reader; closed once every member is in its ring
  int room = -1;         // the reader says the ring has room
  int out = -1;          // its records, non-blocking
  std::string queued;
  std::size_t queuedDone = 0;
  FrameDecoder decoder;
  std::unique_ptr<char[]> taken;  // PIPE_READ_SIZE bytes read from out, made as it is started
  std::size_t takenSize = 0;      // bytes of taken read
  std::size_t takenDone = 0;      // of them, decoded and handed on
};

// Closes the readers' pipes (a reader fed to its end then ends) and waits for them; with kill,
// SIGKILL first.
void endFedReaders(std::vector<FedReader>& readers, bool kill) {
  for (FedReader& r : readers) {
    if (r.ring != nullptr) {
      munmap(r.ring, RING_AT + r.ring->size);
      r.ring = nullptr;
    }
    r.process.end(kill);
    r.in = -1;
    r.room = -1;
    r.out = -1;
  }
}

// Starts a fed reader in each of readers, with its ring: false, with err, when one cannot be had
// (the worker then goes on with other names: nothing of them is kept).
bool startFedReaders(std::vector<FedReader>& readers, const ArchiveJob& job, std::string* err) {
  for (unsigned i = 0; i < readers.size(); ++i) {
    const std::size_t size = ringSizeFor(readers.size());
    void* shared =
        mmap(nullptr, RING_AT + size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
      *err = std::strerror(errno);
      return false;
    }
    FedReader& r = readers[i];
    r.ring = new (shared) SharedRing;  // zeroed by mmap: every count 0
    r.ring->size = size;
    r.ring->bytes = static_cast<char*>(shared) + RING_AT;
    FedReaderStart start;
    start.ring = r.ring;
    start.index = i;
    start.count = static_cast<unsigned>(readers.size());
    start.job = &job;
    start.unused = {job.stream->fd, job.reading->fd};
    for (unsigned j = 0; j < i; ++j) {
      start.unused.insert(start.unused.end(), {readers[j].in, readers[j].room, readers[j].out});
    }
    if (!r.process.openPipe(true, &r.in, &start.wakeFd, err) ||
        !r.process.openPipe(false, &r.room, &start.roomFd, err) ||
        !r.process.openPipe(false, &r.out, &start.out, err) ||
        !r.process.start(runFedReader, &start, err)) {
      return false;
    }
    fcntl(r.room, F_SETFL, O_NONBLOCK);
    fcntl(r.out, F_SETFL, O_NONBLOCK);
    r.taken.reset(new char[PIPE_READ_SIZE]);  // its pages touched only by the reads that fill them
  }
  return true;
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
      (!always && head - r.wokenAt < wakeBatch(*r.ring))) {
    return;
  }
  if (r.ring->readerWaits.load(std::memory_order_seq_cst) != 0) {
    r.wokenAt = head;
    ring(r.in);
  }
}

// Moves what the reader's ring has room for of the bytes queued for it.
void moveQueued(FedReader& r) {
  if (r.queuedDone < r.queued.size()) {
    r.queuedDone +=
        ringPut(*r.ring, r.queued.data() + r.queuedDone, r.queued.size() - r.queuedDone);
  }
  if (r.queuedDone == r.queued.size()) {
    r.queued.clear();
    r.queuedDone = 0;
  } else if (r.queuedDone > FEED_QUEUED / 2) {
    r.queued.erase(0, r.queuedDone);
    r.queuedDone = 0;
  }
}

// Moves what the reader's ring has room for of the bytes queued for it, and wakes it when it
// sleeps; when the ring is full, asks to be woken once it has room.
void feedReader(FedReader& r) {
  moveQueued(r);
  wakeReader(r, false);
  if (r.queuedDone < r.queued.size()) {
    r.ring->workerWaits.store(1, std::memory_order_seq_cst);
    // Taken since: no wake will come for it.
    if (r.ring->head.load(std::memory_order_relaxed) -
            r.ring->tail.load(std::memory_order_seq_cst) <
        r.ring->size) {
      r.ring->workerWaits.store(0, std::memory_order_relaxed);
      feedReader(r);
    }
  }
}

// Bytes for the reader: straight into its ring once what is queued before them has gone there,
// else queued; each copied once, where they can go at once.
void putForReader(FedReader& r, const char* data, std::size_t size) {
  if (r.queuedDone < r.queued.size()) {
    moveQueued(r);
  }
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
    ssize_t got = readSome(r.room, bytes, sizeof bytes);
    if (got == 0) {
      return false;
    }
    if (got < 0) {
      return true;  // EAGAIN: nothing more for now
    }
  }
}

std::size_t queuedBytes(const FedReader& r) {
  return r.queued.size() - r.queuedDone;
}

// What takeRecord came to.
enum class Taken {
  RECORD,   // record k is whole and sent on; damaged: it is the archive's own
  WAIT,     // the reader has given no more for now
  DONE,     // its JOB_DONE: it has no more records
  CHANGED,  // its JOB_DONE came early: it read an archive other than the others did
  GONE,     // the collection has gone: what was sent on could not be written
  BROKEN,   // it has ended, or wrote what no reader writes
};

// Reads what the reader has given into its block once every byte of the block is handed on:
// none while it reads on, else what takeRecord comes to, WAIT for nothing now or BROKEN for a
// reader that has ended.
std::optional<Taken> refillTaken(FedReader& r) {
  const ssize_t got = readSome(r.out, r.taken.get(), PIPE_READ_SIZE);
  if (got < 0 && errno == EAGAIN) {
    return Taken::WAIT;
  }
  if (got <= 0) {
    return Taken::BROKEN;
  }
  r.takenSize = static_cast<std::size_t>(got);
  r.takenDone = 0;
  return std::nullopt;
}

// A piece of what the reader has given, for record k: its frames go on under sequence as they
// come. None while record k goes on, else what takeRecord comes to.
std::optional<Taken> takePiece(const FramePiece& piece, uint64_t k, uint64_t sequence,
                               RecordStream& stream, bool& damaged) {
  if (piece.kind != PieceKind::BROKEN && piece.frame.type == JOB_DONE) {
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
  // A long record goes on as it comes, never gathered whole; a RECORD_END is kept whole.
  if (piece.frame.type == RECORD_BYTES && stream.frames.size() >= FRAMES_GATHERED &&
      !sendFrames(stream)) {
    return Taken::GONE;
  }
  if (piece.last && piece.frame.type == RECORD_END) {
    // Its payload is the last bytes gathered.
    const RecordEnd ended =
        recordEndOf(stream.frames.data() + stream.frames.size() - RECORD_END_SIZE);
    damaged = ended.result == static_cast<int32_t>(RunResult::DAMAGED_ARCHIVE);
    return Taken::RECORD;
  }
  return std::nullopt;
}

// Sends on what the reader has given of record k under sequence. A JOB_DONE is DONE only under k:
// a reader that met fewer members saw another archive (the file changed under the run).
Taken takeRecord(FedReader& r, uint64_t k, uint64_t sequence, RecordStream& stream, bool& damaged) {
  for (;;) {
    if (r.takenDone == r.takenSize) {
      const std::optional<Taken> none = refillTaken(r);
      if (none) {
        return *none;
      }
    }
    const char* at = r.taken.get() + r.takenDone;
    const char* end = r.taken.get() + r.takenSize;
    while (at < end) {
      const FramePiece piece = nextFramePiece(r.decoder, at, end);
      if (piece.kind == PieceKind::NONE) {
        break;
      }
      const std::optional<Taken> t = takePiece(piece, k, sequence, stream, damaged);
      if (t) {
        r.takenDone = static_cast<std::size_t>(at - r.taken.get());
        return *t;
      }
    }
    r.takenDone = r.takenSize;
  }
}

// Where the feeding of an archive stands: its readers, the members handed on and those whose
// records are all sent on, and how the run is to end.
struct Feed {
  std::vector<FedReader> readers;
  uint64_t begun = 0;                 // members handed on, the one being handed included
  uint64_t taken = 0;                 // members whose records are all sent on
  std::deque<std::size_t> recordsOf;  // of each member begun and not taken: one a name
  std::size_t takenOfMember = 0;      // records of member taken sent on
  bool memberOpen = false;            // the member begun has bytes still to hand on
  bool finished = false;              // no member is left to begin
  bool inputsClosed = false;
  bool broken = false;  // a reader died or wrote what no reader writes
  bool sent = true;     // false once the collection has gone

  FedReader& feeding() { return readers[begun % readers.size()]; }
  bool canFeed() { return !finished && queuedBytes(feeding()) < FEED_QUEUED; }
};

// Begins the next member for the reader whose turn it is: its names, and for one that cannot be
// read its end at once. False when the archive has no more.
bool beginMember(Feed& feed, ArchiveReading& reading) {
  FedReader& r = feed.feeding();
  std::vector<std::string> names;
  std::string headerFailure;
  FileResult damaged;
  MemberStatus status = nextMemberName(reading, names, headerFailure, damaged);
  if (status == MemberStatus::END) {
    feed.finished = true;
    return false;
  }
  appendMemberNames(r.queued, feed.begun, names);
  feed.recordsOf.push_back(recordsOfMember(names, false));
  if (status == MemberStatus::DAMAGED || !headerFailure.empty()) {
    const bool damage = status == MemberStatus::DAMAGED;
    appendMemberEnd(r.queued, feed.begun, damage ? MEMBER_DAMAGED : MEMBER_UNOPENED,
                    damage ? damaged.detail.value_or(std::string()) : headerFailure);
    ++feed.begun;
    feed.finished = damage;
    return true;
  }
  feed.memberOpen = true;
  return true;
}

// got bytes of the member at data for its reader, in frames of at most RECORD_PIECE_MAX; a hole
// (data null) as its length, not its zeros, which the reader makes only as far as it reads.
void handOnBytes(FedReader& r, uint64_t k, const char* data, long got) {
  if (data == nullptr) {
    const uint64_t zeros = static_cast<uint64_t>(got);
    std::string frame;
    appendFrameHeader(frame, MEMBER_HOLE, sizeof zeros, k);
    frame.append(reinterpret_cast<const char*>(&zeros), sizeof zeros);
    putForReader(r, frame.data(), frame.size());
    return;
  }
  for (long at = 0; at < got; at += RECORD_PIECE_MAX) {
    const std::size_t n = static_cast<std::size_t>(
        got - at < static_cast<long>(RECORD_PIECE_MAX) ? got - at : RECORD_PIECE_MAX);
    std::string head;
    appendFrameHeader(head, MEMBER_BYTES, static_cast<uint32_t>(n), k);
    putForReader(r, head.data(), head.size());
    putForReader(r, data + at, n);
  }
}

// One block of the open member for its reader, or the member's end: whole, failed, or damaged
// past going on (then no member follows).
void feedMemberBlock(Feed& feed, ArchiveReading& reading) {
  FedReader& r = feed.feeding();
  std::string why;
  bool fatal = false;
  MemberBlock block;
  const bool read = readMemberBlock(reading, true, &block, &fatal, &why);
  const long got = read ? static_cast<long>(block.size) : -1;  // a hole's below 2^63
  if (got > 0) {
    handOnBytes(r, feed.begun, block.data, got);
    // A reader asleep is woken as its bytes come, not only once every ring is full.
    wakeReader(r, false);
    return;
  }
  feed.memberOpen = false;
  const bool damage = got < 0 && fatal && !goOnPastMember(reading);
  if (damage) {
    feed.recordsOf.back() = recordsOfMember({}, true);
  }
  appendMemberEnd(r.queued, feed.begun,
                  got == 0 ? MEMBER_WHOLE
                  : damage ? MEMBER_DAMAGED
                           : MEMBER_FAILED,
                  why);
  ++feed.begun;
  feed.finished = damage;
}

// Member bytes for the reader whose turn it is, while it has room for them; then what is queued
// goes into the readers' rings, and once every member is in them their inputs are closed.
void feedReaders(Feed& feed, ArchiveReading& reading) {
  while (feed.canFeed()) {
    if (!feed.memberOpen && !beginMember(feed, reading)) {
      break;
    }
    if (feed.memberOpen) {
      feedMemberBlock(feed, reading);
    }
  }
  bool allFed = true;
  for (FedReader& r : feed.readers) {
    feedReader(r);
    allFed = allFed && r.queued.empty();
  }
  if (feed.finished && allFed && !feed.inputsClosed) {
    for (FedReader& r : feed.readers) {
      r.process.closeEnd(r.in);
      r.in = -1;
    }
    feed.inputsClosed = true;
  }
}

// Sends on the records the readers have given, in the archive's order, until one is not yet
// whole.
void takeRecords(Feed& feed, uint64_t sequence, RecordStream& stream) {
  const std::size_t count = feed.readers.size();
  while (feed.taken < feed.begun && !feed.broken) {
    bool damaged = false;
    Taken t = takeRecord(feed.readers[feed.taken % count], feed.taken, sequence, stream, damaged);
    if (t == Taken::GONE) {
      feed.sent = false;
    }
    if (t != Taken::RECORD) {
      feed.broken = t != Taken::WAIT && t != Taken::GONE;
      return;
    }
    if (++feed.takenOfMember < feed.recordsOf.front()) {
      continue;
    }
    feed.takenOfMember = 0;
    feed.recordsOf.pop_front();
    ++feed.taken;
    if (stream.frames.size() >= FRAMES_GATHERED) {
      feed.sent = sendFrames(stream);
    }
  }
}

// Where no more can be fed for now, waits until a reader has room or the next record's reader
// has given more; a reader that has ended before its input was closed has died.
void waitOnReaders(Feed& feed, std::vector<pollfd>& fds) {
  fds.clear();
  for (FedReader& r : feed.readers) {
    if (!r.queued.empty()) {
      fds.push_back(pollfd{r.room, POLLIN, 0});
    }
  }
  if (feed.taken < feed.begun) {
    fds.push_back(pollfd{feed.readers[feed.taken % feed.readers.size()].out, POLLIN, 0});
  }
  if (feed.canFeed() || fds.empty()) {
    return;
  }
  for (FedReader& r : feed.readers) {
    wakeReader(r, true);  // every byte given is taken before this waits
  }
  pollReady(fds.data(), fds.size(), -1);
  for (FedReader& r : feed.readers) {
    // Once every member is given, a reader ends after its last record: that is no death.
    feed.broken = (!drainRoom(r) && !feed.inputsClosed) || feed.broken;
  }
}

// The records of an archive read as one stream (compressed, or a format read only in order):
// this worker inflates it once and hands each member's bytes to one of count readers of its own
// in turn, which scan them as they come; their records are taken in the archive's order. Any -j
// gives the same bytes. False when the collection has gone; a reader that dies ends this worker
// by SIGKILL. started is false when no reader could be had.
bool feedArchive(const ArchiveJob& job, unsigned count, bool& started) {
  ArchiveReading& reading = *job.reading;
  RecordStream& stream = *job.stream;
  Feed feed;
  feed.readers.resize(count);
  std::string err;  // the worker reads the archive itself without them, whatever the reason
  started = startFedReaders(feed.readers, job, &err);
  if (!started) {
    endFedReaders(feed.readers, true);
    return true;
  }
  std::vector<pollfd> fds;
  while (feed.sent && !feed.broken) {
    feedReaders(feed, reading);
    takeRecords(feed, job.sequence, stream);
    if ((feed.finished && feed.taken == feed.begun) || feed.broken || !feed.sent) {
      break;
    }
    waitOnReaders(feed, fds);
  }
  endFedReaders(feed.readers, feed.broken);
  if (feed.broken) {
    // A reader died: the worker ends too, and its name gets a crashed record after the whole
    // records sent.
    sendFrames(stream);
    endAsOutOfMemory();
  }
  appendFrameHeader(stream.frames, JOB_DONE, 0, job.sequence);
  return feed.sent && sendFrames(stream);
}

// Bytes of positions queued for a reader, at most, beyond what its pipe holds, before the walk
// waits for it: a few hundred members, so that memory does not grow with their number.
constexpr std::size_t POSITIONS_QUEUED = 32768;

// Reads the member at position and sends its records under k: none where the library takes it
// for no MIDI member. DAMAGED once the archive's own record is sent; false, and no status, when
// the records cannot be sent.
bool sendPositionRecords(const ArchiveJob& job, PositionReading& reading,
                         const MemberPosition& position, uint64_t k, RecordStream& stream,
                         std::FILE* records, MemberStatus& status) {
  std::vector<std::string> names;
  FileResult result;
  status = readPosition(reading, position, ReadOptions{job.setup->md5, true}, names, result);
  if (status == MemberStatus::MEMBER && names.empty()) {
    return true;
  }
  return sendMemberRecords(k, *job.name, names, result, *job.setup, stream, records);
}

// The records of the archive whose walk has begun, each member read by the worker itself from
// its position, as readers of its own read theirs. False when the collection has gone.
bool sendPositionsAlone(const ArchiveJob& job, PositionWalk& walk) {
  PositionReading reading;
  reading.fd = job.reading->fd;
  MemberPosition position;
  bool sent = true;
  MemberStatus status = MemberStatus::MEMBER;
  while (sent && status != MemberStatus::DAMAGED && nextPosition(walk, position)) {
    sent =
        sendPositionRecords(job, reading, position, job.sequence, *job.stream, job.records, status);
  }
  closePositionReading(reading);
  appendFrameHeader(job.stream->frames, JOB_DONE, 0, job.sequence);
  return sent && sendFrames(*job.stream);
}

// What a reader of positions is started with: the child's ends of its pipes, and the worker's
// descriptors it has no use for (the archive's it keeps: it reads the members with pread).
struct PositionReaderStart {
  const ArchiveJob* job = nullptr;
  int positions = -1;
  int out = -1;
  unsigned index = 0;
  unsigned count = 0;
  std::vector<int> unused;
};

// The next position for the reader, in position, waiting for more while the pipe holds no whole
// one. None when it is had, else the reader's exit code: the pipe ended after the last position
// (once every record made has gone), or in the middle of one, or the records cannot be sent.
std::optional<int> nextReaderPosition(PositionPipe& pipe, RecordStream& part,
                                      MemberPosition& position) {
  for (;;) {
    const PositionTaken taken = takePosition(pipe, position);
    if (taken == PositionTaken::GOT) {
      return std::nullopt;
    }
    if (taken != PositionTaken::EMPTY) {
      return taken == PositionTaken::END && sendFrames(part) ? CHILD_DONE : CHILD_BAD_FRAMES;
    }
    // Every record made goes before the wait: the worker may be waiting for them.
    if (!sendFrames(part)) {
      return CHILD_CANNOT_SEND;
    }
    if (!fillPositions(pipe)) {
      return CHILD_BAD_FRAMES;
    }
  }
}

// A reader of positions: the k-th position through its pipe, for k from index on by count, read
// and its records framed under k, each member's ended by a JOB_DONE under k. Its exit code, once
// the worker has closed the pipe after the last position, or at the first fault.
int readPositions(const PositionReaderStart& start) {
  std::unique_ptr<ReaderRecords> out(new ReaderRecords);
  if (!openReaderRecords(*out, start.out)) {
    return CHILD_CANNOT_SEND;
  }
  const ArchiveJob& job = *start.job;
  PositionReading reading;
  reading.fd = job.reading->fd;
  PositionPipe pipe;
  pipe.fd = start.positions;
  MemberPosition position;
  for (uint64_t k = start.index;; k += start.count) {
    const std::optional<int> ended = nextReaderPosition(pipe, out->part, position);
    if (ended) {
      return *ended;
    }
    MemberStatus status = MemberStatus::MEMBER;
    if (!sendPositionRecords(job, reading, position, k, out->part, out->records, status)) {
      return CHILD_CANNOT_SEND;
    }
    appendFrameHeader(out->part.frames, JOB_DONE, 0, k);
    if (out->part.frames.size() >= FRAMES_GATHERED && !sendFrames(out->part)) {
      return CHILD_CANNOT_SEND;
    }
  }
}

int runPositionReader(void* context) {
  const PositionReaderStart& start = *static_cast<const PositionReaderStart*>(context);
  for (int fd : start.unused) {
    close(fd);
  }
  return readPositions(start);
}

// Starts the index-th reader of positions: a pipe of positions to it (in, non-blocking) and one
// of records from it (out, non-blocking). False when it could not be had.
bool startPositionReader(const ArchiveJob& job, std::vector<FedReader>& readers, unsigned index) {
  FedReader& r = readers[index];
  PositionReaderStart start;
  start.job = &job;
  start.index = index;
  start.count = static_cast<unsigned>(readers.size());
  start.unused = {job.stream->fd};
  for (unsigned j = 0; j < index; ++j) {
    start.unused.insert(start.unused.end(), {readers[j].in, readers[j].out});
  }
  std::string err;
  if (!r.process.openPipe(true, &r.in, &start.positions, &err) ||
      !r.process.openPipe(false, &r.out, &start.out, &err) ||
      !r.process.start(runPositionReader, &start, &err)) {
    return false;
  }
  fcntl(r.in, F_SETFL, O_NONBLOCK);
  fcntl(r.out, F_SETFL, O_NONBLOCK);
  r.taken.reset(new char[PIPE_READ_SIZE]);  // its pages touched only by the reads that fill them
  return true;
}

// Where handing positions to readers has come.
struct Handing {
  uint64_t begun = 0;     // positions handed on
  uint64_t taken = 0;     // members whose records are all sent on
  bool finished = false;  // the walk has ended
  bool closed = false;    // the readers' pipes of positions are closed: no more will come
  bool damaged = false;   // the archive's own record is sent: nothing after it is
  bool broken = false;    // a reader has died or written what none writes
  bool sent = true;       // false once the collection has gone
};

// Positions for the reader whose turn it is, while its queue is short.
void handOut(PositionWalk& walk, std::vector<FedReader>& readers, Handing& h) {
  MemberPosition position;
  while (!h.finished && queuedBytes(readers[h.begun % readers.size()]) < POSITIONS_QUEUED) {
    if (!nextPosition(walk, position)) {
      h.finished = true;
      break;
    }
    appendPosition(readers[h.begun % readers.size()].queued, position);
    ++h.begun;
  }
}

// A write to a pipe whose reader may have died: EPIPE, not the SIGPIPE that would end the worker
// before it sends the records it has gathered.
ssize_t writeToReader(int fd, const char* data, std::size_t size) {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t before;
  sigprocmask(SIG_BLOCK, &pipeSignal, &before);
  ssize_t put = writeSome(fd, data, size);
  if (put < 0 && errno == EPIPE) {
    takeSignal(pipeSignal, timespec{});  // the SIGPIPE it raised, taken while blocked
    errno = EPIPE;
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return put;
}

// Writes what each reader's pipe takes of the positions queued for it; once the walk has ended
// and every one is written, closes the pipes.
void writePositions(std::vector<FedReader>& readers, Handing& h) {
  bool allWritten = true;
  for (FedReader& r : readers) {
    while (r.queuedDone < r.queued.size()) {
      ssize_t put =
          writeToReader(r.in, r.queued.data() + r.queuedDone, r.queued.size() - r.queuedDone);
      if (put < 0) {
        h.broken = errno != EAGAIN;  // EPIPE: the reader has gone
        break;
      }
      r.queuedDone += static_cast<std::size_t>(put);
    }
    if (r.queuedDone == r.queued.size()) {
      r.queued.clear();
      r.queuedDone = 0;
    }
    allWritten = allWritten && r.queued.empty();
  }
  if (h.finished && allWritten && !h.closed) {
    for (FedReader& r : readers) {
      r.process.closeEnd(r.in);
      r.in = -1;
    }
    h.closed = true;
  }
}

// Sends on the records the readers have given, member after member in the archive's order, up to
// the first reader that has given no more for now.
void takeRecords(const ArchiveJob& job, std::vector<FedReader>& readers, Handing& h) {
  while (h.taken < h.begun && !h.damaged && !h.broken && h.sent) {
    bool damaged = false;
    const Taken t =
        takeRecord(readers[h.taken % readers.size()], h.taken, job.sequence, *job.stream, damaged);
    if (t == Taken::WAIT) {
      return;
    }
    if (t == Taken::DONE) {
      ++h.taken;
      if (job.stream->frames.size() >= FRAMES_GATHERED) {
        h.sent = sendFrames(*job.stream);
      }
      continue;
    }
    h.damaged = damaged;
    h.sent = t != Taken::GONE;
    h.broken = t == Taken::CHANGED || t == Taken::BROKEN;
  }
}

// Waits until the reader whose records come next has given more, or a reader's pipe of
// positions has room for what is queued for it.
void waitForReaders(const std::vector<FedReader>& readers, const Handing& h) {
  std::vector<pollfd> fds;
  for (const FedReader& r : readers) {
    if (!r.queued.empty()) {
      fds.push_back(pollfd{r.in, POLLOUT, 0});
    }
  }
  if (h.taken < h.begun) {
    fds.push_back(pollfd{readers[h.taken % readers.size()].out, POLLIN, 0});
  }
  if (!fds.empty()) {
    pollReady(fds.data(), fds.size(), -1);
  }
}

// The records of the archive whose walk has begun: its members' positions handed in turn to
// count readers of the worker's own, a few at a time, each reading its members by their offsets;
// their records taken in the archive's order and sent on. Any -j gives the same bytes. False when
// the collection has gone; a reader that dies ends this worker by SIGKILL. started is false when
// the readers could not all be had (none is left then, and the walk has not moved).
bool sendPositionsInParts(const ArchiveJob& job, PositionWalk& walk, unsigned count,
                          bool& started) {
  std::vector<FedReader> readers(count);
  started = true;
  for (unsigned i = 0; i < count && started; ++i) {
    started = startPositionReader(job, readers, i);
  }
  if (!started) {
    endFedReaders(readers, true);
    return true;
  }
  Handing h;
  while (h.sent && !h.broken && !h.damaged && !(h.finished && h.taken == h.begun)) {
    handOut(walk, readers, h);
    writePositions(readers, h);
    takeRecords(job, readers, h);
    const bool more = h.finished && h.taken == h.begun;
    if (h.sent && !h.broken && !h.damaged && !more &&
        (h.finished || queuedBytes(readers[h.begun % count]) >= POSITIONS_QUEUED)) {
      waitForReaders(readers, h);
    }
  }
  endFedReaders(readers, !(h.finished && h.taken == h.begun));
  if (h.broken) {
    // A reader died: the worker ends too, and its name gets a crashed record after the whole
    // records sent.
    sendFrames(*job.stream);
    endAsOutOfMemory();
  }
  appendFrameHeader(job.stream->frames, JOB_DONE, 0, job.sequence);
  return h.sent && sendFrames(*job.stream);
}

// Whether the file open at fd can be opened again through /proc, as a reader of a member the
// library reads does.
bool canReopen(int fd) {
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  int again = open(own.c_str(), O_RDONLY | O_CLOEXEC);
  if (again < 0) {
    return false;
  }
  close(again);
  return true;
}

// Readers an archive's members are shared among: as many as the collection may run at once, at
// most one a CPU.
unsigned readersFor(const WorkerSetup& setup) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const long cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  return cpus > 0 && static_cast<unsigned long>(cpus) < setup.jobs ? static_cast<unsigned>(cpus)
                                                                   : setup.jobs;
}

// The records of the archive: a bare tar or zip by its members' positions (by readers of the
// worker's own where the collection may run more than one job, else by the worker itself);
// any other archive inflated once and fed to readers, or read by the worker alone.
bool sendArchiveRecordsOnce(uint64_t sequence, const std::string& name, ArchiveReading& reading,
                            const WorkerSetup& setup, RecordStream& stream, std::FILE* records) {
  const unsigned parts = readersFor(setup);
  const ApartFormat format = canReopen(reading.fd) ? membersReadApart(reading) : ApartFormat::NONE;
  PositionWalk walk;
  const ArchiveJob job{sequence, &name, &reading, &setup, &stream, records};
  bool started = false;
  if (format != ApartFormat::NONE && startPositionWalk(reading, format, walk)) {
    if (parts > 1) {
      bool sent = sendPositionsInParts(job, walk, parts, started);
      if (started) {
        return sent;
      }
    }
    return sendPositionsAlone(job, walk);
  }
  if (parts > 1) {
    bool sent = feedArchive(job, parts, started);
    if (started) {
      return sent;
    }
  }
  return sendArchive(job);
}

}  // namespace

bool sendArchiveRecords(uint64_t sequence, const std::string& name, ArchiveReading& reading,
                        const WorkerSetup& setup, RecordStream& stream, std::FILE* records) {
  // Memory that runs out between records (a member's name of many megabytes, say) ends the worker
  // once the records gathered have gone (worker_pool.cpp).
  return sendArchiveRecordsOnce(sequence, name, reading, setup, stream, records);
}
