#include "cli/driver.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/messages.h"
#include "cli/output.h"
#include "estimate/playing_time.h"
#include "smf/byte_reader.h"
#include "smf/scan_state.h"
#include "smf/track_scanner.h"

namespace {

constexpr double VERSION = 0.1;                 // printed "%.2f": 0.10
constexpr uint32_t STANDARD_HEADER_LENGTH = 6;  // format, track count, division

// The run's records, one each for the whole run, handed down by reference.
ByteReader runReader;
MidiHeader runHeader;
ScanState runState;

[[noreturn]] void failRun(const char* text) {
  printFixedText(text);
  std::exit(1);  // flushes stdout and closes the input file
}

void printBanner() {
  printFixedText(BANNER_TITLE);
  printFixed(BANNER_VERSION, VERSION);
  printFixed(BANNER_CREDIT_LINE, BANNER_CREDIT);
}

// The first four bytes, straight from the stream, must be "MThd".
void checkMagic(std::FILE* file) {
  char magic[4];
  for (char& byte : magic) {
    int c = std::getc(file);
    if (c == EOF) {  // end of file or a read error
      failRun(NOT_SMF_SHORT_TEXT);
    }
    byte = static_cast<char>(c);
  }
  if (std::memcmp(magic, "MThd", 4) != 0) {
    failRun(NOT_SMF_MAGIC_TEXT);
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

void printSummary(const MidiHeader& header) {
  printFixed(FORMAT_LINE, unsigned{header.format});
  printFixed(TRACK_COUNT_LINE, unsigned{header.trackCount});
  printFixed(TIME_BASE_LINE, unsigned{header.division});
}

// The exit status of a run that got to its end: the close of the file decides, unless standard
// output could not be written.
int finishRun(ByteReader& reader) {
  int status = std::fclose(reader.file) == 0 ? 0 : 255;  // -1 taken as a status
  reader.file = nullptr;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    status = 1;
  }
  return status;
}

}  // namespace

int runKivora(int argc, char** argv) {
  ByteReader& reader = runReader;
  MidiHeader& header = runHeader;
  ScanState& state = runState;
  startOutput();
  printBanner();
  if (argc != 2) {
    printFixedText(DESCRIPTION_TEXT);
    failRun(USAGE_TEXT);
  }
  const char* name = argv[1];
  reader.file = std::fopen(name, "rb");
  if (reader.file == nullptr) {
    printFixed(OPEN_FAILED_LINE, name);
    std::exit(1);
  }
  printFixed(FILE_NAME_LINE, name);
  checkMagic(reader.file);
  readHeader(reader, header);
  printSummary(header);
  if (header.format != 0 && header.format != 1) {
    printFixedText(UNSUPPORTED_FORMAT_TEXT);
    return finishRun(reader);
  }
  // Both taken as signed 16-bit numbers: a count of 32768 or more reads no track.
  const int16_t trackCount = static_cast<int16_t>(header.trackCount);
  for (int16_t i = 0; i < trackCount; ++i) {
    scanTrack(reader, state);
  }
  estimatePlayingTime(header, state);
  return finishRun(reader);
}
