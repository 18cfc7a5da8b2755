/*
 * Makes real directory trees and name lists in a scratch directory, then draws names from a source
 * until it reports something other than a name, and compares names, order, final status and count
 * with what is wanted. A source draws either from given paths or from a list descriptor, which may
 * be a file or a pipe still being written. Tests that enter a scratch directory use relative names
 * inside it and must reach leaveScratch, so their own bodies check with EXPECT, which does not
 * return early. The last test opens paths too long for a single system call.
 */
#include "collection/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collection/long_path.h"

namespace {

constexpr bool FOUND = true;   // met by the walk
constexpr bool GIVEN = false;  // given as it is
constexpr std::size_t NAME_LIMIT =
    100000;  // names taken at most, so that a source that never ends fails

// A directory made for one test and made the working directory, so that names read as typed.
struct Scratch {
  // Empty if the directory could not be made; leaveScratch then removes nothing.
  std::string path;
  int previousCwd = -1;
};

Scratch enterScratch() {
  Scratch scratch;
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp writes the final name over the six X's, so it needs
  // this writable string.
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/names_test.XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return scratch;
  }
  scratch.path = pattern;
  // Opened before chdir, as "." means the scratch directory afterwards.
  scratch.previousCwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (chdir(scratch.path.c_str()) != 0) {
    ADD_FAILURE() << "chdir: " << std::strerror(errno);
  }
  return scratch;
}

// The first subdirectory of the directory open at fd, after every other entry is removed.
std::string clearFiles(int fd) {
  std::string subdirectory;
  // closedir closes the descriptor it reads from, so it gets a duplicate and fd stays the
  // caller's. The two share one read position: a second scan of the same fd would start at the
  // end, which is why removeTree opens a directory anew before scanning it again.
  DIR* dir = fdopendir(dup(fd));
  if (dir == nullptr) {
    return subdirectory;
  }
  while (const dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    struct stat info;
    // Links are not followed: one that points to a directory is unlinked like a file, and the walk
    // never leaves the tree.
    if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
      if (subdirectory.empty()) {
        subdirectory = name;
      }
    } else {
      unlinkat(fd, name.c_str(), 0);
    }
  }
  closedir(dir);
  return subdirectory;
}

// Removes a tree of any depth, never by a path longer than one name: down by openat, back up by
// "..". Directories locked by a test are opened up on the way down.
void removeTree(const std::string& root) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  std::vector<std::string> chain;  // the directories entered beneath root
  // Each round clears one directory, then steps down into a subdirectory or, if there is none, up
  // to remove the one just emptied. For root/a/b it enters a and b, goes back to a and removes b,
  // scans a again, then goes back to root and removes a.
  while (fd >= 0) {
    std::string subdirectory = clearFiles(fd);
    if (!subdirectory.empty()) {
      // A directory of mode 0 could be neither opened nor emptied; this has to come before the
      // openat.
      fchmodat(fd, subdirectory.c_str(), 0700, 0);
      int inner = openat(fd, subdirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner < 0) {
        break;
      }
      // The outer directory is closed as soon as the inner one is open, so at most two of these
      // descriptors are held at any depth.
      close(fd);
      fd = inner;
      chain.push_back(subdirectory);
      continue;
    }
    // Nothing entered is left to remove: root itself is clear and goes by its own name at the end.
    if (chain.empty()) {
      break;
    }
    int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = parent;
    // Stopping on failure matters: the next scan would find the same directory again, and the loop
    // would never end.
    if (fd < 0 || unlinkat(fd, chain.back().c_str(), AT_REMOVEDIR) != 0) {
      break;
    }
    chain.pop_back();
  }
  if (fd >= 0) {
    close(fd);
  }
  // Also the check on the whole removal: any early exit above leaves something behind, and rmdir
  // then fails.
  EXPECT_EQ(0, rmdir(root.c_str())) << root << ": " << std::strerror(errno);
}

void leaveScratch(const Scratch& scratch) {
  // Goes back first, so that the process does not stay in a directory about to be removed, where
  // relative names would no longer resolve.
  if (scratch.previousCwd >= 0) {
    EXPECT_EQ(0, fchdir(scratch.previousCwd));
    close(scratch.previousCwd);
  }
  if (!scratch.path.empty()) {
    removeTree(scratch.path);
  }
}

enum class Kind { DIRECTORY, FILE, LINK, FIFO };

