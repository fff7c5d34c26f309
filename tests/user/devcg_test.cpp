// The devices controller from user space, as root and as uid 1000: what
// "devices.list" shows, a default-deny group granted one device (opens,
// mknod, another device refused), a default-allow group refused writes to
// one device (and its child with it), the hierarchy's refusals, malformed
// rules, and a writer without the capability.
//
// A case moves itself into a group (writing 0 to its cgroup.procs) to be
// judged by it, and back to the root group before it leaves.
#include "cgroup_mount.h"
#include "runtime/ulib.h"

#include <uapi/tovix/stat.h>

#include <initializer_list>

namespace {

constexpr const char *kRoot = "/tmp/cgd";

long sys_rmdir(const char *path) { return sys(__NR_rmdir, L(path)); }

// A character node: mknod's own number encoding.
long mknod_chr(const char *path, unsigned major, unsigned minor)
{
    long dev = (long)((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12));
    return sys(__NR_mknod, L(path), S_IFCHR | 0600, dev);
}

bool devices_root() { return cgroup_mounted(kRoot, "devices"); }

const char *at(const char *rel) { return cgroup_path(kRoot, rel); }

// "/tmp/cgd/" + group + "/" + file ("" for the root group).
const char *file_of(const char *group, const char *file)
{
    static char bufs[4][128];
    static int next;
    char *b = bufs[next++ % 4];
    char *p = b;
    for (const char *part : {kRoot, "/", group, *group ? "/" : "", file}) {
        size_t n = strlen(part);
        memcpy(p, part, n);
        p += n;
    }
    *p = '\0';
    return b;
}

bool list_is(const char *group, const char *want)
{
    static char buf[1024];
    long n = read_file(file_of(group, "devices.list"), buf, sizeof buf);
    return n == (long)strlen(want) && streq(buf, want);
}

long allow(const char *group, const char *rule) { return write_text_file(file_of(group, "devices.allow"), rule); }
long deny(const char *group, const char *rule) { return write_text_file(file_of(group, "devices.deny"), rule); }

// Moves this process into the group ("" the root group).
bool enter(const char *group) { return write_text_file(file_of(group, "cgroup.procs"), "0") > 0; }

// The result of opening the path with `flags` (the descriptor closed).
long open_result(const char *path, int flags)
{
    long fd = sys_open(path, flags);
    if (fd >= 0) {
        sys_close((int)fd);
        return 0;
    }
    return fd;
}

int lists_of_root_and_child()
{
    CHECK(devices_root());
    CHECK(list_is("", "a *:* rwm\n"));
    CHECK(sys_mkdir(at("n"), 0755) == 0);
    CHECK(list_is("n", "a *:* rwm\n"));
    CHECK(sys_rmdir(at("n")) == 0);
    return 0;
}

int default_deny_group()
{
    CHECK(devices_root());
    CHECK(sys_mkdir(at("deny"), 0755) == 0);
    CHECK(deny("deny", "a") > 0);
    CHECK(list_is("deny", ""));
    // Two grants of one device make one exception.
    CHECK(allow("deny", "c 1:3 r") > 0);
    CHECK(allow("deny", "c 1:3 w\n") > 0);
    CHECK(list_is("deny", "c 1:3 rw\n"));

    struct row {
        const char *rule;
        long err;
    } malformed[] = {
        {"c 123456789012:3 r", -EINVAL}, // 12 digits
        {"c 4294967296:3 r", -EINVAL},
        {"c 1:3 q", -EINVAL},
        {"x 1:3 r", -EINVAL},
        {"c1:3 r", -EINVAL},
        {"c 1:3", -EINVAL},
        {"a rwm", -EINVAL},
    };
    for (const row &r : malformed) {
        CHECK(allow("deny", r.rule) == r.err);
        CHECK(deny("deny", r.rule) == r.err);
    }
    CHECK(list_is("deny", "c 1:3 rw\n"));

    CHECK(enter("deny"));
    long fd = sys_open("/dev/null", O_RDWR);
    CHECK(fd >= 0);
    char c = 'x';
    CHECK(sys_write((int)fd, &c, 1) == 1);
    CHECK(sys_read((int)fd, &c, 1) == 0);
    sys_close((int)fd);
    CHECK(open_result("/dev/zero", O_RDONLY) == -EPERM);
    CHECK(mknod_chr("/tmp/null2", 1, 3) == -EPERM);
    CHECK(mknod_chr("/tmp/zero2", 1, 5) == -EPERM);
    // The mknod bit alone lets the node be made.
    CHECK(allow("deny", "c 1:3 m") > 0);
    CHECK(list_is("deny", "c 1:3 rwm\n"));
    CHECK(mknod_chr("/tmp/null2", 1, 3) == 0);
    CHECK(sys_unlink("/tmp/null2") == 0);
    CHECK(mknod_chr("/tmp/zero2", 1, 5) == -EPERM);
    CHECK(enter(""));
    CHECK(open_result("/dev/zero", O_RDONLY) == 0);

    // A parent granting c 1:3 r alone: its child gets no more, nor "a";
    // the parent's behaviour is fixed while it has a child; a grant taken
    // from the parent goes from the child too.
    CHECK(sys_mkdir(at("ro"), 0755) == 0);
    CHECK(deny("ro", "a") > 0);
    CHECK(allow("ro", "c 1:3 r") > 0);
    CHECK(sys_mkdir(at("ro/k"), 0755) == 0);
    CHECK(list_is("ro/k", "c 1:3 r\n"));
    CHECK(allow("ro/k", "c 1:3 rw") == -EPERM);
    CHECK(allow("ro/k", "c 1:5 r") == -EPERM);
    CHECK(allow("ro/k", "a") == -EPERM);
    CHECK(allow("ro/k", "c 1:3 r") > 0);
    CHECK(deny("ro", "a") == -EINVAL);
    CHECK(allow("ro", "a") == -EINVAL);
    CHECK(deny("ro", "c 1:3 r") > 0);
    CHECK(list_is("ro", ""));
    CHECK(list_is("ro/k", ""));

    for (const char *d : {"ro/k", "ro", "deny"})
        CHECK(sys_rmdir(at(d)) == 0);
    return 0;
}

int default_allow_group()
{
    CHECK(devices_root());
    CHECK(sys_mkdir(at("wd"), 0755) == 0);
    CHECK(sys_mkdir(at("wd/sub"), 0755) == 0);
    CHECK(deny("wd", "c 1:3 w") > 0);
    // Allowing by default, the list is the one line.
    CHECK(list_is("wd", "a *:* rwm\n"));

    for (const char *group : {"wd", "wd/sub"}) { // the refusal reached the child
        CHECK(enter(group));
        long fd = sys_open("/dev/null", O_RDONLY);
        CHECK(fd >= 0);
        char c;
        CHECK(sys_read((int)fd, &c, 1) == 0);
        sys_close((int)fd);
        CHECK(open_result("/dev/null", O_WRONLY) == -EPERM);
        CHECK(open_result("/dev/null", O_RDWR) == -EPERM);
        CHECK(open_result("/dev/zero", O_RDWR) == 0);
        CHECK(enter(""));
    }
    // The child cannot lift what its parent refuses; the parent can lift
    // its own, which leaves the child's copy.
    CHECK(allow("wd/sub", "c 1:3 w") == -EPERM);
    CHECK(allow("wd", "c 1:3 w") > 0);
    CHECK(enter("wd"));
    CHECK(open_result("/dev/null", O_WRONLY) == 0);
    CHECK(enter("wd/sub"));
    CHECK(open_result("/dev/null", O_WRONLY) == -EPERM);
    CHECK(enter(""));
    CHECK(allow("wd/sub", "c 1:3 w") > 0);
    CHECK(enter("wd/sub"));
    CHECK(open_result("/dev/null", O_WRONLY) == 0);
    CHECK(enter(""));

    for (const char *d : {"wd/sub", "wd"})
        CHECK(sys_rmdir(at(d)) == 0);
    return 0;
}

int as_uid_1000(void *)
{
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 10;
    if (allow("u", "c 1:3 r") != -EPERM)
        return 11;
    if (deny("u", "a") != -EPERM)
        return 12;
    if (deny("u", "c 1:3 r") != -EPERM)
        return 13;
    return 0;
}

int unprivileged_writer()
{
    CHECK(devices_root());
    CHECK(sys_mkdir(at("u"), 0755) == 0);
    // The files let everyone write: the refusal is the controller's.
    CHECK(sys_chmod(at("u/devices.allow"), 0666) == 0);
    CHECK(sys_chmod(at("u/devices.deny"), 0666) == 0);
    CHECK(exited_with(in_child(as_uid_1000), 0));
    CHECK(list_is("u", "a *:* rwm\n"));
    CHECK(sys_rmdir(at("u")) == 0);
    return 0;
}

} // namespace

CASES({"lists_of_root_and_child", lists_of_root_and_child}, {"default_deny_group", default_deny_group},
      {"default_allow_group", default_allow_group}, {"unprivileged_writer", unprivileged_writer})
