// Made-up PCI functions, register files and AGP core stand-ins for the
// chipset drivers' host tests.  Functions live on made-up buses as 4 KiB
// configuration arrays; every write is logged, and a test may put hooks on
// a function to play its hardware.  The AGP core's registration only
// records the bridge a probe hands it: the tests then drive the bridge's
// table operations themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <tovix/pci.h>

#include "../../../drivers/char/agp/agp.h"

struct cfg_write {
    int where;
    int size;
    u32 val;
    bool operator==(const cfg_write &) const = default;
};

struct fake_fn {
    struct pci_dev dev;
    u8 cfg[4096];
    std::vector<cfg_write> writes;
    // Answers true when it has stored (or refused) the write itself.
    std::function<bool(int where, int size, u32 val)> on_write;
    std::function<void(int where, int size, u32 *val)> on_read;
};

namespace fake {

// A function at bus `busnr`, device/function `devfn`, with its
// identification in the array and the `pci_dev` filled as a scan would.
fake_fn *add(unsigned int busnr, unsigned int devfn, u16 vendor, u16 device, u32 class_code, u8 revision = 0);
// An AGP capability at `pos` (revision byte `rev`, status `status`),
// linked first in the capability list.
void agp_cap(fake_fn *f, int pos, u8 rev, u32 status);
u32 get(const fake_fn *f, int where, int size);
void set(fake_fn *f, int where, int size, u32 val);
// Logged writes of `size` bytes to `where`, in order.
std::vector<u32> writes_to(const fake_fn *f, int where, int size);

// Empties every bus, log and record of the stand-ins.
void reset();

// What the probes handed the core, and what the core was asked.
extern std::vector<struct agp_bridge_data *> added;
extern int add_result;
extern int cache_flushes;
extern int gart_flushes;
extern std::vector<std::pair<u32, bool>> device_commands;
extern std::map<u32, u64> msrs;
extern std::vector<std::pair<u32, u64>> msr_writes;

// The buffer an ioremap() of [phys, phys + size) answers.
void ioremap_window(u64 phys, void *buf, size_t size);
// Page `pfn` of a made-up memory map (page_to_phys gives pfn << 12).
struct page *page(unsigned long pfn);

// The kernel log's text so far, markers removed.
std::string log();

} // namespace fake
