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

// Runs the shell script in the temporary directory, then kivora with args there; then removes
// what the script made (the fixtures are removed by the run), so that the directory goes too.
ProgramRun runAfter(const std::vector<Fixture>& fixtures, const std::string& script,
                    const std::vector<std::string>& args, RunOptions options = {}) {
  std::string keep;
  for (const Fixture& f : fixtures) {
    keep += " ! -path './" + f.name + "'";
  }
  if (options.stdoutFile != nullptr) {
    keep += std::string(" ! -path './") + options.stdoutFile + "'";
  }
  keep += " ! -path ./peak-rss.txt";
  const std::string cleanup = "find . -depth ! -type d" + keep +
                              " -exec rm -f {} +; find . -mindepth 1 -depth -type d -empty -delete";
  options.commandPrefix = {
      "sh", "-c",
      "cleanup() { " + cleanup + "; }; trap cleanup EXIT; set -e; " + script + "; set +e; \"$@\"",
      "sh"};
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
  EXPECT_EQ(r[2]["member"], "c.mid");  // the member the damage was met in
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
    const std::size_t slash = f.name.rfind('/');
    if (slash != std::string::npos) {
      std::system(("mkdir -p '" + std::string(dir) + "/" + f.name.substr(0, slash) + "'").c_str());
    }
    std::FILE* out = std::fopen((std::string(dir) + "/" + f.name).c_str(), "wb");
    if (out == nullptr) {
      continue;  // the script then lacks the file, and the test fails on what it made
    }
    if (!f.bytes.empty()) {  // an empty vector's data() may be null, which fwrite must not get
      std::fwrite(f.bytes.data(), 1, f.bytes.size(), out);
    }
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
  // a.mid's header and bytes, and one of the zeros after them.
  const auto paddingCut = static_cast<std::ptrdiff_t>(512 + tuneFile().size() + 1);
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
      // a.mid's bytes whole, the zeros that pad them to 512 cut: read as the library walks it.
      {"cut-in-padding.tar", Bytes(tar.begin(), tar.begin() + paddingCut)},
      {"cut-in-padding.tar.gz",
       madeBy({{"t", Bytes(tar.begin(), tar.begin() + paddingCut)}}, "gzip -c t > t.gz", "t.gz")},
      // The gzip cut before the first tar header is whole: too few bytes for any format to bid on.
      {"cut-before-a-header.tar.gz",
       madeBy({{"t", tar}}, "gzip -n -c t > g && head -c 30 g > t.gz", "t.gz")},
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
      "loop.zip ok a\\xFF\\xFEa.mid",  // the name's own bytes, which the library cannot give
      "loop.zip ok m0.mid",
      "loop.zip cannot-open m1.mid",
      "loop.zip ok m2.mid",
      "cut-in-data.tar damaged-archive a.mid",
      "cut-in-header.tar ok a.mid",
      "cut-in-header.tar damaged-archive ",
      "cut-in-header.tar.gz ok a.mid",
      "cut-in-header.tar.gz damaged-archive ",
      "cut-in-padding.tar damaged-archive a.mid",
      "cut-in-padding.tar.gz damaged-archive a.mid",
      "cut-before-a-header.tar.gz damaged-archive ",
      "mthd.tar ok MThd.mid",
      "locked.7z cannot-open a.mid",
  };
  EXPECT_EQ(got, want);
  for (const char* jobs : {"2", "8"}) {
    args[4] = jobs;
    EXPECT_EQ(runKivoraIn(files, args, options).out, serial.out) << "-j " << jobs;
  }
}

TEST(Archives, GzipCutAtEveryLengthSaysSo) {
  SKIP_WITHOUT("gzip");
  // A tar.gz cut at every length past the gzip header's 10 bytes, all in one run: whatever the
  // tar reader was doing where the inflated bytes stop, the archive's record names the cut.
  const Bytes set = tarOf({{"a.mid", '0', tuneFile(), ""}, {"b.mid", '0', conductorFile(), ""}});
  const Bytes gz = madeBy({{"t", set}}, "gzip -n -c t > t.gz", "t.gz");
  ASSERT_GT(gz.size(), 10u);
  std::vector<Fixture> files;
  std::vector<std::string> args = {"--json", "-z", "-j", "1"};
  for (std::size_t n = 10; n < gz.size(); ++n) {
    files.push_back({"c" + std::to_string(n) + ".tar.gz",
                     Bytes(gz.begin(), gz.begin() + static_cast<std::ptrdiff_t>(n))});
    args.push_back(files.back().name);
  }
  const std::vector<json> r = jsonLines(runKivoraIn(files, args).out);
  std::map<std::string, json> last;
  for (const json& record : r) {
    last[record["path"].get<std::string>()] = record;
  }
  ASSERT_EQ(last.size(), files.size());
  for (const auto& [path, record] : last) {
    SCOPED_TRACE(path);
    EXPECT_EQ(record["result"], "damaged-archive");
    EXPECT_EQ(record["message"], "truncated gzip input");
  }
}

TEST(Archives, GzipTrailerThatDoesNotMatchIsDamageAfterTheMembers) {
  SKIP_WITHOUT("gzip", "dd");
  // The tar ends before its gzip stream does: the trailer's CRC-32 and length are checked all the
  // same, by whoever inflates it. Two members, so that the second header is read too.
  const Bytes set = tarOf({{"a.mid", '0', tuneFile(), ""}, {"b.mid", '0', conductorFile(), ""}});
  auto flip = [](const char* name, int fromEnd) {
    return std::string("cp t.tar.gz ") + name + " && printf '\\377' | dd of=" + name +
           " bs=1 seek=$(( $(wc -c < t.tar.gz) - " + std::to_string(fromEnd) +
           " )) conv=notrunc 2>/dev/null && ";
  };
  const std::string make = "gzip -c t.tar > t.tar.gz && " + flip("crc.tar.gz", 8) +
                           flip("length.tar.gz", 1) +
                           "gzip -c t.tar > two.tar.gz && gzip -c t.tar >> two.tar.gz";
  const std::vector<std::string> args = {"--tsv",      "--no-header",   "-z",        "-j", "1",
                                         "crc.tar.gz", "length.tar.gz", "two.tar.gz"};
  ProgramRun serial = runAfter({{"t.tar", set}}, make, args);
  EXPECT_EQ(serial.status, 1);
  std::vector<std::string> got;
  for (std::size_t at = 0, end; (end = serial.out.find('\n', at)) != std::string::npos;
       at = end + 1) {
    const std::string line = serial.out.substr(at, end - at);
    std::vector<std::string> f;
    for (std::size_t from = 0, tab;; from = tab + 1) {
      tab = line.find('\t', from);
      f.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) {
        break;
      }
    }
    got.push_back(f[0] + " " + f[2] + " " + f[16]);
  }
  const std::vector<std::string> want = {
      "crc.tar.gz ok a.mid",
      "crc.tar.gz ok b.mid",
      "crc.tar.gz damaged-archive ",
      "length.tar.gz ok a.mid",
      "length.tar.gz ok b.mid",
      "length.tar.gz damaged-archive ",
      // Two gzip members, each the whole tar: the second, past the tar's end, is never read as
      // members.
      "two.tar.gz ok a.mid",
      "two.tar.gz ok b.mid",
  };
  EXPECT_EQ(got, want) << serial.out;
  std::vector<std::string> eight = args;
  eight[4] = "8";
  EXPECT_EQ(runAfter({{"t.tar", set}}, make, eight).out, serial.out);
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

