// tests/support/run_kivora.h: runs the built kivora as a user would, without a shell, in a fresh
// temporary directory holding the fixture files, and captures its standard output and status.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "support/midi_bytes.h"

struct ProgramRun {
  std::string out;         // every byte written to standard output
  std::string err;         // standard error, with RunOptions::captureStderr or stderrLocale
  bool groupLeft = false;  // a process of the run's own group was still there after it ended
  int status = -1;         // exit status, or 128 + signal number
  long maxRssKb = 0;       // peak resident memory, with RunOptions::measureMemory
};

struct RunOptions {
  const char* stdoutPath = nullptr;  // standard output to this file (/dev/full) instead of a pipe
  bool readerGone = false;           // the pipe's read end is closed before kivora starts
  bool ignoreSigpipe = false;        // kivora starts with SIGPIPE ignored
  bool measureMemory = false;        // kivora runs under kivora_peak_rss
  const char* terminalLocale = nullptr;  // standard output a pseudo-terminal, LC_ALL set to this
  const char* term = "xterm";            // TERM on the pseudo-terminal
  const char* noColor = nullptr;         // NO_COLOR, unset when null
  long long addressSpaceLimit = 0;       // RLIMIT_AS of kivora in bytes, when not 0
  bool captureStderr = false;            // standard error to a pipe, read into err
  const char* stderrLocale = nullptr;    // standard error a pseudo-terminal, LC_ALL set to this
  bool feedStdin = false;                // standard input a pipe holding stdinBytes
  std::string stdinBytes = "";
  bool keepStdinOpen = false;        // with feedStdin: the pipe stays open (RunningKivora::inFd)
  bool closeStdin = false;           // kivora starts with standard input closed
  bool closeStdout = false;          // kivora starts with standard output closed
  const char* stdoutFile = nullptr;  // standard output a new file of this name in the temporary
                                     // directory; its bytes are read into out after the run
  bool stderrOnTerminal = false;     // with terminalLocale: standard error the same terminal
  unsigned short stderrColumns = 0;  // with stderrLocale: the width of that terminal, when not 0
  int runAsUser = -1;  // kivora runs as this user and group id (through setpriv), the temporary
                       // directory and its fixtures readable by anyone
  long long processLimit = 0;   // RLIMIT_NPROC, when not 0
  long long fileLimit = 0;      // RLIMIT_NOFILE, when not 0; descriptors above 2 closed first
  long long fileSizeLimit = 0;  // RLIMIT_FSIZE in bytes, when not 0, with SIGXFSZ ignored
  std::vector<std::string> commandPrefix = {};  // words run before kivora's (strace -f, say)
  int deadlineSeconds = 0;  // the deadline of a hang, when shorter than KIVORA_TEST_TIMEOUT
};

struct Fixture {
  std::string name;  // path inside the temporary directory
  Bytes bytes;
  std::string linkTo = "";  // a symbolic link to this, in place of a file
  bool fifo = false;        // a FIFO in place of a file
};

// The program under test is the kivora built with the tests, unless KIVORA_TEST_PROGRAM names
// another build of it (for example one for another processor); KIVORA_TEST_EMULATOR, if set, is
// the command that runs it (words separated by blanks, such as "qemu-aarch64 -L /usr/...").
bool underEmulator();

// Writes the fixtures into a new temporary directory (in TMPDIR, else /tmp), runs kivora there with
// args (the program name is added) and removes the directory with everything in it. Output that
// does not go to the pipe leaves out empty.
// The run is its own process group; one that goes past a deadline (KIVORA_TEST_TIMEOUT seconds,
// 60 unless set) is killed whole and fails the test, naming its arguments.
ProgramRun runKivoraIn(const std::vector<Fixture>& fixtures, const std::vector<std::string>& args,
                       const RunOptions& options = {});

// The same in two halves, for a test that acts on the run while it goes on.
struct RunningKivora {
  pid_t pid = -1;
  std::string dir;  // the temporary directory it runs in
  int outFd = -1;
  int terminalFd = -1;
  int errFd = -1;
  int inFd = -1;  // write end of standard input, with RunOptions::keepStdinOpen
  std::vector<std::string> made;
  std::vector<std::string> args;
  RunOptions options;
};
RunningKivora startKivoraIn(const std::vector<Fixture>& fixtures,
                            const std::vector<std::string>& args, const RunOptions& options = {});
// Closes inFd if it is still open, reads the output to its end and reaps the run.
ProgramRun finishKivora(RunningKivora& running);

// Whether the run has ended within seconds, without reaping it or reading its output (a run
// whose output is not read must end by itself).
bool endsWithin(const RunningKivora& running, int seconds);

// Whether runs as another user can be had: this is root and setpriv is installed.
bool canRunAsOtherUser();

// Columns a UTF-8 terminal gives the text, as wcwidth counts them; a byte of no character is one.
size_t columnsOf(const std::string& text);

// The writing end of a FIFO whose reader is the program under test, opened without blocking once
// the reader has it open (tried for up to 10 s); -1 when it never is.
int openFifoWriter(const std::string& path);
