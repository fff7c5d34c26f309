// What the Ostrand area programs share: the policy files of securityfs,
// the records the module leaves in the kernel log, and the confined copy
// of a program that makes the requests.
//
// An area program runs unconfined (PID 1 and its children are): it copies
// itself to the path its profile is named after, runs that copy for each
// case ("op NAME [ARG...]"), and reads the copy's result from its exit
// status and its record from /dev/kmsg.  A copy run with "report" writes
// what it sees of its own confinement to descriptor 3.
#pragma once

#include "../runtime/ulib.h"

#include <initializer_list>

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/resource.h>

namespace oz {

constexpr const char *fsdir = "/sys/kernel/security/ostrand/";
constexpr const char *params = "/sys/module/ostrand/parameters/";
constexpr const char *blobs = "/etc/ostrand/"; // compiled profiles (load/ at boot, aux/ on demand)

// A copy killed by a signal reports as this (no errno comes near it).
constexpr long killed = 1000;

inline char *path_in(char *out, size_t size, const char *dir, const char *name)
{
    return join_into(out, size, dir, name);
}

// The whole of a file (not NUL-terminated binary data); its length or the
// open's error.
inline long read_bytes(const char *path, char *buf, size_t size)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long len = 0;
    for (long n; len < (long)size && (n = sys_read((int)fd, buf + len, size - len)) > 0;)
        len += n;
    sys_close((int)fd);
    return len;
}

// One write of len bytes at position 0 of a policy file (".load",
// ".replace", ".remove"): the write's result, or the open's error.
inline long policy_write(const char *file, const void *data, size_t len)
{
    char path[128];
    long fd = sys_open(path_in(path, sizeof path, fsdir, file), O_WRONLY);
    if (fd < 0)
        return fd;
    long rc = sys_write((int)fd, data, len);
    sys_close((int)fd);
    return rc;
}

// The compiled profile /etc/ostrand/<which> written to a policy file.
inline long policy_file(const char *iface, const char *which)
{
    static char blob[1 << 16];
    char path[128];
    long len = read_bytes(path_in(path, sizeof path, blobs, which), blob, sizeof blob);
    if (len < 0)
        return len;
    long rc = policy_write(iface, blob, len);
    return rc == len ? 0 : (rc < 0 ? rc : -EIO);
}

inline long remove_profile(const char *name) { return policy_write(".remove", name, strlen(name)); }

// A string's length where a table needs it as a constant.
constexpr long length(const char *s)
{
    long n = 0;
    while (s[n])
        n++;
    return n;
}

// A module parameter: writes and reads as text.
inline long param_set(const char *name, const char *value)
{
    char path[128];
    return write_text_file(path_in(path, sizeof path, params, name), value);
}

// A file's text into out (read to its end: a seq_file hands out a record
// per read); its length, or the error of open or read.
inline long text_of(const char *path, char *out, size_t size)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long len = 0, n = 0;
    while (len + 1 < (long)size && (n = sys_read((int)fd, out + len, size - 1 - len)) > 0)
        len += n;
    out[len] = '\0';
    sys_close((int)fd);
    return n < 0 ? n : len;
}

