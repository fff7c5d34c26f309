// Message queues through the raw ipc() calls: capacity, the type rules of
// msgrcv, copying by position, truncation, hand-over to sleepers, removal
// under sleepers, the capacity limit of IPC_SET, both status layouts byte
// by byte, the two info commands, both msgrcv calling forms and what a
// signal does to a sleeping msgsnd.
#include "sysv.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/msg.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/signal.h>

namespace {

// ---- the calls, as the C library makes them through ipc()

long msgget(long key, int flg) { return ipc(MSGGET, key, flg, 0, nullptr); }
long msgsnd(int id, const void *buf, long size, int flg) { return ipc(MSGSND, id, size, flg, buf); }
long msgctl(int id, int cmd, void *buf) { return ipc(MSGCTL, id, cmd, 0, buf); }

// Version 1: buffer in ptr, type in the sixth argument.
long msgrcv1(int id, void *buf, long size, long type, int flg)
{
    return ipc(IPCCALL(1, MSGRCV), id, size, flg, buf, type);
}
// Version 0: both through an ipc_kludge (the distribution's C library).
long msgrcv0(int id, void *buf, long size, long type, int flg)
{
    ipc_kludge k = {buf, type};
    return ipc(IPCCALL(0, MSGRCV), id, size, flg, &k);
}

struct message {
    long mtype;
    char mtext[8192 + 16];
};

long send_text(int id, long type, const char *text, int flg = IPC_NOWAIT)
{
    message m;
    m.mtype = type;
    long n = 0;
    while (text[n]) {
        m.mtext[n] = text[n];
        n++;
    }
    return msgsnd(id, &m, n, flg);
}

long send_size(int id, long type, long size, int flg = IPC_NOWAIT, char fill = 'x')
{
    static message m;
    m.mtype = type;
    for (long i = 0; i < size; i++)
        m.mtext[i] = fill;
    return msgsnd(id, &m, size, flg);
}

// A private queue removed at the end of the case.
struct queue {
    int id;
    queue(int mode = 0600) : id((int)msgget(IPC_PRIVATE, IPC_CREAT | mode)) {}
    ~queue()
    {
        if (id >= 0)
            msgctl(id, IPC_RMID, nullptr);
    }
    queue(const queue &) = delete;
    queue &operator=(const queue &) = delete;
};

msqid64_ds stat64(int id)
{
    msqid64_ds ds = {};
    msgctl(id, IPC_STAT | IPC_64, &ds);
    return ds;
}

long set_qbytes(int id, unsigned long qbytes)
{
    msqid64_ds ds = stat64(id);
    ds.msg_qbytes = qbytes;
    return msgctl(id, IPC_SET | IPC_64, &ds);
}

bool same_text(const char *a, const char *b, long n)
{
    for (long i = 0; i < n; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

// The state letter of a task from /proc/<pid>/task/<tid>/stat.
char task_state(long pid, long tid)
{
    char path[64] = "/proc/", num[16];
    char *p = path + 6;
    for (const char *s = utoa(pid, num); *s;)
        *p++ = *s++;
    for (const char *s = "/task/"; *s;)
        *p++ = *s++;
    for (const char *s = utoa(tid, num); *s;)
        *p++ = *s++;
    for (const char *s = "/stat"; *s;)
        *p++ = *s++;
    *p = 0;
    char buf[512];
    if (read_file(path, buf, sizeof(buf)) <= 0)
        return '?';
    const char *close = nullptr;
    for (const char *s = buf; *s; s++)
        if (*s == ')')
            close = s;
    return close && close[1] == ' ' ? close[2] : '?';
}

// Waits until the task sleeps (or stops): the helpers do nothing else
// that sleeps, so 'S' means they are in the call under test.
bool wait_state(long pid, long tid, char state)
{
    for (int i = 0; i < 20000; i++) {
        if (task_state(pid, tid) == state)
            return true;
        sleep_ms(2);
    }
    return false;
}

// A helper process with a generous alarm of its own.
long helper(int (*fn)(long), long arg)
{
    long pid = sys_fork();
    if (pid == 0) {
        sys_alarm(120);
        sys_exit(fn(arg));
    }
    return pid;
}

// ---- capacity

// A send that exactly fills the queue succeeds; the next one does not fit,
// and the message count is bounded by the byte capacity too.
int msg_capacity()
{
    struct row {
        unsigned long qbytes;
        long size;
        int fit; // messages of `size` that fit
    } rows[] = {
        {100, 100, 1},
        {10, 0, 10}, // zero-length messages: one "byte" each
        {100, 30, 3},
        {16384, 8192, 2},
    };
    for (const row &r : rows) {
        queue q;
        CHECK(q.id >= 0);
        CHECK(set_qbytes(q.id, r.qbytes) == 0);
        for (int i = 0; i < r.fit; i++)
            CHECK(send_size(q.id, 1, r.size) == 0);
        CHECK(send_size(q.id, 1, r.size) == -EAGAIN);
        msqid64_ds ds = stat64(q.id);
        CHECK(ds.msg_qnum == (unsigned long)r.fit && ds.msg_cbytes == (unsigned long)(r.fit * r.size));
    }
    // The largest message is 8192 bytes; type and size must be sane.
    queue q;
    CHECK(send_size(q.id, 1, 8193) == -EINVAL);
    CHECK(send_size(q.id, 0, 1) == -EINVAL);
    CHECK(send_size(q.id, -1, 1) == -EINVAL);
    CHECK(send_size(q.id, 1, -1) == -EINVAL);
    CHECK(msgsnd(q.id, (void *)16, 1, IPC_NOWAIT) == -EFAULT);
    CHECK(send_size(-1, 1, 1) == -EINVAL);
    CHECK(stat64(q.id).msg_qnum == 0);
    return 0;
}

// ---- which message msgrcv takes

// A queue holding types 5, 3, 3, 7, oldest first, each text naming its
// position.
int fill_5337(int id)
{
    const long types[] = {5, 3, 3, 7};
    const char *texts[] = {"m0", "m1", "m2", "m3"};
    for (int i = 0; i < 4; i++)
        if (send_text(id, types[i], texts[i]) != 0)
            return -1;
    return 0;
}

int msg_type_rules()
{
    constexpr long none = -1;
    struct row {
        long type;
        int flags;
        long expect; // the position taken, or none
        long err;    // with none: the error
    } rows[] = {
        {0, 0, 0, 0},                  // any: the oldest
        {3, 0, 1, 0},                  // equal: the first 3
        {7, 0, 3, 0},                  // equal: the last one
        {-4, 0, 1, 0},                 // lowest type <= 4: the first 3
        {-7, 0, 1, 0},                 // lowest of all still the first 3
        {-2147483647 - 1, 0, 1, 0},    // the most negative type: lowest of all
        {-5, 0, 1, 0},
        {-2, 0, none, -ENOMSG},        // nothing <= 2
        {4, 0, none, -ENOMSG},         // nothing equal
        {3, MSG_EXCEPT, 0, 0},         // first whose type is not 3: the 5
        {5, MSG_EXCEPT, 1, 0},
    };
    for (const row &r : rows) {
        queue q;
        CHECK(fill_5337(q.id) == 0);
        message m = {};
        long got = msgrcv1(q.id, &m, sizeof(m.mtext), r.type, r.flags | IPC_NOWAIT);
        if (r.expect == none) {
            CHECK(got == r.err);
            CHECK(stat64(q.id).msg_qnum == 4);
            continue;
        }
        CHECK(got == 2);
        CHECK(m.mtext[0] == 'm' && m.mtext[1] == '0' + r.expect);
        CHECK(stat64(q.id).msg_qnum == 3);
    }

    // The lowest-type rule takes the oldest of the lowest type, in turn.
    queue q;
    CHECK(fill_5337(q.id) == 0);
    const char order[] = {'1', '2', '0', '3'};
    for (char want : order) {
        message m = {};
        CHECK(msgrcv0(q.id, &m, sizeof(m.mtext), -100, IPC_NOWAIT) == 2);
        CHECK(m.mtext[1] == want);
    }
    CHECK(msgrcv0(q.id, nullptr, 10, 0, IPC_NOWAIT) == -ENOMSG);
    return 0;
}

// The copy flag reads a message by position and leaves the queue as it is.
int msg_copy_by_position()
{
    queue q;
    CHECK(fill_5337(q.id) == 0);
    msqid64_ds before = stat64(q.id);
    const long types[] = {5, 3, 3, 7};
    for (long pos = 0; pos < 4; pos++) {
        message m = {};
        CHECK(msgrcv1(q.id, &m, sizeof(m.mtext), pos, MSG_COPY | IPC_NOWAIT) == 2);
        CHECK(m.mtype == types[pos] && m.mtext[0] == 'm' && m.mtext[1] == '0' + pos);
    }
    message m = {};
    struct row {
        long pos;
        int flags;
        long size;
        long err;
    } rows[] = {
        {4, MSG_COPY | IPC_NOWAIT, 100, -ENOMSG},                 // past the end
        {0, MSG_COPY, 100, -EINVAL},                              // it must not wait
        {0, MSG_COPY | IPC_NOWAIT | MSG_EXCEPT, 100, -EINVAL},    // no type rule with it
        {0, MSG_COPY | IPC_NOWAIT, 1, -E2BIG},                    // the text is longer
        {0, MSG_COPY | IPC_NOWAIT | MSG_NOERROR, 1, -EINVAL},     // and cannot be cut
    };
    for (const row &r : rows)
        CHECK(msgrcv1(q.id, &m, r.size, r.pos, r.flags) == r.err);
    msqid64_ds after = stat64(q.id);
    CHECK(after.msg_qnum == 4 && after.msg_cbytes == 8);
    CHECK(after.msg_lrpid == 0 && after.msg_rtime == before.msg_rtime);
    return 0;
}

// A long message fails a short buffer and stays; MSG_NOERROR cuts it.
int msg_noerror_truncates()
{
    queue q;
    CHECK(send_text(q.id, 2, "abcdefghijklmnopqrst") == 0);
    message m = {};
    for (int i = 0; i < 20; i++)
        m.mtext[i] = '.';
    CHECK(msgrcv0(q.id, &m, 10, 0, IPC_NOWAIT) == -E2BIG);
    CHECK(stat64(q.id).msg_qnum == 1);
    CHECK(msgrcv0(q.id, &m, 10, 0, IPC_NOWAIT | MSG_NOERROR) == 10);
    CHECK(m.mtype == 2 && same_text(m.mtext, "abcdefghij..........", 20));
    CHECK(stat64(q.id).msg_qnum == 0 && stat64(q.id).msg_cbytes == 0);
    // A consumed message is gone even when the final copy faults.
    CHECK(send_text(q.id, 1, "xyz") == 0);
    CHECK(msgrcv1(q.id, (void *)16, 10, 0, IPC_NOWAIT) == -EFAULT);
    CHECK(stat64(q.id).msg_qnum == 0);
    return 0;
}

// A message larger than 4072 bytes spans pieces: every byte comes back.
int msg_large_text()
{
    queue q;
    static message out, in;
    out.mtype = 9;
    for (int i = 0; i < 8192; i++)
        out.mtext[i] = (char)(i * 7 + i / 4093);
    CHECK(msgsnd(q.id, &out, 8192, IPC_NOWAIT) == 0);
    CHECK(msgrcv1(q.id, &in, 8192, 0, IPC_NOWAIT | MSG_COPY) == 8192);
    CHECK(in.mtype == 9 && same_text(in.mtext, out.mtext, 8192));
    for (int i = 0; i < 8192; i++)
        in.mtext[i] = 0;
    CHECK(msgrcv0(q.id, &in, 8192, 9, IPC_NOWAIT) == 8192);
    CHECK(same_text(in.mtext, out.mtext, 8192));
    return 0;
}

// ---- sleepers

struct receiver_args {
    int id;
    long size;
    long type;
    int flags;
};
receiver_args rcv_args[2];

// Exits with 0 on the expected outcome, coded by the arguments' slot:
// slot 0 expects -E2BIG, slot 1 the 20-byte message.
int receiver_child(long slot)
{
    const receiver_args &a = rcv_args[slot];
    message m = {};
    long r = msgrcv0(a.id, &m, a.size, a.type, a.flags);
    if (slot == 0)
        return r == -E2BIG ? 0 : 10;
    return r == 20 && m.mtype == 4 ? 0 : 11;
}

// A sleeping receiver whose buffer is too small gets -E2BIG from the
// sender; the message goes on to the next sleeper, or into the queue.
int msg_e2big_to_sleeper()
{
    for (int with_second = 0; with_second < 2; with_second++) {
        queue q;
        rcv_args[0] = {q.id, 10, 0, 0};
        rcv_args[1] = {q.id, 100, 4, 0};
        long a = helper(receiver_child, 0);
        CHECK(a > 0 && wait_state(a, a, 'S'));
        long b = 0;
        if (with_second) {
            b = helper(receiver_child, 1);
            CHECK(b > 0 && wait_state(b, b, 'S'));
        }
        CHECK(send_size(q.id, 4, 20, 0) == 0);
        CHECK(exited_with(reap(a), 0));
        if (with_second) {
            CHECK(exited_with(reap(b), 0));
            CHECK(stat64(q.id).msg_qnum == 0);
        } else {
            CHECK(stat64(q.id).msg_qnum == 1 && stat64(q.id).msg_cbytes == 20);
        }
    }
    return 0;
}

struct thread_rcv {
    int id;
    volatile long got;
    message m;
};

int receiving_thread(void *arg)
{
    auto *t = static_cast<thread_rcv *>(arg);
    t->got = msgrcv1(t->id, &t->m, 64, 0, 0);
    return 0;
}

// A sender that finds a receiver asleep hands the message over: it is
// never queued, and the last receiver is that thread, not its process.
int msg_direct_handover()
{
    queue q;
    static char stack[16384];
    static thread_rcv t;
    t.id = q.id;
    t.got = -1000;
    volatile u32 tid = 1;
    long th = spawn_thread(receiving_thread, &t, stack, sizeof(stack), CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID,
                           &tid);
    CHECK(th > 0);
    CHECK(wait_state(sys_getpid(), th, 'S'));
    CHECK(send_text(q.id, 6, "hand", 0) == 0);
    for (int i = 0; i < 30000 && tid != 0; i++)
        sleep_ms(1);
    CHECK(tid == 0);
    CHECK(t.got == 4 && t.m.mtype == 6 && same_text(t.m.mtext, "hand", 4));
    msqid64_ds ds = stat64(q.id);
    CHECK(ds.msg_qnum == 0 && ds.msg_cbytes == 0);
    CHECK(ds.msg_lrpid == (int)th && th != sys_getpid());
    CHECK(ds.msg_lspid == (int)sys_getpid());
    CHECK(ds.msg_rtime != 0 && ds.msg_stime != 0);
    return 0;
}

int blocked_sender(long id)
{
    return send_size((int)id, 1, 50, 0) == -EIDRM ? 0 : 20;
}
int blocked_receiver(long id)
{
    message m;
    return msgrcv0((int)id, &m, sizeof(m.mtext), 99, 0) == -EIDRM ? 0 : 21;
}

// Removal wakes every sleeping sender and receiver with -EIDRM.
int msg_rmid_wakes_sleepers()
{
    int id = (int)msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    CHECK(id >= 0);
    CHECK(set_qbytes(id, 60) == 0);
    CHECK(send_size(id, 1, 50) == 0);
    long pids[4];
    int (*fns[4])(long) = {blocked_sender, blocked_receiver, blocked_sender, blocked_receiver};
    for (int i = 0; i < 4; i++) {
        pids[i] = helper(fns[i], id);
        CHECK(pids[i] > 0 && wait_state(pids[i], pids[i], 'S'));
    }
    CHECK(msgctl(id, IPC_RMID, nullptr) == 0);
    for (long pid : pids)
        CHECK(exited_with(reap(pid), 0));
    CHECK(msgctl(id, IPC_STAT, &pids) == -EIDRM || msgctl(id, IPC_STAT, &pids) == -EINVAL);
    CHECK(send_size(id, 1, 1) == -EIDRM || send_size(id, 1, 1) == -EINVAL);
    return 0;
}

int sender_of_30(long id) { return send_size((int)id, 1, 30, 0) == 0 ? 0 : 22; }

// Raising the capacity wakes a sleeping sender; lowering it does not let
// one through that still has no room.
int msg_set_capacity_wakes_senders()
{
    queue q;
    CHECK(set_qbytes(q.id, 50) == 0);
    CHECK(send_size(q.id, 1, 40) == 0);
    long s = helper(sender_of_30, q.id);
    CHECK(s > 0 && wait_state(s, s, 'S'));
    CHECK(set_qbytes(q.id, 45) == 0); // woken, still no room: asleep again
    CHECK(wait_state(s, s, 'S'));
    CHECK(stat64(q.id).msg_qnum == 1);
    CHECK(set_qbytes(q.id, 70) == 0);
    CHECK(exited_with(reap(s), 0));
    CHECK(stat64(q.id).msg_qnum == 2 && stat64(q.id).msg_cbytes == 70);
    return 0;
}

// Above kernel.msgmnb only with CAP_SYS_RESOURCE; an owner without it may
// still change the capacity below that.
int as_owner_without_caps(long id)
{
    if (sys(__NR_setuid, 1000) != 0)
        return 30;
    struct row {
        unsigned long qbytes;
        long result;
    } rows[] = {{16385, -EPERM}, {100000, -EPERM}, {16384, 0}, {10, 0}};
    for (const row &r : rows) {
        if (set_qbytes((int)id, r.qbytes) != r.result)
            return 31;
        if (r.result == 0 && stat64((int)id).msg_qbytes != r.qbytes)
            return 32;
    }
    return 0;
}

int msg_set_capacity_limit()
{
    queue q;
    msqid64_ds ds = stat64(q.id);
    ds.msg_perm.uid = 1000;
    CHECK(msgctl(q.id, IPC_SET | IPC_64, &ds) == 0);
    long c = helper(as_owner_without_caps, q.id);
    CHECK(exited_with(reap(c), 0));
    CHECK(stat64(q.id).msg_qbytes == 10);
    CHECK(set_qbytes(q.id, 100000) == 0); // root holds the capability
    CHECK(stat64(q.id).msg_qbytes == 100000);
    return 0;
}

// ---- signals

void on_usr1(int) {}

int sleeping_send(long) { return (int)-send_size(rcv_args[0].id, 1, 50, 0); }

// msgsnd is never restarted after a handler ran, SA_RESTART or not; a
// stop and continue with no handler restarts it, and it completes once
// room appears.
int msg_signal_during_send()
{
    struct row {
        int sig; // 0: stop and continue
        unsigned long flags;
        int exit; // the helper's -result
    } rows[] = {
        {SIGUSR1, SA_RESTART, EINTR},
        {SIGUSR1, 0, EINTR},
        {0, 0, 0},
    };
    for (const row &r : rows) {
        queue q;
        rcv_args[0].id = q.id;
        CHECK(set_qbytes(q.id, 60) == 0);
        CHECK(send_size(q.id, 1, 50) == 0);
        if (r.sig)
            CHECK(set_handler(r.sig, (void *)on_usr1, r.flags) == 0);
        long s = helper(sleeping_send, 0);
        CHECK(s > 0 && wait_state(s, s, 'S'));
        if (r.sig) {
            CHECK(sys_kill((int)s, r.sig) == 0);
        } else {
            CHECK(sys_kill((int)s, SIGSTOP) == 0);
            CHECK(wait_state(s, s, 'T'));
            CHECK(sys_kill((int)s, SIGCONT) == 0);
            CHECK(wait_state(s, s, 'S'));
            message m;
            CHECK(msgrcv1(q.id, &m, sizeof(m.mtext), 0, IPC_NOWAIT) == 50);
        }
        CHECK(exited_with(reap(s), r.exit));
        CHECK(stat64(q.id).msg_qnum == 1);
    }
    return 0;
}

// ---- layouts

bool bytes_equal(const void *a, const void *b, int n) { return same_text((const char *)a, (const char *)b, n); }

template <typename T> void put(unsigned char *buf, int off, T v)
{
    for (unsigned i = 0; i < sizeof(T); i++)
        buf[off + i] = (unsigned char)((unsigned long long)v >> (8 * i));
}

// IPC_STAT in both layouts, compared byte by byte with what the tables
// give; the byte after each record is not written.
int msg_stat_layouts()
{
    const long key = 0x4d53470a;
    long t0 = sys(__NR_time, 0);
    int id = (int)msgget(key, IPC_CREAT | IPC_EXCL | 0640);
    CHECK(id >= 0);
    CHECK(send_size(id, 3, 10) == 0);
    CHECK(send_size(id, 4, 20) == 0);
    message m;
    CHECK(msgrcv0(id, &m, sizeof(m.mtext), 4, IPC_NOWAIT) == 20);
    CHECK(send_size(id, 5, 25) == 0);
    long t1 = sys(__NR_time, 0);

    unsigned char got[100];
    for (unsigned char &c : got)
        c = 0xa5;
    CHECK(msgctl(id, IPC_STAT | IPC_64, got) == 0);
    CHECK(got[88] == 0xa5);
    long stime, rtime, ctime;
    __builtin_memcpy(&stime, got + 36, 4);
    __builtin_memcpy(&rtime, got + 44, 4);
    __builtin_memcpy(&ctime, got + 52, 4);
    CHECK(stime >= t0 && stime <= t1 && rtime >= t0 && rtime <= t1 && ctime >= t0 && ctime <= t1);

    long pid = sys_getpid();
    unsigned char want[88] = {};
    put<int>(want, 0, (int)key);
    put<unsigned>(want, 4, 0);                     // uid
    put<unsigned>(want, 8, 0);                     // gid
    put<unsigned>(want, 12, 0);                    // cuid
    put<unsigned>(want, 16, 0);                    // cgid
    put<unsigned short>(want, 20, 0640);           // mode
    put<unsigned short>(want, 24, id / 32768);     // seq
    put<long>(want, 36, stime);
    put<long>(want, 44, rtime);
    put<long>(want, 52, ctime);
    put<unsigned>(want, 60, 35);                   // cbytes
    put<unsigned>(want, 64, 2);                    // qnum
    put<unsigned>(want, 68, 16384);                // qbytes
    put<int>(want, 72, (int)pid);                  // lspid
    put<int>(want, 76, (int)pid);                  // lrpid
    CHECK(bytes_equal(got, want, 88));

    for (unsigned char &c : got)
        c = 0xa5;
    CHECK(msgctl(id, IPC_STAT, got) == 0);
    CHECK(got[56] == 0xa5);
    unsigned char old[56] = {};
    put<int>(old, 0, (int)key);
    put<unsigned short>(old, 12, 0640);
    put<unsigned short>(old, 14, id / 32768);
    put<long>(old, 24, stime);
    put<long>(old, 28, rtime);
    put<long>(old, 32, ctime);
    put<unsigned>(old, 36, 35);                    // lcbytes
    put<unsigned>(old, 40, 16384);                 // lqbytes
    put<unsigned short>(old, 44, 35);
    put<unsigned short>(old, 46, 2);
    put<unsigned short>(old, 48, 16384);
    put<unsigned short>(old, 50, (unsigned short)pid);
    put<unsigned short>(old, 52, (unsigned short)pid);
    CHECK(bytes_equal(got, old, 56));

    // MSG_STAT takes the index and answers the identifier.
    CHECK(msgctl(id % 32768, MSG_STAT | IPC_64, got) == id);
    CHECK(bytes_equal(got, want, 88));
    CHECK(msgctl(id, IPC_STAT, nullptr) == -EFAULT);
    CHECK(msgctl(id, IPC_STAT, (void *)16) == -EFAULT);
    CHECK(msgctl(id, 99, got) == -EINVAL);
    CHECK(msgctl(-1, IPC_STAT, got) == -EINVAL);
    CHECK(msgctl(id, IPC_RMID, nullptr) == 0);
    return 0;
}

// The old layout's 16-bit counts are clamped; the 32-bit ones beside them
// hold the truth.  The old IPC_SET takes the capacity from msg_lqbytes
// when msg_qbytes is 0.
int msg_old_layout_clamps()
{
    queue q;
    msqid_ds old = {};
    CHECK(msgctl(q.id, IPC_STAT, &old) == 0);
    old.msg_qbytes = 0;
    old.msg_lqbytes = 70000;
    CHECK(msgctl(q.id, IPC_SET, &old) == 0);
    CHECK(stat64(q.id).msg_qbytes == 70000);
    for (int i = 0; i < 8; i++)
        CHECK(send_size(q.id, 1, 8192) == 0);
    CHECK(send_size(q.id, 1, 70000 - 8 * 8192) == 0);
    CHECK(send_size(q.id, 1, 1) == -EAGAIN);

    CHECK(msgctl(q.id, IPC_STAT, &old) == 0);
    CHECK(old.msg_cbytes == 65535 && old.msg_lcbytes == 70000);
    CHECK(old.msg_qbytes == 65535 && old.msg_lqbytes == 70000);
    CHECK(old.msg_qnum == 9);
    msqid64_ds ds = stat64(q.id);
    CHECK(ds.msg_cbytes == 70000 && ds.msg_qbytes == 70000 && ds.msg_qnum == 9);

    // msg_qbytes, when given, wins over msg_lqbytes.
    old.msg_qbytes = 100;
    old.msg_lqbytes = 80000;
    CHECK(msgctl(q.id, IPC_SET, &old) == 0);
    CHECK(stat64(q.id).msg_qbytes == 100);
    return 0;
}

// IPC_INFO gives the fixed limits, MSG_INFO the current totals; both
// answer the highest index in use.
int msg_info_commands()
{
    msginfo before = {};
    long max_before = msgctl(0, MSG_INFO, &before);
    CHECK(max_before >= 0);
    queue a, b;
    CHECK(a.id >= 0 && b.id >= 0);
    CHECK(send_size(a.id, 1, 10) == 0);
    CHECK(send_size(a.id, 1, 20) == 0);
    CHECK(send_size(b.id, 1, 30) == 0);
    long highest = b.id % 32768 > max_before ? b.id % 32768 : max_before;
    if (a.id % 32768 > highest)
        highest = a.id % 32768;

    unsigned char raw[40];
    for (unsigned char &c : raw)
        c = 0xa5;
    CHECK(msgctl(0, IPC_INFO, raw) == highest);
    CHECK(raw[32] == 0xa5);
    msginfo info;
    __builtin_memcpy(&info, raw, sizeof(info));
    CHECK(info.msgpool == 256 && info.msgmap == 16384 && info.msgtql == 16384);
    CHECK(info.msgmax == 8192 && info.msgmnb == 16384 && info.msgssz == 16 && info.msgseg == 16384);
    CHECK(info.msgmni >= 16 && info.msgmni <= 32768);

    msginfo now = {};
    CHECK(msgctl(0, MSG_INFO | IPC_64, &now) == highest);
    CHECK(now.msgpool == before.msgpool + 2);
    CHECK(now.msgmap == before.msgmap + 3);
    CHECK(now.msgtql == before.msgtql + 60);
    CHECK(now.msgmax == 8192 && now.msgmnb == 16384 && now.msgmni == info.msgmni);

    CHECK(msgctl(0, IPC_INFO, nullptr) == -EFAULT);
    CHECK(msgctl(0, MSG_INFO, (void *)16) == -EFAULT);
    return 0;
}

// ---- /proc/sysvipc/msg

// Appends v in `base`, right-aligned in `width` columns.
char *put_field(char *out, unsigned long v, int width, int base = 10)
{
    char num[24];
    const char *digits = utoa(v, num, base);
    int n = 0;
    while (digits[n])
        n++;
    for (int i = n; i < width; i++)
        *out++ = ' ';
    for (int i = 0; i < n; i++)
        *out++ = digits[i];
    return out;
}


// A queue's line: key, identifier, mode in octal, bytes, count, the two
// pids, the four ids and the three times, in their columns.
int msg_proc_line()
{
    const long key = 0x4d534731;
    int id = (int)msgget(key, IPC_CREAT | IPC_EXCL | 0604);
    CHECK(id >= 0);
    CHECK(send_size(id, 2, 7) == 0);
    CHECK(send_size(id, 2, 5) == 0);
    message m;
    CHECK(msgrcv1(id, &m, sizeof(m.mtext), 0, IPC_NOWAIT) == 7);
    msqid64_ds ds = stat64(id);

    char want[200];
    char *p = put_field(want, key, 10);
    *p++ = ' ';
    p = put_field(p, id, 10);
    *p++ = ' ';
    *p++ = ' ';
    p = put_field(p, 0604, 4, 8);
    *p++ = ' ';
    *p++ = ' ';
    const unsigned long rest[] = {5, 1};
    for (unsigned long v : rest) {
        p = put_field(p, v, 10);
        *p++ = ' ';
    }
    const unsigned long small[] = {(unsigned long)ds.msg_lspid, (unsigned long)ds.msg_lrpid, 0, 0, 0, 0};
    for (unsigned long v : small) {
        p = put_field(p, v, 5);
        *p++ = ' ';
    }
    p = put_field(p, ds.msg_stime, 10);
    *p++ = ' ';
    p = put_field(p, ds.msg_rtime, 10);
    *p++ = ' ';
    p = put_field(p, ds.msg_ctime, 10);
    *p++ = '\n';
    *p = 0;

    static char text[16384];
    CHECK(read_file("/proc/sysvipc/msg", text, sizeof(text)) > 0);
    CHECK(starts_with(text, "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid"
                            "      stime      rtime      ctime\n"));
    CHECK(contains(text, want));
    CHECK(msgctl(id, IPC_RMID, nullptr) == 0);
    CHECK(read_file("/proc/sysvipc/msg", text, sizeof(text)) > 0);
    CHECK(!contains(text, want));
    return 0;
}

} // namespace

SYSV_CASE_TABLE(sysv_msg_cases,
                {"msg_capacity", msg_capacity},
                {"msg_type_rules", msg_type_rules},
                {"msg_copy_by_position", msg_copy_by_position},
                {"msg_noerror_truncates", msg_noerror_truncates},
                {"msg_large_text", msg_large_text},
                {"msg_e2big_to_sleeper", msg_e2big_to_sleeper},
                {"msg_direct_handover", msg_direct_handover},
                {"msg_rmid_wakes_sleepers", msg_rmid_wakes_sleepers},
                {"msg_set_capacity_wakes_senders", msg_set_capacity_wakes_senders},
                {"msg_set_capacity_limit", msg_set_capacity_limit},
                {"msg_signal_during_send", msg_signal_during_send},
                {"msg_stat_layouts", msg_stat_layouts},
                {"msg_old_layout_clamps", msg_old_layout_clamps},
                {"msg_info_commands", msg_info_commands},
                {"msg_proc_line", msg_proc_line}, )
