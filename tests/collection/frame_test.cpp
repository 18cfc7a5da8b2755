/*
 * Builds frame streams in memory with the writer's functions, cuts them into arbitrary pieces and
 * checks what the decoder makes of them. One decoder lives through a whole stream, so a header or
 * payload cut by a piece's end must be carried on with the next piece. The other tests check that
 * malformed headers stop decoding, that a record's end survives a round trip and that a very large
 * record passes through whole.
 */
#include "collection/frame.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A frame as a writer sends it.
std::string frame(uint32_t type, uint64_t sequence, const std::string& payload) {
  std::string out;
  appendFrameHeader(out, type, static_cast<uint32_t>(payload.size()), sequence);
  return out + payload;
}

// The frames of the bytes, fed in pieces of the given sizes (the last one repeated), each as
// "type:sequence:payload".
std::vector<std::string> decodeInPieces(const std::string& bytes, std::vector<std::size_t> sizes,
                                        bool* broken = nullptr) {
  FrameDecoder decoder;
  std::vector<std::string> frames;
  std::string payload;
  std::size_t at = 0;
  for (std::size_t i = 0; at < bytes.size(); ++i) {
    std::size_t size = sizes[i < sizes.size() ? i : sizes.size() - 1];
    size = size < bytes.size() - at ? size : bytes.size() - at;
    const char* p = bytes.data() + at;
    const char* end = p + size;
    at += size;
    for (;;) {
      // The call moves p forward past what it took, so the loop goes on until NONE says that this
      // piece has no more to give.
      FramePiece piece = nextFramePiece(decoder, p, end);
      if (piece.kind == PieceKind::NONE) {
        break;
      }
      if (piece.kind == PieceKind::BROKEN) {
        if (broken != nullptr) {
          *broken = true;
        }
        return frames;
      }
      if (piece.kind == PieceKind::PAYLOAD) {
        // Appended, not assigned: with pieces of 3 bytes one payload arrives in many parts.
        payload.append(piece.data, piece.size);
      }
      // Tested outside the PAYLOAD branch, because a frame without payload ends too: JOB_FOUND
      // with "" must give "2:8:".
      if (piece.last) {
        frames.push_back(std::to_string(piece.frame.type) + ":" +
                         std::to_string(piece.frame.sequence) + ":" + payload);
        payload.clear();
      }
    }
    // The next round starts at a fresh pointer, so bytes the decoder left here would be lost to
    // it.
    EXPECT_EQ(end, p) << "bytes left unread";
  }
  return frames;
}

}  // namespace

TEST(Frame, DecodesFramesWhereverTheirBytesAreSplit) {
  const std::string bytes = frame(JOB_GIVEN, 7, "tune.mid") + frame(JOB_FOUND, 8, "") +
                            frame(RECORD_BYTES, 9, std::string(3000, 'r'));
  const std::vector<std::string> want = {"1:7:tune.mid", "2:8:", "3:9:" + std::string(3000, 'r')};
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"all at once", {bytes.size()}},
      {"one byte at a time: every header split", {1}},
      {"a header cut after its type", {4, 100}},
      {"pieces of 15 bytes, one short of a header", {15}},
      {"a header and one payload byte", {17, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(want, decodeInPieces(bytes, c.sizes));
  }
}

TEST(Frame, HeadersNoWriterSendsStopTheDecoding) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string tooLong;
  // A header alone, with no payload behind it: the length it declares must be enough for the
  // refusal.
  appendFrameHeader(tooLong, RECORD_BYTES, RECORD_PIECE_MAX + 1, 0);
  std::string shortEnd;
  appendFrameHeader(shortEnd, RECORD_END, 8, 0);
  const Case cases[] = {
      {"unknown type", frame(99, 0, "x")},
      {"record piece above its bound", tooLong},
      {"record end of the wrong size", shortEnd},
      {"text where a header belongs", std::string("{\"path\":\"a.mid\"}\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool broken = false;
    // The good frame in front is 17 bytes, so its end and the bad header's start share the fourth
    // piece of 5; that one frame must still come out before decoding stops.
    EXPECT_TRUE(decodeInPieces(frame(JOB_GIVEN, 1, "a") + c.bytes, {5}, &broken).size() == 1);
    EXPECT_TRUE(broken);
  }
}

TEST(Frame, RecordEndReadsBackAsWritten) {
  RecordEnd end;
  end.status = 255;
  end.result = 4;
  end.estimated = 1;
  // 75.35 has no exact binary form, so the exact comparison below fails if the value passes
  // through a narrower type.
  end.seconds = 75.35;
  std::string bytes;
  appendRecordEnd(bytes, 42, end);
  ASSERT_EQ(FRAME_HEADER_SIZE + RECORD_END_SIZE, bytes.size());
  RecordEnd back = recordEndOf(bytes.data() + FRAME_HEADER_SIZE);
  EXPECT_EQ(255, back.status);
  EXPECT_EQ(4, back.result);
  EXPECT_EQ(1, back.estimated);
  EXPECT_EQ(75.35, back.seconds);
}

TEST(Frame, RecordOf200MegabytesDecodesInOnePass) {
  // 200 MB in pieces of 64 KB, fed in reads of 64 KB that never line up with the frames: each
  // byte is handed over once, in place.
  const std::size_t total = 200u << 20;
  std::string piece(RECORD_PIECE_MAX, 'x');
  std::string bytes;
  // Room for one header per piece, with 64 bytes spare for the closing frame, so that the string
  // need not grow and copy itself.
  bytes.reserve(total + total / RECORD_PIECE_MAX * FRAME_HEADER_SIZE + 64);
  for (std::size_t sent = 0; sent < total; sent += RECORD_PIECE_MAX) {
    appendFrameHeader(bytes, RECORD_BYTES, RECORD_PIECE_MAX, 3);
    bytes += piece;
  }
  appendRecordEnd(bytes, 3, RecordEnd{});
  FrameDecoder decoder;
  std::size_t payload = 0;
  std::size_t ends = 0;
  for (std::size_t at = 0; at < bytes.size(); at += 65536) {
    const char* p = bytes.data() + at;
    const char* end = bytes.data() + std::min(bytes.size(), at + 65536);
    for (FramePiece f = nextFramePiece(decoder, p, end); f.kind != PieceKind::NONE;
         f = nextFramePiece(decoder, p, end)) {
      ASSERT_NE(PieceKind::BROKEN, f.kind);
      if (f.kind == PieceKind::PAYLOAD && f.frame.type == RECORD_BYTES) {
        payload += f.size;
      }
      // Counted on the last piece only, so a closing frame split between two reads still counts
      // once.
      ends += f.last && f.frame.type == RECORD_END ? 1 : 0;
    }
  }
  EXPECT_EQ(total, payload);
  EXPECT_EQ(1u, ends);
}
