// setovixfs under the test policy (t_stx_init loaded it): every file with
// its mode and number, the simple files' write rules, the transaction
// files answering on the same descriptor, booleans and their commit, the
// status page and the policy image mapped read-only, the AVC files, and
// the notifications an unprivileged listener receives when enforcing
// switches and booleans are committed.  The test types are in
// policy/setovix/test/avcfs.tp.
#include "../genl_client.h"
#include "../runtime/ulib.h"
#include "stxp.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/unistd.h>

namespace {

#define FS "/sys/fs/setovix/"

constexpr unsigned long INITCON = 0x01000000, BOOLS = 0x02000000, CLASSES = 0x04000000, CAPS = 0x08000000;

// An MLS policy ("stx_mls=1") gives every context the level ":s0".
bool mls() { return getenv("stx_mls") != nullptr; }

// The context text with each '@' replaced by the policy's level (nothing
// without MLS).  Four results may be in use at once.
const char *C(const char *tmpl)
{
    static char bufs[4][512];
    static int next;
    char *out = bufs[next++ % 4];
    size_t n = 0;
    for (const char *p = tmpl; *p && n + 4 < sizeof bufs[0]; p++) {
        if (*p != '@') {
            out[n++] = *p;
        } else if (mls()) {
            memcpy(out + n, ":s0", 3);
            n += 3;
        }
    }
    out[n] = '\0';
    return out;
}

// A context reply's length: the text and its NUL.
long reply_len(const char *tmpl) { return (long)strlen(C(tmpl)) + 1; }

long do_stat(const char *path, struct stat *st) { return sys(__NR_newstat, L(path), L(st)); }
long pwrite(int fd, const void *buf, size_t n, long pos) { return sys(__NR_pwrite64, fd, L(buf), (long)n, pos, 0); }

bool file_is(const char *path, const char *want)
{
    char buf[256];
    long n = read_file(path, buf, sizeof buf);
    if (n < 0 || !streq(buf, want)) {
        print(path);
        print(": got '");
        print(n < 0 ? "(error)" : buf);
        print("'\n");
        return false;
    }
    return true;
}

// One transaction: the reply of `request` read back on the same
// descriptor (NULs included), or -errno of the write.
long transact(const char *file, const char *request, size_t len, char *reply, size_t size)
{
    long fd = sys_open(file, O_RDWR);
    if (fd < 0)
        return fd;
    long n = sys_write((int)fd, request, len);
    if (n >= 0) {
        if (n != (long)len)
            n = -1000;
        else
            n = sys_read((int)fd, reply, size);
    }
    sys_close((int)fd);
    return n;
}

long transact(const char *file, const char *request, char *reply, size_t size)
{
    return transact(file, request, strlen(request), reply, size);
}

// The mode the boot asked for ("enforcing=", named again in
// "stx_boot_enforcing="), then permissive for the other cases.
int case_boot_mode()
{
    const char *want = getenv("stx_boot_enforcing");
    CHECK(file_is(FS "enforce", want ? want : "0"));
    CHECK(write_text_file(FS "enforce", "0") == 1);
    return 0;
}

int case_files()
{
    static const struct {
        const char *path;
        unsigned mode;
        unsigned long ino;
    } files[] = {
        {FS "load", S_IFREG | 0600, 3},
        {FS "enforce", S_IFREG | 0644, 4},
        {FS "context", S_IFREG | 0666, 5},
        {FS "access", S_IFREG | 0666, 6},
        {FS "create", S_IFREG | 0666, 7},
        {FS "relabel", S_IFREG | 0666, 8},
        {FS "user", S_IFREG | 0666, 9},
        {FS "policyvers", S_IFREG | 0444, 10},
        {FS "commit_pending_bools", S_IFREG | 0200, 11},
        {FS "mls", S_IFREG | 0444, 12},
        {FS "disable", S_IFREG | 0200, 13},
        {FS "member", S_IFREG | 0666, 14},
        {FS "checkreqprot", S_IFREG | 0644, 15},
        {FS "reject_unknown", S_IFREG | 0444, 17},
        {FS "deny_unknown", S_IFREG | 0444, 18},
        {FS "status", S_IFREG | 0444, 19},
        {FS "policy", S_IFREG | 0444, 20},
        {FS "booleans", S_IFDIR | 0555, 0},
        {FS "avc", S_IFDIR | 0555, 0},
        {FS "initial_contexts", S_IFDIR | 0555, 0},
        {FS "class", S_IFDIR | 0555, 0},
        {FS "policy_capabilities", S_IFDIR | 0555, 0},
        {FS "avc/cache_threshold", S_IFREG | 0644, 0},
        {FS "avc/hash_stats", S_IFREG | 0444, 0},
        {FS "avc/cache_stats", S_IFREG | 0444, 0},
        {FS "initial_contexts/kernel", S_IFREG | 0444, INITCON | 1},
        {FS "initial_contexts/devnull", S_IFREG | 0444, INITCON | 27},
        {FS "booleans/stx_bool", S_IFREG | 0644, 0},
        {FS "class/file", S_IFDIR | 0555, 0},
        {FS "class/file/index", S_IFREG | 0444, CLASSES | (6 * 33)},
        {FS "class/file/perms/read", S_IFREG | 0444, CLASSES | (6 * 33 + 2)},
        {FS "class/dir/perms/search", S_IFREG | 0444, 0},
        {FS "policy_capabilities/open_perms", S_IFREG | 0444, CAPS | 1},
        {FS "policy_capabilities/always_check_network", S_IFREG | 0444, CAPS | 3},
    };
    for (const auto &f : files) {
        struct stat st = {};
        long rc = do_stat(f.path, &st);
        if (rc || st.st_mode != f.mode || (f.ino && st.st_ino != f.ino)) {
            print(f.path);
            print_num(" stat", rc);
            print_num("  mode", st.st_mode);
            print_num("  ino", st.st_ino);
            CHECK(false);
        }
        // Directories and the AVC files are numbered above the fixed files.
        if (!f.ino)
            CHECK(st.st_ino > 20);
    }
    struct stat st = {};
    CHECK(do_stat(FS "booleans/stx_bool", &st) == 0 && (st.st_ino & ~0xffffffUL) == BOOLS);
    CHECK(do_stat(FS "null", &st) == 0 && st.st_mode == (S_IFCHR | 0666));
    // Two links plus one per subdirectory.
    CHECK(do_stat(FS "class/file", &st) == 0 && st.st_nlink == 3);
    CHECK(do_stat(FS "booleans", &st) == 0 && st.st_nlink == 2);
    return 0;
}

int case_simple_files()
{
    CHECK(file_is(FS "policyvers", "29"));
    CHECK(file_is(FS "mls", mls() ? "1" : "0"));
    CHECK(file_is(FS "deny_unknown", "1"));
    CHECK(file_is(FS "reject_unknown", "0"));
    CHECK(file_is(FS "class/file/index", "6"));
    CHECK(file_is(FS "class/file/perms/read", "2"));
    CHECK(file_is(FS "class/dir/perms/search", "24"));
    CHECK(file_is(FS "policy_capabilities/open_perms", "1"));
    CHECK(file_is(FS "policy_capabilities/always_check_network", "0"));
    char buf[128];
    CHECK(read_file(FS "initial_contexts/kernel", buf, sizeof buf) == reply_len("system_u:system_r:kernel_t@") &&
          streq(buf, C("system_u:system_r:kernel_t@")));
    CHECK(read_file(FS "initial_contexts/devnull", buf, sizeof buf) == reply_len("system_u:object_r:null_device_t@") &&
          streq(buf, C("system_u:object_r:null_device_t@")));

    // The write rules, by file and data: errors, or the byte count.
    static const struct {
        const char *file;
        const char *data;
        long pos;
        long rc;
        const char *after; // the file's text afterwards, or null
    } writes[] = {
        {FS "enforce", "1", 5, -EINVAL, "0"},
        {FS "enforce", "0", 0, 1, "0"},          // the current value: no check, no change
        {FS "enforce", "x", 0, -EINVAL, "0"},
        {FS "checkreqprot", "0", 0, 1, "0"},
        {FS "checkreqprot", "7", 0, 1, "1"},
        {FS "checkreqprot", "1", 3, -EINVAL, "1"},
        {FS "disable", "1", 0, -EINVAL, nullptr},
        {FS "avc/cache_threshold", "600", 0, 3, "600"},
        {FS "avc/cache_threshold", "-", 0, -EINVAL, "600"},
        {FS "avc/cache_threshold", "512", 0, 3, "512"},
        {FS "commit_pending_bools", "0", 0, 1, nullptr},
    };
    for (const auto &w : writes) {
        long fd = sys_open(w.file, O_WRONLY);
        CHECK(fd >= 0);
        long rc = pwrite((int)fd, w.data, strlen(w.data), w.pos);
        sys_close((int)fd);
        if (rc != w.rc) {
            print(w.file);
            print_num(" write", rc);
        }
        CHECK(rc == w.rc);
        if (w.after)
            CHECK(file_is(w.file, w.after));
    }
    // A page or more is refused before anything is read.
    static char big[4096];
    memset(big, '1', sizeof big);
    long fd = sys_open(FS "enforce", O_WRONLY);
    CHECK(fd >= 0 && sys_write((int)fd, big, sizeof big) == -ENOMEM);
    sys_close((int)fd);
    // The current value is written back as given.
    CHECK(write_text_file(FS "enforce", "2") == 1);
    CHECK(file_is(FS "enforce", "2"));
    CHECK(write_text_file(FS "enforce", "0") == 1);
    CHECK(file_is(FS "enforce", "0"));
    return 0;
}

int case_transactions()
{
    char r[4096];
    // "context": the canonical context with its NUL.
    CHECK(transact(FS "context", C("system_u:object_r:tmp_t@"), r, sizeof r) == reply_len("system_u:object_r:tmp_t@") &&
          streq(r, C("system_u:object_r:tmp_t@")));
    CHECK(transact(FS "context", C("system_u:object_r:no_such_t@"), r, sizeof r) == -EINVAL);
    // "access": allowed, all, auditallow, auditdeny, sequence, flags.
    long n = transact(FS "access", C("system_u:system_r:stx_src_t@ system_u:object_r:stx_tgt_t@ 6"), r, sizeof r);
    CHECK(n > 0);
    r[n] = '\0';
    CHECK(starts_with(r, "12 ffffffff 10 fffffffb "));
    CHECK(transact(FS "access", C("system_u:system_r:stx_src_t@ system_u:object_r:stx_tgt_t@"), r, sizeof r) ==
          -EINVAL);
    // "create", "relabel", "member": the computed context.
    static const struct {
        const char *file;
        const char *request;
        bool ok;
        const char *reply; // or the error
    } rows[] = {
#define PAIR "system_u:system_r:stx_src_t@ system_u:object_r:stx_tgt_t@ 6"
        {FS "create", PAIR, true, "system_u:object_r:stx_new_t@"},
        {FS "create", PAIR " a+b%2Fc", true, "system_u:object_r:stx_name_t@"},
        {FS "create", PAIR " other", true, "system_u:object_r:stx_new_t@"},
        {FS "create", PAIR " a%zz", false, nullptr},
        {FS "relabel", PAIR, true, "system_u:object_r:stx_changed_t@"},
        {FS "member", PAIR, true, "system_u:object_r:stx_member_t@"},
#undef PAIR
        {FS "member", "system_u:system_r:stx_src_t@", false, nullptr},
    };
    for (const auto &row : rows) {
        n = transact(row.file, C(row.request), r, sizeof r);
        // A reply is the context with its NUL.
        long want = row.ok ? (long)strlen(C(row.reply)) + 1 : -EINVAL;
        if (n != want || (row.ok && !streq(r, C(row.reply)))) {
            print(row.request);
            print_num(" ->", n);
            CHECK(false);
        }
    }
    // "user": the count, then each reachable context, each with its NUL.
    n = transact(FS "user", C("system_u:system_r:kernel_t@ system_u"), r, sizeof r);
    CHECK(n > 2);
    long count = 0;
    const char *p = r;
    while (*p >= '0' && *p <= '9')
        count = count * 10 + (*p++ - '0');
    CHECK(*p == '\0' && count > 0);
    long seen = 0;
    for (p++; p < r + n; p += strlen(p) + 1, seen++)
        CHECK(starts_with(p, "system_u:system_r:"));
    CHECK(seen == count);

    // One write per descriptor; at most 4091 bytes; no operation behind
    // the other files.
    long fd = sys_open(FS "context", O_RDWR);
    CHECK(fd >= 0);
    const char *req = C("system_u:object_r:tmp_t@");
    long req_len = (long)strlen(req);
    CHECK(sys_write((int)fd, req, (size_t)req_len) == req_len);
    CHECK(sys_write((int)fd, req, (size_t)req_len) == -EBUSY);
    sys_close((int)fd);
    static char big[4092];
    memset(big, 'a', sizeof big);
    CHECK(transact(FS "context", big, sizeof big, r, sizeof r) == -EFBIG);
    return 0;
}

// Booleans: pending until committed; a listener without privilege hears
// the commit (17) and the enforcing switch (16).
int listener(long ready_fd)
{
    if (sys(__NR_setgid, 1000) || sys(__NR_setuid, 1000))
        return 50;
    long fd = nl_open(NETLINK_SETOVIX, 1);
    char one = 1;
    sys_write((int)ready_fd, &one, 1);
    if (fd < 0)
        return 51;
    static const struct {
        u16 type;
        bool any_payload;
        u32 payload;
    } expect[] = {{17, true, 0}, {16, false, 1}, {16, false, 0}};
    for (const auto &e : expect) {
        unsigned char buf[64];
        long n = sc(SYS_RECV, fd, L(buf), sizeof buf, 0);
        const nlmsghdr *h = reinterpret_cast<const nlmsghdr *>(buf);
        u32 payload;
        memcpy(&payload, buf + 16, 4);
        if (n != 20 || h->nlmsg_len != 20 || h->nlmsg_type != e.type || h->nlmsg_flags || h->nlmsg_seq ||
            h->nlmsg_pid) {
            print_num("listener: length", n);
            print_num("listener: type", h->nlmsg_type);
            return 52;
        }
        if (!e.any_payload && payload != e.payload)
            return 53;
    }
    return 0;
}

struct status_page {
    u32 version, sequence, enforcing, policyload, deny_unknown;
};

int case_booleans_and_notifications()
{
    int pipefd[2];
    CHECK(sys(__NR_pipe, L(pipefd)) == 0);
    long pid = spawn(listener, pipefd[1]);
    CHECK(pid > 0);
    char c;
    CHECK(sys_read(pipefd[0], &c, 1) == 1);

    long sfd = sys_open(FS "status", O_RDONLY);
    CHECK(sfd >= 0);
    auto *st = static_cast<const volatile status_page *>(sys_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)sfd));
    CHECK((long)st > 0 || (long)st < -4096);
    u32 seq0 = st->sequence, load0 = st->policyload;
    CHECK(st->version == 1 && seq0 % 2 == 0 && st->enforcing == 0);

    CHECK(file_is(FS "booleans/stx_bool", "0 0"));
    CHECK(write_text_file(FS "booleans/stx_bool", "5") == 1);
    CHECK(file_is(FS "booleans/stx_bool", "0 1"));
    char r[128];
    long before = transact(FS "access", C("system_u:system_r:stx_src_t@ system_u:object_r:stx_tgt_t@ 13"), r, sizeof r);
    CHECK(before > 0 && starts_with(r, "0 "));
    CHECK(write_text_file(FS "commit_pending_bools", "1") == 1);
    CHECK(file_is(FS "booleans/stx_bool", "1 1"));
    // The committed boolean opens its rule: fifo_file read.
    CHECK(transact(FS "access", C("system_u:system_r:stx_src_t@ system_u:object_r:stx_tgt_t@ 13"), r, sizeof r) > 0);
    CHECK(starts_with(r, "2 "));
    // The page carries the commit's sequence number, the one decisions
    // now report (the fifth field of "access").
    const char *p = r;
    for (int field = 0; field < 4 && *p; p++)
        field += *p == ' ';
    u32 seqno = 0;
    while (*p >= '0' && *p <= '9')
        seqno = seqno * 10 + (u32)(*p++ - '0');
    CHECK(st->policyload == seqno && seqno != load0);

    CHECK(write_text_file(FS "enforce", "1") == 1);
    CHECK(st->enforcing == 1 && st->sequence > seq0 && st->sequence % 2 == 0);
    CHECK(write_text_file(FS "enforce", "0") == 1);
    CHECK(st->enforcing == 0);
    int status = reap(pid);
    CHECK(exited_with(status, 0));

    // Back as the policy had it, for the other cases.
    CHECK(write_text_file(FS "booleans/stx_bool", "0") == 1 && write_text_file(FS "commit_pending_bools", "1") == 1);

    // The status page: 20 bytes to read; one read-only page to map.
    char raw[64];
    CHECK(sys_read((int)sfd, raw, sizeof raw) == 20);
    // Writable needs a descriptor open for writing (root may open it so).
    long wfd = sys_open(FS "status", O_RDWR);
    CHECK(wfd >= 0);
    static const struct {
        size_t len;
        int prot;
        long pgoff;
        long rc;
    } maps[] = {{8192, PROT_READ, 0, -EIO}, {4096, PROT_READ, 1, -EIO}, {4096, PROT_READ | PROT_WRITE, 0, -EPERM}};
    for (const auto &m : maps) {
        void *p = sys_mmap(nullptr, m.len, m.prot, MAP_SHARED, (int)wfd, m.pgoff);
        if ((long)p != m.rc)
            print_num("status mmap", (long)p);
        CHECK((long)p == m.rc);
    }
    sys_close((int)wfd);
    // Mapped read-only, the page cannot be made writable either.
    CHECK(sys(__NR_mprotect, L(st), 4096, PROT_READ | PROT_WRITE) == -EACCES);
    sys_close((int)sfd);
    return 0;
}

