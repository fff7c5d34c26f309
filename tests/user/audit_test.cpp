// The audit protocol from user space, on raw sockets of netlink protocol
// 9: the status and feature commands with their edge cases, the walk over
// a buffer of several messages, user messages with audit off and on, what
// uid 1000 may not do, a registered daemon and a multicast reader seeing
// the same record (the daemon with the text's length, the reader with the
// standard one), and the rule commands with their parse table.
//
// Cases run in order in one boot, each in a child of its own; each leaves
// audit off, no daemon registered and no rule behind.  The last two lock
// settings until reboot, so new cases go before them.
#include <initializer_list>

#include "runtime/ulib.h"

#include <uapi/tovix/audit.h>
#include <uapi/tovix/errno.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/time.h>
#include <uapi/tovix/unistd.h>

namespace {

long sc(int call, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
{
    long args[6] = {a0, a1, a2, a3, a4, a5};
    return sys(__NR_socketcall, call, L(args));
}

// A bound socket of the audit protocol (joined to the read-log group when
// asked), with a receive timeout that turns a missing reply into a
// failure; a negative error when socket or bind fail.
long audit_open(bool readlog = false)
{
    long fd = sc(SYS_SOCKET, AF_NETLINK, SOCK_RAW, NETLINK_AUDIT);
    if (fd < 0)
        return fd;
    timeval tv = {30, 0};
    sc(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVTIMEO, L(&tv), sizeof(tv));
    sockaddr_nl a = {AF_NETLINK, 0, 0, readlog ? 1u << (AUDIT_NLGRP_READLOG - 1) : 0u};
    long err = sc(SYS_BIND, fd, L(&a), sizeof(a));
    if (err < 0) {
        sys_close((int)fd);
        return err;
    }
    return fd;
}

long send_raw(long fd, const void *buf, size_t len)
{
    sockaddr_nl k = {AF_NETLINK, 0, 0, 0};
    return sc(SYS_SENDTO, fd, L(buf), (long)len, 0, L(&k), sizeof(k));
}

// One request: header and payload of `len` bytes.
long send_msg(long fd, u16 type, u16 flags, u32 seq, const void *payload, size_t len)
{
    static unsigned char buf[8192];
    nlmsghdr *nlh = (nlmsghdr *)buf;
    nlh->nlmsg_len = (u32)(NLMSG_HDRLEN + len);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = (u16)(NLM_F_REQUEST | flags);
    nlh->nlmsg_seq = seq;
    nlh->nlmsg_pid = 0;
    if (len)
        memcpy(buf + NLMSG_HDRLEN, payload, len);
    return send_raw(fd, buf, NLMSG_ALIGN(nlh->nlmsg_len));
}

long recv_wait(long fd, void *buf, size_t len) { return sc(SYS_RECV, fd, L(buf), (long)len, 0); }
long recv_nb(long fd, void *buf, size_t len) { return sc(SYS_RECV, fd, L(buf), (long)len, MSG_DONTWAIT); }

unsigned char rbuf[16384];

// The next message of type `type` (acknowledgements and others skipped
// unless asked for); its header in rbuf, or null on timeout.
nlmsghdr *recv_type(long fd, u16 type)
{
    for (;;) {
        long n = recv_wait(fd, rbuf, sizeof(rbuf));
        if (n < (long)NLMSG_HDRLEN)
            return nullptr;
        nlmsghdr *nlh = (nlmsghdr *)rbuf;
        if (nlh->nlmsg_type == type)
            return nlh;
    }
}

// A request with the acknowledgement flag: the error it carried, or 1
// when no acknowledgement came.
int request_ack(long fd, u16 type, const void *payload, size_t len)
{
    static u32 seq = 1000;
    if (send_msg(fd, type, NLM_F_ACK, ++seq, payload, len) < 0)
        return 1;
    for (;;) {
        nlmsghdr *nlh = recv_type(fd, NLMSG_ERROR);
        if (!nlh)
            return 1;
        if (nlh->nlmsg_seq == seq)
            return ((nlmsgerr *)NLMSG_DATA(nlh))->error;
    }
}

bool get_status(long fd, audit_status *s)
{
    if (send_msg(fd, AUDIT_MSG_GET_STATUS, 0, 7, nullptr, 0) < 0)
        return false;
    nlmsghdr *nlh = recv_type(fd, AUDIT_MSG_GET_STATUS);
    if (!nlh || nlh->nlmsg_len != NLMSG_HDRLEN + sizeof(audit_status) || nlh->nlmsg_seq != 7)
        return false;
    memcpy(s, NLMSG_DATA(nlh), sizeof(*s));
    return true;
}

int set_status(long fd, u32 mask, audit_status s, size_t len = sizeof(audit_status))
{
    s.mask = mask;
    return request_ack(fd, AUDIT_MSG_SET_STATUS, &s, len);
}

int set_enabled(long fd, u32 enabled)
{
    audit_status s = {};
    s.enabled = enabled;
    return set_status(fd, AUDIT_STATUS_ENABLED, s);
}

// The text of a record (its bytes after the header, terminated here).
const char *record_text(nlmsghdr *nlh, long received)
{
    long end = received < (long)sizeof(rbuf) - 1 ? received : (long)sizeof(rbuf) - 1;
    rbuf[end] = 0;
    return (const char *)NLMSG_DATA(nlh);
}

// ---- cases

int status_and_settings()
{
    long fd = audit_open();
    CHECK(fd >= 0);
    audit_status s;
    CHECK(get_status(fd, &s));
    CHECK(s.mask == 0 && s.enabled == 0 && s.failure == 1 && s.pid == 0);
    CHECK(s.version == 2 && s.backlog_limit == 64 && s.backlog_wait_time == 15000);

    struct row {
        const char *what;
        u32 mask;
        audit_status s;
        size_t len;
        int error;
    } rows[] = {
        {"wait time in a 36-byte payload", AUDIT_STATUS_BACKLOG_WAIT_TIME, {0, 0, 0, 0, 0, 0, 0, 0, 0, 100}, 36,
         -EINVAL},
        {"wait time above ten times the default", AUDIT_STATUS_BACKLOG_WAIT_TIME,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 150001}, 40, -EINVAL},
        {"wait time at ten times the default", AUDIT_STATUS_BACKLOG_WAIT_TIME,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 150000}, 40, 0},
        {"enabled 3", AUDIT_STATUS_ENABLED, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0}, 40, -EINVAL},
        {"failure 3 after enabled 1", AUDIT_STATUS_ENABLED | AUDIT_STATUS_FAILURE, {0, 1, 3, 0, 0, 0, 0, 0, 0, 0},
         40, -EINVAL},
        {"pid 0 from a process that is not the daemon", AUDIT_STATUS_PID, {}, 40, -EACCES},
        {"backlog limit in a short payload", AUDIT_STATUS_BACKLOG_LIMIT, {0, 0, 0, 0, 0, 64, 0, 0, 0, 0}, 24, 0},
    };
    for (const row &r : rows) {
        int err = set_status(fd, r.mask, r.s, r.len);
        if (err != r.error) {
            print(r.what);
            print("\n");
            print_num("error", err);
        }
        CHECK(err == r.error);
    }
    // The failing step ends the command; the steps before it stay done.
    // The wait time set lasts only until a record passes the backlog test:
    // the settings records written since audit went on restored it.
    CHECK(get_status(fd, &s));
    CHECK(s.enabled == 1 && s.failure == 1 && s.backlog_wait_time == 15000);
    CHECK(set_enabled(fd, 0) == 0);

    // Obsolete, record-only and unknown types.
    for (u16 type : {AUDIT_MSG_OLD_LIST, AUDIT_MSG_OLD_ADD, AUDIT_MSG_OLD_DELETE})
        CHECK(request_ack(fd, type, nullptr, 0) == -EOPNOTSUPP);
    for (u16 type : {(u16)AUDIT_REC_LOGIN_UID, (u16)1020, (u16)1099})
        CHECK(request_ack(fd, type, nullptr, 0) == -EINVAL);

    // The feature query is answered as type 1000 with the 16-byte record.
    CHECK(send_msg(fd, AUDIT_MSG_GET_FEATURES, 0, 9, nullptr, 0) > 0);
    nlmsghdr *nlh = recv_type(fd, AUDIT_MSG_GET_STATUS);
    CHECK(nlh && nlh->nlmsg_len == NLMSG_HDRLEN + sizeof(audit_features) && nlh->nlmsg_seq == 9);
    audit_features f;
    memcpy(&f, NLMSG_DATA(nlh), sizeof(f));
    CHECK(f.vers == 1 && f.mask == ~0u && f.features == 0 && f.lock == 0);
    // A feature request shorter than its record is refused.
    CHECK(request_ack(fd, AUDIT_MSG_SET_FEATURES, &f, 12) == -EINVAL);

    // The caller's terminal-audit settings.
    audit_tty_status tty = {1, 2};
    CHECK(request_ack(fd, AUDIT_MSG_SET_TTY, &tty, sizeof(tty)) == -EINVAL);
    tty = {1, 1};
    CHECK(request_ack(fd, AUDIT_MSG_SET_TTY, &tty, sizeof(tty)) == 0);
    CHECK(send_msg(fd, AUDIT_MSG_GET_TTY, 0, 11, nullptr, 0) > 0);
    nlh = recv_type(fd, AUDIT_MSG_GET_TTY);
    CHECK(nlh && nlh->nlmsg_len == NLMSG_HDRLEN + sizeof(audit_tty_status));
    CHECK(((audit_tty_status *)NLMSG_DATA(nlh))->enabled == 1 && ((audit_tty_status *)NLMSG_DATA(nlh))->log_passwd == 1);
    tty = {0, 0};
    CHECK(request_ack(fd, AUDIT_MSG_SET_TTY, &tty, sizeof(tty)) == 0);

    // Nobody signalled the daemon yet.
    CHECK(send_msg(fd, AUDIT_MSG_GET_SIGNALLER, 0, 12, nullptr, 0) > 0);
    nlh = recv_type(fd, AUDIT_MSG_GET_SIGNALLER);
    CHECK(nlh && nlh->nlmsg_len == NLMSG_HDRLEN + sizeof(audit_sig_info));
    CHECK(((audit_sig_info *)NLMSG_DATA(nlh))->pid == -1 && ((audit_sig_info *)NLMSG_DATA(nlh))->uid == ~0u);
    sys_close((int)fd);
    return 0;
}

