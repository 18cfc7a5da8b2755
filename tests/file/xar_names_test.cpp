/*
 * Builds small xar files in memory and checks which path each table entry gives a looked-up file.
 * The XML helpers make a table of contents, compressed() packs it with the zlib found at run time,
 * xarOf() puts a header before it and MemFd lends the result a descriptor. readXarToc then fills a
 * XarToc, and takeXarName looks entries up in it by data offset and size, or by inode. A
 * successful take uses its entry up, so the order of the calls on one XarToc matters.
 */
#include "file/xar_names.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/midi_bytes.h"

namespace {

// A build without zlib's header reads no table: the library's names stand.
#ifdef KIVORA_XAR_NAMES
#define SKIP_WITHOUT_TABLES()
#else
// GTEST_SKIP returns from the function it stands in, so the macro belongs at the top of a test
// body; in a helper it would leave only the helper.
#define SKIP_WITHOUT_TABLES() GTEST_SKIP() << "built without zlib's header"
#endif

// zlib as the program finds it: in the scope of a library loaded at run time.
void* zlib() {
  // Opened once for the process and kept open. RTLD_LOCAL keeps the symbols out of the global
  // scope, so they are looked up through this handle.
  static void* handle = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  return handle;
}

Bytes compressed(const std::string& xml) {
  using Compress =
      int (*)(unsigned char*, unsigned long*, const unsigned char*, unsigned long, int);
  auto compress2 = reinterpret_cast<Compress>(dlsym(zlib(), "compress2"));
  Bytes out(xml.size() + 1024);
  // Goes in as the room in out and comes back as the compressed length, to which out is then cut.
  unsigned long size = out.size();
  if (compress2 == nullptr ||
      compress2(out.data(), &size, reinterpret_cast<const unsigned char*>(xml.data()), xml.size(),
                9) != 0) {
    return Bytes();
  }
  out.resize(size);
  return out;
}

Bytes bigEndian64(uint64_t value) {
  return bigEndian(static_cast<uint32_t>(value >> 32), 4) +  // the high half
         bigEndian(static_cast<uint32_t>(value), 4);         // the low half, cut on purpose
}

// A xar of the table alone: the header (28 bytes, SHA-1 checksums) and the compressed table.
Bytes xarOf(const Bytes& packed, uint64_t inflatedSize, uint64_t packedSize) {
  // The fields add up to the stated header size: 4 + 2 + 2 + 8 + 8 + 4 = 28. Both table sizes are
  // the caller's, not measured, so that a case can state false ones.
  return text("xar!") + bigEndian(28, 2) + bigEndian(1, 2) + bigEndian64(packedSize) +
         bigEndian64(inflatedSize) + bigEndian(1, 4) + packed;
}

// States the true sizes, so a table made this way can only be refused for its XML.
Bytes xarOf(const std::string& xml) {
  const Bytes packed = compressed(xml);
  return xarOf(packed, xml.size(), packed.size());
}

// The bytes as a file in memory, closed with the test.
struct MemFd {
  // Writing leaves the descriptor's offset at the end of the bytes, so readXarToc must reach the
  // header without counting on an offset of 0. If the write falls short, fd goes back to -1 and
  // the destructor closes nothing.
  explicit MemFd(const Bytes& bytes) {
    fd = memfd_create("xar", 0);
    if (fd >= 0 && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      close(fd);
      fd = -1;
    }
  }
  ~MemFd() {
    if (fd >= 0) {
      close(fd);
    }
  }
  // A copy would close the same descriptor a second time.
  MemFd(const MemFd&) = delete;
  MemFd& operator=(const MemFd&) = delete;
  int fd = -1;
};

// name is the whole element, not its text, so that a case can choose base64 or CDATA. Files made
// here share one id, so no test can rest on ids telling them apart.
std::string fileXml(const std::string& name, const std::string& rest) {
  return "<file id=\"9\">" + name + "<type>file</type>" + rest + "</file>";
}

std::string dataXml(uint64_t offset, uint64_t size) {
  return "<data><length>" + std::to_string(size) + "</length><offset>" + std::to_string(offset) +
         "</offset><size>" + std::to_string(size) + "</size></data>";
}

// The checksum takes the first 20 bytes of the heap, which is why the files' data starts at offset
// 20 or later.
std::string tocXml(const std::string& files) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar>\n <toc>\n"
         "  <checksum style=\"sha1\"><offset>0</offset><size>20</size></checksum>\n" +
         files + " </toc>\n</xar>\n";
}

