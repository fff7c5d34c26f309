// Netlink memory-mapped rings from user space: ring requests and their
// refusals, the one mapping of both rings, answers filled into receive
// frames (a link dump continued by poll), large answers announced by COPY
// frames, frames the process marks SKIP, a full ring losing one answer
// with one ENOBUFS, requests sent from transmit frames, and a second
// thread rewriting a transmit frame while it is being sent.  Requests go
// to socket monitoring (protocol 4), whose refusals carry the whole
// request back: what the kernel answered shows what it read.
#include <initializer_list>

#include "genl_client.h"
#include "runtime/ulib.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/filter.h>
#include <uapi/tovix/if_link.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/sock_diag.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/uio.h>
#include <uapi/tovix/unistd.h>

namespace {

struct upollfd {
    int fd;
    short events;
    short revents;
};

long set_ring(long fd, int opt, const nl_mmap_req &req, unsigned int len = sizeof(nl_mmap_req))
{
    return sc(SYS_SETSOCKOPT, fd, SOL_NETLINK, opt, L(&req), len);
}

short poll_events(long fd, short events, int timeout_ms)
{
    upollfd p = {(int)fd, events, 0};
    long n = sys(__NR_poll, L(&p), 1, timeout_ms);
    return n > 0 ? p.revents : 0;
}

bool mapped_ok(void *m) { return !((long)m < 0 && (long)m > -4096); }

// A socket with rings and its mapping.
struct ringed {
    long fd = -1;
    nl_mmap_req rx = {}, tx = {};
    unsigned char *map = nullptr;
    size_t len = 0;
    unsigned int rx_head = 0, tx_head = 0;

    static size_t bytes(const nl_mmap_req &r) { return (size_t)r.nm_block_size * r.nm_block_nr; }
    bool open(int proto, const nl_mmap_req &rx_req, const nl_mmap_req &tx_req)
    {
        fd = nl_open(proto);
        rx = rx_req;
        tx = tx_req;
        if (fd < 0 || (rx.nm_block_nr && set_ring(fd, NETLINK_RX_RING, rx)) ||
            (tx.nm_block_nr && set_ring(fd, NETLINK_TX_RING, tx)))
            return false;
        len = bytes(rx) + bytes(tx);
        void *m = sys_mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd);
        if (!mapped_ok(m))
            return false;
        map = (unsigned char *)m;
        return true;
    }
    ~ringed()
    {
        if (map)
            sys_munmap(map, len);
        if (fd >= 0)
            sys_close((int)fd);
    }
    static nl_mmap_hdr *frame(unsigned char *base, const nl_mmap_req &r, unsigned int i)
    {
        unsigned int per_block = r.nm_block_size / r.nm_frame_size;
        return (nl_mmap_hdr *)(base + (size_t)(i / per_block) * r.nm_block_size +
                               (size_t)(i % per_block) * r.nm_frame_size);
    }
    nl_mmap_hdr *rx_frame(unsigned int i) { return frame(map, rx, i % rx.nm_frame_nr); }
    nl_mmap_hdr *tx_frame(unsigned int i) { return frame(map + bytes(rx), tx, i % tx.nm_frame_nr); }
    static unsigned char *msg(nl_mmap_hdr *h) { return (unsigned char *)h + NL_MMAP_HDRLEN; }
};

volatile u32 &status(nl_mmap_hdr *h) { return *(volatile u32 *)&h->nm_status; }

// A request of socket monitoring that is always refused (type 17), with
// `payload` bytes of `fill` after the header.
size_t refused_request(unsigned char *to, u32 seq, size_t payload, unsigned char fill = 0x11)
{
    nlmsghdr h = {(u32)(NLMSG_HDRLEN + payload), 17, NLM_F_REQUEST, seq, 0};
    memcpy(to, &h, sizeof(h));
    memset(to + NLMSG_HDRLEN, fill, payload);
    return h.nlmsg_len;
}

// The refusal of a request sent as `seq`: its error, or 1 when the
// message is something else.
int refusal(const unsigned char *m, u32 seq)
{
    const nlmsghdr *h = (const nlmsghdr *)m;
    if (h->nlmsg_type != NLMSG_ERROR || h->nlmsg_len < NLMSG_HDRLEN + sizeof(nlmsgerr) || h->nlmsg_seq != seq)
        return 1;
    return ((const nlmsgerr *)(m + NLMSG_HDRLEN))->error;
}

