// src/collection/names.h: the names of a collection, in order: those given on the command line or
// in a list of names separated by zero bytes, and with -r the MIDI files beneath each directory
// given, walked one directory at a time in the byte order of their paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One directory of the walk, its entries read whole and sorted. A subdirectory's entry ends in
// '/', a byte no entry name holds, so that plain byte order puts it where its paths sort.
struct WalkLevel {
  std::vector<std::string> entries;
  std::size_t next = 0;        // the entry to give next
  std::size_t pathLength = 0;  // bytes of NameSource::walkPath naming this directory, its '/' last
};

struct NameSource {
  // Set by the caller before the first nextName:
  char** paths = nullptr;  // names from the command line
  int pathCount = 0;
  bool recursive = false;  // -r: a name given that is a readable directory stands for the MIDI
                           // files beneath it
  bool archives = false;   // -z: archives found beneath a directory are given too
  int listFd = -1;  // --files0-from: names separated by zero bytes, already opened by the caller
                    // (may be 0 = stdin); -1 for none. When listFd >= 0 the command-line paths
                    // are not used.

  int nextPath = 0;             // the command-line name to give next
  std::vector<WalkLevel> walk;  // the directories being walked, innermost last
  std::string walkPath;         // the path of the innermost one and '/', then the entry last met
  std::string listBytes;        // read from the list; names before listOffset are given out
  std::size_t listOffset = 0;   // where the next name of the list starts in listBytes
  std::size_t listScanned = 0;  // bytes from listOffset known to hold no zero byte
  bool listEnded = false;       // the list's read gave 0: its end
  bool waitingOnList = false;   // the last nextName gave WAIT
  uint64_t produced = 0;        // names given out so far
  int listError = 0;            // errno of the read that failed, with NameStatus::LIST_ERROR
};

enum class NameStatus {
  NAME,        // name holds the next name
  WAIT,        // the list has no whole name yet and no bytes ready: poll listFd for POLLIN
  END,         // every name is out
  LIST_ERROR,  // reading the list failed (listError); given again by every later call
};

struct Name {
  std::string path;
  bool found = false;  // met by the walk beneath a directory, not given
};

// The next name: the walk of a directory first, then the next name given. With recursive, a name
// given that stats as a directory and can be opened and read is walked; every other name given
// is given as it is, whatever it is. name is left as it was unless NAME is given.
NameStatus nextName(NameSource& source, Name& name);

// True while the next name waits on the list's bytes: the caller polls listFd for POLLIN then.
bool waitsOnList(const NameSource& source);
