// SETovix file checks from user space.  PID 1 (the unconfined kernel_t)
// builds a fresh tmpfs fixture of labelled files on /tmp/stxfs for every
// operation, then runs the operation in a child that execs this program
// again and so enters the confined stxfs_t (the binary is relabelled to
// stxfs_exec_t, policy/setovix/test/fs.tp).  Each refusal is checked for
// its error and its one "avc:  denied" record in the kernel log (its rate
// limit switched off, so no record of a burst is dropped); in permissive mode the
// same operations answer 0, recorded once and then not again.  Then the
// label cases: new files by type and file-name transition, the stored
// label, relabel checks, an invalid context with and without CAP_MAC_ADMIN,
// removal of the label, the name list, and mount options in /proc/mounts.
#include "../runtime/ulib.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/flock.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/personality.h>
#include <uapi/tovix/unistd.h>

namespace {

constexpr const char *SELF = "/bin/t_stx_files";
constexpr const char *DIR = "/tmp/stxfs";
constexpr const char *LABEL = "security.setovix";

long setlabel(const char *path, const char *ctx)
{
    return sys(__NR_setxattr, L(path), L(LABEL), L(ctx), (long)strlen(ctx), 0);
}

long getlabel(const char *path, char *buf, size_t len)
{
    return sys(__NR_getxattr, L(path), L(LABEL), L(buf), (long)len);
}

char *ctx_of(const char *type)
{
    static char buf[4][96];
    static int next;
    char *b = buf[next++ % 4];
    const char *prefix = "system_u:object_r:";
    size_t n = strlen(prefix), m = strlen(type);
    memcpy(b, prefix, n);
    memcpy(b + n, type, m + 1);
    return b;
}

const char *path_of(const char *name)
{
    static char buf[4][96];
    static int next;
    char *b = buf[next++ % 4];
    size_t n = strlen(DIR), m = strlen(name);
    memcpy(b, DIR, n);
    b[n] = '/';
    memcpy(b + n + 1, name, m + 1);
    return b;
}

// ---- The fixture: a new tmpfs with its files and their types.

struct fixture_entry {
    const char *name;
    bool dir;
    const char *type;
};

const fixture_entry fixture[] = {
    {"noread", false, "stxfs_noread_t"}, {"ro", false, "stxfs_ro_t"},       {"app", false, "stxfs_app_t"},
    {"rw", false, "stxfs_rw_t"},         {"keep", false, "stxfs_keep_t"},   {"noopen", false, "stxfs_noopen_t"},
    {"a", false, "stxfs_a_t"},           {"c", false, "stxfs_c_t"},         {"keepdir", true, "stxfs_keepdir_t"},
    {"nodir", true, "stxfs_nodir_t"},    {"nolock", false, "stxfs_nolock_t"}, {"setfl", false, "stxfs_setfl_t"},
    {"noopen2", false, "stxfs_noopen2_t"}, {"probe", false, "stxfs_probe_t"},  {"quiet", false, "stxfs_quiet_t"},
    {"noexec", false, "stxfs_noexec_t"},
};

bool build_fixture_once();

bool build_fixture()
{
    if (build_fixture_once())
        return true;
    print("t_stx_files: the fixture cannot be built\n");
    return false;
}

bool build_fixture_once()
{
    sys(__NR_umount, L(DIR), 0);
    if (sys(__NR_mount, L("tmpfs"), L(DIR), L("tmpfs"), 0, 0) != 0)
        return false;
    if (setlabel(DIR, ctx_of("stxfs_dir_t")) != 0)
        return false;
    for (const auto &f : fixture) {
        const char *p = path_of(f.name);
        if (f.dir) {
            if (sys_mkdir(p, 0777) != 0)
                return false;
        } else {
            long fd = sys_open(p, O_CREAT | O_RDWR, 0666);
            if (fd < 0)
                return false;
            sys_write((int)fd, "0123456789abcdef", 16);
            sys_close((int)fd);
        }
        if (setlabel(p, ctx_of(f.type)) != 0) {
            print("t_stx_files: cannot label ");
            print(p);
            print("\n");
            return false;
        }
    }
    return true;
}

// ---- Audit records, from the kernel log (no audit daemon runs).

// The log's rate limit off: every record of a burst is printed.
bool unlimited_log() { return write_text_file("/proc/sys/kernel/printk_ratelimit", "0") >= 0; }

// The log lines since the last call, each NUL-terminated, one after the
// other (read and cleared in one call, so no line falls between); returns
// the text's end.
char records[1 << 17];

char *drain_records()
{
    long n = sys(__NR_syslog, 4, L(records), sizeof records - 1); // read and clear
    if (n <= 0)
        return records;
    records[n] = '\0';
    for (long i = 0; i < n; i++)
        if (records[i] == '\n')
            records[i] = '\0';
    return records + n + 1;
}

// How many records hold every one of the strings (null ends the list).
int count_records(const char *end, const char *const *needles)
{
    int count = 0;
    for (const char *r = records; r < end; r += strlen(r) + 1) {
        bool all = true;
        for (const char *const *n = needles; *n && all; n++)
            all = contains(r, *n);
        count += all;
    }
    return count;
}

void show_denials(const char *end)
{
    for (const char *r = records; r < end; r += strlen(r) + 1) {
        if (contains(r, "stxfs_t")) {
            print("  record: ");
            print(r);
            print("\n");
        }
    }
}

bool set_enforce(int on)
{
    return write_text_file("/sys/fs/setovix/enforce", on ? "1" : "0") >= 0;
}

// ---- The operations, run in stxfs_t: 0 or the negative error.

// Descriptors an operation talks to PID 1 through (run_op's `midway`).
constexpr int TO_PARENT = 10, FROM_PARENT = 11;

long op_open(const char *name, int flags) { return sys_open(path_of(name), flags); }

long open_close(const char *name, int flags)
{
    long fd = op_open(name, flags);
    if (fd >= 0)
        sys_close((int)fd);
    return fd < 0 ? fd : 0;
}

long with_fd(const char *name, int flags, long (*fn)(long fd))
{
    long fd = op_open(name, flags);
    if (fd < 0)
        return -1000 + fd;
    long rc = fn(fd);
    sys_close((int)fd);
    return rc;
}

long op_read() { return open_close("noread", O_RDONLY); }
long op_write() { return open_close("ro", O_WRONLY); }
long op_append_open() { return open_close("app", O_WRONLY | O_APPEND); }
long op_append_as_write() { return open_close("app", O_WRONLY); }
long op_setfl()
{
    return with_fd("setfl", O_WRONLY | O_APPEND, [](long fd) { return sys(__NR_fcntl64, fd, F_SETFL, 0); });
}
long op_create() { return open_close("nodir/new", O_CREAT | O_WRONLY); }
long op_link() { return sys(__NR_link, L(path_of("keep")), L(path_of("keeplink"))); }
long op_unlink() { return sys_unlink(path_of("keep")); }
long op_rename() { return sys(__NR_rename, L(path_of("keep")), L(path_of("kept"))); }
long op_rmdir() { return sys(__NR_rmdir, L(path_of("keepdir"))); }
long op_chmod() { return sys_chmod(path_of("ro"), 0600); }
long op_truncate() { return sys(__NR_truncate, L(path_of("noopen")), 0); }
long op_open_perm() { return open_close("noopen2", O_RDONLY); }
// access(2): refused and recorded, unless a dontaudit rule on audit_access
// silences the probe.
long op_access() { return sys(__NR_access, L(path_of("probe")), R_OK); }
long op_access_quiet() { return sys(__NR_access, L(path_of("quiet")), R_OK); }
long op_ioctl_getattr()
{
    return with_fd("ro", O_RDONLY, [](long fd) {
        int n = 0;
        return sys(__NR_ioctl, fd, FIONREAD, L(&n));
    });
}
long op_ioctl_other()
{
    return with_fd("ro", O_RDONLY, [](long fd) {
        char termios[64];
        long rc = sys(__NR_ioctl, fd, 0x5401, L(termios)); // a terminal request
        return rc == -ENOTTY ? 0 : rc;
    });
}
long op_flock()
{
    return with_fd("ro", O_RDONLY, [](long fd) { return sys(__NR_flock, fd, LOCK_SH); });
}
long op_getlk()
{
    return with_fd("nolock", O_RDONLY, [](long fd) {
        struct flock fl = {};
        fl.l_type = F_RDLCK;
        return sys(__NR_fcntl64, fd, F_GETLK, L(&fl));
    });
}
long op_execmem()
{
    void *p = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS);
    long rc = (long)p;
    if (rc < 0 && rc > -4096)
        return rc;
    sys_munmap(p, 4096);
    return 0;
}
long op_execheap()
{
    long start = sys(__NR_brk, 0);
    if (sys(__NR_brk, start + 8192) < start + 8192)
        return -1000;
    long page = (start + 4095) & ~4095L;
    return sys(__NR_mprotect, page, 4096, PROT_READ | PROT_WRITE | PROT_EXEC);
}
long op_execstack()
{
    volatile char here = 0;
    long page = L(&here) & ~4095L;
    return sys(__NR_mprotect, page, 4096, PROT_READ | PROT_WRITE | PROT_EXEC);
}
long op_execmod()
{
    return with_fd("rw", O_RDWR, [](long fd) {
        void *p = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, (int)fd, 0);
        long a = (long)p;
        if (a < 0 && a > -4096)
            return -1000 + a;
        static_cast<volatile char *>(p)[0] = 'x'; // the private copy of the page
        long rc = sys(__NR_mprotect, a, 4096, PROT_READ | PROT_EXEC);
        sys_munmap(p, 4096);
        return rc;
    });
}
// Reads through a descriptor opened before PID 1 relabels its file: the
// open's check no longer holds, so the read is checked again.
long op_read_after_relabel()
{
    long fd = op_open("rw", O_RDONLY);
    if (fd < 0)
        return -1000 + fd;
    char c;
    long rc = sys_read((int)fd, &c, 1);
    sys_write(TO_PARENT, "o", 1);
    sys_read(FROM_PARENT, &c, 1);
    if (rc == 1)
        rc = sys_read((int)fd, &c, 1);
    sys_close((int)fd);
    return rc == 1 ? 0 : rc;
}

