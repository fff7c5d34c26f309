// A made-up machine for the Intel AGP and GTT units: PCI functions whose
// configuration spaces are byte arrays (with a log of writes), physical
// memory regions that ioremap hands out (register files, tables, flush
// pages), a page allocator over a small frame array, and the AGP core's
// entry points as the units expect them.  Every service is reached
// through the renamed names of intelgtt_host_names.h.
#pragma once

#include "intelgtt_host_names.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <tovix/agp_backend.h>
#include <tovix/intel-gtt.h>
#include <tovix/pci.h>

#include "../../../drivers/char/agp/agp.h"
#include "../../../drivers/char/agp/intel-agp.h"

namespace igtt {

struct cfg_write {
    int where, size;
    u32 val;
    bool operator==(const cfg_write &) const = default;
};

struct function {
    struct pci_dev dev{};
    u8 cfg[4096]{};
    std::vector<cfg_write> writes;
    // Bits a write cannot set (a register that does not take them).
    std::map<int, u32> stuck_clear;
    int refs = 0;

    u32 get(int where, int size) const;
    void put(int where, int size, u32 val);
};

// One made-up machine; reset() empties it.
struct machine {
    std::vector<function *> fns; // in the order pci_get_device walks them
    std::map<u64, std::vector<u8>> memory; // physical regions by start
    std::string log;
    int cache_flushes = 0, wbinvds = 0, delays = 0;
    // After this many delays the i830's flush bit clears by itself (-1: never).
    int hic_clears_after = -1;
    u8 *hic_reg = nullptr;
    bool fail_alloc_resource = false, fail_request_resource = false, fail_dma_mask = false;
    bool fail_assign = false, fail_enable = false, fail_uc = false;
    int fail_ioremap_at = -1; // the n-th ioremap (from 0) and the next ones fail,
    int fail_ioremaps = 1;    // this many of them
    int ioremaps = 0, live_maps = 0;
    u64 alloc_resource_at = 0xF0000000;
    std::vector<struct resource *> requested, released;
    unsigned long gatt_bus_addr = 0x00100000;
    int agp_adds = 0;
    struct pci_driver *registered = nullptr;
    int live_pages = 0, uc_pages = 0, live_keys = 0;
};

extern machine m;

void reset();
function *add_function(unsigned int devfn, u16 vendor, u16 device, u32 class_rev);
void set_bar(function *f, int bar, u64 start, u64 size);
// A region of made-up physical memory of `size` bytes at `start`.
u8 *add_memory(u64 start, size_t size);
u32 mem32(u64 phys);
void set_mem32(u64 phys, u32 v);

// A page of the frame array with its physical address.
struct page *frame(unsigned long pfn);

} // namespace igtt
