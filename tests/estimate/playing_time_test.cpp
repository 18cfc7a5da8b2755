/*
 * Checks estimated playing times as printed text, and which divisions give a usable time base.
 * Each table row supplies a division, tempo changes and the first and last tick; a helper builds
 * the map and extent, has the seconds computed and split, and formats the fields for comparison.
 * Rows share no state, so their order does not matter.
 */
#include "estimate/playing_time.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The printed fields of an estimate, as "M:SS:TT".
std::string fields(uint16_t division, const std::vector<TempoChange>& changes, uint32_t first,
                   uint32_t last) {
  TempoMap map;
  // The entries keep the order given, so unsorted and duplicate ticks reach playingSeconds as the
  // case lists them.
  map.entries.assign(changes.begin(), changes.end());
  SongExtent extent{first, last};
  PlayingTime time = splitSeconds(playingSeconds(division, map, extent));
  char text[64];
  // The last field is whole tenths padded to two digits, not hundredths: 2.5 s prints as 0:02:05.
  std::snprintf(text, sizeof text, "%llu:%02d:%02d", static_cast<unsigned long long>(time.minutes),
                time.seconds, time.tenths);
  return text;
}

}  // namespace

TEST(PlayingTime, FollowsTempoChangesInTimeOrder) {
  struct Case {
    const char* name;
    uint16_t division;
    // An empty list means 500000 microseconds per quarter note: 7680 ticks at division 480 are 16
    // quarters, or 8 s.
    std::vector<TempoChange> changes;
    uint32_t first;
    uint32_t last;
    const char* want;
  };
  // In the three-track case the later entries win at ticks 0 and 960, so four spans of 480 ticks
  // add 0.5 + 1.0 + 0.25 + 0.75 = 2.5 s.
  const Case cases[] = {
      {"no tempo change, 8 s", 480, {}, 0, 7680, "0:08:00"},
      {"0.3 s lies just below its double", 480, {}, 0, 288, "0:00:02"},
      {"1.2 s", 480, {}, 0, 1152, "0:01:01"},
      {"4.3 s", 480, {}, 0, 4128, "0:04:02"},
      {"75.35 s", 480, {}, 0, 72336, "1:15:03"},
      {"change at tick 0 only sets the tempo", 96, {{0, 500000}, {384, 250000}}, 0, 768, "0:03:00"},
      {"total is a double between spans: 0.1 + 0.2 + 0.1 s",
       480,
       {{96, 250000}, {480, 400000}},
       0,
       600,
       "0:00:03"},
      {"change after the first note", 480, {{1920, 400000}}, 0, 3840, "0:03:06"},
      {"lead-in not counted", 480, {}, 960, 1920, "0:01:00"},
      {"change exactly at the first note-on", 480, {{480, 250000}}, 480, 1440, "0:00:05"},
      {"later of two at one tick wins", 480, {{480, 250000}, {480, 1000000}}, 0, 960, "0:01:05"},
      {"unordered map, change before the first note",
       480,
       {{960, 250000}, {0, 1000000}},
       480,
       1440,
       "0:01:02"},
      {"unordered map, both after the first note",
       480,
       {{960, 250000}, {480, 1000000}},
       0,
       1920,
       "0:02:00"},
      {"three tracks merged stably, the later of equal ticks winning",
       480,
       {{0, 2000000}, {960, 3000000}, {480, 1000000}, {960, 250000}, {0, 500000}, {1440, 750000}},
       0,
       1920,
       "0:02:05"},
      {"changes after the last end-of-track add nothing",
       480,
       {{0, 500000}, {2000, 100}},
       0,
       960,
       "0:01:00"},
      {"end before the first note", 480, {}, 960, 480, "0:00:00"},
      {"SMPTE 25 fps, 40 ticks per frame", 0xE728, {{0, 100}}, 0, 1151520, "19:11:05"},
      {"SMPTE 29.97 fps, 80 ticks per frame", 0xE350, {}, 0, 2397, "0:00:09"},
      {"SMPTE 30 fps, 80 ticks per frame", 0xE250, {}, 0, 2400, "0:01:00"},
      {"over 65536 minutes, never wrapped", 1, {{0, 0xFFFFFF}}, 0, 0xFFFFFFFF, "1200959828:46:01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, fields(c.division, c.changes, c.first, c.last));
  }
}

TEST(PlayingTime, RejectsDivisionsWithoutTimeBase) {
  EXPECT_FALSE(timeBaseUsable(0));
  EXPECT_FALSE(timeBaseUsable(0xE700));  // SMPTE, 0 ticks per frame
  EXPECT_TRUE(timeBaseUsable(1));
  // The largest division with the top bit clear, so it still counts ticks per quarter note; a set
  // top bit selects SMPTE.
  EXPECT_TRUE(timeBaseUsable(0x7FFF));
  EXPECT_TRUE(timeBaseUsable(0xE728));
}