// A read-only mapping the kernel makes executable (READ_IMPLIES_EXEC).
long op_mmap_implied_exec()
{
    if (sys_personality(READ_IMPLIES_EXEC) < 0)
        return -1000;
    return with_fd("noexec", O_RDONLY, [](long fd) {
        void *p = sys_mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, (int)fd, 0);
        long a = (long)p;
        if (a < 0 && a > -4096)
            return a;
        sys_munmap(p, 4096);
        return 0L;
    });
}
long op_relabelto() { return setlabel(path_of("a"), ctx_of("stxfs_b_t")); }
long op_relabelfrom() { return setlabel(path_of("c"), ctx_of("stxfs_a_t")); }
long op_relabel_ok() { return setlabel(path_of("a"), ctx_of("stxfs_rw_t")); }
long op_invalid_context() { return setlabel(path_of("rw"), "bogus_u:bad_r:none_t"); }
long op_create_new() { return open_close("newfile", O_CREAT | O_WRONLY); }
long op_create_named() { return open_close("special", O_CREAT | O_WRONLY); }

struct op {
    const char *name;
    long (*fn)();
    long rc;           // in enforcing mode
    const char *perm;  // the refused permission ("{ read }"), or null
    const char *tclass;
    int kind;
};
// Refusals are checked enforcing and permissive; allowed and unrecorded
// (silenced) operations in enforcing mode; the rest by the label cases.
enum { REFUSAL, ALLOWED, SILENCED, BY_LABEL_CASES };

