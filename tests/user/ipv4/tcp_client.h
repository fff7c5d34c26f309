// What the TCP user programs share: a fresh network namespace with lo up,
// the socketcall multiplexer with plain arguments, loopback addresses,
// poll with a generous limit and the Tcp and TcpExt counters.  One program
// includes it once; everything is inline.
#pragma once

#include <uapi/tovix/in.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>

#include "runtime/ulib.h"
#include "inet_client.h"

namespace tcp_client {

using namespace inet_client;

// A namespace of the caller's own with lo up: ports and counters start
// fresh.  /proc is mounted first so that the counters can be read.
inline bool fresh_namespace() { return proc_ready() && sys(__NR_unshare, CLONE_NEWNET) == 0 && lo_up(); }

inline long sock_call(int call, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
{
    long args[6] = {a0, a1, a2, a3, a4, a5};
    return socketcall(call, args);
}

inline struct sockaddr_in sin_of(u32 addr, u16 port)
{
    struct sockaddr_in sin = to_addr(addr);
    sin.sin_port = bswap16(port);
    return sin;
}

// One entry of poll's array.
struct poll_entry {
    int fd;
    short events;
    short revents;
};

// Whether fd became ready for one of events within ten seconds.
inline bool wait_for(int fd, short events)
{
    struct poll_entry p = {fd, events, 0};
    return sys(__NR_poll, L(&p), 1, 10000) == 1 && (p.revents & events);
}

// A Tcp counter of /proc/net/snmp, or -1.
inline long long tcp_counter(const char *name)
{
    static char text[8192];
    if (read_file("/proc/net/snmp", text, sizeof(text)) <= 0)
        return -1;
    return pair_value(text, "Tcp:", name);
}

// A TcpExt counter of /proc/net/netstat, or -1.
inline long long tcpext(const char *name)
{
    static char text[16384];
    if (read_file("/proc/net/netstat", text, sizeof(text)) <= 0)
        return -1;
    return pair_value(text, "TcpExt:", name);
}

} // namespace tcp_client
