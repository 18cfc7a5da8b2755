#include "collection/ordered_output.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One step given to the output: bytes of a record, or its end.
struct Step {
  uint64_t sequence;
  std::string bytes;  // empty: the record is whole
};

// An output over a temporary regular file; what reached the file.
struct FileOutput {
  std::FILE* file = std::tmpfile();
  OrderedOutput out;
};

std::string contents(FileOutput& f) {
  std::fflush(f.file);
  std::string bytes;
  std::rewind(f.file);
  for (int c; (c = std::fgetc(f.file)) != EOF;) {
    bytes.push_back(static_cast<char>(c));
  }
  return bytes;
}

}  // namespace

TEST(OrderedOutput, WritesWholeRecordsInTheOrderOfTheirNames) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string written;  // once every step is taken
    std::size_t held;     // bytes still held behind the head
  };
  const Case cases[] = {
      {"in order", {{0, "a\n"}, {0, ""}, {1, "b\n"}, {1, ""}}, "H\na\nb\n", 0},
      {"out of order: the later one waits", {{1, "b\n"}, {1, ""}, {0, "a\n"}, {0, ""}},
       "H\na\nb\n", 0},
      {"into a file the head goes out as it comes", {{0, "a"}, {0, "a"}}, "H\naa", 0},
      {"a later record held while the head is not whole",
       {{2, "c\n"}, {2, ""}, {0, "a"}, {1, "b\n"}, {1, ""}},
       "H\na",
       4},
      {"the head's run died: the file is cut back to its last whole record",
       {{0, "partial"}, {0, "DROP"}, {0, "crashed\n"}, {0, ""}, {1, "b\n"}, {1, ""}},
       "H\ncrashed\nb\n",
       0},
      {"an archive's members behind the head, its run died: the whole ones stay",
       {{1, "m1\n"}, {1, "MANY"}, {1, "m2\n"}, {1, "MANY"}, {1, "part"}, {1, "DROP"},
        {1, "crashed\n"}, {1, ""}, {0, "a\n"}, {0, ""}},
       "H\na\nm1\nm2\ncrashed\n",
       0},
      {"an archive at the head, its run died: cut back to its last whole member",
       {{0, "m1\n"}, {0, "MANY"}, {0, "part"}, {0, "DROP"}, {0, "crashed\n"}, {0, ""}},
       "H\nm1\ncrashed\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileOutput f;
    startOrderedOutput(f.out, fileno(f.file));
    putLeadingBytes(f.out, "H\n");
    for (int i = 0; i < 3; ++i) {
      addSlot(f.out);
    }
    for (const Step& s : c.steps) {
      if (s.bytes == "DROP") {
        dropRecordBytes(f.out, s.sequence);
      } else if (s.bytes == "MANY") {
        finishRecordOfMany(f.out, s.sequence);
      } else if (s.bytes.empty()) {
        finishRecord(f.out, s.sequence);
      } else {
        addRecordBytes(f.out, s.sequence, s.bytes.data(), s.bytes.size());
      }
      ASSERT_TRUE(writeOutput(f.out));
    }
    EXPECT_EQ(c.written, contents(f));
    EXPECT_EQ(c.held, f.out.heldBytes);
  }
}

TEST(OrderedOutput, IntoAPipeOnlyWholeRecordsGo) {
  // What the reader of a pipe has read cannot be taken back: the head waits until it is whole.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  OrderedOutput out;
  startOrderedOutput(out, fds[1]);
  const uint64_t head = addSlot(out);
  addRecordBytes(out, head, "par", 3);
  EXPECT_EQ(0u, pendingBytes(out));
  ASSERT_TRUE(writeOutput(out));
  dropRecordBytes(out, head);  // its run died
  addRecordBytes(out, head, "whole\n", 6);
  finishRecord(out, head);
  EXPECT_EQ(6u, pendingBytes(out));
  ASSERT_TRUE(writeOutput(out));
  close(fds[1]);
  char got[16] = {};
  EXPECT_EQ(6, read(fds[0], got, sizeof got));
  EXPECT_STREQ("whole\n", got);
  close(fds[0]);
}