const op ops[] = {
    {"read", op_read, -EACCES, "{ read }", "file", REFUSAL},
    {"write", op_write, -EACCES, "{ write }", "file", REFUSAL},
    {"append_open", op_append_open, 0, nullptr, nullptr, ALLOWED},
    {"append_as_write", op_append_as_write, -EACCES, "{ write }", "file", REFUSAL},
    {"setfl_drops_append", op_setfl, -EACCES, "{ write }", "file", REFUSAL},
    {"create", op_create, -EACCES, "{ add_name }", "dir", REFUSAL},
    {"link", op_link, -EACCES, "{ link }", "file", REFUSAL},
    {"unlink", op_unlink, -EACCES, "{ unlink }", "file", REFUSAL},
    {"rename", op_rename, -EACCES, "{ rename }", "file", REFUSAL},
    {"rmdir", op_rmdir, -EACCES, "{ rmdir }", "dir", REFUSAL},
    {"chmod", op_chmod, -EACCES, "{ setattr }", "file", REFUSAL},
    {"truncate_needs_open", op_truncate, -EACCES, "{ open }", "file", REFUSAL},
    {"open_perm", op_open_perm, -EACCES, "{ open }", "file", REFUSAL},
    {"access", op_access, -EACCES, "{ read }", "file", REFUSAL},
    {"access_silenced", op_access_quiet, -EACCES, "{ read }", "file", SILENCED},
    {"ioctl_getattr", op_ioctl_getattr, -EACCES, "{ getattr }", "file", REFUSAL},
    {"ioctl_other", op_ioctl_other, -EACCES, "{ ioctl }", "file", REFUSAL},
    {"flock", op_flock, -EACCES, "{ lock }", "file", REFUSAL},
    {"getlk", op_getlk, -EACCES, "{ lock }", "file", REFUSAL},
    {"execmem", op_execmem, -EACCES, "{ execmem }", "process", REFUSAL},
    {"execheap", op_execheap, -EACCES, "{ execheap }", "process", REFUSAL},
    {"execstack", op_execstack, -EACCES, "{ execstack }", "process", REFUSAL},
    {"execmod", op_execmod, -EACCES, "{ execmod }", "file", REFUSAL},
    {"relabelto", op_relabelto, -EACCES, "{ relabelto }", "file", REFUSAL},
    {"relabelfrom", op_relabelfrom, -EACCES, "{ relabelfrom }", "file", REFUSAL},
    {"relabel_ok", op_relabel_ok, 0, nullptr, nullptr, BY_LABEL_CASES},
    // Without CAP_MAC_ADMIN (which the permissive mode would grant).
    {"invalid_context", op_invalid_context, -EINVAL, nullptr, nullptr, BY_LABEL_CASES},
    {"create_new", op_create_new, 0, nullptr, nullptr, BY_LABEL_CASES},
    {"read_after_relabel", op_read_after_relabel, -EACCES, "{ read }", "file", BY_LABEL_CASES},
    {"mmap_implied_exec", op_mmap_implied_exec, -EACCES, "{ execute }", "file", BY_LABEL_CASES},
    {"create_named", op_create_named, 0, nullptr, nullptr, BY_LABEL_CASES},
};
const op *find_op(const char *name)
{
    for (const auto &o : ops)
        if (streq(o.name, name))
            return &o;
    return nullptr;
}

