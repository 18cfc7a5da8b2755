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

inline std::vector<ExampleFile> exampleFiles() {
  return {{"tune.mid", tuneFile()}};
}
