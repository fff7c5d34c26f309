// The loopback address of a family as a socket address, for the packet-hook
// suite and benchmark that send over lo.
#pragma once

#include <tovix/string.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/socket.h>

// 127.0.0.1 or ::1 at `port` (host order); the address's length.
inline int zk_lo_addr(int family, struct sockaddr_storage *ss, u16 port)
{
    memset(ss, 0, sizeof(*ss));
    if (family == AF_INET) {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(ss);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = __builtin_bswap32(0x7F000001);
        sin->sin_port = __builtin_bswap16(port);
        return sizeof(*sin);
    }
    auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = IN6ADDR_LOOPBACK_INIT;
    sin6->sin6_port = __builtin_bswap16(port);
    return sizeof(*sin6);
}
