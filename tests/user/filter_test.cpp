// Socket filters on UDP sockets over lo, as root and first process: a
// filter that keeps one destination port (by the UDP header and through
// the network header), trimming datagrams, metadata loads, reading the
// program back with SO_GET_FILTER, detaching, SO_LOCK_FILTER, the
// option-memory bound on a program's size, the checker's refusals and bad
// pointers, and SO_BPF_EXTENSIONS.
//
// Every case that sends runs in a network namespace of its own with lo up.  That a
// datagram was dropped is known without waiting: lo delivers in order, so
// once a datagram sent after it has arrived elsewhere, the dropped one
// has been through its socket's filter.
#include <uapi/tovix/filter.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>

#include "ipv4/inet_client.h"
#include "runtime/ulib.h"

namespace {

using namespace inet_client;

bool fresh_namespace() { return proc_ready() && sys(__NR_unshare, CLONE_NEWNET) == 0 && lo_up(); }

long sock_call(int call, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
{
    long args[6] = {a0, a1, a2, a3, a4, a5};
    return socketcall(call, args);
}

struct sockaddr_in sin_of(u32 addr, u16 port)
{
    struct sockaddr_in sin = to_addr(addr);
    sin.sin_port = bswap16(port);
    return sin;
}

long send_port(int fd, const void *buf, size_t len, u16 port)
{
    struct sockaddr_in sin = sin_of(LOOPBACK, port);
    return sock_call(SYS_SENDTO, fd, L(buf), (long)len, 0, L(&sin), sizeof(sin));
}

// A UDP socket on 127.0.0.1:port (0: any) whose reads give up after ten
// seconds.
int udp_bound(u16 port)
{
    int fd = inet_socket(SOCK_DGRAM, 0);
    if (fd < 0)
        return fd;
    recv_timeout(fd, 10);
    struct sockaddr_in sin = sin_of(LOOPBACK, port);
    if (sock_call(SYS_BIND, fd, L(&sin), sizeof(sin)) < 0) {
        sys_close(fd);
        return -1;
    }
    return fd;
}

sock_filter S(u16 code, u32 k) { return sock_filter{code, 0, 0, k}; }
sock_filter J(u16 code, u32 k, u8 jt, u8 jf) { return sock_filter{code, jt, jf, k}; }

long attach(int fd, const sock_filter *insns, unsigned int n)
{
    struct sock_fprog prog = {(unsigned short)n, const_cast<sock_filter *>(insns)};
    return setopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog));
}
template <unsigned int N> long attach(int fd, const sock_filter (&insns)[N]) { return attach(fd, insns, N); }

long detach(int fd) { return set_int(fd, SOL_SOCKET, SO_DETACH_FILTER, 0); }

long recv_now(int fd, void *buf, size_t len) { return recv_from(fd, buf, len, MSG_DONTWAIT); }

unsigned char rbuf[2048];

// Accept datagrams to `port` whole, drop the rest: by the UDP header at
// offset 0, or through the network header and its length.
struct port_filter {
    sock_filter udp[4];
    sock_filter net[5];
    explicit port_filter(u16 port)
        : udp{S(BPF_LD | BPF_H | BPF_ABS, 2), J(BPF_JMP | BPF_JEQ | BPF_K, port, 0, 1),
              S(BPF_RET | BPF_K, 0xffffffff), S(BPF_RET | BPF_K, 0)},
          net{S(BPF_LDX | BPF_B | BPF_MSH, (u32)SKF_NET_OFF), S(BPF_LD | BPF_H | BPF_IND, (u32)SKF_NET_OFF + 2),
              J(BPF_JMP | BPF_JEQ | BPF_K, port, 0, 1), S(BPF_RET | BPF_K, 0xffff), S(BPF_RET | BPF_K, 0)}
    {
    }
};

// ---- cases

