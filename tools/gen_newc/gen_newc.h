// The newc archive generator (a build-time host tool): turns a list of
// entries into an uncompressed cpio "newc" archive, with every entry's
// type, mode, owner and time taken from the list, so that no privilege
// and no file tree on the build machine is needed.  gen_newc_main.cpp is
// the command; the host tests call gen_newc directly.
#pragma once

#include <string>

// Builds the archive for the list file at `list_path` into `archive`.  On a
// bad line or an unreadable source, false with `error` saying which line and
// why; `archive` is then unspecified.
bool gen_newc(const std::string &list_path, std::string &archive, std::string &error);
