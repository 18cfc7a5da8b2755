// src/collection/long_path.h: opens a path of any length. A path of PATH_MAX bytes or more, which
// open(2) refuses whole, is opened piece by piece, each piece relative to the directory before it.
#pragma once

#include <string>

// Opens path as open(2) does with flags (no O_CREAT: no file is made here) and gives the
// descriptor, or -1 with errno set. A path of PATH_MAX bytes or more is cut at '/' into pieces
// shorter than PATH_MAX; each leading piece must name a directory. At most two descriptors are
// held at a time; only the one given back stays open.
int openLongPath(const std::string& path, int flags);