int filter_keeps_one_port()
{
    port_filter keep(6001);
    struct {
        const sock_filter *insns;
        unsigned int n;
    } forms[] = {{keep.udp, 4}, {keep.net, 5}};
    for (const auto &form : forms) {
        CHECK(fresh_namespace());
        int a = udp_bound(6001), b = udp_bound(6002), tx = udp_bound(0);
        CHECK(a >= 0 && b >= 0 && tx >= 0);
        CHECK(attach(a, form.insns, form.n) == 0);
        CHECK(attach(b, form.insns, form.n) == 0);
        CHECK(send_port(tx, "to b", 4, 6002) == 4);
        CHECK(send_port(tx, "to a", 4, 6001) == 4);
        CHECK(recv_from(a, rbuf, sizeof(rbuf), 0) == 4 && memcmp(rbuf, "to a", 4) == 0);
        CHECK(recv_now(b, rbuf, sizeof(rbuf)) == -EAGAIN);
        // Without its filter b hears its port again.
        CHECK(detach(b) == 0);
        CHECK(send_port(tx, "b again", 7, 6002) == 7);
        CHECK(recv_from(b, rbuf, sizeof(rbuf), 0) == 7 && memcmp(rbuf, "b again", 7) == 0);
        sys_close(a);
        sys_close(b);
        sys_close(tx);
    }
    return 0;
}

// The filter sees the UDP header first: keeping 8 + n bytes delivers n
// bytes of payload; keeping more than the datagram delivers it whole.
int trim_to_n_bytes()
{
    CHECK(fresh_namespace());
    int rx = udp_bound(6003), tx = udp_bound(0);
    CHECK(rx >= 0 && tx >= 0);
    unsigned char msg[300];
    for (unsigned int i = 0; i < sizeof(msg); i++)
        msg[i] = (unsigned char)(i * 7 + 3);
    const struct {
        u32 keep;
        long got;
    } rows[] = {{8 + 5, 5}, {8 + 299, 299}, {8, 0}, {8 + 300, 300}, {100000, 300}};
    for (const auto &r : rows) {
        sock_filter keep[] = {S(BPF_RET | BPF_K, r.keep)};
        CHECK(attach(rx, keep) == 0);
        CHECK(send_port(tx, msg, sizeof(msg), 6003) == (long)sizeof(msg));
        memset(rbuf, 0, sizeof(rbuf));
        CHECK(recv_from(rx, rbuf, sizeof(rbuf), 0) == r.got);
        CHECK(memcmp(rbuf, msg, (size_t)r.got) == 0);
    }
    // A verdict computed from the length: half of the payload.
    sock_filter half[] = {S(BPF_LD | BPF_W | BPF_LEN, 0), S(BPF_ALU | BPF_SUB | BPF_K, 8),
                          S(BPF_ALU | BPF_RSH | BPF_K, 1), S(BPF_ALU | BPF_ADD | BPF_K, 8), S(BPF_RET | BPF_A, 0)};
    CHECK(attach(rx, half) == 0);
    CHECK(send_port(tx, msg, 200, 6003) == 200);
    CHECK(recv_from(rx, rbuf, sizeof(rbuf), 0) == 100);
    return 0;
}

// Metadata of a datagram received on lo: IPv4, on interface 1, for this
// host; every other value drops.
int metadata_loads()
{
    CHECK(fresh_namespace());
    int rx = udp_bound(6004), tx = udp_bound(0), mark = udp_bound(6005);
    CHECK(rx >= 0 && tx >= 0 && mark >= 0);
    const u32 AD = (u32)SKF_AD_OFF;
    sock_filter meta[] = {
        S(BPF_LD | BPF_H | BPF_ABS, AD + SKF_AD_PROTOCOL), J(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 6),
        S(BPF_LD | BPF_W | BPF_ABS, AD + SKF_AD_IFINDEX),  J(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 4),
        S(BPF_LD | BPF_B | BPF_ABS, AD + SKF_AD_PKTTYPE),  J(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2),
        S(BPF_LD | BPF_W | BPF_ABS, AD + SKF_AD_HATYPE),   J(BPF_JMP | BPF_JEQ | BPF_K, 772, 1, 0),
        S(BPF_RET | BPF_K, 0),                             S(BPF_RET | BPF_K, 0xffff),
    };
    CHECK(attach(rx, meta) == 0);
    CHECK(send_port(tx, "meta", 4, 6004) == 4);
    CHECK(recv_from(rx, rbuf, sizeof(rbuf), 0) == 4);
    // The same program asking for interface 2 drops.
    meta[3].k = 2;
    CHECK(attach(rx, meta) == 0);
    CHECK(send_port(tx, "meta", 4, 6004) == 4);
    CHECK(send_port(tx, "mark", 4, 6005) == 4);
    CHECK(recv_from(mark, rbuf, sizeof(rbuf), 0) == 4);
    CHECK(recv_now(rx, rbuf, sizeof(rbuf)) == -EAGAIN);
    return 0;
}