// Several messages in one buffer: each handled in turn while a whole
// message remains; a last one whose padding passes the end is still
// handled, and one longer than what remains is not.
int walk_of_messages()
{
    long fd = audit_open();
    CHECK(fd >= 0);
    unsigned char buf[64] = {};
    nlmsghdr *a = (nlmsghdr *)buf;
    *a = {NLMSG_HDRLEN, AUDIT_MSG_OLD_LIST, NLM_F_REQUEST | NLM_F_ACK, 1, 0};
    nlmsghdr *b = (nlmsghdr *)(buf + 16);
    *b = {NLMSG_HDRLEN + 1, AUDIT_REC_LOGIN_UID, NLM_F_REQUEST | NLM_F_ACK, 2, 0};
    CHECK(send_raw(fd, buf, 16 + 17) == 33);
    nlmsghdr *nlh = recv_type(fd, NLMSG_ERROR);
    CHECK(nlh && nlh->nlmsg_seq == 1 && ((nlmsgerr *)NLMSG_DATA(nlh))->error == -EOPNOTSUPP);
    nlh = recv_type(fd, NLMSG_ERROR);
    CHECK(nlh && nlh->nlmsg_seq == 2 && ((nlmsgerr *)NLMSG_DATA(nlh))->error == -EINVAL);
    CHECK(recv_nb(fd, rbuf, sizeof(rbuf)) == -EAGAIN);

    // A length past the end: nothing handled, nothing answered.
    *a = {NLMSG_HDRLEN + 40, AUDIT_MSG_OLD_LIST, NLM_F_REQUEST | NLM_F_ACK, 3, 0};
    CHECK(send_raw(fd, buf, 32) == 32);
    // A short header after a good message: only the first is answered.
    *a = {NLMSG_HDRLEN, AUDIT_MSG_OLD_LIST, NLM_F_REQUEST | NLM_F_ACK, 4, 0};
    *b = {8, AUDIT_MSG_OLD_LIST, NLM_F_REQUEST | NLM_F_ACK, 5, 0};
    CHECK(send_raw(fd, buf, 32) == 32);
    nlh = recv_type(fd, NLMSG_ERROR);
    CHECK(nlh && nlh->nlmsg_seq == 4);
    CHECK(recv_nb(fd, rbuf, sizeof(rbuf)) == -EAGAIN);
    sys_close((int)fd);
    return 0;
}

