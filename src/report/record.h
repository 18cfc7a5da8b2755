// src/report/record.h: one run as a record for scripts: JSON Lines, TSV or CSV, always one whole,
// well-formed line (CSV: one record, quoted where it must be) in UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/report.h"

// What the run met, filled as the report goes. A field the run never reached stays unset: null
// in JSON, empty in TSV and CSV.
struct RunRecord {
  std::string path;  // the name as given
  int status = 0;    // the exit status the report ends with
  RunResult result = RunResult::OK;
  const char* message = nullptr;  // number of the message that ended the run, if any
  bool headerRead = false;
  uint16_t format = 0;
  uint16_t trackCount = 0;
  uint16_t division = 0;
  bool tracksRead = false;                   // the track pass began: time signatures are listed
  std::vector<uint16_t> timeSignatures;      // nn in the high byte, dd in the low one
  bool textSeen[3] = {false, false, false};  // by TextKind
  std::string texts[3];
  bool scanned = false;  // every track read
  bool noteSeen = false;
  uint32_t firstNoteTick = 0;
  uint32_t lastEndTick = 0;
  uint64_t tempoChanges = 0;
  bool estimated = false;
  double seconds = 0.0;
  uint64_t minutes = 0;  // the report's truncated fields
  int wholeSeconds = 0;
  int tenths = 0;
};

// The TSV and CSV header line of the field names; nothing for JSON.
void writeRecordHeader(OutputForm form);

// The record as one line (JSON, TSV) or one RFC 4180 record (CSV) on standard output.
void writeRecord(OutputForm form, const RunRecord& record);
