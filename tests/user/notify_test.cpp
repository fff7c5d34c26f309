// inotify as a program sees it: the records every file-system operation
// produces (mask, name, cookie, directory bit, in order), and the
// descriptor's own rules: record sizes, merging, watch updates, one-shot
// watches, small buffers, the queue limit, FIONREAD, /proc fdinfo, the
// per-user limits hit as an ordinary user, and bad arguments.
#include "runtime/ulib.h"

#include <uapi/tovix/inotify.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/stat.h>

namespace {

constexpr const char *ROOT = "/nt";
constexpr const char *D = "/nt/d";
constexpr const char *D2 = "/nt/d2";
constexpr const char *MNT = "/nt/m";

long init1(int flags) { return sys(__NR_inotify_init1, flags); }
long add_watch(long fd, const char *path, u32 mask) { return sys(__NR_inotify_add_watch, fd, L(path), (long)mask); }
long rm_watch(long fd, long wd) { return sys(__NR_inotify_rm_watch, fd, wd); }
long ioctl(long fd, unsigned cmd, void *arg) { return sys(__NR_ioctl, fd, (long)cmd, L(arg)); }
long mount(const char *src, const char *dst, const char *type)
{
    return sys(__NR_mount, L(src), L(dst), L(type), 0, 0);
}
long umount(const char *dst) { return sys(__NR_umount, L(dst), 0); }
long rename(const char *a, const char *b) { return sys(__NR_rename, L(a), L(b)); }
long link(const char *a, const char *b) { return sys(__NR_link, L(a), L(b)); }
long rmdir(const char *p) { return sys(__NR_rmdir, L(p)); }
long truncate(const char *p, long len) { return sys(__NR_truncate, L(p), len); }

long write_file(const char *path, const char *text)
{
    long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return fd;
    long n = sys_write((int)fd, text, strlen(text));
    sys_close((int)fd);
    return n;
}

void fresh_tree()
{
    sys_mkdir(ROOT, 0755);
    // Leftovers of an earlier case (each runs in a child of its own, on
    // the same root filesystem).
    static const char *const names[] = {"f", "g", "h", "sub", "sub2", "x"};
    static const char *const dirs[] = {D, D2};
    for (const char *dir : dirs) {
        char path[64];
        for (const char *n : names) {
            size_t dl = strlen(dir), nl = strlen(n);
            memcpy(path, dir, dl);
            path[dl] = '/';
            memcpy(path + dl + 1, n, nl + 1);
            sys_unlink(path);
            rmdir(path);
        }
        rmdir(dir);
        sys_mkdir(dir, 0755);
    }
}

alignas(4) char evbuf[4096];

struct rec {
    int wd;
    u32 mask;
    u32 cookie;
    const char *name; // "" without one
};

// Reads what is queued (non-blocking descriptor) into recs; the count.
int drain(long fd, rec *recs, int max)
{
    int n = 0;
    for (;;) {
        long got = sys_read((int)fd, evbuf, sizeof(evbuf));
        if (got <= 0)
            return n;
        for (long off = 0; off < got && n < max;) {
            auto *ev = reinterpret_cast<inotify_event *>(evbuf + off);
            recs[n].wd = ev->wd;
            recs[n].mask = ev->mask;
            recs[n].cookie = ev->cookie;
            recs[n].name = ev->len ? ev->name : "";
            n++;
            off += sizeof(inotify_event) + ev->len;
        }
        // Names point into evbuf: one buffer's worth is all a case needs.
        return n;
    }
}

// ---- VFS operations against the records they must produce

// Watches every case starts with: both directories, and the object the
// operation works on (W_OBJ), whose path the row names.
enum { W_D = 1, W_D2 = 2, W_OBJ = 3 };

struct want {
    int watch;    // W_*
    u32 mask;
    const char *name;
    int cookie;   // 0: none; n: the same nonzero value as others with n
};

struct vfs_row {
    const char *what;
    void (*setup)();
    const char *obj; // watched with IN_ALL_EVENTS, or null
    long (*op)();
    want wants[6];
};

void make_f() { write_file("/nt/d/f", "abc"); }
void make_sub() { sys_mkdir("/nt/d/sub", 0755); }
void none() {}

long op_create()
{
    long fd = sys_open("/nt/d/x", O_WRONLY | O_CREAT, 0644);
    return fd < 0 ? fd : sys_close((int)fd);
}
long op_mkdir() { return sys_mkdir("/nt/d/sub2", 0755); }
long op_symlink() { return sys(__NR_symlink, L("f"), L("/nt/d/g")); }
long op_mknod() { return sys(__NR_mknod, L("/nt/d/x"), S_IFIFO | 0644, 0); }
long op_link() { return link("/nt/d/f", "/nt/d/g"); }
long op_unlink() { return sys_unlink("/nt/d/f"); }
long op_rmdir() { return rmdir("/nt/d/sub"); }
long op_rename_within() { return rename("/nt/d/f", "/nt/d/h"); }
long op_rename_across() { return rename("/nt/d/f", "/nt/d2/f"); }
long op_rename_dir() { return rename("/nt/d/sub", "/nt/d2/sub"); }
long op_chmod() { return sys_chmod("/nt/d/f", 0600); }
long op_truncate() { return truncate("/nt/d/f", 1); }
long op_write()
{
    long fd = sys_open("/nt/d/f", O_WRONLY);
    if (fd < 0)
        return fd;
    long n = sys_write((int)fd, "z", 1);
    sys_close((int)fd);
    return n == 1 ? 0 : -1;
}
long op_read()
{
    long fd = sys_open("/nt/d/f", O_RDONLY);
    if (fd < 0)
        return fd;
    char c;
    long n = sys_read((int)fd, &c, 1);
    sys_close((int)fd);
    return n == 1 ? 0 : -1;
}

const vfs_row vfs_rows[] = {
    {"create", none, nullptr, op_create,
     {{W_D, IN_CREATE, "x", 0}, {W_D, IN_OPEN, "x", 0}, {W_D, IN_CLOSE_WRITE, "x", 0}}},
    {"mkdir", none, nullptr, op_mkdir, {{W_D, IN_CREATE | IN_ISDIR, "sub2", 0}}},
    {"symlink", none, nullptr, op_symlink, {{W_D, IN_CREATE, "g", 0}}},
    {"mknod", none, nullptr, op_mknod, {{W_D, IN_CREATE, "x", 0}}},
    {"link", make_f, "/nt/d/f", op_link, {{W_OBJ, IN_ATTRIB, "", 0}, {W_D, IN_CREATE, "g", 0}}},
    {"unlink", make_f, "/nt/d/f", op_unlink,
     {{W_OBJ, IN_ATTRIB, "", 0},
      {W_OBJ, IN_DELETE_SELF, "", 0},
      {W_OBJ, IN_IGNORED, "", 0},
      {W_D, IN_DELETE, "f", 0}}},
    {"rmdir", make_sub, "/nt/d/sub", op_rmdir,
     {{W_OBJ, IN_DELETE_SELF, "", 0}, {W_OBJ, IN_IGNORED, "", 0}, {W_D, IN_DELETE | IN_ISDIR, "sub", 0}}},
    {"rename within a directory", make_f, "/nt/d/f", op_rename_within,
     {{W_D, IN_MOVED_FROM, "f", 1}, {W_D, IN_MOVED_TO, "h", 1}, {W_OBJ, IN_MOVE_SELF, "", 0}}},
    {"rename across directories", make_f, "/nt/d/f", op_rename_across,
     {{W_D, IN_MOVED_FROM, "f", 1}, {W_D2, IN_MOVED_TO, "f", 1}, {W_OBJ, IN_MOVE_SELF, "", 0}}},
    {"rename a directory", make_sub, "/nt/d/sub", op_rename_dir,
     {{W_D, IN_MOVED_FROM | IN_ISDIR, "sub", 1},
      {W_D2, IN_MOVED_TO | IN_ISDIR, "sub", 1},
      {W_OBJ, IN_MOVE_SELF, "", 0}}},
    {"chmod", make_f, "/nt/d/f", op_chmod, {{W_D, IN_ATTRIB, "f", 0}, {W_OBJ, IN_ATTRIB, "", 0}}},
    {"truncate", make_f, "/nt/d/f", op_truncate, {{W_D, IN_MODIFY, "f", 0}, {W_OBJ, IN_MODIFY, "", 0}}},
    {"write and close", make_f, "/nt/d/f", op_write,
     {{W_D, IN_OPEN, "f", 0},
      {W_OBJ, IN_OPEN, "", 0},
      {W_D, IN_MODIFY, "f", 0},
      {W_OBJ, IN_MODIFY, "", 0},
      {W_D, IN_CLOSE_WRITE, "f", 0},
      {W_OBJ, IN_CLOSE_WRITE, "", 0}}},
    {"read and close", make_f, "/nt/d/f", op_read,
     {{W_D, IN_OPEN, "f", 0},
      {W_OBJ, IN_OPEN, "", 0},
      {W_D, IN_ACCESS, "f", 0},
      {W_OBJ, IN_ACCESS, "", 0},
      {W_D, IN_CLOSE_NOWRITE, "f", 0},
      {W_OBJ, IN_CLOSE_NOWRITE, "", 0}}},
};

int check_row(const vfs_row &row)
{
    fresh_tree();
    row.setup();
    long fd = init1(IN_NONBLOCK);
    if (fd < 0)
        return 2;
    long wds[4] = {0, add_watch(fd, D, IN_ALL_EVENTS), add_watch(fd, D2, IN_ALL_EVENTS),
                   row.obj ? add_watch(fd, row.obj, IN_ALL_EVENTS) : -1};
    if (wds[1] <= 0 || wds[2] <= 0 || (row.obj && wds[3] <= 0))
        return 3;
    if (row.op() != 0)
        return 4;
    rec got[16];
    int n = drain(fd, got, 16);
    int expected = 0;
    while (expected < 6 && row.wants[expected].watch)
        expected++;
    int bad = 0;
    if (n != expected)
        bad = 5;
    u32 cookies[4] = {};
    for (int i = 0; !bad && i < n; i++) {
        const want &w = row.wants[i];
        if (got[i].wd != wds[w.watch] || got[i].mask != w.mask || !streq(got[i].name, w.name))
            bad = 10 + i;
        else if (!w.cookie && got[i].cookie)
            bad = 20 + i;
        else if (w.cookie && (!got[i].cookie || (cookies[w.cookie] && cookies[w.cookie] != got[i].cookie)))
            bad = 30 + i;
        if (w.cookie)
            cookies[w.cookie] = got[i].cookie;
    }
    if (bad) {
        print("t_notify: ");
        print(row.what);
        print_num(": records", n);
        for (int i = 0; i < n; i++) {
            print_num("  wd", got[i].wd);
            print_num("  mask", (long)got[i].mask);
            print_num("  cookie", (long)got[i].cookie);
            print("  name ");
            print(got[i].name);
            print("\n");
        }
    }
    sys_close((int)fd);
    return bad;
}

int test_vfs_operations()
{
    for (const vfs_row &row : vfs_rows) {
        int bad = check_row(row);
        if (bad) {
            print_num("t_notify: failed row code", bad);
            CHECK(!bad);
        }
    }
    return 0;
}

// Unmounting tells every watch on the filesystem and ends it.
int test_unmount()
{
    fresh_tree();
    sys_mkdir(MNT, 0755);
    CHECK(mount("none", MNT, "tmpfs") == 0);
    CHECK(write_file("/nt/m/f", "x") == 1);
    long fd = init1(IN_NONBLOCK);
    CHECK(fd >= 0);
    long wd_root = add_watch(fd, MNT, IN_DELETE);
    long wd_f = add_watch(fd, "/nt/m/f", IN_ATTRIB);
    CHECK(wd_root > 0 && wd_f > 0);
    CHECK(umount(MNT) == 0);
    rec got[8];
    int n = drain(fd, got, 8);
    CHECK(n == 4);
    // Each watch hears UNMOUNT and then IGNORED; the inodes' order is the
    // superblock's.
    int unmount_seen = 0, ignored_seen = 0;
    for (int i = 0; i < n; i++) {
        CHECK(got[i].wd == wd_root || got[i].wd == wd_f);
        CHECK(got[i].mask == IN_UNMOUNT || got[i].mask == IN_IGNORED);
        if (got[i].mask == IN_UNMOUNT)
            unmount_seen |= 1 << got[i].wd;
        else {
            CHECK(unmount_seen & (1 << got[i].wd));
            ignored_seen |= 1 << got[i].wd;
        }
    }
    CHECK(ignored_seen == ((1 << wd_root) | (1 << wd_f)));
    CHECK(rm_watch(fd, wd_f) == -EINVAL);
    sys_close((int)fd);
    return 0;
}

// ---- the descriptor's own rules

// Records are 16 bytes plus the name padded with NULs to 16.
int test_record_lengths()
{
    fresh_tree();
    long fd = init1(IN_NONBLOCK);
    CHECK(fd >= 0);
    CHECK(add_watch(fd, D, IN_CREATE) == 1);
    static const struct {
        const char *name;
        u32 len;
    } rows[] = {{"/nt/d/a", 16},
                {"/nt/d/fifteen_chars_x", 16},
                {"/nt/d/sixteen_chars_xx", 32},
                {"/nt/d/thirty_one_chars_aaaaaaaaaaaaaa", 32},
                {"/nt/d/thirty_two_chars_aaaaaaaaaaaaaaa", 48}};
    for (const auto &r : rows) {
        CHECK(sys_mkdir(r.name, 0755) == 0);
        long n = sys_read((int)fd, evbuf, sizeof(evbuf));
        auto *ev = reinterpret_cast<inotify_event *>(evbuf);
        CHECK(n == (long)(16 + r.len));
        CHECK(ev->len == r.len);
        CHECK(streq(ev->name, r.name + 6));
        for (u32 i = strlen(ev->name); i < ev->len; i++)
            CHECK(ev->name[i] == 0);
        rmdir(r.name);
        sys_read((int)fd, evbuf, sizeof(evbuf)); // nothing: DELETE is not watched
    }
    sys_close((int)fd);
    return 0;
}

// Equal records back to back merge; with another between they do not.
int test_merge()
{
    fresh_tree();
    make_f();
    long fd = init1(IN_NONBLOCK);
    CHECK(fd >= 0);
    long wd = add_watch(fd, "/nt/d/f", IN_ATTRIB | IN_MODIFY);
    CHECK(wd == 1);
    CHECK(sys_chmod("/nt/d/f", 0600) == 0);
    CHECK(sys_chmod("/nt/d/f", 0644) == 0);
    rec got[8];
    CHECK(drain(fd, got, 8) == 1);
    CHECK(got[0].mask == IN_ATTRIB);
    CHECK(sys_chmod("/nt/d/f", 0600) == 0);
    CHECK(truncate("/nt/d/f", 0) == 0);
    CHECK(sys_chmod("/nt/d/f", 0644) == 0);
    CHECK(drain(fd, got, 8) == 3);
    CHECK(got[0].mask == IN_ATTRIB && got[1].mask == IN_MODIFY && got[2].mask == IN_ATTRIB);
    sys_close((int)fd);
    return 0;
}

// The mask of a watch in /proc/self/fdinfo ("mask:%x"), or -1.
long fdinfo_mask(long fd, long wd, char *line_out = nullptr)
{
    char path[40] = "/proc/self/fdinfo/";
    size_t p = strlen(path);
    if (fd >= 10)
        path[p++] = (char)('0' + fd / 10);
    path[p++] = (char)('0' + fd % 10);
    path[p] = 0;
    long f = sys_open(path, O_RDONLY);
    if (f < 0)
        return -1;
    static char text[1024];
    long n = sys_read((int)f, text, sizeof(text) - 1);
    sys_close((int)f);
    if (n <= 0)
        return -1;
    text[n] = 0;
    char key[20] = "inotify wd:";
    size_t k = strlen(key);
    key[k++] = (char)(wd < 10 ? '0' + wd : 'a' + wd - 10);
    key[k++] = ' ';
    key[k] = 0;
    for (char *s = text; *s; s++) {
        if (memcmp(s, key, k) != 0)
            continue;
        char *line_end = s;
        while (*line_end && *line_end != '\n')
            line_end++;
        if (line_out) {
            memcpy(line_out, s, line_end - s);
            line_out[line_end - s] = 0;
        }
        for (char *m = s; m < line_end; m++) {
            if (memcmp(m, " mask:", 6) != 0)
                continue;
            long v = 0;
            for (m += 6; (*m >= '0' && *m <= '9') || (*m >= 'a' && *m <= 'f'); m++)
                v = v * 16 + (*m <= '9' ? *m - '0' : *m - 'a' + 10);
            return v;
        }
    }
    return -1;
}


// A second add of the same inode answers the same wd and replaces the mask;
// IN_MASK_ADD adds to it.  Every watch also carries IGNORED, UNMOUNT and
// the children bit.
int test_watch_update_and_fdinfo()
{
    CHECK(proc_ready());
    fresh_tree();
    make_f();
    long fd = init1(IN_NONBLOCK);
    CHECK(fd >= 0);
    long wd = add_watch(fd, "/nt/d/f", IN_MODIFY);
    CHECK(wd > 0);
    char line[256];
    CHECK(fdinfo_mask(fd, wd, line) == 0x0800a002);
    CHECK(contains(line, "ignored_mask:0 fhandle-bytes:8 fhandle-type:1 f_handle:"));
    CHECK(add_watch(fd, "/nt/d/f", IN_ATTRIB) == wd);
    CHECK(fdinfo_mask(fd, wd) == 0x0800a004);
    CHECK(add_watch(fd, "/nt/d/f", IN_OPEN | IN_MASK_ADD) == wd);
    CHECK(fdinfo_mask(fd, wd) == 0x0800a024);
    // The replaced bit no longer reports.
    CHECK(truncate("/nt/d/f", 0) == 0);
    rec got[4];
    CHECK(drain(fd, got, 4) == 0);
    sys_close((int)fd);
    return 0;
}

// A one-shot watch gives one record, then IGNORED; its wd is gone, and
// the next add does not get it back at once.
int test_oneshot_and_rm_watch()
{
    fresh_tree();
    make_f();
    long fd = init1(IN_NONBLOCK);
    CHECK(fd >= 0);
    long wd = add_watch(fd, "/nt/d/f", IN_ATTRIB | IN_ONESHOT);
    CHECK(wd == 1);
    CHECK(sys_chmod("/nt/d/f", 0600) == 0);
    CHECK(sys_chmod("/nt/d/f", 0644) == 0);
    rec got[4];
    CHECK(drain(fd, got, 4) == 2);
    CHECK(got[0].wd == wd && got[0].mask == IN_ATTRIB);
    CHECK(got[1].wd == wd && got[1].mask == IN_IGNORED);
    CHECK(rm_watch(fd, wd) == -EINVAL);

    long wd2 = add_watch(fd, "/nt/d/f", IN_ATTRIB);
    CHECK(wd2 > 0 && wd2 != wd);
    CHECK(rm_watch(fd, wd2) == 0);
    CHECK(drain(fd, got, 4) == 1);
    CHECK(got[0].wd == wd2 && got[0].mask == IN_IGNORED);
    CHECK(rm_watch(fd, wd2) == -EINVAL);
    long wd3 = add_watch(fd, "/nt/d/f", IN_ATTRIB);
    CHECK(wd3 > 0 && wd3 != wd && wd3 != wd2);
    sys_close((int)fd);
    return 0;
}

// A buffer too small for the next record, nothing copied: -EINVAL; a
// buffer for two of three records gets the two.
int test_small_buffers_and_fionread()
{
    fresh_tree();
    long fd = init1(IN_NONBLOCK);
    CHECK(fd >= 0);
    int queued = -1;
    CHECK(ioctl(fd, FIONREAD, &queued) == 0);
    CHECK(queued == 0);
    CHECK(ioctl(fd, FIONREAD, (void *)0xC0000000) == -EFAULT);
    CHECK(ioctl(fd, 0x5401, &queued) == -ENOTTY);
    CHECK(add_watch(fd, D, IN_CREATE) == 1);
    CHECK(sys_mkdir("/nt/d/f", 0755) == 0);
    CHECK(sys_mkdir("/nt/d/g", 0755) == 0);
    CHECK(sys_mkdir("/nt/d/h", 0755) == 0);
    CHECK(ioctl(fd, FIONREAD, &queued) == 0);
    CHECK(queued == 3 * 32);
    CHECK(sys_read((int)fd, evbuf, 16) == -EINVAL);
    CHECK(sys_read((int)fd, evbuf, 2 * 32 + 31) == 2 * 32);
    CHECK(reinterpret_cast<inotify_event *>(evbuf + 32)->name[0] == 'g');
    CHECK(ioctl(fd, FIONREAD, &queued) == 0);
    CHECK(queued == 32);
    // A record area that faults loses that record.
    void *page = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK(page != MAP_FAILED);
    CHECK(sys_munmap(page, 4096) == 0);
    CHECK(sys_read((int)fd, page, 64) == -EFAULT);
    CHECK(sys_read((int)fd, evbuf, sizeof(evbuf)) == -EAGAIN);
    sys_close((int)fd);
    return 0;
}

long write_sysctl(const char *path, const char *value)
{
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long n = sys_write((int)fd, value, strlen(value));
    sys_close((int)fd);
    return n;
}

long read_sysctl(const char *path)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    char text[24] = {};
    long n = sys_read((int)fd, text, sizeof(text) - 1);
    sys_close((int)fd);
    if (n <= 0)
        return -1;
    long v = 0;
    for (char *p = text; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

constexpr const char *MAX_QUEUED = "/proc/sys/fs/inotify/max_queued_events";
constexpr const char *MAX_INSTANCES = "/proc/sys/fs/inotify/max_user_instances";
constexpr const char *MAX_WATCHES = "/proc/sys/fs/inotify/max_user_watches";

// With room for one record, the second becomes one overflow record and
// later ones are dropped until the queue is read.
int test_queue_limit()
{
    CHECK(proc_ready());
    CHECK(read_sysctl(MAX_QUEUED) == 16384);
    CHECK(read_sysctl(MAX_INSTANCES) == 128);
    CHECK(read_sysctl(MAX_WATCHES) == 8192);
    fresh_tree();
    CHECK(write_sysctl(MAX_QUEUED, "1\n") == 2);
    long fd = init1(IN_NONBLOCK);
    CHECK(write_sysctl(MAX_QUEUED, "16384\n") == 6);
    CHECK(fd >= 0);
    CHECK(add_watch(fd, D, IN_CREATE) == 1);
    CHECK(sys_mkdir("/nt/d/f", 0755) == 0);
    CHECK(sys_mkdir("/nt/d/g", 0755) == 0);
    CHECK(sys_mkdir("/nt/d/h", 0755) == 0);
    rec got[4];
    CHECK(drain(fd, got, 4) == 2);
    CHECK(got[0].wd == 1 && got[0].mask == (IN_CREATE | IN_ISDIR) && streq(got[0].name, "f"));
    CHECK(got[1].wd == -1 && got[1].mask == IN_Q_OVERFLOW && got[1].cookie == 0 && streq(got[1].name, ""));
    // Read: room again.
    CHECK(sys_mkdir("/nt/d/x", 0755) == 0);
    CHECK(drain(fd, got, 4) == 1);
    CHECK(streq(got[0].name, "x"));
    sys_close((int)fd);
    return 0;
}

// The per-user limits, hit by uid 1000 (root's own counts do not move).
int limits_as_user(void *)
{
    if (sys(__NR_setuid, 1000) != 0)
        return 90;
    long a = init1(0), b = init1(0);
    if (a < 0 || b < 0)
        return 91;
    if (init1(0) != -EMFILE)
        return 92;
    sys_close((int)b);
    // The closed instance's room is free again.
    b = init1(0);
    if (b < 0)
        return 93;
    if (add_watch(a, "/nt", IN_CREATE) != 1)
        return 94;
    if (add_watch(a, "/nt/d", IN_CREATE) != -ENOSPC)
        return 95;
    // Updating an existing watch takes no new room.
    if (add_watch(a, "/nt", IN_DELETE) != 1)
        return 96;
    if (rm_watch(a, 1) != 0 || add_watch(a, "/nt/d", IN_CREATE) <= 0)
        return 97;
    // A directory the user may not read cannot be watched.
    if (add_watch(a, "/nt/secret", IN_CREATE) != -EACCES)
        return 98;
    return 0;
}

int test_user_limits()
{
    CHECK(proc_ready());
    fresh_tree();
    rmdir("/nt/secret");
    CHECK(sys_mkdir("/nt/secret", 0700) == 0);
    CHECK(write_sysctl(MAX_INSTANCES, "2\n") == 2);
    CHECK(write_sysctl(MAX_WATCHES, "1\n") == 2);
    // Root's instances count for root alone. An earlier case's closed
    // instance that had watches keeps its count until the mark destroyer
    // has dropped the last mark after a grace period: wait that out.
    long r1 = -EMFILE, r2 = -EMFILE;
    for (int i = 0; i < 500 && (r1 == -EMFILE || r2 == -EMFILE); i++) {
        if (r1 == -EMFILE)
            r1 = init1(0);
        if (r1 >= 0 && r2 == -EMFILE)
            r2 = init1(0);
        if (r2 == -EMFILE)
            sys_nanosleep(0, 10 * 1000 * 1000);
    }
    int st = in_child(limits_as_user);
    CHECK(write_sysctl(MAX_INSTANCES, "128\n") == 4);
    CHECK(write_sysctl(MAX_WATCHES, "8192\n") == 5);
    CHECK(r1 >= 0 && r2 >= 0);
    CHECK(exited(st));
    CHECK(exit_code(st) == 0);
    CHECK(write_sysctl(MAX_WATCHES, "-1\n") == -EINVAL);
    return 0;
}

int test_bad_arguments()
{
    fresh_tree();
    CHECK(init1(1) == -EINVAL);
    CHECK(init1(O_APPEND) == -EINVAL);
    long fd = sys(__NR_inotify_init);
    CHECK(fd >= 0);
    CHECK(add_watch(fd, D, 0) == -EINVAL);
    CHECK(add_watch(fd, D, 0x00001000) == -EINVAL); // no bit add_watch knows
    CHECK(add_watch(99, D, IN_CREATE) == -EBADF);
    long file = sys_open("/nt", O_RDONLY);
    CHECK(add_watch(file, D, IN_CREATE) == -EINVAL);
    CHECK(rm_watch(file, 1) == -EINVAL);
    CHECK(rm_watch(99, 1) == -EBADF);
    CHECK(rm_watch(fd, 1) == -EINVAL);
    CHECK(add_watch(fd, (const char *)0xC0000000, IN_CREATE) == -EFAULT);
    CHECK(add_watch(fd, "/nt/nothing", IN_CREATE) == -ENOENT);
    make_f();
    CHECK(add_watch(fd, "/nt/d/f", IN_CREATE | IN_ONLYDIR) == -ENOTDIR);
    // Not opened by path: no seeking, no writing.
    CHECK(sys(__NR_lseek, fd, 0, 0) == -ESPIPE);
    CHECK(sys_write((int)fd, "x", 1) == -EBADF);
    sys_close((int)file);
    sys_close((int)fd);
    return 0;
}

// A directory watch with IN_EXCL_UNLINK no longer hears a child that was
// unlinked while open; without it, it does.
int test_excl_unlink()
{
    static const struct {
        u32 extra;
        int records;
    } rows[] = {{0, 1}, {IN_EXCL_UNLINK, 0}};
    for (const auto &r : rows) {
        fresh_tree();
        make_f();
        long fd = init1(IN_NONBLOCK);
        CHECK(fd >= 0);
        CHECK(add_watch(fd, D, IN_MODIFY | r.extra) == 1);
        long file = sys_open("/nt/d/f", O_WRONLY);
        CHECK(file >= 0);
        CHECK(sys_unlink("/nt/d/f") == 0);
        CHECK(sys_write((int)file, "x", 1) == 1);
        rec got[4];
        CHECK(drain(fd, got, 4) == r.records);
        if (r.records)
            CHECK(got[0].mask == IN_MODIFY && streq(got[0].name, "f"));
        sys_close((int)file);
        sys_close((int)fd);
    }
    return 0;
}

// Watches come and go, one-shot and instance teardown among them, while
// another process keeps producing events on the watched objects: every
// teardown path runs against deliveries in flight.
int test_churn_under_events()
{
    fresh_tree();
    make_f();
    long pid = sys_fork();
    if (pid == 0) {
        for (int i = 0; i < 3000; i++) {
            sys_chmod("/nt/d/f", (i & 1) ? 0600 : 0644);
            if ((i & 63) == 0)
                sys_yield();
        }
        sys_exit(0);
    }
    CHECK(pid > 0);
    for (int round = 0; round < 200; round++) {
        // A closed instance leaves the user's count when the mark thread
        // has put its last mark, after a grace period: under a busy host
        // the count may still hold earlier rounds for a while.
        long fd = init1(IN_NONBLOCK);
        for (int wait = 0; fd == -EMFILE && wait < 2000; wait++) {
            sys_nanosleep(0, 10 * 1000 * 1000);
            fd = init1(IN_NONBLOCK);
        }
        CHECK(fd >= 0);
        long a = add_watch(fd, "/nt/d/f", IN_ATTRIB | ((round & 1) ? IN_ONESHOT : 0));
        long b = add_watch(fd, D, IN_ATTRIB);
        CHECK(a > 0 && b > 0 && a != b);
        sys_read((int)fd, evbuf, sizeof(evbuf));
        if (round & 2)
            CHECK(rm_watch(fd, b) == 0);
        sys_close((int)fd);
    }
    int st;
    CHECK(sys_wait4((int)pid, &st, 0) == pid);
    CHECK(exited(st) && exit_code(st) == 0);
    return 0;
}

// A reader asleep on an empty queue wakes for the first record.
int test_blocking_read()
{
    fresh_tree();
    long fd = init1(0);
    CHECK(fd >= 0);
    CHECK(add_watch(fd, D, IN_CREATE) == 1);
    long pid = sys_fork();
    if (pid == 0) {
        sys_nanosleep(0, 50 * 1000 * 1000);
        sys_mkdir("/nt/d/late", 0755);
        sys_exit(0);
    }
    CHECK(pid > 0);
    long n = sys_read((int)fd, evbuf, sizeof(evbuf));
    int st;
    CHECK(sys_wait4((int)pid, &st, 0) == pid);
    CHECK(n == 32);
    CHECK(streq(reinterpret_cast<inotify_event *>(evbuf)->name, "late"));
    rmdir("/nt/d/late");
    sys_close((int)fd);
    return 0;
}

} // namespace

CASES({"vfs_operations", test_vfs_operations}, {"unmount", test_unmount}, {"record_lengths", test_record_lengths},
      {"merge", test_merge}, {"watch_update_and_fdinfo", test_watch_update_and_fdinfo},
      {"oneshot_and_rm_watch", test_oneshot_and_rm_watch},
      {"small_buffers_and_fionread", test_small_buffers_and_fionread}, {"queue_limit", test_queue_limit},
      {"user_limits", test_user_limits}, {"bad_arguments", test_bad_arguments},
      {"blocking_read", test_blocking_read}, {"excl_unlink", test_excl_unlink},
      {"churn_under_events", test_churn_under_events})
