#include "collection/record_stream.h"

#include <unistd.h>

#include "collection/frame.h"
#include "collection/unix_io.h"

bool sendFrames(RecordStream& stream) {
  if (!stream.failed && !writeAll(stream.fd, stream.frames.data(), stream.frames.size(), nullptr)) {
    stream.failed = true;
  }
  stream.frames.clear();
  return !stream.failed;
}

namespace {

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

}  // namespace

std::FILE* openRecordStream(RecordStream& stream, char (&buffer)[RECORD_PIECE_MAX]) {
  cookie_io_functions_t io{};
  io.write = writeRecordPiece;
  std::FILE* records = fopencookie(&stream, "w", io);
  if (records != nullptr) {
    std::setvbuf(records, buffer, _IOFBF, RECORD_PIECE_MAX);
  }
  return records;
}

// The record of one result under the job's sequence, then its RECORD_END; more when further
// records of the name follow. Sent at once for a name's last record unless the stream gathers
// names, else once enough is gathered. False when the record cannot be sent: the collection has
// gone.
bool sendRecord(uint64_t sequence, const std::string& name, const std::string* member,
                const FileResult& result, bool more, const WorkerSetup& setup, RecordStream& stream,
                std::FILE* records) {
  stream.sequence = sequence;
  // Memory that runs out here ends the process that sends (child_process.h): the collection gives
  // the name its crashed record in place of the part sent.
  writeRecord(setup.form, name, result, setup.onTerminal, records, member);
  if (std::fflush(records) != 0) {
    return false;
  }
  RecordEnd end;
  end.status = exitStatus(result);
  end.result = static_cast<int32_t>(result.result);
  end.estimated = result.seconds ? 1 : 0;
  end.seconds = result.seconds.value_or(0.0);
  end.more = more ? 1 : 0;
  appendRecordEnd(stream.frames, sequence, end);
  return ((more || stream.gatherNames) && stream.frames.size() < FRAMES_GATHERED) ||
         sendFrames(stream);
}
