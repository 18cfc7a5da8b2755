// Collections end to end: trees the tests build, run with -r, lists of names, several jobs; every
// record byte for byte the one kivora gives for the file alone, in the order of the names; a run
// that dies ends only its own record; a reader that goes and a SIGTERM leave no process behind;
// progress only on a terminal.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/examples.h"
#include "support/midi_bytes.h"
#include "support/run_kivora.h"

namespace {

const std::string ODD_NAME = "tree/odd \x83\x41\tname.mid";  // not UTF-8, with a tab

// A tree of every kind of entry a collection meets.
std::vector<Fixture> mixedTree() {
  Fixture fifo{"tree/pipe.mid", {}};
  fifo.fifo = true;
  Fixture fileLink{"tree/link.mid", {}};
  fileLink.linkTo = "a.mid";
  Fixture dirLink{"tree/dirlink.mid", {}};
  dirLink.linkTo = "deep";
  Fixture loop{"tree/loop.mid", {}};
  loop.linkTo = "loop.mid";
  return {
      {"tree/a.mid", tuneFile()},
      {"tree/a/b.MID", conductorFile()},
      {"tree/a-b.mid", truncatedFile()},
      {"tree/a0.kar", text("RIFF....RMID")},
      {"tree/deep/er/x.smf", twoTempoTracksFile()},
      {"tree/notes.txt", text("not a MIDI file")},
      {"tree/empty.midi", {}},
      {ODD_NAME, tuneFile()},
      fileLink,
      dirLink,
      loop,
      fifo,
  };
}

// The files a walk of tree/ reads, in the order of `find tree -type f | LC_ALL=C sort`, with the
// link to a file in its place among them.
const std::vector<std::string> TREE_ORDER = {
    "tree/a-b.mid",       "tree/a.mid",      "tree/a/b.MID",  "tree/a0.kar",
    "tree/deep/er/x.smf", "tree/empty.midi", "tree/link.mid", ODD_NAME,
};

// What kivora gives for each name alone, joined: the records in that order, a header line once.
std::string singleRecords(const std::vector<Fixture>& files, const std::string& form,
                          const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    std::string record = runKivoraIn(files, {form, name}).out;
    if (form != "--json") {
      size_t header = record.find('\n') + 1;
      if (out.empty()) {
        out = record.substr(0, header);
      }
      record.erase(0, header);
    }
    out += record;
  }
  return out;
}

// The process other than this test holding the file open: the worker reading it.
pid_t readerOf(const std::string& path) {
  DIR* proc = opendir("/proc");
  pid_t found = -1;
  while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || pid == getpid()) {
      continue;  // not a process ("self" is this test, which holds the FIFO open for writing)
    }
    std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    while (dirent* fd = fds != nullptr ? readdir(fds) : nullptr) {
      char target[4096];
      ssize_t n = readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) {
        found = pid;
      }
    }
    if (fds != nullptr) {
      closedir(fds);
    }
  }
  if (proc != nullptr) {
    closedir(proc);
  }
  return found;
}

}  // namespace

TEST(Collection, RecordsEqualTheSingleFileRecordsInOrder) {
  ASSERT_TRUE(std::is_sorted(TREE_ORDER.begin(), TREE_ORDER.end())) << "bytes order";
  const std::vector<Fixture> files = mixedTree();
  std::vector<std::string> given = {"tree/a.mid", "tree/a.mid", "missing.mid", "tree"};
  for (const char* form : {"--json", "--tsv", "--csv"}) {
    const std::string walked = singleRecords(files, form, TREE_ORDER);
    const std::string named = singleRecords(files, form, given);
    for (const char* jobs : {"1", "8"}) {
      SCOPED_TRACE(std::string(form) + " -j " + jobs);
      ProgramRun run = runKivoraIn(files, {form, "-r", "-j", jobs, "tree"});
      EXPECT_EQ(1, run.status) << "damaged files among them";
      EXPECT_EQ(walked, run.out);
      // Without -r: a name given twice gives two records, a directory one that cannot be opened.
      std::vector<std::string> args = {form, "--jobs=" + std::string(jobs)};
      args.insert(args.end(), given.begin(), given.end());
      ProgramRun listed = runKivoraIn(files, args);
      EXPECT_EQ(1, listed.status);
      EXPECT_EQ(named, listed.out);
    }
  }
  ProgramRun good = runKivoraIn(files, {"--json", "-r", "tree/deep", "tree/a.mid"});
  EXPECT_EQ(0, good.status) << "every record status 0";
}