int sendmsg_from_ring(long fd, const sockaddr_nl *to = nullptr, unsigned int flags = 0)
{
    iovec v = {nullptr, 0};
    msghdr m = {};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    if (to) {
        m.msg_name = (void *)to;
        m.msg_namelen = sizeof(*to);
    }
    return (int)sc(SYS_SENDMSG, fd, L(&m), flags);
}

long so_error(long fd)
{
    int v = -1, len = sizeof(v);
    long r = sc(SYS_GETSOCKOPT, fd, SOL_SOCKET, SO_ERROR, L(&v), L(&len));
    return r < 0 ? r : v;
}

// ---- cases

int ring_requests()
{
    struct {
        const char *what;
        nl_mmap_req req;
        unsigned int optlen;
        long answer;
    } cases[] = {
        {"one block, two frames", {4096, 1, 2048, 2}, 16, 0},
        {"two-page blocks", {8192, 2, 4096, 4}, 16, 0},
        {"frames of the header alone", {4096, 1, 24, 170}, 16, 0},
        {"three frames in two", {4096, 1, 2048, 3}, 16, -EINVAL},
        {"one frame of two", {4096, 1, 2048, 1}, 16, -EINVAL},
        {"20-byte frames", {4096, 1, 20, 204}, 16, -EINVAL},
        {"frames not of 4 bytes", {4096, 1, 26, 157}, 16, -EINVAL},
        {"block of 0", {0, 1, 2048, 0}, 16, -EINVAL},
        {"block not of pages", {6000, 1, 2000, 3}, 16, -EINVAL},
        {"frame beyond the block", {4096, 1, 8192, 0}, 16, -EINVAL},
        {"removal with frames", {0, 0, 0, 1}, 16, -EINVAL},
        {"removal of nothing", {0, 0, 0, 0}, 16, 0},
        {"short value", {4096, 1, 2048, 2}, 15, -EINVAL},
        {"too many blocks", {4096, 0x40000000, 4096, 0x40000000}, 16, -ENOMEM},
    };
    for (int opt : {NETLINK_RX_RING, NETLINK_TX_RING}) {
        for (const auto &c : cases) {
            long fd = nl_open(NETLINK_SOCK_DIAG);
            CHECK(fd >= 0);
            long got = set_ring(fd, opt, c.req, c.optlen);
            if (got != c.answer) {
                print(c.what);
                print_num(" answered", got);
            }
            CHECK(got == c.answer);
            sys_close((int)fd);
        }
    }

    long fd = nl_open(NETLINK_SOCK_DIAG);
    nl_mmap_req one = {4096, 1, 2048, 2}, none = {0, 0, 0, 0};
    CHECK(set_ring(fd, NETLINK_RX_RING, one) == 0);
    CHECK(set_ring(fd, NETLINK_RX_RING, one) == -EBUSY);
    CHECK(set_ring(fd, NETLINK_TX_RING, one) == 0);
    CHECK(set_ring(fd, NETLINK_RX_RING, none) == 0);
    CHECK(set_ring(fd, NETLINK_RX_RING, one) == 0);
    CHECK(sc(SYS_SETSOCKOPT, fd, SOL_NETLINK, NETLINK_RX_RING, 0x1000, 16) == -EFAULT);
    sys_close((int)fd);

    // Rings pin kernel memory: only for the network's administrator.
    long pid = sys_fork();
    if (pid == 0) {
        if (sys(__NR_setresuid, 65534, 65534, 65534) != 0)
            sys_exit(10);
        long u = nl_open(NETLINK_SOCK_DIAG);
        if (u < 0)
            sys_exit(11);
        if (set_ring(u, NETLINK_RX_RING, one) != -EPERM || set_ring(u, NETLINK_TX_RING, one) != -EPERM)
            sys_exit(12);
        sys_exit(0);
    }
    int st = -1;
    CHECK(sys_wait4((int)pid, &st, 0) == pid);
    CHECK(exited_with(st, 0));
    return 0;
}