// User messages: accepted but not logged while audit is off (except
// 1107); logged with the sender and the text up to its first NUL once on.
// The reader of the read-log group sees each record as it is written.
int user_messages()
{
    long fd = audit_open();
    long reader = audit_open(true);
    CHECK(fd >= 0 && reader >= 0);
    const char text[] = "hello audit\0hidden";
    CHECK(request_ack(fd, AUDIT_MSG_USER, text, sizeof(text)) == 0);
    CHECK(recv_nb(reader, rbuf, sizeof(rbuf)) == -EAGAIN);

    CHECK(request_ack(fd, AUDIT_MSG_USER_ACCESS_DECISION, text, sizeof(text)) == 0);
    long n = recv_nb(reader, rbuf, sizeof(rbuf));
    CHECK(n > (long)NLMSG_HDRLEN);
    nlmsghdr *nlh = (nlmsghdr *)rbuf;
    CHECK(nlh->nlmsg_type == AUDIT_MSG_USER_ACCESS_DECISION);
    CHECK(nlh->nlmsg_len == (u32)n); // the standard length
    const char *rec = record_text(nlh, n);
    CHECK(!memcmp(rec, "audit(", 6));
    CHECK(contains(rec, " uid=0 auid=4294967295 ses=4294967295 msg='hello audit'"));
    CHECK(!contains(rec, "hidden"));

    CHECK(set_enabled(fd, 1) == 0);
    recv_nb(reader, rbuf, sizeof(rbuf)); // the settings change
    CHECK(request_ack(fd, AUDIT_MSG_USER_FIRST + 5, "x", 1) == 0);
    n = recv_nb(reader, rbuf, sizeof(rbuf));
    CHECK(n > 0 && ((nlmsghdr *)rbuf)->nlmsg_type == AUDIT_MSG_USER_FIRST + 5);
    CHECK(contains(record_text((nlmsghdr *)rbuf, n), "msg='x'"));
    // Terminal data needs terminal auditing of the sender, off here.
    CHECK(request_ack(fd, AUDIT_MSG_USER_TTY_DATA, "ab c", 5) == -EPERM);
    CHECK(set_enabled(fd, 0) == 0);
    sys_close((int)reader);
    sys_close((int)fd);
    return 0;
}

