// Sumivo's file and mount checks, one request per case, each in every mode
// of the confined copy's domain (sucase.h): opens for reading, writing and
// appending (also through F_SETFL), creations with their octal modes,
// removals (a directory with its trailing slash), renames and links,
// pivot_root with the new root first, owners in decimal, ioctl commands in
// hexadecimal, device numbers, truncate, a symbolic link learned with its
// target, chroot and unmount; then mounts with the pseudo types and the
// errors that come in every mode.
#include "sucase.h"

#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/stat.h>

namespace {

constexpr const char *D = "/tmp/sf";
constexpr const char *DOMAIN = "<kernel> /tmp/sfc/files";

// ---- small calls
long creat_file(const char *path, int mode = 0644)
{
    long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd >= 0)
        sys_close((int)fd);
    return fd < 0 ? fd : 0;
}
long open_close(const char *path, int flags, int mode = 0)
{
    long fd = sys_open(path, flags, mode);
    if (fd >= 0)
        sys_close((int)fd);
    return fd < 0 ? fd : 0;
}
void rm(const char *path) { sys_unlink(path); }
void rmd(const char *path) { sys(__NR_rmdir, L(path)); }
long mount(const char *dev, const char *dir, const char *type, unsigned long flags)
{
    return sys(__NR_mount, L(dev), L(dir), L(type), (long)flags, 0);
}
long umount(const char *dir) { return sys(__NR_umount, L(dir), 0); }
unsigned int devnum(unsigned int major, unsigned int minor)
{
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

// ---- the cases' objects
void mk_plain() { creat_file("/tmp/sf/f"); }
void rm_plain() { rm("/tmp/sf/f"); }
void rm_new() { rm("/tmp/sf/new"); }
void rm_dir_new() { rmd("/tmp/sf/d"); }
void mk_dir() { sys_mkdir("/tmp/sf/d", 0755); }
void mk_pair() { creat_file("/tmp/sf/old"); }
void rm_pair()
{
    rm("/tmp/sf/old");
    rm("/tmp/sf/new");
}
void mk_pivot()
{
    sys_mkdir("/tmp/sf/pr", 0755);
    sys_mkdir("/tmp/sf/pr/old", 0755);
}
void mk_mnt() { sys_mkdir("/tmp/sf/mnt", 0755); }
void mk_mounted()
{
    mk_mnt();
    mount("none", "/tmp/sf/mnt", "tmpfs", 0);
}
void unmount_all()
{
    while (umount("/tmp/sf/mnt") == 0) {
    }
}
void mk_bind()
{
    mk_mnt();
    sys_mkdir("/tmp/sf/src", 0755);
}

// ---- the operations, in the confined copy
long op_read() { return open_close("/tmp/sf/f", O_RDONLY); }
long op_write() { return open_close("/tmp/sf/f", O_WRONLY); }
long op_append() { return open_close("/tmp/sf/f", O_WRONLY | O_APPEND); }
long op_setfl_append()
{
    long fd = sys_open("/tmp/sf/f", O_WRONLY, 0);
    if (fd < 0)
        return 1000; // the granted write open failed: no errno of the case
    long rc = sys(__NR_fcntl, fd, F_SETFL, O_APPEND);
    sys_close((int)fd);
    return rc;
}
long op_setfl_clear_append()
{
    long fd = sys_open("/tmp/sf/f", O_WRONLY | O_APPEND, 0);
    if (fd < 0)
        return 1000;
    long rc = sys(__NR_fcntl, fd, F_SETFL, 0);
    sys_close((int)fd);
    return rc;
}
long op_create()
{
    sys(__NR_umask, 0);
    long fd = sys_open("/tmp/sf/new", O_WRONLY | O_CREAT | O_EXCL, 0640);
    if (fd >= 0)
        sys_close((int)fd);
    return fd < 0 ? fd : 0;
}
long op_mkdir()
{
    sys(__NR_umask, 0);
    return sys_mkdir("/tmp/sf/d", 0750);
}
long op_mkfifo()
{
    sys(__NR_umask, 0);
    return sys(__NR_mknod, L("/tmp/sf/new"), S_IFIFO | 0600, 0);
}
long op_mksock()
{
    sys(__NR_umask, 0);
    return sys(__NR_mknod, L("/tmp/sf/new"), S_IFSOCK | 0604, 0);
}
long op_mkchar()
{
    sys(__NR_umask, 0);
    return sys(__NR_mknod, L("/tmp/sf/new"), S_IFCHR | 0600, devnum(1, 3));
}
long op_mkblock()
{
    sys(__NR_umask, 0);
    return sys(__NR_mknod, L("/tmp/sf/new"), S_IFBLK | 0660, devnum(8, 300));
}
long op_unlink() { return sys_unlink("/tmp/sf/f"); }
long op_rmdir() { return sys(__NR_rmdir, L("/tmp/sf/d")); }
long op_rename() { return sys(__NR_rename, L("/tmp/sf/old"), L("/tmp/sf/new")); }
long op_link() { return sys(__NR_link, L("/tmp/sf/old"), L("/tmp/sf/new")); }
// /tmp/sf/pr is no mount point: let through, the call itself refuses
// (busy: the new root is on the current root's mount).
long op_pivot_root() { return sys(__NR_pivot_root, L("/tmp/sf/pr"), L("/tmp/sf/pr/old")); }
long op_chmod() { return sys_chmod("/tmp/sf/f", 0604); }
long op_chown() { return sys(__NR_chown, L("/tmp/sf/f"), 1234, -1); }
long op_chgrp() { return sys(__NR_chown, L("/tmp/sf/f"), -1, 4321); }
long op_ioctl()
{
    long fd = sys_open("/tmp/sf/f", O_RDONLY, 0);
    if (fd < 0)
        return 1000;
    long rc = sys(__NR_ioctl, fd, TTY_GET_SETTINGS, 0);
    sys_close((int)fd);
    return rc;
}
long op_truncate() { return sys(__NR_truncate, L("/tmp/sf/f"), 0); }
long op_symlink() { return sys(__NR_symlink, L("../target x"), L("/tmp/sf/new")); }
long op_chroot() { return sys(__NR_chroot, L("/tmp/sf/d")); }
long op_getattr()
{
    struct stat64 st;
    return sys(__NR_stat64, L("/tmp/sf/f"), L(&st));
}
long op_unmount() { return umount("/tmp/sf/mnt"); }
long op_mount_tmpfs() { return mount("none", "/tmp/sf/mnt", "tmpfs", 0); }
long op_bind() { return mount("/tmp/sf/src", "/tmp/sf/mnt", nullptr, MOUNT_BIND); }
long op_remount() { return mount("whatever", "/tmp/sf/mnt", nullptr, MOUNT_REMOUNT | MOUNT_RDONLY); }
long op_two_propagations() { return mount("none", "/tmp/sf/mnt", nullptr, MOUNT_SHARED | MOUNT_PRIVATE); }
long op_unknown_type() { return mount("none", "/tmp/sf/mnt", "nosuchfs", 0); }

long op_read_write() { return open_close("/tmp/sf/f", O_RDWR); }

using sucase::request_case;

const request_case singles[] = {
    {"read-write", nullptr, op_read_write, nullptr, ""},
};

const request_case requests[] = {
    {"read", mk_plain, op_read, rm_plain, "file read /tmp/sf/f"},
    {"write", mk_plain, op_write, rm_plain, "file write /tmp/sf/f"},
    {"append", mk_plain, op_append, rm_plain, "file append /tmp/sf/f"},
    {"setfl-append", mk_plain, op_setfl_append, rm_plain, "file append /tmp/sf/f", nullptr,
     "file write /tmp/sf/f\n", 0, true, "file write/append /tmp/sf/f"},
    // Clearing O_APPEND needs "write".
    {"setfl-clear-append", mk_plain, op_setfl_clear_append, rm_plain, "file write /tmp/sf/f", nullptr,
     "file append /tmp/sf/f\n", 0, true, "file write/append /tmp/sf/f"},
    {"create", nullptr, op_create, rm_new, "file create /tmp/sf/new 0640", nullptr, "file write /tmp/sf/new\n"},
    {"mkdir", nullptr, op_mkdir, rm_dir_new, "file mkdir /tmp/sf/d/ 0750"},
    {"mkfifo", nullptr, op_mkfifo, rm_new, "file mkfifo /tmp/sf/new 0600"},
    {"mksock", nullptr, op_mksock, rm_new, "file mksock /tmp/sf/new 0604"},
    {"mkchar", nullptr, op_mkchar, rm_new, "file mkchar /tmp/sf/new 0600 1 3"},
    {"mkblock", nullptr, op_mkblock, rm_new, "file mkblock /tmp/sf/new 0660 8 300"},
    {"unlink", mk_plain, op_unlink, rm_plain, "file unlink /tmp/sf/f"},
    {"rmdir", mk_dir, op_rmdir, rm_dir_new, "file rmdir /tmp/sf/d/"},
    {"rename", mk_pair, op_rename, rm_pair, "file rename /tmp/sf/old /tmp/sf/new"},
    {"link", mk_pair, op_link, rm_pair, "file link /tmp/sf/old /tmp/sf/new"},
    {"pivot_root", mk_pivot, op_pivot_root, nullptr, "file pivot_root /tmp/sf/pr/ /tmp/sf/pr/old/", nullptr,
     nullptr, -EBUSY},
    {"chmod", mk_plain, op_chmod, rm_plain, "file chmod /tmp/sf/f 0604"},
    {"chown", mk_plain, op_chown, rm_plain, "file chown /tmp/sf/f 1234"},
    {"chgrp", mk_plain, op_chgrp, rm_plain, "file chgrp /tmp/sf/f 4321"},
    {"ioctl", mk_plain, op_ioctl, rm_plain, "file ioctl /tmp/sf/f 0x5401", nullptr, "file read /tmp/sf/f\n",
     -ENOTTY},
    {"truncate", mk_plain, op_truncate, rm_plain, "file truncate /tmp/sf/f"},
    {"symlink", nullptr, op_symlink, rm_new, "file symlink /tmp/sf/new",
     "file symlink /tmp/sf/new symlink.target=\"../target\\040x\""},
    {"chroot", mk_dir, op_chroot, rm_dir_new, "file chroot /tmp/sf/d/"},
    {"getattr", mk_plain, op_getattr, rm_plain, "file getattr /tmp/sf/f"},
    {"unmount", mk_mounted, op_unmount, unmount_all, "file unmount /tmp/sf/mnt/"},
    {"mount-tmpfs", mk_mnt, op_mount_tmpfs, unmount_all, "file mount none /tmp/sf/mnt/ tmpfs 0x0"},
    // The source directory is the device; MS_BIND leaves the flags.
    {"mount-bind", mk_bind, op_bind, unmount_all, "file mount /tmp/sf/src/ /tmp/sf/mnt/ --bind 0x0"},
    // A remount ignores the device: its string is only recorded.
    {"mount-remount", mk_mounted, op_remount, unmount_all, "file mount whatever /tmp/sf/mnt/ --remount 0x1"},
    // Refused before any request in every mode but disabled, where the
    // call itself refuses the same way.
    {"mount-shared-private", mk_mnt, op_two_propagations, unmount_all, "", nullptr, nullptr, -EINVAL, false},
    {"mount-unknown-type", mk_mnt, op_unknown_type, unmount_all, "", nullptr, nullptr, -ENODEV, false},
};

const sucase::area files_area = {
    "/bin/t_su_files", "/tmp/sfc/files", DOMAIN, D, requests, sizeof(requests) / sizeof(requests[0]),
    singles, 1,
};

// ---- the cases of the runner

int every_request_in_every_mode()
{
    CHECK(sucase::setup(files_area, "/tmp/sfc"));
    CHECK(sucase::run_all(files_area) == 0);
    return 0;
}

// Lines the file parser refuses change nothing; a permission list takes
// the first kind it names; two lines on one name merge and deleting one
// permission leaves the other.
int file_lines()
{
    CHECK(sucase::setup(files_area, "/tmp/sfc"));
    static const sucase::line_case table[] = {
        {"file read/link /tmp/sf/x", "file read /tmp/sf/x"},
        {"file mkdir /tmp/sf/x/ 0755-0700", nullptr},     // range upside down
        {"file nosuch /tmp/sf/x", nullptr},
        {"file read /tmp/sf/\\x", "file read /tmp/sf/\\x"},
        {"file read /tmp/sf/\\q", nullptr},                 // no such escape
        {"file ioctl /tmp/sf/x 0x5401-0x54FF", "file ioctl /tmp/sf/x 0x5401-0x54FF"},
        {"file mkchar /tmp/sf/x 0600 1 3-5", "file mkchar /tmp/sf/x 0600 1 3-5"},
        {"file mount none /tmp/sf/mnt/ tmpfs", nullptr},    // no flags
        {"file mount none /tmp/sf/mnt/ tmpfs 0-0xFFFF", "file mount none /tmp/sf/mnt/ tmpfs 0-0xFFFF"},
        {"file rename /tmp/sf/a", nullptr},                 // one name short
    };
    CHECK(sucase::check_lines(DOMAIN, table, sizeof(table) / sizeof(table[0])) == 0);
    CHECK(sup::domain_policy(DOMAIN, "file read /tmp/sf/m\nfile write /tmp/sf/m\n") > 0);
    CHECK(sucase::domain_has_line(DOMAIN, "file read/write /tmp/sf/m"));
    CHECK(sucase::domain_lines(DOMAIN, "file read /tmp/sf/m\n", true) > 0);
    CHECK(sucase::domain_has_line(DOMAIN, "file write /tmp/sf/m"));
    CHECK(sucase::domain_lines(DOMAIN, "file write /tmp/sf/m\n", true) > 0);
    CHECK(!sucase::domain_has_line(DOMAIN, "file write /tmp/sf/m"));
    return 0;
}

// Opening for reading and writing asks "read" first: refused there in
// enforcing mode, "write" is never examined.
int read_write_open_stops_at_read()
{
    CHECK(sucase::setup(files_area, "/tmp/sfc"));
    CHECK(sup::use_profile(DOMAIN, sup::enforcing) >= 0);
    mk_plain();
    sup::drain();
    long rc = sucase::run_op("read-write");
    rm_plain();
    CHECK(sup::expect_rc("read-write", sup::enforcing, rc, -EPERM));
    CHECK(sucase::find_record("file read /tmp/sf/f", sup::enforcing, false));
    CHECK(sup::no_record());
    CHECK(sup::use_profile(DOMAIN, sup::disabled) >= 0);
    return 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
    sucase::dispatch(files_area, argc, argv);
    static const user_case cases[] = {
        {"file_lines", file_lines},
        {"read_write_open_stops_at_read", read_write_open_stops_at_read},
        {"every_request_in_every_mode", every_request_in_every_mode},
    };
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
