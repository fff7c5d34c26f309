// The IPv6 namespace state of TCP.  Only TCP over IPv6 adds fields here.
#pragma once

struct sock;

struct netns_ipv6_tcp {
    // Resets and stateless ACKs that have no socket of their own leave by
    // it (a raw IPv6 socket of protocol TCP).
    struct sock *tcp_sk;
};