// A MIDI file whose text event holds size bytes of 7-bit noise from a simple generator: packers
// take little of it away, so that its packed bytes span many of the library's reads.
Bytes noisyFile(std::size_t size, uint32_t seed) {
  std::string noise;
  uint32_t state = seed;
  while (noise.size() < size) {
    state = state * 1103515245u + 12345u;  // wraps at 2^32 on purpose
    noise.push_back(static_cast<char>(1 + (state >> 16) % 127));
  }
  return header(0, 1, 96) +
         track(metaEvent(0, 0x01, text(noise)) + noteOn(0) + noteOff(96) + endOfTrack(0));
}

// Each record by its member's name (or its path beneath out/, for a tree), with path and member
// left out; a name met twice is a fault of its own.
std::map<std::string, json> byName(const std::vector<json>& records, bool members) {
  std::map<std::string, json> out;
  for (json r : records) {
    std::string name = members ? r["member"].get<std::string>() : r["path"].get<std::string>();
    for (const std::string& lead : {std::string("./"), std::string("out/"), std::string("/")}) {
      if (name.compare(0, lead.size(), lead) == 0) {
        name.erase(0, lead.size());
      }
    }
    r.erase("path");
    r.erase("member");
    EXPECT_EQ(out.count(name), 0u) << name;
    out[name] = r;
  }
  return out;
}

// The records of the archive that make writes from the fixtures, at -j 1, 2 and 8, against those
// of the tree that extract unpacks from it into out/ with the tool's own unpacking: the same
// bytes at every -j, and each member's record (its result, its MD5, every field) that of its file.
void expectRecordsOfExtractedTree(const std::vector<Fixture>& fixtures, const std::string& make,
                                  const std::string& extract, const std::string& archive) {
  ProgramRun tree =
      runAfter(fixtures, make + " && mkdir out && " + extract, {"--json", "--md5", "-r", "out"});
  const std::map<std::string, json> want = byName(jsonLines(tree.out), false);
  EXPECT_FALSE(want.empty()) << tree.out;
  const Bytes made = madeBy(fixtures, make, archive);
  ASSERT_FALSE(made.empty());
  std::string first;
  for (const char* jobs : {"1", "2", "8"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    ProgramRun run = runKivoraIn({{archive, made}}, {"--json", "--md5", "-z", "-j", jobs, archive});
    EXPECT_EQ(run.status, tree.status);
    if (first.empty()) {
      first = run.out;
      EXPECT_EQ(byName(jsonLines(run.out), true), want);
    } else {
      EXPECT_EQ(run.out, first);
    }
  }
}

TEST(ArchiveMembers, EveryToolsMembersAsItsOwnUnpackingGivesThem) {
  SKIP_WITHOUT("jlha", "bsdtar", "xorriso", "ar", "cpio", "python3", "7zz");
  const std::vector<Fixture> files = {
      {"src/noisy.mid", noisyFile(30000, 1)}, {"src/tune.mid", tuneFile()},
      {"src/big.mid", noisyFile(300000, 2)},  {"src/song.midi", songFile()},
      {"src/third.mid", noisyFile(60000, 3)}, {"src/notes.txt", text("not a MIDI file")},
  };
  const struct {
    const char* name;
    const char* make;
    const char* extract;
    const char* archive;
  } cases[] = {
      // Fault 1: blocks of no bytes before a member's end (lh5, xar, zisofs).
      {"jlha lh5", "cd src && jlha a ../t.lzh noisy.mid big.mid tune.mid >/dev/null; cd ..",
       "cd out && jlha x ../t.lzh >/dev/null; cd ..", "t.lzh"},
      {"xar", "bsdtar --format xar -cf t.xar -C src noisy.mid tune.mid big.mid third.mid",
       "bsdtar -xf t.xar -C out", "t.xar"},
      {"zisofs",
       "xorriso -outdev z.iso -map src/big.mid /big.mid -map src/tune.mid /tune.mid "
       "-set_filter_r --zisofs / -- 2>/dev/null",
       "xorriso -osirrox on -indev z.iso -extract / out 2>/dev/null && chmod -R u+w out", "z.iso"},
      // Fault 2: GNU ar writes no file-type bits.
      {"ar", "cd src && ar qc ../one.a tune.mid big.mid song.midi notes.txt; cd ..",
       "cd out && ar x ../one.a; cd ..", "one.a"},
      // Fault 3: every link of a file an entry, its bytes with the last in newc and crc, with each
      // in odc.
      {"cpio newc links",
       "cd src && ln tune.mid link.mid && ln big.mid big-link.mid && "
       "find . -name '*.mid' | cpio -o -H newc > ../h.cpio 2>/dev/null; cd ..",
       "cd out && cpio -id < ../h.cpio 2>/dev/null; cd ..", "h.cpio"},
      {"cpio crc links",
       "cd src && ln tune.mid link.mid && ln song.midi 'song link.kar' && "
       "find . -name '*.mid' -o -name '*.kar' -o -name '*.midi' | cpio -o -H crc > ../h.cpio "
       "2>/dev/null; cd ..",
       "cd out && cpio -id < ../h.cpio 2>/dev/null; cd ..", "h.cpio"},
      {"cpio odc links",
       "cd src && ln tune.mid link.mid && find . -name '*.mid' | cpio -o -H odc > ../h.cpio "
       "2>/dev/null; cd ..",
       "cd out && cpio -id < ../h.cpio 2>/dev/null; cd ..", "h.cpio"},
      {"cpio odc links of an empty file",
       "cd src && : > empty.mid && ln empty.mid 'empty link.mid' && find . -name '*.mid' | "
       "cpio -o -H odc > ../h.cpio 2>/dev/null; cd ..",
       "cd out && cpio -id < ../h.cpio 2>/dev/null; cd ..", "h.cpio"},
      // Fault 6: LZMA members of a zip, which the library's decoder failed under small reads.
      {"python3 zipfile LZMA",
       "python3 -c 'import zipfile,sys\n"
       "z = zipfile.ZipFile(\"lz.zip\", \"w\", compression=zipfile.ZIP_LZMA)\n"
       "d = open(\"src/tune.mid\", \"rb\").read()\n"
       "for i in range(300): z.writestr(\"m%03d.mid\" % i, d)\n"
       "z.write(\"src/big.mid\", \"big.mid\")\n"
       "z.close()'",
       "python3 -c 'import zipfile; zipfile.ZipFile(\"lz.zip\").extractall(\"out\")'", "lz.zip"},
      {"7zz zip LZMA",
       "mkdir many && for i in $(seq 60); do cp src/tune.mid many/m$i.mid; done && "
       "cp src/big.mid many && cd many && 7zz a -bd -bso0 -bsp0 -tzip -mm=LZMA ../l.zip . && cd ..",
       "7zz x -bd -bso0 -bsp0 -oout l.zip", "l.zip"},
      // An LZMA member of no bytes, and one whose end mark a 64 KB read ends inside: every byte
      // its header gives is had, then the library's decoding fails on the mark.
      {"python3 zipfile LZMA, end mark across a read",
       "python3 -c 'import zipfile,io\n"
       "d = open(\"src/noisy.mid\", \"rb\").read()\n"
       "def make(pad):\n"
       " b = io.BytesIO(); z = zipfile.ZipFile(b, \"w\")\n"
       " z.writestr(\"pad.bin\", bytes(pad))\n"
       " z.writestr(\"empty.mid\", b\"\", compress_type=zipfile.ZIP_LZMA)\n"
       " z.writestr(\"noisy.mid\", d, compress_type=zipfile.ZIP_LZMA)\n"
       " z.close(); return b.getvalue()\n"
       "i = zipfile.ZipFile(io.BytesIO(make(0))).getinfo(\"noisy.mid\")\n"
       "end = i.header_offset + 30 + len(i.filename) + i.compress_size\n"
       "open(\"m.zip\", \"wb\").write(make(65536 + 3 - end))'",
       "python3 -c 'import zipfile; zipfile.ZipFile(\"m.zip\").extractall(\"out\")'", "m.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRecordsOfExtractedTree(files, c.make, c.extract, c.archive);
  }
}

// Unpacks t.xar into out/ as its table of contents says, names as their bytes: the library's own
// unpacking cuts a base64 name at its first line break.
const char XAR_UNPACK[] = R"py(import struct, zlib, base64, os
import xml.etree.ElementTree as E
b = open("t.xar", "rb").read()
m, h, v, c, u, k = struct.unpack(">4sHHQQI", b[:28])
heap = h + c
def walk(d, o):
    for f in d.findall("file"):
        n = f.find("name")
        name = base64.b64decode(n.text) if n.get("enctype") == "base64" else n.text.encode()
        p = os.path.join(o, name)
        if f.find("type").text == "directory":
            os.makedirs(p, exist_ok=True)
            walk(f, p)
            continue
        x = f.find("data")
        data = b""
        if x is not None:
            at = heap + int(x.find("offset").text)
            data = b[at:at + int(x.find("length").text)]
            if x.find("encoding").get("style") == "application/x-gzip":
                data = zlib.decompress(data)
        open(p, "wb").write(data)
walk(E.fromstring(zlib.decompress(b[h:h + c])).find("toc"), b"out")
)py";

// Gives t.xar's member RAW.mid the name of the bytes in the file name (base64 in lines of 76),
// its table compressed again and its checksum (SHA-1 at the heap's start) made anew.
const char XAR_RENAME[] = R"py(import struct, zlib, base64, hashlib
b = open("t.xar", "rb").read()
m, h, v, c, u, k = struct.unpack(">4sHHQQI", b[:28])
name = base64.encodebytes(open("name", "rb").read()).decode()
t = zlib.decompress(b[h:h + c]).replace(b"<name>RAW.mid</name>",
    b"<name enctype=\"base64\">" + name.encode() + b"</name>")
z = zlib.compress(t)
out = struct.pack(">4sHHQQI", m, h, v, len(z), len(t), k) + b[28:h] + z
open("r.xar", "wb").write(out + hashlib.sha1(z).digest() + b[h + c + 20:])
)py";

