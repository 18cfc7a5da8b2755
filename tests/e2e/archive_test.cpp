// Archives end to end (-z): archives made in the test by the Debian tools from a small tree, and
// tars written byte by byte for names no tool would store; every member's record equals the one
// of the same bytes in a file, damage is a record of its own after every record before it, and a
// member's name is only data.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/examples.h"
#include "support/midi_bytes.h"
#include "support/run_kivora.h"

namespace {

using nlohmann::json;

bool haveCommand(const std::string& name) {
  std::string check = "command -v " + name + " >/dev/null 2>&1";
  return std::system(check.c_str()) == 0;
}

// The tools the archives are made with, and a kivora that can read them with their MD5 (a build
// without libarchive or libcrypto, or one run under an emulator without the library, takes -z or
// --md5 as a fault).
bool canTestArchives(const std::vector<std::string>& tools) {
  for (const std::string& tool : tools) {
    if (!haveCommand(tool)) {
      return false;
    }
  }
  ProgramRun probe = runKivoraIn({{"a.mid", tuneFile()}}, {"--json", "--md5", "-z", "a.mid"});
  return probe.status == 0;
}

#define SKIP_WITHOUT(...)                                                 \
  if (!canTestArchives({__VA_ARGS__})) {                                  \
    GTEST_SKIP() << "needs libarchive and the tools that make archives"; \
  }

// Runs the shell script in the temporary directory, then kivora with args there.
ProgramRun runAfter(const std::vector<Fixture>& fixtures, const std::string& script,
                    const std::vector<std::string>& args, RunOptions options = {}) {
  options.commandPrefix = {"sh", "-c", "set -e; " + script + "; exec \"$@\"", "sh"};
  return runKivoraIn(fixtures, args, options);
}

std::vector<json> jsonLines(const std::string& out) {
  std::vector<json> records;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    records.push_back(json::parse(out.substr(at, end - at)));
    at = end + 1;
  }
  return records;
}

// A name of the tree without the folders an archiving tool puts before it.
std::string treeName(std::string name) {
  for (const std::string& lead : {std::string("./"), std::string("tree/")}) {
    if (name.compare(0, lead.size(), lead) == 0) {
      name.erase(0, lead.size());
    }
  }
  return name;
}

// Each record by its name in the tree, path and member left out.
std::map<std::string, json> byTreeName(const std::vector<json>& records, bool members) {
  std::map<std::string, json> out;
  for (json r : records) {
    std::string name = treeName(members ? r["member"].get<std::string>() : r["path"].get<std::string>());
    r.erase("path");
    r.erase("member");
    out[name] = r;
  }
  return out;
}

// A MIDI file whose title is size bytes of digits from a simple generator: deflate takes about
// half of them away, and a cut or a flipped byte lands among them.
Bytes longTitleFile(std::size_t size) {
  std::string title;
  uint32_t state = 12345;
  while (title.size() < size) {
    state = state * 1103515245u + 12345u;  // wraps at 2^32 on purpose
    title.push_back(static_cast<char>('0' + (state >> 16) % 10));
  }
  return header(0, 1, 96) + track(metaEvent(0, 0x03, text(title)) + noteOn(0) + noteOff(96) +
                                  endOfTrack(0));
}

const std::vector<Fixture> TREE = {
    {"tree/tune.mid", tuneFile()},
    {"tree/conductor.mid", conductorFile()},
    {"tree/sub/two tempo.MID", twoTempoTracksFile()},
    {"tree/sub/cut.smf", truncatedFile()},
    {"tree/sub/song.midi", songFile()},
    {"tree/sub/line\nend.kar", richFile()},
    {"tree/empty.mid", {}},
    {"tree/riff.mid", text("RIFF....RMID")},
    {"tree/long.mid", longTitleFile(100000)},
    {"tree/notes.txt", text("not a MIDI file")},
};

