// src/report/status_line.h: what a collection says on standard error: its progress line, drawn in
// place on a terminal, its summary, and messages about the run itself (a list that cannot be read,
// output that cannot be written).
#pragma once

#include <cstdint>
#include <string>

#include "file/read_file.h"
#include "report/terminal.h"

struct CollectionProgress {
  uint64_t done = 0;
  uint64_t total = 0;  // 0 while the names are still coming
  double elapsedSeconds = 0.0;
  uint64_t counts[RUN_RESULT_COUNT] = {};  // by RunResult
  double playingSeconds = 0.0;             // the sum over the files that gave an estimate
};

// The progress line as last drawn, so that the next one covers it and a message starts on a line
// of its own.
struct StatusLine {
  std::size_t columns = 0;  // terminal columns the drawn line takes
  bool open = false;        // drawn and not yet ended by a line end
};

// Redraws the progress line in place, cut to one column less than the terminal's width so that it
// never wraps.
void drawProgress(const Terminal& terminal, StatusLine& line, const CollectionProgress& progress);
// The summary line: files, how many of each result, the total playing time.
void printSummary(const Terminal& terminal, StatusLine& line, const CollectionProgress& progress);
// Ends a progress line left open, before anything else goes to standard error.
void endStatusLine(StatusLine& line);

// A message of messages.h with the system's reason for errorNumber; name, when the format holds
// "%s" for it before the reason, is shown without its controls when standard error is a terminal.
void printRunMessage(const Terminal& terminal, StatusLine& line, const char* format,
                     const char* name, int errorNumber);
void printRunMessage(const Terminal& terminal, StatusLine& line, const char* format,
                     int errorNumber);