std::string base64Of(const std::string& bytes) {
  const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);  // bytes of this group
    uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      group = group << 8 | (j < n ? static_cast<uint8_t>(bytes[i + j]) : 0u);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      out.push_back(j <= n ? digits[group >> (18 - 6 * j) & 0x3F] : '=');
    }
  }
  return out;
}

TEST(ArchiveMembers, XarMembersAreNamedWholeByTheirTable) {
  SKIP_WITHOUT("bsdtar", "python3");
#ifndef KIVORA_XAR_NAMES
  GTEST_SKIP() << "built without zlib's header: xar names are the library's";
#endif
  // Fault 5: names the library cuts at their base64's first line break (cut inside a character,
  // that start cannot be converted and the member was not read; else it was passed over): 80
  // Japanese characters, in a directory too, without data, and Shift_JIS bytes (which bsdtar
  // keeps as U+FFFD).
  std::string japanese;
  for (int i = 0; i < 20; ++i) {
    japanese += "日本の歌";
  }
  std::string shiftJis;
  for (int i = 0; i < 20; ++i) {             // 120 bytes, 244 as bsdtar keeps them
    shiftJis += "\x83\x65\x83\x58\x83\x67";  // テスト
  }
  const std::vector<Fixture> files = {
      {"src/" + japanese + ".mid", tuneFile()},   {"src/サブ/" + japanese + ".mid", songFile()},
      {"src/" + japanese + "空.mid", {}},         {"src/" + shiftJis + ".mid", noisyFile(30000, 1)},
      {"src/short.mid", twoTempoTracksFile()},    {"src/RAW.mid", conductorFile()},
      {"src/notes.txt", text("not a MIDI file")},
  };
  // bsdtar writes the names as UTF-8 only in a UTF-8 locale; in the C locale it cannot translate
  // them. kivora itself reads them the same in any locale.
  const std::string make = "LC_ALL=C.UTF-8 bsdtar --format xar -cf t.xar -C src . 2>/dev/null";
  expectRecordsOfExtractedTree(files, make, std::string("python3 -c '") + XAR_UNPACK + "'",
                               "t.xar");
  // A name of bytes that are no UTF-8, as no tool here writes one: the record's own form.
  std::vector<Fixture> renamed = files;
  renamed.push_back({"name", text(shiftJis + ".mid")});
  const Bytes xar = madeBy(renamed, make + " && python3 -c '" + XAR_RENAME + "'", "r.xar");
  ASSERT_FALSE(xar.empty());
  json want =
      jsonLines(runKivoraIn({{"RAW.mid", conductorFile()}}, {"--json", "--md5", "RAW.mid"}).out)
          .at(0);
  want.erase("path");
  want["member"] = json({{"bytes", base64Of(shiftJis + ".mid")}});  // the writer drops "./"
  std::string first;
  for (const char* jobs : {"1", "2", "8"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    ProgramRun run = runKivoraIn({{"r.xar", xar}}, {"--json", "--md5", "-z", "-j", jobs, "r.xar"});
    if (first.empty()) {
      first = run.out;
    }
    EXPECT_EQ(run.out, first);
    bool found = false;
    for (json r : jsonLines(run.out)) {
      if (r["member"].is_object()) {
        r.erase("path");
        EXPECT_EQ(r, want);
        found = true;
      }
    }
    EXPECT_TRUE(found) << run.out;
  }
}

TEST(ArchiveMembers, SevenZipMethodTheLibraryLacksFailsOnlyItsMembers) {
  SKIP_WITHOUT("7zz");
  // Fault 4: a.mid and b.mid packed with Deflate64 (or behind the ARM64 filter), which the library
  // lacks; c.mid added after them with LZMA2, in a folder of its own.
  const std::vector<Fixture> files = {
      {"a.mid", tuneFile()}, {"b.mid", conductorFile()}, {"c.mid", songFile()}};
  for (const char* method : {"-m0=Deflate64", "-m0=ARM64 -m1=LZMA2"}) {
    SCOPED_TRACE(method);
    const std::string make = std::string("7zz a -bd -bso0 -bsp0 -t7z ") + method +
                             " d.7z a.mid b.mid && 7zz a -bd -bso0 -bsp0 -t7z -m0=LZMA2 d.7z c.mid";
    const std::vector<json> alone = jsonLines(runKivoraIn(files, {"--json", "--md5", "c.mid"}).out);
    std::string first;
    for (const char* jobs : {"1", "2", "8"}) {
      SCOPED_TRACE(jobs);
      ProgramRun run = runAfter(files, make, {"--json", "--md5", "-z", "-j", jobs, "d.7z"});
      if (first.empty()) {
        first = run.out;
      }
      EXPECT_EQ(run.out, first);
      std::map<std::string, json> r = byName(jsonLines(run.out), true);
      ASSERT_EQ(r.size(), 3u) << run.out;
      for (const char* lacked : {"a.mid", "b.mid"}) {
        EXPECT_EQ(r[lacked]["result"], "cannot-open") << lacked;
        EXPECT_TRUE(r[lacked]["message"].is_string() &&
                    !r[lacked]["message"].get<std::string>().empty());
      }
      json c = alone[0];
      c.erase("path");
      c.erase("member");
      EXPECT_EQ(r["c.mid"], c);
    }
  }
}

TEST(ArchiveMembers, MidiFileIsNeverTakenForAnArchiveNorATarForAMidiFile) {
  SKIP_WITHOUT("zip", "tar");
  // Fault 8: a header chunk of 262 bytes (6 and 256 more) with a zip after the song, and a tar
  // whose first member is named MThd.
  const Bytes longHeader = text("MThd") + bigEndian(262, 4) + bigEndian(0, 2) + bigEndian(1, 2) +
                           bigEndian(96, 2) + Bytes(256, 0x55) +
                           track(noteOn(0) + noteOff(96) + endOfTrack(0));
  const std::vector<Fixture> files = {
      {"song.mid", longHeader}, {"a.mid", tuneFile()}, {"b.mid", conductorFile()}};
  // Made once: the zip holds a.mid's time, which two makings may not share.
  const Bytes both =
      madeBy(files, "zip -q z.zip a.mid && cat song.mid z.zip > both.mid", "both.mid");
  ASSERT_FALSE(both.empty());
  ProgramRun plain = runKivoraIn({{"both.mid", both}}, {"--json", "--md5", "both.mid"});
  ProgramRun archives = runKivoraIn({{"both.mid", both}}, {"--json", "--md5", "-z", "both.mid"});
  EXPECT_EQ(archives.out, plain.out);
  EXPECT_EQ(jsonLines(archives.out).at(0)["result"], "ok");
  expectRecordsOfExtractedTree(files, "echo x > MThd && tar cf m.tar MThd a.mid b.mid",
                               "tar xf m.tar -C out", "m.tar");
}

TEST(ArchiveMembers, WarcResourcesAreMembers) {
  SKIP_WITHOUT("python3");
  // Fault 15: WARC is read as the other formats are; its records named by their target URI.
  const std::string make =
      "python3 -c 'import sys\n"
      "def rec(uri, body):\n"
      "    h = \"WARC/1.0\\r\\nWARC-Type: resource\\r\\nWARC-Target-URI: %s\\r\\n"
      "WARC-Date: 2026-01-01T00:00:00Z\\r\\nContent-Length: %d\\r\\n\\r\\n\" % (uri, len(body))\n"
      "    return h.encode() + body + b\"\\r\\n\\r\\n\"\n"
      "a = open(\"a.mid\", \"rb\").read()\n"
      "b = open(\"b.mid\", \"rb\").read()\n"
      "open(\"t.warc\", \"wb\").write(rec(\"file:///songs/a.mid\", a) + "
      "rec(\"http://example.com/b.mid\", b))'";
  const std::vector<Fixture> files = {{"a.mid", tuneFile()}, {"b.mid", conductorFile()}};
  const std::map<std::string, json> want =
      byName(jsonLines(runKivoraIn(files, {"--json", "--md5", "a.mid", "b.mid"}).out), false);
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(jobs);
    ProgramRun run = runAfter(files, make, {"--json", "--md5", "-z", "-j", jobs, "t.warc"});
    std::map<std::string, json> got = byName(jsonLines(run.out), true);
    ASSERT_EQ(got.size(), 2u) << run.out;
    EXPECT_EQ(got["songs/a.mid"], want.at("a.mid"));
    EXPECT_EQ(got["b.mid"], want.at("b.mid"));
  }
}