int mapping()
{
    nl_mmap_req one = {4096, 1, 2048, 2}, none = {0, 0, 0, 0};
    long fd = nl_open(NETLINK_SOCK_DIAG);
    CHECK((long)sys_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)fd) == -EINVAL); // no rings
    CHECK(set_ring(fd, NETLINK_RX_RING, one) == 0);
    struct {
        size_t len;
        long pgoff;
    } refused[] = {{8192, 0}, {4096, 1}, {12288, 0}};
    for (const auto &r : refused)
        CHECK((long)sys_mmap(nullptr, r.len, PROT_READ, MAP_SHARED, (int)fd, r.pgoff) == -EINVAL);
    void *m = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd);
    CHECK(mapped_ok(m));
    // Mapped: the rings stay as they are.
    CHECK(set_ring(fd, NETLINK_RX_RING, none) == -EBUSY);
    CHECK(set_ring(fd, NETLINK_TX_RING, one) == -EBUSY);
    // Both rings in one mapping once the transmit ring exists too.
    CHECK(sys_munmap(m, 4096) == 0);
    CHECK(set_ring(fd, NETLINK_TX_RING, one) == 0);
    CHECK((long)sys_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)fd) == -EINVAL);
    m = sys_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd);
    CHECK(mapped_ok(m));
    // A copy of the mapping in a child counts as a mapping too.
    long pid = sys_fork();
    if (pid == 0)
        sys_exit(set_ring(fd, NETLINK_RX_RING, none) == -EBUSY ? 0 : 1);
    int st = -1;
    CHECK(sys_wait4((int)pid, &st, 0) == pid);
    CHECK(exited_with(st, 0));
    CHECK(sys_munmap(m, 8192) == 0);
    CHECK(set_ring(fd, NETLINK_RX_RING, none) == 0);
    CHECK(set_ring(fd, NETLINK_TX_RING, none) == 0);
    sys_close((int)fd);
    return 0;
}

// A link dump lands in receive frames; poll produces the parts after the
// first as frames come free, and says when a frame is ready.
int link_dump_into_frames()
{
    ringed r;
    CHECK(r.open(NETLINK_ROUTE, {4096, 4, 4096, 4}, {}));
    CHECK(!(poll_events(r.fd, POLLIN, 0) & POLLIN));
    struct {
        nlmsghdr h;
        ifinfomsg ifm;
    } req = {{sizeof(req), RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 5, 0}, {}};
    CHECK(send_kernel(r.fd, &req, sizeof(req)) == (long)sizeof(req));

    bool done = false, saw_lo = false;
    int frames = 0;
    static unsigned char copy[8192];
    for (int turn = 0; turn < 64 && !done; turn++) {
        CHECK(poll_events(r.fd, POLLIN, -1) & POLLIN);
        for (;;) {
            nl_mmap_hdr *f = r.rx_frame(r.rx_head);
            u32 s = status(f);
            if (s != NL_MMAP_STATUS_VALID && s != NL_MMAP_STATUS_COPY)
                break;
            const unsigned char *m = ringed::msg(f);
            long len = f->nm_len;
            CHECK(f->nm_pid == 0 && f->nm_group == 0);
            if (s == NL_MMAP_STATUS_COPY) {
                len = recv_nb(r.fd, copy, sizeof(copy));
                CHECK(len == (long)f->nm_len);
                m = copy;
            }
            for (const nlmsghdr *h = (const nlmsghdr *)m; NLMSG_OK(h, (int)len); h = NLMSG_NEXT(h, len)) {
                CHECK(h->nlmsg_seq == 5);
                if (h->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                CHECK(h->nlmsg_type == RTM_NEWLINK);
                const nlattr *tb[IFLA_IFNAME + 1];
                attrs((const unsigned char *)h + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg)),
                      (int)h->nlmsg_len - NLMSG_HDRLEN - (int)NLMSG_ALIGN(sizeof(ifinfomsg)), tb, IFLA_IFNAME);
                if (tb[IFLA_IFNAME] && streq((const char *)payload(tb[IFLA_IFNAME]), "lo"))
                    saw_lo = true;
            }
            status(f) = NL_MMAP_STATUS_UNUSED;
            r.rx_head++;
            frames++;
        }
    }
    CHECK(done && saw_lo);
    // The links and the closing message came in parts of their own.
    CHECK(frames >= 2);
    CHECK(recv_nb(r.fd, copy, sizeof(copy)) == -EAGAIN);
    return 0;
}