struct TreeEntry {
  std::string path;
  Kind kind = Kind::FILE;
  const char* target = nullptr;  // of a link
};

// Entries are made in the order listed, so a directory must stand before what it holds. A link's
// target need not exist.
void makeTree(const std::vector<TreeEntry>& tree) {
  for (const TreeEntry& entry : tree) {
    const char* path = entry.path.c_str();
    int made = -1;
    switch (entry.kind) {
      case Kind::DIRECTORY:
        made = mkdir(path, 0700);
        break;
      case Kind::FILE:
        // O_EXCL makes a path listed twice a failure instead of silently reusing the file.
        made = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (made >= 0) {
          // Turns the descriptor into close's 0, so that success is 0 for all four kinds.
          made = close(made);
        }
        break;
      case Kind::LINK:
        made = symlink(entry.target, path);
        break;
      case Kind::FIFO:
        made = mkfifo(path, 0600);
        break;
    }
    EXPECT_EQ(0, made) << entry.path << ": " << std::strerror(errno);
  }
}

// Every name up to the first status that is not NAME, which is put in last.
std::vector<Name> takeNames(NameSource& source, NameStatus& last) {
  std::vector<Name> names;
  Name name;
  // If the limit stops the loop, last is still NAME, and the caller's check for END fails instead
  // of the test running on forever.
  while ((last = nextName(source, name)) == NameStatus::NAME && names.size() < NAME_LIMIT) {
    names.push_back(name);
  }
  return names;
}

// Names as lines that read well in a failure: each marked found or given.
std::vector<std::string> shown(const std::vector<Name>& names) {
  std::vector<std::string> lines;
  for (const Name& name : names) {
    // The quotes keep an empty name visible, as given "".
    lines.push_back((name.found ? "found \"" : "given \"") + name.path + "\"");
  }
  return lines;
}

void writeFile(const char* path, const std::string& bytes) {
  // O_TRUNC lets one test write "list" again and again: a shorter list keeps no tail of the one
  // before.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  // The length comes from the string, not from a terminator, as lists hold zero bytes.
  EXPECT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
  close(fd);
}

// A tree whose walk shows the order, the extensions and the kinds of entries kept.
const std::vector<TreeEntry> WALK_TREE = {
    {"d", Kind::DIRECTORY},
    {"d/a.mid"},
    {"d/a-b.mid"},
    {"d/a", Kind::DIRECTORY},
    {"d/a/b.mid"},
    {"d/a0.mid"},
    {"d/Z.MID"},
    {"d/x.Midi"},
    {"d/y.SMF"},
    {"d/k.kaR"},
    {"d/\xc3\xa9.mid"},  // its first byte sorts above every ASCII byte
    {"d/.mid"},
    {"d/mid"},
    {"d/notes.txt"},
    {"d/x.mid.bak"},
    {"d/link.mid", Kind::LINK, "a.mid"},
    {"d/dirlink.mid", Kind::LINK, "a"},
    {"d/dirlink", Kind::LINK, "a"},
    {"d/broken.mid", Kind::LINK, "missing"},
    {"d/fifo.mid", Kind::FIFO},
    {"d/empty", Kind::DIRECTORY},
    {"e", Kind::DIRECTORY},
    {"e/x.mid"},
    {"top.mid"},
    {"notes.txt"},
};

}  // namespace

