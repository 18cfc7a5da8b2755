#include "collection/ordered_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "collection/unix_io.h"

namespace {

// Each write into a pipe or a socket takes at most PIPE_BUF bytes after poll says it is ready,
// which the kernel takes without blocking; a terminal takes less (it may have room for little).
constexpr std::size_t TERMINAL_CHUNK = 256;
constexpr int CHUNKS_PER_CALL = 64;  // pieces written in one call while the fd stays ready
// A piece of the head's record this long streams out as it comes; shorter ones (whole short
// records) are gathered in pending, and a batch of them goes in one write.
constexpr std::size_t STREAMED_PIECE = 32768;

// Pending bytes already written are dropped once they are most of the buffer.
void compactPending(OrderedOutput& out) {
  if (out.pendingDone == out.pending.size()) {
    out.pending.clear();
    out.pendingDone = 0;
  } else if (out.pendingDone > 65536 && out.pendingDone * 2 > out.pending.size()) {
    out.pending.erase(0, out.pendingDone);
    out.pendingDone = 0;
  }
}

// The record ends that the bytes written have passed: the last of them is wholeWritten.
void passWrittenEnds(OrderedOutput& out) {
  while (!out.recordEnds.empty() && out.recordEnds.front() <= out.written) {
    out.wholeWritten = out.recordEnds.front();
    out.recordEnds.pop_front();
  }
}

void noteWritten(OrderedOutput& out, std::size_t count) {
  out.pendingDone += count;
  out.written += count;
  passWrittenEnds(out);
}

// A whole record ends at offset end of the bytes queued.
void markRecordEndAt(OrderedOutput& out, uint64_t end) {
  if (out.written >= end) {
    out.wholeWritten = end;  // it went out as it came
  } else {
    out.recordEnds.push_back(end);
  }
  out.lastRecordEnd = end;
}

// A whole record ends where the bytes queued end now.
void markRecordEnd(OrderedOutput& out) {
  markRecordEndAt(out, out.queued);
}

void putPending(OrderedOutput& out, const char* data, std::size_t size) {
  out.pending.append(data, size);
  out.queued += size;
}

// The slots at the head that are whole go to pending; the new head's held bytes follow them, so
// that the rest of it can stream.
void advance(OrderedOutput& out) {
  while (!out.window.empty()) {
    OrderedSlot& head = out.window.front();
    if (!head.bytes.empty()) {
      const uint64_t at = out.queued;
      putPending(out, head.bytes.data(), head.bytes.size());
      out.heldBytes -= head.bytes.size();
      head.bytes = std::string();
      if (head.wholeBytes > 0 && !head.done) {
        markRecordEndAt(out, at + head.wholeBytes);
      }
      head.wholeBytes = 0;
    }
    if (!head.done) {
      return;
    }
    markRecordEnd(out);
    out.window.pop_front();
    ++out.base;
  }
}

// Writes all size bytes, counted in out.written as they go; false with out.error set on a failure.
bool writeWhole(OrderedOutput& out, const char* data, std::size_t size) {
  if (!writeAll(out.fd, data, size, &out.written)) {
    out.failed = true;
    out.error = errno;
    return false;
  }
  return true;
}

}  // namespace

void startOrderedOutput(OrderedOutput& out, int fd) {
  out.fd = fd;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    out.writeChunk = PIPE_BUF;
    return;
  }
  // Only a pipe, a socket or a terminal can make a write wait: anything else takes it whole.
  out.hasReader = S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
  out.writesWait = out.hasReader || isatty(fd) != 0;
  if (S_ISREG(info.st_mode)) {
    out.regularFile = true;
    int flags = fcntl(fd, F_GETFL);
    off_t at = lseek(fd, 0, SEEK_CUR);
    // Appending, every write goes to the end, wherever the offset stands.
    out.appending = flags >= 0 && (flags & O_APPEND) != 0;
    out.startOffset = out.appending || at < 0 ? info.st_size : at;
  }
  out.streamsHead = out.regularFile || (S_ISCHR(info.st_mode) && isatty(fd) == 0);
  out.writeChunk = isatty(fd) != 0 ? TERMINAL_CHUNK : PIPE_BUF;
}

void putLeadingBytes(OrderedOutput& out, const std::string& bytes) {
  putPending(out, bytes.data(), bytes.size());
  markRecordEnd(out);
}

uint64_t addSlot(OrderedOutput& out) {
  out.window.emplace_back();
  return out.base + out.window.size() - 1;
}

void addRecordBytes(OrderedOutput& out, uint64_t sequence, const char* data, std::size_t size) {
  if (sequence == out.base && out.streamsHead && out.pendingDone == out.pending.size() &&
      !out.failed && size >= STREAMED_PIECE) {
    // Nothing waits before it: straight out, without a copy.
    out.queued += size;
    writeWhole(out, data, size);
    return;
  }
  if (sequence == out.base) {
    putPending(out, data, size);
    return;
  }
  out.window[static_cast<std::size_t>(sequence - out.base)].bytes.append(data, size);
  out.heldBytes += size;
}

