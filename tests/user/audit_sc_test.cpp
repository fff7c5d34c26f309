// System-call auditing from user space, with this program as the audit
// daemon: it switches auditing on, registers itself, loads exit rules
// that match only its own children (parent pid = the daemon) and reads
// the records of what those children do: one audited openat as a whole
// event, exec arguments short and long, a restart code, a signal to 17
// processes, login-uid changes under both feature bits, a seccomp kill
// and abnormal ends; and four writers at once losing nothing.
#include <initializer_list>

#include "runtime/ulib.h"

#include <uapi/tovix/audit.h>
#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/prctl.h>
#include <uapi/tovix/seccomp.h>
#include <uapi/tovix/signal.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/unistd.h>

namespace {

long sc(int call, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
{
    long args[6] = {a0, a1, a2, a3, a4, a5};
    return sys(__NR_socketcall, call, L(args));
}

long nl_open()
{
    long fd = sc(SYS_SOCKET, AF_NETLINK, SOCK_RAW, NETLINK_AUDIT);
    if (fd < 0)
        return fd;
    sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
    long err = sc(SYS_BIND, fd, L(&a), sizeof(a));
    return err < 0 ? err : fd;
}

struct upollfd {
    int fd;
    short events, revents;
};

// One message into buf within a bound that only a kernel that never sends
// reaches; its length, or -ETIMEDOUT.
long recv_msg(long fd, void *buf, size_t len, int bound_ms = 30000)
{
    upollfd p = {(int)fd, 1, 0};
    long n = sys(__NR_poll, L(&p), 1, bound_ms);
    if (n <= 0)
        return n < 0 ? n : -ETIMEDOUT;
    return sc(SYS_RECV, fd, L(buf), (long)len, 0);
}

// A request with its payload; the acknowledgement's error (0 accepted).
long audit_cmd(long fd, u16 type, const void *payload, size_t len)
{
    static unsigned char msg[4096];
    static u32 seq;
    if (len + NLMSG_HDRLEN > sizeof(msg))
        return -E2BIG;
    auto *nlh = (nlmsghdr *)msg;
    memset(msg, 0, NLMSG_HDRLEN);
    nlh->nlmsg_len = (u32)(NLMSG_HDRLEN + len);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    nlh->nlmsg_seq = ++seq;
    memcpy(msg + NLMSG_HDRLEN, payload, len);
    sockaddr_nl k = {AF_NETLINK, 0, 0, 0};
    long err = sc(SYS_SENDTO, fd, L(msg), (long)nlh->nlmsg_len, 0, L(&k), sizeof(k));
    if (err < 0)
        return err;
    static unsigned char reply[8192];
    for (;;) {
        long n = recv_msg(fd, reply, sizeof(reply));
        if (n < 0)
            return n;
        auto *r = (nlmsghdr *)reply;
        if (r->nlmsg_type == NLMSG_ERROR && r->nlmsg_seq == seq)
            return ((nlmsgerr *)(reply + NLMSG_HDRLEN))->error;
    }
}

long set_status(long fd, u32 mask, u32 value_at, u32 value)
{
    audit_status s = {};
    s.mask = mask;
    ((u32 *)&s)[value_at] = value;
    return audit_cmd(fd, AUDIT_MSG_SET_STATUS, &s, sizeof(s));
}

// A rule on the exit list: always, for the calls given, when the caller's
// parent is this daemon, plus an optional extra field.
struct rule {
    alignas(4) unsigned char raw[sizeof(audit_rule_data) + 64];
    audit_rule_data &d;
    char *strings;
    rule(std::initializer_list<int> calls, u32 field = ~0u, u32 op = AUDIT_OP_EQUAL, u32 value = 0)
        : d(*(audit_rule_data *)raw), strings((char *)raw + sizeof(audit_rule_data))
    {
        memset(raw, 0, sizeof(raw));
        d.flags = AUDIT_LIST_EXIT;
        d.action = AUDIT_ACTION_ALWAYS;
        for (int c : calls)
            d.mask[c / 32] |= 1u << (c % 32);
        add(AUDIT_F_PPID, AUDIT_OP_EQUAL, (u32)sys_getpid());
        if (field != ~0u)
            add(field, op, value);
    }
    void add(u32 field, u32 op, u32 value)
    {
        d.fields[d.field_count] = field;
        d.fieldflags[d.field_count] = op;
        d.values[d.field_count] = value;
        d.field_count++;
    }
};

long add_rule(long cmd, const rule &r) { return audit_cmd(cmd, AUDIT_MSG_ADD_RULE, &r.d, sizeof(r.d) + r.d.buflen); }
long del_rule(long cmd, const rule &r)
{
    return audit_cmd(cmd, AUDIT_MSG_DELETE_RULE, &r.d, sizeof(r.d) + r.d.buflen);
}

// The daemon's two sockets: records arrive on `rec`, commands go through
// `cmd` (so acknowledgements never mix with records).
struct daemon {
    long rec = -1, cmd = -1;
    bool ok = false;
    daemon()
    {
        rec = nl_open();
        cmd = nl_open();
        if (rec < 0 || cmd < 0)
            return;
        ok = set_status(cmd, AUDIT_STATUS_ENABLED, 1, 1) == 0 &&
             set_status(cmd, AUDIT_STATUS_BACKLOG_LIMIT, 5, 8192) == 0 &&
             set_status(rec, AUDIT_STATUS_PID, 3, (u32)sys_getpid()) == 0;
    }
    ~daemon()
    {
        set_status(cmd, AUDIT_STATUS_PID, 3, 0);
        sys_close((int)rec);
        sys_close((int)cmd);
    }
};

// One record as read: type and text (NUL-terminated), serial parsed from
// the "audit(S.MS:SERIAL): " header.
struct record {
    int type;
    unsigned serial;
    char text[16384];
};

long next_record(const daemon &d, record &r, int bound_ms = 30000)
{
    static unsigned char buf[20000];
    long n = recv_msg(d.rec, buf, sizeof(buf), bound_ms);
    if (n < NLMSG_HDRLEN)
        return n < 0 ? n : -EINVAL;
    auto *nlh = (nlmsghdr *)buf;
    r.type = nlh->nlmsg_type;
    // Records to the daemon count their text alone.
    size_t len = nlh->nlmsg_len;
    if (len > sizeof(r.text) - 1 || len > (size_t)(n - NLMSG_HDRLEN))
        len = (size_t)(n - NLMSG_HDRLEN) < sizeof(r.text) - 1 ? (size_t)(n - NLMSG_HDRLEN) : sizeof(r.text) - 1;
    memcpy(r.text, buf + NLMSG_HDRLEN, len);
    r.text[len] = '\0';
    r.serial = 0;
    const char *c = r.text;
    while (*c && *c != ':')
        c++;
    for (c++; *c >= '0' && *c <= '9'; c++)
        r.serial = r.serial * 10 + (unsigned)(*c - '0');
    return (long)len;
}

// The event whose SYSCALL record holds `needle`; its records in order.
int read_event(const daemon &d, const char *needle, record *out, int max)
{
    static record r;
    while (next_record(d, r) >= 0) {
        if (r.type != AUDIT_REC_SYSCALL || !contains(r.text, needle))
            continue;
        out[0] = r;
        int k = 1;
        while (k < max && next_record(d, out[k]) >= 0) {
            if (out[k].type == AUDIT_REC_EVENT_END)
                return k + 1;
            k++;
        }
        return -1;
    }
    return -1;
}

record ev[64];

int open_child(long)
{
    long fd = sys(__NR_openat, AT_FDCWD, L("/tmp/audited"), O_RDONLY);
    return fd >= 0 ? 0 : 1;
}

// One audited openat: SYSCALL, CWD, PATH, PROCTITLE and EOE, one serial.
int openat_event()
{
    daemon d;
    CHECK(d.ok);
    long fd = sys_open("/tmp/audited", O_CREAT | O_WRONLY, 0644);
    CHECK(fd >= 0);
    sys_close((int)fd);
    rule r({__NR_openat}, AUDIT_F_FILTER_KEY, AUDIT_OP_EQUAL, 2);
    memcpy(r.strings, "k1", 2);
    r.d.buflen = 2;
    CHECK(add_rule(d.cmd, r) == 0);
    CHECK(exited_with(reap(spawn(open_child)), 0));
    int n = read_event(d, "syscall=295", ev, 64);
    CHECK(del_rule(d.cmd, r) == 0);
    CHECK(n == 5);
    const int want[] = {AUDIT_REC_SYSCALL, AUDIT_REC_WORKING_DIR, AUDIT_REC_PATH, AUDIT_REC_PROCESS_TITLE,
                        AUDIT_REC_EVENT_END};
    for (int i = 0; i < 5; i++) {
        CHECK(ev[i].type == want[i]);
        CHECK(ev[i].serial == ev[0].serial && ev[0].serial != 0);
    }
    CHECK(contains(ev[0].text, "arch=40000003 syscall=295 success=yes exit="));
    CHECK(contains(ev[0].text, "items=1 ppid="));
    CHECK(contains(ev[0].text, " key=\"k1\""));
    CHECK(contains(ev[1].text, " cwd=\"/\""));
    CHECK(contains(ev[2].text, "item=0 name=\"/tmp/audited\" inode="));
    CHECK(contains(ev[2].text, " nametype=NORMAL"));
    CHECK(contains(ev[3].text, "proctitle="));
    return 0;
}

int exec_short(long)
{
    const char *argv[] = {"ls", "-l", nullptr};
    const char *envp[] = {nullptr};
    sys_execve("/bin/t_auditsc", argv, envp);
    return 99;
}

int exec_long(long)
{
    static char big[20001];
    memset(big, 'a', 20000);
    const char *argv[] = {"x", big, nullptr};
    const char *envp[] = {nullptr};
    sys_execve("/bin/t_auditsc", argv, envp);
    return 99;
}

// The text of field `name` in a record, up to the next blank.
size_t field_len(const char *text, const char *name)
{
    const char *p = text;
    size_t nl = strlen(name);
    for (; *p; p++) {
        if ((p == text || p[-1] == ' ') && !memcmp(p, name, nl)) {
            const char *e = p + nl;
            while (*e && *e != ' ')
                e++;
            return (size_t)(e - (p + nl));
        }
    }
    return 0;
}

// EXECVE: short arguments quoted in one record; a 20000-byte argument as
// its length and three pieces in records of their own.
int execve_args()
{
    daemon d;
    CHECK(d.ok);
    rule r({__NR_execve});
    CHECK(add_rule(d.cmd, r) == 0);
    reap(spawn(exec_short));
    int n = read_event(d, "syscall=11 ", ev, 64);
    CHECK(n > 0);
    int found = 0;
    for (int i = 0; i < n; i++) {
        if (ev[i].type != AUDIT_REC_EXEC_ARGS)
            continue;
        found++;
        CHECK(contains(ev[i].text, "): argc=2 a0=\"ls\" a1=\"-l\""));
    }
    CHECK(found == 1);

    reap(spawn(exec_long));
    n = read_event(d, "syscall=11 ", ev, 64);
    CHECK(del_rule(d.cmd, r) == 0);
    CHECK(n > 0);
    int pieces = 0;
    const size_t want[] = {7500, 7500, 5000};
    for (int i = 0, k = 0; i < n; i++) {
        if (ev[i].type != AUDIT_REC_EXEC_ARGS)
            continue;
        if (k == 0)
            CHECK(contains(ev[i].text, "argc=2 a0=\"x\""));
        if (k == 1)
            CHECK(contains(ev[i].text, " a1_len=20000 a1[0]=\""));
        if (k >= 1 && k <= 3) {
            char name[8] = "a1[0]=";
            name[3] = (char)('0' + k - 1);
            CHECK(field_len(ev[i].text, name) == want[k - 1] + 2);
            pieces++;
        }
        k++;
    }
    CHECK(pieces == 3);
    return 0;
}

void on_usr1(int) {}

int blocked_reader(long)
{
    int p[2];
    if (sys(__NR_pipe, L(p)) < 0)
        return 1;
    set_handler(SIGUSR1, (void *)on_usr1, 0);
    char c;
    long n = sys_read(p[0], &c, 1);
    return n == -EINTR ? 0 : 2;
}

// A read interrupted by a handled signal ends inside the kernel with the
// restart code -512; the record shows the interrupted call, -4.
int restart_as_interrupted()
{
    daemon d;
    CHECK(d.ok);
    rule r({__NR_read});
    CHECK(add_rule(d.cmd, r) == 0);
    long pid = spawn(blocked_reader);
    CHECK(wait_task_sleeping(pid));
    CHECK(sys_kill((int)pid, SIGUSR1) == 0);
    CHECK(exited_with(reap(pid), 0));
    int n = read_event(d, "syscall=3 ", ev, 64);
    CHECK(del_rule(d.cmd, r) == 0);
    CHECK(n > 0);
    CHECK(contains(ev[0].text, "success=no exit=-4 "));
    return 0;
}

int group_member(long ready_fd)
{
    sys(__NR_setpgid, 0, 0);
    char c = 1;
    sys_write((int)ready_fd, &c, 1);
    for (;;)
        sys_pause();
}

int group_joiner(long arg)
{
    int pgid = (int)(arg >> 8), ready = (int)(arg & 0xff);
    sys(__NR_setpgid, 0, pgid);
    char c = 1;
    sys_write(ready, &c, 1);
    for (;;)
        sys_pause();
}

// The audited sender: 17 processes in a group of their own, one kill.
int killer(long)
{
    int p[2];
    if (sys(__NR_pipe, L(p)) < 0)
        return 1;
    long first = spawn(group_member, p[1]);
    char c;
    if (sys_read(p[0], &c, 1) != 1)
        return 2;
    for (int i = 1; i < 17; i++)
        spawn(group_joiner, (first << 8) | p[1]);
    for (int i = 1; i < 17; i++)
        if (sys_read(p[0], &c, 1) != 1)
            return 3;
    if (sys_kill(-(int)first, SIGKILL) != 0)
        return 4;
    for (int i = 0; i < 17; i++)
        sys_wait4(-1, nullptr, 0);
    return 0;
}

// 17 targets of one call: 17 target records, the extra block's 16 first.
int kill_17_targets()
{
    daemon d;
    CHECK(d.ok);
    rule r({__NR_kill});
    CHECK(add_rule(d.cmd, r) == 0);
    CHECK(exited_with(reap(spawn(killer)), 0));
    int n = read_event(d, "syscall=37 ", ev, 64);
    CHECK(del_rule(d.cmd, r) == 0);
    CHECK(n > 0);
    int targets = 0, first_at = -1, last_at = -1;
    for (int i = 0; i < n; i++) {
        if (ev[i].type != AUDIT_REC_TARGET_TASK)
            continue;
        if (first_at < 0)
            first_at = i;
        last_at = i;
        targets++;
        CHECK(contains(ev[i].text, " ocomm="));
        CHECK(contains(ev[i].text, "oauid=-1 ouid=0 oses=-1"));
    }
    CHECK(targets == 17);
    CHECK(last_at - first_at == 16);
    return 0;
}

long set_feature(long cmd, u32 bit, bool on)
{
    audit_features f = {1, AUDIT_FEATURE_BITMAP(bit), on ? AUDIT_FEATURE_BITMAP(bit) : 0u, 0};
    return audit_cmd(cmd, AUDIT_MSG_SET_FEATURES, &f, sizeof(f));
}

// Each row: a child sets a first login uid (always allowed, the feature
// bit is set by then), then tries a change; the result and the 1006
// records of both.
struct loginuid_row {
    int feature; // -1 none
    bool drop_caps;
    const char *change;
    long want;
};

long write_fd(long fd, const char *v)
{
    long n = sys_write((int)fd, v, strlen(v));
    return n < 0 ? n : 0;
}

// Both files are opened first: a task that gives up root stops being
// dumpable, and its /proc files then belong to root.
int loginuid_child(long arg)
{
    const loginuid_row *r = (const loginuid_row *)arg;
    long first = sys_open("/proc/self/loginuid", O_WRONLY);
    long second = sys_open("/proc/self/loginuid", O_WRONLY);
    if (first < 0 || second < 0)
        return 4;
    if (write_fd(first, "1000") != 0)
        return 1;
    if (r->drop_caps && sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 2;
    return write_fd(second, r->change) == r->want ? 0 : 3;
}

int loginuid_rows()
{
    daemon d;
    CHECK(d.ok);
    CHECK(proc_ready());
    const loginuid_row rows[] = {
        {-1, false, "1001", 0},
        {-1, true, "1001", -EPERM},
        {AUDIT_FEATURE_LOGINUID_IMMUTABLE, false, "1001", -EPERM},
        {AUDIT_FEATURE_LOGINUID_IMMUTABLE, false, "4294967295", -EPERM},
        {AUDIT_FEATURE_ONLY_UNSET_LOGINUID, false, "1001", -EPERM},
        {AUDIT_FEATURE_ONLY_UNSET_LOGINUID, false, "4294967295", 0},
    };
    static record r;
    for (const auto &row : rows) {
        if (row.feature >= 0)
            CHECK(set_feature(d.cmd, (u32)row.feature, true) == 0);
        long pid = spawn(loginuid_child, L(&row));
        int st = reap(pid);
        if (row.feature >= 0)
            CHECK(set_feature(d.cmd, (u32)row.feature, false) == 0);
        CHECK(exited_with(st, 0));
        // The first login: from unset, a new session.
        do
            CHECK(next_record(d, r) >= 0);
        while (r.type != AUDIT_REC_LOGIN_UID);
        CHECK(contains(r.text, " old-auid=4294967295 auid=1000 old-ses=4294967295 ses="));
        CHECK(contains(r.text, " res=1"));
        do
            CHECK(next_record(d, r) >= 0);
        while (r.type != AUDIT_REC_LOGIN_UID);
        CHECK(contains(r.text, " old-auid=1000 auid="));
        if (row.want == 0) {
            CHECK(contains(r.text, " res=1"));
        } else {
            CHECK(contains(r.text, " ses=4294967295 res=0"));
        }
    }
    return 0;
}

int strict_child(long)
{
    sys(__NR_prctl, PR_SET_SECCOMP, SECCOMP_MODE_STRICT);
    sys_getpid();
    return 0;
}

// A seccomp kill is recorded (1326) with the call and the action.
int seccomp_kill()
{
    daemon d;
    CHECK(d.ok);
    CHECK(killed_by(reap(spawn(strict_child)), SIGKILL));
    static record r;
    do
        CHECK(next_record(d, r) >= 0);
    while (r.type != AUDIT_REC_SECCOMP);
    CHECK(contains(r.text, " sig=9 syscall=20 compat=0 ip=0x"));
    CHECK(contains(r.text, " code=0x0"));
    CHECK(contains(r.text, "auid=4294967295 uid=0 gid=0 ses=4294967295"));
    return 0;
}

int segv_child(long)
{
    *(volatile int *)nullptr = 1;
    return 0;
}

int quit_child(long)
{
    sys_kill((int)sys_getpid(), SIGQUIT);
    return 0;
}

// SIGSEGV ends abnormally (1701); SIGQUIT does not: a marker written after
// both comes with no abnormal end for it.
int abnormal_end()
{
    daemon d;
    CHECK(d.ok);
    CHECK(killed_by(reap(spawn(quit_child)) & 0x7f, SIGQUIT));
    CHECK(killed_by(reap(spawn(segv_child)) & 0x7f, SIGSEGV));
    const char text[] = "marker";
    CHECK(audit_cmd(d.cmd, AUDIT_MSG_USER_FIRST, text, sizeof(text)) == 0);
    static record r;
    int segv = 0;
    for (;;) {
        CHECK(next_record(d, r) >= 0);
        if (r.type == AUDIT_MSG_USER_FIRST)
            break;
        if (r.type == AUDIT_REC_ABNORMAL_END) {
            CHECK(contains(r.text, " sig=11"));
            segv++;
        }
    }
    CHECK(segv == 1);
    return 0;
}

constexpr int kWriters = 4, kCallsEach = 50;

int writer(long)
{
    for (int i = 0; i < kCallsEach; i++) {
        long fd = sys(__NR_openat, AT_FDCWD, L("/tmp/audited"), O_RDONLY);
        if (fd < 0)
            return 1;
        sys_close((int)fd);
    }
    return 0;
}

long lost_now(long cmd)
{
    static unsigned char buf[256];
    audit_status none = {};
    (void)none;
    auto *nlh = (nlmsghdr *)buf;
    memset(buf, 0, sizeof(buf));
    nlh->nlmsg_len = NLMSG_HDRLEN;
    nlh->nlmsg_type = AUDIT_MSG_GET_STATUS;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    sockaddr_nl k = {AF_NETLINK, 0, 0, 0};
    if (sc(SYS_SENDTO, cmd, L(buf), NLMSG_HDRLEN, 0, L(&k), sizeof(k)) < 0)
        return -1;
    for (;;) {
        long n = recv_msg(cmd, buf, sizeof(buf));
        if (n < 0)
            return -1;
        if (nlh->nlmsg_type == AUDIT_MSG_GET_STATUS)
            return ((audit_status *)(buf + NLMSG_HDRLEN))->lost;
    }
}

// Four writers at once, the backlog large enough: every event arrives
// whole and nothing is counted lost.
int four_writers()
{
    daemon d;
    CHECK(d.ok);
    long fd = sys_open("/tmp/audited", O_CREAT | O_WRONLY, 0644);
    CHECK(fd >= 0);
    sys_close((int)fd);
    long lost = lost_now(d.cmd);
    CHECK(lost >= 0);
    rule r({__NR_openat});
    CHECK(add_rule(d.cmd, r) == 0);
    long pids[kWriters];
    for (auto &p : pids)
        p = spawn(writer);
    // Records are read while the writers run: the daemon's socket is the
    // only place they can go.
    static record rec;
    int calls = 0, paths = 0;
    // The events of different writers may interleave; each has its own
    // SYSCALL and PATH.
    while (calls < kWriters * kCallsEach || paths < kWriters * kCallsEach) {
        CHECK(next_record(d, rec) >= 0);
        if (rec.type == AUDIT_REC_SYSCALL && contains(rec.text, "syscall=295 "))
            calls++;
        if (rec.type == AUDIT_REC_PATH && contains(rec.text, "name=\"/tmp/audited\""))
            paths++;
    }
    for (auto p : pids)
        CHECK(exited_with(reap(p), 0));
    CHECK(del_rule(d.cmd, r) == 0);
    CHECK(calls == kWriters * kCallsEach && paths == calls);
    CHECK(lost_now(d.cmd) == lost);
    return 0;
}

} // namespace

CASES({"openat_event", openat_event}, {"execve_args", execve_args},
      {"restart_as_interrupted", restart_as_interrupted}, {"kill_17_targets", kill_17_targets},
      {"loginuid_rows", loginuid_rows}, {"seccomp_kill", seccomp_kill}, {"abnormal_end", abnormal_end},
      {"four_writers", four_writers})