// Bytes of a tar archive written by hand: ustar headers of 512 bytes, each member's bytes padded
// to 512, two zero blocks at the end.
struct TarEntry {
  std::string name;
  char type = '0';  // '0' file, '1' hard link, '2' symbolic link, '5' directory
  Bytes bytes;
  std::string linkTo;
};

void putField(Bytes& block, std::size_t at, const std::string& value) {
  std::copy(value.begin(), value.end(), block.begin() + static_cast<long>(at));
}

std::string octal(uint64_t value, int width) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*llo", width - 1, static_cast<unsigned long long>(value));
  return digits;
}

Bytes tarOf(const std::vector<TarEntry>& entries) {
  Bytes out;
  for (const TarEntry& e : entries) {
    Bytes block(512, 0);
    putField(block, 0, e.name);  // at most 100 bytes
    putField(block, 100, octal(0644, 8));
    putField(block, 108, octal(0, 8));
    putField(block, 116, octal(0, 8));
    putField(block, 124, octal(e.bytes.size(), 12));
    putField(block, 136, octal(0, 12));
    putField(block, 148, "        ");
    block[156] = static_cast<uint8_t>(e.type);
    putField(block, 157, e.linkTo);
    putField(block, 257, std::string("ustar\0" "00", 8));
    unsigned sum = 0;
    for (uint8_t b : block) {
      sum += b;
    }
    putField(block, 148, octal(sum, 7));  // six digits and a zero byte; the blank stays
    out.insert(out.end(), block.begin(), block.end());
    out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    out.resize((out.size() + 511) / 512 * 512, 0);
  }
  out.resize(out.size() + 1024, 0);
  return out;
}

TEST(Archives, RecordsEqualThoseOfTheExtractedTree) {
  SKIP_WITHOUT("bsdtar", "zip", "7zz", "zstd", "xz", "bzip2");
  const std::vector<json> tree =
      jsonLines(runKivoraIn(TREE, {"--json", "--md5", "-r", "tree"}).out);
  ASSERT_EQ(tree.size(), 9u);
  const std::map<std::string, json> want = byTreeName(tree, false);
  const struct {
    const char* name;
    const char* make;
  } formats[] = {
      {"t.tar", "bsdtar -cf t.tar -C tree ."},
      {"t.tar.gz", "bsdtar -czf t.tar.gz -C tree ."},
      {"t.tar.zst", "bsdtar --zstd -cf t.tar.zst -C tree ."},
      {"t.tar.xz", "bsdtar -cJf t.tar.xz -C tree ."},
      {"t.tar.bz2", "bsdtar -cjf t.tar.bz2 -C tree ."},
      {"t.cpio", "bsdtar --format=newc -cf t.cpio -C tree ."},
      {"t.iso", "bsdtar --format=iso9660 -cf t.iso -C tree ."},
      {"t.zip", "cd tree && zip -qr ../t.zip . && cd .."},
      {"t.7z", "cd tree && 7zz a -bd -bso0 -bsp0 ../t.7z . && cd .."},
  };
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    ProgramRun run = runAfter(TREE, f.make, {"--json", "--md5", "-z", f.name});
    EXPECT_EQ(run.status, 1);  // cut.smf, empty.mid and riff.mid
    const std::vector<json> records = jsonLines(run.out);
    for (const json& r : records) {
      EXPECT_EQ(r["path"], f.name);
    }
    EXPECT_EQ(byTreeName(records, true), want);
  }
}

TEST(Archives, SameRecordsForAnyNumberOfJobs) {
  SKIP_WITHOUT("bsdtar", "zip");
  const std::string make =
      "bsdtar -czf a.tgz -C tree . && cd tree && zip -qr ../b.zip . && cd .. && "
      "bsdtar -cf c.tar -C tree .";
  const std::vector<std::string> names = {"a.tgz", "tree/tune.mid", "b.zip", "c.tar",
                                          "tree/conductor.mid", "a.tgz"};
  std::vector<std::string> one = {"--tsv", "-z", "-j", "1"};
  std::vector<std::string> eight = {"--tsv", "-z", "-j", "8"};
  one.insert(one.end(), names.begin(), names.end());
  eight.insert(eight.end(), names.begin(), names.end());
  ProgramRun serial = runAfter(TREE, make, one);
  ProgramRun parallel = runAfter(TREE, make, eight);
  EXPECT_EQ(serial.status, 1);
  EXPECT_EQ(parallel.out, serial.out);
  EXPECT_EQ(std::count(serial.out.begin(), serial.out.end(), '\n'), 1 + 4 * 9 + 2);
}

