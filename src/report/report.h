// src/report/report.h: the report of one file on the terminal's stream (standard output): the
// banner, the usage and help texts, the lines a file's reading tells as it goes (header, time
// signatures, texts), and the ending printed from the file's result. Code page 932 bytes, or their
// UTF-8 view on a UTF-8 terminal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "file/read_file.h"
#include "report/terminal.h"
#include "smf/scan_events.h"

// Prints each line of the report the moment the reading tells it.
struct ReportEvents : ScanEvents {
  const Terminal* terminal = nullptr;
  const char* name = nullptr;  // as given on the command line
  bool namePrinted = false;    // the file name line is out

  void header(const MidiHeader& header) override;
  void timeSignature(uint8_t nn, uint8_t dd) override;
  void text(TextKind kind, const std::string& text) override;
};

// The report's last lines, from the result of the run whose events went to report: the message
// that ended it, or the estimate.
void printReportEnd(ReportEvents& report, const FileResult& result);

// The banner line, printed on every run of the report form.
void printBanner(const Terminal& terminal);
// What the program is, and its one-file usage line.
void printUsage(const Terminal& terminal);
void printHelp(const Terminal& terminal);
// A command line with options that is wrong: one line naming the fault (a text of messages.h
// whose "%s", if any, is the argument at fault), then the usage, on standard error.
void printCommandLineFault(const Terminal& terminal, const char* fault, const char* argument);
void printVersion(std::FILE* out = stdout);
