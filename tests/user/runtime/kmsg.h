// The kernel log as the test programs search it: a reader placed at the
// log's end, then asked whether a record logged since holds a text.
// Records read stay read, so ask for messages in the order they are
// logged.
#pragma once

#include "ulib.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>

namespace kmsg {

inline long &reader()
{
    static long fd = -1;
    return fd;
}

inline void mark()
{
    if (reader() < 0)
        reader() = sys_open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    sys(__NR_lseek, reader(), 0, 2 /* SEEK_END */);
}

// Whether a record since the mark holds `needle` (a reader that fell
// behind the log skips what was overwritten).
inline bool find(const char *needle)
{
    char rec[1024];
    size_t len = strlen(needle);
    long n;
    while ((n = sys_read((int)reader(), rec, sizeof(rec) - 1)) > 0 || n == -EPIPE) {
        if (n < 0)
            continue;
        for (long i = 0; i + (long)len <= n; i++)
            if (memcmp(rec + i, needle, len) == 0)
                return true;
    }
    return false;
}

} // namespace kmsg