TEST(Collection, NamesFromAListSeparatedByZeroBytes) {
  const std::vector<Fixture> files = mixedTree();
  RunOptions options;
  options.feedStdin = true;
  const char list[] = "tree/a.mid\0tree/deep\0missing.mid\0";  // and the last without its zero
  options.stdinBytes = std::string(list, sizeof list - 1) + ODD_NAME;
  ProgramRun run = runKivoraIn(files, {"--tsv", "-r", "--files0-from=-"}, options);
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(
      singleRecords(files, "--tsv", {"tree/a.mid", "tree/deep/er/x.smf", "missing.mid", ODD_NAME}),
      run.out);
  ProgramRun both = runKivoraIn(files, {"--tsv", "--files0-from=-", "tree/a.mid"}, options);
  EXPECT_EQ(1, both.status) << "a list and names together is a bad command line";
  EXPECT_EQ(std::string::npos, both.out.find("path\t"));
}

// A run that dies by a signal ends only its own record. The worker reading a FIFO named on the
// command line, stalled inside the header, is killed with SIGKILL, as the kernel's out-of-memory
// killer would (a signal no sanitizer catches).
TEST(Collection, RunKilledByASignalGivesACrashedRecord) {
  Fixture stall{"stall.mid", {}};
  stall.fifo = true;
  const std::vector<Fixture> files = {{"a.mid", tuneFile()}, stall};
  RunningKivora running =
      startKivoraIn(files, {"--json", "-j", "2", "a.mid", "stall.mid", "a.mid"});
  int writer = openFifoWriter(running.dir + "/stall.mid");
  ASSERT_GE(writer, 0);
  ASSERT_EQ(6, write(writer, "MThd\0\0", 6));
  pid_t worker = -1;
  for (int tries = 0; tries < 1000 && worker < 0; ++tries) {
    worker = readerOf(running.dir + "/stall.mid");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GT(worker, 0);
  ASSERT_NE(running.pid, worker) << "the file is read by a worker";
  kill(worker, SIGKILL);
  ProgramRun run = finishKivora(running);
  close(writer);
  std::string alone = runKivoraIn(files, {"--json", "a.mid"}).out;
  EXPECT_EQ(alone +
                "{\"path\":\"stall.mid\",\"status\":137,\"result\":\"crashed\",\"message\":null,"
                "\"format\":null,\"tracks\":null,\"division\":null,\"time_signatures\":null,"
                "\"text\":null,\"copyright\":null,\"title\":null,\"first_note_tick\":null,"
                "\"last_end_tick\":null,\"tempo_changes\":null,\"seconds\":null,\"length\":null,"
                "\"member\":null,\"md5\":null,\"notes\":null,\"last_note_off_tick\":null,"
                "\"music_seconds\":null,\"problems\":null,\"fingerprint\":null}\n" +
                alone,
            run.out);
  EXPECT_EQ(1, run.status);
  EXPECT_FALSE(run.groupLeft);
}

// A file that takes long holds back only the records after it, up to the window; when it ends,
// the rest follow. Here a FIFO named first, written only once the others have filled the window.
TEST(Collection, SlowFileAtTheFrontHoldsBackTheOthersUntilItEnds) {
  Fixture stall{"stall.mid", {}};
  stall.fifo = true;
  std::vector<Fixture> files = {stall};
  std::vector<std::string> names = {"stall.mid"};
  for (int i = 0; i < 400; ++i) {  // more than the window of two workers holds
    files.push_back({"tree/" + std::to_string(1000 + i) + ".mid", tuneFile()});
    names.push_back(files.back().name);
  }
  RunningKivora running = startKivoraIn(files, {"--tsv", "-j", "2", "stall.mid", "-r", "tree"});
  int writer = openFifoWriter(running.dir + "/stall.mid");
  ASSERT_GE(writer, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the window fills behind it
  const Bytes song = tuneFile();
  ASSERT_EQ(static_cast<ssize_t>(song.size()), write(writer, song.data(), song.size()));
  close(writer);
  ProgramRun run = finishKivora(running);
  EXPECT_EQ(0, run.status);
  std::string want;
  for (const std::string& name : names) {
    std::string record = runKivoraIn({{name, song}}, {"--tsv", name}).out;
    want += want.empty() ? record : record.substr(record.find('\n') + 1);
  }
  EXPECT_EQ(want, run.out);
}

TEST(Collection, ReaderGoneOrSigtermLeavesNoProcess) {
  std::vector<Fixture> files;
  for (int i = 0; i < 3000; ++i) {
    files.push_back({"tree/" + std::to_string(10000 + i) + ".mid", tuneFile()});
  }
  // `| head -n 2`: the reader goes after two lines; the run ends quietly, every process with it.
  RunningKivora head = startKivoraIn(files, {"--tsv", "-r", "-j", "4", "tree"});
  std::string lines;
  char c;
  while (std::count(lines.begin(), lines.end(), '\n') < 2 && read(head.outFd, &c, 1) == 1) {
    lines.push_back(c);
  }
  close(head.outFd);
  head.outFd = -1;
  ProgramRun gone = finishKivora(head);
  EXPECT_EQ(1, gone.status) << "standard output that cannot be written";
  EXPECT_FALSE(gone.groupLeft);

  // SIGTERM while a worker waits on a FIFO: every run ends, no record is cut short. Few enough
  // records before it that the pipe holds them unread.
  Fixture stall{"stall.mid", {}};
  stall.fifo = true;
  files.resize(50);
  files.push_back(stall);
  RunningKivora term = startKivoraIn(files, {"--json", "-j", "3", "-r", "tree", "stall.mid"});
  int writer = openFifoWriter(term.dir + "/stall.mid");
  ASSERT_GE(writer, 0);
  kill(term.pid, SIGTERM);
  ProgramRun stopped = finishKivora(term);
  close(writer);
  EXPECT_EQ(128 + SIGTERM, stopped.status);
  EXPECT_FALSE(stopped.groupLeft);
  EXPECT_TRUE(stopped.out.empty() || stopped.out.back() == '\n') << "a record cut short";
  EXPECT_EQ(std::string::npos, stopped.out.find("stall.mid"));
}

TEST(Collection, ProgressOnlyOnATerminal) {
  const std::vector<Fixture> files = {{"a.mid", tuneFile()}, {"b.mid", truncatedFile()}};
  struct ProgressCase {
    const char* name;
    const char* stderrLocale;  // a pseudo-terminal, else a pipe
    bool noProgress;
    bool shown;
  };
  const ProgressCase cases[] = {
      {"terminal", "C.UTF-8", false, true},
      {"terminal, --no-progress", "C.UTF-8", true, false},
      {"pipe", nullptr, false, false},
  };
  for (const ProgressCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.stderrLocale = c.stderrLocale;
    options.captureStderr = true;
    std::vector<std::string> args = {"--json", "a.mid", "b.mid"};
    if (c.noProgress) {
      args.push_back("--no-progress");
    }
    ProgramRun run = runKivoraIn(files, args, options);
    EXPECT_EQ(1, run.status);
    if (c.shown) {
      EXPECT_NE(std::string::npos, run.err.find("処理済み")) << run.err;
      // The summary: files, each result, the total playing time of those that gave one.
      EXPECT_NE(std::string::npos,
                run.err.find("2 ファイル : ok 1, damaged 1  合計演奏時間 0:00:03.6"))
          << run.err;
      EXPECT_EQ('\n', run.err.back()) << "the summary ends the line";
    } else {
      EXPECT_EQ("", run.err);
    }
  }
}
