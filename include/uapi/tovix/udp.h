// The UDP header as on the wire (network byte order in every field) and
// the UDP and UDP-Lite socket options.  Shared with user space.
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

// Options of level SOL_UDP (17); the UDP-Lite options are of level
// SOL_UDPLITE (136).
#define SOL_UDPLITE 136

#define UDP_CORK 1          // hold output until the option is cleared
#define UDP_ENCAP 100       // encapsulation type, UDP_ENCAP_*
#define UDP_NO_CHECK6_TX 101 // send zero checksums over IPv6
#define UDP_NO_CHECK6_RX 102 // accept zero checksums over IPv6

#define UDPLITE_SEND_CSCOV 10 // bytes the sent checksum covers; 0: all
#define UDPLITE_RECV_CSCOV 11 // least coverage accepted; 0: all

// UDP_ENCAP values.
#define UDP_ENCAP_ESPINUDP_NON_IKE 1
#define UDP_ENCAP_ESPINUDP 2
#define UDP_ENCAP_L2TPINUDP 3

#ifdef __cplusplus
} // extern "C"
static_assert(sizeof(struct udphdr) == 8, "udphdr");
static_assert(__builtin_offsetof(struct udphdr, len) == 4, "udphdr.len");
static_assert(__builtin_offsetof(struct udphdr, check) == 6, "udphdr.check");
static_assert(UDP_CORK == 1 && UDP_ENCAP == 100, "UDP option numbering");
static_assert(SOL_UDPLITE == 136 && UDPLITE_SEND_CSCOV == 10 && UDPLITE_RECV_CSCOV == 11, "UDP-Lite option numbering");
#endif
