#include "cli/driver.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <getopt.h>
#include <sys/stat.h>

#include <new>

#include "cli/collection.h"
#include "estimate/playing_time.h"
#include "report/report.h"
#include "smf/byte_reader.h"
#include "smf/scan_state.h"
#include "smf/track_scanner.h"

namespace {

constexpr uint32_t STANDARD_HEADER_LENGTH = 6;  // format, track count, division

// The run's records, one each for the whole run, handed down by reference.
ByteReader runReader;
MidiHeader runHeader;
ScanState runState;

// The run ends here, its message or record written.
[[noreturn]] void failRun() {
  std::exit(1);  // flushes stdout and closes the input file
}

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
  c.form = line.form;
  if (c.pathCount == 1 && !collectionOption) {
    line.action = Action::RUN;
    line.fileName = c.paths[0];
  } else {
    line.action = Action::COLLECTION;
  }
  return line;
}

// Kept free until an allocation fails, so that the message can still be written.
constexpr std::size_t MEMORY_RESERVE_SIZE = 1 << 20;
void* memoryReserve = nullptr;

// Any allocation that fails ends the run with its own message (or record), status 1: never an
// exception, never an abort.
void outOfMemory() {
  std::free(memoryReserve);
  memoryReserve = nullptr;
  reportOutOfMemory();
  std::exit(1);
}

// A directory opens for reading on this system but holds no bytes to read: it cannot be opened as
// a file.
bool isDirectory(std::FILE* file) {
  struct stat info;
  return fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode);
}

// The first four bytes, straight from the stream, must be "MThd".
void checkMagic(std::FILE* file) {
  char magic[4];
  for (char& byte : magic) {
    int c = std::getc(file);
    if (c == EOF && std::ferror(file)) {
      reportReadError();
      failRun();
    }
    if (c == EOF) {
      reportNotSmf("1");
      failRun();
    }
    byte = static_cast<char>(c);
  }
  if (std::memcmp(magic, "MThd", 4) != 0) {
    reportNotSmf("2");
    failRun();
  }
}

// The header chunk after "MThd": its length, the three values, and any bytes past the six the
// values take.
void readHeader(ByteReader& reader, MidiHeader& header) {
  uint32_t length = readChunkField(reader);
  header.format = static_cast<uint16_t>(readBigEndian(reader, 2));
  header.trackCount = static_cast<uint16_t>(readBigEndian(reader, 2));
  header.division = static_cast<uint16_t>(readBigEndian(reader, 2));
  if (length > STANDARD_HEADER_LENGTH) {
    skipBytes(reader, length - STANDARD_HEADER_LENGTH);
  }
}

// Standard output checked before a run ends with success: 1 when it could not be written.
int checkedStatus(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return 1;
  }
  return status;
}

// The exit status of a run that got to its end: the close of the file decides, unless standard
// output could not be written.
int finishRun(ByteReader& reader) {
  int status = std::fclose(reader.file) == 0 ? 0 : 255;  // -1 taken as a status
  reader.file = nullptr;
  reportFinished(status);
  return checkedStatus(status);
}

}  // namespace

int runFile(const char* name) {
  ByteReader& reader = runReader;
  MidiHeader& header = runHeader;
  ScanState& state = runState;
  header = MidiHeader();  // fresh records for each file of a collection
  state = ScanState();
  reportRunStart();
  reader.file = std::fopen(name, "rb");
  if (reader.file == nullptr || isDirectory(reader.file)) {
    reportCannotOpen(name);
    failRun();
  }
  // The reader keeps its own block: the stream's buffer would only split each block's read in two.
  std::setvbuf(reader.file, nullptr, _IONBF, 0);
  reader.next = 0;
  reader.filled = 0;
  reportFileName(name);
  checkMagic(reader.file);
  readHeader(reader, header);
  reportHeader(header.format, header.trackCount, header.division);
  if (header.format != 0 && header.format != 1) {
    reportUnsupportedFormat();
    return finishRun(reader);
  }
  for (uint32_t i = 0; i < header.trackCount; ++i) {  // 0 to 65535 tracks, each one read
    scanTrack(reader, state);
  }
  estimatePlayingTime(header, state);
  return finishRun(reader);
}

int runKivora(int argc, char** argv) {
  std::set_new_handler(outOfMemory);
  memoryReserve = std::malloc(MEMORY_RESERVE_SIZE);
  CommandLine line = parseCommandLine(argc, argv);
  if (line.action == Action::USAGE) {
    line.form = OutputForm::REPORT;  // the usage text, as ever, whatever form was asked for
  }
  startReport(line.form);
  if (line.action == Action::HELP) {
    reportHelp();
    return checkedStatus(0);
  }
  if (line.action == Action::VERSION) {
    reportVersion();
    return checkedStatus(0);
  }
  reportBanner();
  if (line.action == Action::USAGE) {
    reportUsage();
    failRun();
  }
  reportRecordHeader();
  if (line.action == Action::COLLECTION) {
    return checkedStatus(runCollection(line.collection));
  }
  return runFile(line.fileName);
}
