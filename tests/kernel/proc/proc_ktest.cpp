// The proc core: registration (paths, duplicates, link counts), lookup and
// listing through the initial PID namespace's internal mount, removal
// while a reader is inside an entry, and the mount options.
#include <tovix/atomic.h>
#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/pid_namespace.h>
#include <tovix/proc_fs.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/seq_file.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mount.h>

#include "../../../fs/proc/internal.h"
#include "../fs/fs_fixture.h"
#include "../fs/path_ops.h"
#include "../sched/ktask.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The proc instance of the initial namespace, as the fixture's helpers
// want it.
bool proc_fixture(ktest *t, struct fs_fixture *f)
{
    struct vfsmount *mnt = init_pid_ns.proc_mnt;
    KT_EXPECT(t, mnt != nullptr);
    if (!mnt)
        return false;
    f->mnt = mnt;
    f->root = mnt->mnt_root;
    f->sb = mnt->mnt_sb;
    return true;
}

// The names a directory lists, in order, separated by spaces.
struct name_list {
    struct dir_context ctx;
    char buf[1024];
    size_t len;
    int count;
    name_list();
};

int collect(void *c, const char *name, int namelen, loff_t, u64, unsigned)
{
    auto *nl = static_cast<name_list *>(c);
    if (nl->len + static_cast<size_t>(namelen) + 2 > sizeof(nl->buf))
        return -EINVAL;
    memcpy(nl->buf + nl->len, name, static_cast<size_t>(namelen));
    nl->len += static_cast<size_t>(namelen);
    nl->buf[nl->len++] = ' ';
    nl->buf[nl->len] = '\0';
    nl->count++;
    return 0;
}

name_list::name_list() : ctx{collect, 0}, buf{}, len(0), count(0) {}

// Lists the directory at `path` below the proc root into nl.
int list_dir(struct fs_fixture *f, const char *path, name_list *nl)
{
    nl->ctx.pos = 0;
    nl->buf[0] = '\0';
    nl->len = 0;
    nl->count = 0;
    struct dentry *d = f->root;
    dget(d);
    // Walk the components one by one.
    char comp[64];
    const char *p = path;
    while (*p) {
        size_t n = 0;
        while (p[n] && p[n] != '/')
            n++;
        memcpy(comp, p, n);
        comp[n] = '\0';
        struct dentry *next = fsfix_lookup(d, comp);
        dput(d);
        if (IS_ERR(next))
            return static_cast<int>(PTR_ERR(next));
        if (!next->d_inode) {
            dput(next);
            return -ENOENT;
        }
        d = next;
        p += n;
        if (*p == '/')
            p++;
    }
    struct file *file = fsfix_open(f, d, O_RDONLY | O_DIRECTORY);
    dput(d);
    if (IS_ERR(file))
        return static_cast<int>(PTR_ERR(file));
    // A listing that emitted everything may say so with 1.
    int err = iterate_dir(file, &nl->ctx);
    fsfix_close(file);
    return err < 0 ? err : 0;
}

// ---- A test entry whose read can be held inside the owner.
struct held_entry {
    struct completion entered;
    struct completion go_on;
    atomic_t releases;
    atomic_t opens;
    bool hold;
};

held_entry held;

int held_open(struct inode *, struct file *)
{
    atomic_inc(&held.opens);
    return 0;
}

ssize_t held_read(struct file *, char *, size_t, loff_t *)
{
    if (held.hold) {
        complete(&held.entered);
        wait_for_completion(&held.go_on);
    }
    return 1;
}

int held_release(struct inode *, struct file *)
{
    atomic_inc(&held.releases);
    return 0;
}

const struct file_operations held_fops = {
    .read = held_read,
    .open = held_open,
    .release = held_release,
};

struct reader_arg {
    struct file *file;
    ssize_t result;
};

int reader_body(void *arg)
{
    auto *r = static_cast<reader_arg *>(arg);
    char c;
    loff_t pos = 0;
    r->result = fsfix_read(r->file, &c, 1, &pos);
    return 0;
}

atomic_t remover_done;

int remover_body(void *)
{
    remove_proc_entry("ktest_held", nullptr);
    atomic_set(&remover_done, 1);
    return 0;
}

