// The Internet Group Management Protocol on the wire: the version 1/2
// header, the version 3 query and report with their group records, the
// message and record types, and the well-known groups.  All multi-byte
// fields are in network byte order.
#pragma once

#include <tovix/types.h>
#include <tovix/byteorder.h>

// Version 1 and 2 messages, and the common head of every message.
struct igmphdr {
    __u8 type;
    __u8 code; // maximum response time of a query, in tenths of a second
    __sum16 csum;
    __be32 group;
};
static_assert(sizeof(struct igmphdr) == 8);

// One group record of a version 3 report, followed by its sources.
struct igmpv3_grec {
    __u8 grec_type; // IGMPV3_*
    __u8 grec_auxwords;
    __be16 grec_nsrcs;
    __be32 grec_mca;
    __be32 grec_src[];
};
static_assert(sizeof(struct igmpv3_grec) == 8);

struct igmpv3_report {
    __u8 type; // IGMPV3_HOST_MEMBERSHIP_REPORT
    __u8 resv1;
    __sum16 csum;
    __be16 resv2;
    __be16 ngrec;
    struct igmpv3_grec grec[];
};
static_assert(sizeof(struct igmpv3_report) == 8);

struct igmpv3_query {
    __u8 type;
    __u8 code; // encoded maximum response code
    __sum16 csum;
    __be32 group;
    __u8 qrv_s; // robustness in bits 0-2, suppress flag in bit 3
    __u8 qqic;
    __be16 nsrcs;
    __be32 srcs[];
};
static_assert(sizeof(struct igmpv3_query) == 12);

static inline __u8 igmpv3_query_qrv(const struct igmpv3_query *q) { return q->qrv_s & 7; }
static inline __u8 igmpv3_query_suppress(const struct igmpv3_query *q) { return (q->qrv_s >> 3) & 1; }

// Message types.
#define IGMP_HOST_MEMBERSHIP_QUERY 0x11
#define IGMP_HOST_MEMBERSHIP_REPORT 0x12
#define IGMP_DVMRP 0x13
#define IGMP_PIM 0x14
#define IGMP_TRACE 0x15
#define IGMPV2_HOST_MEMBERSHIP_REPORT 0x16
#define IGMP_HOST_LEAVE_MESSAGE 0x17
#define IGMPV3_HOST_MEMBERSHIP_REPORT 0x22
#define IGMP_MTRACE_RESP 0x1e
#define IGMP_MTRACE 0x1f

// Version 3 group record types.
#define IGMPV3_MODE_IS_INCLUDE 1
#define IGMPV3_MODE_IS_EXCLUDE 2
#define IGMPV3_CHANGE_TO_INCLUDE 3
#define IGMPV3_CHANGE_TO_EXCLUDE 4
#define IGMPV3_ALLOW_NEW_SOURCES 5
#define IGMPV3_BLOCK_OLD_SOURCES 6

// Filter modes of a membership or group.
#define MCAST_EXCLUDE 0
#define MCAST_INCLUDE 1

// Well-known groups, in host byte order.
#define IGMP_ALL_HOSTS 0xE0000001U
#define IGMP_ALL_ROUTER 0xE0000002U
#define IGMPV3_ALL_MCR 0xE0000016U
#define IGMP_LOCAL_GROUP 0xE0000000U
#define IGMP_LOCAL_GROUP_MASK 0xFFFFFF00U

// Timing: tenths of a second for query codes, version 1's fixed delay.
#define IGMP_TIMER_SCALE 10
#define IGMP_AGE_THRESHOLD 400