TEST(Archives, OnlyWithTheOptionIsAnArchiveOpened) {
  SKIP_WITHOUT("bsdtar");
  const std::string make = "mkdir -p d/in && bsdtar -czf d/in/SET.TGZ -C tree . && "
                           "cp tree/tune.mid d/a.mid && cp d/in/SET.TGZ plain.mid";
  // Without -z an archive is a file that is no MIDI file, and -r leaves it out.
  ProgramRun without = runAfter(TREE, make, {"--tsv", "--no-header", "-r", "d", "d/in/SET.TGZ"});
  // The fingerprint as tests/fingerprint_oracle.py gives it for examples/tune.mid.
  EXPECT_EQ(without.out,
            "d/a.mid\t0\tok\t\t0\t1\t96\t3/4\t\t\tLittle tune\t0\t576\t1\t3.6\t0:03.6"
            "\t\t\t6\t576\t3.6\t\tc79c1e1cd145dd999b7e2e6698cfc1e2\n"
            "d/in/SET.TGZ\t1\tnot-smf\t2\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\n");
  // With it the walk finds the archive (any case), and a name ending in .mid is an archive too
  // when its content is one.
  ProgramRun with = runAfter(TREE, make, {"--json", "-z", "-r", "d", "plain.mid"});
  std::vector<json> records = jsonLines(with.out);
  ASSERT_EQ(records.size(), 1u + 9u + 9u);
  EXPECT_EQ(records[0]["path"], "d/a.mid");
  EXPECT_TRUE(records[0]["member"].is_null());
  EXPECT_EQ(records[1]["path"], "d/in/SET.TGZ");
  EXPECT_EQ(records[10]["path"], "plain.mid");
  EXPECT_FALSE(records[10]["member"].is_null());
}

TEST(Archives, MemberNamesAreOnlyData) {
  SKIP_WITHOUT();
  const Bytes inner = tarOf({{"x.mid", '0', tuneFile(), ""}});
  const Bytes tar = tarOf({
      {"../up.mid", '0', tuneFile(), ""},
      {"/abs/root.mid", '0', tuneFile(), ""},
      {"esc\x1b[2J.mid", '0', tuneFile(), ""},
      {"raw\xff.mid", '0', tuneFile(), ""},
      {"dir.mid/", '5', {}, ""},
      {"sym.mid", '2', {}, "../up.mid"},
      {"hard.mid", '1', {}, "../up.mid"},
      {"inner.tar", '0', inner, ""},
      {"inner.mid", '0', inner, ""},
      {"readme.txt", '0', text("hello"), ""},
      {"LOUD.MIDI", '0', conductorFile(), ""},
  });
  ProgramRun asJson = runKivoraIn({{"n.tar", tar}}, {"--json", "-z", "n.tar"});
  std::vector<json> records = jsonLines(asJson.out);
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0]["member"], "../up.mid");
  EXPECT_EQ(records[1]["member"], "/abs/root.mid");
  EXPECT_EQ(records[2]["member"], "esc\x1b[2J.mid");
  EXPECT_EQ(records[3]["member"], json({{"bytes", "cmF3/y5taWQ="}}));
  EXPECT_EQ(records[4]["member"], "inner.mid");
  EXPECT_EQ(records[4]["result"], "not-smf");  // an archive inside is only bytes
  EXPECT_EQ(records[5]["member"], "LOUD.MIDI");
  EXPECT_EQ(records[5]["title"], "\xe6\x98\xa5\xe3\x81\xae\xe6\xad\x8c");  // 春の歌
  EXPECT_NE(asJson.out.find("esc\\u001b[2J.mid"), std::string::npos);
  ProgramRun tsv = runKivoraIn({{"n.tar", tar}}, {"--tsv", "--no-header", "-z", "n.tar"});
  EXPECT_NE(tsv.out.find("\traw\\xFF.mid\t"), std::string::npos);
  // On a terminal the controls of a member's name are shown as '?'.
  RunOptions terminal;
  terminal.terminalLocale = "C.UTF-8";
  ProgramRun shown = runKivoraIn({{"n.tar", tar}}, {"--csv", "-z", "n.tar"}, terminal);
  EXPECT_NE(shown.out.find(",esc?[2J.mid,"), std::string::npos);
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos);
}