// A reader inside the entry's read delays the removal; reads after the
// removal began fail with EIO; each open file's release runs once, during
// the removal, and the closes afterwards call nothing.
void removal_waits_for_reader(ktest *t)
{
    struct fs_fixture f;
    if (!proc_fixture(t, &f))
        return;
    held.hold = false;
    init_completion(&held.entered);
    init_completion(&held.go_on);
    atomic_set(&held.releases, 0);
    atomic_set(&held.opens, 0);
    atomic_set(&remover_done, 0);

    struct proc_dir_entry *de = proc_create("ktest_held", 0444, nullptr, &held_fops);
    KT_EXPECT(t, de != nullptr);
    if (!de)
        return;

    struct dentry *d = fsfix_lookup(f.root, "ktest_held");
    KT_EXPECT(t, !IS_ERR(d) && d->d_inode);
    if (IS_ERR(d))
        return;
    struct file *a = fsfix_open(&f, d, O_RDONLY);
    struct file *b = fsfix_open(&f, d, O_RDONLY);
    dput(d);
    KT_EXPECT(t, !IS_ERR(a) && !IS_ERR(b));
    if (IS_ERR(a) || IS_ERR(b))
        return;
    KT_EXPECT_EQ(t, atomic_read(&held.opens), 2);

    held.hold = true;
    reader_arg ra = {a, 0};
    task_struct *reader = ktask_start(reader_body, &ra, "proc_reader");
    wait_for_completion(&held.entered);

    task_struct *remover = ktask_start(remover_body, nullptr, "proc_remover");
    // Wait until the removal has begun: the bias makes in_use negative.
    while (atomic_read(&de->in_use) >= 0)
        msleep(1);

    // The reader is still inside: the removal cannot have finished.
    msleep(20);
    KT_EXPECT_EQ(t, atomic_read(&remover_done), 0);
    KT_EXPECT_EQ(t, atomic_read(&held.releases), 0);

    char c;
    loff_t pos = 0;
    KT_EXPECT_EQ(t, fsfix_read(b, &c, 1, &pos), -EIO);

    complete(&held.go_on);
    ktask_wait_dead(remover);
    ktask_wait_dead(reader);
    KT_EXPECT_EQ(t, ra.result, 1);
    KT_EXPECT_EQ(t, atomic_read(&remover_done), 1);
    KT_EXPECT_EQ(t, atomic_read(&held.releases), 2);

    // After the removal every call is refused and the closes call nothing.
    KT_EXPECT_EQ(t, fsfix_read(a, &c, 1, &pos), -EIO);
    fsfix_close(a);
    fsfix_close(b);
    fsfix_settle();
    KT_EXPECT_EQ(t, atomic_read(&held.releases), 2);
    held.hold = false;
}

int show_data(struct seq_file *m, void *) { return seq_puts(m, static_cast<const char *>(m->private_data)); }

int data_open(struct inode *inode, struct file *file) { return single_open(file, show_data, PDE_DATA(inode)); }

const struct file_operations data_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = data_open,
    .release = single_release,
};

ssize_t read_file(struct fs_fixture *f, const char *dir, const char *name, char *buf, size_t size)
{
    struct dentry *dd = fsfix_lookup(f->root, dir);
    if (IS_ERR(dd))
        return PTR_ERR(dd);
    struct dentry *d = fsfix_lookup(dd, name);
    dput(dd);
    if (IS_ERR(d))
        return PTR_ERR(d);
    if (!d->d_inode) {
        dput(d);
        return -ENOENT;
    }
    struct file *file = fsfix_open(f, d, O_RDONLY);
    dput(d);
    if (IS_ERR(file))
        return PTR_ERR(file);
    ssize_t n = fsfix_read_all(file, buf, size - 1, 64);
    if (n >= 0)
        buf[n] = '\0';
    fsfix_close(file);
    return n;
}

