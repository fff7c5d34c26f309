// Multicast listener discovery on the wire: the version 1 message, the
// version 2 query and report with their group records.  Every multi-byte
// field is in network order; the first eight bytes of each message are an
// ICMPv6 header.  Shared with user space.
#pragma once

#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/in6.h>

#ifdef __cplusplus
extern "C" {
#endif

// Version 1: query (130), report (131) and done (132).
struct mld_msg {
    struct icmp6hdr mld_hdr;
    struct in6_addr mld_mca; // the group; unspecified in a general query
};
#define mld_type mld_hdr.icmp6_type
#define mld_code mld_hdr.icmp6_code
#define mld_cksum mld_hdr.icmp6_cksum
#define mld_maxdelay mld_hdr.icmp6_dataun.un_data16[0] // milliseconds
#define mld_reserved mld_hdr.icmp6_dataun.un_data16[1]

// One group of a version 2 report, its sources after it.
struct mld2_grec {
    unsigned char grec_type;   // MLD2_*
    unsigned char grec_auxwords; // always 0
    unsigned short grec_nsrcs;
    struct in6_addr grec_mca;
    struct in6_addr grec_src[];
};

// Version 2 report (143): eight bytes, then the group records.
struct mld2_report {
    struct icmp6hdr mld2r_hdr;
    struct mld2_grec mld2r_grec[];
};
#define mld2r_type mld2r_hdr.icmp6_type
#define mld2r_resv1 mld2r_hdr.icmp6_code
#define mld2r_cksum mld2r_hdr.icmp6_cksum
#define mld2r_resv2 mld2r_hdr.icmp6_dataun.un_data16[0]
#define mld2r_ngrec mld2r_hdr.icmp6_dataun.un_data16[1]

// Version 2 query (130, at least 28 bytes), its sources after it.
struct mld2_query {
    struct icmp6hdr mld2q_hdr;
    struct in6_addr mld2q_mca;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    unsigned char mld2q_resv2 : 4, mld2q_suppress : 1, mld2q_qrv : 3;
#else
    unsigned char mld2q_qrv : 3, mld2q_suppress : 1, mld2q_resv2 : 4;
#endif
    unsigned char mld2q_qqic;
    unsigned short mld2q_nsrcs;
    struct in6_addr mld2q_srcs[];
};
#define mld2q_type mld2q_hdr.icmp6_type
#define mld2q_code mld2q_hdr.icmp6_code
#define mld2q_cksum mld2q_hdr.icmp6_cksum
#define mld2q_mrc mld2q_hdr.icmp6_dataun.un_data16[0]
#define mld2q_resv1 mld2q_hdr.icmp6_dataun.un_data16[1]

// Group record types.
#define MLD2_MODE_IS_INCLUDE 1
#define MLD2_MODE_IS_EXCLUDE 2
#define MLD2_CHANGE_TO_INCLUDE 3
#define MLD2_CHANGE_TO_EXCLUDE 4
#define MLD2_ALLOW_NEW_SOURCES 5
#define MLD2_BLOCK_OLD_SOURCES 6

// ff02::16, where every version 2 report goes.
#define MLD2_ALL_MCR_INIT \
    {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16}}}

#ifdef __cplusplus
} // extern "C"
static_assert(sizeof(struct mld_msg) == 24, "mld_msg");
static_assert(sizeof(struct mld2_query) == 28, "mld2_query");
static_assert(sizeof(struct mld2_grec) == 20, "mld2_grec");
static_assert(sizeof(struct mld2_report) == 8, "mld2_report");
#endif