// A GNU tar of one old-style sparse member: its map holds the bytes given at offset 0, its real
// size is realSize (base-256 when past the octal field), the rest a hole.
Bytes sparseTar(const std::string& name, const Bytes& bytes, uint64_t realSize) {
  Bytes block(512, 0);
  putField(block, 0, name);
  putField(block, 100, octal(0644, 8));
  putField(block, 108, octal(0, 8));
  putField(block, 116, octal(0, 8));
  putField(block, 124, octal(bytes.size(), 12));
  putField(block, 136, octal(0, 12));
  putField(block, 148, "        ");
  block[156] = 'S';
  putField(block, 257, std::string("ustar  \0", 8));  // GNU's magic and version
  putField(block, 386, octal(0, 12));                 // the map's one entry: offset 0,
  putField(block, 398, octal(bytes.size(), 12));      // and the bytes stored
  block[483] = 0x80;                                  // the real size, base-256
  for (std::size_t i = 0; i < 8; ++i) {
    block[494 - i] = static_cast<uint8_t>(realSize >> (8 * i));  // low bytes last, cut on purpose
  }
  unsigned sum = 0;
  for (uint8_t b : block) {
    sum += b;
  }
  putField(block, 148, octal(sum, 7));
  Bytes out = block + bytes;
  out.resize((out.size() + 511) / 512 * 512 + 1024, 0);
  return out;
}

