// IPC namespaces: a new one at unshare or clone has empty tables, the
// start-up limits and its own mqueue instance; objects and keys do not
// cross between namespaces; the message-queue count limit of every
// automatic namespace follows the number of namespaces (and shows that a
// namespace left by its last task is gone); setns back needs
// CAP_SYS_ADMIN; /proc/<pid>/ns/ipc names each namespace apart.  System V
// objects are message queues here.
#include "runtime/ulib.h"

#include <uapi/tovix/ipc.h>
#include <uapi/tovix/msg.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/sem.h>

namespace {

constexpr int USER = 1000;

long ipc(long call, long first, long second, long third, const void *ptr, long fifth = 0)
{
    return sys(__NR_ipc, call, first, second, third, L(ptr), fifth);
}
long msgget(long key, int flg) { return ipc(MSGGET, key, flg, 0, nullptr); }
long msgctl(int id, int cmd, void *buf) { return ipc(MSGCTL, id, cmd, 0, buf); }
long msgsnd(int id, const void *buf, long size, int flg) { return ipc(MSGSND, id, size, flg, buf); }
long msgrcv(int id, void *buf, long size, long type, int flg)
{
    return ipc(IPCCALL(1, MSGRCV), id, size, flg, buf, type);
}

struct message {
    long mtype;
    char mtext[16];
};

long unshare_ipc() { return sys(__NR_unshare, CLONE_NEWIPC); }
long setns(int fd, long nstype) { return sys(__NR_setns, fd, nstype); }

// Sysctl values as text: unsigned long ones reach 2^32 - 1, -1 is the
// only negative one read here.
typedef long long num;

long write_file(const char *path, const char *text) { return write_text_file(path, text); }
long write_int(const char *path, num v) { return write_number_file(path, v); }
num read_int(const char *path) { return read_number_file(path); }



// "ipc:[inode]" of a task's namespace link.
bool ns_link(const char *path, char *out, size_t size)
{
    if (!proc_ready())
        return false;
    long n = sys(__NR_readlink, L(path), L(out), (long)size - 1);
    if (n <= 0)
        return false;
    out[n] = 0;
    return starts_with(out, "ipc:[");
}

constexpr const char MSGMNI_FILE[] = "/proc/sys/kernel/msgmni";
constexpr const char AUTO_MSGMNI_FILE[] = "/proc/sys/kernel/auto_msgmni";

// ---- fresh tables and limits

// The limits each namespace starts with (the initial one's at start-up);
// msgmni is left out, it depends on the number of namespaces.
const char *const limit_files[] = {
    "/proc/sys/kernel/msgmax",         "/proc/sys/kernel/msgmnb",      "/proc/sys/kernel/shmmni",
    "/proc/sys/kernel/shmmax",         "/proc/sys/kernel/shmall",      "/proc/sys/kernel/shm_rmid_forced",
    "/proc/sys/fs/mqueue/queues_max",  "/proc/sys/fs/mqueue/msg_max",  "/proc/sys/fs/mqueue/msgsize_max",
    "/proc/sys/fs/mqueue/msg_default", "/proc/sys/fs/mqueue/msgsize_default",
};
constexpr int NLIMITS = sizeof(limit_files) / sizeof(limit_files[0]);
num saved[NLIMITS];
char saved_sem[64];

// Another value the file accepts (shm_rmid_forced is 0 or 1).
num changed(int i) { return i == 5 ? 1 - saved[i] : saved[i] - 1 >= 0 ? saved[i] - 1 : saved[i] + 1; }

int fresh_child(void *)
{
    // Change every limit of the initial namespace first: the new one must
    // not copy them.
    for (int i = 0; i < NLIMITS; i++)
        if (write_int(limit_files[i], changed(i)) <= 0)
            return 100 + i;
    if (write_file("/proc/sys/kernel/sem", "1 2 3 4") <= 0)
        return 99;
    long key_id = msgget(0xfeed, IPC_CREAT | 0600);
    if (key_id < 0)
        return 98;

    if (unshare_ipc() != 0)
        return 1;
    for (int i = 0; i < NLIMITS; i++)
        if (read_int(limit_files[i]) != saved[i]) {
            print(limit_files[i]);
            print_num(" reads", (long)read_int(limit_files[i]));
            return 2;
        }
    char sem[64];
    if (read_file("/proc/sys/kernel/sem", sem, sizeof(sem)) <= 0 || !streq(sem, saved_sem))
        return 3;
    if (read_int(AUTO_MSGMNI_FILE) != 1 || read_int("/proc/sys/kernel/msg_next_id") != -1)
        return 4;
    // Empty tables: the key is unknown, the first queue takes index 0
    // with sequence 0.
    if (msgget(0xfeed, 0) != -ENOENT)
        return 5;
    if (msgget(IPC_PRIVATE, IPC_CREAT | 0600) != 0)
        return 6;
    return 0;
}

int test_fresh_limits()
{
    for (int i = 0; i < NLIMITS; i++)
        saved[i] = read_int(limit_files[i]);
    CHECK(read_file("/proc/sys/kernel/sem", saved_sem, sizeof(saved_sem)) > 0);
    int st = in_child(fresh_child);
    // Put the initial namespace back as it was.
    for (int i = 0; i < NLIMITS; i++)
        write_int(limit_files[i], saved[i]);
    write_file("/proc/sys/kernel/sem", saved_sem);
    long left = msgget(0xfeed, 0);
    if (left >= 0)
        msgctl((int)left, IPC_RMID, nullptr);
    if (!exited_with(st, 0))
        print_num("fresh_child step", exited(st) ? exit_code(st) : -st);
    CHECK(exited_with(st, 0));
    CHECK(left >= 0); // made before the unshare: still in the initial namespace
    return 0;
}

// ---- objects and keys stay apart

// A line of /proc/sysvipc/msg starting with this key column.
bool has_key(const char *text, const char *column)
{
    for (const char *p = text; *p; p++)
        if ((p == text || p[-1] == '\n') && starts_with(p, column))
            return true;
    return false;
}

int apart_child(void *arg)
{
    long outer = (long)arg;
    // A /proc/sysvipc file opened before the switch keeps showing the
    // namespace it was opened in.
    long old_fd = sys_open("/proc/sysvipc/msg", O_RDONLY);
    if (old_fd < 0)
        return 10;
    if (unshare_ipc() != 0)
        return 1;
    if (msgget(0xabba, 0) != -ENOENT)
        return 2;
    msqid64_ds ds;
    if (msgctl((int)outer, IPC_STAT | IPC_64, &ds) == 0)
        return 3;
    long inner = msgget(0xbeef, IPC_CREAT | IPC_EXCL | 0600);
    if (inner < 0)
        return 4;
    message m = {};
    if (msgrcv((int)inner, &m, sizeof(m.mtext), 0, IPC_NOWAIT) != -ENOMSG)
        return 5;
    m.mtype = 2;
    if (msgsnd((int)inner, &m, 1, IPC_NOWAIT) != 0)
        return 6;

    static char buf[4096];
    if (read_file("/proc/sysvipc/msg", buf, sizeof(buf)) <= 0)
        return 7;
    int lines = 0;
    for (const char *p = buf; *p; p++)
        lines += *p == '\n';
    if (lines != 2 || !has_key(buf, "     48879 ")) // the header and 0xbeef
        return 8;
    long n = sys_read((int)old_fd, buf, sizeof(buf) - 1);
    if (n <= 0)
        return 9;
    buf[n] = 0;
    if (!has_key(buf, "     43962 ") || has_key(buf, "     48879 ")) // 0xabba, not 0xbeef
        return 11;
    return 0;
}

int test_objects_apart()
{
    long outer = msgget(0xabba, IPC_CREAT | IPC_EXCL | 0600);
    CHECK(outer >= 0);
    message m = {1, {'x'}};
    CHECK(msgsnd((int)outer, &m, 1, IPC_NOWAIT) == 0);
    int st = in_child(apart_child, (void *)outer);
    if (!exited_with(st, 0))
        print_num("apart_child step", exited(st) ? exit_code(st) : -st);
    // The outer queue is untouched: same key, its one message of type 1.
    bool same = msgget(0xabba, 0) == outer;
    long got = msgrcv((int)outer, &m, sizeof(m.mtext), 0, IPC_NOWAIT);
    msgctl((int)outer, IPC_RMID, nullptr);
    CHECK(exited_with(st, 0));
    CHECK(same);
    CHECK(got == 1 && m.mtype == 1);
    return 0;
}

// ---- POSIX queues: each namespace its own mqueue instance

long mq_open(const char *name, int oflag) { return sys(__NR_mq_open, L(name), oflag, 0600, 0); }

// Whether `dir`/`name` exists.
bool listed(const char *dir, const char *name)
{
    char path[64];
    size_t n = strlen(dir);
    memcpy(path, dir, n);
    path[n] = '/';
    memcpy(path + n + 1, name, strlen(name) + 1);
    long fd = sys_open(path, O_RDONLY);
    if (fd >= 0)
        sys_close((int)fd);
    return fd >= 0;
}

long mount_mqueue(const char *dir)
{
    long r = sys_mkdir(dir, 0755);
    if (r != 0 && r != -EEXIST)
        return r;
    return sys(__NR_mount, L("none"), L(dir), L("mqueue"), 0, 0);
}

int mqueue_child(void *)
{
    // Mounts of this child stay in a mount namespace of its own.
    if (sys(__NR_unshare, CLONE_NEWNS) != 0)
        return 1;
    if (mount_mqueue("/tmp/mq-before") != 0)
        return 2;
    if (unshare_ipc() != 0)
        return 3;
    if (mq_open("nsq-outer", O_RDONLY) != -ENOENT)
        return 4;
    long fd = mq_open("nsq-inner", O_CREAT | O_EXCL | O_RDWR);
    if (fd < 0)
        return 5;
    if (mount_mqueue("/tmp/mq-after") != 0)
        return 6;
    // A mount shows the queues of the namespace it was made in.
    if (!listed("/tmp/mq-after", "nsq-inner") || listed("/tmp/mq-after", "nsq-outer"))
        return 7;
    if (!listed("/tmp/mq-before", "nsq-outer") || listed("/tmp/mq-before", "nsq-inner"))
        return 8;
    sys(__NR_umount, L("/tmp/mq-after"), 0);
    sys(__NR_umount, L("/tmp/mq-before"), 0);
    return 0;
}

int test_mqueue_instances()
{
    long fd = mq_open("nsq-outer", O_CREAT | O_EXCL | O_RDWR);
    CHECK(fd >= 0);
    int st = in_child(mqueue_child);
    if (!exited_with(st, 0))
        print_num("mqueue_child step", exited(st) ? exit_code(st) : -st);
    bool still = mq_open("nsq-outer", O_RDONLY) >= 0;
    sys(__NR_mq_unlink, L("nsq-outer"));
    CHECK(exited_with(st, 0));
    CHECK(still);
    return 0;
}

// ---- the count limit follows the number of namespaces

// A child in a namespace of its own until the parent writes to `go`.
struct holder {
    long pid = -1;
    int go[2] = {-1, -1};
    int ready[2] = {-1, -1};
};

bool start_holder(holder &h, bool with_queue)
{
    if (sys(__NR_pipe, L(h.go)) != 0 || sys(__NR_pipe, L(h.ready)) != 0)
        return false;
    h.pid = sys_fork();
    if (h.pid == 0) {
        sys_alarm(15);
        char c = unshare_ipc() == 0 ? 'y' : 'n';
        // Objects still in it when it dies go with it.
        if (with_queue) {
            long id = msgget(0x600d, IPC_CREAT | 0600);
            message m = {1, {'q'}};
            if (id < 0 || msgsnd((int)id, &m, 1, IPC_NOWAIT) != 0)
                c = 'q';
        }
        sys_write(h.ready[1], &c, 1);
        sys_read(h.go[0], &c, 1);
        sys_exit(0);
    }
    char c = 0;
    return h.pid > 0 && sys_read(h.ready[0], &c, 1) == 1 && c == 'y';
}

bool stop_holder(holder &h)
{
    sys_write(h.go[1], "x", 1);
    int st = reap(h.pid);
    const int fds[] = {h.go[0], h.go[1], h.ready[0], h.ready[1]};
    for (int fd : fds)
        sys_close(fd);
    return exited_with(st, 0);
}

int test_msgmni_follows_namespaces()
{
    CHECK(read_int(AUTO_MSGMNI_FILE) == 1);
    num one = read_int(MSGMNI_FILE);
    CHECK(one > 16); // above the floor, so a share can drop

    holder h;
    CHECK(start_holder(h, true));
    num two = read_int(MSGMNI_FILE);
    CHECK(two < one);
    // Gone with its last task: the share grows back.
    CHECK(stop_holder(h));
    CHECK(read_int(MSGMNI_FILE) == one);

    // A value set by hand stays through a new namespace, until automatic
    // adjustment is switched on again, which recomputes at once.
    CHECK(write_int(MSGMNI_FILE, 7) > 0);
    CHECK(read_int(AUTO_MSGMNI_FILE) == 0);
    holder h2;
    CHECK(start_holder(h2, false));
    CHECK(read_int(MSGMNI_FILE) == 7);
    CHECK(write_int(AUTO_MSGMNI_FILE, 1) > 0);
    CHECK(read_int(MSGMNI_FILE) == two);
    CHECK(stop_holder(h2));
    CHECK(read_int(MSGMNI_FILE) == one);

    // auto_msgmni 0 then 1 with no namespace change: the same value back.
    CHECK(write_int(AUTO_MSGMNI_FILE, 0) > 0);
    CHECK(write_int(MSGMNI_FILE, 9) > 0);
    CHECK(write_int(AUTO_MSGMNI_FILE, 1) > 0);
    CHECK(read_int(MSGMNI_FILE) == one);
    CHECK(write_int(AUTO_MSGMNI_FILE, 2) == -EINVAL);
    return 0;
}

// ---- the namespace link and setns

int setns_child(void *)
{
    char outer[64], inner[64], back[64];
    if (!ns_link("/proc/self/ns/ipc", outer, sizeof(outer)))
        return 1;
    long fd = sys_open("/proc/self/ns/ipc", O_RDONLY);
    if (fd < 0)
        return 2;
    if (unshare_ipc() != 0)
        return 3;
    if (!ns_link("/proc/self/ns/ipc", inner, sizeof(inner)) || streq(inner, outer))
        return 4;
    long id = msgget(0x5e75, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0)
        return 5;
    if (setns((int)fd, 0) != 0)
        return 6;
    if (!ns_link("/proc/self/ns/ipc", back, sizeof(back)) || !streq(back, outer))
        return 7;
    if (msgget(0x5e75, 0) != -ENOENT) // the inner namespace's key stayed there
        return 8;
    return 0;
}

// Without CAP_SYS_ADMIN: refused, and the caller stays where it was.
int setns_unprivileged_child(void *)
{
    char inner[64], after[64];
    long fd = sys_open("/proc/self/ns/ipc", O_RDONLY);
    if (fd < 0)
        return 1;
    if (unshare_ipc() != 0)
        return 2;
    if (!ns_link("/proc/self/ns/ipc", inner, sizeof(inner)))
        return 3;
    if (sys(__NR_setresgid, USER, USER, USER) != 0 || sys(__NR_setresuid, USER, USER, USER) != 0)
        return 4;
    if (setns((int)fd, CLONE_NEWIPC) != -EPERM)
        return 5;
    if (!ns_link("/proc/self/ns/ipc", after, sizeof(after)) || !streq(inner, after))
        return 6;
    return 0;
}

// clone with CLONE_NEWIPC: the child's link differs and it starts empty.
int test_setns_and_links()
{
    char mine[64], childs[64];
    CHECK(ns_link("/proc/self/ns/ipc", mine, sizeof(mine)));
    long keep = msgget(0x7777, IPC_CREAT | 0600);
    CHECK(keep >= 0);
    int go[2];
    CHECK(sys(__NR_pipe, L(go)) == 0);
    long c = sys(__NR_clone, (long)(CLONE_NEWIPC | SIGCHLD), 0, 0, 0, 0);
    if (c == 0) {
        sys_alarm(10);
        char x;
        sys_read(go[0], &x, 1); // alive while the parent reads the link
        sys_exit(msgget(0x7777, 0) == -ENOENT ? 0 : 1);
    }
    CHECK(c > 0);
    char path[48] = "/proc/";
    utoa((unsigned long)c, path + 6);
    memcpy(path + strlen(path), "/ns/ipc", 8);
    bool linked = ns_link(path, childs, sizeof(childs));
    sys_write(go[1], "x", 1);
    int st = reap(c);
    msgctl((int)keep, IPC_RMID, nullptr);
    CHECK(exited_with(st, 0));
    CHECK(linked && !streq(mine, childs));

    st = in_child(setns_child);
    if (!exited_with(st, 0))
        print_num("setns_child step", exited(st) ? exit_code(st) : -st);
    CHECK(exited_with(st, 0));
    st = in_child(setns_unprivileged_child);
    if (!exited_with(st, 0))
        print_num("setns_unprivileged_child step", exited(st) ? exit_code(st) : -st);
    CHECK(exited_with(st, 0));
    return 0;
}

// setns into another IPC namespace applies the caller's semaphore undo
// adjustments first: they belong to the namespace being left.
long sem_value(long id)
{
    long zero = 0;
    return ipc(SEMCTL, id, 0, GETVAL, &zero);
}

int setns_undo_child(void *)
{
    long outer = sys_open("/proc/self/ns/ipc", O_RDONLY);
    if (outer < 0)
        return 1;
    if (unshare_ipc() != 0)
        return 2;
    long inner = sys_open("/proc/self/ns/ipc", O_RDONLY);
    if (inner < 0 || setns((int)outer, CLONE_NEWIPC) != 0)
        return 3;
    long id = ipc(SEMGET, IPC_PRIVATE, 1, IPC_CREAT | 0600, nullptr);
    if (id < 0)
        return 4;
    struct sembuf up = {0, 1, SEM_UNDO};
    if (ipc(SEMOP, id, 1, 0, &up) != 0 || sem_value(id) != 1)
        return 5;
    if (setns((int)inner, CLONE_NEWIPC) != 0)
        return 6;
    if (setns((int)outer, CLONE_NEWIPC) != 0)
        return 7;
    long v = sem_value(id);
    long zero = 0;
    ipc(SEMCTL, id, 0, IPC_RMID, &zero);
    return v == 0 ? 0 : 8;
}

int test_setns_applies_undo()
{
    int st = in_child(setns_undo_child);
    if (!exited_with(st, 0))
        print_num("setns_undo_child step", exited(st) ? exit_code(st) : -st);
    CHECK(exited_with(st, 0));
    return 0;
}

} // namespace

CASES({"ipcns_fresh_limits", test_fresh_limits},
      {"ipcns_objects_apart", test_objects_apart},
      {"ipcns_mqueue_instances", test_mqueue_instances},
      {"ipcns_msgmni_follows_namespaces", test_msgmni_follows_namespaces},
      {"ipcns_setns_and_links", test_setns_and_links},
      {"ipcns_setns_applies_undo", test_setns_applies_undo}, )
