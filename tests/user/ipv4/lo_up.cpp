// Brings the loopback device up at boot, and sets its MTU when asked:
//
//     lo-up            lo up
//     lo-up mtu N      lo up, MTU N
//
// busybox's own ifconfig and `ip link set` reach the device ioctls through
// a UDP socket; this program uses a raw ICMP socket's ioctl, which reaches
// the same device ioctls, so that tests can set lo without busybox.  Exits 0 on success, 1 with a
// message on the console otherwise.
#include <uapi/tovix/if.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/sockios.h>

#include "runtime/ulib.h"

namespace {

long socketcall(int call, long *args) { return sys(__NR_socketcall, call, L(args)); }

void say(const char *what, long err)
{
    char num[16];
    int n = 0;
    unsigned long v = (unsigned long)(err < 0 ? -err : err);
    do {
        num[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v && n < 15);
    sys(__NR_write, 2, L("lo-up: "), 7);
    sys(__NR_write, 2, L(what), (long)strlen(what));
    sys(__NR_write, 2, L(": error -"), 9);
    while (n)
        sys(__NR_write, 2, L(&num[--n]), 1);
    sys(__NR_write, 2, L("\n"), 1);
}

bool parse_uint(const char *s, int *out)
{
    int v = 0;
    if (!*s)
        return false;
    for (; *s; s++) {
        if (*s < '0' || *s > '9' || v > 100000000)
            return false;
        v = v * 10 + (*s - '0');
    }
    *out = v;
    return true;
}

} // namespace

int main(int argc, char **argv, char **)
{
    int mtu = -1;
    if (argc == 3 && !memcmp(argv[1], "mtu", 4)) {
        if (!parse_uint(argv[2], &mtu)) {
            sys(__NR_write, 2, L("lo-up: usage: lo-up [mtu N]\n"), 28);
            return 1;
        }
    } else if (argc != 1) {
        sys(__NR_write, 2, L("lo-up: usage: lo-up [mtu N]\n"), 28);
        return 1;
    }

    long args[3] = {AF_INET, SOCK_RAW, 1 /* ICMP */};
    long fd = socketcall(SYS_SOCKET, args);
    if (fd < 0) {
        say("socket", fd);
        return 1;
    }

    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, "lo", 3);
    long r = sys(__NR_ioctl, fd, SIOCGIFFLAGS, L(&ifr));
    if (r < 0) {
        say("SIOCGIFFLAGS", r);
        return 1;
    }
    ifr.ifr_flags = (short)(ifr.ifr_flags | IFF_UP);
    r = sys(__NR_ioctl, fd, SIOCSIFFLAGS, L(&ifr));
    if (r < 0) {
        say("SIOCSIFFLAGS", r);
        return 1;
    }
    if (mtu >= 0) {
        memset(&ifr, 0, sizeof(ifr));
        memcpy(ifr.ifr_name, "lo", 3);
        ifr.ifr_mtu = mtu;
        r = sys(__NR_ioctl, fd, SIOCSIFMTU, L(&ifr));
        if (r < 0) {
            say("SIOCSIFMTU", r);
            return 1;
        }
    }
    sys(__NR_close, fd);
    return 0;
}