TEST(ArchiveMembers, ZerosAfterTheSongAreNotWalked) {
  SKIP_WITHOUT("gzip", "truncate");
  // Fault 10: a member claiming 4 EiB, nearly all of it a hole, read without --md5 by the worker
  // alone, by readers that share the tar, and by readers fed from a tar.gz; and a file of 2 GB
  // of zeros after its tracks. None reads on through the zeros, and zeros are no chunk.
  const Bytes tar = sparseTar("huge.mid", tuneFile(), uint64_t{1} << 62);
  const std::vector<Fixture> files = {{"huge.tar", tar}, {"tune.mid", tuneFile()}};
  RunOptions options;
  options.deadlineSeconds = 30;
  ProgramRun alone = runKivoraIn(files, {"--json", "tune.mid"});
  std::string first;
  for (const char* jobs : {"1", "2", "8"}) {
    SCOPED_TRACE(jobs);
    ProgramRun run =
        runAfter(files,
                 "gzip -k huge.tar && cp tune.mid zeros.mid && "
                 "truncate -s 2G zeros.mid",
                 {"--json", "-z", "-j", jobs, "huge.tar", "huge.tar.gz", "zeros.mid"}, options);
    if (first.empty()) {
      first = run.out;
    }
    EXPECT_EQ(run.out, first);
    const std::vector<json> r = jsonLines(run.out);
    ASSERT_EQ(r.size(), 3u) << run.out;
    for (json one : r) {
      EXPECT_EQ(one["result"], "ok");
      EXPECT_EQ(one["problems"], json::array({"trailing-bytes"}));
      one.erase("path");
      one.erase("member");
      one.erase("problems");
      json song = jsonLines(alone.out)[0];
      song.erase("path");
      song.erase("member");
      song.erase("problems");
      EXPECT_EQ(one, song);
    }
  }
}

// A newc cpio written byte by byte: a header of "070701" and thirteen fields of eight hex
// digits, the name with its zero byte, each padded to four bytes, then the bytes, padded too.
Bytes newcOf(const std::vector<std::pair<std::string, Bytes>>& members) {
  Bytes out;
  auto put = [&out](const std::string& name, const Bytes& bytes, uint32_t mode, uint32_t inode) {
    char fields[111];
    std::snprintf(fields, sizeof fields,
                  "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", inode, mode, 0u, 0u,
                  1u, 0u, static_cast<unsigned>(bytes.size()), 0u, 0u, 0u, 0u,
                  static_cast<unsigned>(name.size() + 1), 0u);
    out.insert(out.end(), fields, fields + 110);
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    out.resize((out.size() + 3) / 4 * 4, 0);
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.resize((out.size() + 3) / 4 * 4, 0);
  };
  uint32_t inode = 1;
  for (const auto& m : members) {
    put(m.first, m.second, 0100644, inode++);
  }
  put("TRAILER!!!", {}, 0, 0);
  out.resize((out.size() + 511) / 512 * 512, 0);
  return out;
}

TEST(ArchiveMembers, NameOfAnyLengthInAStream) {
  SKIP_WITHOUT();
  // Fault 7: a member whose name is 17 MB, past the 16 MB a frame of names holds, between two
  // others, in a cpio read as one stream: the same three records at every -j.
  const std::string longName = std::string(17u << 20, 'n') + ".mid";
  const Bytes cpio =
      newcOf({{"a.mid", tuneFile()}, {longName, conductorFile()}, {"b.mid", songFile()}});
  std::string first;
  for (const char* jobs : {"1", "2", "8"}) {
    SCOPED_TRACE(jobs);
    ProgramRun run =
        runKivoraIn({{"l.cpio", cpio}}, {"--tsv", "--no-header", "-z", "-j", jobs, "l.cpio"});
    EXPECT_EQ(run.status, 0);
    if (first.empty()) {
      first = run.out;
      EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3);
      EXPECT_NE(run.out.find("\t" + longName + "\t"), std::string::npos);
    }
    EXPECT_TRUE(run.out == first) << "the records differ at -j " << jobs;
  }
}

TEST(ArchiveMembers, LongRecordOfAFedMemberStreams) {
  SKIP_WITHOUT("gzip");
  // Fault 11: a member whose title is 8 MB of control bytes, six bytes each in JSON, in a tar.gz
  // read by readers fed by the worker: the worker hands the 48 MB record on as it comes.
  // The title is made by the script: a test holding it would count in the run's memory.
  const uint32_t titleSize = 8u << 20;
  const Bytes title = hex("00 FF 03") + varLen(titleSize);
  const Bytes end = noteOn(0) + noteOff(96) + endOfTrack(0);
  const Bytes start = header(0, 1, 96) + text("MTrk") +
                      bigEndian(static_cast<uint32_t>(title.size() + titleSize + end.size()), 4) +
                      title;
  const std::string make = "{ cat start; head -c " + std::to_string(titleSize) +
                           " /dev/zero | tr '\\0' '\\1'; cat end; } > long.mid && "
                           "tar cf t.tar long.mid a.mid && gzip t.tar";
  RunOptions options;
  options.measureMemory = true;
  options.stdoutFile = "records.json";  // taken as fast as it comes: nothing waits for a reader
  ProgramRun run = runAfter({{"start", start}, {"end", end}, {"a.mid", tuneFile()}}, make,
                            {"--json", "-z", "-j", "2", "t.tar.gz"}, options);
  const std::size_t firstEnd = run.out.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_NE(run.out.find("\"title\":\"\\u0001\\u0001"), std::string::npos);
  EXPECT_GT(firstEnd, 6u * titleSize);
  EXPECT_NE(run.out.find("\"member\":\"a.mid\"", firstEnd), std::string::npos);
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2);
#ifndef KIVORA_SANITIZED
  // The reader holds the title twice (the scan's and the result's), 16 MB; never the record.
  EXPECT_LT(run.maxRssKb, 40 * 1024) << "peak of the run's largest process";
#endif
}

TEST(ArchiveMembers, NoMemberIsDroppedSilently) {
  SKIP_WITHOUT("python3");
  // Fault 14: a pax member whose path is past what the library keeps (1 MB): it falls back to
  // the short name of the ustar header, which does not end in .mid; it gets a record saying so.
  const std::string make =
      "python3 -c 'import tarfile, io\n"
      "d = open(\"a.mid\", \"rb\").read()\n"
      "t = tarfile.open(\"p.tar\", \"w\", format=tarfile.PAX_FORMAT)\n"
      "for n in [\"a.mid\", \"d/\" * 500000 + \"x.mid\", \"b.mid\"]:\n"
      "    i = tarfile.TarInfo(n); i.size = len(d); t.addfile(i, io.BytesIO(d))\n"
      "t.close()'";
  std::string first;
  for (const char* jobs : {"1", "2", "8"}) {
    SCOPED_TRACE(jobs);
    ProgramRun run = runAfter({{"a.mid", tuneFile()}}, make, {"--json", "-z", "-j", jobs, "p.tar"});
    if (first.empty()) {
      first = run.out;
    }
    EXPECT_EQ(run.out, first);
    const std::vector<json> r = jsonLines(run.out);
    ASSERT_EQ(r.size(), 3u) << run.out;
    EXPECT_EQ(r[0]["member"], "a.mid");
    EXPECT_EQ(r[1]["result"], "cannot-open");
    EXPECT_TRUE(r[1]["message"].is_string());
    EXPECT_EQ(r[2]["member"], "b.mid");
  }
}

