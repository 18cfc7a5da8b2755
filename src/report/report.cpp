#include "report/report.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "report/messages.h"
#include "report/record.h"
#include "report/terminal.h"

namespace {

constexpr double VERSION = 0.1;  // the banner prints "%.2f": 0.10; --version prints 0.1

// Set once by startReport: the form, and in the record forms the record of the run.
struct ReportOutput {
  OutputForm form = OutputForm::REPORT;
  bool framing = false;   // a collection's worker: each record framed for the collection
  uint64_t sequence = 0;  // of the name being read, in the frame's trailer
  RunRecord record;
};
ReportOutput output;

bool asReport() {
  return output.form == OutputForm::REPORT;
}

// A run that ends on a failure: its record, with status 1.
// The record, and in a worker its zero byte and trailer.
void putRecord(const RunRecord& r) {
  writeRecord(output.form, r);
  if (!output.framing) {
    return;
  }
  RecordTrailer trailer;
  trailer.status = r.status;
  trailer.result = static_cast<int32_t>(r.result);
  trailer.estimated = r.estimated ? 1 : 0;
  trailer.seconds = r.seconds;
  trailer.sequence = output.sequence;
  std::putchar('\0');
  std::fwrite(&trailer, sizeof trailer, 1, stdout);
}

void writeFailedRecord(RunResult result, const char* message) {
  output.record.status = 1;
  output.record.result = result;
  output.record.message = message;
  putRecord(output.record);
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

// "H:MM:SS", truncated to whole seconds.
std::string clockText(double seconds) {
  unsigned long long whole = seconds > 0 ? static_cast<unsigned long long>(seconds) : 0;
  char text[48];
  std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
  return text;
}

// printf into a string: the collection lines are put together before they are shown.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
  char text[512];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

void printProgress(const CollectionProgress& p, bool summary) {
  using ULL = unsigned long long;
  if (summary) {
    std::string counts;
    for (int k = 0; k < RUN_RESULT_COUNT; ++k) {
      if (p.counts[k] != 0) {
        counts += formatted("%s%s %llu", counts.empty() ? "" : ", ",
                            resultName(static_cast<RunResult>(k)), static_cast<ULL>(p.counts[k]));
      }
    }
    unsigned long long tenths = static_cast<ULL>(p.playingSeconds * 10);  // truncated
    std::string playing =
        clockText(static_cast<double>(tenths / 10)) + formatted(".%llu", tenths % 10);
    printStatusLine(
        formatted(SUMMARY_LINE, static_cast<ULL>(p.done), counts.c_str(), playing.c_str()), true);
    return;
  }
  std::string line = p.total == 0 ? formatted(PROGRESS_DONE, static_cast<ULL>(p.done))
                                  : formatted(PROGRESS_DONE_OF, static_cast<ULL>(p.done),
                                              static_cast<ULL>(p.total));
  double rate = p.elapsedSeconds > 0 ? static_cast<double>(p.done) / p.elapsedSeconds : 0.0;
  line += formatted(PROGRESS_RATE, static_cast<ULL>(rate), clockText(p.elapsedSeconds).c_str());
  if (p.total != 0 && rate > 0) {
    line +=
        formatted(PROGRESS_LEFT, clockText(static_cast<double>(p.total - p.done) / rate).c_str());
  }
  printStatusLine(line, false);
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
  writeFailedRecord(RunResult::CANNOT_OPEN, nullptr);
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
    writeFailedRecord(RunResult::NOT_SMF, number);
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
  output.record.result = RunResult::UNSUPPORTED_FORMAT;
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
  writeFailedRecord(RunResult::DAMAGED, number);
}

void reportReadError() {
  if (asReport()) {
    printFixedText(READ_ERROR_TEXT);
    return;
  }
  writeFailedRecord(RunResult::READ_ERROR, nullptr);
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
  writeFailedRecord(RunResult::OUT_OF_MEMORY, nullptr);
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
  writeFailedRecord(RunResult::NO_NOTES, nullptr);
}

void reportBadTimeBase() {
  if (asReport()) {
    printFixedText(BAD_TIME_BASE_TEXT);
    return;
  }
  writeFailedRecord(RunResult::BAD_TIME_BASE, nullptr);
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
  putRecord(output.record);
}

void startRecordFraming() {
  output.framing = true;
}

void setFrameSequence(uint64_t sequence) {
  output.sequence = sequence;
}

void reportRunStart() {
  output.record = RunRecord();
}

void reportCollectionRecord(const std::string& path, int status, RunResult result) {
  RunRecord r;
  r.path = path;
  r.status = status;
  r.result = result;
  writeRecord(output.form, r);
}

void reportProgress(const CollectionProgress& progress) {
  printProgress(progress, false);
}

void reportSummary(const CollectionProgress& progress) {
  printProgress(progress, true);
}