inline long copy_file(const char *src, const char *dst, int mode = 0755)
{
    long in = sys_open(src, O_RDONLY);
    if (in < 0)
        return in;
    sys_unlink(dst);
    long out = sys_open(dst, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (out < 0) {
        sys_close((int)in);
        return out;
    }
    static char buf[16384];
    long rc = 0;
    for (long n; (n = sys_read((int)in, buf, sizeof buf)) > 0;)
        if (sys_write((int)out, buf, n) != n) {
            rc = -EIO;
            break;
        }
    sys_close((int)in);
    sys_close((int)out);
    return rc;
}

// Each directory on the way to path's last component.
inline void make_dirs(const char *path)
{
    char buf[256];
    size_t n = strlen(path);
    if (n >= sizeof buf)
        return;
    memcpy(buf, path, n + 1);
    for (size_t i = 1; i < n; i++)
        if (buf[i] == '/') {
            buf[i] = '\0';
            sys_mkdir(buf, 0755);
            buf[i] = '/';
        }
}

// This program copied to dst (directories made on the way).
inline long place_copy(const char *dst)
{
    make_dirs(dst);
    return copy_file(start_info.argv[0], dst);
}

// ---- records in the kernel log

inline long &log_fd()
{
    static long fd = -1;
    return fd;
}

// Forgets the records logged so far.
// The "profiles" listing after a newline of its own, so that every line,
// the first too, is found as "\nNAME (MODE)\n"; the listing's length or
// the error.
inline long listing(char *out, size_t size)
{
    char path[128];
    out[0] = '\n';
    return text_of(join_into(path, sizeof path, fsdir, "profiles"), out + 1, size - 1);
}

inline void mark()
{
    if (log_fd() < 0)
        log_fd() = sys_open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    sys(__NR_lseek, log_fd(), 0, 2 /* SEEK_END */);
}

inline bool holds_all(const char *rec, const char *const *fields)
{
    for (const char *const *f = fields; *f; f++)
        if (!contains(rec, *f))
            return false;
    return true;
}

// The next record since the mark (NUL-terminated into out); false at the
// log's end.  A reader that fell behind skips what was overwritten.
inline bool next_record(char *out, size_t size)
{
    for (;;) {
        long n = sys_read((int)log_fd(), out, size - 1);
        if (n == -EPIPE)
            continue;
        if (n <= 0)
            return false;
        out[n] = '\0';
        return true;
    }
}

// The number of records since the mark that hold every field of the
// nullptr-terminated list (the records read stay read); the last of them
// into last when given.
inline int count_records(const char *const *fields, char *last = nullptr, size_t size = 0)
{
    static char rec[2048];
    int n = 0;
    while (next_record(rec, sizeof rec))
        if (holds_all(rec, fields)) {
            n++;
            if (last)
                join_into(last, size, rec);
        }
    return n;
}

// Whether one record since the mark holds every field; prints the fields
// when none does.
inline bool find_record(const char *const *fields, char *found = nullptr, size_t size = 0)
{
    static char rec[2048], near[2048];
    near[0] = '\0';
    while (next_record(rec, sizeof rec)) {
        if (holds_all(rec, fields)) {
            if (found)
                join_into(found, size, rec);
            return true;
        }
        // The last record sharing the first two fields, to show.
        if (fields[0] && contains(rec, fields[0]) && (!fields[1] || contains(rec, fields[1])))
            join_into(near, sizeof near, rec);
    }
    print("no record with:");
    for (const char *const *f = fields; *f; f++) {
        print(" ");
        print(*f);
    }
    print("\n");
    if (near[0]) {
        print("  nearest: ");
        print(near);
        print("\n");
    }
    return false;
}

// ---- the confined copy

// Runs path with argv (nullptr-terminated, argv[0] included) in a child
// whose descriptor 3 is out_fd (when not negative); its result: 0 or a
// negative errno from its exit code, killed when a signal ended it.
inline long run_copy(const char *path, const char *const *argv, int out_fd = -1)
{
    long pid = sys_fork();
    if (pid == 0) {
        if (out_fd >= 0 && out_fd != 3)
            sys(__NR_dup2, out_fd, 3);
        const char *const envp[] = {"HOME=/", nullptr};
        long rc = sys_execve(path, argv, envp);
        sys_exit((int)(-rc & 0xff));
    }
    int status = reap(pid);
    if (status < 0)
        return killed + 1;
    if (!exited(status))
        return (status & 0x7f) == SIGKILL ? killed : killed + (status & 0x7f);
    return -(long)exit_code(status);
}

// What a copy run with "report" writes to descriptor 3: its attr/current
// text, "|", whether the exec was secure, "|", its hard and soft nofile
// limits.
inline int report_main()
{
    char text[512];
    char cur[256];
    long n = text_of("/proc/self/attr/current", cur, sizeof cur);
    if (n < 0)
        join_into(cur, sizeof cur, "error");
    rlimit lim = {};
    sys(__NR_getrlimit, RLIMIT_NOFILE, L(&lim));
    char sec[16], hard[16], soft[16];
    utoa(getauxval(23 /* AT_SECURE */), sec);
    utoa(lim.rlim_max, hard);
    utoa(lim.rlim_cur, soft);
    char lims[40];
    join_into(lims, sizeof lims, hard, " ", soft);
    join_into(text, sizeof text, cur, "|", sec, "|", lims);
    sys_write(3, text, strlen(text));
    return 0;
}

// Runs a copy that reports (or runs path directly when it is no copy of
// ours): its result, and its report in out.
inline long run_report(const char *path, const char *const *argv, char *out, size_t size)
{
    int fds[2];
    out[0] = '\0';
    if (sys(__NR_pipe, L(fds)) < 0)
        return -EIO;
    long rc = run_copy(path, argv, fds[1]);
    sys_close(fds[1]);
    long len = 0;
    for (long n; len + 1 < (long)size && (n = sys_read(fds[0], out + len, size - 1 - len)) > 0;)
        len += n;
    out[len] = '\0';
    sys_close(fds[0]);
    return rc;
}

// Prints a mismatch of a case's result.
inline bool expect(const char *what, long got, long want)
{
    if (got == want)
        return true;
    print(what);
    print_num(": got", got);
    print_num("  want", want);
    return false;
}

inline bool expect_text(const char *what, const char *got, const char *want)
{
    if (streq(got, want))
        return true;
    print(what);
    print(": got '");
    print(got);
    print("' want '");
    print(want);
    print("'\n");
    return false;
}

// ---- an area's table of operations

// One operation the confined copy makes, with what must come of it.
struct op_case {
    const char *name;
    const char *copy;       // which confined copy makes it
    long (*op)();           // in the copy: 0 or a negative errno
    long rc;                // the copy's result
    const char *fields[9];  // the fields of its one record; none: no record naming `copy`
    void (*prep)() = nullptr;    // in the area program, before
    void (*cleanup)() = nullptr; // and after
};

// Runs one case; true when it behaved.
inline bool run_op_case(const op_case &c)
{
    print("  ");
    print(c.name);
    print("\n");
    if (c.prep)
        c.prep();
    mark();
    const char *const argv[] = {c.copy, "op", c.name, nullptr};
    long rc = run_copy(c.copy, argv);
    if (c.cleanup)
        c.cleanup();
    bool ok = expect(c.name, rc, c.rc);
    if (c.fields[0]) {
        ok = find_record(c.fields) && ok;
    } else {
        char prof[160];
        join_into(prof, sizeof prof, "profile=\"", c.copy, "\"");
        const char *any[] = {"ostrand=", prof, nullptr};
        if (count_records(any) != 0) {
            print("  unexpected record\n");
            ok = false;
        }
    }
    return ok;
}

// The copy's side: runs the operation argv[2] names; nullptr when none.
inline const op_case *find_op(const op_case *table, int count, const char *name)
{
    for (int i = 0; i < count; i++)
        if (streq(table[i].name, name))
            return &table[i];
    return nullptr;
}

// main() of an area program whose copies run operations of `table`:
// "op NAME" runs one in the copy, "report" reports, anything else runs
// the program's own cases.
[[noreturn]] inline void area_main(const char *program, const op_case *table, int count, const user_case *cases,
                                   int ncases, int argc, char **argv)
{
    if (argc >= 3 && streq(argv[1], "op")) {
        const op_case *c = find_op(table, count, argv[2]);
        if (!c)
            sys_exit(255);
        long rc = c->op();
        sys_exit(rc < 0 ? (int)(-rc & 0xff) : 0);
    }
    if (argc >= 2 && streq(argv[1], "report"))
        sys_exit(report_main());
    char *one[] = {argv[0], nullptr};
    run_cases(program, cases, ncases, 1, one);
}

// Every case of the table, each one reported; 0 when all behaved.
inline int run_table(const op_case *table, int count)
{
    int failed = 0;
    for (int i = 0; i < count; i++)
        if (!run_op_case(table[i]) && !failed)
            failed = i + 1;
    if (failed)
        print_num("first failing row", failed);
    return failed;
}

} // namespace oz
