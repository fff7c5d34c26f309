// The Core System Resources Table as the DMA-engine core reads it.
//
// The table is a sequence of resource groups behind its 36-byte header;
// each group describes one controller (vendor, device, revision) and its
// shared information: the window, the interrupt and the request lines the
// controller serves.  The walk is bounded by the table: a group whose
// length is 0, runs past the table's end or whose shared information is
// not the 28-byte form ends the parsing with "error in parsing resource
// group".  The walk touches only the bytes it is given, so it is shared
// with the host tests.
#pragma once

#include <tovix/types.h>

extern "C" {

struct csrt_group_header {
    u32 length;
    u32 vendor_id;
    u32 subvendor_id;
    u16 device_id;
    u16 subdevice_id;
    u16 revision;
    u16 reserved;
    u32 shared_info_length;
};
static_assert(sizeof(csrt_group_header) == 24);
static_assert(__builtin_offsetof(csrt_group_header, device_id) == 12);
static_assert(__builtin_offsetof(csrt_group_header, revision) == 16);
static_assert(__builtin_offsetof(csrt_group_header, shared_info_length) == 20);

struct csrt_shared_info {
    u16 major_version;
    u16 minor_version;
    u32 mmio_base_low;
    u32 mmio_base_high;
    u32 gsi_interrupt;
    u8 interrupt_polarity;
    u8 interrupt_mode;
    u8 num_channels;
    u8 dma_address_width;
    u16 base_request_line;
    u16 num_handshake_signals;
    u32 max_block_size;
};
static_assert(sizeof(csrt_shared_info) == 28);
static_assert(__builtin_offsetof(csrt_shared_info, mmio_base_low) == 4);
static_assert(__builtin_offsetof(csrt_shared_info, gsi_interrupt) == 12);
static_assert(__builtin_offsetof(csrt_shared_info, base_request_line) == 20);
static_assert(__builtin_offsetof(csrt_shared_info, num_handshake_signals) == 22);

constexpr u32 CSRT_HEADER_LENGTH = 36;
constexpr u32 CSRT_SHARED_INFO_LENGTH = 28;

struct device;

// What the walk found for one controller.
struct csrt_match {
    bool matched;
    u32 vendor_id;
    u16 device_id;
    u16 revision;
    u16 base_request_line; // both 0: the group gives no range
    u16 end_request_line;
};

// Walks the `len` bytes of a CSRT (header included) for the groups whose
// window starts at `mem` and whose interrupt is `irq`; `mem` and `irq` both
// 0 never match.  Every matching group is taken in turn (a later one's
// request lines replace an earlier one's; a group giving none leaves them).
// Returns 0 after a complete walk, -EINVAL when a bad group ended it, after
// warning on `dev` (the controller; may be null); `*out` holds what the
// groups before the bad one gave.
int csrt_find_group(const struct device *dev, const void *table, size_t len, u64 mem, u32 irq,
                    struct csrt_match *out);

} // extern "C"
