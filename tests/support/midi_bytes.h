// tests/support/midi_bytes.h: assembles MIDI files byte by byte for fixtures: annotated hex,
// variable length quantities, header and track chunks with their lengths filled in.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Hex pairs separated by white space; "#" starts a comment to the end of its line.
inline Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  bool comment = false;
  for (char c : text) {
    if (c == '\n') {
      comment = false;
    } else if (c == '#') {
      comment = true;
    } else if (!comment && std::isxdigit(static_cast<unsigned char>(c))) {
      digits.push_back(c);
      if (digits.size() == 2) {
        out.push_back(static_cast<uint8_t>(std::strtoul(digits.c_str(), nullptr, 16)));
        digits.clear();
      }
    }
  }
  if (!digits.empty()) {
    std::abort();  // an odd number of hex digits is a mistake in the fixture
  }
  return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

inline Bytes bigEndian(uint32_t value, int n) {
  Bytes out;
  for (int i = n - 1; i >= 0; --i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  return out;
}

inline Bytes varLen(uint32_t value) {
  Bytes out{static_cast<uint8_t>(value & 0x7F)};
  while (value >>= 7) {
    out.insert(out.begin(), static_cast<uint8_t>(0x80 | (value & 0x7F)));
  }
  return out;
}

// A chunk of any type with its 4-byte length.
inline Bytes chunk(const std::string& type, const Bytes& body) {
  return text(type) + bigEndian(static_cast<uint32_t>(body.size()), 4) + body;
}

// "MThd", length 6, format, track count, division.
inline Bytes header(uint16_t format, uint16_t trackCount, uint16_t division) {
  return chunk("MThd", bigEndian(format, 2) + bigEndian(trackCount, 2) + bigEndian(division, 2));
}

inline Bytes track(const Bytes& events) {
  return chunk("MTrk", events);
}

// Common events, each with its delta time.
inline Bytes endOfTrack(uint32_t delta) {
  return varLen(delta) + hex("FF 2F 00");
}
inline Bytes noteOn(uint32_t delta) {
  return varLen(delta) + hex("90 3C 40");
}
inline Bytes noteOff(uint32_t delta) {
  return varLen(delta) + hex("80 3C 00");
}
inline Bytes tempoEvent(uint32_t delta, uint32_t tempo) {
  return varLen(delta) + hex("FF 51 03") + bigEndian(tempo, 3);
}
inline Bytes metaEvent(uint32_t delta, uint8_t type, const Bytes& data) {
  return varLen(delta) + Bytes{0xFF, type} + varLen(static_cast<uint32_t>(data.size())) + data;
}
