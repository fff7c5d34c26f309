// The graphics translation table (GTT) of Intel integrated graphics, as a
// graphics driver sees it.
//
// One GTT layer serves the machine: the fake-AGP bridge of "agpgart-intel"
// and any graphics driver share it.  `intel_gmch_probe` sets it up on the
// first call and only counts later ones; each successful probe is paired
// with one `intel_gmch_remove`, and the last one forgets the chip.  Probe
// and remove are serialised by the PCI core and the graphics driver's own
// start-up; entry writes take no lock, so callers serialise them.
//
// Entries are 32 bits: bit 0 valid, bits 12-31 the page's address bits
// 12-31 and, on the chips with the wide format, address bits 32-35 in bits
// 4-7.  The `flags` of an insert are an AGP memory type: AGP_USER_CACHED_MEMORY
// gives a cached (snooped) entry, everything else a plain one.
#pragma once

#include <tovix/types.h>

struct pci_dev;
struct agp_bridge_data;
struct sg_table;

// Memory types the GTT understands beyond normal memory and user memory.
constexpr unsigned int AGP_DCACHE_MEMORY = 1;     // the i810's local video memory
constexpr unsigned int AGP_PHYS_MEMORY = 2;       // contiguous pages with a bus address
constexpr unsigned int AGP_USER_MEMORY = 0x10000; // pages the owner supplies
constexpr unsigned int AGP_USER_CACHED_MEMORY = 0x10001;

extern "C" {

// Sets up the GTT for the graphics device `gpu` behind host bridge `bridge_pdev`
// (`gpu` null: the first known Intel graphics device present).  With a
// bridge record, that record becomes the fake-AGP bridge.  1 on success,
// 0 when no supported graphics device is there or its set-up failed.
int intel_gmch_probe(struct pci_dev *bridge_pdev, struct pci_dev *gpu, struct agp_bridge_data *bridge);
// Drops one probe's hold; the last one releases the devices and the chip.
void intel_gmch_remove(void);

// Turns the GTT on with the page-table control saved at probe; false (with
// a message) when the hardware does not take it.
bool intel_enable_gtt(void);

// Sizes of the GTT: every entry's span, the memory the firmware set aside
// for graphics, and the aperture the CPU can reach (base and length).
void intel_gtt_get(size_t *gtt_total, size_t *stolen_size, phys_addr_t *mappable_base,
                   unsigned long *mappable_end);

// Writes one entry per 4096-byte page of each element of `st`, in order,
// from entry `pg_start` on, with `flags` (a memory type).
void intel_gtt_insert_sg_entries(struct sg_table *st, unsigned int pg_start, unsigned int flags);
// Points `num_entries` entries from `first_entry` at the scratch page.
void intel_gtt_clear_range(unsigned int first_entry, unsigned int num_entries);

// Makes the chipset's write buffers reach memory (nothing on chips without a flush).
void intel_gtt_chipset_flush(void);

} // extern "C"