int as_uid_1000(void *)
{
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 2;
    long fd = audit_open();
    if (fd < 0)
        return 3;
    if (request_ack(fd, AUDIT_MSG_GET_STATUS, nullptr, 0) != -EPERM)
        return 4;
    if (request_ack(fd, AUDIT_MSG_USER, "x", 1) != -EPERM)
        return 5;
    if (request_ack(fd, AUDIT_MSG_LIST_RULES, nullptr, 0) != -EPERM)
        return 6;
    if (audit_open(true) != -EPERM)
        return 7;
    return 0;
}

int unprivileged_caller()
{
    int status = in_child(as_uid_1000);
    if (status != 0)
        print_num("uid 1000 child", status);
    CHECK(status == 0);
    return 0;
}

int pid_zero_from_another_process(void *)
{
    long fd = audit_open();
    audit_status s = {};
    return set_status(fd, AUDIT_STATUS_PID, s) == -EACCES ? 0 : 1;
}

// The registered daemon gets each record with its text's length; the
// read-log reader gets the same text with the standard length.  Only the
// daemon itself may unregister.
int daemon_and_reader()
{
    long daemon = audit_open();
    long reader = audit_open(true);
    long tool = audit_open();
    CHECK(daemon >= 0 && reader >= 0 && tool >= 0);
    CHECK(set_enabled(tool, 1) == 0);
    audit_status s = {};
    s.pid = (u32)sys_getpid();
    CHECK(set_status(daemon, AUDIT_STATUS_PID, s) == 0);
    CHECK(get_status(tool, &s) && s.pid == (u32)sys_getpid());

    CHECK(request_ack(tool, AUDIT_MSG_USER, "to the daemon", 13) == 0);
    nlmsghdr *nlh;
    long n;
    for (;;) {
        n = recv_wait(reader, rbuf, sizeof(rbuf));
        CHECK(n > 0);
        nlh = (nlmsghdr *)rbuf;
        if (nlh->nlmsg_type == AUDIT_MSG_USER)
            break;
    }
    CHECK(nlh->nlmsg_len == (u32)n);
    static char seen[4096];
    memcpy(seen, NLMSG_DATA(nlh), (size_t)n - NLMSG_HDRLEN);
    seen[n - NLMSG_HDRLEN] = 0;
    CHECK(contains(seen, "msg='to the daemon'"));

    for (;;) {
        n = recv_wait(daemon, rbuf, sizeof(rbuf));
        CHECK(n > 0);
        nlh = (nlmsghdr *)rbuf;
        if (nlh->nlmsg_type == AUDIT_MSG_USER)
            break;
    }
    CHECK(nlh->nlmsg_len == (u32)(n - NLMSG_HDRLEN)); // the text alone
    CHECK(!memcmp(NLMSG_DATA(nlh), seen, strlen(seen)));

    CHECK(in_child(pid_zero_from_another_process) == 0);
    s = {};
    CHECK(set_status(daemon, AUDIT_STATUS_PID, s) == 0);
    CHECK(get_status(tool, &s) && s.pid == 0);
    CHECK(set_enabled(tool, 0) == 0);
    sys_close((int)reader);
    sys_close((int)tool);
    sys_close((int)daemon);
    return 0;
}