TEST(OrderedOutput, IntoAPipeEachWholeMemberGoesOnceItsArchiveIsAtTheHead) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  OrderedOutput out;
  startOrderedOutput(out, fds[1]);
  const uint64_t file = addSlot(out);
  const uint64_t archive = addSlot(out);
  addRecordBytes(out, archive, "m1\n", 3);
  finishRecordOfMany(out, archive);
  addRecordBytes(out, archive, "pa", 2);
  addRecordBytes(out, file, "a\n", 2);
  finishRecord(out, file);
  EXPECT_EQ(5u, pendingBytes(out));  // not the member begun
  addRecordBytes(out, archive, "rt\n", 3);
  finishRecordOfMany(out, archive);
  EXPECT_EQ(10u, pendingBytes(out));
  ASSERT_TRUE(writeOutput(out));
  close(fds[1]);
  char got[16] = {};
  EXPECT_EQ(10, read(fds[0], got, sizeof got));
  EXPECT_STREQ("a\nm1\npart\n", got);
  close(fds[0]);
}

TEST(OrderedOutput, HeldBytesCountTheWindowBehindTheHead) {
  // The caller bounds the window by heldBytes: records behind a head that is not whole add up,
  // and leave it as they go out.
  FileOutput f;
  startOrderedOutput(f.out, fileno(f.file));
  for (int i = 0; i < 4; ++i) {
    addSlot(f.out);
  }
  const std::string big(1 << 20, 'x');
  for (uint64_t s = 1; s < 4; ++s) {
    addRecordBytes(f.out, s, big.data(), big.size());
    finishRecord(f.out, s);
  }
  EXPECT_EQ(3 * big.size(), f.out.heldBytes);
  EXPECT_EQ(0u, pendingBytes(f.out));
  const std::string head = std::string(65535, 'h') + "\n";
  addRecordBytes(f.out, 0, head.data(), head.size());  // a long head: straight into the file
  finishRecord(f.out, 0);
  EXPECT_EQ(0u, f.out.heldBytes);
  EXPECT_EQ(3 * big.size(), pendingBytes(f.out));
  ASSERT_TRUE(writeOutput(f.out));
  EXPECT_EQ(head.size() + 3 * big.size(), contents(f).size());
  EXPECT_TRUE(f.out.window.empty());
}

TEST(OrderedOutput, FailedWriteCutsARegularFileBackToItsLastWholeRecord) {
  // A record half written when the file could take no more: the half is cut off.
  FileOutput f;
  startOrderedOutput(f.out, fileno(f.file));
  const uint64_t first = addSlot(f.out);
  addRecordBytes(f.out, first, "whole\n", 6);
  finishRecord(f.out, first);
  ASSERT_TRUE(writeOutput(f.out));
  ASSERT_EQ(4, write(fileno(f.file), "half", 4));  // as a write cut short would leave it
  f.out.written += 4;
  f.out.failed = true;
  cutBackOutput(f.out);
  EXPECT_EQ("whole\n", contents(f));
}

TEST(OrderedOutput, FlushOnTheCollectionsFailureLeavesOnlyWholeRecords) {
  // Into a regular file the head's record streams out as it comes: when the collection fails
  // with part of it out (memory ran out, no worker left), that part is cut off the file.
  struct Case {
    const char* name;
    std::size_t headBytes;  // of the head's record, written before the failure
  };
  const Case cases[] = {
      {"a short piece, gathered in pending", 5},
      {"a long piece, streamed at once", 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileOutput f;
    startOrderedOutput(f.out, fileno(f.file));
    const uint64_t first = addSlot(f.out);
    addRecordBytes(f.out, first, "whole\n", 6);
    finishRecord(f.out, first);
    const uint64_t second = addSlot(f.out);
    const uint64_t third = addSlot(f.out);
    const std::string part(c.headBytes, 'x');
    addRecordBytes(f.out, second, part.data(), part.size());
    addRecordBytes(f.out, third, "later\n", 6);
    finishRecord(f.out, third);
    ASSERT_TRUE(writeOutput(f.out));
    flushWholeRecords(f.out);
    const std::string got = contents(f);
    EXPECT_EQ(6u, got.size());
    EXPECT_EQ("whole\n", got.substr(0, 16));
  }
}