TEST(NameSource, WalksInByteOrderKeepingMidiFiles) {
  // The order follows the bytes '-' (2D), '.' (2E), '/' (2F), '0' (30): a-b.mid, a.mid, the
  // directory a as "a/", a0.mid. Compared as signed, C3 would be negative and sort first, not
  // last. Left out are other extensions, the FIFO, the broken link and links to directories, while
  // a link to a file stays.
  const std::vector<Name> walkOfD = {
      {"d/.mid", FOUND},   {"d/Z.MID", FOUND},  {"d/a-b.mid", FOUND},      {"d/a.mid", FOUND},    {"d/a/b.mid", FOUND},
      {"d/a0.mid", FOUND}, {"d/k.kaR", FOUND},        {"d/link.mid", FOUND}, {"d/x.Midi", FOUND},
      {"d/y.SMF", FOUND},  {"d/\xc3\xa9.mid", FOUND},
  };
  struct Case {
    const char* name;
    bool recursive;
    std::vector<const char*> given;
    std::vector<Name> want;
  };
  // The third case shows that being given outweighs the walk's filters: a FIFO, a text file, a
  // missing file and an empty name all come back as they are, and a link to a directory is walked
  // although the walk of d passes it by.
  const Case cases[] = {
      {"a directory sorts as if it ended in '/', bytes unsigned", true, {"d"}, walkOfD},
      {"no slash doubled after the one given", true, {"d/"}, walkOfD},
      {"names given kept in their order, each as it is",
       true,
       {"top.mid", "missing.mid", "", "notes.txt", "e", "d/fifo.mid", "d/dirlink.mid"},
       {{"top.mid", GIVEN},
        {"missing.mid", GIVEN},
        {"", GIVEN},
        {"notes.txt", GIVEN},
        {"e/x.mid", FOUND},
        {"d/fifo.mid", GIVEN},
        {"d/dirlink.mid/b.mid", FOUND}}},
      {"without -r a directory is a name like any",
       false,
       {"d", "e/x.mid"},
       {{"d", GIVEN}, {"e/x.mid", GIVEN}}},
  };
  Scratch scratch = enterScratch();
  makeTree(WALK_TREE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char*> paths;
    for (const char* path : c.given) {
      // The source takes pointers of the kind main receives; these point to literals, which must
      // not be written through.
      paths.push_back(const_cast<char*>(path));
    }
    NameSource source;
    source.paths = paths.data();
    source.pathCount = static_cast<int>(paths.size());
    source.recursive = c.recursive;
    NameStatus last = NameStatus::NAME;
    std::vector<Name> got = takeNames(source, last);
    EXPECT_EQ(shown(c.want), shown(got));
    EXPECT_EQ(NameStatus::END, last);
    EXPECT_EQ(got.size(), source.produced);
    // Without a list there is nothing to wait for.
    EXPECT_FALSE(waitsOnList(source));
  }
  leaveScratch(scratch);
}

TEST(NameSource, GivesAnUnreadableDirectoryAsAName) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "root reads a directory whatever its mode";
  }
  Scratch scratch = enterScratch();
  makeTree(
      {{"u", Kind::DIRECTORY}, {"u/locked", Kind::DIRECTORY}, {"u/locked/x.mid"}, {"u/ok.mid"}});
  // Locked only now, as its file had to be made first. removeTree gives the mode back.
  EXPECT_EQ(0, chmod("u/locked", 0));
  char u[] = "u";
  char locked[] = "u/locked";
  // The locked directory comes up twice, once inside the walk of u and once by its own name.
  char* paths[] = {u, locked};
  NameSource source;
  source.paths = paths;
  source.pathCount = 2;
  source.recursive = true;
  NameStatus last = NameStatus::NAME;
  std::vector<Name> got = takeNames(source, last);
  // The first entry is marked given although the walk met it: it stands for itself, not for a file
  // found. The walk then goes on to u/ok.mid instead of stopping at the failure.
  const std::vector<Name> want = {{"u/locked", GIVEN}, {"u/ok.mid", FOUND}, {"u/locked", GIVEN}};
  EXPECT_EQ(shown(want), shown(got));
  EXPECT_EQ(NameStatus::END, last);
  leaveScratch(scratch);
}