// ---- rules

struct rule_buf {
    alignas(4) unsigned char bytes[sizeof(audit_rule_data) + 1024];
    audit_rule_data &rec() { return *(audit_rule_data *)bytes; }
    const audit_rule_data &rec() const { return *(const audit_rule_data *)bytes; }
    rule_buf(u32 flags, u32 action)
    {
        memset(bytes, 0, sizeof(bytes));
        rec().flags = flags;
        rec().action = action;
    }
    rule_buf &field(u32 type, u32 op, u32 value)
    {
        rec().fields[rec().field_count] = type;
        rec().fieldflags[rec().field_count] = op;
        rec().values[rec().field_count] = value;
        rec().field_count++;
        return *this;
    }
    rule_buf &string(u32 type, const char *s, size_t len)
    {
        memcpy(rec().buf + rec().buflen, s, len);
        rec().buflen += (u32)len;
        return field(type, AUDIT_OP_EQUAL, (u32)len);
    }
    rule_buf &syscall(unsigned int nr)
    {
        rec().mask[nr / 32] |= 1u << (nr % 32);
        return *this;
    }
    size_t size() const { return sizeof(audit_rule_data) + rec().buflen; }
};

int add_rule(long fd, const rule_buf &b) { return request_ack(fd, AUDIT_MSG_ADD_RULE, b.bytes, b.size()); }
int del_rule(long fd, const rule_buf &b) { return request_ack(fd, AUDIT_MSG_DELETE_RULE, b.bytes, b.size()); }