// Runs `o` in stxfs_t on a fresh fixture: the child's result (0 or a
// negative error; -2000 when the child did not report), records drained
// into `records`, *end set to their end.
long run_op(const op &o, char **end, bool (*midway)() = nullptr)
{
    if (!build_fixture())
        return -2001;
    int to_parent[2] = {-1, -1}, from_parent[2] = {-1, -1};
    if (midway && (sys(__NR_pipe, L(to_parent)) != 0 || sys(__NR_pipe, L(from_parent)) != 0))
        return -2003;
    drain_records();
    long pid = sys_fork();
    if (pid == 0) {
        if (midway) {
            sys(__NR_dup2, to_parent[1], TO_PARENT);
            sys(__NR_dup2, from_parent[0], FROM_PARENT);
        }
        const char *argv[] = {SELF, "op", o.name, nullptr};
        const char *envp[] = {nullptr};
        sys_execve(SELF, argv, envp);
        sys(__NR_exit, 127);
    }
    bool midway_ok = true;
    if (midway) {
        // The operation says when it is half done, does what PID 1 changed
        // meanwhile when told to go on.
        char c;
        midway_ok = sys_read(to_parent[0], &c, 1) == 1 && midway();
        sys_write(from_parent[1], "g", 1);
        for (int i = 0; i < 2; i++) {
            sys_close(to_parent[i]);
            sys_close(from_parent[i]);
        }
    }
    int status = 0;
    sys_wait4((int)pid, &status, 0);
    *end = drain_records();
    if (!exited(status) || !midway_ok)
        return -2000;
    int code = exit_code(status);
    // The child's code: 0, or the error number.
    return -code;
}

int check_op(const op &o, bool enforcing, int expect_records)
{
    char *end;
    long rc = run_op(o, &end);
    long want = enforcing ? o.rc : 0;
    int n = 0;
    if (o.perm) {
        const char *needles[] = {"type=1400 ", o.perm, "scontext=system_u:system_r:stxfs_t",
                                 enforcing ? "permissive=0" : "permissive=1", nullptr};
        char tclass[32] = "tclass=";
        memcpy(tclass + 7, o.tclass, strlen(o.tclass) + 1);
        const char *with_class[] = {needles[0], needles[1], needles[2], needles[3], tclass, nullptr};
        n = count_records(end, with_class);
    }
    bool ok = rc == want && (!o.perm || n == expect_records);
    if (!ok) {
        print("t_stx_files: ");
        print(o.name);
        print(enforcing ? " (enforcing)" : " (permissive)");
        print_num(" result", rc);
        print_num("  want", want);
        print_num("  matching records", n);
        print_num("  want", expect_records);
        show_denials(end);
    }
    return ok ? 0 : 1;
}

// ---- Label cases (in PID 1 unless said).