// Two entries of one name both stay, listed newest first; the name
// resolves to the newest; a directory raises its parent's link count and
// its removal lowers it again; a path through a missing directory fails.
void registration(ktest *t)
{
    struct fs_fixture f;
    if (!proc_fixture(t, &f))
        return;
    struct proc_dir_entry *dir = proc_mkdir("ktest_dir", nullptr);
    KT_EXPECT(t, dir != nullptr);
    if (!dir)
        return;
    KT_EXPECT_EQ(t, dir->nlink, 2);
    KT_EXPECT(t, dir->low_ino >= 0xF0000000U);

    static char older[] = "older";
    static char newer[] = "newer";
    ktest_capture_begin();
    struct proc_dir_entry *e1 = proc_create_data("dup", 0, dir, &data_fops, older);
    struct proc_dir_entry *e2 = proc_create_data("dup", 0, dir, &data_fops, newer);
    const char *log = ktest_capture_end();
    KT_EXPECT(t, e1 && e2);
    KT_EXPECT(t, strstr(log, "proc_dir_entry 'ktest_dir/dup' already registered") != nullptr);
    KT_EXPECT_EQ(t, e2->mode, S_IFREG | 0444);

    struct proc_dir_entry *sub = proc_mkdir("sub", dir);
    KT_EXPECT_EQ(t, dir->nlink, 3);

    name_list nl;
    KT_EXPECT_EQ(t, list_dir(&f, "ktest_dir", &nl), 0);
    KT_EXPECT_STREQ(t, nl.buf, ". .. sub dup dup ");

    char buf[32];
    KT_EXPECT_EQ(t, read_file(&f, "ktest_dir", "dup", buf, sizeof(buf)), 5);
    KT_EXPECT_STREQ(t, buf, "newer");

    // "sub/x/y": x is missing.
    ktest_capture_begin();
    KT_EXPECT(t, proc_create("sub/x/y", 0, dir, &data_fops) == nullptr);
    log = ktest_capture_end();
    KT_EXPECT(t, strstr(log, "name 'sub/x/y'") != nullptr);
    KT_EXPECT(t, proc_create("", 0, dir, &data_fops) == nullptr);
    // Only regular files through proc_create.
    KT_EXPECT(t, proc_create("dev", S_IFCHR | 0444, dir, &data_fops) == nullptr);

    KT_EXPECT(t, sub != nullptr);
    remove_proc_entry("sub", dir);
    KT_EXPECT_EQ(t, dir->nlink, 2);
    KT_EXPECT_EQ(t, remove_proc_subtree("nosuch", dir), -ENOENT);
    // The last listing's deferred close must let go of the directory's
    // dentry, or lookups would still find it.
    fsfix_settle();
    KT_EXPECT_EQ(t, remove_proc_subtree("ktest_dir", nullptr), 0);
    KT_EXPECT_EQ(t, list_dir(&f, "ktest_dir", &nl), -ENOENT);
}

// The root lists ".", "..", then the registered entries newest first; a
// symbolic link reads back its target.
void root_listing(ktest *t)
{
    struct fs_fixture f;
    if (!proc_fixture(t, &f))
        return;
    struct proc_dir_entry *e = proc_symlink("ktest_link", nullptr, "tty/drivers");
    KT_EXPECT(t, e != nullptr);

    name_list nl;
    KT_EXPECT_EQ(t, list_dir(&f, "", &nl), 0);
    KT_EXPECT(t, strncmp(nl.buf, ". .. ktest_link ", 16) == 0);
    static const char *const names[] = {" mounts ", " tty ", " bus ", " fs ", " driver ", " sysvipc "};
    for (const char *name : names)
        KT_EXPECT(t, strstr(nl.buf, name) != nullptr);
    // "bus" came after "tty", so it is listed before it.
    KT_EXPECT(t, strstr(nl.buf, " bus ") < strstr(nl.buf, " tty "));

    KT_EXPECT_EQ(t, list_dir(&f, "tty", &nl), 0);
    KT_EXPECT_STREQ(t, nl.buf, ". .. drivers ldiscs driver ldisc ");

    struct dentry *d = fsfix_lookup(f.root, "ktest_link");
    KT_EXPECT(t, !IS_ERR(d) && d->d_inode && S_ISLNK(d->d_inode->i_mode));
    if (!IS_ERR(d)) {
        KT_EXPECT_EQ(t, d->d_inode->i_size, 11);
        dput(d);
    }
    d = fsfix_lookup(f.root, "ktest_nosuch");
    KT_EXPECT(t, IS_ERR(d) || !d->d_inode);
    if (!IS_ERR(d))
        dput(d);
    proc_remove(e);
}