// The listing: every rule record into out (at most max), until type 3.
int list_rules(long fd, rule_buf *out, int max)
{
    if (send_msg(fd, AUDIT_MSG_LIST_RULES, 0, 77, nullptr, 0) < 0)
        return -1;
    int count = 0;
    for (;;) {
        long n = recv_wait(fd, rbuf, sizeof(rbuf));
        if (n < (long)NLMSG_HDRLEN)
            return -1;
        nlmsghdr *nlh = (nlmsghdr *)rbuf;
        if (nlh->nlmsg_type == NLMSG_DONE)
            return (nlh->nlmsg_flags & NLM_F_MULTI) ? count : -1;
        if (nlh->nlmsg_type != AUDIT_MSG_LIST_RULES || !(nlh->nlmsg_flags & NLM_F_MULTI))
            continue;
        if (count < max)
            memcpy(out[count].bytes, NLMSG_DATA(nlh), (size_t)n - NLMSG_HDRLEN);
        count++;
    }
}

int rule_parse_table()
{
    long fd = audit_open();
    CHECK(fd >= 0);
    static rule_buf listed[4] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
    CHECK(list_rules(fd, listed, 4) == 0); // type 3 even with no rule

    static char key[300];
    memset(key, 'k', sizeof(key));
    rule_buf fields65(AUDIT_LIST_EXIT, AUDIT_ACTION_ALWAYS);
    for (int i = 0; i < 64; i++)
        fields65.field(AUDIT_F_ARG0, AUDIT_OP_EQUAL, (u32)i);
    rule_buf fields64 = fields65;
    fields65.rec().field_count = 65;

    struct row {
        const char *what;
        rule_buf rule;
        int add; // the add's answer; 0 rules are deleted again
    } rows[] = {
        {"65 fields", fields65, -EINVAL},
        {"64 fields", fields64, 0},
        {"entry list, always", rule_buf(AUDIT_LIST_ENTRY, AUDIT_ACTION_ALWAYS), -EINVAL},
        {"watch list", rule_buf(AUDIT_LIST_WATCH, AUDIT_ACTION_NEVER), -EINVAL},
        {"list 6", rule_buf(6, AUDIT_ACTION_NEVER), -EINVAL},
        {"possible", rule_buf(AUDIT_LIST_EXIT, AUDIT_POSSIBLE), -EINVAL},
        {"action 3", rule_buf(AUDIT_LIST_EXIT, 3), -EINVAL},
        {"pid of nobody", rule_buf(AUDIT_LIST_EXIT, AUDIT_ACTION_ALWAYS).field(AUDIT_F_PID, AUDIT_OP_EQUAL, 99999),
         -ESRCH},
        {"key of 257", rule_buf(AUDIT_LIST_EXIT, AUDIT_ACTION_ALWAYS).string(AUDIT_F_FILTER_KEY, key, 257), -EINVAL},
        {"key of 256", rule_buf(AUDIT_LIST_EXIT, AUDIT_ACTION_ALWAYS).string(AUDIT_F_FILTER_KEY, key, 256), 0},
        {"two keys",
         rule_buf(AUDIT_LIST_EXIT, AUDIT_ACTION_ALWAYS).string(AUDIT_F_FILTER_KEY, "a", 1).string(AUDIT_F_FILTER_KEY, "b", 1),
         -EINVAL},
        {"bit mask on a uid", rule_buf(AUDIT_LIST_EXIT, AUDIT_ACTION_ALWAYS).field(AUDIT_F_UID, AUDIT_OP_BITMASK, 1),
         -EINVAL},
        {"bit mask on an argument",
         rule_buf(AUDIT_LIST_EXIT, AUDIT_ACTION_ALWAYS).field(AUDIT_F_ARG1, AUDIT_OP_BITMASK, 1).syscall(__NR_openat), 0},
        {"unknown operator", rule_buf(AUDIT_LIST_EXIT, AUDIT_ACTION_ALWAYS).field(AUDIT_F_UID, 0x70000000, 1), -EINVAL},
        {"unknown field", rule_buf(AUDIT_LIST_EXIT, AUDIT_ACTION_ALWAYS).field(99, AUDIT_OP_EQUAL, 1), -EINVAL},
        {"message type on the exit list",
         rule_buf(AUDIT_LIST_EXIT, AUDIT_ACTION_ALWAYS).field(AUDIT_F_MSG_TYPE, AUDIT_OP_EQUAL, 1300), -EINVAL},
        {"message type excluded", rule_buf(AUDIT_LIST_EXCLUDE, AUDIT_ACTION_ALWAYS).field(AUDIT_F_MSG_TYPE, AUDIT_OP_EQUAL, 1399), 0},
        {"arch greater than", rule_buf(AUDIT_LIST_EXIT, AUDIT_ACTION_ALWAYS).field(AUDIT_F_ARCH, AUDIT_OP_GREATER_THAN, 1),
         -EINVAL},
        {"permission 16", rule_buf(AUDIT_LIST_EXIT, AUDIT_ACTION_ALWAYS).field(AUDIT_F_PERM, AUDIT_OP_EQUAL, 16), -EINVAL},
        {"file type 0x10000",
         rule_buf(AUDIT_LIST_EXIT, AUDIT_ACTION_ALWAYS).field(AUDIT_F_FILE_TYPE, AUDIT_OP_EQUAL, 0x10000), -EINVAL},
        {"inode on the task list", rule_buf(AUDIT_LIST_TASK, AUDIT_ACTION_ALWAYS).field(AUDIT_F_INODE, AUDIT_OP_EQUAL, 5),
         -EINVAL},
        {"inode less than", rule_buf(AUDIT_LIST_EXIT, AUDIT_ACTION_ALWAYS).field(AUDIT_F_INODE, AUDIT_OP_LESS_THAN, 5),
         -EINVAL},
        {"inode", rule_buf(AUDIT_LIST_EXIT, AUDIT_ACTION_ALWAYS).field(AUDIT_F_INODE, AUDIT_OP_EQUAL, 77).syscall(__NR_openat),
         0},
        {"login uid set 2", rule_buf(AUDIT_LIST_EXIT, AUDIT_ACTION_ALWAYS).field(AUDIT_F_LOGIN_UID_SET, AUDIT_OP_EQUAL, 2),
         -EINVAL},
        {"a short string", rule_buf(AUDIT_LIST_EXIT, AUDIT_ACTION_ALWAYS).field(AUDIT_F_FILTER_KEY, AUDIT_OP_EQUAL, 4),
         -EINVAL},
    };
    for (row &r : rows) {
        int err = add_rule(fd, r.rule);
        if (err != r.add) {
            print(r.what);
            print("\n");
            print_num("add", err);
        }
        CHECK(err == r.add);
        if (err == 0) {
            CHECK(add_rule(fd, r.rule) == -EEXIST);
            CHECK(del_rule(fd, r.rule) == 0);
            CHECK(del_rule(fd, r.rule) == -ENOENT);
        }
    }

    // Listed back: the old form of "login uid is set" becomes type 24 with
    // value 0; keys come back in the string area; the prepend bit is gone.
    rule_buf a(AUDIT_LIST_EXIT | AUDIT_LIST_PREPEND, AUDIT_ACTION_ALWAYS);
    a.field(AUDIT_F_LOGIN_UID, AUDIT_OP_NOT_EQUAL, 4294967295u).string(AUDIT_F_FILTER_KEY, "tw", 2).syscall(__NR_openat);
    rule_buf b(AUDIT_LIST_TASK, AUDIT_ACTION_NEVER);
    b.field(AUDIT_F_UID, AUDIT_OP_EQUAL, 1000);
    CHECK(add_rule(fd, a) == 0);
    CHECK(add_rule(fd, b) == 0);
    // The stored copy lost its prepend bit: only a request without it is equal.
    a.rec().flags = AUDIT_LIST_EXIT;
    CHECK(add_rule(fd, a) == -EEXIST);
    CHECK(list_rules(fd, listed, 4) == 2);
    // Listed by list number: the task list's rule first.
    CHECK(listed[0].rec().flags == AUDIT_LIST_TASK && listed[0].rec().field_count == 1);
    CHECK(listed[0].rec().fields[0] == AUDIT_F_UID && listed[0].rec().values[0] == 1000);
    CHECK(listed[1].rec().flags == AUDIT_LIST_EXIT && listed[1].rec().field_count == 2);
    CHECK(listed[1].rec().fields[0] == AUDIT_F_LOGIN_UID_SET && listed[1].rec().values[0] == 0);
    CHECK(listed[1].rec().fieldflags[0] == AUDIT_OP_NOT_EQUAL);
    CHECK(listed[1].rec().fields[1] == AUDIT_F_FILTER_KEY && listed[1].rec().values[1] == 2);
    CHECK(listed[1].rec().buflen == 2 && !memcmp(listed[1].rec().buf, "tw", 2));
    CHECK(listed[1].rec().mask[__NR_openat / 32] == 1u << (__NR_openat % 32));
    CHECK(del_rule(fd, b) == 0);
    CHECK(del_rule(fd, a) == 0);
    CHECK(list_rules(fd, listed, 4) == 0);
    sys_close((int)fd);
    return 0;
}