TEST(ArchiveMembers, WrongCrcAfterEveryByteIsAReadError) {
  SKIP_WITHOUT("zip");
  // Fault 13: a member of one block, stored or deflated, whose bytes are all there but whose CRC
  // (at 14 in its local header, 16 in its central one) is wrong: read-error, the fields as far
  // as read, as for bytes that fail after the first.
  const std::vector<Fixture> files = {{"a.mid", tuneFile()}};
  const std::vector<json> alone = jsonLines(runKivoraIn(files, {"--json", "a.mid"}).out);
  for (const char* method : {"-0", "-9"}) {
    SCOPED_TRACE(method);
    Bytes zip = madeBy(files, std::string("zip -q ") + method + " z.zip a.mid", "z.zip");
    ASSERT_GT(zip.size(), 64u);
    zip[14] ^= 0xFF;
    zip[findIn(zip, "PK\x01\x02") + 16] ^= 0xFF;
    for (const char* jobs : {"1", "2", "8"}) {
      SCOPED_TRACE(jobs);
      ProgramRun run = runKivoraIn({{"z.zip", zip}, {"b.zip", zip}},
                                   {"--json", "-z", "-j", jobs, "z.zip", "b.zip"});
      const std::vector<json> r = jsonLines(run.out);
      ASSERT_EQ(r.size(), 2u) << run.out;
      json got = r[0];
      EXPECT_EQ(got["result"], "read-error");
      EXPECT_TRUE(got["message"].is_string());
      EXPECT_EQ(got["member"], "a.mid");
      json want = alone[0];
      for (const char* field : {"path", "member", "result", "message", "status"}) {
        got.erase(field);
        want.erase(field);
      }
      EXPECT_EQ(got, want);
    }
  }
}

TEST(ArchiveMembers, OutOfMemoryInAWorkerEndsItAsAKill) {
  SKIP_WITHOUT("sh");
#ifdef KIVORA_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime needs more address space than a limit leaves";
#endif
  // Fault 9: a worker out of memory, wherever it runs out (the library's strings, which end the
  // process with exit(1) and a line on standard error, or the program's own), ends as the
  // kernel's killer would end it: crashed, 137; standard error clean; the record before kept.
  // A cpio whose second member's name is 24 MB, read under address-space limits from one that
  // lets little more than the program load to one that lets every record be made.
  const std::string longName = std::string(24u << 20, 'n') + ".mid";
  const Bytes cpio = newcOf({{"a.mid", tuneFile()}, {longName, conductorFile()}});
  const std::string sweep =
      "for v in 70000 90000 110000 130000 150000 170000 190000 210000; do "
      "(ulimit -v $v; \"$@\" > out 2> err; echo \"status $?\"); "
      "cut -f 2,3,17 out | cut -c 1-40; echo \"stderr $(wc -c < err)\"; done; rm -f out err";
  RunOptions options;
  options.commandPrefix = {"sh", "-c", sweep, "sh"};
  ProgramRun run =
      runKivoraIn({{"l.cpio", cpio}}, {"--tsv", "--no-header", "-z", "-j", "1", "l.cpio"}, options);
  EXPECT_EQ(run.out.find("\t128\t"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\t1\tcrashed"), std::string::npos) << run.out;
  std::size_t runs = 0;
  std::size_t whole = 0;
  for (std::size_t at = 0; (at = run.out.find("status ", at)) != std::string::npos; ++at) {
    ++runs;
  }
  for (std::size_t at = 0; (at = run.out.find("stderr ", at)) != std::string::npos; ++at) {
    EXPECT_EQ(run.out.compare(at, 9, "stderr 0\n"), 0) << run.out;
  }
  // Each run that gave any record gave a.mid's first.
  for (std::size_t at = 0; (at = run.out.find("status ", at)) != std::string::npos; ++at) {
    const std::size_t line = run.out.find('\n', at) + 1;
    if (run.out.compare(line, 7, "stderr ") != 0) {
      EXPECT_EQ(run.out.compare(line, 11, "0\tok\ta.mid\n"), 0) << run.out.substr(at, 200);
      whole += run.out.compare(run.out.find('\n', line) + 1, 4, "0\tok") == 0 ? 1 : 0;
    }
  }
  EXPECT_EQ(runs, 8u);
  EXPECT_GE(whole, 1u) << "the largest limit lets every record be made:\n" << run.out;
}

TEST(ArchiveMembers, NameTheLibraryCannotConvertIsTheArchivesOwnBytes) {
  SKIP_WITHOUT("bsdtar");
  // Fault 5: bsdtar flags every name of a zip UTF-8, a Shift_JIS one (曲.mid, 0x8B 0xC8) too; the
  // member is read and named by its bytes, in the records' escaped form.
  const std::string sjis = "\x8B\xC8.mid";
  const std::vector<Fixture> files = {{"src/" + sjis, songFile()}, {"src/a.mid", tuneFile()}};
  const std::vector<json> alone =
      jsonLines(runKivoraIn(files, {"--json", "--md5", "src/" + sjis}).out);
  std::string first;
  for (const char* jobs : {"1", "2", "8"}) {
    SCOPED_TRACE(jobs);
    ProgramRun run = runAfter(files, "cd src && bsdtar --format zip -cf ../s.zip * && cd ..",
                              {"--json", "--md5", "-z", "-j", jobs, "s.zip"});
    if (first.empty()) {
      first = run.out;
    }
    EXPECT_EQ(run.out, first);
    const std::vector<json> r = jsonLines(run.out);
    ASSERT_EQ(r.size(), 2u) << run.out;
    json got = r[1];
    EXPECT_EQ(got["member"], json({{"bytes", "i8gubWlk"}}));  // base64 of the name's bytes
    json want = alone[0];
    for (const char* field : {"path", "member"}) {
      got.erase(field);
      want.erase(field);
    }
    EXPECT_EQ(got, want);
  }
  ProgramRun tsv = runAfter(files, "cd src && bsdtar --format zip -cf ../s.zip * && cd ..",
                            {"--tsv", "--no-header", "-z", "s.zip"});
  EXPECT_NE(tsv.out.find("\t\\x8B\\xC8.mid\t"), std::string::npos) << tsv.out;
}

TEST(ArchiveMembers, EveryFormatGivesTheSameRecordsAtOneTwoAndEightJobs) {
  SKIP_WITHOUT("bsdtar", "zip", "7zz", "zstd", "xz", "bzip2", "jlha", "cpio", "ar");
  // Read by the worker alone, by readers that share a bare tar or zip, or by readers fed by the
  // worker (a compressed stream, a format read only in order): the same bytes.
  const struct {
    const char* name;
    const char* make;
  } formats[] = {
      {"t.tar", "bsdtar -cf t.tar -C tree ."},
      {"t.tar.gz", "bsdtar -czf t.tar.gz -C tree ."},
      {"t.tar.zst", "bsdtar --zstd -cf t.tar.zst -C tree ."},
      {"t.tar.xz", "bsdtar -cJf t.tar.xz -C tree ."},
      {"t.tar.bz2", "bsdtar -cjf t.tar.bz2 -C tree ."},
      {"t.cpio", "cd tree && find . | cpio -o -H newc > ../t.cpio 2>/dev/null; cd .."},
      {"t.iso", "bsdtar --format=iso9660 -cf t.iso -C tree ."},
      {"t.xar", "bsdtar --format=xar -cf t.xar -C tree ."},
      {"t.zip", "cd tree && zip -qr ../t.zip . && cd .."},
      {"t.7z", "cd tree && 7zz a -bd -bso0 -bsp0 ../t.7z . && cd .."},
      {"t.lzh", "cd tree && jlha a ../t.lzh tune.mid conductor.mid long.mid >/dev/null; cd .."},
      {"t.a", "cd tree && ar qc ../t.a tune.mid conductor.mid long.mid empty.mid; cd .."},
  };
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    const Bytes archive = madeBy(TREE, f.make, f.name);
    ASSERT_FALSE(archive.empty());
    std::string first;
    for (const char* jobs : {"1", "2", "8"}) {
      ProgramRun run = runKivoraIn({{f.name, archive}},
                                   {"--tsv", "--no-header", "--md5", "-z", "-j", jobs, f.name});
      if (first.empty()) {
        first = run.out;
        EXPECT_GE(std::count(first.begin(), first.end(), '\n'), 3) << first;
      }
      EXPECT_TRUE(run.out == first) << "-j " << jobs << ":\n" << run.out << "-j 1:\n" << first;
    }
  }
}

TEST(ArchiveMembers, SevenZipOfManyMembersTheLibraryCannotReadEndsInBoundedTime) {
  SKIP_WITHOUT("7zz");
  // Each member that fails from its first byte starts the 7z again; past 256 of them the next one
  // ends it as damage, so that a small 7z of many such members costs no time squared.
  const std::string make =
      "mkdir m && for i in $(seq 300); do cp a.mid m/m$i.mid; done && "
      "cd m && 7zz a -bd -bso0 -bsp0 -t7z -m0=Deflate64 ../d.7z . && cd ..";
  const Bytes archive = madeBy({{"a.mid", tuneFile()}}, make, "d.7z");
  ASSERT_FALSE(archive.empty());
  std::string first;
  for (const char* jobs : {"1", "2", "8"}) {
    SCOPED_TRACE(jobs);
    ProgramRun run =
        runKivoraIn({{"d.7z", archive}}, {"--tsv", "--no-header", "-z", "-j", jobs, "d.7z"});
    if (first.empty()) {
      first = run.out;
    }
    EXPECT_TRUE(run.out == first);
    std::size_t cannotOpen = 0;
    for (std::size_t at = 0; (at = run.out.find("\tcannot-open\t", at)) != std::string::npos;
         ++at) {
      ++cannotOpen;
    }
    EXPECT_EQ(cannotOpen, 256u);
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 257);
    EXPECT_NE(run.out.find("\tdamaged-archive\t"), std::string::npos);
  }
}

