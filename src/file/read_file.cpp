#include "file/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "estimate/playing_time.h"
#include "smf/byte_reader.h"
#include "smf/fingerprint.h"
#include "smf/track_scanner.h"

namespace {

constexpr uint32_t STANDARD_HEADER_LENGTH = 6;  // format, track count, division

// A directory opens for reading on this system but holds no bytes to read: it cannot be opened as
// a file.
bool isDirectory(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}

// The first four bytes must be "MThd". A file that ends among them is no MIDI file (1), never a
// damaged one; a read that fails among them is a read error.
bool checkMagic(ByteReader& reader, FileResult& result) {
  char magic[4];
  for (char& byte : magic) {
    int c = nextByte(reader);
    if (c == EOF) {
      result.result = RunResult::NOT_SMF;
      result.message = "1";
      return false;
    }
    byte = static_cast<char>(c);
  }
  if (std::memcmp(magic, "MThd", 4) != 0) {
    result.result = RunResult::NOT_SMF;
    result.message = "2";
    return false;
  }
  return true;
}

// The header chunk after "MThd": its length, the three values, and any bytes past the six the
// values take.
void readHeader(ByteReader& reader, MidiHeader& header) {
  uint32_t length = readChunkField(reader);
  header.format = static_cast<uint16_t>(readBigEndian(reader, 2));
  header.trackCount = static_cast<uint16_t>(readBigEndian(reader, 2));
  header.division = static_cast<uint16_t>(readBigEndian(reader, 2));
  if (length > STANDARD_HEADER_LENGTH) {
    skipBytes(reader, length - STANDARD_HEADER_LENGTH);
  }
}

// The estimate of a file whose tracks are all read, and with a note-off the music's seconds.
void estimateSong(const MidiHeader& header, ScanState& state, FileResult& result) {
  Estimate estimate = estimatePlayingTime(header, state);
  switch (estimate.outcome) {
    case Estimate::NO_NOTES:
      result.result = RunResult::NO_NOTES;
      return;
    case Estimate::BAD_TIME_BASE:
      result.result = RunResult::BAD_TIME_BASE;
      return;
    case Estimate::ESTIMATED:
      break;
  }
  result.seconds = estimate.seconds;
  result.time = estimate.time;
  if (state.tally.counts.noteOffEnd != 0) {
    SongExtent music{state.extent.firstNoteTick,
                     static_cast<uint32_t>(state.tally.counts.noteOffEnd - 1)};
    result.musicSeconds = playingSeconds(header.division, state.tempoMap, music);
  }
}

// Header, tracks, estimate and fingerprint; an SmfError or bad_alloc thrown from here is caught by
// readFile.
void readSong(ByteReader& reader, ScanState& state, FileResult& result, ScanEvents& events) {
  if (!checkMagic(reader, result)) {
    return;
  }
  MidiHeader header;
  readHeader(reader, header);
  result.header = header;
  state.tally.chunksFrom = readerOffset(reader);  // the chunks after no track begin here
  events.header(header);
  if (header.format != 0 && header.format != 1) {
    result.result = RunResult::UNSUPPORTED_FORMAT;
    return;
  }
  result.timeSignatures.emplace();  // the track pass begins: filled by keepCollected
  startFingerprint(state.tally, header.division);
  for (uint32_t i = 0; i < header.trackCount; ++i) {  // 0 to 65535 tracks, each one read
    scanTrack(reader, state, events);
  }
  if (state.extent.firstNoteTick != NO_NOTE_TICK) {
    result.firstNoteTick = state.extent.firstNoteTick;
  }
  result.lastEndTick = state.extent.lastEndTick;
  result.tempoChanges = state.tempoMap.entries.size();
  estimateSong(header, state, result);
  if (state.tally.kept) {
    // Last: it puts the tempo map in time order.
    result.fingerprint = finishFingerprint(state.tally, header.division, state.tempoMap);
  }
}

// After the run has ended, whatever its ending: the chunks after the tracks when every track was
// read and the tally is kept, then with a digest the rest of the file. False when a read failed.
bool readRest(ByteReader& reader, ScanState& state, const FileResult& result) {
  try {
    if (result.lastEndTick && state.tally.kept) {  // every track was read
      scanChunksAfterTracks(reader, state.tally);
    }
    if (reader.digest != nullptr) {
      reader.next = reader.filled;  // the block is in the digest already
      while (refillBlock(reader)) {
      }
    }
  } catch (const SmfError&) {
    return false;  // only a read error: the end of the file is no failure here
  }
  return true;
}

// What the scan kept goes into the result without a copy, as far as the run came.
void keepCollected(ScanState& state, FileResult& result) {
  const Tally& tally = state.tally;
  if (result.timeSignatures) {  // the track pass began
    result.timeSignatures = std::move(state.timeSignatures);
    result.problems = tally.problems;
  }
  if (result.lastEndTick) {  // every track was read
    result.notes = tally.counts.notes;
    if (tally.counts.noteOffEnd != 0) {
      result.lastNoteOffTick = static_cast<uint32_t>(tally.counts.noteOffEnd - 1);
    }
  }
  const bool shown[TEXT_KINDS] = {state.textShown.text, state.textShown.copyright,
                                  state.textShown.title};
  for (int k = 0; k < TEXT_KINDS; ++k) {
    if (shown[k]) {
      result.texts[k] = std::move(state.firstTexts[k]);
    }
  }
}

// Memory ran out: what the run collected is dropped, so that its ending can still be written;
// the header, read before, stays.
void dropCollected(FileResult& result) {
  FileResult dropped;
  dropped.result = RunResult::OUT_OF_MEMORY;
  dropped.header = result.header;
  result = std::move(dropped);
}

}  // namespace