TEST(Archives, FailuresAreRecordsAndNothingBeforeThemIsLost) {
  SKIP_WITHOUT("gzip", "zip");
  const Bytes set = tarOf({{"a.mid", '0', tuneFile(), ""},
                           {"b.mid", '0', conductorFile(), ""},
                           {"c.mid", '0', longTitleFile(400000), ""},
                           {"d.mid", '0', tuneFile(), ""}});
  const std::vector<Fixture> files = {
      {"set.tar", set}, {"a.mid", tuneFile()}, {"c.mid", longTitleFile(400000)}};
  const std::string make =
      // A tar.gz cut two thirds of the way in, inside c.mid.
      "gzip -c set.tar > set.tar.gz && "
      "head -c $(( $(wc -c < set.tar.gz) * 2 / 3 )) set.tar.gz > cut.tar.gz && "
      // A zip whose middle member has bytes flipped in its deflated stream.
      "zip -q three.zip a.mid c.mid && cp a.mid e.mid && zip -q three.zip e.mid && "
      "printf 'XXXXXXXXXXXXXXXX' | dd of=three.zip bs=1 seek=$(( $(wc -c < three.zip) / 2 )) "
      "conv=notrunc 2>/dev/null && "
      "zip -q -P secret locked.zip a.mid";
  ProgramRun run = runAfter(files, make, {"--json", "-z", "-j", "1", "cut.tar.gz", "three.zip",
                                          "locked.zip", "gone.zip"});
  EXPECT_EQ(run.status, 1);
  // Read alone, shared among readers, or inflated once for readers of its own: the same records.
  EXPECT_EQ(runAfter(files, make, {"--json", "-z", "-j", "8", "cut.tar.gz", "three.zip",
                                   "locked.zip", "gone.zip"})
                .out,
            run.out);
  std::vector<json> r = jsonLines(run.out);
  ASSERT_EQ(r.size(), 3u + 3u + 1u + 1u) << run.out;
  EXPECT_EQ(r[0]["member"], "a.mid");
  EXPECT_EQ(r[0]["result"], "ok");
  EXPECT_EQ(r[1]["member"], "b.mid");
  EXPECT_EQ(r[1]["result"], "ok");
  EXPECT_EQ(r[2]["path"], "cut.tar.gz");
  EXPECT_EQ(r[2]["result"], "damaged-archive");
  EXPECT_EQ(r[2]["status"], 1);
  EXPECT_TRUE(r[2]["member"].is_null());
  EXPECT_TRUE(r[2]["message"].is_string());
  EXPECT_TRUE(r[2]["format"].is_null());
  // The damaged member of the zip fails alone; the one after it is read.
  EXPECT_EQ(r[3]["result"], "ok");
  EXPECT_EQ(r[4]["member"], "c.mid");
  EXPECT_TRUE(r[4]["result"] == "read-error" || r[4]["result"] == "cannot-open") << r[4];
  EXPECT_TRUE(r[4]["message"].is_string());
  EXPECT_EQ(r[5]["member"], "e.mid");
  EXPECT_EQ(r[5]["result"], "ok");
  EXPECT_EQ(r[6]["member"], "a.mid");
  EXPECT_EQ(r[6]["result"], "cannot-open");
  EXPECT_TRUE(r[6]["message"].is_string());
  EXPECT_EQ(r[7]["path"], "gone.zip");
  EXPECT_EQ(r[7]["result"], "cannot-open");
  EXPECT_TRUE(r[7]["message"].is_null());
  EXPECT_TRUE(r[7]["member"].is_null());
}

