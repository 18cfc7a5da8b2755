// src/collection/digest_batch.h: with --md5, the records of small regular files wait in a batch
// for their digests, which are made together, eight side by side (smf/md5_lanes.h), at four to
// five times the speed of one after another. Each file is read whole into the batch's store and
// scanned there; its record goes once the batch is digested, in the order the files were read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "collection/record_stream.h"
#include "file/read_file.h"

// A file's record waiting for its MD5, and where its bytes lie in the store.
struct BatchedFile {
  uint64_t sequence = 0;
  std::string name;
  FileResult result;
  std::size_t at = 0;
  std::size_t size = 0;
};

struct DigestBatch {
  std::unique_ptr<unsigned char[]> store;  // made for the first file
  std::size_t used = 0;                    // bytes of the store the files take
  std::vector<BatchedFile> files;
  std::chrono::steady_clock::time_point since;  // when its first file was read
  bool digested = false;                        // the files' results hold their digests
  std::size_t sent = 0;  // files whose records have gone, or were begun: never sent twice
};

// Files of at most this many bytes wait in a batch.
constexpr std::size_t BATCHED_FILE_BYTES = 256 * 1024;

// The record of the regular file open at fd, at most BATCHED_FILE_BYTES long by fstat, read as
// readFile with an MD5 reads it; fd is closed. It waits in the batch, and the batch goes once it
// is full; a file that has grown past the limit is read on from fd and its record goes at once,
// after the batch's, as does that of a file read where the store's memory cannot be had. False
// when a record cannot be sent: the collection has gone.
bool readBatched(uint64_t sequence, const std::string& name, int fd, DigestBatch& batch,
                 const WorkerSetup& setup, RecordStream& stream, std::FILE* records);

// Digests the files waiting and sends their records, in order; the batch is left empty. False
// when a record cannot be sent. Called again after it threw, it goes on after the record it was
// making.
bool sendBatch(DigestBatch& batch, const WorkerSetup& setup, RecordStream& stream,
               std::FILE* records);