int exitStatus(const FileResult& result) {
  switch (result.result) {
    case RunResult::OK:
    case RunResult::UNSUPPORTED_FORMAT:
      return result.closeFailed ? 255 : 0;  // the close's -1 taken as a status
    case RunResult::CRASHED:
      return 128 + result.signal;
    default:
      return 1;
  }
}

void failRead(FileResult& result) {
  result.result = RunResult::READ_ERROR;
  result.message = nullptr;
  result.md5.reset();
}

int openMidiFile(const char* name) {
  return openMidiDescriptor(open(name, O_RDONLY | O_CLOEXEC));
}

int openMidiDescriptor(int fd) {
  if (fd >= 0 && isDirectory(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

FileResult readFile(int fd, ScanEvents& events, const ReadOptions& options) {
  if (fd < 0) {
    FileResult result;
    result.result = RunResult::CANNOT_OPEN;
    return result;
  }
  DescriptorSource source(fd);
  FileResult result = readSource(source, events, options);
  if (close(fd) != 0) {
    result.closeFailed = true;
  }
  return result;
}

FileResult readSource(ByteSource& source, ScanEvents& events, const ReadOptions& options) {
  FileResult result;
  bool outOfMemory = false;
  FileDigest digest;
  try {
    std::unique_ptr<ByteReader> reader(new ByteReader);
    reader->source = &source;
    if (options.md5 && startDigest(digest)) {
      reader->digest = &digest;
    }
    ScanState state;
    if (options.tally) {
      keepTally(state.tally);
    }
    bool readToEnd = true;
    try {
      readSong(*reader, state, result, events);
    } catch (const SmfError& error) {
      if (error.kind == SmfError::READ_ERROR) {
        failRead(result);
        readToEnd = false;
      } else {
        result.result = RunResult::DAMAGED;
        result.message = error.number;
      }
    }
    readToEnd = readToEnd && readRest(*reader, state, result);
    if (reader->digest != nullptr && readToEnd) {
      result.md5 = finishDigest(digest);
    }
    keepCollected(state, result);
  } catch (const std::bad_alloc&) {
    outOfMemory = true;  // the state is gone with the stack; the result is dropped outside
  }
  dropDigest(digest);
  if (outOfMemory) {
    dropCollected(result);
  }
  return result;
}
