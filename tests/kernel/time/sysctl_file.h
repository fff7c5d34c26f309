// The kernel's sysctl files as a program sees them: a private mount of
// proc for the case's lifetime, and reads and writes of its
// /sys/kernel files through the system calls (PID 1 hands them kernel
// buffers under a raised address limit).
#pragma once

#include <tovix/errno.h>
#include <tovix/kstrtox.h>
#include <tovix/string.h>
#include <tovix/fs.h>
#include <uapi/tovix/fcntl.h>

#include "../fs/path_ops.h"

namespace ktest_util {

class proc_sys {
public:
    explicit proc_sys(const char *dir) : dir_(dir)
    {
        path_ops::kernel_ds_scope ds;
        made_ = path_ops::do_mkdir(dir_) == 0;
        mounted_ = made_ && path_ops::do_mount("proc", dir_, "proc", 0) == 0;
    }
    ~proc_sys()
    {
        path_ops::kernel_ds_scope ds;
        // Closed files are released late: let them go first.
        path_ops::settle();
        if (mounted_)
            path_ops::do_umount(dir_);
        if (made_)
            path_ops::do_rmdir(dir_);
    }
    proc_sys(const proc_sys &) = delete;
    proc_sys &operator=(const proc_sys &) = delete;
    bool ok() const { return mounted_; }

    // The write's result: the bytes taken, or the error.
    long write(const char *name, const char *text)
    {
        char path[96];
        full(path, sizeof(path), name);
        path_ops::kernel_ds_scope ds;
        long fd = sys_open(path, O_WRONLY, 0);
        if (fd < 0)
            return fd;
        long n = sys_write((unsigned int)fd, text, strlen(text));
        sys_close((unsigned int)fd);
        return n;
    }
    // The file's number, or `fallback` when it cannot be read.
    long read_long(const char *name, long fallback = -99999)
    {
        char path[96], buf[32];
        full(path, sizeof(path), name);
        path_ops::kernel_ds_scope ds;
        long fd = sys_open(path, O_RDONLY, 0);
        if (fd < 0)
            return fallback;
        long n = sys_read((unsigned int)fd, buf, sizeof(buf) - 1);
        sys_close((unsigned int)fd);
        if (n <= 0)
            return fallback;
        buf[n] = '\0';
        if (buf[n - 1] == '\n')
            buf[n - 1] = '\0';
        long v;
        return kstrtol(buf, 10, &v) ? fallback : v;
    }

private:
    void full(char *out, size_t size, const char *name)
    {
        size_t d = strlen(dir_);
        size_t k = strlen("/sys/kernel/");
        size_t m = strlen(name);
        if (d + k + m + 1 > size) {
            out[0] = '\0';
            return;
        }
        memcpy(out, dir_, d);
        memcpy(out + d, "/sys/kernel/", k);
        memcpy(out + d + k, name, m + 1);
    }

    const char *dir_;
    bool made_ = false;
    bool mounted_ = false;
};

// How many times `needle` occurs in `text`.
inline int count_of(const char *text, const char *needle)
{
    int n = 0;
    size_t len = strlen(needle);
    for (const char *p = strstr(text, needle); p; p = strstr(p + len, needle))
        n++;
    return n;
}

} // namespace ktest_util