// Options: hidepid=3 fails with its message; gid and hidepid show in the
// options text; they live in the namespace, so every mount shares them.
void mount_options(ktest *t)
{
    using namespace path_ops;
    kernel_ds_scope ds;
    private_fs pfs;
    KT_EXPECT(t, pfs.ok());
    KT_EXPECT_EQ(t, path_ops::do_mkdir("/ktest_proc"), 0);

    char opts[] = "hidepid=3";
    ktest_capture_begin();
    KT_EXPECT_EQ(t, path_ops::do_mount("proc", "/ktest_proc", "proc", 0, opts), -EINVAL);
    const char *log = ktest_capture_end();
    KT_EXPECT(t, strstr(log, "proc: hidepid value must be between 0 and 2.") != nullptr);

    char bad[] = "gid";
    ktest_capture_begin();
    KT_EXPECT_EQ(t, path_ops::do_mount("proc", "/ktest_proc", "proc", 0, bad), -EINVAL);
    log = ktest_capture_end();
    KT_EXPECT(t, strstr(log, "proc: unrecognized mount option \"gid\" or missing value") != nullptr);

    char good[] = "hidepid=2,gid=5";
    KT_EXPECT_EQ(t, path_ops::do_mount("proc", "/ktest_proc", "proc", 0, good), 0);
    KT_EXPECT_EQ(t, init_pid_ns.hide_pid, 2);

    struct vfsmount *mnt = mount_of("/ktest_proc");
    KT_EXPECT(t, mnt && mnt->mnt_sb == init_pid_ns.proc_mnt->mnt_sb);
    if (mnt) {
        struct seq_file m = {};
        char buf[64];
        m.buf = buf;
        m.size = sizeof(buf);
        mnt->mnt_sb->s_op->show_options(&m, mnt->mnt_root);
        buf[m.count] = '\0';
        KT_EXPECT_STREQ(t, buf, ",gid=5,hidepid=2");
    }

    // A mount of the registered entries lists the same names.
    KT_EXPECT(t, exists("/ktest_proc/tty/drivers"));

    KT_EXPECT_EQ(t, path_ops::do_umount("/ktest_proc"), 0);
    KT_EXPECT_EQ(t, path_ops::do_rmdir("/ktest_proc"), 0);
    init_pid_ns.hide_pid = 0;
    init_pid_ns.pid_gid = GLOBAL_ROOT_GID;
}

// Numbers come from 0xF0000000 up, the lowest free one first.
void inode_numbers(ktest *t)
{
    unsigned int a, b, c;
    KT_EXPECT_EQ(t, proc_alloc_inum(&a), 0);
    KT_EXPECT_EQ(t, proc_alloc_inum(&b), 0);
    KT_EXPECT(t, a >= 0xF0000000U && b > a);
    proc_free_inum(a);
    KT_EXPECT_EQ(t, proc_alloc_inum(&c), 0);
    KT_EXPECT_EQ(t, c, a);
    proc_free_inum(b);
    proc_free_inum(c);
}

// Reads /proc/<path> whole into buf.
ssize_t read_path(struct fs_fixture *f, const char *path, char *buf, size_t size)
{
    const char *slash = strrchr(path, '/');
    if (!slash) {
        struct dentry *d = fsfix_lookup(f->root, path);
        if (IS_ERR(d))
            return PTR_ERR(d);
        if (!d->d_inode) {
            dput(d);
            return -ENOENT;
        }
        struct file *file = fsfix_open(f, d, O_RDONLY);
        dput(d);
        if (IS_ERR(file))
            return PTR_ERR(file);
        ssize_t n = fsfix_read_all(file, buf, size - 1, 100);
        if (n >= 0)
            buf[n] = '\0';
        fsfix_close(file);
        return n;
    }
    char dir[32];
    size_t n = static_cast<size_t>(slash - path);
    memcpy(dir, path, n);
    dir[n] = '\0';
    // Two levels at most here: "tty/driver/serial" goes one deeper.
    const char *inner = strchr(dir, '/');
    if (inner) {
        char outer[16];
        memcpy(outer, dir, static_cast<size_t>(inner - dir));
        outer[inner - dir] = '\0';
        struct dentry *d = fsfix_lookup(f->root, outer);
        if (IS_ERR(d))
            return PTR_ERR(d);
        struct dentry *dd = fsfix_lookup(d, inner + 1);
        dput(d);
        if (IS_ERR(dd))
            return PTR_ERR(dd);
        struct dentry *leaf = fsfix_lookup(dd, slash + 1);
        dput(dd);
        if (IS_ERR(leaf))
            return PTR_ERR(leaf);
        if (!leaf->d_inode) {
            dput(leaf);
            return -ENOENT;
        }
        struct file *file = fsfix_open(f, leaf, O_RDONLY);
        dput(leaf);
        if (IS_ERR(file))
            return PTR_ERR(file);
        ssize_t r = fsfix_read_all(file, buf, size - 1, 100);
        if (r >= 0)
            buf[r] = '\0';
        fsfix_close(file);
        return r;
    }
    return read_file(f, dir, slash + 1, buf, size);
}