// The file a shell script makes in a scratch directory of its own, from the fixtures given.
Bytes madeBy(const std::vector<Fixture>& fixtures, const std::string& script,
             const std::string& made) {
  char dir[] = "/tmp/kivora-made-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    return {};
  }
  for (const Fixture& f : fixtures) {
    std::FILE* out = std::fopen((std::string(dir) + "/" + f.name).c_str(), "wb");
    std::fwrite(f.bytes.data(), 1, f.bytes.size(), out);
    std::fclose(out);
  }
  const std::string command = "cd " + std::string(dir) + " && { " + script + "; } 2>/dev/null";
  Bytes bytes;
  if (std::system(command.c_str()) == 0) {
    std::FILE* in = std::fopen((std::string(dir) + "/" + made).c_str(), "rb");
    for (int c; in != nullptr && (c = std::fgetc(in)) != EOF;) {
      bytes.push_back(static_cast<uint8_t>(c));
    }
    if (in != nullptr) {
      std::fclose(in);
    }
  }
  std::system(("rm -rf " + std::string(dir)).c_str());
  return bytes;
}

// Where the bytes of text first stand in bytes from from on; bytes.size() when nowhere.
std::size_t findIn(const Bytes& bytes, const std::string& text, std::size_t from = 0) {
  auto at = std::search(bytes.begin() + static_cast<long>(from), bytes.end(), text.begin(),
                        text.end());
  return static_cast<std::size_t>(at - bytes.begin());
}

