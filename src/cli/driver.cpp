#include "cli/driver.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "collection/collection.h"
#include "file/archive_members.h"
#include "file/read_file.h"
#include "report/messages.h"
#include "report/record.h"
#include "report/report.h"
#include "report/terminal.h"
#include "smf/file_digest.h"
#include "smf/scan_events.h"

namespace {

// How the report or records are written.
enum class OutputForm { REPORT, JSON, TSV, CSV };

// What the command line asks for.
enum class Action { RUN, COLLECTION, USAGE, FAULT, HELP, VERSION };

struct CommandLine {
  Action action = Action::USAGE;
  OutputForm form = OutputForm::REPORT;
  bool header = true;                        // the TSV and CSV header line; off with --no-header
  bool md5 = false;                          // --md5: the MD5 of each file in its record
  const char* fileName = nullptr;            // Action::RUN
  Collection collection;                     // Action::COLLECTION
  const char* fault = nullptr;               // Action::FAULT: a text of messages.h
  std::optional<std::string> faultArgument;  // the argument the fault names, if it names one
};

bool isFormatOption(const char* arg) {
  return std::strcmp(arg, "--json") == 0 || std::strcmp(arg, "--tsv") == 0 ||
         std::strcmp(arg, "--csv") == 0;
}

// N of -j N: a whole number from 1 to 4096, in digits only; 0 when it is not one.
unsigned parseJobs(const char* text) {
  if (text[0] < '0' || text[0] > '9') {
    return 0;  // strtoul would take blanks and a sign before the digits
  }
  char* end = nullptr;
  errno = 0;
  unsigned long n = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || n == 0 || n > 4096) {
    return 0;
  }
  return static_cast<unsigned>(n);
}

// The codes getopt_long gives: the short options' own letters, and for the long-only ones values
// above every byte, so that optopt tells the two apart in a fault.
enum OptionCode {
  RECURSIVE = 'r',
  JOBS = 'j',
  JSON = 256,
  TSV,
  CSV,
  HELP,
  VERSION,
  FILES0,
  NO_PROGRESS,
  NO_HEADER,
  MD5,
  ARCHIVES = 'z',
  OPTION_CODES = 512,
};

const option OPTIONS[] = {{"json", no_argument, nullptr, JSON},
                          {"tsv", no_argument, nullptr, TSV},
                          {"csv", no_argument, nullptr, CSV},
                          {"recursive", no_argument, nullptr, RECURSIVE},
                          {"jobs", required_argument, nullptr, JOBS},
                          {"files0-from", required_argument, nullptr, FILES0},
                          {"no-progress", no_argument, nullptr, NO_PROGRESS},
                          {"no-header", no_argument, nullptr, NO_HEADER},
                          {"md5", no_argument, nullptr, MD5},
                          {"archives", no_argument, nullptr, ARCHIVES},
                          {"help", no_argument, nullptr, HELP},
                          {"version", no_argument, nullptr, VERSION},
                          {nullptr, 0, nullptr, 0}};

// A long option's name as written, without "=value".
std::string longName(const char* arg) {
  std::string name = arg;
  std::size_t equals = name.find('=');
  return equals == std::string::npos ? name : name.substr(0, equals);
}

// Long options that "--name" abbreviates; an exact name counts alone.
int abbreviated(const std::string& written) {
  int matches = 0;
  for (const option* o = OPTIONS; o->name != nullptr; ++o) {
    std::string full = std::string("--") + o->name;
    if (full == written) {
      return 1;
    }
    matches += full.compare(0, written.size(), written) == 0 ? 1 : 0;
  }
  return matches;
}

CommandLine faultOf(const char* fault, std::optional<std::string> argument = std::nullopt) {
  CommandLine line;
  line.action = Action::FAULT;
  line.fault = fault;
  line.faultArgument = std::move(argument);
  return line;
}