// The system files exist and carry their fixed text; a few values are
// checked against their sources.
void system_files(ktest *t)
{
    struct fs_fixture f;
    if (!proc_fixture(t, &f))
        return;
    static char buf[8192];

    // One column per online CPU, each head 11 wide.
    char columns[8 * 11 + 1], softirq_head[160], irq_head[120];
    size_t w = 0;
    unsigned int cpu;
    for_each_online_cpu(cpu) w += snprintf(columns + w, sizeof(columns) - w, "CPU%-8u", cpu);
    snprintf(softirq_head, sizeof(softirq_head), "                    %s\n          HI:", columns);
    snprintf(irq_head, sizeof(irq_head), "%s\n ", columns);

    struct expect {
        const char *path;
        const char *text;
    };
    const expect files[] = {
        {"cmdline", "ktest="},
        {"version", "Tovix version 3.16.0-9-vesk-686-pae (tovix@build) (gcc version "},
        {"devices", "Character devices:\n  1 mem\n"},
        {"devices", "\n\nBlock devices:\n"},
        // The averages and CPU times move with the load: only the shape.
        {"loadavg", "."},
        {"meminfo", "MemTotal:       "},
        // Earlier suites may have taken poisoned pages out of use.
        {"meminfo", " kB\nHardwareCorrupted: "},
        {"stat", "cpu  "},
        {"stat", "\ncpu0 "},
        {"stat", "\nintr "},
        {"stat", "\nprocs_running "},
        {"softirqs", softirq_head},
        {"softirqs", "\n         RCU:"},
        // The number column is as wide as the highest number ever
        // allocated, which earlier suites may have raised.
        {"interrupts", irq_head},
        {"interrupts", " 0:"},
        // Earlier suites may have counted spurious interrupts.
        {"interrupts", "ERR: "},
        {"interrupts", "MIS: "},
        {"cpuinfo", "processor\t: 0\nvendor_id\t: "},
        {"cpuinfo", "\nflags\t\t: fpu"},
        {"consoles", "ttyS0                -W- (EC"},
        {"consoles", " a)    4:64\n"},
        {"filesystems", "nodev\tproc\n"},
        {"misc", ""},
        {"tty/drivers", "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"},
        {"tty/drivers", "serial               /dev/ttyS       4 64-"},
        {"tty/ldiscs", "n_tty       0\n"},
        {"tty/driver/serial", "serinfo:1.0 driver revision:\n0: uart:16550A port:000003F8 irq:4 tx:"},
    };
    for (const expect &e : files) {
        ssize_t n = read_path(&f, e.path, buf, sizeof(buf));
        if (n < 0 || !strstr(buf, e.text))
            ktest_fail(t, __FILE__, __LINE__, "%s: %d bytes, \"%s\" not found in:\n%s", e.path, static_cast<int>(n),
                       e.text, n > 0 ? buf : "");
    }

    // The whole command line, as the kernel saved it.
    KT_EXPECT(t, read_path(&f, "cmdline", buf, sizeof(buf)) > 0);
    size_t len = strlen(saved_command_line);
    KT_EXPECT(t, strncmp(buf, saved_command_line, len) == 0 && strcmp(buf + len, "\n") == 0);

    // uptime: "<seconds>.<hundredths> <seconds>.<hundredths>\n"
    KT_EXPECT(t, read_path(&f, "uptime", buf, sizeof(buf)) > 0);
    const char *dot = strchr(buf, '.');
    KT_EXPECT(t, dot && dot[3] == ' ' && buf[strlen(buf) - 1] == '\n');
}

