// The PTP event classifier: a socket-filter program, made once at start-up
// and run on frames whose data starts at the Ethernet header, that tells
// drivers which frames are Precision Time Protocol event messages (the
// ones hardware time-stamps) and over which transport.  The program is
// never replaced, so it is run without taking a reference.
#include <tovix/bug.h>
#include <tovix/filter.h>
#include <tovix/init.h>
#include <tovix/ptp_classify.h>

namespace {

struct sk_filter *ptp_insns;

// Frame offsets: Ethernet header of 14 bytes, then the network header.
constexpr u32 ETH_TYPE = 12;
constexpr u32 ETH_HLEN = 14;
constexpr u32 IP4_FRAG = ETH_HLEN + 6;   // flags and fragment offset
constexpr u32 IP4_PROTO = ETH_HLEN + 9;
constexpr u32 IP6_NEXTHDR = ETH_HLEN + 6; // no extension headers allowed
constexpr u32 IP6_UDP = ETH_HLEN + 40;
constexpr u32 VLAN_INNER_TYPE = ETH_TYPE + 4;
constexpr u32 UDP_DPORT = 2;
constexpr u32 UDP_HLEN = 8;
constexpr u16 PTP_EVENT_PORT = 319;
constexpr u16 ETH_P_IP_ = 0x0800, ETH_P_IPV6_ = 0x86dd, ETH_P_8021Q_ = 0x8100, ETH_P_1588_ = 0x88f7;
// The PTP header: message type in the first byte's low 4 bits (bit 3 set
// for general messages), the version in the second's.
constexpr u32 PTP_MSG_GENERAL = 0x8;
constexpr u32 PTP_VERSION = 1;

// Where each branch starts, and the common drop; a jump's operand is the
// distance from the instruction after it.
enum : u8 { L_IPV6 = 13, L_VLAN = 22, L_L2 = 31, L_DROP = 38, PTP_FILTER_LEN };
constexpr u8 to(unsigned int pc, unsigned int target) { return (u8)(target - pc - 1); }

#define LD_ABS(size, k) BPF_STMT(BPF_LD | (size) | BPF_ABS, k)
#define LD_IND(size, k) BPF_STMT(BPF_LD | (size) | BPF_IND, k)
#define JEQ(k, jt, jf) BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, jt, jf)
#define JSET(k, jt, jf) BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, k, jt, jf)
#define ALU(op, k) BPF_STMT(BPF_ALU | (op) | BPF_K, k)

constexpr struct sock_filter ptp_filter[] = {
    // 0: UDP over IPv4, to the event port, not a fragment.
    LD_ABS(BPF_H, ETH_TYPE),
    JEQ(ETH_P_IP_, 0, to(1, L_IPV6)),
    LD_ABS(BPF_B, IP4_PROTO),
    JEQ(17, 0, to(3, L_DROP)),
    LD_ABS(BPF_H, IP4_FRAG),
    JSET(0x1fff, to(5, L_DROP), 0),
    BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, ETH_HLEN), // X = the IPv4 header's length
    LD_IND(BPF_H, ETH_HLEN + UDP_DPORT),
    JEQ(PTP_EVENT_PORT, 0, to(8, L_DROP)),
    LD_IND(BPF_B, ETH_HLEN + UDP_HLEN + PTP_VERSION),
    ALU(BPF_AND, PTP_CLASS_VMASK),
    ALU(BPF_OR, PTP_CLASS_IPV4),
    BPF_STMT(BPF_RET | BPF_A, 0),
    // 13: UDP over IPv6, to the event port (A is still the type).
    JEQ(ETH_P_IPV6_, 0, to(13, L_VLAN)),
    LD_ABS(BPF_B, IP6_NEXTHDR),
    JEQ(17, 0, to(15, L_DROP)),
    LD_ABS(BPF_H, IP6_UDP + UDP_DPORT),
    JEQ(PTP_EVENT_PORT, 0, to(17, L_DROP)),
    LD_ABS(BPF_B, IP6_UDP + UDP_HLEN + PTP_VERSION),
    ALU(BPF_AND, PTP_CLASS_VMASK),
    ALU(BPF_OR, PTP_CLASS_IPV6),
    BPF_STMT(BPF_RET | BPF_A, 0),
    // 22: an event message over Ethernet behind one 802.1Q tag.
    JEQ(ETH_P_8021Q_, 0, to(22, L_L2)),
    LD_ABS(BPF_H, VLAN_INNER_TYPE),
    JEQ(ETH_P_1588_, 0, to(24, L_DROP)),
    LD_ABS(BPF_B, ETH_HLEN + 4),
    JSET(PTP_MSG_GENERAL, to(26, L_DROP), 0),
    LD_ABS(BPF_B, ETH_HLEN + 4 + PTP_VERSION),
    ALU(BPF_AND, PTP_CLASS_VMASK),
    ALU(BPF_OR, PTP_CLASS_VLAN),
    BPF_STMT(BPF_RET | BPF_A, 0),
    // 31: an event message straight over Ethernet.
    JEQ(ETH_P_1588_, 0, to(31, L_DROP)),
    LD_ABS(BPF_B, ETH_HLEN),
    JSET(PTP_MSG_GENERAL, to(33, L_DROP), 0),
    LD_ABS(BPF_B, ETH_HLEN + PTP_VERSION),
    ALU(BPF_AND, PTP_CLASS_VMASK),
    ALU(BPF_OR, PTP_CLASS_L2),
    BPF_STMT(BPF_RET | BPF_A, 0),
    // 38: anything else.
    BPF_STMT(BPF_RET | BPF_K, PTP_CLASS_NONE),
};

static_assert(sizeof(ptp_filter) / sizeof(ptp_filter[0]) == PTP_FILTER_LEN);
static_assert(ptp_filter[L_IPV6].k == ETH_P_IPV6_ && ptp_filter[L_VLAN].k == ETH_P_8021Q_ &&
              ptp_filter[L_L2].k == ETH_P_1588_ && ptp_filter[L_DROP].code == (BPF_RET | BPF_K));

#undef LD_ABS
#undef LD_IND
#undef JEQ
#undef JSET
#undef ALU

int __init ptp_classifier_initcall()
{
    ptp_classifier_init();
    return 0;
}

} // namespace

extern "C" {

unsigned int ptp_classify_raw(const struct sk_buff *skb) { return SK_RUN_FILTER(ptp_insns, skb); }

void __init ptp_classifier_init(void)
{
    struct sock_fprog_kern prog = {PTP_FILTER_LEN, const_cast<struct sock_filter *>(ptp_filter)};
    int err = sk_unattached_filter_create(&ptp_insns, &prog);
    // Drivers call it unchecked: the system does not run without it.
    BUG_ON(err);
}

} // extern "C"

core_initcall(ptp_classifier_initcall);