// The CRC-32 of zip members (polynomial 0xEDB88320, reflected), bit by bit: fixtures are small.
uint32_t crc32Of(const Bytes& bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) {
      crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
  }
  return ~crc;
}

void putLe(Bytes& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

// Bytes of a zip of stored members written by hand, made by Unix (mode 0644 regular files). With
// zip64 every size and offset of the central directory is 0xFFFFFFFF and given in its Zip64
// field, and the end records are Zip64's too.
Bytes zipOf(const std::vector<Fixture>& members, bool zip64) {
  Bytes out;
  Bytes directory;
  for (const Fixture& m : members) {
    const uint64_t local = out.size();
    const uint32_t crc = crc32Of(m.bytes);
    for (Bytes* h : {&out, &directory}) {
      const bool central = h == &directory;
      putLe(*h, central ? 0x02014B50 : 0x04034B50, 4);
      if (central) {
        putLe(*h, 0x031E, 2);  // made by Unix, version 3.0
      }
      putLe(*h, zip64 ? 45 : 10, 2);  // version needed
      putLe(*h, 0, 2);                // flags
      putLe(*h, 0, 2);                // stored
      putLe(*h, 0, 4);                // time and date
      putLe(*h, crc, 4);
      const uint64_t size = central && zip64 ? 0xFFFFFFFF : m.bytes.size();
      putLe(*h, size, 4);
      putLe(*h, size, 4);
      putLe(*h, m.name.size(), 2);
      putLe(*h, central && zip64 ? 28 : 0, 2);  // the Zip64 field: 4 + 3 * 8 bytes
      if (central) {
        putLe(*h, 0, 2);  // comment
        putLe(*h, 0, 2);  // disk
        putLe(*h, 0, 2);  // internal attributes
        putLe(*h, uint64_t{0100644} << 16, 4);
        putLe(*h, zip64 ? 0xFFFFFFFF : local, 4);
      }
      h->insert(h->end(), m.name.begin(), m.name.end());
      if (central && zip64) {
        putLe(*h, 0x0001, 2);
        putLe(*h, 24, 2);
        putLe(*h, m.bytes.size(), 8);
        putLe(*h, m.bytes.size(), 8);
        putLe(*h, local, 8);
      }
    }
    out.insert(out.end(), m.bytes.begin(), m.bytes.end());
  }
  const uint64_t start = out.size();
  out.insert(out.end(), directory.begin(), directory.end());
  const uint64_t end64 = out.size();
  if (zip64) {
    putLe(out, 0x06064B50, 4);
    putLe(out, 44, 8);  // the record's size past this field
    putLe(out, 0x031E, 2);
    putLe(out, 45, 2);
    putLe(out, 0, 4);
    putLe(out, 0, 4);
    putLe(out, members.size(), 8);
    putLe(out, members.size(), 8);
    putLe(out, directory.size(), 8);
    putLe(out, start, 8);
    putLe(out, 0x07064B50, 4);  // the locator
    putLe(out, 0, 4);
    putLe(out, end64, 8);
    putLe(out, 1, 4);
  }
  putLe(out, 0x06054B50, 4);
  putLe(out, 0, 4);
  putLe(out, zip64 ? 0xFFFF : members.size(), 2);
  putLe(out, zip64 ? 0xFFFF : members.size(), 2);
  putLe(out, zip64 ? 0xFFFFFFFF : directory.size(), 4);
  putLe(out, zip64 ? 0xFFFFFFFF : start, 4);
  putLe(out, 0, 2);
  return out;
}

TEST(ArchiveMembers, ZipMembersByOffsetAsTheDirectoryAndLocalHeadersTell) {
  SKIP_WITHOUT();
  // Members read by their offsets, each by a reader of its own: what the central directory
  // says, Zip64's fields included, and where it lies (an offset into another member's bytes, a
  // size past the member's), the local header and the CRC decide as a walk of the zip would.
  const std::vector<Fixture> files = {
      {"a.mid", tuneFile()}, {"b.mid", conductorFile()}, {"c.mid", songFile()}};
  const Bytes plain = zipOf(files, false);
  const std::size_t directory = findIn(plain, "PK\x01\x02");
  const std::size_t second = findIn(plain, "PK\x01\x02", directory + 1);
  Bytes intoData = plain;  // b's local header offset (at 42 in its entry) 8 bytes into a's data
  intoData[second + 42] = static_cast<uint8_t>(30 + 5 + 8);
  // a's sizes (at 20 and 24 in its entry) 16 bytes past its own: the local header's hold.
  Bytes longer = plain;
  longer[directory + 20] = static_cast<uint8_t>(longer[directory + 20] + 16);
  longer[directory + 24] = static_cast<uint8_t>(longer[directory + 24] + 16);
  // b's inflated size in its Zip64 field (the first 8 bytes after its ID and size) 2^64 - 1,
  // which the library refuses for the whole directory.
  Bytes wide = zipOf(files, true);
  const std::size_t wideField = findIn(wide, "b.mid", findIn(wide, "PK\x01\x02")) + 5 + 4;
  std::fill(wide.begin() + static_cast<std::ptrdiff_t>(wideField),
            wide.begin() + static_cast<std::ptrdiff_t>(wideField + 8), 0xFF);
  Bytes flipped = plain;  // b's CRC, at 14 in its local header and 16 in its entry
  flipped[findIn(plain, "PK\x03\x04", 1) + 14] ^= 0xFF;
  flipped[second + 16] ^= 0xFF;
  const struct {
    const char* name;
    Bytes zip;
    std::vector<std::string> results;  // of the records in order
  } cases[] = {
      {"stored", plain, {"ok", "ok", "ok"}},
      {"zip64 fields and end records", zipOf(files, true), {"ok", "ok", "ok"}},
      {"an offset into a member's bytes", intoData, {"ok", "damaged-archive"}},
      {"sizes past the member", longer, {"ok", "ok", "ok"}},
      {"a CRC flipped", flipped, {"ok", "read-error", "ok"}},
      {"a zip64 size of 2^64 - 1", wide, {"damaged-archive"}},
  };
  std::map<std::string, json> alone;
  for (const Fixture& f : files) {
    alone[f.name] = byTreeName(jsonLines(runKivoraIn({f}, {"--json", "--md5", f.name}).out), false)
                        .begin()
                        ->second;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string first;
    for (const char* jobs : {"1", "2", "8"}) {
      SCOPED_TRACE(jobs);
      ProgramRun run =
          runKivoraIn({{"z.zip", c.zip}}, {"--json", "--md5", "-z", "-j", jobs, "z.zip"});
      if (first.empty()) {
        first = run.out;
      }
      EXPECT_EQ(run.out, first);
    }
    const std::vector<json> r = jsonLines(first);
    ASSERT_EQ(r.size(), c.results.size()) << first;
    for (std::size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i]["result"], c.results[i]) << r[i];
      if (c.results[i] == "ok") {
        json got = r[i];
        const std::string member = got["member"].get<std::string>();
        got.erase("path");
        got.erase("member");
        EXPECT_EQ(got, alone[member]) << member;
      }
    }
  }
}

