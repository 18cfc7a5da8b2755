// kivora_midigen: writes the project's own MIDI files.
//   examples DIR                    the files shipped in examples/
//   seeds DIR                       small varied files to start the fuzzer from
//   dense FILE MEGABYTES TRACKS     format 1, running-status notes filling every track
//   tempos FILE COUNT TRACKS        format 1, COUNT tempo changes spread over the tracks
//   sysex FILE MEGABYTES            format 0, large system-exclusive and text events
//   song FILE                       a typical song of about 30 KB
//   sparse FILE                     4 GB, nearly all hole: a title declared 0xFFFFFF00 bytes long
//   collection DIR COUNT            COUNT files of 5 to 200 KB in nested folders, 2% damaged or not
//   MIDI
//   pairs GOOD DAMAGED COUNT        COUNT small tunes in GOOD, and in DAMAGED each cut before its
//   last
//                                   end-of-track, under names of 35 bytes
//   title FILE MEGABYTES            format 0, a title of that many bytes 0xFF (neither UTF-8 nor
//                                   code page 932)
//   fingerprints DIR                the fingerprint tests' files, named by their rows, for
//                                   tests/fingerprint_oracle.py
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/examples.h"
#include "support/fingerprint_files.h"

namespace {

bool writeFile(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    return false;
  }
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// Notes in running status, 3 bytes an event (delta 10h, key, velocity), about trackBytes long.
Bytes denseTrack(size_t trackBytes) {
  Bytes events = hex("00 90 3C 40");
  events.reserve(trackBytes + 8);
  while (events.size() + 6 < trackBytes) {
    uint8_t key = static_cast<uint8_t>(0x30 + events.size() % 24);
    events.insert(events.end(), {0x10, key, 0x40, 0x10, key, 0x00});
  }
  return track(events + endOfTrack(0));
}

Bytes denseFile(size_t megabytes, uint16_t tracks) {
  Bytes out = header(1, tracks, 480);
  Bytes one = denseTrack((megabytes << 20) / tracks - 8);
  for (uint16_t i = 0; i < tracks; ++i) {
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

Bytes temposFile(uint32_t count, uint16_t tracks) {
  Bytes out = header(1, tracks, 480);
  for (uint16_t t = 0; t < tracks; ++t) {
    Bytes events = t == 0 ? noteOn(0) : Bytes{};
    for (uint32_t i = t; i < count; i += tracks) {
      Bytes change = tempoEvent(7, 300000 + (i * 7919) % 400000);  // delta 7 ticks
      events.insert(events.end(), change.begin(), change.end());
    }
    out = out + track(events + endOfTrack(0));
  }
  return out;
}

// Alternating 32 KB system-exclusive and text events, then a note.
Bytes sysexFile(size_t megabytes) {
  const uint32_t eventBytes = 32768;
  Bytes events;
  for (size_t total = 0; total < (megabytes << 20); total += 2 * eventBytes) {
    Bytes pair = hex("00 F0") + varLen(eventBytes) + Bytes(eventBytes - 1, 0x11) + hex("F7") +
                 metaEvent(0, 0x01, Bytes(eventBytes, 'k'));
    events.insert(events.end(), pair.begin(), pair.end());
  }
  return header(0, 1, 480) + track(events + noteOn(0) + noteOff(480) + endOfTrack(0));
}

// A song of about size bytes: a conductor track (title, time signature, tempo changes) and note
// tracks in running status, varied by seed.
Bytes sizedSong(size_t size, uint32_t seed) {
  Bytes conductor = metaEvent(0, 0x03, text("Song " + std::to_string(seed))) +
                    hex("00 FF 58 04 04 02 18 08") + tempoEvent(0, 400000 + seed % 200000) +
                    tempoEvent(1920 * 8, 500000) + endOfTrack(1920 * 8);
  const uint16_t tracks = static_cast<uint16_t>(2 + seed % 6);
  Bytes out = header(1, static_cast<uint16_t>(tracks + 1), 480) + track(conductor);
  size_t perTrack = size > out.size() ? (size - out.size()) / tracks : 16;
  for (uint16_t t = 0; t < tracks; ++t) {
    Bytes events{0x00, static_cast<uint8_t>(0x90 | t), 0x3C, 0x50};
    events.reserve(perTrack + 8);
    while (events.size() + 8 < perTrack) {
      uint8_t key = static_cast<uint8_t>(0x30 + (events.size() + seed) % 36);
      events.insert(events.end(), {0x83, 0x60, key, 0x50, 0x00, key, 0x00});
    }
    out = out + track(events + endOfTrack(0));
  }
  return out;
}

// A collection of count files in nested folders (DIR/NN/MM/), sizes 5 KB to 200 KB spread
// evenly on a log scale (median about 32 KB), one in fifty damaged (cut short) or not MIDI at all.
bool writeCollection(const std::string& dir, uint32_t count) {
  uint32_t random = 20261221;  // a fixed sequence: the same collection each time
  auto next = [&random] {
    random = random * 1664525u + 1013904223u;
    return random >> 8;
  };
  std::string made;
  for (uint32_t i = 0; i < count; ++i) {
    std::string folder =
        dir + "/" + std::to_string(i / 10000) + "/" + std::to_string(i / 100 % 100);
    if (folder != made) {
      for (size_t slash = 0; slash != std::string::npos;) {
        slash = folder.find('/', slash + 1);
        mkdir(folder.substr(0, slash).c_str(), 0755);
      }
      made = folder;
    }
    double u = (next() % 10000) / 10000.0;
    size_t size = static_cast<size_t>(5120 * std::pow(40.0, u));
    Bytes file = sizedSong(size, i);
    uint32_t kind = next() % 100;
    if (kind == 0) {
      file.resize(file.size() / 2);  // damaged: cut short
    } else if (kind == 1) {
      file = text("RIFF") + Bytes(size, 0x20);  // not a Standard MIDI File
    }
    std::string name = folder + "/" + std::to_string(i) + (i % 7 == 0 ? ".MID" : ".mid");
    if (!writeFile(name, file)) {
      std::perror(name.c_str());
      return false;
    }
  }
  return true;
}

// The same small tunes, good and damaged: the damaged one lacks the last end-of-track event's
// four bytes, so that its scan runs into the end of the file.
bool writePairs(const std::string& good, const std::string& damaged, uint32_t count) {
  mkdir(good.c_str(), 0755);
  mkdir(damaged.c_str(), 0755);
  Bytes song = tuneFile();
  Bytes cut(song.begin(), song.end() - 4);
  for (uint32_t i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/%06u-a-collection-member.mid", i);  // 35 bytes
    if (!writeFile(good + name, song) || !writeFile(damaged + name, cut)) {
      std::perror(name);
      return false;
    }
  }
  return true;
}

Bytes titleFile(size_t megabytes) {
  Bytes out = header(0, 1, 96);
  Bytes events = hex("00 FF 03") + varLen(static_cast<uint32_t>(megabytes << 20));
  events.resize(events.size() + (megabytes << 20), 0xFF);
  return out + track(events + noteOn(0) + noteOff(96) + endOfTrack(0));
}

// A 4 GB file, nearly all hole: one note and a title declared 0xFFFFFF00 bytes long whose bytes
// are zero but the last. Written with ftruncate, so it takes almost no disk.
bool writeSparseFile(const std::string& path) {
  const Bytes head = header(0, 1, 96) + hex("4D 54 72 6B FF FF FF FF") + noteOn(0) +
                     hex("00 FF 03 8F FF FF FE 00");
  const Bytes tail = hex("78   00 80 3C 00   00 FF 2F 00");  // the title's last byte, then the end
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    return false;
  }
  bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size() &&
            ftruncate(fileno(f), static_cast<off_t>(head.size()) + 0xFFFFFF00 - 1) == 0 &&
            std::fseek(f, 0, SEEK_END) == 0 &&
            std::fwrite(tail.data(), 1, tail.size(), f) == tail.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "examples" || mode == "seeds") && argc == 3) {
    for (const ExampleFile& example : mode == "seeds" ? seedFiles() : exampleFiles()) {
      std::string path = std::string(argv[2]) + "/" + example.name;
      if (!writeFile(path, example.bytes)) {
        std::perror(path.c_str());
        return 1;
      }
    }
    return 0;
  }
  if (mode == "fingerprints" && argc == 3) {
    std::vector<FingerprintFile> files = sameMusicFiles();
    for (const std::vector<FingerprintFile>& more : {changedMusicFiles(), smpteFiles()}) {
      files.insert(files.end(), more.begin(), more.end());
    }
    for (const FingerprintFile& f : files) {
      std::string name = f.name;
      for (char& c : name) {
        c = c == ' ' || c == ',' || c == ':' ? '-' : c;
      }
      std::string path = std::string(argv[2]) + "/" + name + ".mid";
      if (!writeFile(path, f.bytes)) {
        std::perror(path.c_str());
        return 1;
      }
    }
    return 0;
  }
  if (mode == "collection" && argc == 4) {
    mkdir(argv[2], 0755);
    return writeCollection(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10))) ? 0
                                                                                               : 1;
  }
  if (mode == "pairs" && argc == 5) {
    return writePairs(argv[2], argv[3], static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)))
               ? 0
               : 1;
  }
  if (mode == "sparse" && argc == 3) {
    if (!writeSparseFile(argv[2])) {
      std::perror(argv[2]);
      return 1;
    }
    return 0;
  }
  Bytes out;
  if (mode == "dense" && argc == 5) {
    out = denseFile(std::strtoul(argv[3], nullptr, 10),
                    static_cast<uint16_t>(std::strtoul(argv[4], nullptr, 10)));
  } else if (mode == "tempos" && argc == 5) {
    out = temposFile(static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                     static_cast<uint16_t>(std::strtoul(argv[4], nullptr, 10)));
  } else if (mode == "sysex" && argc == 4) {
    out = sysexFile(std::strtoul(argv[3], nullptr, 10));
  } else if (mode == "title" && argc == 4) {
    out = titleFile(std::strtoul(argv[3], nullptr, 10));
  } else if (mode == "song" && argc == 3) {
    out = songFile();
  } else {
    std::fprintf(
        stderr,
        "usage: kivora_midigen examples DIR | seeds DIR | dense FILE MB TRACKS | tempos FILE COUNT "
        "TRACKS | sysex FILE MB | song FILE | sparse FILE | collection DIR COUNT | pairs GOOD "
        "DAMAGED COUNT | title FILE MB | fingerprints DIR\n");
    return 2;
  }
  if (!writeFile(argv[2], out)) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
