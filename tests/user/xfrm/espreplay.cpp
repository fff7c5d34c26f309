// Replays an ESP frame through a packet socket, for the IPsec session:
//
//     espreplay IFACE READY   makes READY once its socket is bound, waits
//                             for the first ESP frame over IPv4 that this
//                             host sends on IFACE and sends the same bytes
//                             again, printing "replayed spi 0xS seq N"
//
// The copy goes out behind the original on the same card, so the receiver
// sees the original first and the copy as a replay.  Fails after two
// minutes without an ESP frame.  Exit status 0 once the copy went out.
#include "packet/packet_client.h"

namespace {

using namespace packet_client;

constexpr int WAIT_MS = 120000;
constexpr int PACKET_OUTGOING_KIND = 4;

unsigned char buf[2048];
char line[128];

int fail(const char *what)
{
    sys_write(2, "espreplay: ", 11);
    sys_write(2, what, strlen(what));
    sys_write(2, "\n", 1);
    return 1;
}

unsigned long be32_at(const unsigned char *p)
{
    return (unsigned long)p[0] << 24 | (unsigned long)p[1] << 16 | (unsigned long)p[2] << 8 | p[3];
}

size_t put_hex(char *at, unsigned long v)
{
    static const char hex[] = "0123456789abcdef";
    char tmp[8];
    size_t n = 0;
    do {
        tmp[n++] = hex[v & 15];
        v >>= 4;
    } while (v);
    for (size_t i = 0; i < n; i++)
        at[i] = tmp[n - 1 - i];
    return n;
}

int replay(int ifindex, const char *ready)
{
    int fd = psock(SOCK_RAW, ETH_P_ALL);
    if (fd < 0 || pbind(fd, ifindex, ETH_P_ALL))
        return fail("socket");
    long rf = sys_open(ready, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (rf < 0)
        return fail("ready file");
    sys_close((int)rf);
    const long deadline = now_ms() + WAIT_MS;
    for (;;) {
        long left = deadline - now_ms();
        if (left <= 0 || !readable(fd, (int)left))
            return fail("no ESP frame");
        struct sockaddr_ll from;
        int fromlen = sizeof(from);
        long n = precv(fd, buf, sizeof(buf), MSG_DONTWAIT, &from, &fromlen);
        if (n < 0)
            return fail("recvfrom");
        if (from.sll_pkttype != PACKET_OUTGOING_KIND || n < 14 + 20 + 8 || buf[12] != 0x08 || buf[13] != 0x00 ||
            buf[23] != 50)
            continue;
        const unsigned char *esp = buf + 14 + (buf[14] & 15) * 4;
        if (esp + 8 > buf + n)
            continue;
        long sent = psend_to(fd, buf, (size_t)n, ifindex, ETH_P_IP, buf);
        if (sent != n)
            return fail("send");
        size_t at = 0;
        memcpy(line, "replayed spi 0x", 15);
        at = 15;
        at += put_hex(line + at, be32_at(esp));
        memcpy(line + at, " seq ", 5);
        at += 5;
        char num[24];
        const char *s = utoa(be32_at(esp + 4), num);
        memcpy(line + at, s, strlen(s));
        at += strlen(s);
        line[at++] = '\n';
        sys_write(1, line, at);
        return 0;
    }
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc != 3)
        return fail("usage: espreplay IFACE READY");
    int ifindex = ifindex_of(argv[1]);
    if (ifindex <= 0)
        return fail("no such device");
    return replay(ifindex, argv[2]);
}
