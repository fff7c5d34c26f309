// VLAN-tagged frames on lo as packet sockets see them: the receive path
// takes the tag out of the frame into the packet, so a socket of every
// protocol reads the frame without it and learns the tag from its
// auxiliary data (status TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID,
// the tag without its presence bit, the tag protocol); lo has no VLAN
// devices, so the inner protocol's sockets get the frame afterwards with
// the tag gone, as someone else's unless the tag carried only a priority.
// The frame going out keeps its tag in the data.  The program runs alone
// as the first process, as root.
#include <initializer_list>

#include "packet/packet_client.h"

namespace {

using namespace packet_client;

unsigned char buf[2048];
unsigned char rx[2048];

constexpr u16 TPID_Q = ETH_P_8021Q;
constexpr u16 TPID_AD = ETH_P_8021AD;
constexpr size_t PAYLOAD = 50;

// A frame to lo's own address with the tag (tpid, tci) before the type
// P_EX, then PAYLOAD bytes of 'v'.
size_t tagged_frame(unsigned char *b, u16 tpid, u16 tci)
{
    memcpy(b, ZERO_MAC, 6);
    memcpy(b + 6, SRC_MAC, 6);
    b[12] = (unsigned char)(tpid >> 8);
    b[13] = (unsigned char)tpid;
    b[14] = (unsigned char)(tci >> 8);
    b[15] = (unsigned char)tci;
    b[16] = (unsigned char)(P_EX >> 8);
    b[17] = (unsigned char)P_EX;
    memset(b + 18, 'v', PAYLOAD);
    return 18 + PAYLOAD;
}

struct received {
    long len;
    struct sockaddr_ll from;
    struct tpacket_auxdata aux;
    bool has_aux;
};

// The next frame on fd that is not of the kind `skip_type` (a packet type,
// or -1 for none), within a few seconds; its length is negative when none
// came.
received next_frame(int fd, int skip_type)
{
    received r;
    memset(&r, 0, sizeof(r));
    r.len = -1;
    for (int tries = 0; tries < 4; tries++) {
        if (!readable(fd))
            return r;
        struct iovec iov = {rx, sizeof(rx)};
        alignas(4) unsigned char ctl[64];
        struct msghdr m = make_msg(&iov, 1, ctl, sizeof(ctl));
        m.msg_name = &r.from;
        m.msg_namelen = sizeof(r.from);
        r.len = recv_msg(fd, &m, MSG_DONTWAIT);
        r.has_aux = false;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA &&
                c->cmsg_len == CMSG_LEN(sizeof(r.aux))) {
                memcpy(&r.aux, CMSG_DATA(c), sizeof(r.aux));
                r.has_aux = true;
            }
        }
        if (r.len < 0 || r.from.sll_pkttype != skip_type)
            return r;
    }
    r.len = -1;
    return r;
}

