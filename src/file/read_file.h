// src/file/read_file.h: reads one MIDI file from start to end into a result value: how the run
// ended, its message number, the header, the time signatures and texts, the ticks and the
// estimate. Nothing is printed here; a report listens to the events as they come.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "estimate/extended.h"
#include "smf/byte_source.h"
#include "smf/scan_events.h"
#include "smf/scan_state.h"

// How a run ended.
enum class RunResult {
  OK,
  UNSUPPORTED_FORMAT,
  NO_NOTES,
  BAD_TIME_BASE,
  DAMAGED,
  NOT_SMF,
  CANNOT_OPEN,
  READ_ERROR,
  OUT_OF_MEMORY,
  DAMAGED_ARCHIVE,  // an archive that fails past its start: a record of its own, after its members
  CRASHED,          // the run died by a signal: given by the collection, never by a run
};
constexpr int RUN_RESULT_COUNT = 11;

// What one file gave. A field the run never reached, or that the file does not hold, is absent.
struct FileResult {
  RunResult result = RunResult::OK;
  // The number of the message that ended the run: "1" to "4-2" when DAMAGED, "1" (fewer than four
  // bytes) or "2" (not "MThd") when NOT_SMF; null otherwise. Points to a string literal.
  const char* message = nullptr;
  // Where message is null: the archive library's words on why a member or an archive could not
  // be read.
  std::optional<std::string> detail;
  int signal = 0;            // CRASHED: the signal the run died by
  bool closeFailed = false;  // the file's close failed at the end of a report
  std::optional<MidiHeader> header;
  // From the start of the track pass (format 0 or 1) on: nn in the high byte, dd in the low one.
  std::optional<std::vector<uint16_t>> timeSignatures;
  std::optional<std::string> texts[TEXT_KINDS];  // by TextKind, each up to its first zero byte
  // Where every track was read; the first note-on tick only where there was one.
  std::optional<uint32_t> firstNoteTick;
  std::optional<uint32_t> lastEndTick;
  std::optional<uint64_t> tempoChanges;
  // The estimate, and the report's truncated fields of it, present together.
  std::optional<double> seconds;
  std::optional<PlayingTime> time;
  // Asked of ReadOptions: lowercase hex MD5 of every byte of the file, where it was read to its
  // end.
  std::optional<std::string> md5;
  // Kept with ReadOptions.tally. Notes and the last note-off are given where every track was read
  // (the last note-off where there was one), problems from the start of the track pass on (for a
  // damaged file those met before its damage).
  std::optional<uint64_t> notes;  // note-ons with a velocity above 0
  std::optional<uint32_t> lastNoteOffTick;
  // The estimate's seconds from firstNoteTick to lastNoteOffTick.
  std::optional<double> musicSeconds;
  std::optional<uint32_t> problems;  // PROBLEM_ bits
  // Where notes is given: 32 lowercase hex digits, the hash of the music's notes and tempo map
  // (smf/fingerprint.h).
  std::optional<std::string> fingerprint;
};

// What a reading collects beyond the report's needs.
struct ReadOptions {
  bool md5 = false;   // the MD5 of the whole file, read to its end for it
  bool tally = true;  // notes, note-offs, problems and fingerprint, which only records show
};

// The exit status a run with this result ends with: 0 after a report (also for an unsupported
// format), 255 when the file's close failed then, 128 plus the signal for a run that died by one,
// 1 after any other ending. The one place a result becomes a status.
int exitStatus(const FileResult& result);

// The reading failed (not at the end of the file): what the run collected stays, but for the
// message number and the digest of a file that was not read to its end. How readFile ends on a
// read error, and an archive member whose stream fails once some of its bytes were read.
void failRead(FileResult& result);

// Opens name for reading as a MIDI file: -1 when it cannot be opened or is a directory.
int openMidiFile(const char* name);
// The same for a descriptor already open for reading (-1: it could not be opened); takes it.
int openMidiDescriptor(int fd);

// Reads the file open at fd (-1: it could not be opened) as readSource does, and closes it.
FileResult readFile(int fd, ScanEvents& events, const ReadOptions& options);

// Reads what source gives to its end or to the first failure, telling events as it goes. A
// failure is the result, never an exception: the reader's end of file and read errors, and memory
// that runs out, which drops what the run collected. After the tracks, the rest of the file is
// read only as far as options ask; it never changes how the run ended.
FileResult readSource(ByteSource& source, ScanEvents& events, const ReadOptions& options);