TEST(Archives, DamageGivesOneRecordForAnyNumberOfJobs) {
  SKIP_WITHOUT("zip", "7zz");
  const Bytes tar = tarOf({{"a.mid", '0', tuneFile(), ""},
                           {"b.mid", '0', tuneFile(), ""},
                           {"c.mid", '0', tuneFile(), ""}});
  const Bytes song = longTitleFile(3000);  // deflated, so that flipped bytes break the stream
  // A zip whose first member's name is flagged UTF-8 but is not, and whose third member's
  // deflated bytes are flipped: after the damage the reading goes on past both.
  Bytes zip = madeBy({{"aXXa.mid", song}, {"m0.mid", song}, {"m1.mid", song}, {"m2.mid", song}},
                     "zip -q z.zip aXXa.mid m0.mid m1.mid m2.mid", "z.zip");
  ASSERT_FALSE(zip.empty());
  for (std::size_t at = findIn(zip, "aXXa.mid"); at < zip.size(); at = findIn(zip, "aXXa.mid", at + 1)) {
    zip[at + 1] = 0xFF;
    zip[at + 2] = 0xFE;
    // The general-purpose flags, 30 or 46 bytes before the name in a local or central header:
    // bit 11 says the name is UTF-8.
    const bool local = zip[at - 30] == 'P' && zip[at - 29] == 'K' && zip[at - 28] == 3;
    zip[at - (local ? 30 : 46) + (local ? 7 : 9)] |= 0x08;
  }
  const std::size_t m1 = findIn(zip, "m1.mid") + 6;  // its local header's name ends here
  const std::size_t extra = static_cast<std::size_t>(zip[m1 - 8] | zip[m1 - 7] << 8);
  for (std::size_t i = m1 + extra + 8; i < m1 + extra + 24; ++i) {
    zip[i] ^= 0x5A;
  }
  const std::vector<Fixture> files = {
      {"loop.zip", zip},
      {"cut-in-data.tar", Bytes(tar.begin(), tar.begin() + 532)},
      {"cut-in-header.tar", Bytes(tar.begin(), tar.begin() + 1124)},
      {"cut-in-header.tar.gz", madeBy({{"t", Bytes(tar.begin(), tar.begin() + 1124)}},
                                      "gzip -c t > t.gz", "t.gz")},
      {"mthd.tar", tarOf({{"MThd.mid", '0', tuneFile(), ""}})},
      {"locked.7z", madeBy({{"a.mid", tuneFile()}}, "7zz a -bd -bso0 -bsp0 -psecret l.7z a.mid", "l.7z")},
  };
  std::vector<std::string> args = {"--tsv", "--no-header", "-z", "-j", "1"};
  for (const Fixture& f : files) {
    args.push_back(f.name);
  }
  // A reading that starts over would never end: its records go to a file that may not grow
  // past a megabyte, so that it ends with a failed write instead.
  RunOptions options;
  options.stdoutFile = "records.tsv";
  options.fileSizeLimit = 1 << 20;
  ProgramRun serial = runKivoraIn(files, args, options);
  EXPECT_EQ(serial.status, 1);
  auto fields = [](const std::string& line) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) {
      out.push_back(line.substr(at, tab - at));
    }
    out.push_back(line.substr(at));
    return out;
  };
  std::vector<std::string> got;
  for (std::size_t at = 0, end; (end = serial.out.find('\n', at)) != std::string::npos; at = end + 1) {
    std::vector<std::string> f = fields(serial.out.substr(at, end - at));
    got.push_back(f[0] + " " + f[2] + " " + f[16]);
  }
  const std::vector<std::string> want = {
      "loop.zip cannot-open ",  // the name the library cannot give
      "loop.zip ok m0.mid",
      "loop.zip cannot-open m1.mid",
      "loop.zip ok m2.mid",
      "cut-in-data.tar damaged-archive ",
      "cut-in-header.tar ok a.mid",
      "cut-in-header.tar damaged-archive ",
      "cut-in-header.tar.gz ok a.mid",
      "cut-in-header.tar.gz damaged-archive ",
      "mthd.tar ok MThd.mid",
      "locked.7z cannot-open a.mid",
  };
  EXPECT_EQ(got, want);
  for (const char* jobs : {"2", "8"}) {
    args[4] = jobs;
    EXPECT_EQ(runKivoraIn(files, args, options).out, serial.out) << "-j " << jobs;
  }
}

TEST(Archives, SparseMemberReadWholeByEveryReader) {
  SKIP_WITHOUT("tar", "gzip", "truncate");
  // A member with a hole in its middle and at its end, as GNU tar stores it (-S): its MD5 is that
  // of the file with its zeros, whoever inflates it.
  const std::string make =
      "mkdir sp && cp tune.mid sp/a.mid && truncate -s 300000 sp/a.mid && "
      "printf 'tail' >> sp/a.mid && truncate -s 700000 sp/a.mid && "
      "tar -S -cf sp.tar sp && gzip -k sp.tar";
  std::vector<std::string> records;
  for (const char* jobs : {"1", "4"}) {
    ProgramRun run = runAfter({{"tune.mid", tuneFile()}}, make,
                              {"--json", "--md5", "-z", "-j", jobs, "sp.tar.gz", "sp.tar"});
    records.push_back(run.out);
  }
  EXPECT_EQ(records[0], records[1]);
  const std::vector<json> r = jsonLines(records[1]);
  ASSERT_EQ(r.size(), 2u);
  const Bytes whole = madeBy({{"tune.mid", tuneFile()}},
                             "cp tune.mid a.mid && truncate -s 300000 a.mid && "
                             "printf 'tail' >> a.mid && truncate -s 700000 a.mid",
                             "a.mid");
  ProgramRun alone = runKivoraIn({{"a.mid", whole}}, {"--json", "--md5", "a.mid"});
  EXPECT_EQ(r[0]["md5"], jsonLines(alone.out)[0]["md5"]);
  EXPECT_EQ(r[1]["md5"], jsonLines(alone.out)[0]["md5"]);
}