// Runs an operation that must succeed: 0, or 1 with the reason printed.
int run_allowed(const char *name)
{
    char *end;
    long rc = run_op(*find_op(name), &end);
    if (rc == 0)
        return 0;
    print("t_stx_files: ");
    print(name);
    print_num(" failed", rc);
    show_denials(end);
    return 1;
}

int label_of(const char *path, const char *want_type)
{
    char buf[128] = {};
    long n = getlabel(path, buf, sizeof buf - 1);
    const char *want = ctx_of(want_type);
    // The stored label ends with its NUL.
    bool ok = n == (long)strlen(want) + 1 && streq(buf, want);
    if (!ok) {
        print("t_stx_files: label of ");
        print(path);
        print(" is ");
        print(buf);
        print_num(" len", n);
    }
    return ok ? 0 : 1;
}

int labels_of_new_files()
{
    int fails = 0;
    // Created in stxfs_t: the type transition, and the one for the name.
    fails += run_allowed("create_new");
    fails += label_of(path_of("newfile"), "stxfs_new_t");
    fails += run_allowed("create_named");
    fails += label_of(path_of("special"), "stxfs_named_t");
    // Created by the unconfined domain: the directory's type.
    long fd = sys_open(path_of("plain"), O_CREAT | O_WRONLY, 0644);
    sys_close((int)fd);
    fails += label_of(path_of("plain"), "stxfs_dir_t");
    return fails;
}

int relabel_checks()
{
    int fails = 0;
    // The refusals are in the table; an allowed relabel takes effect.
    fails += run_allowed("relabel_ok");
    fails += label_of(path_of("a"), "stxfs_rw_t");
    fails += label_of(path_of("ro"), "stxfs_ro_t");
    return fails;
}

int invalid_contexts()
{
    int fails = 0;
    char *end;
    // Not a label administrator: refused, with the bad text in a 1401 record.
    long rc = run_op(*find_op("invalid_context"), &end);
    const char *text[] = {"type=1401 ", "op=setxattr invalid_context=\"bogus_u:bad_r:none_t\"", nullptr};
    int n = count_records(end, text);
    if (rc != -EINVAL || n != 1) {
        print_num("t_stx_files: invalid context refused with", rc);
        print_num("  1401 records", n);
        show_denials(end);
        fails++;
    }
    // The administrator stores the raw context and reads it back as it was
    // written (an unmapped context is kept as given, without a NUL added).
    if (!build_fixture())
        return fails + 1;
    const char *raw = "bogus_u:bad_r:none_t";
    rc = setlabel(path_of("rw"), raw);
    char buf[64] = {};
    long len = getlabel(path_of("rw"), buf, sizeof buf - 1);
    if (rc != 0 || len != (long)strlen(raw) || !streq(buf, raw)) {
        print_num("t_stx_files: raw context stored with", rc);
        print_num("  length", len);
        print("  reads back ");
        print(buf);
        print("\n");
        fails++;
    }
    return fails;
}

int remove_and_list()
{
    int fails = 0;
    if (!build_fixture())
        return 1;
    // A label can be changed, never removed, whoever asks.
    long rc = sys(__NR_removexattr, L(path_of("rw")), L(LABEL));
    if (rc != -EACCES) {
        print_num("t_stx_files: removexattr of the label", rc);
        fails++;
    }
    fails += label_of(path_of("rw"), "stxfs_rw_t");
    // A file system without a name list of its own lists the label only.
    const char *p = "/proc/self/status";
    char buf[64] = {};
    long need = sys(__NR_listxattr, L(p), 0, 0);
    long small = sys(__NR_listxattr, L(p), L(buf), 16);
    long got = sys(__NR_listxattr, L(p), L(buf), sizeof buf);
    if (need != 17 || small != -ERANGE || got != 17 || memcmp(buf, "security.setovix", 17) != 0) {
        print_num("t_stx_files: listxattr size", need);
        print_num("  into 16", small);
        print_num("  into 64", got);
        fails++;
    }
    return fails;
}

// The mount table line of `dir` holds `want` among its options.
int mount_shows(const char *dir, const char *want)
{
    static char text[16384];
    long n = read_file("/proc/mounts", text, sizeof text - 1);
    if (n <= 0)
        return 1;
    text[n] = '\0';
    for (char *line = text; *line;) {
        char *next = line;
        while (*next && *next != '\n')
            next++;
        if (*next)
            *next++ = '\0';
        // "device dir type options ..."
        const char *d = line;
        while (*d && *d != ' ')
            d++;
        if (*d == ' ' && starts_with(d + 1, dir) && d[1 + strlen(dir)] == ' ' && contains(line, want))
            return 0;
        line = next;
    }
    print("t_stx_files: /proc/mounts lacks ");
    print(want);
    print(" for ");
    print(dir);
    print("\n");
    return 1;
}