// Answers that fit a frame are written into it; larger ones wait on the
// socket, announced by a COPY frame; frames marked SKIP are passed over.
int valid_copy_and_skip_frames()
{
    ringed r;
    CHECK(r.open(NETLINK_SOCK_DIAG, {4096, 1, 256, 16}, {}));
    struct {
        size_t payload;
        bool skip_next; // the process marks the next frame SKIP first
        u32 frame_status;
    } cases[] = {
        {2, false, NL_MMAP_STATUS_VALID},
        {196, false, NL_MMAP_STATUS_VALID}, // the answer fills the frame exactly
        {197, false, NL_MMAP_STATUS_COPY},
        {600, false, NL_MMAP_STATUS_COPY},
        {2, true, NL_MMAP_STATUS_VALID},
        {600, true, NL_MMAP_STATUS_COPY},
    };
    static unsigned char req[1024], answer[1024];
    u32 seq = 100;
    for (const auto &c : cases) {
        if (c.skip_next) {
            status(r.rx_frame(r.rx_head)) = NL_MMAP_STATUS_SKIP;
            r.rx_head++;
        }
        size_t n = refused_request(req, ++seq, c.payload);
        CHECK(send_kernel(r.fd, req, n) == (long)n);
        nl_mmap_hdr *f = r.rx_frame(r.rx_head);
        CHECK(status(f) == c.frame_status);
        size_t want = NLMSG_HDRLEN + sizeof(int) + n; // the refusal carries the request
        CHECK(f->nm_len == NLMSG_ALIGN(want));
        const unsigned char *m = ringed::msg(f);
        if (c.frame_status == NL_MMAP_STATUS_COPY) {
            CHECK(recv_nb(r.fd, answer, sizeof(answer)) == (long)NLMSG_ALIGN(want));
            m = answer;
        }
        CHECK(((const nlmsghdr *)m)->nlmsg_len == want);
        CHECK(refusal(m, seq) == -EINVAL);
        CHECK(memcmp(m + NLMSG_HDRLEN + sizeof(int), req, n) == 0);
        status(f) = NL_MMAP_STATUS_UNUSED;
        if (c.skip_next)
            status(r.rx_frame(r.rx_head - 1)) = NL_MMAP_STATUS_UNUSED;
        r.rx_head++;
    }
    CHECK(recv_nb(r.fd, answer, sizeof(answer)) == -EAGAIN);
    return 0;
}

// No free frame at the head: the answer is lost and the socket told once.
int full_ring_overrun()
{
    ringed r;
    CHECK(r.open(NETLINK_SOCK_DIAG, {4096, 1, 2048, 2}, {}));
    unsigned char req[64];
    for (u32 seq = 1; seq <= 3; seq++) {
        size_t n = refused_request(req, seq, 4);
        CHECK(send_kernel(r.fd, req, n) == (long)n);
    }
    CHECK(status(r.rx_frame(0)) == NL_MMAP_STATUS_VALID && status(r.rx_frame(1)) == NL_MMAP_STATUS_VALID);
    CHECK(refusal(ringed::msg(r.rx_frame(0)), 1) == -EINVAL);
    CHECK(refusal(ringed::msg(r.rx_frame(1)), 2) == -EINVAL);
    CHECK(poll_events(r.fd, POLLIN, 0) & POLLIN);
    CHECK(so_error(r.fd) == ENOBUFS);
    CHECK(so_error(r.fd) == 0);
    CHECK(recv_nb(r.fd, req, sizeof(req)) == -EAGAIN);
    // A frame given back takes the next answer.
    status(r.rx_frame(0)) = NL_MMAP_STATUS_UNUSED;
    poll_events(r.fd, POLLIN, 0);
    size_t n = refused_request(req, 4, 4);
    CHECK(send_kernel(r.fd, req, n) == (long)n);
    CHECK(status(r.rx_frame(0)) == NL_MMAP_STATUS_VALID);
    CHECK(refusal(ringed::msg(r.rx_frame(0)), 4) == -EINVAL);
    CHECK(so_error(r.fd) == 0);
    return 0;
}