// A tap of every protocol on lo, a socket of the inner protocol (raw and
// datagram), all with auxiliary data; a tagged frame sent on lo.
int tag_reaches_packet_sockets_in_auxdata()
{
    CHECK(set_lo_flag(true) == 0);
    int tap = psock(SOCK_RAW, ETH_P_ALL), inner = psock(SOCK_RAW, P_EX), dinner = psock(SOCK_DGRAM, P_EX);
    int s = psock(SOCK_RAW, 0);
    CHECK(tap >= 0 && inner >= 0 && dinner >= 0 && s >= 0);
    CHECK(pbind(tap, LO, ETH_P_ALL) == 0 && pbind(inner, LO, P_EX) == 0 && pbind(dinner, LO, P_EX) == 0);
    for (int fd : {tap, inner, dinner})
        CHECK(set_int(fd, SOL_PACKET, PACKET_AUXDATA, 1) == 0);

    const struct {
        u16 tpid;
        u16 tci;
        unsigned char inner_pkttype; // what the inner protocol's sockets see
    } cases[] = {
        {TPID_Q, 0xa02a, PACKET_OTHERHOST}, // priority 5, id 42
        {TPID_Q, 0x0fff, PACKET_OTHERHOST},
        {TPID_Q, 0x6000, PACKET_HOST}, // a priority and no id
        {TPID_AD, 0x0123, PACKET_OTHERHOST},
    };
    for (auto &c : cases) {
        size_t n = tagged_frame(buf, c.tpid, c.tci);
        CHECK(psend_to(s, buf, n, LO, c.tpid) == (long)n);

        // The tap: first the frame going out, tag in the data ...
        received out = next_frame(tap, -1);
        CHECK(out.len == (long)n && out.from.sll_pkttype == PACKET_OUTGOING);
        CHECK(!memcmp(rx, buf, n));
        CHECK(out.has_aux && out.aux.tp_status == TP_STATUS_USER && out.aux.tp_vlan_tci == 0 &&
              out.aux.tp_vlan_tpid == 0);
        // ... then the frame coming in, tag in the auxiliary data.
        received in = next_frame(tap, PACKET_OUTGOING);
        CHECK(in.len == (long)n - 4 && in.from.sll_pkttype == PACKET_HOST && in.from.sll_ifindex == LO);
        CHECK(in.from.sll_protocol == n16(P_EX));
        CHECK(!memcmp(rx, buf, 12) && rx[12] == (P_EX >> 8) && rx[13] == (P_EX & 0xff));
        CHECK(!memcmp(rx + 14, buf + 18, PAYLOAD));
        CHECK(in.has_aux);
        CHECK(in.aux.tp_status == (TP_STATUS_USER | TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID));
        CHECK(in.aux.tp_vlan_tci == c.tci && in.aux.tp_vlan_tpid == c.tpid);
        CHECK(in.aux.tp_len == n - 4 && in.aux.tp_snaplen == n - 4 && in.aux.tp_mac == 0 && in.aux.tp_net == 14);

        // The inner protocol's sockets: no tag any more.
        for (int fd : {inner, dinner}) {
            received r = next_frame(fd, -1);
            long want = fd == inner ? (long)n - 4 : (long)PAYLOAD;
            CHECK(r.len == want && r.from.sll_pkttype == c.inner_pkttype);
            CHECK(r.has_aux && r.aux.tp_status == TP_STATUS_USER && r.aux.tp_vlan_tci == 0 &&
                  r.aux.tp_vlan_tpid == 0);
            CHECK(!memcmp(rx + (fd == inner ? 14 : 0), buf + 18, PAYLOAD));
        }
    }
    // Nothing more came.
    for (int fd : {tap, inner, dinner})
        CHECK(precv(fd, rx, sizeof(rx), MSG_DONTWAIT) == -EAGAIN);
    for (int fd : {tap, inner, dinner, s})
        sys_close(fd);
    return 0;
}

// A datagram tap of every protocol reads the frame from past the link
// header, with the same tag in its auxiliary data.
int datagram_tap_sees_the_tag()
{
    CHECK(set_lo_flag(true) == 0);
    int d = psock(SOCK_DGRAM, ETH_P_ALL), s = psock(SOCK_RAW, 0);
    CHECK(d >= 0 && s >= 0);
    CHECK(pbind(d, LO, ETH_P_ALL) == 0);
    CHECK(set_int(d, SOL_PACKET, PACKET_AUXDATA, 1) == 0);
    size_t n = tagged_frame(buf, TPID_Q, 0x2007);
    CHECK(psend_to(s, buf, n, LO, TPID_Q) == (long)n);
    received in = next_frame(d, PACKET_OUTGOING);
    CHECK(in.len == (long)PAYLOAD && in.from.sll_pkttype == PACKET_HOST && in.from.sll_protocol == n16(P_EX));
    CHECK(!memcmp(rx, buf + 18, PAYLOAD));
    CHECK(in.has_aux && in.aux.tp_status == (TP_STATUS_USER | TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID));
    CHECK(in.aux.tp_vlan_tci == 0x2007 && in.aux.tp_vlan_tpid == TPID_Q && in.aux.tp_net == 0);
    sys_close(d);
    sys_close(s);
    return 0;
}

} // namespace

CASES({"tag_reaches_packet_sockets_in_auxdata", tag_reaches_packet_sockets_in_auxdata},
      {"datagram_tap_sees_the_tag", datagram_tap_sees_the_tag})
