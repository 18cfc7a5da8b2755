#include "file/read_file.h"

#include <gtest/gtest.h>

#include "smf/byte_source.h"
#include "support/examples.h"
#include "support/midi_bytes.h"

namespace {

// The file's first bytes, up to failAt, then a read that fails, as a disk's or an archive's may.
class FailingSource : public ByteSource {
 public:
  FailingSource(const Bytes& bytes, std::size_t failAt) : bytes_(bytes), failAt_(failAt) {}
  bool read(std::size_t n, ByteSpan* result, unsigned char*) override {
    if (at_ == failAt_) {
      return false;
    }
    result->data = bytes_.data() + at_;
    result->size = n < failAt_ - at_ ? n : failAt_ - at_;
    at_ += result->size;
    return true;
  }

 private:
  const Bytes& bytes_;
  std::size_t failAt_;
  std::size_t at_ = 0;
};

}  // namespace

TEST(ReadFile, FailedReadIsAReadErrorNeverAnEnd) {
  const Bytes file = tuneFile();
  struct Case {
    const char* name;
    std::size_t failAt;
    bool header;  // the header was read before the failure
    RunResult want;
  };
  const Case cases[] = {
      {"before the magic", 0, false, RunResult::READ_ERROR},
      {"inside the magic", 2, false, RunResult::READ_ERROR},
      {"inside the header", 10, false, RunResult::READ_ERROR},
      {"inside the first track", 20, true, RunResult::READ_ERROR},
      // Past the tracks the run has ended: the failure only takes the digest away.
      {"after the last byte, where the end would be met", file.size(), true, RunResult::OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingSource source(file, c.failAt);
    ScanEvents quiet;
    FileResult result = readSource(source, quiet, ReadOptions{true, true});
    EXPECT_EQ(c.want, result.result);
    EXPECT_EQ(nullptr, result.message);
    EXPECT_FALSE(result.md5) << "a file not read to its end has no digest";
    EXPECT_EQ(c.header, result.header.has_value());
  }
}
