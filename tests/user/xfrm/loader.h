// The module loader side of the IPsec user programs: each program is also
// the loader the kernel runs ("modprobe -q -- NAME"), which appends NAME to
// /tmp/modreq and answers that there is no such module, so that a case
// sees exactly which modules it asked for.
#pragma once

#include "../runtime/ulib.h"

#include <uapi/tovix/fcntl.h>

namespace xfrm_loader {

inline const char *const REQ_LOG = "/tmp/modreq";

[[noreturn]] inline void record_module_request(const char *name)
{
    long fd = sys_open(REQ_LOG, O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd >= 0) {
        sys_write((int)fd, name, strlen(name));
        sys_write((int)fd, "\n", 1);
        sys_close((int)fd);
    }
    sys_exit(1);
}

// Called first in main: answers the kernel's request when called as loader.
inline void answer_if_loader(int argc, char **argv)
{
    if (argc == 4 && streq(argv[1], "-q") && streq(argv[2], "--"))
        record_module_request(argv[3]);
}

// This program as the loader, earlier requests forgotten.
inline bool become_loader(const char *self)
{
    sys_unlink(REQ_LOG);
    return write_text_file("/proc/sys/kernel/modprobe", self) > 0;
}

// What the loader was asked for since, one name a line.
inline const char *requests()
{
    static char buf[256];
    if (read_file(REQ_LOG, buf, sizeof(buf)) < 0)
        buf[0] = 0;
    return buf;
}

} // namespace xfrm_loader