TEST(NameSource, WalksFiveThousandLevelsWithFewDescriptors) {
  constexpr int DEPTH = 5000;
  Scratch scratch = enterScratch();
  EXPECT_EQ(0, mkdir("deep", 0700));
  std::string want = "deep";
  int fd = open("deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Built one level at a time relative to a descriptor, since the full path grows to 4 + 5000 * 2
  // + 11 = 10,015 bytes, more than one system call accepts.
  for (int level = 0; level < DEPTH && fd >= 0; ++level) {
    int inner = -1;
    if (mkdirat(fd, "d", 0700) == 0) {
      inner = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    close(fd);
    fd = inner;
    want += "/d";
  }
  EXPECT_GE(fd, 0) << std::strerror(errno);
  int file = openat(fd, "bottom.mid", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(file, 0);
  close(file);
  close(fd);
  want += "/bottom.mid";

  rlimit saved;
  EXPECT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  rlimit low = saved;
  // Lowered after the tree is built, and only the soft limit, which may be raised again without
  // privilege. A walk holding one descriptor per level would run out long before level 5000.
  low.rlim_cur = 32;
  EXPECT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  char deep[] = "deep";
  char* paths[] = {deep};
  NameSource source;
  source.paths = paths;
  source.pathCount = 1;
  source.recursive = true;
  NameStatus last = NameStatus::NAME;
  std::vector<Name> got = takeNames(source, last);
  // Opened while the limit is still low, so openLongPath must manage with few descriptors too. The
  // size check keeps got[0] from being read when nothing was found.
  int opened = got.size() == 1 ? openLongPath(got[0].path, O_RDONLY | O_CLOEXEC) : -1;
  EXPECT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));

  const std::vector<Name> wanted = {{want, FOUND}};
  EXPECT_EQ(shown(wanted), shown(got));
  EXPECT_EQ(NameStatus::END, last);
  EXPECT_GE(opened, 0) << "the name found opens";
  close(opened);
  leaveScratch(scratch);
}

TEST(NameSource, SplitsTheListAtZeroBytes) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string list;
    std::vector<Name> want;
  };
  // A zero byte ends a name and does not separate two: "a.mid\0b.mid\0" is two names, not three
  // with an empty last one. The s suffix keeps the inner zero bytes, at the first of which a plain
  // literal would be cut.
  const Case cases[] = {
      {"names end at zero bytes", "a.mid\0b.mid\0"s, {{"a.mid", GIVEN}, {"b.mid", GIVEN}}},
      {"a last name without its zero byte", "a.mid\0b.mid"s, {{"a.mid", GIVEN}, {"b.mid", GIVEN}}},
      {"an empty name between two zero bytes",
       "a\0\0b\0"s,
       {{"a", GIVEN}, {"", GIVEN}, {"b", GIVEN}}},
      {"a zero byte alone is one empty name", "\0"s, {{"", GIVEN}}},
      {"nothing at all", ""s, {}},
  };
  Scratch scratch = enterScratch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("list", c.list);
    char ignored[] = "ignored.mid";
    char* paths[] = {ignored};
    NameSource source;
    source.paths = paths;  // not used while there is a list
    // A source that looked at the paths would bring out "ignored.mid" and fail the comparison.
    source.pathCount = 1;
    source.listFd = open("list", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(source.listFd, 0) << std::strerror(errno);
    NameStatus last = NameStatus::NAME;
    std::vector<Name> got = takeNames(source, last);
    EXPECT_EQ(shown(c.want), shown(got));
    EXPECT_EQ(NameStatus::END, last);
    Name name;
    // The end is lasting: asking again gives END and leaves the count as it was.
    EXPECT_EQ(NameStatus::END, nextName(source, name));
    EXPECT_EQ(got.size(), source.produced);
    // The test opened the list and closes it itself; each case opens it anew to read from the
    // start.
    close(source.listFd);
  }
  leaveScratch(scratch);
}