// An answer given a frame and then dropped (here by the socket's filter)
// hands the frame back as an empty message for the process to free.
int dropped_answer_frees_frame()
{
    ringed r;
    CHECK(r.open(NETLINK_SOCK_DIAG, {4096, 1, 1024, 4}, {}));
    sock_filter drop_all = {BPF_RET | BPF_K, 0, 0, 0};
    sock_fprog prog = {1, &drop_all};
    CHECK(sc(SYS_SETSOCKOPT, r.fd, SOL_SOCKET, SO_ATTACH_FILTER, L(&prog), sizeof(prog)) == 0);
    unsigned char req[64];
    for (u32 seq = 1; seq <= 2; seq++) {
        size_t n = refused_request(req, seq, 4);
        CHECK(send_kernel(r.fd, req, n) == (long)n);
    }
    for (unsigned int i = 0; i < 2; i++) {
        CHECK(status(r.rx_frame(i)) == NL_MMAP_STATUS_VALID);
        CHECK(r.rx_frame(i)->nm_len == 0);
    }
    CHECK(status(r.rx_frame(2)) == NL_MMAP_STATUS_UNUSED);
    CHECK(recv_nb(r.fd, req, sizeof(req)) == -EAGAIN);
    CHECK(so_error(r.fd) == 0);
    // Nothing is left pending: the ring can go once unmapped.
    CHECK(sys_munmap(r.map, r.len) == 0);
    r.map = nullptr;
    nl_mmap_req none = {0, 0, 0, 0};
    CHECK(set_ring(r.fd, NETLINK_RX_RING, none) == 0);
    return 0;
}

// Requests in transmit frames, sent with a null data pointer.
int transmit_frames()
{
    ringed r;
    CHECK(r.open(NETLINK_SOCK_DIAG, {}, {4096, 1, 1024, 4}));
    CHECK(poll_events(r.fd, POLLOUT, 0) & POLLOUT);
    CHECK(sendmsg_from_ring(r.fd) == 0); // nothing ready
    unsigned char answer[1200];

    // Two ready frames go in one call, in order, and come back free.
    size_t n1 = refused_request(ringed::msg(r.tx_frame(0)), 1, 8);
    size_t n2 = refused_request(ringed::msg(r.tx_frame(1)), 2, 30);
    r.tx_frame(0)->nm_len = (u32)n1;
    r.tx_frame(1)->nm_len = (u32)n2;
    status(r.tx_frame(0)) = NL_MMAP_STATUS_VALID;
    status(r.tx_frame(1)) = NL_MMAP_STATUS_VALID;
    CHECK(sendmsg_from_ring(r.fd) == (int)(n1 + n2));
    CHECK(status(r.tx_frame(0)) == NL_MMAP_STATUS_UNUSED && status(r.tx_frame(1)) == NL_MMAP_STATUS_UNUSED);
    CHECK(recv_nb(r.fd, answer, sizeof(answer)) > 0 && refusal(answer, 1) == -EINVAL);
    CHECK(recv_nb(r.fd, answer, sizeof(answer)) > 0 && refusal(answer, 2) == -EINVAL);

    // A length beyond the frame ends the call; the frame stays the process's.
    struct {
        u32 nm_len;
        int answer;
    } lengths[] = {{1001, -EINVAL}, {0xffffffff, -EINVAL}, {1000, 1000}};
    for (const auto &c : lengths) {
        nl_mmap_hdr *f = r.tx_frame(2);
        refused_request(ringed::msg(f), 3, 1000 - NLMSG_HDRLEN);
        f->nm_len = c.nm_len;
        status(f) = NL_MMAP_STATUS_VALID;
        CHECK(sendmsg_from_ring(r.fd) == c.answer);
        CHECK(status(f) == (c.answer < 0 ? NL_MMAP_STATUS_VALID : NL_MMAP_STATUS_UNUSED));
    }
    CHECK(recv_nb(r.fd, answer, sizeof(answer)) > 0 && refusal(answer, 3) == -EINVAL);

    // To another port the message is copied too: rewriting the frame
    // after the call leaves what the peer got as it was sent.
    long peer = nl_open(NETLINK_SOCK_DIAG);
    CHECK(peer >= 0);
    sockaddr_nl to = {AF_NETLINK, 0, nl_port(peer), 0};
    nl_mmap_hdr *f = r.tx_frame(3);
    size_t n = refused_request(ringed::msg(f), 9, 40, 0x5a);
    f->nm_len = (u32)n;
    status(f) = NL_MMAP_STATUS_VALID;
    CHECK(sendmsg_from_ring(r.fd, &to) == (int)n);
    CHECK(status(f) == NL_MMAP_STATUS_UNUSED);
    memset(ringed::msg(f), 0xee, n);
    CHECK(recv_nb(peer, answer, sizeof(answer)) == (long)n);
    unsigned char want[128];
    refused_request(want, 9, 40, 0x5a);
    CHECK(memcmp(answer, want, n) == 0);
    sys_close((int)peer);
    return 0;
}