// "日本語の曲名" three times, then ".mid": 58 bytes, as base64 in lines of 24 characters.
const std::string LONG_NAME = "日本語の曲名日本語の曲名日本語の曲名.mid";
// Each full line is 24 * 6 / 8 = 18 bytes, one copy of the six characters; the last line gives the
// 4 bytes of ".mid". The line breaks must not end the name.
const std::string LONG_NAME_BASE64 =
    "5pel5pys6Kqe44Gu5puy5ZCN\n5pel5pys6Kqe44Gu5puy5ZCN\n5pel5pys6Kqe44Gu5puy5ZCN\nLm1pZA==";

TEST(XarNames, FilesAreNamedByTheirTableWhole) {
  SKIP_WITHOUT_TABLES();
  ASSERT_NE(zlib(), nullptr);
  const std::string xml =
      tocXml(fileXml("<name>a &amp; b&#x21;.mid</name>", dataXml(20, 96)) +
             "<file id=\"2\"><name enctype=\"base64\">44K144OW</name><type>directory</type>" +
             fileXml("<name enctype=\"base64\">" + LONG_NAME_BASE64 + "</name>",
                     "<inode>77</inode>" + dataXml(116, 300)) +
             fileXml("<name enctype='base64'>gmWCWIJn</name>", "<inode>5</inode>") + "</file>" +
             fileXml("<name><![CDATA[x<y>.mid]]></name>", "<inode>6</inode>"));
  const Bytes xar = xarOf(xml);
  MemFd mem(xar);
  XarToc toc;
  ASSERT_TRUE(readXarToc(mem.fd, zlib(), toc));
  EXPECT_EQ(xar.size(), toc.heapStart) << "the heap starts past the table";
  struct Case {
    const char* name;
    std::optional<uint64_t> dataAt;
    uint64_t size;
    uint64_t inode;
    const char* libraryName;
    std::string want;
  };
  const Case cases[] = {
      {"references turned into characters", 20, 96, 0, "a & b!.mid", "a & b!.mid"},
      {"a base64 name over lines, in a directory: the library's is cut at the first", 116, 300, 77,
       "サブ/日本語の曲名日本", "サブ/" + LONG_NAME},
      {"bytes that are no UTF-8 (Shift_JIS), without data: by inode", std::nullopt, 0, 5, nullptr,
       "サブ/\x82\x65\x82\x58\x82\x67"},
      {"a CDATA section", std::nullopt, 0, 6, "x<y>.mid", "x<y>.mid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    ASSERT_TRUE(takeXarName(toc, c.dataAt, c.size, c.inode, c.libraryName, path));
    EXPECT_EQ(c.want, path);
    EXPECT_FALSE(takeXarName(toc, c.dataAt, c.size, c.inode, c.libraryName, path))
        << "a file of the table names one entry";
  }
  std::string path;
  EXPECT_FALSE(takeXarName(toc, 20, 95, 0, nullptr, path)) << "another size at the same offset";
  EXPECT_FALSE(takeXarName(toc, 21, 96, 0, nullptr, path)) << "no data at that offset";
}

TEST(XarNames, LibrarysNameChoosesAmongFilesAlike) {
  SKIP_WITHOUT_TABLES();
  // Files claiming the same bytes (no writer does): the library's name, whole or as the start
  // the library cuts it to, says which; without it, only one left is taken.
  const std::string xml = tocXml(fileXml("<name>first.mid</name>", dataXml(20, 10)) +
                                 fileXml("<name>second.mid</name>", dataXml(20, 10)) +
                                 fileXml("<name>third.mid</name>", dataXml(20, 10)));
  MemFd mem(xarOf(xml));
  XarToc toc;
  ASSERT_TRUE(readXarToc(mem.fd, zlib(), toc));
  std::string path;
  // A refused take must use nothing up: all three files are still needed below.
  EXPECT_FALSE(takeXarName(toc, 20, 10, 0, nullptr, path)) << "three alike";
  EXPECT_FALSE(takeXarName(toc, 20, 10, 0, "other.mid", path)) << "three alike";
  ASSERT_TRUE(takeXarName(toc, 20, 10, 0, "seco", path));
  EXPECT_EQ("second.mid", path);
  ASSERT_TRUE(takeXarName(toc, 20, 10, 0, "third.mid", path));
  EXPECT_EQ("third.mid", path);
  // Two of the three are taken by now, so the offset and size alone settle on one file.
  ASSERT_TRUE(takeXarName(toc, 20, 10, 0, nullptr, path));
  EXPECT_EQ("first.mid", path);
}

TEST(XarNames, NameThatCannotBeDecodedIsLeftToTheLibrary) {
  SKIP_WITHOUT_TABLES();
  // The first name has a character outside the base64 alphabet, the second holds 6 bits, less than
  // a byte, and the third an entity XML does not define. The table must still be read, and its
  // good name found.
  const std::string xml =
      tocXml(fileXml("<name enctype=\"base64\">44K1*44OW</name>", dataXml(20, 10)) +
             fileXml("<name enctype=\"base64\">4</name>", dataXml(30, 10)) +
             fileXml("<name>&bogus;.mid</name>", dataXml(40, 10)) +
             fileXml("<name>ok.mid</name>", dataXml(50, 10)));
  MemFd mem(xarOf(xml));
  XarToc toc;
  ASSERT_TRUE(readXarToc(mem.fd, zlib(), toc));
  std::string path;
  for (uint64_t offset : {20u, 30u, 40u}) {
    SCOPED_TRACE(offset);
    EXPECT_FALSE(takeXarName(toc, offset, 10, 0, nullptr, path));
  }
  ASSERT_TRUE(takeXarName(toc, 50, 10, 0, nullptr, path));
  EXPECT_EQ("ok.mid", path);
}

TEST(XarNames, HostileTablesAreNotRead) {
  SKIP_WITHOUT_TABLES();
  const std::string good = tocXml(fileXml("<name>a.mid</name>", dataXml(20, 10)));
  const Bytes packed = compressed(good);
  const Bytes whole = xarOf(good);
  std::string deep;
  // Counting up to and including the bound opens one directory more than it allows.
  for (std::size_t i = 0; i <= XAR_NESTING_MOST; ++i) {
    deep += "<file><name>d</name><type>directory</type>";
  }
  for (std::size_t i = 0; i <= XAR_NESTING_MOST; ++i) {
    deep += "</file>";
  }
  struct Case {
    const char* name;
    Bytes xar;
  };
  // Each case departs from a readable table in one respect. The inflated size is off by one in
  // both directions, since it must match exactly, and "not zlib" states its real length, so that
  // only the inflating can fail.
  const Case cases[] = {
      {"no xar", text("xaR!") + Bytes(whole.begin() + 4, whole.end())},
      {"header size under 28", Bytes(whole.begin(), whole.begin() + 4) + bigEndian(20, 2) +
                                   Bytes(whole.begin() + 6, whole.end())},
      {"compressed size past the bound", xarOf(packed, good.size(), XAR_TOC_MOST + 1)},
      {"inflated size past the bound", xarOf(packed, XAR_TOC_MOST + 1, packed.size())},
      {"more inflated than the header says", xarOf(packed, good.size() - 1, packed.size())},
      {"less inflated than the header says", xarOf(packed, good.size() + 1, packed.size())},
      {"compressed size past the file", xarOf(packed, good.size(), packed.size() + 100)},
      {"not zlib", xarOf(text(good), good.size(), good.size())},
      {"nesting past the bound", xarOf(tocXml(deep))},
      {"an element not ended", xarOf(tocXml("<file><name>a.mid</name>"))},
      {"an end tag of another", xarOf(tocXml("<file><name>a.mid</file></name>"))},
      {"markup not ended", xarOf(tocXml("<file><name>a.mid</name></file"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemFd mem(c.xar);
    XarToc toc;
    EXPECT_FALSE(readXarToc(mem.fd, zlib(), toc));
    // A table refused halfway must leave no members behind that a later lookup could take.
    EXPECT_TRUE(toc.members.empty());
  }
  // Cut at every length short of its end, the table is never read.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    MemFd mem(Bytes(whole.begin(), whole.begin() + static_cast<long>(length)));
    XarToc toc;
    EXPECT_FALSE(readXarToc(mem.fd, zlib(), toc));
  }
  // Shows that the cuts and changes above caused the refusals, not the fixture.
  MemFd mem(whole);
  XarToc toc;
  EXPECT_TRUE(readXarToc(mem.fd, zlib(), toc)) << "the fixture itself is read";
}

}  // namespace