int mount_options()
{
    int fails = 0;
    const char *ctxdir = "/tmp/stxfs_ctx";
    sys_mkdir(ctxdir, 0755);
    char opts[128] = "context=";
    const char *a = ctx_of("stxfs_a_t");
    memcpy(opts + 8, a, strlen(a) + 1);
    long rc = sys(__NR_mount, L("tmpfs"), L(ctxdir), L("tmpfs"), 0, L(opts));
    if (rc != 0) {
        print_num("t_stx_files: mount -o context= failed", rc);
        return 1;
    }
    fails += mount_shows(ctxdir, ",context=system_u:object_r:stxfs_a_t");
    // Files of a context= mount all carry that context.
    char f[64] = "/tmp/stxfs_ctx/f";
    long fd = sys_open(f, O_CREAT | O_WRONLY, 0644);
    sys_close((int)fd);
    fails += label_of(f, "stxfs_a_t");
    sys(__NR_umount, L(ctxdir), 0);
    // A tmpfs labelled per file says so.
    if (!build_fixture())
        return fails + 1;
    fails += mount_shows(DIR, ",seclabel");
    return fails;
}

// A descriptor's reads trust its open only while the file keeps its label.
int reads_checked_again()
{
    const op &o = *find_op("read_after_relabel");
    char *end;
    long rc = run_op(o, &end, [] { return setlabel(path_of("rw"), ctx_of("stxfs_noread_t")) == 0; });
    const char *needles[] = {"type=1400 ", "{ read }", "scontext=system_u:system_r:stxfs_t",
                             "tcontext=system_u:object_r:stxfs_noread_t", nullptr};
    int n = count_records(end, needles);
    if (rc == -EACCES && n == 1)
        return 0;
    print_num("t_stx_files: read after the relabel", rc);
    print_num("  records", n);
    show_denials(end);
    return 1;
}

// Which protection a mapping is checked with: the one asked for
// ("checkreqprot" 1), or the one the kernel applies (0).
int checked_protection()
{
    int fails = 0;
    const op &o = *find_op("mmap_implied_exec");
    if (write_text_file("/sys/fs/setovix/checkreqprot", "0") < 0)
        return 1;
    fails += check_op(o, true, 1);
    write_text_file("/sys/fs/setovix/checkreqprot", "1");
    char *end;
    long rc = run_op(o, &end);
    if (rc != 0) {
        print_num("t_stx_files: a read-only mapping checked as asked for", rc);
        show_denials(end);
        fails++;
    }
    return fails;
}

int child_main(const char *name)
{
    const op *o = find_op(name);
    if (!o)
        return 201;
    long rc = o->fn();
    return rc == 0 ? 0 : rc < 0 && rc > -200 ? (int)-rc : 202;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc == 3 && streq(argv[1], "op"))
        return child_main(argv[2]);

    if (!unlimited_log() || sys_mkdir(DIR, 0755) != 0 || setlabel(SELF, ctx_of("stxfs_exec_t")) != 0) {
        print("t_stx_files: set-up failed\n");
        return 1;
    }
    int fails = 0;
    if (!set_enforce(1)) {
        print("t_stx_files: cannot switch to enforcing\n");
        fails++;
    }
    for (const auto &o : ops) {
        if (o.kind != BY_LABEL_CASES)
            fails += check_op(o, true, o.kind == SILENCED ? 0 : 1);
    }
    fails += labels_of_new_files();
    fails += relabel_checks();
    fails += invalid_contexts();
    fails += remove_and_list();
    fails += mount_options();
    fails += checked_protection();
    fails += reads_checked_again();

    // Permissive: the refusals answer 0, recorded the first time only.
    if (!set_enforce(0)) {
        print("t_stx_files: cannot switch to permissive\n");
        fails++;
    }
    for (const auto &o : ops) {
        if (o.kind != REFUSAL)
            continue;
        fails += check_op(o, false, 1);
        fails += check_op(o, false, 0);
    }
    set_enforce(1);
    sys(__NR_umount, L(DIR), 0);

    if (kernel_log_warned())
        fails++;
    print_num(fails ? "t_stx_files: FAIL" : "t_stx_files: PASS", fails);
    return fails ? 1 : 0;
}
