// tests/support/examples.h: the MIDI files shipped in examples/, built from annotated bytes so that
// they can be reviewed and rebuilt (kivora_midigen examples DIR).
#pragma once

#include <string>
#include <vector>

#include "support/midi_bytes.h"

struct ExampleFile {
  std::string name;  // file name in examples/
  Bytes bytes;
};

// A format 1 tune, division 480: a conductor track (title, 4/4, tempo 120 then 100 at tick 1920)
// and eight quarter notes in the second track, 3840 ticks: 2.0 s + 2.4 s.
inline Bytes tuneFile() {
  Bytes conductor = metaEvent(0, 0x03, text("Sample tune")) +
                    hex("00 FF 58 04 04 02 18 08   # 4/4") +
                    tempoEvent(0, 500000) +     // 120 beats per minute
                    tempoEvent(1920, 600000) +  // 100 beats per minute
                    endOfTrack(1920);
  Bytes notes;
  for (int i = 0; i < 8; ++i) {
    uint8_t key = static_cast<uint8_t>(0x3C + i);
    notes = notes + hex("00 90") + Bytes{key, 0x50} + varLen(480) + hex("80") + Bytes{key, 0x00};
  }
  notes = notes + endOfTrack(0);
  return header(1, 2, 480) + track(conductor) + track(notes);
}

// A typical song of about 30 KB: format 1, division 480, a conductor track (title, copyright, time
// signatures, tempo changes) and eight instrument tracks of 64 bars of eighth notes, with program
// and control changes, running status and note-offs as note-ons of velocity 0.
inline Bytes songFile() {
  Bytes conductor = metaEvent(0, 0x03, text("Typical song")) +
                    metaEvent(0, 0x02, text("(c) the KIVORA tests")) +
                    hex("00 FF 58 04 04 02 18 08") + tempoEvent(0, 500000);
  for (int bar = 8; bar < 48; bar += 8) {
    conductor = conductor + tempoEvent(8 * 1920, static_cast<uint32_t>(480000 - bar * 1000));
  }
  conductor = conductor + hex("00 FF 58 04 03 02 18 08") + endOfTrack(8 * 1920);
  Bytes song = header(1, 9, 480) + track(conductor);
  for (uint8_t channel = 0; channel < 8; ++channel) {
    Bytes events =
        metaEvent(0, 0x03, text("Part " + std::to_string(channel + 1))) +
        Bytes{0x00, static_cast<uint8_t>(0xC0 | channel), static_cast<uint8_t>(channel * 8)} +
        Bytes{0x00, static_cast<uint8_t>(0xB0 | channel), 0x07, 0x64};
    Bytes notes{0x00, static_cast<uint8_t>(0x90 | channel), 0x3C, 0x50};
    for (int i = 1; i < 64 * 8; ++i) {
      uint8_t key = static_cast<uint8_t>(0x30 + (i * 5 + channel) % 36);
      uint8_t previous = static_cast<uint8_t>(0x30 + ((i - 1) * 5 + channel) % 36);
      notes = notes + varLen(240) + Bytes{previous, 0x00, 0x00, key, 0x50};
    }
    song = song + track(events + notes + varLen(240) + Bytes{0x3C, 0x00} + endOfTrack(0));
  }
  return song;
}

// Small but varied, for sweeps and fuzzing seeds: format 1, division 96, three tracks and a chunk
// of another type. Texts of every kind, time signatures, tempo changes in two tracks, divided
// sysex, an escape, running status after each kind of channel message, system messages.
inline Bytes richFile() {
  Bytes conductor = metaEvent(0, 0x03, text("Rich")) + metaEvent(0, 0x02, text("(c) tests")) +
                    metaEvent(0, 0x01, text("comment")) + hex("00 FF 58 04 06 03 18 08") +
                    tempoEvent(0, 600000) + tempoEvent(192, 450000) +
                    hex("60 FF 58 04 02 02 18 08") + metaEvent(0, 0x7F, hex("00 00 41 01")) +
                    endOfTrack(96);
  Bytes first = hex("00 F0 05 7E 7F 09 01 F7        # complete sysex\n"
                    "00 F0 03 43 12 00              # first packet\n"
                    "10 F7 02 34 F7                 # last packet\n"
                    "00 F7 03 F2 00 00              # escape\n"
                    "00 C0 05  10 06                # program change, running status\n"
                    "00 B0 07 64  00 0A 40          # control change, running status\n"
                    "00 F2 00 10  00 F3 02  00 F8   # system messages\n"
                    "18 90 3C 40  30 3E 40  30 3C 00  30 3E 00\n"
                    "00 E0 00 40  10 7F 7F          # pitch bend, running status\n"
                    "00 D0 20  10 30                # channel pressure, running status\n"
                    "00 A0 3C 10                    # key pressure\n") +
                tempoEvent(48, 500000) + metaEvent(0, 0x03, text("Part one")) + endOfTrack(96);
  Bytes second = noteOn(96) + hex("81 40 80 3C 00  00 90 40 00") + endOfTrack(0);
  return header(1, 3, 96) + track(conductor) + chunk("XFIH", hex("00 90 3C 40 00 FF 2F 00")) +
         track(first) + track(second);
}

inline std::vector<ExampleFile> exampleFiles() {
  return {{"tune.mid", tuneFile()}};
}

// Seeds for the fuzzer: every example, the rich file, and a few odd headers.
inline std::vector<ExampleFile> seedFiles() {
  std::vector<ExampleFile> seeds = exampleFiles();
  Bytes oneNote = noteOn(0) + noteOff(96) + endOfTrack(0);
  seeds.push_back({"rich.mid", richFile()});
  seeds.push_back({"smpte.mid", header(0, 1, 0xE728) + track(oneNote)});
  seeds.push_back({"format2.mid", header(2, 1, 96) + track(oneNote)});
  seeds.push_back({"long-header.mid",
                   text("MThd") + hex("00 00 00 08 00 00 00 01 00 60 00 00") + track(oneNote)});
  seeds.push_back({"no-notes.mid",
                   header(0, 1, 96) + track(metaEvent(0, 0x03, text("Empty")) + endOfTrack(96))});
  return seeds;
}