long get_filter(int fd, void *buf, int *len) { return getopt(fd, SOL_SOCKET, SO_GET_FILTER, buf, len); }

// SO_GET_FILTER counts instructions: length 0 asks for the count, a
// smaller count is refused, a large enough one reads the program back.
int get_filter_read_back()
{
    CHECK(fresh_namespace());
    int fd = udp_bound(0);
    CHECK(fd >= 0);
    sock_filter back[8];
    int len = 8;
    CHECK(get_filter(fd, back, &len) == 0 && len == 0); // none attached

    sock_filter prog[] = {S(BPF_LD | BPF_H | BPF_ABS, 2), J(BPF_JMP | BPF_JGT | BPF_K, 1000, 1, 0),
                          S(BPF_RET | BPF_K, 0), S(BPF_RET | BPF_K, 0xffff)};
    CHECK(attach(fd, prog) == 0);
    len = 0;
    CHECK(get_filter(fd, back, &len) == 0 && len == 4);
    len = 3;
    CHECK(get_filter(fd, back, &len) == -EINVAL);
    memset(back, 0xaa, sizeof(back));
    len = 4;
    CHECK(get_filter(fd, back, &len) == 0 && len == 4);
    CHECK(memcmp(back, prog, sizeof(prog)) == 0);
    CHECK(back[4].code == 0xaaaa); // nothing past the program
    len = 8;
    CHECK(get_filter(fd, back, &len) == 0 && len == 4);
    len = 4;
    CHECK(get_filter(fd, reinterpret_cast<void *>(0x1000), &len) == -EFAULT);
    // A replaced program reads back as the new one.
    sock_filter other[] = {S(BPF_RET | BPF_K, 9)};
    CHECK(attach(fd, other) == 0);
    len = 8;
    CHECK(get_filter(fd, back, &len) == 0 && len == 1 && back[0].code == (BPF_RET | BPF_K) && back[0].k == 9);
    return 0;
}

int detach_cases()
{
    CHECK(fresh_namespace());
    int fd = udp_bound(0);
    CHECK(fd >= 0);
    CHECK(detach(fd) == -ENOENT);
    sock_filter all[] = {S(BPF_RET | BPF_K, 0xffffffff)};
    CHECK(attach(fd, all) == 0);
    CHECK(attach(fd, all) == 0);
    CHECK(detach(fd) == 0);
    CHECK(detach(fd) == -ENOENT);
    return 0;
}

// Once locked, the attached program stays: attach and detach fail, and it
// keeps filtering.
int locked_filter_stays()
{
    CHECK(fresh_namespace());
    int rx = udp_bound(6006), tx = udp_bound(0);
    CHECK(rx >= 0 && tx >= 0);
    sock_filter keep3[] = {S(BPF_RET | BPF_K, 8 + 3)};
    sock_filter all[] = {S(BPF_RET | BPF_K, 0xffffffff)};
    CHECK(attach(rx, keep3) == 0);
    CHECK(set_int(rx, SOL_SOCKET, SO_LOCK_FILTER, 1) == 0);
    CHECK(attach(rx, all) == -EPERM);
    CHECK(detach(rx) == -EPERM);
    CHECK(set_int(rx, SOL_SOCKET, SO_LOCK_FILTER, 0) == -EPERM);
    CHECK(send_port(tx, "abcdef", 6, 6006) == 6);
    CHECK(recv_from(rx, rbuf, sizeof(rbuf), 0) == 3 && memcmp(rbuf, "abc", 3) == 0);
    // A lock without a filter refuses attaching as well.
    int other = udp_bound(0);
    CHECK(other >= 0);
    CHECK(set_int(other, SOL_SOCKET, SO_LOCK_FILTER, 1) == 0);
    CHECK(attach(other, all) == -EPERM);
    CHECK(detach(other) == -EPERM);
    return 0;
}

sock_filter big[2000];

bool set_optmem(long v) { return write_number_file("/proc/sys/net/core/optmem_max", v) > 0; }

