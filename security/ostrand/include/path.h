// Ostrand's names of objects: a (mount, dentry) pair turned into the text
// the file rules match.
//
// Names are built from the last component towards the root, at the end of
// a buffer that starts at 256 bytes and doubles up to "ostrand.path_max";
// the buffer belongs to the caller afterwards (kfree) and the name points
// into it.  A deleted or disconnected object still gets its name on
// -ENOENT or -EACCES, so that records can show it; a disconnected name
// loses its leading "/" so that no rule for absolute paths can match it.
#pragma once

#include <tovix/types.h>

#include "ostrand.h"

struct path;

// Policy bits come from a profile's path_flags, the rest from callers.
// (PATH_MEDIATE_DELETED, 0x10000, lives in ostrand.h beside the profile
// flag of the same bit.)
constexpr u32 PATH_IS_DIR = 0x1;
constexpr u32 PATH_CONNECT_PATH = 0x4;
constexpr u32 PATH_CHROOT_REL = 0x8;
constexpr u32 PATH_CHROOT_NSCONNECT = 0x10;
constexpr u32 PATH_DELEGATE_DELETED = 0x8000;

// The first buffer tried; most names fit it.
constexpr int OZR_PATH_BUFFER_MIN = 256;

extern "C" {
// 0 or a negative error.  On success and on -ENOENT / -EACCES `*buffer`
// and `*name` are set (the caller frees `*buffer`); otherwise both are
// NULL.  `info` may be NULL; on an error it receives a fixed text.
int ozr_path_name(const struct path *path, int flags, char **buffer, const char **name,
                  const char **info);
}