TEST(ArchiveMembers, TarMembersByOffsetWithPaxNamesAndNoBytes) {
  SKIP_WITHOUT();
  // A name past the ustar header's 100 bytes in a pax header of its own, a member of no bytes,
  // members after them: each read at its offset, at any number of jobs, as its file would be.
  const std::string longName = std::string(300, 'p') + ".mid";
  const std::string record = "path=" + longName + "\n";
  const std::string pax = std::to_string(record.size() + 4) + " " + record;  // "NNN path=...\n"
  const Bytes tar = tarOf({{"PaxHeader", 'x', Bytes(pax.begin(), pax.end()), ""},
                           {"short.mid", '0', tuneFile(), ""},
                           {"empty.mid", '0', {}, ""},
                           {"b.mid", '0', conductorFile(), ""}});
  std::string first;
  for (const char* jobs : {"1", "2", "8"}) {
    SCOPED_TRACE(jobs);
    ProgramRun run = runKivoraIn({{"p.tar", tar}}, {"--json", "--md5", "-z", "-j", jobs, "p.tar"});
    if (first.empty()) {
      first = run.out;
    }
    EXPECT_EQ(run.out, first);
  }
  const std::vector<json> r = jsonLines(first);
  ASSERT_EQ(r.size(), 3u) << first;
  EXPECT_EQ(r[0]["member"], longName);
  EXPECT_EQ(r[1]["member"], "empty.mid");
  EXPECT_EQ(r[1]["result"], "not-smf");
  EXPECT_EQ(r[2]["member"], "b.mid");
  const std::vector<Fixture> files = {{"a.mid", tuneFile()}, {"b.mid", conductorFile()}};
  const std::vector<json> alone =
      jsonLines(runKivoraIn(files, {"--json", "--md5", "a.mid", "b.mid"}).out);
  for (std::size_t i : {0u, 2u}) {
    json got = r[i];
    json want = alone[i == 0 ? 0 : 1];
    for (const char* field : {"path", "member"}) {
      got.erase(field);
      want.erase(field);
    }
    EXPECT_EQ(got, want) << i;
  }
}

TEST(ArchiveMembers, ZipOfManyMembersGivesTheSameRecordsAtOneAndEightJobs) {
  SKIP_WITHOUT();
  // Thousands of members handed to readers a batch at a time: the records of -j 8 are those of
  // -j 1, byte for byte, in the archive's order.
  std::vector<Fixture> members;
  for (int i = 0; i < 3000; ++i) {
    members.push_back(
        {"m/" + std::to_string(i) + ".mid", i % 2 ? tuneFile() : longTitleFile(3000)});
  }
  const std::vector<Fixture> files = {{"many.zip", zipOf(members, false)}};
  const ProgramRun one =
      runKivoraIn(files, {"--tsv", "--no-header", "--md5", "-z", "-j", "1", "many.zip"});
  EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 3000);
  EXPECT_EQ(one.out.find("\tnot-smf\t"), std::string::npos);
  const ProgramRun eight =
      runKivoraIn(files, {"--tsv", "--no-header", "--md5", "-z", "-j", "8", "many.zip"});
  EXPECT_TRUE(eight.out == one.out);
}

}  // namespace