// A program's record is option memory: 2000 instructions need more than
// net.core.optmem_max's 10240 bytes and fail before they are checked; with
// a larger limit the same program attaches.  The limit is the initial
// namespace's (others do not show it), and no packet is sent here.
int option_memory_bounds_size()
{
    CHECK(proc_ready());
    CHECK(read_number_file("/proc/sys/net/core/optmem_max") == 10240);
    int fd = udp_bound(0);
    CHECK(fd >= 0);
    for (auto &insn : big)
        insn = S(BPF_LD | BPF_IMM, 1);
    big[1999] = S(BPF_RET | BPF_A, 0);
    CHECK(attach(fd, big) == -ENOMEM);
    // Not checked: an invalid program of that size fails the same way.
    big[1999] = S(BPF_LD | BPF_IMM, 1);
    CHECK(attach(fd, big) == -ENOMEM);
    big[1999] = S(BPF_RET | BPF_A, 0);
    CHECK(set_optmem(100000));
    long ok = attach(fd, big);
    CHECK(set_optmem(10240));
    CHECK(ok == 0);
    int len = 0;
    CHECK(get_filter(fd, nullptr, &len) == 0 && len == 2000);
    // Detaching returns the charge: a small program fits again.
    CHECK(detach(fd) == 0);
    sock_filter small[] = {S(BPF_RET | BPF_K, 1)};
    CHECK(attach(fd, small) == 0);
    return 0;
}

// The checker and the copy-in: no instructions, no program, a program
// the checker refuses, a program or descriptor that is not mapped, a
// descriptor of the wrong size.
int bad_programs_refused()
{
    CHECK(fresh_namespace());
    int fd = udp_bound(0);
    CHECK(fd >= 0);
    sock_filter one[] = {S(BPF_RET | BPF_K, 1)};
    CHECK(attach(fd, one, 0) == -EINVAL);
    CHECK(attach(fd, nullptr, 1) == -EINVAL);
    const struct {
        sock_filter insns[3];
        unsigned int n;
    } refused[] = {
        {{S(BPF_LD | BPF_IMM, 1)}, 1},                                                   // no return at the end
        {{S(BPF_LD | BPF_W | BPF_ABS, (u32)SKF_AD_OFF + 64), S(BPF_RET | BPF_A, 0)}, 2}, // beyond the last code
        {{S(BPF_JMP | BPF_JA, 1), S(BPF_RET | BPF_A, 0)}, 2},                            // jumps to the end
        {{S(BPF_LD | BPF_MEM, 3), S(BPF_RET | BPF_A, 0)}, 2},                            // M[3] never written
        {{S(BPF_ALU | BPF_DIV | BPF_K, 0), S(BPF_RET | BPF_A, 0)}, 2},                   // divides by 0
    };
    for (const auto &r : refused)
        CHECK(attach(fd, r.insns, r.n) == -EINVAL);
    CHECK(attach(fd, reinterpret_cast<const sock_filter *>(0x1000), 4) == -EFAULT);
    CHECK(setopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, reinterpret_cast<void *>(0x1000), sizeof(sock_fprog)) == -EFAULT);
    struct sock_fprog prog = {1, one};
    CHECK(setopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog) - 1) == -EINVAL);
    // None of it left a filter behind.
    CHECK(detach(fd) == -ENOENT);
    return 0;
}

int bpf_extensions_readable()
{
    CHECK(fresh_namespace());
    int fd = udp_bound(0);
    CHECK(fd >= 0);
    int v = 0, len = sizeof(v);
    CHECK(getopt(fd, SOL_SOCKET, SO_BPF_EXTENSIONS, &v, &len) == 0);
    CHECK(v == SKF_AD_MAX && v == 60 && len == (int)sizeof(v));
    CHECK(set_int(fd, SOL_SOCKET, SO_BPF_EXTENSIONS, 1) == -ENOPROTOOPT);
    return 0;
}

} // namespace

CASES({"filter_keeps_one_port", filter_keeps_one_port}, {"trim_to_n_bytes", trim_to_n_bytes},
      {"metadata_loads", metadata_loads}, {"get_filter_read_back", get_filter_read_back},
      {"detach_cases", detach_cases}, {"locked_filter_stays", locked_filter_stays},
      {"option_memory_bounds_size", option_memory_bounds_size}, {"bad_programs_refused", bad_programs_refused},
      {"bpf_extensions_readable", bpf_extensions_readable})
