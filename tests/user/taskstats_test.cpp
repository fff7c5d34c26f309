// Task statistics from user space over the generic netlink family
// "TASKSTATS": the record of a thread and the sums of a process on
// request, the messages of exiting tasks to the listeners of the CPU they
// exit on, the refusals, and the block-I/O delay of a reader of a slow
// disk (disk 0 of the test block driver, each request 20 ms late) in the
// record and in /proc/PID/stat.  Runs as root; one case drops to uid 1000.
#include "cpu_pin.h"
#include "genl_client.h"
#include "runtime/ulib.h"

#include <uapi/tovix/sched.h>
#include <uapi/tovix/taskstats.h>

namespace {

unsigned char buf[8192];

// The family's id from the controller, 0 when it is not there.
u16 family_id(long fd) { return genl_family_id(fd, TASKSTATS_GENL_NAME, buf, sizeof(buf)); }

// A socket of the family: its fd and the family's id.
struct ts_socket {
    long fd = -1;
    u16 id = 0;
    bool open()
    {
        fd = nl_open(NETLINK_GENERIC);
        if (fd < 0)
            return false;
        // Room for the exit messages of a case's children.
        int size = 1 << 20;
        sc(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVBUF, L(&size), sizeof(size));
        id = family_id(fd);
        return id != 0;
    }
    ~ts_socket()
    {
        if (fd >= 0)
            sys_close((int)fd);
    }
};

// A reply or exit message taken apart.
struct stats_message {
    long len; // bytes of the netlink message
    u8 cmd;
    int groups;
    u16 aggr[2];
    u32 id[2];
    int stats_len[2];
    taskstats stats[2];
};

// The next message of the socket; 1 with *m filled, the error of an
// error message, or -EAGAIN for none.
int next_message(const ts_socket &s, stats_message *m)
{
    memset(m, 0, sizeof(*m));
    long n = recv_nb(s.fd, buf, sizeof(buf));
    if (n < 0)
        return (int)n;
    const nlmsghdr *nlh = (const nlmsghdr *)buf;
    if (n < NLMSG_HDRLEN + 4)
        return -EPROTO;
    if (nlh->nlmsg_type == NLMSG_ERROR)
        return ((const nlmsgerr *)(buf + NLMSG_HDRLEN))->error;
    if (nlh->nlmsg_type != s.id)
        return -EPROTO;
    m->len = nlh->nlmsg_len;
    m->cmd = ((const genlmsghdr *)(buf + NLMSG_HDRLEN))->cmd;
    const unsigned char *p = buf + NLMSG_HDRLEN + GENL_HDRLEN;
    int rem = (int)nlh->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN;
    while (rem >= NLA_HDRLEN && m->groups < 2) {
        const nlattr *nest = (const nlattr *)p;
        if (nest->nla_len < NLA_HDRLEN || nest->nla_len > rem)
            return -EPROTO;
        const nlattr *in[TASKSTATS_TYPE_STATS + 1];
        attrs(payload(nest), payload_len(nest), in, TASKSTATS_TYPE_STATS);
        const int g = m->groups++;
        m->aggr[g] = nest->nla_type;
        const nlattr *idattr = in[nest->nla_type == TASKSTATS_TYPE_AGGR_PID ? TASKSTATS_TYPE_PID : TASKSTATS_TYPE_TGID];
        if (!idattr || !in[TASKSTATS_TYPE_STATS])
            return -EPROTO;
        m->id[g] = get_u32(idattr);
        m->stats_len[g] = payload_len(in[TASKSTATS_TYPE_STATS]);
        memcpy(&m->stats[g], payload(in[TASKSTATS_TYPE_STATS]), sizeof(taskstats));
        p += NLA_ALIGN(nest->nla_len);
        rem -= NLA_ALIGN(nest->nla_len);
    }
    return 1;
}

// The exit message about pid among those queued (others' are passed
// over): 1, or -EAGAIN when none is there.
int exit_message_of(const ts_socket &s, long pid, stats_message *m)
{
    for (;;) {
        int r = next_message(s, m);
        if (r != 1)
            return r;
        if (m->groups && m->id[0] == (u32)pid)
            return 1;
    }
}

// The next exit message of a task whose parent this process is (a
// thread's parent is its leader's): 1, or -EAGAIN when none is queued.
int child_message(const ts_socket &s, stats_message *m)
{
    for (;;) {
        int r = next_message(s, m);
        if (r != 1)
            return r;
        if (m->groups && m->stats[0].ac_ppid == (u32)sys_getpid())
            return 1;
    }
}

long get_request(const ts_socket &s, u16 attr, u32 v, u16 flags = 0)
{
    request r(s.id, flags, TASKSTATS_CMD_GET, 7);
    r.put_u32(attr, v);
    return send_kernel(s.fd, r.bytes, r.nlh.nlmsg_len);
}

// The record of a thread (TASKSTATS_CMD_ATTR_PID) or a process (_TGID).
int ask_stats(const ts_socket &s, u16 attr, long id, stats_message *m)
{
    if (get_request(s, attr, (u32)id) < 0)
        return -EIO;
    return next_message(s, m);
}

// A (de)registration's acknowledged result.
int cpu_list(const ts_socket &s, u16 attr, const void *list, size_t len)
{
    request r(s.id, NLM_F_ACK, TASKSTATS_CMD_GET, 8);
    r.put(attr, list, len);
    if (send_kernel(s.fd, r.bytes, r.nlh.nlmsg_len) < 0)
        return -EIO;
    stats_message m;
    return next_message(s, &m);
}
int cpu_list(const ts_socket &s, u16 attr, const char *list) { return cpu_list(s, attr, list, strlen(list) + 1); }

// "0-N" for the CPUs this process may use (they are the online ones).
const char *all_cpus()
{
    static char text[16];
    int cpus[32];
    int n = online_cpus(cpus);
    memcpy(text, "0-", 2);
    utoa((unsigned long)(n > 0 ? cpus[n - 1] : 0), text + 2);
    return text;
}

// Field n (from 1) of /proc/PID/stat, -1 when unreadable.
long long stat_field(long pid, int n)
{
    char path[40] = "/proc/", text[1024];
    utoa((unsigned long)pid, path + 6);
    memcpy(path + strlen(path), "/stat", 6);
    long len = read_file(path, text, sizeof(text));
    long at = len - 1;
    while (at > 0 && text[at] != ')')
        at--;
    if (at <= 0)
        return -1;
    // The fields after the name: state is field 3.
    const char *p = text + at + 2;
    for (int f = 3; f < n; f++) {
        while (*p && *p != ' ')
            p++;
        if (!*p)
            return -1;
        p++;
    }
    long long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

// ---- helpers that wait for the test to look at them

int go_pipe[2], ready_pipe[2];

void open_pipes()
{
    sys(__NR_pipe, L(go_pipe));
    sys(__NR_pipe, L(ready_pipe));
}

// Reports readiness, then sleeps until the test writes (or closes) go.
void ready_and_wait()
{
    char c = 1;
    sys_write(ready_pipe[1], &c, 1);
    sys_read(go_pipe[0], &c, 1);
}

bool await_ready(int count)
{
    char c;
    for (int i = 0; i < count; i++)
        if (sys_read(ready_pipe[0], &c, 1) != 1)
            return false;
    return true;
}

// A helper that did its work and now sleeps until released: its pid, or
// -1.
long spawn_sleeper(int (*fn)(long))
{
    open_pipes();
    long pid = spawn(fn);
    if (pid <= 0 || !await_ready(1) || !wait_task_sleeping(pid))
        return -1;
    return pid;
}

// Burns CPU until the process has been charged this much user time
// (hundredths of a second, as times() counts).
void burn(long hundredths)
{
    struct {
        long utime, stime, cutime, cstime;
    } t = {};
    volatile unsigned long x = 0;
    for (;;) {
        sys(__NR_times, L(&t));
        if (t.utime >= hundredths)
            return;
        for (int i = 0; i < 100000; i++)
            x = x + (unsigned long)i;
    }
}

int busy_child(long)
{
    burn(10);
    ready_and_wait();
    return 0;
}

constexpr int kThreads = 2;
alignas(16) unsigned char stacks[kThreads][16384];

int busy_thread(void *)
{
    burn(2);
    ready_and_wait();
    return 0;
}

int threaded_child(long)
{
    for (int i = 0; i < kThreads; i++)
        if (spawn_thread(busy_thread, nullptr, stacks[i], sizeof(stacks[i]), 0) <= 0)
            return 10;
    burn(6);
    ready_and_wait();
    return 0;
}

// The thread ids of a process, read from /proc/PID/task.
int threads_of(long pid, long *tids, int max)
{
    char path[48] = "/proc/";
    utoa((unsigned long)pid, path + 6);
    memcpy(path + strlen(path), "/task", 6);
    long fd = sys_open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -1;
    static char dents[4096];
    int n = 0;
    for (;;) {
        long got = sys(__NR_getdents64, fd, L(dents), sizeof(dents));
        if (got <= 0)
            break;
        for (long at = 0; at < got;) {
            unsigned short reclen;
            memcpy(&reclen, dents + at + 16, 2);
            const char *name = dents + at + 19;
            if (name[0] >= '0' && name[0] <= '9' && n < max) {
                long v = 0;
                for (const char *q = name; *q; q++)
                    v = v * 10 + (*q - '0');
                tids[n++] = v;
            }
            at += reclen;
        }
    }
    sys_close((int)fd);
    return n;
}

// ---- cases

// A thread's record: its size and version, identity, and the CPU time
// of a child that burned some; a process's record sums the delays and
// switches of its live threads (and nothing else).
int pid_and_tgid_replies()
{
    CHECK(proc_ready());
    ts_socket s;
    CHECK(s.open());
    long pid = spawn_sleeper(busy_child);
    CHECK(pid > 0);

    stats_message m;
    CHECK(ask_stats(s, TASKSTATS_CMD_ATTR_PID, pid, &m) == 1);
    CHECK(m.len == NLMSG_HDRLEN + GENL_HDRLEN + 344);
    CHECK(m.cmd == TASKSTATS_CMD_NEW);
    CHECK(m.groups == 1 && m.aggr[0] == TASKSTATS_TYPE_AGGR_PID && m.id[0] == (u32)pid);
    CHECK(m.stats_len[0] == 328);
    const taskstats &st = m.stats[0];
    CHECK(st.version == 8);
    CHECK(streq(st.ac_comm, "t_taskstats"));
    CHECK(st.ac_pid == (u32)pid && st.ac_ppid == (u32)sys_getpid());
    CHECK(st.ac_uid == 0 && st.ac_gid == 0);
    CHECK(st.ac_flag & AFORK);
    CHECK(st.ac_exitcode == 0);
    // A tenth of a second burned as times() shows it: the ticks' split
    // applied to the precise run time, so at least one tick (4 ms) of
    // user time, and the whole run time sampled at some ticks.
    CHECK(st.ac_utime >= 4000);
    CHECK(st.cpu_run_virtual_total >= 100000000ull);
    CHECK(st.cpu_run_real_total == (st.ac_utime + st.ac_stime) * 1000);
    CHECK(st.hiwater_rss > 0 && st.hiwater_vm >= st.hiwater_rss);
    CHECK(st.ac_etime > 0);
    CHECK(recv_nb(s.fd, buf, sizeof(buf)) == -EAGAIN);
    char c = 0;
    CHECK(sys_write(go_pipe[1], &c, 1) == 1);
    CHECK(exited_with(reap(pid), 0));

    // Three threads, all asleep: the process's sums are the threads' own.
    open_pipes();
    long tp = spawn(threaded_child);
    CHECK(tp > 0);
    CHECK(await_ready(kThreads + 1));
    long tids[8];
    CHECK(threads_of(tp, tids, 8) == kThreads + 1);
    u64 real = 0, virt = 0, nvcsw = 0, nivcsw = 0;
    for (int i = 0; i < kThreads + 1; i++) {
        CHECK(wait_task_sleeping(tids[i]));
    }
    for (int i = 0; i < kThreads + 1; i++) {
        CHECK(ask_stats(s, TASKSTATS_CMD_ATTR_PID, tids[i], &m) == 1);
        CHECK(m.stats[0].ac_pid == (u32)tids[i]);
        real += m.stats[0].cpu_run_real_total;
        virt += m.stats[0].cpu_run_virtual_total;
        nvcsw += m.stats[0].nvcsw;
        nivcsw += m.stats[0].nivcsw;
    }
    CHECK(ask_stats(s, TASKSTATS_CMD_ATTR_TGID, tp, &m) == 1);
    CHECK(m.len == NLMSG_HDRLEN + GENL_HDRLEN + 344);
    CHECK(m.groups == 1 && m.aggr[0] == TASKSTATS_TYPE_AGGR_TGID && m.id[0] == (u32)tp);
    const taskstats &pt = m.stats[0];
    CHECK(pt.version == 8);
    CHECK(pt.cpu_run_real_total == real && real > 0);
    CHECK(pt.cpu_run_virtual_total == virt);
    CHECK(pt.nvcsw == nvcsw && pt.nivcsw == nivcsw);
    // Only delays and switches: no identity, no times of its own.
    CHECK(pt.ac_pid == 0 && pt.ac_utime == 0 && pt.ac_comm[0] == 0);
    for (int i = 0; i < kThreads + 1; i++)
        CHECK(sys_write(go_pipe[1], &c, 1) == 1);
    CHECK(exited_with(reap(tp), 0));
    return 0;
}

int lone_exit(long code) { return (int)code; }

volatile u32 early_tid;

int early_thread(void *)
{
    burn(3);
    return 0;
}

// Main thread: one thread ends first; then the main thread, last of the
// group, ends the process.
int group_child(long)
{
    early_tid = 1;
    static unsigned char stack[16384] __attribute__((aligned(16)));
    long t = spawn_thread(early_thread, nullptr, stack, sizeof(stack), CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID,
                          &early_tid);
    if (t <= 0)
        return 20;
    while (early_tid)
        sys(__NR_futex, L(&early_tid), 0 /* FUTEX_WAIT */, (long)early_tid, 0);
    burn(2);
    sys(__NR_exit, 3); // the last thread: the group is dead
    return 21;
}

// Exit messages on the CPUs registered: one AGGR_PID group for a task
// alone in its process; for a process of two threads, the first to end
// sends its own group only and the last sends both, the process's record
// holding the delays of both.
int exit_messages()
{
    ts_socket s;
    CHECK(s.open());
    CHECK(cpu_list(s, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, all_cpus()) == 0);

    long pid = spawn(lone_exit, 7);
    CHECK(exited_with(reap(pid), 7));
    stats_message m;
    CHECK(exit_message_of(s, pid, &m) == 1);
    CHECK(m.len == NLMSG_HDRLEN + GENL_HDRLEN + 344);
    CHECK(m.cmd == TASKSTATS_CMD_NEW);
    CHECK(m.groups == 1 && m.aggr[0] == TASKSTATS_TYPE_AGGR_PID);
    CHECK(m.stats[0].ac_pid == (u32)pid && m.stats[0].ac_exitcode == 7 << 8);
    CHECK(streq(m.stats[0].ac_comm, "t_taskstats"));
    CHECK(exit_message_of(s, pid, &m) == -EAGAIN);

    long gp = spawn(group_child);
    CHECK(exited_with(reap(gp), 3));
    // Both messages are queued: the earlier thread's first.
    CHECK(child_message(s, &m) == 1);
    CHECK(m.groups == 1 && m.aggr[0] == TASKSTATS_TYPE_AGGR_PID && m.id[0] != (u32)gp);
    const u32 early = m.id[0];
    const u64 early_real = m.stats[0].cpu_run_real_total;
    CHECK(m.stats[0].ac_exitcode == 0); // not the group's leader
    CHECK(!(m.stats[0].ac_flag & AFORK));
    CHECK(child_message(s, &m) == 1);
    CHECK(m.len == NLMSG_HDRLEN + GENL_HDRLEN + 2 * 344);
    CHECK(m.groups == 2);
    CHECK(m.aggr[0] == TASKSTATS_TYPE_AGGR_PID && m.id[0] == (u32)gp);
    CHECK(m.aggr[1] == TASKSTATS_TYPE_AGGR_TGID && m.id[1] == (u32)gp);
    CHECK(m.stats[0].ac_exitcode == 3 << 8);
    CHECK(m.stats[1].version == 8);
    // The process's record took each thread's delays just before that
    // thread's own record was filled: for each of the two, a tick (or, on
    // a host that held the CPU back, two) may fall between them.
    const u64 group = m.stats[1].cpu_run_real_total;
    const u64 both = early_real + m.stats[0].cpu_run_real_total;
    CHECK(group <= both && group + 2 * 2 * 4000000ull >= both);
    CHECK(early != 0);
    CHECK(child_message(s, &m) == -EAGAIN);
    CHECK(cpu_list(s, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, all_cpus()) == 0);
    return 0;
}

int as_uid_1000(void *)
{
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 10;
    ts_socket s;
    if (!s.open())
        return 11;
    stats_message m;
    if (ask_stats(s, TASKSTATS_CMD_ATTR_PID, sys_getpid(), &m) != -EPERM)
        return 12;
    if (cpu_list(s, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "0") != -EPERM)
        return 13;
    return 0;
}

// Refusals: an unprivileged sender, a CPU list one byte too long; a
// registration that also names a thread only registers.
int refusals_and_register_only()
{
    CHECK(exited_with(in_child(as_uid_1000), 0));
    ts_socket s;
    CHECK(s.open());
    static char list[149];
    memset(list, 0, sizeof(list));
    for (int i = 0; i < 146; i += 2)
        memcpy(list + i, "0,", 2);
    list[146] = '0';
    CHECK(cpu_list(s, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, list, 149) == -E2BIG);
    CHECK(cpu_list(s, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "9") == -EINVAL);
    // Control-group statistics of a directory: no file lies on a
    // control-group filesystem yet.
    long dir = sys_open("/tmp", O_RDONLY | O_DIRECTORY);
    CHECK(dir >= 0);
    request cg(s.id, NLM_F_ACK, CGROUPSTATS_CMD_GET, 10);
    cg.put_u32(CGROUPSTATS_CMD_ATTR_FD, (u32)dir);
    CHECK(send_kernel(s.fd, cg.bytes, cg.nlh.nlmsg_len) == (long)cg.nlh.nlmsg_len);
    stats_message cm;
    CHECK(next_message(s, &cm) == -EINVAL);
    sys_close((int)dir);

    request r(s.id, NLM_F_ACK, TASKSTATS_CMD_GET, 9);
    r.put_str(TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, all_cpus());
    r.put_u32(TASKSTATS_CMD_ATTR_PID, (u32)sys_getpid());
    CHECK(send_kernel(s.fd, r.bytes, r.nlh.nlmsg_len) == (long)r.nlh.nlmsg_len);
    stats_message m;
    CHECK(next_message(s, &m) == 0); // the acknowledgement, no record
    CHECK(recv_nb(s.fd, buf, sizeof(buf)) == -EAGAIN);
    // Registered indeed: a child's end is reported.
    long pid = spawn(lone_exit, 0);
    CHECK(exited_with(reap(pid), 0));
    CHECK(exit_message_of(s, pid, &m) == 1);
    CHECK(cpu_list(s, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, all_cpus()) == 0);
    return 0;
}

// Reads a page from the middle of the slow disk (the partition scan read
// the first and last ones), then waits.
int slow_reader(long)
{
    long fd = sys_open("/tmp/tbd0", O_RDONLY);
    if (fd < 0)
        return 10;
    static char page[4096];
    if (sys(__NR_pread64, fd, L(page), sizeof(page), 2l << 20, 0) != (long)sizeof(page))
        return 11;
    sys_close((int)fd);
    ready_and_wait();
    return 0;
}

// The reader's state letter in /proc/PID/stat, 0 when unreadable.
char task_state(long pid)
{
    char path[40] = "/proc/", text[256];
    utoa((unsigned long)pid, path + 6);
    memcpy(path + strlen(path), "/stat", 6);
    long len = read_file(path, text, sizeof(text));
    for (long at = len - 1; at > 0; at--)
        if (text[at] == ')')
            return at + 2 < len ? text[at + 2] : 0;
    return 0;
}

// The reader's wait for the disk is its block-I/O delay, in the record
// and in field 42 of /proc/PID/stat (hundredths of a second).  The disk
// holds the read until the test has seen its reader asleep for 20 ms of
// the guest's clock, so the wait is at least that long however late the
// host runs the guest.
int tbd_reader_blkio_delay()
{
    CHECK(proc_ready());
    CHECK(sysfs_ready());
    CHECK(make_block_node("tbd0", "/tmp/tbd0") == 0);
    sys_mkdir("/tmp/dbg", 0755);
    long m = sys(__NR_mount, L("none"), L("/tmp/dbg"), L("debugfs"), 0, 0);
    CHECK(m == 0 || m == -EBUSY);
    const char *how = "/tmp/dbg/tbd/tbd0/completion";
    CHECK(write_text_file(how, "hold") > 0);
    ts_socket s;
    CHECK(s.open());
    open_pipes();
    long pid = spawn(slow_reader);
    CHECK(pid > 0);
    char text[16];
    for (;;) {
        bool held = read_file("/tmp/dbg/tbd/tbd0/held", text, sizeof text) > 0 && text[0] != '0';
        if (held && task_state(pid) == 'D')
            break;
        sleep_ms(1);
    }
    long from = clock_ms();
    sleep_ms(20);
    const long held_ms = clock_ms() - from;
    CHECK(write_text_file(how, "timer") > 0);
    CHECK(write_text_file("/tmp/dbg/tbd/tbd0/release", "all") > 0);
    CHECK(await_ready(1) && wait_task_sleeping(pid));
    stats_message m2;
    CHECK(ask_stats(s, TASKSTATS_CMD_ATTR_PID, pid, &m2) == 1);
    const taskstats &st = m2.stats[0];
    CHECK(st.blkio_count >= 1);
    CHECK(st.blkio_delay_total >= (u64)held_ms * 1000000ull);
    CHECK(st.swapin_count == 0 && st.swapin_delay_total == 0);
    long long ticks = stat_field(pid, 42);
    CHECK(ticks >= 1);
    const u64 total = st.blkio_delay_total + st.swapin_delay_total;
    CHECK((u64)ticks * 10000000ull <= total && total < (u64)(ticks + 1) * 10000000ull);
    char c = 0;
    CHECK(sys_write(go_pipe[1], &c, 1) == 1);
    CHECK(exited_with(reap(pid), 0));
    return 0;
}

int exit_on_cpu(long cpu) { return pin_to((int)cpu) ? 0 : 1; }

// A listener on each CPU gets the exits of the children pinned there and
// of no other.
int listeners_per_cpu()
{
    int cpus[32];
    const int n = online_cpus(cpus);
    CHECK(n >= 1 && n <= 8);
    ts_socket socks[8];
    for (int i = 0; i < n; i++) {
        CHECK(socks[i].open());
        char text[4];
        utoa((unsigned long)cpus[i], text);
        CHECK(cpu_list(socks[i], TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, text) == 0);
    }
    long pids[8];
    for (int i = 0; i < n; i++) {
        pids[i] = spawn(exit_on_cpu, cpus[i]);
        CHECK(exited_with(reap(pids[i]), 0));
    }
    for (int i = 0; i < n; i++) {
        int own = 0, others = 0;
        stats_message m;
        while (next_message(socks[i], &m) == 1) {
            CHECK(m.groups == 1);
            for (int j = 0; j < n; j++)
                if (m.id[0] == (u32)pids[j])
                    (i == j ? own : others)++;
        }
        CHECK(own == 1 && others == 0);
        char text[4];
        utoa((unsigned long)cpus[i], text);
        CHECK(cpu_list(socks[i], TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, text) == 0);
    }
    return 0;
}

} // namespace

CASES({"pid_and_tgid_replies", pid_and_tgid_replies}, {"exit_messages", exit_messages},
      {"refusals_and_register_only", refusals_and_register_only},
      {"tbd_reader_blkio_delay", tbd_reader_blkio_delay}, {"listeners_per_cpu", listeners_per_cpu})