TEST(Archives, AReaderThatGoesEndsTheRunAtOnce) {
  SKIP_WITHOUT("head");
  // The second name never ends with --md5 (/dev/zero is read to its end for it): the run must end
  // when the reader of its output goes, not wait for that record.
  RunOptions options;
  options.commandPrefix = {"sh", "-c", "\"$@\" | head -c 1", "sh"};
  options.deadlineSeconds = 20;
  ProgramRun run = runKivoraIn({{"a.mid", tuneFile()}},
                               {"--json", "--md5", "-z", "-j", "2", "a.mid", "/dev/zero"}, options);
  EXPECT_EQ(run.out, "{");
}

TEST(Archives, ZipOfSeventyThousandMembers) {
  SKIP_WITHOUT("bsdtar");
  // More members than the 16 bits of a zip's own count hold: the archive needs Zip64's.
  std::vector<TarEntry> entries;
  for (int i = 0; i < 70000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%05d.mid", i);
    entries.push_back({name, '0', tuneFile(), ""});
  }
  const std::string make =
      "bsdtar --format zip --options zip:compression=store -cf many.zip @many.tar";
  ProgramRun run = runAfter({{"many.tar", tarOf(entries)}}, make,
                            {"--tsv", "--no-header", "-z", "many.zip"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 70000);
  EXPECT_EQ(run.out.find("\tnot-smf\t"), std::string::npos);
  EXPECT_EQ(run.out.rfind("many.zip\t0\tok\t"), run.out.rfind('\n', run.out.size() - 2) + 1);
  EXPECT_NE(run.out.find("\tm69999.mid\t"), std::string::npos);
}

TEST(Archives, MemberOfHundredsOfMegabytesStreamsInBoundedMemory) {
  SKIP_WITHOUT("gzip", "head");
  // A track of one sysex event 256 MB long, packed into a tar.gz of a few hundred KB.
  const uint32_t sysex = 256u << 20;
  const Bytes events = hex("00 F0") + varLen(sysex);
  const Bytes end = hex("00 FF 2F 00");
  const uint64_t trackLength = events.size() + sysex + end.size();
  const Bytes start = header(0, 1, 96) + text("MTrk") +
                      bigEndian(static_cast<uint32_t>(trackLength), 4) + events;
  const uint64_t total = start.size() + sysex + end.size();
  Bytes block(tarOf({{"huge.mid", '0', {}, ""}}));
  block.resize(512);  // the member's header, its size set here
  const std::string size = octal(total, 12);
  std::copy(size.begin(), size.end(), block.begin() + 124);
  std::fill(block.begin() + 148, block.begin() + 156, ' ');
  unsigned sum = 0;
  for (uint8_t b : block) {
    sum += b;
  }
  const std::string check = octal(sum, 7);
  std::copy(check.begin(), check.end(), block.begin() + 148);
  const uint64_t padding = (512 - total % 512) % 512 + 1024;  // the last block, two zero blocks
  const std::string make = "{ cat block start; head -c " + std::to_string(sysex) +
                           " /dev/zero; cat end; head -c " + std::to_string(padding) +
                           " /dev/zero; } | gzip -1 > huge.tar.gz";
  RunOptions options;
  options.measureMemory = true;
  ProgramRun run = runAfter({{"block", block}, {"start", start}, {"end", end}}, make,
                            {"--json", "-z", "huge.tar.gz"}, options);
  std::vector<json> r = jsonLines(run.out);
  ASSERT_GE(r.size(), 1u) << run.out;
  EXPECT_EQ(r[0]["member"], "huge.mid");
  EXPECT_EQ(r[0]["last_end_tick"], 0);
#ifndef KIVORA_SANITIZED
  EXPECT_LT(run.maxRssKb, 64 * 1024) << "peak of the run's largest process";
#endif
}

}  // namespace
