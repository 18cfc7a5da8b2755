// src/report/report.h: the one place the program writes from. Every part tells it what happened
// (the header read, a time signature, a text, the estimate, and each way a run ends); it renders
// that as the report (code page 932 bytes, or their UTF-8 view on a UTF-8 terminal) or as a
// record of the run (JSON Lines, TSV, CSV). It holds every fixed text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class OutputForm { REPORT, JSON, TSV, CSV };

// The three text meta events shown once each: types 01h, 02h and 03h.
enum class TextKind { TEXT, COPYRIGHT, TITLE };

// How a run ended, as a record names it ("ok", "damaged", ...).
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
  CRASHED,  // the run died by a signal: given by the collection, never by a run
};
constexpr int RUN_RESULT_COUNT = 10;

// The record's name of a result.
const char* resultName(RunResult result);

// Sets the output form and looks once at standard output (a terminal, and its locale). Call before
// anything is reported.
void startReport(OutputForm form);

// Writes the record form's header line (TSV, CSV); nothing for the report and JSON.
void reportRecordHeader();

// Command line: the banner (report form only), the usage text, --help and --version.
void reportBanner();
void reportUsage();
void reportHelp();
void reportVersion();

// The file named on the command line could not be opened, or is a directory.
void reportCannotOpen(const char* name);
// The file is open: its name as given.
void reportFileName(const char* name);
// The first four bytes: "1" when the file ends or fails among them, "2" when they are not "MThd".
void reportNotSmf(const char* number);
void reportHeader(uint16_t format, uint16_t trackCount, uint16_t division);
void reportUnsupportedFormat();

// A time signature FFh 58h: numerator nn, denominator 2 to the power dd.
void reportTimeSignature(unsigned nn, unsigned dd);
// The first text of its kind in the file, up to its first zero byte.
void reportText(TextKind kind, const std::string& text);
// The file ended inside a structure: number of the reading operation that met the end.
void reportDamaged(const char* number);

// Reading the file failed: an I/O error, not its end.
void reportReadError();
// An allocation failed.
void reportOutOfMemory();

// Every track is read. noteSeen is false when the song has no note-on.
void reportScanned(bool noteSeen, uint32_t firstNoteTick, uint32_t lastEndTick,
                   std::size_t tempoChanges);
void reportNoNotes();
void reportBadTimeBase();
// The estimate in seconds and the fields the report prints, each truncated.
void reportPlayingTime(double totalSeconds, uint64_t minutes, int seconds, int tenths);

// The run got to its end with this exit status (0, or 255 when the close failed): writes the
// record in the record forms.
void reportFinished(int status);

// Collections. A worker process runs file after file: each run starts with a fresh record, and
// each record it writes is followed by a zero byte (no record holds one) and a RecordTrailer, so
// that the collection can tell where it ends and how the run ended.
struct RecordTrailer {
  int32_t status = 0;
  int32_t result = 0;     // a RunResult
  int32_t estimated = 0;  // 1 when seconds holds the estimate
  int32_t unused = 0;
  double seconds = 0.0;
  uint64_t sequence = 0;  // the name's place in the collection, as the worker was given it
};
void startRecordFraming();
// The place of the name the next run reads, echoed in its trailer.
void setFrameSequence(uint64_t sequence);
void reportRunStart();

// A record the collection writes itself, with nothing but the name, status and result: a run that
// died (crashed, status 128 plus the signal), or a name no file can have (cannot-open, status 1).
void reportCollectionRecord(const std::string& path, int status, RunResult result);

// The collection's progress line on standard error, redrawn in place, and its summary line.
struct CollectionProgress {
  uint64_t done = 0;
  uint64_t total = 0;  // 0 while the names are still coming
  double elapsedSeconds = 0.0;
  uint64_t counts[RUN_RESULT_COUNT] = {};
  double playingSeconds = 0.0;  // the sum over the files that gave an estimate
};
void reportProgress(const CollectionProgress& progress);
// True when standard error is a terminal: the only place the progress is shown.
bool errorsOnTerminal();
void reportSummary(const CollectionProgress& progress);
