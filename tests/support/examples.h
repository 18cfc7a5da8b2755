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

// Quarter notes of the given keys at division 96, each a note-on and a note-off in running status
// (velocity 0), the first with its status byte.
inline Bytes quarterNotes(const Bytes& keys) {
  Bytes notes;
  for (size_t i = 0; i < keys.size(); ++i) {
    notes = notes + (i == 0 ? hex("00 90") : hex("00")) + Bytes{keys[i], 0x50} + varLen(96) +
            Bytes{keys[i], 0x00};
  }
  return notes;
}

// Format 0, division 96, one track: a title, 3/4 at 100 beats per minute, six quarter notes:
// 6 x 0.6 s.
inline Bytes tuneFile() {
  Bytes events = metaEvent(0, 0x03, text("Little tune")) + hex("00 FF 58 04 03 02 18 08") +
                 tempoEvent(0, 600000) + hex("00 C0 00") + quarterNotes(hex("3C 3E 40 41 43 43")) +
                 endOfTrack(0);
  return header(0, 1, 96) + track(events);
}

// Format 1, division 96: a conductor track with a Shift_JIS title and copyright, 4/4, tempo 120
// then 150 from tick 384, and eight quarter notes in the second track: 2.0 s + 1.6 s.
inline Bytes conductorFile() {
  Bytes conductor = metaEvent(0, 0x03, hex("8F 74 82 CC 89 CC   # 春の歌")) +
                    metaEvent(0, 0x02, hex("92 98 8D EC 8C A0 20 32 30 32 36   # 著作権 2026")) +
                    hex("00 FF 58 04 04 02 18 08") + tempoEvent(0, 500000) +
                    tempoEvent(384, 400000) + endOfTrack(384);
  Bytes notes = quarterNotes(hex("3C 40 43 48 43 40 3C 3C")) + endOfTrack(0);
  return header(1, 2, 96) + track(conductor) + track(notes);
}

// Format 1, division 96, tempo changes in both tracks, applied in time order: 120 beats per
// minute from 0 (track 1), 60 from tick 96 (track 2), 240 from tick 192 (track 1); notes to 384:
// 0.5 s + 1.0 s + 0.5 s.
inline Bytes twoTempoTracksFile() {
  Bytes first = tempoEvent(0, 500000) + tempoEvent(192, 250000) + endOfTrack(192);
  Bytes second = metaEvent(0, 0x01, text("tempo changes in two tracks")) + quarterNotes(hex("3C")) +
                 tempoEvent(0, 1000000) + quarterNotes(hex("3E 40 41")) + endOfTrack(0);
  return header(1, 2, 96) + track(first) + track(second);
}

// The conductor file cut short inside its second track.
inline Bytes truncatedFile() {
  Bytes whole = conductorFile();
  return Bytes(whole.begin(), whole.end() - 20);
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
  return {{"tune.mid", tuneFile()},
          {"conductor.mid", conductorFile()},
          {"two-tempo-tracks.mid", twoTempoTracksFile()},
          {"truncated.mid", truncatedFile()}};
}

// Seeds for the fuzzer: every example, the rich file, and a few odd headers.
inline std::vector<ExampleFile> seedFiles() {
  std::vector<ExampleFile> seeds;
  for (const ExampleFile& example : exampleFiles()) {
    if (example.name != "truncated.mid") {
      seeds.push_back(example);
    }
  }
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
