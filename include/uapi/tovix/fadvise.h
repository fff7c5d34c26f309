// Access advice for fadvise64 / fadvise64_64.
#pragma once

#define POSIX_FADV_NORMAL 0     // no advice: the device's readahead
#define POSIX_FADV_RANDOM 1     // no readahead
#define POSIX_FADV_SEQUENTIAL 2 // twice the device's readahead
#define POSIX_FADV_WILLNEED 3   // read the range in now
#define POSIX_FADV_NOREUSE 4    // accepted, no effect
#define POSIX_FADV_DONTNEED 5   // write the range out and drop it from the cache
