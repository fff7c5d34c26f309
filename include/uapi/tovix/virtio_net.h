// The virtio network header: the offload state a packet socket with
// PACKET_VNET_HDR puts in front of each frame it receives and expects in
// front of each frame it sends.
#pragma once

#include <cstdint>

struct virtio_net_hdr {
    uint8_t flags;        // VIRTIO_NET_HDR_F_*
    uint8_t gso_type;     // VIRTIO_NET_HDR_GSO_*, plus the ECN bit
    uint16_t hdr_len;     // bytes of headers to keep linear
    uint16_t gso_size;    // segment payload size
    uint16_t csum_start;  // where checksumming starts, from the frame start
    uint16_t csum_offset; // where the sum goes, from csum_start
};
static_assert(sizeof(struct virtio_net_hdr) == 10);

#define VIRTIO_NET_HDR_F_NEEDS_CSUM 1
#define VIRTIO_NET_HDR_F_DATA_VALID 2

#define VIRTIO_NET_HDR_GSO_NONE 0
#define VIRTIO_NET_HDR_GSO_TCPV4 1
#define VIRTIO_NET_HDR_GSO_UDP 3
#define VIRTIO_NET_HDR_GSO_TCPV6 4
#define VIRTIO_NET_HDR_GSO_ECN 0x80
