// src/smf/scan_events.h: what the reading of a file tells as it goes, in file order, so that a
// streaming report can print each line the moment its event has been read.
#pragma once

#include <cstdint>
#include <string>

#include "smf/scan_state.h"

// The listener of one file's reading. Every call comes after the last byte of its event has been
// read; the defaults do nothing, for a reader that wants only the result.
struct ScanEvents {
  virtual ~ScanEvents() = default;
  // The header chunk's three values, read whole.
  virtual void header(const MidiHeader&) {}
  // A time signature FFh 58h: numerator nn, denominator 2 to the power dd.
  virtual void timeSignature(uint8_t /*nn*/, uint8_t /*dd*/) {}
  // The first text of its kind in the file, up to its first zero byte.
  virtual void text(TextKind /*kind*/, const std::string& /*text*/) {}
};
