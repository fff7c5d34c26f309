// The audit daemon's side of the protocol for the user tests: a socket
// registered as the daemon, acknowledged requests, and the records it is
// sent, read back as text.
#pragma once

#include "runtime/ulib.h"

#include <uapi/tovix/audit.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/socket.h>

namespace audit_daemon {

inline long sc(int call, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
{
    long args[6] = {a0, a1, a2, a3, a4, a5};
    return sys(__NR_socketcall, call, L(args));
}

// ---- the audit socket

struct audit_sock {
    long fd = -1;
    u32 seq = 0;
    ~audit_sock()
    {
        if (fd >= 0)
            sys_close((int)fd);
    }
};

// A request with `len` payload bytes, acknowledged: 0 or the refusal.
// Records that arrive before the acknowledgement are of no interest to
// the requests made here (settings records), and are skipped.
inline long audit_request(audit_sock &s, u16 type, const void *payload, size_t len)
{
    struct {
        nlmsghdr h;
        char body[1400];
    } msg = {};
    msg.h.nlmsg_len = (u32)(sizeof(nlmsghdr) + len);
    msg.h.nlmsg_type = type;
    msg.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    msg.h.nlmsg_seq = ++s.seq;
    memcpy(msg.body, payload, len);
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    if (sc(SYS_SENDTO, s.fd, L(&msg), msg.h.nlmsg_len, 0, L(&kernel), sizeof(kernel)) != (long)msg.h.nlmsg_len)
        return -1000;
    for (;;) {
        static char buf[256];
        long n = sc(SYS_RECV, s.fd, L(buf), sizeof(buf), 0);
        if (n < (long)sizeof(nlmsghdr))
            return -1001;
        const auto *h = reinterpret_cast<const nlmsghdr *>(buf);
        if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_seq == s.seq)
            return reinterpret_cast<const nlmsgerr *>(buf + sizeof(nlmsghdr))->error;
    }
}

inline long set_tty(audit_sock &s, u32 enabled, u32 log_passwd)
{
    audit_tty_status st = {enabled, log_passwd};
    return audit_request(s, AUDIT_MSG_SET_TTY, &st, sizeof(st));
}

// Audit on, this process the daemon, its terminal input audited unless
// `tty` is false.
inline bool become_daemon(audit_sock &s, u32 log_passwd = 0, bool tty = true)
{
    s.fd = sc(SYS_SOCKET, AF_NETLINK, SOCK_RAW, NETLINK_AUDIT);
    if (s.fd < 0)
        return false;
    sockaddr_nl self = {AF_NETLINK, 0, 0, 0};
    if (sc(SYS_BIND, s.fd, L(&self), sizeof(self)) != 0)
        return false;
    audit_status st = {};
    st.mask = AUDIT_STATUS_ENABLED | AUDIT_STATUS_PID;
    st.enabled = 1;
    st.pid = (u32)sys_getpid();
    return audit_request(s, AUDIT_MSG_SET_STATUS, &st, sizeof(st)) == 0 && (!tty || set_tty(s, 1, log_passwd) == 0);
}

// The text (NUL-terminated, after its stamp) of the next record of
// `type`; other records are skipped.  Records carry their text's length
// alone in the header, so the datagram's size is what counts.
inline char record[16384];
inline const char *next_record(audit_sock &s, u16 type)
{
    for (;;) {
        long n = sc(SYS_RECV, s.fd, L(record), sizeof(record) - 1, 0);
        if (n < (long)sizeof(nlmsghdr))
            return nullptr;
        record[n] = '\0';
        const auto *h = reinterpret_cast<const nlmsghdr *>(record);
        if (h->nlmsg_type != type)
            continue;
        const char *text = record + NLMSG_HDRLEN;
        for (const char *p = text; *p; p++)
            if (p[0] == ')' && p[1] == ':' && p[2] == ' ')
                return p + 3;
        return text;
    }
}

// " KEY=VALUE" of the record as text (up to the next blank) into out.
inline const char *field(const char *rec, const char *key, char *out, size_t size)
{
    size_t kl = strlen(key);
    for (const char *p = rec; p && *p; p++) {
        if (*p == ' ' && memcmp(p + 1, key, kl) == 0 && p[1 + kl] == '=') {
            const char *v = p + 2 + kl;
            size_t i = 0;
            while (v[i] && v[i] != ' ' && i + 1 < size) {
                out[i] = v[i];
                i++;
            }
            out[i] = '\0';
            return out;
        }
    }
    out[0] = '\0';
    return out;
}

} // namespace audit_daemon
