// The reader's hot operations and scanTrack over bytes in memory, free of process noise.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "smf/byte_reader.h"
#include "smf/byte_source.h"
#include "smf/fingerprint.h"
#include "smf/track_scanner.h"
#include "support/midi_bytes.h"

namespace {

constexpr size_t INPUT_BYTES = 4 << 20;

// A reader over bytes held in memory, handed over in place, started again for each pass.
struct MemInput {
  explicit MemInput(Bytes in) : bytes(std::move(in)) {}
  Bytes bytes;
  MemorySource source{nullptr, 0};
};

void rewind(MemInput& input, ByteReader& reader) {
  input.source = MemorySource(input.bytes.data(), input.bytes.size());
  reader.source = &input.source;
  reader.next = 0;
  reader.filled = 0;
}

void BM_ReadByte(benchmark::State& state) {
  MemInput input(Bytes(INPUT_BYTES, 0x5A));
  static ByteReader reader;
  for (auto _ : state) {
    rewind(input, reader);
    uint32_t sum = 0;
    for (size_t i = 0; i < INPUT_BYTES; ++i) {
      sum += readByte(reader);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(INPUT_BYTES));
}
BENCHMARK(BM_ReadByte);

void BM_ReadVarLen(benchmark::State& state) {
  Bytes in;
  size_t count = 0;  // quantities in the input
  for (uint32_t i = 0; in.size() < INPUT_BYTES; ++i, ++count) {
    Bytes v = varLen((i * 2654435761u) >> (i % 4 * 7 + 4));  // one to four bytes
    in.insert(in.end(), v.begin(), v.end());
  }
  MemInput input(in);
  static ByteReader reader;
  for (auto _ : state) {
    rewind(input, reader);
    uint32_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
      sum += readVarLen(reader);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(BM_ReadVarLen);

// One track of the given events repeated to about INPUT_BYTES, ended.
Bytes trackOf(const Bytes& repeated, const Bytes& first) {
  Bytes events = first;
  while (events.size() < INPUT_BYTES) {
    events.insert(events.end(), repeated.begin(), repeated.end());
  }
  return track(events + endOfTrack(0));
}

// scanTrack over the chunk, as the report reads it or with the tally a record keeps.
void scanBench(benchmark::State& state, const Bytes& chunk, bool kept = false) {
  MemInput input(chunk);
  static ByteReader reader;
  for (auto _ : state) {
    rewind(input, reader);
    ScanState scan;
    if (kept) {
      keepTally(scan.tally);
      startFingerprint(scan.tally, 480);
    }
    ScanEvents quiet;
    scanTrack(reader, scan, quiet);
    benchmark::DoNotOptimize(scan.extent.lastEndTick);
    benchmark::DoNotOptimize(scan.tally.counts.noteSum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
}

// The dense benchmark file's notes: a note-on and its note-off in running status, keys varied.
Bytes denseNotes() {
  Bytes notes;
  for (uint8_t key = 0x30; key < 0x48; ++key) {
    notes = notes + Bytes{0x10, key, 0x40, 0x10, key, 0x00};
  }
  return notes;
}

void BM_ScanTrackRunningStatus(benchmark::State& state) {
  scanBench(state, trackOf(denseNotes(), hex("00 90 3C 40")));
}
BENCHMARK(BM_ScanTrackRunningStatus);

void BM_ScanTrackRunningStatusKept(benchmark::State& state) {
  scanBench(state, trackOf(denseNotes(), hex("00 90 3C 40")), true);
}
BENCHMARK(BM_ScanTrackRunningStatusKept);

// The 64 MB dense file's track: pairs of four keys, one note-on of another never ended.
Bytes densePairs() {
  Bytes notes;
  for (int key : {0x34, 0x3A, 0x40, 0x46}) {
    const uint8_t k = static_cast<uint8_t>(key);
    notes = notes + Bytes{0x10, k, 0x40, 0x10, k, 0x00};
  }
  return notes;
}

void BM_ScanTrackDensePairs(benchmark::State& state) {
  scanBench(state, trackOf(densePairs(), hex("00 90 3C 40")));
}
BENCHMARK(BM_ScanTrackDensePairs);

void BM_ScanTrackDensePairsKept(benchmark::State& state) {
  scanBench(state, trackOf(densePairs(), hex("00 90 3C 40")), true);
}
BENCHMARK(BM_ScanTrackDensePairsKept);

// Notes as music has them, one at a time: chords of three keys with status bytes and two-byte
// delta times, and two voices whose notes overlap.
Bytes chordNotes() {
  Bytes notes;
  for (int key : {0x30, 0x35, 0x3A, 0x3F}) {
    const uint8_t k = static_cast<uint8_t>(key);
    const uint8_t third = static_cast<uint8_t>(key + 4);
    const uint8_t fifth = static_cast<uint8_t>(key + 7);
    notes = notes + Bytes{0x81, 0x10, 0x90, k, 0x50, 0x00, third, 0x50, 0x00, fifth, 0x50} +
            Bytes{0x81, 0x10, 0x80, k, 0x40, 0x00, third, 0x40, 0x00, fifth, 0x40} +
            Bytes{0x83, 0x00, 0x91, k, 0x60, 0x81, 0x00, fifth, 0x60, 0x81, 0x00, k, 0x00} +
            Bytes{0x81, 0x00, fifth, 0x00};
  }
  return notes;
}

void BM_ScanTrackChordsKept(benchmark::State& state) {
  scanBench(state, trackOf(chordNotes(), {}), true);
}
BENCHMARK(BM_ScanTrackChordsKept);

void BM_ScanTrackStatusBytes(benchmark::State& state) {
  scanBench(state, trackOf(hex("83 60 90 3C 40 83 60 80 3C 00 00 C0 05"), {}));
}
BENCHMARK(BM_ScanTrackStatusBytes);

void BM_ScanTrackSysex(benchmark::State& state) {
  scanBench(state, trackOf(hex("00 F0 82 00") + Bytes(255, 0x11) + hex("F7"), {}));
}
BENCHMARK(BM_ScanTrackSysex);

// The fingerprint's hashing of a full batch of notes alone.
void BM_HashNoteBatch(benchmark::State& state) {
  static NoteBatch batch;
  for (std::size_t i = 0; i < NOTE_BATCH; ++i) {
    batch.times[i] = noteTimes(static_cast<uint32_t>(i * 32), 16);
    batch.words[i] = noteWord(true, static_cast<uint32_t>(0x30 + i % 24), 0x40);
  }
  const uint64_t onsetScale = timeScaleOf(480) * HASH_C1;
  const uint64_t durationScale = timeScaleOf(480) * HASH_C2;
  uint64_t sumLow = 0;
  uint64_t sumHigh = 0;
  for (auto _ : state) {
    hashNoteBatch(batch, NOTE_BATCH, onsetScale, durationScale, sumLow, sumHigh);
    benchmark::DoNotOptimize(sumLow);
    benchmark::DoNotOptimize(sumHigh);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(NOTE_BATCH));
}
BENCHMARK(BM_HashNoteBatch);

}  // namespace
