// A reader of the IPsec audit records (type 1415) the kernel has written
// to the audit log group, each seen as its text from "op=".  Kernel suites
// that check IPsec events include it.
#pragma once

#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/netlink.h>
#include <tovix/string.h>
#include <tovix/uio.h>
#include <uapi/tovix/audit.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/socket.h>

class ipsec_records {
public:
    explicit ipsec_records(ktest *t)
    {
        if (sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_AUDIT, &sock_)) {
            ktest_fail(t, __FILE__, __LINE__, "no audit socket");
            sock_ = nullptr;
            return;
        }
        struct sockaddr_nl a = {AF_NETLINK, 0, 0, 1u << (AUDIT_NLGRP_READLOG - 1)};
        if (kernel_bind(sock_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a))) {
            ktest_fail(t, __FILE__, __LINE__, "bind to the log group");
            sock_release(sock_);
            sock_ = nullptr;
        }
    }
    ~ipsec_records()
    {
        if (sock_)
            sock_release(sock_);
    }
    ipsec_records(const ipsec_records &) = delete;
    ipsec_records &operator=(const ipsec_records &) = delete;
    bool ok() const { return sock_ != nullptr; }

    // The next IPsec record already written, or null.
    const char *next()
    {
        while (sock_) {
            struct kvec vec = {raw_, sizeof(raw_) - 1};
            struct msghdr msg = {};
            const int n = kernel_recvmsg(sock_, &msg, &vec, 1, sizeof(raw_) - 1, MSG_DONTWAIT);
            if (n < (int)NLMSG_HDRLEN)
                return nullptr;
            raw_[n] = '\0';
            if (reinterpret_cast<struct nlmsghdr *>(raw_)->nlmsg_type != AUDIT_REC_IPSEC_EVENT)
                continue;
            const char *op = strstr(raw_ + NLMSG_HDRLEN, "op=");
            if (op)
                return op;
        }
        return nullptr;
    }

private:
    struct socket *sock_ = nullptr;
    char raw_[2048];
};