// The fault getopt_long met (opterr is 0): an unknown or ambiguous option, an option without its
// value, or a value given to an option that takes none. A long option is always consumed whole,
// so it is argv[optind - 1]; a short one is named by its letter.
CommandLine optionFault(int opt, char** argv) {
  const char* arg = argv[optind - 1];
  if (opt == ':') {  // at the end of the arguments: the option is the last one consumed
    return faultOf(OPTION_NEEDS_ARGUMENT, std::strncmp(arg, "--", 2) == 0
                                              ? longName(arg)
                                              : std::string("-") + static_cast<char>(optopt));
  }
  if (optopt > 0 && optopt < JSON) {
    return faultOf(UNKNOWN_OPTION, std::string("-") + static_cast<char>(optopt));
  }
  std::string written = longName(arg);
  if (optopt >= JSON) {
    return faultOf(OPTION_TAKES_NO_ARGUMENT, written);
  }
  return faultOf(abbreviated(written) > 1 ? AMBIGUOUS_OPTION : UNKNOWN_OPTION, std::string(arg));
}

// The option as the user would name it in a message.
std::string optionName(int code) {
  for (const option* o = OPTIONS; o->name != nullptr; ++o) {
    if (o->val == code) {
      return std::string("--") + o->name;
    }
  }
  return "";
}

// A command line of only names (none starting with '-'): the one-file usage of old, unless it is
// a single name.
bool holdsOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-' && argv[i][1] != '\0') {
      return true;
    }
  }
  return false;
}

// What the options given so far set, beside the CommandLine they fill.
struct OptionsSeen {
  bool formSet = false;
  bool collectionOption = false;  // -r, -j, --files0-from or -z: a collection even of one name
  Action asked = Action::RUN;     // HELP or VERSION when either was given
  int given[OPTION_CODES] = {};   // times each option code was given
};

// One option getopt_long gave; a fault of the command line when it cannot be taken.
std::optional<CommandLine> takeOption(int opt, char** argv, CommandLine& line, OptionsSeen& seen) {
  if (opt == '?' || opt == ':') {
    return optionFault(opt, argv);
  }
  if (opt < 0 || opt >= OPTION_CODES) {
    return faultOf(UNKNOWN_OPTION, std::string(argv[optind - 1]));
  }
  if (++seen.given[opt] > 1) {
    return faultOf(OPTION_TWICE, optionName(opt));
  }
  Collection& c = line.collection;
  OutputForm form = OutputForm::REPORT;
  switch (opt) {
    case JSON:
      form = OutputForm::JSON;
      break;
    case TSV:
      form = OutputForm::TSV;
      break;
    case CSV:
      form = OutputForm::CSV;
      break;
    case RECURSIVE:
      c.recursive = true;
      seen.collectionOption = true;
      return std::nullopt;
    case JOBS:
      c.jobs = parseJobs(optarg);
      if (c.jobs == 0) {
        return faultOf(BAD_JOBS, std::string(optarg));
      }
      seen.collectionOption = true;
      return std::nullopt;
    case FILES0:
      c.files0From = optarg;
      seen.collectionOption = true;
      return std::nullopt;
    case NO_PROGRESS:
      c.progress = false;
      return std::nullopt;
    case NO_HEADER:
      line.header = false;
      return std::nullopt;
    case MD5:
      if (!digestAvailable()) {
        return faultOf(NO_MD5);
      }
      line.md5 = true;
      return std::nullopt;
    case ARCHIVES:
      c.archives = true;
      seen.collectionOption = true;
      return std::nullopt;
    case HELP:
      seen.asked = Action::HELP;
      return std::nullopt;
    case VERSION:
      seen.asked = seen.asked == Action::HELP ? seen.asked : Action::VERSION;
      return std::nullopt;
    default:
      return faultOf(UNKNOWN_OPTION, std::string(argv[optind - 1]));
  }
  if (seen.formSet) {
    return faultOf(TWO_FORMS);
  }
  line.form = form;
  seen.formSet = true;
  return std::nullopt;
}

// The names after the options, checked against the options: one file name and no collection
// option is one run; anything more is a collection.
CommandLine takeNames(int argc, char** argv, CommandLine line, const OptionsSeen& seen) {
  Collection& c = line.collection;
  c.paths = argv + optind;
  c.pathCount = argc - optind;
  if (!seen.formSet) {
    return faultOf(NO_FORM);
  }
  if (c.files0From != nullptr && c.pathCount > 0) {
    return faultOf(NAMES_WITH_LIST, std::string(c.paths[0]));
  }
  if (c.files0From == nullptr && c.pathCount == 0) {
    return faultOf(NO_NAMES);
  }
  c.header = line.header;
  c.md5 = line.md5;
  if (c.pathCount == 1 && !seen.collectionOption) {
    line.action = Action::RUN;
    line.fileName = c.paths[0];
  } else {
    line.action = Action::COLLECTION;
  }
  return line;
}

