// src/report/status_line.h: what a collection says on standard error: its progress line, drawn in
// place on a terminal, its summary, and messages about the run itself (a list that cannot be read,
// output that cannot be written).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "file/read_file.h"
#include "report/terminal.h"

struct CollectionProgress {
  uint64_t done = 0;
  uint64_t total = 0;  // 0 while the names are still coming
  double elapsedSeconds = 0.0;
  uint64_t counts[RUN_RESULT_COUNT] = {};  // by RunResult
  // The files that gave an estimate, for the summary: their sum, how many of each length as the
  // record's length field shows it (in tenths of a second, so that the median needs no list of
  // every file), and the longest with its name.
  double playingSeconds = 0.0;
  // What the double sum has lost, added back at the end (Neumaier's compensated sum), so that
  // 50 files of 3.6 s make 180 s, not 179.99999999999997 shown as 0:02:59.9.
  double playingLost = 0.0;
  std::map<uint64_t, uint64_t> filesByTenths;
  double longestSeconds = -1.0;  // below 0 until a file gives an estimate
  std::string longestPath;
};

// Counts a file's estimate (in seconds) into the summary; path names it, for an archive's member
// its archive.
void countEstimate(CollectionProgress& progress, double seconds, const std::string& path);

// The progress line as last drawn, so that the next one covers it and a message starts on a line
// of its own.
struct StatusLine {
  std::size_t columns = 0;  // terminal columns the drawn line takes
  bool open = false;        // drawn and not yet ended by a line end
};

// Redraws the progress line in place, within one column less than the terminal's width so that it
// never wraps: its figures that do not fit are left out whole, never cut.
void drawProgress(const Terminal& terminal, StatusLine& line, const CollectionProgress& progress);
// The summary: files, how many of each result, and of the files that gave an estimate the total,
// the median and the longest by name. Its figures go onto as many lines as the terminal's width
// needs, each whole.
void printSummary(const Terminal& terminal, StatusLine& line, const CollectionProgress& progress);
// Ends a progress line left open, before anything else goes to standard error.
void endStatusLine(StatusLine& line);

// A message of messages.h with the system's reason for errorNumber; name, when the format holds
// "%s" for it before the reason, is shown without its controls when standard error is a terminal.
void printRunMessage(const Terminal& terminal, StatusLine& line, const char* format,
                     const char* name, int errorNumber);
void printRunMessage(const Terminal& terminal, StatusLine& line, const char* format,
                     int errorNumber);
// The same with the reason given as text (strerror's).
void printRunMessage(const Terminal& terminal, StatusLine& line, const char* format,
                     const char* reason);
