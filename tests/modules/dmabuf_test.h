// The dma-buf test exporter's device ("dmabuf_test", a misc device): its
// ioctl records, shared by the module and the user test.  The numbers
// follow the usual encoding (direction, size, type 'B', number).
#pragma once

#include <cstdint>

// Export a new buffer of `size` bytes (1 to 64 KiB) and install it in a
// descriptor of the caller: `flags` may hold O_CLOEXEC only; `fd` out.
struct dmabuf_test_export {
    uint32_t size;
    uint32_t flags;
    int32_t fd;
};
#define DMABUF_TEST_EXPORT 0xC00C4201u

// Import a descriptor as the test device would: attach, map, read the
// byte at `offset` through the exporter's kernel mapping, unmap, detach.
// `value` and `nents` (the table's entries) out.
struct dmabuf_test_import {
    int32_t fd;
    uint32_t offset;
    uint32_t value;
    uint32_t nents;
};
#define DMABUF_TEST_IMPORT 0xC0104202u

// Keep the test device attached to the descriptor's buffer until DETACH
// or until this device file closes (one attachment per open file).
#define DMABUF_TEST_ATTACH 0x40044203u // int fd by pointer
#define DMABUF_TEST_DETACH 0x00004204u
