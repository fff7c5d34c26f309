// The identifier tables every System V kind shares, seen through message
// queues: how identifiers are built from index and sequence, key lookup
// and creation flags, the permission classes, the requested next
// identifier, a full table, what ipc() answers before any kind is
// reached, and the /proc/sysvipc walk.  Each case that counts
// identifiers runs in an IPC namespace of its own, so its table starts
// empty whatever ran before.
#include "sysv.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/msg.h>
#include <uapi/tovix/sched.h>

namespace {

constexpr int IDS = 32768; // indices per table
constexpr int USER = 1000;

long msgget(long key, int flg) { return ipc(MSGGET, key, flg, 0, nullptr); }
long msgctl(int id, int cmd, void *buf) { return ipc(MSGCTL, id, cmd, 0, buf); }
long rmid(long id) { return msgctl((int)id, IPC_RMID, nullptr); }
long stat64(long id, msqid64_ds *ds) { return msgctl((int)id, IPC_STAT | IPC_64, ds); }

bool fresh_tables() { return sys(__NR_unshare, CLONE_NEWIPC) == 0; }

long write_int(const char *path, long v) { return write_number_file(path, v); }
long read_int(const char *path) { return (long)read_number_file(path); }

constexpr const char MSG_NEXT_ID[] = "/proc/sys/kernel/msg_next_id";

// ---- identifiers

// Index and sequence: fresh indices take the table's running sequence, a
// removed identifier is stale (-EIDRM) once its index is reused and
// unknown (-EINVAL) while the index is free.
int test_identifiers()
{
    CHECK(fresh_tables());
    long a = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    long b = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    long c = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    CHECK(a == 0 && b == 32769 && c == 65538);

    msqid64_ds ds;
    CHECK(rmid(b) == 0);
    CHECK(stat64(b, &ds) == -EINVAL);
    CHECK(rmid(b) == -EINVAL);
    long d = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    CHECK(d == 3 * IDS + 1); // the lowest free index, the next sequence
    CHECK(stat64(b, &ds) == -EIDRM);
    CHECK(rmid(b) == -EIDRM);
    CHECK(stat64(d, &ds) == 0 && ds.msg_perm.seq == 3);
    CHECK(rmid(a) == 0 && rmid(c) == 0 && rmid(d) == 0);
    return 0;
}

// The sequence is 16 bits: one index used over and over gives
// seq * 32768 for every seq, then 0 again after 65536 creations.
int test_sequence_wraps()
{
    CHECK(fresh_tables());
    for (long seq = 0; seq <= 65536; seq++) {
        long id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        if (id != (seq & 0xffff) * IDS) {
            print_num("creation", seq);
            print_num("identifier", id);
            CHECK(false);
        }
        CHECK(rmid(id) == 0);
    }
    return 0;
}

// Keys: private gets always create; a public key is found, refused with
// IPC_CREAT|IPC_EXCL, or missing.
int test_keys()
{
    CHECK(fresh_tables());
    long p1 = msgget(IPC_PRIVATE, IPC_CREAT | IPC_EXCL | 0600);
    long p2 = msgget(IPC_PRIVATE, IPC_CREAT | IPC_EXCL | 0600);
    CHECK(p1 >= 0 && p2 >= 0 && p1 != p2);
    long k = msgget(0x5eed, IPC_CREAT | IPC_EXCL | 0600);
    CHECK(k >= 0 && k != p1 && k != p2);

    static const struct {
        long key;
        int flg;
        long want; // -1: the identifier of 0x5eed
    } rows[] = {
        {0x5eed, IPC_CREAT | IPC_EXCL | 0600, -EEXIST},
        {0x5eed, IPC_CREAT | 0600, -1},
        {0x5eed, 0, -1},
        {0x5eed, IPC_EXCL, -1}, // IPC_EXCL means nothing without IPC_CREAT
        {0x5eee, 0, -ENOENT},
        {0x5eee, IPC_EXCL | 0600, -ENOENT},
    };
    for (const auto &r : rows) {
        long got = msgget(r.key, r.flg);
        long want = r.want == -1 ? k : r.want;
        if (got != want) {
            print_num("flags", r.flg);
            print_num("got", got);
        }
        CHECK(got == want);
    }
    // The key is free again once its queue is gone.
    CHECK(rmid(k) == 0);
    CHECK(msgget(0x5eed, 0) == -ENOENT);
    CHECK(rmid(p1) == 0 && rmid(p2) == 0);
    return 0;
}

// ---- permissions

bool become_user(int gid)
{
    return sys(__NR_setgroups, 0, 0) == 0 && sys(__NR_setresgid, gid, gid, gid) == 0 &&
           sys(__NR_setresuid, USER, USER, USER) == 0;
}

// Gives queue `id` the owner, group and mode of a row (as root).
bool set_perm(long id, int uid, int gid, int mode)
{
    msqid64_ds ds;
    if (stat64(id, &ds) != 0)
        return false;
    ds.msg_perm.uid = (unsigned)uid;
    ds.msg_perm.gid = (unsigned)gid;
    ds.msg_perm.mode = (unsigned short)mode;
    return msgctl((int)id, IPC_SET | IPC_64, &ds) == 0;
}

struct perm_row {
    const char *what;
    int uid, gid, mode; // the queue's owner, group and mode
    int caller_gid;     // the caller is uid 1000 with this group
    long get;           // msgget(key, 0400) by the caller: 0 = the identifier
    long stat;          // IPC_STAT
    long set;           // IPC_SET with unchanged values
    long rm;            // IPC_RMID
};

// A queue made by root, then the caller as uid 1000 with no capability.
// Root creates it, so uid 1000 is never its creator: the owner field alone
// makes the owner class.
const perm_row perm_rows[] = {
    {"root's 0600", 0, 0, 0600, 100, -EACCES, -EACCES, -EPERM, -EPERM},
    {"root's 0604", 0, 0, 0604, 100, 0, 0, -EPERM, -EPERM},
    {"group 0 bits over other 4", 0, 100, 0604, 100, -EACCES, -EACCES, -EPERM, -EPERM},
    {"group 4 bits over other 0", 0, 100, 0640, 100, 0, 0, -EPERM, -EPERM},
    {"owner 0 bits over other 4", USER, 0, 0004, 100, -EACCES, -EACCES, 0, 0},
    {"owner 4 bits", USER, 0, 0400, 100, 0, 0, 0, 0},
    {"owner 4 bits over group 0", USER, 100, 0400, 100, 0, 0, 0, 0},
    {"owner 0 bits over group 4", USER, 100, 0040, 100, -EACCES, -EACCES, 0, 0},
};

int perm_child(void *arg)
{
    const perm_row &r = *static_cast<const perm_row *>(arg);
    long id = msgget(0x7e57, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0 || !set_perm(id, r.uid, r.gid, r.mode))
        return 10;
    if (!become_user(r.caller_gid))
        return 11;
    long get = msgget(0x7e57, 0400);
    if (get != (r.get == 0 ? id : r.get))
        return 1;
    msqid64_ds ds = {};
    if (stat64(id, &ds) != r.stat)
        return 2;
    // IPC_SET with what is already there (read as the root parent would).
    ds.msg_perm.uid = (unsigned)r.uid;
    ds.msg_perm.gid = (unsigned)r.gid;
    ds.msg_perm.mode = (unsigned short)r.mode;
    ds.msg_qbytes = MSGMNB;
    if (msgctl((int)id, IPC_SET | IPC_64, &ds) != r.set)
        return 3;
    if (rmid(id) != r.rm)
        return 4;
    return 0;
}

int test_permissions()
{
    CHECK(fresh_tables());
    for (const perm_row &r : perm_rows) {
        int st = in_child(perm_child, const_cast<perm_row *>(&r));
        if (!exited_with(st, 0)) {
            print(r.what);
            print_num(" failed at step", exited(st) ? exit_code(st) : -st);
        }
        CHECK(exited_with(st, 0));
        long left = msgget(0x7e57, 0);
        if (left >= 0)
            rmid(left);
    }
    return 0;
}

// ---- the requested next identifier and a full table

int test_next_id()
{
    CHECK(fresh_tables());
    CHECK(read_int(MSG_NEXT_ID) == -1);
    CHECK(write_int(MSG_NEXT_ID, -1) == -EINVAL);
    CHECK(read_int(MSG_NEXT_ID) == -1);

    constexpr long wanted = 5 * IDS + 7;
    CHECK(write_int(MSG_NEXT_ID, wanted) > 0);
    CHECK(read_int(MSG_NEXT_ID) == wanted);
    CHECK(msgget(IPC_PRIVATE, IPC_CREAT | 0600) == wanted);
    CHECK(read_int(MSG_NEXT_ID) == -1);
    // The running sequence was not used up by the request.
    CHECK(msgget(IPC_PRIVATE, IPC_CREAT | 0600) == 0);
    // Index 7 is taken: the lowest free one above it, same sequence.
    CHECK(write_int(MSG_NEXT_ID, wanted) > 0);
    CHECK(msgget(IPC_PRIVATE, IPC_CREAT | 0600) == wanted + 1);

    // The last index, then a request for it again: nothing at or above it
    // is free, so nothing is made and the request is dropped.
    CHECK(write_int(MSG_NEXT_ID, IDS - 1) > 0);
    CHECK(msgget(IPC_PRIVATE, IPC_CREAT | 0600) == IDS - 1);
    CHECK(write_int(MSG_NEXT_ID, 3 * IDS + IDS - 1) > 0);
    CHECK(msgget(IPC_PRIVATE, IPC_CREAT | 0600) == -ENOSPC);
    CHECK(read_int(MSG_NEXT_ID) == -1);
    CHECK(msgget(IPC_PRIVATE, IPC_CREAT | 0600) == 1 * IDS + 1);

    // MSG_INFO answers the highest index in use, with the count of queues.
    msginfo info = {};
    CHECK(msgctl(0, MSG_INFO, &info) == IDS - 1);
    CHECK(info.msgpool == 5);
    return 0;
}

int test_table_full()
{
    CHECK(fresh_tables());
    CHECK(write_int("/proc/sys/kernel/msgmni", 2) > 0);
    long a = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    long b = msgget(0x1234, IPC_CREAT | 0600);
    CHECK(a >= 0 && b >= 0);
    CHECK(msgget(IPC_PRIVATE, IPC_CREAT | 0600) == -ENOSPC);
    CHECK(msgget(0x4321, IPC_CREAT | 0600) == -ENOSPC);
    CHECK(msgget(0x1234, IPC_CREAT | 0600) == b); // finding needs no room
    CHECK(rmid(a) == 0);
    CHECK(msgget(IPC_PRIVATE, IPC_CREAT | 0600) >= 0);
    return 0;
}

// ---- ipc() itself

int test_ipc_bad_calls()
{
    void *const bad = (void *)0xc0001000; // kernel memory
    long info[16];
    const struct {
        const char *what;
        long call, first, second, third;
        void *ptr;
        long want;
    } rows[] = {
        {"operation 0", 0, 0, 0, 0, nullptr, -ENOSYS},
        {"operation 5", 5, 0, 0, 0, nullptr, -ENOSYS},
        {"operation 25", 25, 0, 0, 0, nullptr, -ENOSYS},
        {"operation 5, version 2", IPCCALL(2, 5), 0, 0, 0, nullptr, -ENOSYS},
        {"shmat version 1", IPCCALL(1, SHMAT), 0, 0, 0, nullptr, -EINVAL},
        {"semctl NULL argument", SEMCTL, 0, 0, IPC_INFO, nullptr, -EINVAL},
        {"semctl argument unreadable", SEMCTL, 0, 0, IPC_INFO, bad, -EFAULT},
        {"msgrcv version 0 NULL", IPCCALL(0, MSGRCV), 0, 16, 0, nullptr, -EINVAL},
        {"msgrcv version 0 unreadable", IPCCALL(0, MSGRCV), 0, 16, 0, bad, -EFAULT},
        {"msgctl MSG_INFO to kernel memory", MSGCTL, 0, MSG_INFO, 0, bad, -EFAULT},
    };
    for (const auto &r : rows) {
        long got = ipc(r.call, r.first, r.second, r.third, r.ptr);
        if (got != r.want) {
            print(r.what);
            print_num(": got", got);
        }
        CHECK(got == r.want);
    }
    // The same info call with a good buffer works: the failure above was
    // the pointer.
    CHECK(ipc(MSGCTL, 0, MSG_INFO, 0, info) >= 0);
    return 0;
}

// ---- /proc/sysvipc

constexpr const char MSG_HEADER[] =
    "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime      ctime\n";

// The msqid column of each line after the header, in file order.
int proc_ids(long *ids, int max)
{
    static char buf[8192];
    long n = read_file("/proc/sysvipc/msg", buf, sizeof(buf));
    if (n < (long)strlen(MSG_HEADER) || memcmp(buf, MSG_HEADER, strlen(MSG_HEADER)) != 0)
        return -1;
    int count = 0;
    const char *p = buf + strlen(MSG_HEADER);
    while (*p && count < max) {
        while (*p == ' ')
            p++;
        while (*p && *p != ' ') // key
            p++;
        while (*p == ' ')
            p++;
        long v = 0;
        while (*p >= '0' && *p <= '9')
            v = v * 10 + (*p++ - '0');
        ids[count++] = v;
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return count;
}

int test_proc_walk()
{
    CHECK(fresh_tables());
    long ids[8];
    CHECK(proc_ids(ids, 8) == 0); // only the header

    CHECK(write_int(MSG_NEXT_ID, 40) > 0);
    long high = msgget(IPC_PRIVATE, IPC_CREAT | 0600); // index 40
    long a = msgget(IPC_PRIVATE, IPC_CREAT | 0600);    // index 0
    long b = msgget(IPC_PRIVATE, IPC_CREAT | 0600);    // index 1
    long c = msgget(IPC_PRIVATE, IPC_CREAT | 0600);    // index 2
    CHECK(high == 40 && a == 0 && b == IDS + 1 && c == 2 * IDS + 2);
    CHECK(proc_ids(ids, 8) == 4);
    CHECK(ids[0] == a && ids[1] == b && ids[2] == c && ids[3] == high);

    // A gap and a removed last object: index order, and the walk stops at
    // the last live one.
    CHECK(rmid(b) == 0 && rmid(high) == 0);
    CHECK(proc_ids(ids, 8) == 2);
    CHECK(ids[0] == a && ids[1] == c);
    msginfo info;
    CHECK(msgctl(0, MSG_INFO, &info) == 2);

    CHECK(rmid(a) == 0 && rmid(c) == 0);
    CHECK(proc_ids(ids, 8) == 0);
    return 0;
}

} // namespace

SYSV_CASE_TABLE(sysv_ids_cases,
    {"ids_identifiers", test_identifiers},
    {"ids_sequence_wraps", test_sequence_wraps},
    {"ids_keys", test_keys},
    {"ids_permissions", test_permissions},
    {"ids_next_id", test_next_id},
    {"ids_table_full", test_table_full},
    {"ids_ipc_bad_calls", test_ipc_bad_calls},
    {"ids_proc_walk", test_proc_walk}, )