// A single argument is the file's name, whatever it looks like, but for exactly --help and
// --version (and a format option, which lacks its file). Otherwise the options, anywhere, must
// name one output form, each option at most once.
CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine line;
  if (argc == 2) {
    if (std::strcmp(argv[1], "--help") == 0) {
      line.action = Action::HELP;
    } else if (std::strcmp(argv[1], "--version") == 0) {
      line.action = Action::VERSION;
    } else if (!isFormatOption(argv[1])) {
      line.action = Action::RUN;
      line.fileName = argv[1];
    }
    return line;
  }
  if (argc < 2 || !holdsOptions(argc, argv)) {
    return line;
  }
  opterr = 0;  // the faults are named here, in the program's own words
  OptionsSeen seen;
  for (int opt; (opt = getopt_long(argc, argv, ":rj:z", OPTIONS, nullptr)) != -1;) {
    if (std::optional<CommandLine> fault = takeOption(opt, argv, line, seen)) {
      return std::move(*fault);
    }
  }
  if (seen.asked != Action::RUN) {
    line.action = seen.asked;
    line.form = OutputForm::REPORT;
    return line;
  }
  return takeNames(argc, argv, std::move(line), seen);
}

// Standard output checked before a run ends with success: 1 when it could not be written.
int checkedStatus(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return 1;
  }
  return status;
}

RecordForm recordFormOf(OutputForm form) {
  switch (form) {
    case OutputForm::TSV:
      return RecordForm::TSV;
    case OutputForm::CSV:
      return RecordForm::CSV;
    default:
      return RecordForm::JSON;
  }
}

// A descriptor 0 to 2 that is closed would be handed out by the next open or pipe and mixed up
// with the standard stream: each closed one becomes /dev/null opened the other way, so that it
// stays valid and still fails every read (standard input) or write (output and error).
void holdStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    }
  }
}

// One file's report, each line printed as the reading meets it, then its ending.
int runReport(const Terminal& terminal, const char* name) {
  printBanner(terminal);
  ReportEvents report;
  report.terminal = &terminal;
  report.name = name;
  FileResult result = readFile(openMidiFile(name), report, ReadOptions{false, false});
  printReportEnd(report, result);
  return checkedStatus(exitStatus(result));
}

// One file's record, after the header line of the form.
int runRecord(const Terminal& terminal, RecordForm form, bool header, bool md5, const char* name) {
  if (header) {
    writeRecordHeader(form, stdout);
  }
  ScanEvents quiet;
  FileResult result = readFile(openMidiFile(name), quiet, ReadOptions{md5, true});
  writeRecord(form, name, result, terminal.terminal, stdout);
  return checkedStatus(exitStatus(result));
}

}  // namespace

int runKivora(int argc, char** argv) {
  holdStandardDescriptors();
  CommandLine line = parseCommandLine(argc, argv);
  Terminal terminal = lookAtTerminal();
  switch (line.action) {
    case Action::HELP:
      printHelp(terminal);
      return checkedStatus(0);
    case Action::VERSION:
      printVersion();
      return checkedStatus(0);
    case Action::USAGE:
      // The usage text of old, on standard output: no argument, one that is a format option, or
      // names without options.
      printBanner(terminal);
      printUsage(terminal);
      std::fflush(stdout);
      return 1;
    case Action::FAULT:
      printCommandLineFault(terminal, line.fault,
                            line.faultArgument ? line.faultArgument->c_str() : nullptr);
      return 1;
    case Action::RUN:
      try {
        if (line.form == OutputForm::REPORT) {
          return runReport(terminal, line.fileName);
        }
        return runRecord(terminal, recordFormOf(line.form), line.header, line.md5, line.fileName);
      } catch (const std::bad_alloc&) {
        // Memory ran out after the file was read, while its ending was being written: status 1,
        // never an abort.
        std::fflush(stdout);
        return 1;
      }
    case Action::COLLECTION:
      if (line.collection.archives) {
        // Loaded only now that the command line is whole and asks for archives.
        std::string why;
        if (!loadArchiveLibrary(&why)) {
          printCommandLineFault(terminal, NO_ARCHIVES, why.c_str());
          return 1;
        }
      }
      line.collection.form = recordFormOf(line.form);
      return checkedStatus(runCollection(line.collection, terminal));
  }
  return 1;
}
