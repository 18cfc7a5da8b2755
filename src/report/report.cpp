/*
 * Prints the terminal report of one file as its reading goes, then an ending chosen from the run's
 * result. The reading calls the ReportEvents methods, and printReportEnd closes with the same
 * object, whose namePrinted flag keeps the file name line from appearing twice. Only header and
 * printReportEnd print that line, so header has to come before time signatures and texts for the
 * name to stand above them. The banner, usage, help and version functions keep no state and can be
 * called on their own.
 */
#include "report/report.h"

#include <cstdio>

#include "report/messages.h"

namespace {

constexpr double VERSION = 0.1;  // the banner prints "%.2f": 0.10; --version prints 0.1

const char* labelOf(TextKind kind) {
  switch (kind) {
    case TextKind::TEXT:
      return TEXT_LABEL;
    case TextKind::COPYRIGHT:
      return COPYRIGHT_LABEL;
    case TextKind::TITLE:
      return TITLE_LABEL;
  }
  // Reached only by a value outside the enumerators, which is then labelled as plain text.
  return TEXT_LABEL;
}

// "\nファイル名 : %s\n", once, as soon as the file is open.
void printNameLine(ReportEvents& report) {
  if (!report.namePrinted) {
    printWithName(*report.terminal, FILE_NAME_LINE, report.name);
    report.namePrinted = true;
  }
}

}  // namespace

void ReportEvents::header(const MidiHeader& h) {
  printNameLine(*this);
  printFixed(*terminal, FORMAT_LINE, unsigned{h.format});
  printFixed(*terminal, TRACK_COUNT_LINE, unsigned{h.trackCount});
  printFixed(*terminal, TIME_BASE_LINE, unsigned{h.division});
}

void ReportEvents::timeSignature(uint8_t nn, uint8_t dd) {
  // dd is the power of two of the denominator: nn 6 with dd 3 prints 6 and 1 << 3 = 8. A shift by
  // 64 or more is undefined in 64 bits, so from 64 on the exponent itself is printed.
  if (dd < 64) {
    printFixed(*terminal, TIME_SIGNATURE_LINE, unsigned{nn}, 1ULL << dd);
  } else {
    printFixed(*terminal, TIME_SIGNATURE_POWER_LINE, unsigned{nn}, unsigned{dd});
  }
}

void ReportEvents::text(TextKind kind, const std::string& text) {
  printFileText(*terminal, labelOf(kind), text);
}

void printReportEnd(ReportEvents& report, const FileResult& result) {
  const Terminal& terminal = *report.terminal;
  // Returns before the name line, as this message carries the name itself.
  if (result.result == RunResult::CANNOT_OPEN) {
    printWithName(terminal, OPEN_FAILED_LINE, report.name);
    return;
  }
  printNameLine(report);  // a file that ended before its header has only its name shown
  switch (result.result) {
    case RunResult::OK:
      // time is dereferenced unchecked, so a result of OK must come with its time set.
      printFixed(terminal, RESULT_LINE, static_cast<unsigned long long>(result.time->minutes),
                 result.time->seconds, result.time->tenths);
      break;
    case RunResult::UNSUPPORTED_FORMAT:
      printFixedText(terminal, UNSUPPORTED_FORMAT_TEXT);
      break;
    case RunResult::NO_NOTES:
      printFixedText(terminal, NO_NOTE_TEXT);
      break;
    case RunResult::BAD_TIME_BASE:
      printFixedText(terminal, BAD_TIME_BASE_TEXT);
      break;
    case RunResult::DAMAGED:
      printFixed(terminal, CORRUPT_LINE, result.message);
      if (terminal.terminal) {
        std::fputc(
            '\n',
            terminal.out);  // the message has no line end; the shell's prompt gets its own line
      }
      break;
    case RunResult::NOT_SMF:
      // The first character of the message selects the text, so message must not be null here.
      printFixedText(terminal, result.message[0] == '1' ? NOT_SMF_SHORT_TEXT : NOT_SMF_MAGIC_TEXT);
      break;
    case RunResult::READ_ERROR:
      printFixedText(terminal, READ_ERROR_TEXT);
      break;
    case RunResult::OUT_OF_MEMORY:
      printFixedText(terminal, OUT_OF_MEMORY_TEXT);
      break;
    case RunResult::CANNOT_OPEN:
    case RunResult::DAMAGED_ARCHIVE:  // records only: a report never opens an archive
    case RunResult::CRASHED:
      break;
  }
}

void printBanner(const Terminal& terminal) {
  printBannerText(terminal, BANNER_TITLE);
  printFixed(terminal, BANNER_VERSION, VERSION);
  printFixed(terminal, BANNER_CREDIT_LINE, BANNER_CREDIT);
}

void printUsage(const Terminal& terminal) {
  printFixedText(terminal, DESCRIPTION_TEXT);
  printFixedText(terminal, USAGE_TEXT);
}

void printHelp(const Terminal& terminal) {
  printFixedText(terminal, HELP_TEXT);
}

void printCommandLineFault(const Terminal& terminal, const char* fault, const char* argument) {
  std::string line = fault;
  // Only the first "%s" is replaced, and a null argument leaves it empty.
  std::size_t at = line.find("%s");
  if (at != std::string::npos) {
    std::string given = argument != nullptr ? argument : "";
    line.replace(at, 2, terminal.errorTerminal ? withControlsShown(given) : given);
  }
  // The finished line is passed as an argument, never as the format, so a '%' typed by the user is
  // printed as it stands.
  std::fprintf(terminal.err, COMMAND_LINE_FAULT, line.c_str());
  std::fputs(shownFixed(terminal.errorTerminal && terminal.utf8Locale, HELP_TEXT).c_str(),
             terminal.err);
}

void printVersion(std::FILE* out) {
  std::fprintf(out, "kivora %g\n", VERSION);
}