int case_policy_image()
{
    long fd = sys_open(FS "policy", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(sys_open(FS "policy", O_RDONLY) == -EBUSY);
    struct stat st = {};
    CHECK(sys(__NR_newfstat, fd, L(&st)) == 0 && st.st_size > 8);
    static char image[1 << 20];
    long len = 0;
    for (long n; (n = sys_read((int)fd, image + len, sizeof image - len)) > 0;)
        len += n;
    if (len != (long)st.st_size) {
        print_num("read", len);
        print_num("size", st.st_size);
    }
    CHECK(len == (long)st.st_size);
    u32 magic;
    memcpy(&magic, image, 4);
    CHECK(magic == 0xf97cff8c);
    // Mapped privately it reads the same; shared it may not be written.
    void *p = sys_mmap(nullptr, (size_t)len, PROT_READ, MAP_PRIVATE, (int)fd);
    CHECK((long)p > 0 || (long)p < -4096);
    CHECK(memcmp(p, image, (size_t)len) == 0);
    sys_munmap(p, (size_t)len);
    CHECK((long)sys_mmap(nullptr, (size_t)len, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd) == -EACCES);
    sys_close((int)fd);
    // Closed, it opens again; and the image loads back as it is.
    fd = sys_open(FS "policy", O_RDONLY);
    CHECK(fd >= 0);
    sys_close((int)fd);
    long lfd = sys_open(FS "load", O_WRONLY);
    CHECK(lfd >= 0);
    CHECK(pwrite((int)lfd, image, (size_t)len, 1) == -EINVAL);
    CHECK(sys_write((int)lfd, image, (size_t)len) == len);
    // A cut image is refused and the policy in force stays, booleans and
    // all; more than 64 MiB is refused before anything is read.
    CHECK(sys_write((int)lfd, image, (size_t)len / 2) == -EINVAL);
    constexpr size_t too_big = (64u << 20) + 1;
    void *huge = sys_mmap(nullptr, too_big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK((long)huge > 0 || (long)huge < -4096);
    CHECK(sys_write((int)lfd, huge, too_big) == -EFBIG);
    sys_munmap(huge, too_big);
    sys_close((int)lfd);
    CHECK(file_is(FS "booleans/stx_bool", "0 0"));
    CHECK(file_is(FS "class/file/index", "6"));
    return 0;
}


// The whole image at `path` into "load": the write's result.
long load_file(const char *path)
{
    static char image[1 << 20];
    long len = read_file(path, image, sizeof image);
    if (len <= 0)
        return len < 0 ? len : -1000;
    long fd = sys_open(FS "load", O_WRONLY);
    if (fd < 0)
        return fd;
    long rc = sys_write((int)fd, image, (size_t)len);
    sys_close((int)fd);
    return rc == len ? 0 : rc;
}

// A boolean file opened before a load that dropped the boolean answers
// -EINVAL; the directories follow the policy in force, and the test
// policy's contexts come back with it.
int case_bool_after_reload()
{
    const char *policy = getenv("stx_policy");
    long fd = sys_open(FS "booleans/stx_bool", O_RDWR);
    CHECK(fd >= 0);
    char buf[16];
    CHECK(sys_read((int)fd, buf, sizeof buf) == 3);
    CHECK(load_file("/etc/setovix/base.pol") == 0);
    CHECK(pwrite((int)fd, "1", 1, 0) == -EINVAL);
    CHECK(sys(__NR_pread64, fd, L(buf), sizeof buf, 0, 0) == -EINVAL);
    struct stat st;
    CHECK(do_stat(FS "booleans/stx_bool", &st) == -ENOENT);
    CHECK(do_stat(FS "class/file/perms/read", &st) == 0);
    char r[128];
    CHECK(transact(FS "context", C("system_u:object_r:stx_tgt_t@"), r, sizeof r) == -EINVAL);
    CHECK(load_file(policy ? policy : "/etc/setovix/test.pol") == 0);
    // Back under the same index and name: the old descriptor reads again.
    CHECK(sys(__NR_pread64, fd, L(buf), sizeof buf, 0, 0) == 3);
    sys_close((int)fd);
    CHECK(transact(FS "context", C("system_u:object_r:stx_tgt_t@"), r, sizeof r) ==
          reply_len("system_u:object_r:stx_tgt_t@"));
    return 0;
}

int case_avc_files()
{
    char buf[4096];
    CHECK(read_file(FS "avc/hash_stats", buf, sizeof buf) > 0);
    CHECK(starts_with(buf, "entries: ") && contains(buf, "\nbuckets used: ") && contains(buf, "/512\nlongest chain: "));
    long n = read_file(FS "avc/cache_stats", buf, sizeof buf);
    CHECK(n > 0 && starts_with(buf, "lookups hits misses allocations reclaims frees\n"));
    int lines = 0;
    for (const char *p = buf; *p; p++)
        lines += *p == '\n';
    CHECK(lines >= 2);
    return 0;
}

// A query stx_src_t (entered in a child) has no permission for, by mode: refused and recorded
// each time when enforcing, answered and recorded once when permissive.
int query_context(void *)
{
    const char *domain = C("system_u:system_r:stx_src_t@");
    if (stxp::write_exact("/proc/self/attr/current", domain, strlen(domain)) < 0)
        return 250;
    char r[64];
    long n = transact(FS "context", C("system_u:object_r:tmp_t@"), r, sizeof r);
    return n == reply_len("system_u:object_r:tmp_t@") ? 0 : n == -EACCES ? 13 : 99;
}

int case_enforcing_switch()
{
    static const struct {
        int enforce;
        int code;
        int records;
        const char *permissive;
    } rows[] = {{0, 0, 1, "permissive=1"}, {1, 13, 2, "permissive=0"}, {0, 0, 1, "permissive=1"}};
    for (const auto &row : rows) {
        CHECK(stxp::set_enforcing(row.enforce) == 0);
        stxp::mark();
        for (int i = 0; i < 2; i++)
            CHECK(exited_with(in_child(query_context, nullptr), row.code));
        const char *needles[] = {"avc:  denied  { check_context } for ", "scontext=system_u:system_r:stx_src_t",
                                 C("tcontext=system_u:object_r:security_t@ tclass=security"), row.permissive, nullptr};
        int records = stxp::count(needles);
        if (records != row.records)
            print(stxp::collected());
        CHECK(records == row.records);
    }
    return 0;
}

} // namespace

CASES({"boot_mode", case_boot_mode}, {"files", case_files}, {"simple_files", case_simple_files},
      {"transactions", case_transactions}, {"booleans_and_notifications", case_booleans_and_notifications},
      {"policy_image", case_policy_image}, {"bool_after_reload", case_bool_after_reload},
      {"avc_files", case_avc_files}, {"enforcing_switch", case_enforcing_switch})
