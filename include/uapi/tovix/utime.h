// utime's pair of times, in seconds.
#pragma once

struct utimbuf {
    int actime;
    int modtime;
};

static_assert(sizeof(struct utimbuf) == 8);
