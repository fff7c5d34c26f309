// The UDP header as on the wire (network byte order in every field).
// Shared with user space.  The UDP and UDP-Lite socket options join it
// with the UDP sockets.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct udphdr {
    unsigned short source;
    unsigned short dest;
    unsigned short len;   // header and payload (UDP-Lite: checksum coverage)
    unsigned short check; // 0: none (IPv4 only)
};

#ifdef __cplusplus
} // extern "C"
static_assert(sizeof(struct udphdr) == 8, "udphdr");
#endif