// Reads one of the mount-table files as the calling task's own: a test
// entry with the file's operations, its inode bound to this task.
ssize_t read_mount_table(ktest *t, struct fs_fixture *f, const struct file_operations *fops, char *buf, size_t size)
{
    struct proc_dir_entry *de = proc_create("ktest_mounts", 0444, nullptr, fops);
    KT_EXPECT(t, de != nullptr);
    if (!de)
        return -ENOMEM;
    ssize_t n = -ENOENT;
    struct dentry *d = fsfix_lookup(f->root, "ktest_mounts");
    if (!IS_ERR(d) && d->d_inode) {
        PROC_I(d->d_inode)->pid = get_pid(task_pid(current));
        struct file *file = fsfix_open(f, d, O_RDONLY);
        if (!IS_ERR(file)) {
            n = fsfix_read_all(file, buf, size - 1, 100);
            if (n >= 0)
                buf[n] = '\0';
            fsfix_close(file);
        } else {
            n = PTR_ERR(file);
        }
    }
    if (!IS_ERR(d))
        dput(d);
    fsfix_settle();
    remove_proc_entry("ktest_mounts", nullptr);
    return n;
}

// Fails with the whole text when `text` is not in it.
void expect_in(ktest *t, int line, const char *buf, const char *text)
{
    if (!strstr(buf, text))
        ktest_fail(t, __FILE__, line, "\"%s\" not found in:\n%s", text, buf);
}

// A mountpoint with a space shows it as \040 in all three files; the
// lines carry the type, the options and the proc options.
void mount_tables(ktest *t)
{
    using namespace path_ops;
    struct fs_fixture f;
    if (!proc_fixture(t, &f))
        return;
    kernel_ds_scope ds;
    KT_EXPECT_EQ(t, path_ops::do_mkdir("/ktest m"), 0);
    char opts[] = "mode=700";
    KT_EXPECT_EQ(t, path_ops::do_mount("my dev", "/ktest m", "ramfs", MOUNT_NOSUID | MOUNT_NODEV, opts), 0);
    KT_EXPECT_EQ(t, path_ops::do_mkdir("/ktest m/p"), 0);
    char popts[] = "gid=7";
    KT_EXPECT_EQ(t, path_ops::do_mount("proc", "/ktest m/p", "proc", 0, popts), 0);

    static char buf[4096];
    KT_EXPECT(t, read_mount_table(t, &f, &proc_mounts_operations, buf, sizeof(buf)) > 0);
    expect_in(t, __LINE__, buf, "my\\040dev /ktest\\040m ramfs rw,nosuid,nodev,relatime,mode=700 0 0\n");
    expect_in(t, __LINE__, buf, "proc /ktest\\040m/p proc rw,relatime,gid=7 0 0\n");

    KT_EXPECT(t, read_mount_table(t, &f, &proc_mountinfo_operations, buf, sizeof(buf)) > 0);
    expect_in(t, __LINE__, buf, " / /ktest\\040m rw,nosuid,nodev,relatime - ramfs my\\040dev rw,mode=700\n");
    expect_in(t, __LINE__, buf, " / /ktest\\040m/p rw,relatime - proc proc rw,gid=7\n");

    KT_EXPECT(t, read_mount_table(t, &f, &proc_mountstats_operations, buf, sizeof(buf)) > 0);
    expect_in(t, __LINE__, buf, "device my\\040dev mounted on /ktest\\040m with fstype ramfs\n");

    KT_EXPECT_EQ(t, path_ops::do_umount("/ktest m/p"), 0);
    KT_EXPECT_EQ(t, path_ops::do_umount("/ktest m"), 0);
    KT_EXPECT_EQ(t, path_ops::do_rmdir("/ktest m"), 0);
    init_pid_ns.pid_gid = GLOBAL_ROOT_GID;
}

} // namespace

KTEST_SUITE(proc, KTEST_CASE(registration), KTEST_CASE(root_listing), KTEST_CASE(removal_waits_for_reader),
            KTEST_CASE(mount_options), KTEST_CASE(inode_numbers), KTEST_CASE(system_files),
            KTEST_CASE(mount_tables));
