// A reader of the audit log as a log daemon sees it: a netlink socket in
// the log's multicast group gets a copy of each record as it is written.
// `next` gives, in order, the records of one type whose text (after the
// "audit(...): " stamp) starts with a marker, as the text that follows
// the marker; it never waits.
#pragma once

#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/string.h>
#include <tovix/uio.h>
#include <uapi/tovix/audit.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/socket.h>

class audit_log_reader {
public:
    audit_log_reader(ktest *t, int type, const char *marker) : type_(type), marker_(marker)
    {
        if (sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_AUDIT, &sock_)) {
            ktest_fail(t, __FILE__, __LINE__, "no audit socket");
            sock_ = nullptr;
            return;
        }
        struct sockaddr_nl a = {AF_NETLINK, 0, 0, 1u << (AUDIT_NLGRP_READLOG - 1)};
        int err = kernel_bind(sock_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
        if (err) {
            ktest_fail(t, __FILE__, __LINE__, "bind to the log group: %d", err);
            close();
        }
    }
    ~audit_log_reader() { close(); }
    audit_log_reader(const audit_log_reader &) = delete;
    audit_log_reader &operator=(const audit_log_reader &) = delete;

    bool ok() const { return sock_ != nullptr; }

    // The next record of ours already written, or null when none is.
    const char *next()
    {
        while (sock_) {
            struct kvec vec = {raw_, sizeof(raw_) - 1};
            struct msghdr msg = {};
            int n = kernel_recvmsg(sock_, &msg, &vec, 1, sizeof(raw_) - 1, MSG_DONTWAIT);
            if (n < static_cast<int>(NLMSG_HDRLEN))
                return nullptr;
            raw_[n] = '\0';
            auto *nlh = reinterpret_cast<struct nlmsghdr *>(raw_);
            if (nlh->nlmsg_type != type_)
                continue;
            const char *body = strstr(raw_ + NLMSG_HDRLEN, "): ");
            if (body && !strncmp(body + 3, marker_, strlen(marker_)))
                return body + 3 + strlen(marker_);
        }
        return nullptr;
    }

private:
    void close()
    {
        if (sock_)
            sock_release(sock_);
        sock_ = nullptr;
    }
    int type_;
    const char *marker_;
    struct socket *sock_ = nullptr;
    char raw_[2048];
};
