// The ICMPv6 header (8 bytes, network order), its message types and the
// codes of the error messages.  Shared with user space.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct icmp6hdr {
    unsigned char icmp6_type;
    unsigned char icmp6_code;
    unsigned short icmp6_cksum; // over the pseudo-header (next header 58) and the message
    union {
        unsigned int un_data32[1];
        unsigned short un_data16[2];
        unsigned char un_data8[4];
        struct {
            unsigned short identifier;
            unsigned short sequence;
        } u_echo;
    } icmp6_dataun;
};
#define icmp6_identifier icmp6_dataun.u_echo.identifier
#define icmp6_sequence icmp6_dataun.u_echo.sequence
#define icmp6_pointer icmp6_dataun.un_data32[0] // parameter problem
#define icmp6_mtu icmp6_dataun.un_data32[0]     // packet too big
#define icmp6_unused icmp6_dataun.un_data32[0]

// Types below 128 are errors.
#define ICMPV6_INFOMSG_MASK 0x80

#define ICMPV6_DEST_UNREACH 1
#define ICMPV6_PKT_TOOBIG 2
#define ICMPV6_TIME_EXCEED 3
#define ICMPV6_PARAMPROB 4

#define ICMPV6_ECHO_REQUEST 128
#define ICMPV6_ECHO_REPLY 129
#define ICMPV6_MGM_QUERY 130
#define ICMPV6_MGM_REPORT 131
#define ICMPV6_MGM_REDUCTION 132
#define ICMPV6_NDISC_RS 133
#define ICMPV6_NDISC_RA 134
#define ICMPV6_NDISC_NS 135
#define ICMPV6_NDISC_NA 136
#define ICMPV6_NDISC_REDIRECT 137
#define ICMPV6_NI_QUERY 139
#define ICMPV6_NI_REPLY 140
#define ICMPV6_MLD2_REPORT 143
#define ICMPV6_DHAAD_REQUEST 144
#define ICMPV6_DHAAD_REPLY 145
#define ICMPV6_MOBILE_PREFIX_SOL 146
#define ICMPV6_MOBILE_PREFIX_ADV 147

// Destination unreachable codes.
#define ICMPV6_NOROUTE 0
#define ICMPV6_ADM_PROHIBITED 1
#define ICMPV6_NOT_NEIGHBOUR 2 // beyond scope of source address
#define ICMPV6_ADDR_UNREACH 3
#define ICMPV6_PORT_UNREACH 4
#define ICMPV6_POLICY_FAIL 5
#define ICMPV6_REJECT_ROUTE 6

// Time exceeded codes.
#define ICMPV6_EXC_HOPLIMIT 0
#define ICMPV6_EXC_FRAGTIME 1

// Parameter problem codes.
#define ICMPV6_HDR_FIELD 0
#define ICMPV6_UNK_NEXTHDR 1
#define ICMPV6_UNK_OPTION 2

// The raw-socket type filter (option ICMPV6_FILTER of level 58): bit
// (type & 31) of word (type >> 5), set = blocked.
struct icmp6_filter {
    unsigned int data[8];
};
#define ICMPV6_FILTER 1

#ifdef __cplusplus
} // extern "C"
static_assert(sizeof(struct icmp6hdr) == 8, "icmp6hdr");
static_assert(sizeof(struct icmp6_filter) == 32, "icmp6_filter");
#endif
