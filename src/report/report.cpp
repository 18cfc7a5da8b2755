#include "report/report.h"

#include <cstdio>

#include "report/messages.h"
#include "report/record.h"
#include "report/terminal.h"

namespace {

constexpr double VERSION = 0.1;  // the banner prints "%.2f": 0.10; --version prints 0.1

// Set once by startReport: the form, and in the record forms the record of the run.
struct ReportOutput {
  OutputForm form = OutputForm::REPORT;
  RunRecord record;
};
ReportOutput output;

bool asReport() {
  return output.form == OutputForm::REPORT;
}

// A run that ends on a failure: its record, with status 1.
void writeFailedRecord(const char* result, const char* message) {
  output.record.status = 1;
  output.record.result = result;
  output.record.message = message;
  writeRecord(output.form, output.record);
}

const char* labelOf(TextKind kind) {
  switch (kind) {
    case TextKind::TEXT:
      return TEXT_LABEL;
    case TextKind::COPYRIGHT:
      return COPYRIGHT_LABEL;
    case TextKind::TITLE:
      return TITLE_LABEL;
  }
  return TEXT_LABEL;
}

}  // namespace

void startReport(OutputForm form) {
  output.form = form;
  startTerminal();
}

void reportRecordHeader() {
  writeRecordHeader(output.form);
}

void reportBanner() {
  if (!asReport()) {
    return;
  }
  printBannerText(BANNER_TITLE);
  printFixed(BANNER_VERSION, VERSION);
  printFixed(BANNER_CREDIT_LINE, BANNER_CREDIT);
}

void reportUsage() {
  printFixedText(DESCRIPTION_TEXT);
  printFixedText(USAGE_TEXT);
}

void reportHelp() {
  printFixedText(HELP_TEXT);
}

void reportVersion() {
  std::printf("kivora %g\n", VERSION);
}

void reportCannotOpen(const char* name) {
  if (asReport()) {
    printWithName(OPEN_FAILED_LINE, name);
    return;
  }
  output.record.path = name;
  writeFailedRecord("cannot-open", nullptr);
}

void reportFileName(const char* name) {
  if (asReport()) {
    printWithName(FILE_NAME_LINE, name);
    return;
  }
  output.record.path = name;
}

void reportNotSmf(const char* number) {
  if (!asReport()) {
    writeFailedRecord("not-smf", number);
  } else if (number[0] == '1') {
    printFixedText(NOT_SMF_SHORT_TEXT);
  } else {
    printFixedText(NOT_SMF_MAGIC_TEXT);
  }
}

void reportHeader(uint16_t format, uint16_t trackCount, uint16_t division) {
  if (asReport()) {
    printFixed(FORMAT_LINE, unsigned{format});
    printFixed(TRACK_COUNT_LINE, unsigned{trackCount});
    printFixed(TIME_BASE_LINE, unsigned{division});
    return;
  }
  RunRecord& r = output.record;
  r.headerRead = true;
  r.format = format;
  r.trackCount = trackCount;
  r.division = division;
  r.tracksRead = format == 0 || format == 1;  // other formats read no track
}

void reportUnsupportedFormat() {
  if (asReport()) {
    printFixedText(UNSUPPORTED_FORMAT_TEXT);
    return;
  }
  output.record.result = "unsupported-format";
}

void reportTimeSignature(unsigned nn, unsigned dd) {
  if (!asReport()) {
    output.record.timeSignatures.push_back(static_cast<uint16_t>(nn << 8 | dd));  // both bytes
    return;
  }
  if (dd < 64) {
    printFixed(TIME_SIGNATURE_LINE, nn, 1ULL << dd);
  } else {
    printFixed(TIME_SIGNATURE_POWER_LINE, nn, dd);
  }
}

void reportText(TextKind kind, const std::string& text) {
  if (asReport()) {
    printFileText(labelOf(kind), text);
    return;
  }
  int k = static_cast<int>(kind);
  output.record.textSeen[k] = true;
  output.record.texts[k] = text.c_str();  // up to the first zero byte
}

void reportDamaged(const char* number) {
  if (asReport()) {
    printFixed(CORRUPT_LINE, number);
    if (onTerminal()) {
      std::putchar('\n');  // the message has no line end; the shell's prompt gets its own line
    }
    return;
  }
  writeFailedRecord("damaged", number);
}

void reportReadError() {
  if (asReport()) {
    printFixedText(READ_ERROR_TEXT);
    return;
  }
  writeFailedRecord("read-error", nullptr);
}

void reportOutOfMemory() {
  if (asReport()) {
    printFixedText(OUT_OF_MEMORY_TEXT);
    return;
  }
  RunRecord& r = output.record;  // what the run collected is dropped: the record must fit
  r.timeSignatures = std::vector<uint16_t>();
  r.tracksRead = false;
  for (int k = 0; k < 3; ++k) {
    r.texts[k] = std::string();
    r.textSeen[k] = false;
  }
  writeFailedRecord("out-of-memory", nullptr);
}

void reportScanned(bool noteSeen, uint32_t firstNoteTick, uint32_t lastEndTick,
                   std::size_t tempoChanges) {
  RunRecord& r = output.record;
  r.scanned = true;
  r.noteSeen = noteSeen;
  r.firstNoteTick = firstNoteTick;
  r.lastEndTick = lastEndTick;
  r.tempoChanges = tempoChanges;
}

void reportNoNotes() {
  if (asReport()) {
    printFixedText(NO_NOTE_TEXT);
    return;
  }
  writeFailedRecord("no-notes", nullptr);
}

void reportBadTimeBase() {
  if (asReport()) {
    printFixedText(BAD_TIME_BASE_TEXT);
    return;
  }
  writeFailedRecord("bad-time-base", nullptr);
}

void reportPlayingTime(double totalSeconds, uint64_t minutes, int seconds, int tenths) {
  if (asReport()) {
    printFixed(RESULT_LINE, static_cast<unsigned long long>(minutes), seconds, tenths);
    return;
  }
  RunRecord& r = output.record;
  r.estimated = true;
  r.seconds = totalSeconds;
  r.minutes = minutes;
  r.wholeSeconds = seconds;
  r.tenths = tenths;
}

void reportFinished(int status) {
  if (asReport()) {
    return;
  }
  output.record.status = status;
  writeRecord(output.form, output.record);
}