// ---- these two lock settings until reboot: keep them last.

// A locked feature bit cannot change.
int feature_lock()
{
    long fd = audit_open();
    CHECK(fd >= 0);
    audit_features f = {1, AUDIT_FEATURE_BITMAP(AUDIT_FEATURE_LOGINUID_IMMUTABLE), 0,
                        AUDIT_FEATURE_BITMAP(AUDIT_FEATURE_LOGINUID_IMMUTABLE)};
    CHECK(request_ack(fd, AUDIT_MSG_SET_FEATURES, &f, sizeof(f)) == 0);
    f.features = f.mask;
    f.lock = 0;
    CHECK(request_ack(fd, AUDIT_MSG_SET_FEATURES, &f, sizeof(f)) == -EPERM);
    sys_close((int)fd);
    return 0;
}

// Enabled 2: settings and rules refused with a record saying so; the
// daemon's pid can still be set.
int locked_configuration()
{
    long fd = audit_open();
    long reader = audit_open(true);
    CHECK(fd >= 0 && reader >= 0);
    CHECK(set_enabled(fd, 2) == 0);
    audit_status s = {};
    s.rate_limit = 5;
    CHECK(set_status(fd, AUDIT_STATUS_RATE_LIMIT, s) == -EPERM);
    nlmsghdr *nlh;
    long n;
    const char *rec = "";
    do {
        n = recv_wait(reader, rbuf, sizeof(rbuf));
        CHECK(n > 0);
        nlh = (nlmsghdr *)rbuf;
        rec = record_text(nlh, n);
    } while (!contains(rec, "audit_rate_limit="));
    CHECK(nlh->nlmsg_type == AUDIT_REC_SETTINGS_CHANGE);
    CHECK(contains(rec, "audit_rate_limit=5 old=0 auid=4294967295 ses=4294967295 res=0"));
    CHECK(set_enabled(fd, 0) == -EPERM);
    rule_buf r(AUDIT_LIST_EXIT, AUDIT_ACTION_ALWAYS);
    CHECK(add_rule(fd, r) == -EPERM);
    s.pid = (u32)sys_getpid();
    CHECK(set_status(fd, AUDIT_STATUS_PID, s) == 0);
    s.pid = 0;
    CHECK(set_status(fd, AUDIT_STATUS_PID, s) == 0);
    sys_close((int)reader);
    sys_close((int)fd);
    return 0;
}

} // namespace

CASES({"status_and_settings", status_and_settings}, {"walk_of_messages", walk_of_messages},
      {"user_messages", user_messages}, {"unprivileged_caller", unprivileged_caller},
      {"daemon_and_reader", daemon_and_reader}, {"rule_parse_table", rule_parse_table},
      {"feature_lock", feature_lock}, {"locked_configuration", locked_configuration})