TEST(NameSource, SplitsAListLongerThanManyReads) {
  // Names of every length from 0 to 39 bytes, one of 100,000 bytes among them, the last with no
  // zero byte: many reads end inside a name, one name spans several reads.
  std::vector<Name> want;
  std::string list;
  for (int i = 0; i < 20000; ++i) {
    std::string path(static_cast<std::size_t>(i % 40), static_cast<char>('a' + i % 26));
    // 7000 % 40 is 0, so this takes the place of an empty name. The list comes to 390,000 +
    // 100,000 bytes of names and 19,999 zero bytes.
    if (i == 7000) {
      path.assign(100000, 'L');
    }
    want.push_back({path, GIVEN});
    list += path;
    list += '\0';
  }
  // The last name has 19999 % 40 = 39 bytes. Were it empty, dropping its zero byte would drop the
  // name as well.
  list.pop_back();
  Scratch scratch = enterScratch();
  writeFile("list", list);
  NameSource source;
  source.listFd = open("list", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(source.listFd, 0) << std::strerror(errno);
  NameStatus last = NameStatus::NAME;
  std::vector<Name> got = takeNames(source, last);
  EXPECT_EQ(NameStatus::END, last);
  EXPECT_EQ(want.size(), got.size());
  // Bounded by both sizes, as the check above does not stop the test, and left at the first
  // difference, since one lost name would shift all that follow.
  for (std::size_t i = 0; i < want.size() && i < got.size(); ++i) {
    if (want[i].path != got[i].path) {
      ADD_FAILURE() << "name " << i << " differs";
      break;
    }
  }
  close(source.listFd);
  leaveScratch(scratch);
}

TEST(NameSource, WaitsForAListStillBeingWritten) {
  using namespace std::string_literals;
  int pipeFds[2];
  // The read end stays blocking, so a source that read without first asking whether bytes are
  // there would hang at the first call below.
  ASSERT_EQ(0, pipe2(pipeFds, O_CLOEXEC));
  NameSource source;
  source.listFd = pipeFds[0];
  Name name;
  EXPECT_EQ(NameStatus::WAIT, nextName(source, name));
  EXPECT_TRUE(waitsOnList(source));

  std::string first = "one\0tw"s;
  EXPECT_EQ(static_cast<ssize_t>(first.size()), write(pipeFds[1], first.data(), first.size()));
  EXPECT_EQ(NameStatus::NAME, nextName(source, name));
  EXPECT_EQ("one", name.path);
  // False although "tw" is already at hand: the last call gave a name, so the caller may ask again
  // at once.
  EXPECT_FALSE(waitsOnList(source));
  EXPECT_EQ(NameStatus::WAIT, nextName(source, name));  // "tw" is not a whole name yet
  EXPECT_TRUE(waitsOnList(source));

  // Completes the "tw" kept from the earlier write; the two parts must come out as one name.
  std::string second = "o\0"s;
  EXPECT_EQ(static_cast<ssize_t>(second.size()), write(pipeFds[1], second.data(), second.size()));
  EXPECT_EQ(NameStatus::NAME, nextName(source, name));
  EXPECT_EQ("two", name.path);
  EXPECT_EQ(NameStatus::WAIT, nextName(source, name));

  // With the last write end closed the reader sees the end of the file, which turns WAIT into END.
  // Calls that gave WAIT have not added to produced.
  close(pipeFds[1]);
  EXPECT_EQ(NameStatus::END, nextName(source, name));
  EXPECT_FALSE(waitsOnList(source));
  EXPECT_EQ(2u, source.produced);
  close(pipeFds[0]);
}

TEST(NameSource, WalksDirectoriesNamedInTheList) {
  using namespace std::string_literals;
  Scratch scratch = enterScratch();
  makeTree({{"d", Kind::DIRECTORY}, {"d/x.mid"}, {"d/y.txt"}, {"top.mid"}});
  writeFile("list", "d\0top.mid\0"s);
  NameSource source;
  // The recursive setting holds for listed names too: "d" gives way to the one MIDI file in it,
  // while "top.mid" stays a given name.
  source.recursive = true;
  source.listFd = open("list", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(source.listFd, 0) << std::strerror(errno);
  NameStatus last = NameStatus::NAME;
  std::vector<Name> got = takeNames(source, last);
  const std::vector<Name> want = {{"d/x.mid", FOUND}, {"top.mid", GIVEN}};
  EXPECT_EQ(shown(want), shown(got));
  EXPECT_EQ(NameStatus::END, last);
  close(source.listFd);
  leaveScratch(scratch);
}

TEST(NameSource, ReportsAListThatCannotBeRead) {
  int directoryFd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int pipeFds[2];
  ASSERT_EQ(0, pipe2(pipeFds, O_CLOEXEC));
  int closedFd = dup(pipeFds[0]);
  close(closedFd);  // the lowest free number, then, with nothing opened after it
  struct Case {
    const char* name;
    int fd;
    int wantErrno;
  };
  // The errors are those read gives: a directory opens but cannot be read as a file, and a
  // write-only or closed descriptor is no descriptor to read from.
  const Case cases[] = {
      {"a directory", directoryFd, EISDIR},
      {"a pipe's end open for writing", pipeFds[1], EBADF},
      {"a descriptor closed", closedFd, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NameSource source;
    source.listFd = c.fd;
    Name name;
    EXPECT_EQ(NameStatus::LIST_ERROR, nextName(source, name));
    EXPECT_EQ(c.wantErrno, source.listError);
    EXPECT_EQ(NameStatus::LIST_ERROR, nextName(source, name));  // and so on, never END
    EXPECT_FALSE(waitsOnList(source));
    EXPECT_EQ(0u, source.produced);
  }
  close(directoryFd);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST(OpenLongPath, OpensPathsLongerThanPathMax) {
  // 25 directories of 200-byte names: 5,025 bytes down to the file.
  Scratch scratch = enterScratch();
  std::string deep = "long";
  // The same directories with "//" between them, so that wherever the path is cut, the next piece
  // would begin with a spare slash. It must not be taken for an absolute path.
  std::string deepDoubled = "long";
  EXPECT_EQ(0, mkdir("long", 0700));
  int fd = open("long", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < 25 && fd >= 0; ++level) {
    std::string piece(200, static_cast<char>('a' + level));
    int inner = -1;
    if (mkdirat(fd, piece.c_str(), 0700) == 0) {
      inner = openat(fd, piece.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    close(fd);
    fd = inner;
    deep += "/" + piece;
    deepDoubled += "//" + piece;
  }
  EXPECT_GE(fd, 0) << std::strerror(errno);
  struct stat directoryInfo {};
  // Inode numbers taken here tell later whether a path led to this very directory or file.
  EXPECT_EQ(0, fstat(fd, &directoryInfo));
  int file = openat(fd, "f.mid", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(file, 0);
  struct stat fileInfo {};
  EXPECT_EQ(0, fstat(file, &fileInfo));
  close(file);
  EXPECT_EQ(0, symlinkat("f.mid", fd, "link.mid"));
  close(fd);
  // A path shorter than this would open in one call, and the cases below would prove nothing about
  // cutting.
  EXPECT_GE(deep.size(), static_cast<std::size_t>(PATH_MAX));

  std::string throughFile = deep + "/f.mid";
  // Adds at least PATH_MAX bytes beyond deep, so that the file stands where an inner piece needs a
  // directory, not at the path's end.
  while (throughFile.size() < deep.size() + PATH_MAX) {
    throughFile += "/a";
  }
  const ino_t NONE = 0;
  struct Case {
    const char* name;
    std::string path;
    int flags;
    ino_t wantInode;  // of the file opened, or NONE
    int wantErrno;
  };
  // Flags belong to the final step: O_NOFOLLOW refuses link.mid with ELOOP, while the same path
  // without it reaches f.mid's inode. The failing cases must report the error a plain open gives
  // for a short path of the same kind.
  const Case cases[] = {
      {"relative, cut into pieces", deep + "/f.mid", O_RDONLY, fileInfo.st_ino, 0},
      {"absolute", scratch.path + "/" + deep + "/f.mid", O_RDONLY, fileInfo.st_ino, 0},
      {"doubled slashes where it is cut", deepDoubled + "//f.mid", O_RDONLY, fileInfo.st_ino, 0},
      {"a last '/' names the directory", deep + "/", O_RDONLY | O_DIRECTORY, directoryInfo.st_ino,
       0},
      {"the flags given apply to the last piece", deep + "/link.mid", O_RDONLY | O_NOFOLLOW, NONE,
       ELOOP},
      {"a link followed when not told otherwise", deep + "/link.mid", O_RDONLY, fileInfo.st_ino, 0},
      {"a missing file", deep + "/missing.mid", O_RDONLY, NONE, ENOENT},
      {"a name past NAME_MAX", deep + "/" + std::string(300, 'x') + "/f.mid", O_RDONLY, NONE,
       ENAMETOOLONG},
      {"one name of PATH_MAX bytes", std::string(PATH_MAX + 10, 'x'), O_RDONLY, NONE, ENAMETOOLONG},
      {"a file where a directory must be", throughFile, O_RDONLY, NONE, ENOTDIR},
  };
  // A new descriptor takes the lowest free number, so this one comes up again after each case
  // unless the call left one open.
  int lowestFree = open("/", O_PATH | O_CLOEXEC);
  close(lowestFree);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    int opened = openLongPath(c.path, c.flags | O_CLOEXEC);
    // Saved at once, as the checks that follow may change errno.
    int openError = errno;
    if (c.wantInode == NONE) {
      EXPECT_EQ(-1, opened);
      EXPECT_EQ(c.wantErrno, openError) << std::strerror(openError);
    } else {
      EXPECT_GE(opened, 0) << std::strerror(openError);
      struct stat info {};
      EXPECT_EQ(0, fstat(opened, &info));
      EXPECT_EQ(c.wantInode, info.st_ino);
      // Closed before the probe, which would otherwise get a higher number and blame openLongPath
      // for it.
      close(opened);
    }
    int probe = open("/", O_PATH | O_CLOEXEC);
    EXPECT_EQ(lowestFree, probe) << "a descriptor left open";
    close(probe);
  }
  leaveScratch(scratch);
}
