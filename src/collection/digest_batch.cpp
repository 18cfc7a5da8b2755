#include "collection/digest_batch.h"

#include <unistd.h>

#include <new>

#include "collection/unix_io.h"
#include "smf/byte_source.h"
#include "smf/file_digest.h"
#include "smf/scan_events.h"

namespace {

// A batch goes once it holds this many files or bytes: 32 files of the usual tens of kilobytes
// keep the eight lanes busy to the end (a batch of 5 left them three quarters idle, the longest
// file running alone), and the store stays a little over 2 MB.
constexpr std::size_t BATCH_FILES = 32;
constexpr std::size_t BATCH_BYTES = 2 * 1024 * 1024;
// The store holds a batch's bytes and one more file, one byte past the limit: a file that has
// grown since its fstat is seen to be longer.
constexpr std::size_t STORE_BYTES = BATCH_BYTES + BATCHED_FILE_BYTES + 1;

// Reads fd to its end or until room bytes are read; got is how many. False when a read failed.
bool readUpTo(int fd, unsigned char* into, std::size_t room, std::size_t& got) {
  got = 0;
  while (got < room) {
    const ssize_t n = readSome(fd, reinterpret_cast<char*>(into + got), room - got);
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      return true;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void closeRead(int fd, FileResult& result) {
  if (close(fd) != 0) {
    result.closeFailed = true;  // as readFile takes a failed close
  }
}

}  // namespace

bool readBatched(uint64_t sequence, const std::string& name, int fd, DigestBatch& batch,
                 const WorkerSetup& setup, RecordStream& stream, std::FILE* records) {
  if (!batch.store) {
    batch.store.reset(new (std::nothrow) unsigned char[STORE_BYTES]);
  }
  ScanEvents quiet;
  if (!batch.store) {
    // Where the store cannot be had, the file is read as any other, its digest made as it goes
    // (a few kilobytes), not failed. No file is waiting then: the first to wait makes the store.
    FileResult result = readFile(fd, quiet, ReadOptions{true, true});
    return sendRecord(sequence, name, nullptr, result, false, setup, stream, records);
  }
  unsigned char* bytes = batch.store.get() + batch.used;
  std::size_t size = 0;
  const bool read = readUpTo(fd, bytes, BATCHED_FILE_BYTES + 1, size);
  if (!read || size > BATCHED_FILE_BYTES) {
    // The records waiting go first, not after this file's reading however long it takes (its
    // bytes stay in the store). Then the bytes read so far are read, then the rest as the file
    // gives it, as readFile would read the file from its start.
    if (!sendBatch(batch, setup, stream, records) || !sendFrames(stream)) {
      close(fd);
      return false;
    }
    PrefixedSource source(bytes, size, fd);
    FileResult result = readSource(source, quiet, ReadOptions{true, true});
    closeRead(fd, result);
    return sendRecord(sequence, name, nullptr, result, false, setup, stream, records);
  }
  MemorySource source(bytes, size);
  if (batch.files.empty()) {
    batch.since = std::chrono::steady_clock::now();
  }
  BatchedFile file;
  file.sequence = sequence;
  file.name = name;
  file.result = readSource(source, quiet, ReadOptions{false, true});
  closeRead(fd, file.result);
  file.at = batch.used;
  file.size = size;
  batch.files.push_back(std::move(file));
  batch.used += size;
  if (batch.files.size() < BATCH_FILES && batch.used < BATCH_BYTES) {
    return true;
  }
  return sendBatch(batch, setup, stream, records);
}

bool sendBatch(DigestBatch& batch, const WorkerSetup& setup, RecordStream& stream,
               std::FILE* records) {
  if (!batch.digested) {
    std::vector<DigestJob> jobs(batch.files.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      jobs[i].bytes = batch.store.get() + batch.files[i].at;
      jobs[i].size = batch.files[i].size;
    }
    digestTogether(jobs.data(), jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      FileResult& result = batch.files[i].result;
      // As readFile: a file whose reading ran out of memory has no digest.
      if (result.result != RunResult::OUT_OF_MEMORY) {
        result.md5 = digestText(jobs[i].sum);
      }
    }
    batch.digested = true;
  }
  bool sent = true;
  while (batch.sent < batch.files.size() && sent) {
    const BatchedFile& file = batch.files[batch.sent++];
    sent =
        sendRecord(file.sequence, file.name, nullptr, file.result, false, setup, stream, records);
  }
  batch.files.clear();
  batch.used = 0;
  batch.digested = false;
  batch.sent = 0;
  return sent;
}
