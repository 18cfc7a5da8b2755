// src/smf/track_scanner.h: walks one track chunk event by event, from its chunk header up to and
// including its end-of-track event, and records what the estimate and the report need.
#pragma once

#include "smf/byte_reader.h"
#include "smf/scan_events.h"
#include "smf/scan_state.h"

// Reads the next "MTrk" chunk, skipping chunks of any other type whole. Appends its tempo changes,
// folds its first note-on and end-of-track ticks into the extent, keeps its time signatures and
// the file's first text, copyright and title, and tells events of each as it meets it; when the
// tally is kept, counts its notes and note-offs and notes its problems. Returns after the
// end-of-track event; a file that ends before it throws the reader's SmfError.
void scanTrack(ByteReader& reader, ScanState& state, ScanEvents& events);

// Makes the tally kept, its slots all empty: the tracks scanned then count notes and problems.
void keepTally(Tally& tally);

// The chunks after the last track read, from tally.chunksFrom on, each by its type and length: an
// "MTrk" among them is PROBLEM_EXTRA_TRACKS, bytes that form no whole chunk (fewer than 8, or a
// chunk whose length runs past the end of the file) PROBLEM_TRAILING_BYTES. The end of the file is
// no damage here; a read that fails throws.
void scanChunksAfterTracks(ByteReader& reader, Tally& tally);