// The fault's test: a second thread of the sender rewrites the lengths and
// the payload of the transmit frames while they are being sent.  Every
// answer matches one consistent copy of the message: the refusal's length
// agrees with the request it carries, whose length is one the frame held,
// and whose bytes are ones the frame held.
struct racer {
    ringed *r;
    volatile bool stop;
};

int rewrite_frames(void *arg)
{
    racer *rc = (racer *)arg;
    static const u32 lens[] = {40, 60, 4000, 8, 0xffffffff, 0};
    unsigned int i = 0;
    while (!rc->stop) {
        for (unsigned int k = 0; k < rc->r->tx.nm_frame_nr; k++) {
            unsigned char *m = ringed::msg(rc->r->tx_frame(k));
            *(volatile u32 *)m = lens[i % 6];
            for (int b = NLMSG_HDRLEN; b < 60; b++)
                ((volatile unsigned char *)m)[b] = (i & 1) ? 0x22 : 0x11;
            i++;
        }
    }
    return 0;
}

int rewritten_during_send()
{
    clear_kernel_log();
    ringed r;
    CHECK(r.open(NETLINK_SOCK_DIAG, {}, {4096, 1, 1024, 4}));
    static racer rc;
    rc.r = &r;
    rc.stop = false;
    static char stack[16384];
    volatile u32 tid = 1;
    CHECK(spawn_thread(rewrite_frames, &rc, stack, sizeof(stack), CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID, &tid) >
          0);

    int answers = 0;
    static unsigned char answer[8192];
    for (u32 i = 0; i < 2000; i++) {
        nl_mmap_hdr *f = r.tx_frame(r.tx_head);
        CHECK(status(f) == NL_MMAP_STATUS_UNUSED);
        refused_request(ringed::msg(f), i, 60 - NLMSG_HDRLEN);
        f->nm_len = 60;
        status(f) = NL_MMAP_STATUS_VALID;
        int sent = sendmsg_from_ring(r.fd);
        CHECK(sent == 60);
        CHECK(status(f) == NL_MMAP_STATUS_UNUSED);
        r.tx_head++;
        long n;
        while ((n = recv_nb(r.fd, answer, sizeof(answer))) > 0) {
            const nlmsghdr *h = (const nlmsghdr *)answer;
            CHECK(h->nlmsg_type == NLMSG_ERROR && NLMSG_ALIGN(h->nlmsg_len) == (u32)n);
            const nlmsgerr *e = (const nlmsgerr *)(answer + NLMSG_HDRLEN);
            CHECK(e->error == -EINVAL);
            u32 carried = e->msg.nlmsg_len;
            CHECK(carried == 40 || carried == 60);
            CHECK(h->nlmsg_len == NLMSG_HDRLEN + sizeof(int) + carried);
            for (u32 b = NLMSG_HDRLEN; b < carried; b++) {
                unsigned char v = answer[NLMSG_HDRLEN + sizeof(int) + b];
                CHECK(v == 0x11 || v == 0x22);
            }
            answers++;
        }
        CHECK(n == -EAGAIN);
    }
    rc.stop = true;
    while (tid != 0)
        sys_yield();
    // Requests the other thread left whole were answered.
    print_num("answers from the kernel: ", answers);
    CHECK(!kernel_log_warned());
    return 0;
}

} // namespace

CASES({"ring_requests", ring_requests}, {"mapping", mapping}, {"link_dump_into_frames", link_dump_into_frames},
      {"valid_copy_and_skip_frames", valid_copy_and_skip_frames}, {"full_ring_overrun", full_ring_overrun},
      {"dropped_answer_frees_frame", dropped_answer_frees_frame},
      {"transmit_frames", transmit_frames}, {"rewritten_during_send", rewritten_during_send})
