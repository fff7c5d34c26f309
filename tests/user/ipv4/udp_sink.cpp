// A UDP receiver for shell sessions: binds 127.0.0.1:PORT (or ADDR:PORT),
// waits for one datagram (30 s at most) and writes it to standard output
// with a newline.
//
//     udp-sink PORT [ADDR]
//
// Exits 0 after a datagram, 1 with a message on standard error otherwise.
// No busybox applet listens on UDP.
#include <uapi/tovix/in.h>
#include <uapi/tovix/socket.h>

#include "runtime/ulib.h"

namespace {

long socketcall(int call, long *args) { return sys(__NR_socketcall, call, L(args)); }

int fail(const char *what)
{
    sys(__NR_write, 2, L("udp-sink: "), 10);
    sys(__NR_write, 2, L(what), (long)strlen(what));
    sys(__NR_write, 2, L("\n"), 1);
    return 1;
}

char buf[65536];

// A dotted quad as the address in network order, or false.
bool parse_addr(const char *p, unsigned *addr)
{
    unsigned bytes[4];
    for (int i = 0; i < 4; i++) {
        unsigned v = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9' && digits < 4; p++, digits++)
            v = v * 10 + (unsigned)(*p - '0');
        if (digits == 0 || digits > 3 || v > 255 || *p != (i < 3 ? '.' : '\0'))
            return false;
        bytes[i] = v;
        if (i < 3)
            p++;
    }
    *addr = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24;
    return true;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc != 2 && argc != 3)
        return fail("usage: udp-sink PORT [ADDR]");
    unsigned port = 0;
    for (const char *p = argv[1]; *p; p++) {
        if (*p < '0' || *p > '9' || port > 65535)
            return fail("bad port");
        port = port * 10 + (unsigned)(*p - '0');
    }
    if (port == 0 || port > 65535)
        return fail("bad port");
    unsigned addr = 0x0100007f;
    if (argc == 3 && !parse_addr(argv[2], &addr))
        return fail("bad address");

    long args[6] = {AF_INET, SOCK_DGRAM, 0};
    const long fd = socketcall(SYS_SOCKET, args);
    if (fd < 0)
        return fail("socket");
    struct timeval tv = {30, 0};
    long opt[5] = {fd, SOL_SOCKET, SO_RCVTIMEO, L(&tv), sizeof(tv)};
    socketcall(SYS_SETSOCKOPT, opt);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = (unsigned short)((port >> 8) | ((port & 0xff) << 8));
    sin.sin_addr.s_addr = addr;
    long bargs[3] = {fd, L(&sin), sizeof(sin)};
    if (socketcall(SYS_BIND, bargs) < 0)
        return fail("bind");
    long rargs[6] = {fd, L(buf), sizeof(buf) - 1, 0, 0, 0};
    const long n = socketcall(SYS_RECVFROM, rargs);
    if (n < 0)
        return fail("no datagram");
    buf[n] = '\n';
    sys(__NR_write, 1, L(buf), n + 1);
    return 0;
}
