#include "cli/driver.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collection/collection.h"
#include "file/read_file.h"
#include "report/record.h"
#include "report/report.h"
#include "report/terminal.h"
#include "smf/scan_events.h"

namespace {

// How the report or records are written.
enum class OutputForm { REPORT, JSON, TSV, CSV };

// What the command line asks for.
enum class Action { RUN, COLLECTION, USAGE, HELP, VERSION };

struct CommandLine {
  Action action = Action::USAGE;
  OutputForm form = OutputForm::REPORT;
  const char* fileName = nullptr;  // Action::RUN
  Collection collection;           // Action::COLLECTION
};

bool isFormatOption(const char* arg) {
  return std::strcmp(arg, "--json") == 0 || std::strcmp(arg, "--tsv") == 0 ||
         std::strcmp(arg, "--csv") == 0;
}

// N of -j N: a whole number from 1 up; 0 when it is not one.
unsigned parseJobs(const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long n = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || n == 0 || n > 4096) {
    return 0;
  }
  return static_cast<unsigned>(n);
}

// A single argument is the file's name, whatever it looks like, but for exactly --help and
// --version (and a format option, which lacks its file). Otherwise the options, anywhere, must
// name one output form. One file name and no collection option is one run; anything more is a
// collection.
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
  if (argc < 2) {
    return line;
  }
  enum {
    JSON = 'J',
    TSV = 'T',
    CSV = 'C',
    HELP = 'H',
    VERSION = 'V',
    FILES0 = 'F',
    NO_PROGRESS = 'P'
  };
  const option options[] = {{"json", no_argument, nullptr, JSON},
                            {"tsv", no_argument, nullptr, TSV},
                            {"csv", no_argument, nullptr, CSV},
                            {"recursive", no_argument, nullptr, 'r'},
                            {"jobs", required_argument, nullptr, 'j'},
                            {"files0-from", required_argument, nullptr, FILES0},
                            {"no-progress", no_argument, nullptr, NO_PROGRESS},
                            {"help", no_argument, nullptr, HELP},
                            {"version", no_argument, nullptr, VERSION},
                            {nullptr, 0, nullptr, 0}};
  opterr = 0;  // a bad option gets the usage text on stdout, never getopt's word on stderr
  bool formSet = false;
  bool collectionOption = false;
  Action asked = Action::RUN;
  Collection& c = line.collection;
  for (int opt; (opt = getopt_long(argc, argv, ":rj:", options, nullptr)) != -1;) {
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
      case 'r':
        c.recursive = true;
        collectionOption = true;
        continue;
      case 'j':
        c.jobs = parseJobs(optarg);
        if (c.jobs == 0) {
          return line;
        }
        collectionOption = true;
        continue;
      case FILES0:
        c.files0From = optarg;
        collectionOption = true;
        continue;
      case NO_PROGRESS:
        c.progress = false;
        continue;
      case HELP:
        asked = Action::HELP;
        continue;
      case VERSION:
        asked = asked == Action::HELP ? asked : Action::VERSION;
        continue;
      default:  // an unknown option, or one without its value
        return line;
    }
    if (formSet && form != line.form) {
      return line;  // two different forms
    }
    line.form = form;
    formSet = true;
  }
  if (asked != Action::RUN) {
    line.action = asked;
    line.form = OutputForm::REPORT;
    return line;
  }
  c.paths = argv + optind;
  c.pathCount = argc - optind;
  const bool namesGiven = c.files0From != nullptr ? c.pathCount == 0 : c.pathCount > 0;
  if (!formSet || !namesGiven) {
    line.form = OutputForm::REPORT;
    return line;
  }
  if (c.pathCount == 1 && !collectionOption) {
    line.action = Action::RUN;
    line.fileName = c.paths[0];
  } else {
    line.action = Action::COLLECTION;
  }
  return line;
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
  FileResult result = readFile(openMidiFile(name), report);
  printReportEnd(report, result);
  return checkedStatus(exitStatus(result));
}

// One file's record, after the header line of the form.
int runRecord(const Terminal& terminal, RecordForm form, const char* name) {
  writeRecordHeader(form, stdout);
  ScanEvents quiet;
  FileResult result = readFile(openMidiFile(name), quiet);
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
      // The usage text, as ever, whatever form was asked for.
      printBanner(terminal);
      printUsage(terminal);
      std::fflush(stdout);
      return 1;
    case Action::RUN:
      if (line.form == OutputForm::REPORT) {
        return runReport(terminal, line.fileName);
      }
      return runRecord(terminal, recordFormOf(line.form), line.fileName);
    case Action::COLLECTION:
      line.collection.form = recordFormOf(line.form);
      return checkedStatus(runCollection(line.collection, terminal));
  }
  return 1;
}