void finishRecord(OrderedOutput& out, uint64_t sequence) {
  out.window[static_cast<std::size_t>(sequence - out.base)].done = true;
  if (sequence == out.base) {
    advance(out);
  }
}

void finishRecordOfMany(OrderedOutput& out, uint64_t sequence) {
  if (sequence == out.base) {
    markRecordEnd(out);
    return;
  }
  OrderedSlot& slot = out.window[static_cast<std::size_t>(sequence - out.base)];
  slot.wholeBytes = slot.bytes.size();
}

void dropRecordBytes(OrderedOutput& out, uint64_t sequence) {
  if (sequence != out.base) {
    OrderedSlot& slot = out.window[static_cast<std::size_t>(sequence - out.base)];
    out.heldBytes -= slot.bytes.size() - slot.wholeBytes;
    slot.bytes.resize(slot.wholeBytes);
    return;
  }
  if (out.written > out.lastRecordEnd) {
    // Some of it is out already: a regular file is cut back to the last whole record, and the
    // next write goes there.
    if (out.regularFile) {
      const off_t end = out.startOffset + static_cast<off_t>(out.lastRecordEnd);
      if (ftruncate(out.fd, end) != 0 || (!out.appending && lseek(out.fd, end, SEEK_SET) < 0)) {
        out.failed = true;
        out.error = errno;
      }
    }
    out.written = out.lastRecordEnd;
    out.pending.clear();
    out.pendingDone = 0;
  } else {
    out.pending.resize(out.pendingDone + static_cast<std::size_t>(out.lastRecordEnd - out.written));
  }
  out.queued = out.lastRecordEnd;
}

std::size_t pendingBytes(const OrderedOutput& out) {
  uint64_t end =
      out.streamsHead ? out.written + (out.pending.size() - out.pendingDone) : out.lastRecordEnd;
  end = end < out.writeLimit ? end : out.writeLimit;
  return out.written < end ? static_cast<std::size_t>(end - out.written) : 0;
}

namespace {

// The bytes of the next write: all that is pending, or into a pipe or a terminal at most a chunk,
// cut at the last record end the chunk holds: records shorter than a chunk then never lie in the
// pipe in part, wherever the run stops.
std::size_t nextPieceSize(const OrderedOutput& out) {
  std::size_t size = pendingBytes(out);
  if (!out.writesWait || size <= out.writeChunk) {
    return size;
  }
  size = out.writeChunk;
  uint64_t cut = 0;
  for (uint64_t end : out.recordEnds) {
    if (end > out.written + size) {
      break;
    }
    cut = end;
  }
  return cut > out.written ? static_cast<std::size_t>(cut - out.written) : size;
}

}  // namespace

bool writeOutput(OrderedOutput& out) {
  if (out.failed) {
    return false;
  }
  for (int piece = 0; piece < CHUNKS_PER_CALL && pendingBytes(out) > 0; ++piece) {
    const std::size_t size = nextPieceSize(out);
    ssize_t put = writeSome(out.fd, out.pending.data() + out.pendingDone, size);
    if (put < 0 && errno == EAGAIN) {
      break;
    }
    if (put <= 0) {
      out.failed = true;
      out.error = put < 0 ? errno : EIO;
      return false;
    }
    noteWritten(out, static_cast<std::size_t>(put));
    if (out.writesWait) {
      pollfd ready{out.fd, POLLOUT, 0};
      if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) {
        break;
      }
    }
  }
  compactPending(out);
  return true;
}

void cutBackOutput(OrderedOutput& out) {
  if (out.regularFile) {
    // The bytes past the last whole record are a record cut short: never left in the file.
    if (ftruncate(out.fd, out.startOffset + static_cast<off_t>(out.wholeWritten)) != 0) {
      return;  // nothing more can be done for the file
    }
  }
}

void flushWholeRecords(OrderedOutput& out) {
  // Pending up to its last record end: the head's bytes after it are of a record not yet whole.
  std::size_t whole = out.written < out.lastRecordEnd
                          ? static_cast<std::size_t>(out.lastRecordEnd - out.written)
                          : 0;
  if (writeWhole(out, out.pending.data() + out.pendingDone, whole)) {
    out.pendingDone += whole;
  }
  passWrittenEnds(out);
  // Into a regular file the head's record may have streamed out in part: it is cut off.
  cutBackOutput(out);
}

bool limitToBegunRecord(OrderedOutput& out) {
  const bool begun = out.written > out.wholeWritten && !out.recordEnds.empty();
  out.writeLimit = begun ? out.recordEnds.front() : out.written;
  return begun;
}
