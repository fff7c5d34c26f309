// One controller's hierarchy for a test program: mounted on a directory by
// the first case that asks (the mount outlives the case), and the paths
// below it.
#pragma once

#include "runtime/ulib.h"

#include <initializer_list>

// Whether the hierarchy of `opts` is on `dir`, mounting it unless it
// already is.
inline bool cgroup_mounted(const char *dir, const char *opts)
{
    char tasks[128];
    size_t n = strlen(dir);
    memcpy(tasks, dir, n);
    memcpy(tasks + n, "/tasks", 7);
    long fd = sys_open(tasks, O_RDONLY);
    if (fd >= 0) {
        sys_close((int)fd);
        return true;
    }
    sys_mkdir(dir, 0755);
    return sys(__NR_mount, L("cgroup"), L(dir), L("cgroup"), 0, L(opts)) == 0;
}

// root/dir/file (file may be empty), in a buffer the next call reuses.
inline const char *cgroup_file(const char *root, const char *dir, const char *file)
{
    static char p[256];
    size_t n = 0;
    for (const char *part : {root, "/", dir, "/", file})
        for (const char *s = part; *s && n < sizeof p - 1; s++)
            p[n++] = *s;
    p[n] = 0;
    return p;
}

// dir + "/" + rel, in one of four buffers used in turn (so that a call may
// take a few of them as arguments).
inline const char *cgroup_path(const char *dir, const char *rel)
{
    static char bufs[4][128];
    static int next;
    char *b = bufs[next++ % 4];
    size_t n = strlen(dir);
    memcpy(b, dir, n);
    b[n] = '/';
    memcpy(b + n + 1, rel, strlen(rel) + 1);
    return b;
}
