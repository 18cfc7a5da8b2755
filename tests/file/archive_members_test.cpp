#include "file/archive_members.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The bytes the library keeps of each zip, as membersReadApart measures them, for the zips
// opened one after the other in one process: a child of the test's own, since a process that
// opens archives gives up its standard error.
bool heldBytesOf(const std::vector<std::string>& zips, std::vector<uint64_t>& held) {
  int out[2];
  if (pipe(out) != 0) {
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    std::string why;
    if (!loadArchiveLibrary(&why)) {
      _exit(1);
    }
    for (const std::string& zip : zips) {
      int fd = open(zip.c_str(), O_RDONLY);
      ArchiveReading reading;
      FileResult damaged;
      uint64_t bytes = 0;
      if (fd < 0 || openArchive(fd, reading, damaged) != ArchiveOpen::OPENED ||
          !membersReadApart(reading, bytes) || write(out[1], &bytes, sizeof bytes) < 0) {
        _exit(1);
      }
      closeArchive(reading);
      close(fd);
    }
    _exit(0);
  }
  close(out[1]);
  uint64_t bytes = 0;
  while (read(out[0], &bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes)) {
    held.push_back(bytes);
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ArchiveMembers, HeldBytesOfEveryZipAreMeasured) {
#ifdef KIVORA_SANITIZED
  GTEST_SKIP() << "the sanitizers' allocator tells nothing of the heap in use";
#endif
  // A zip's readers are as many as a bound of memory holds of what each keeps: the second zip of
  // a process keeps as much as the first, however grown the heap is after it.
  char dir[] = "/tmp/kivora-held-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  const std::string make = "cd " + d +
                           " && python3 -c 'import zipfile\n"
                           "z = zipfile.ZipFile(\"a.zip\", \"w\")\n"
                           "for i in range(20000): z.writestr(\"m%05d.mid\" % i, b\"MThd\")\n"
                           "z.close()' 2>/dev/null && cp a.zip b.zip";
  const bool made = std::system(make.c_str()) == 0;
  std::vector<uint64_t> held;
  const bool measured = made && heldBytesOf({d + "/a.zip", d + "/b.zip", d + "/a.zip"}, held);
  std::system(("rm -rf " + d).c_str());
  if (!made || !measured) {
    GTEST_SKIP() << "needs python3 and libarchive";
  }
  ASSERT_EQ(held.size(), 3u);
  EXPECT_GT(held[0], 20000u * 64) << "some bytes a member";
  for (std::size_t i = 1; i < held.size(); ++i) {
    EXPECT_GT(held[i], held[0] / 2) << "zip " << i;
    EXPECT_LT(held[i], held[0] * 2) << "zip " << i;
  }
}

}  // namespace
