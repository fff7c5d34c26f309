// The TCP header as on the wire (network byte order in every multi-byte
// field).  Shared with user space, which crafts segments on raw sockets.
// The socket options, states and connection-information record join it
// with the TCP sockets.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct tcphdr {
    unsigned short source;
    unsigned short dest;
    unsigned int seq;
    unsigned int ack_seq;
    // little-endian bit order: the data offset is the high nibble of
    // byte 12, FIN the lowest bit of byte 13
    unsigned short res1 : 4, doff : 4, fin : 1, syn : 1, rst : 1, psh : 1, ack : 1, urg : 1, ece : 1, cwr : 1;
    unsigned short window;
    unsigned short check;
    unsigned short urg_ptr;
    // options follow, up to doff * 4 bytes in all
};

#ifdef __cplusplus
} // extern "C"
static_assert(sizeof(struct tcphdr) == 20, "tcphdr");
static_assert(__builtin_offsetof(struct tcphdr, ack_seq) == 8, "tcphdr");
static_assert(__builtin_offsetof(struct tcphdr, window) == 14, "tcphdr");
static_assert(__builtin_offsetof(struct tcphdr, urg_ptr) == 18, "tcphdr");
#endif
