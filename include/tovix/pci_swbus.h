// The software PCI bus of the test image: one root bus in a domain of its
// own whose configuration spaces are arrays that the test suites fill.
//
// A function is put in a slot with the configuration bytes it should show
// (the rest of its 4096 bytes read zero); reads and writes through the
// bus's `pci_ops` go to that array.  A slot without a function reads all
// ones, as an empty slot does.  Base address registers are written in the
// array in their sizing form, the value the register answers after all
// ones were written to it (PCI_SWBUS_BAR_*() below); the bus keeps the
// address bits under that mask writable and the low type bits fixed, so the
// PCI core sizes and places them like real ones.  Memory BARs are placed in
// the 64 MiB at PCI_SWBUS_MEM_BASE, RAM that "memmap=64M$0x0A000000" keeps
// away from the page allocator, so an ioremap() of a BAR reaches plain
// memory that the test can read and fill; I/O BARs are placed in
// PCI_SWBUS_IO_BASE.. where nothing answers (reads give all ones).
//
// Usage, from a suite or a test module (process context, may sleep):
//
//     u8 cfg[256] = {};
//     pci_swbus_cfg_put(cfg, PCI_VENDOR_ID, 2, 0x1106);
//     pci_swbus_cfg_put(cfg, PCI_BASE_ADDRESS_0, 4, PCI_SWBUS_BAR_MEM32(0x1000));
//     struct pci_dev *pdev = pci_swbus_add_function(PCI_DEVFN(1, 0), cfg, sizeof(cfg));
//     ... pdev->resource[0] lies in the reserved block; drivers have probed ...
//     pci_swbus_remove_function(PCI_DEVFN(1, 0));
//
// Each suite takes its functions off again before it ends.  Hooks run with
// the bus lock held and interrupts off, inside the PCI core's `pci_lock`:
// they never sleep and call neither the configuration accessors nor any
// pci_swbus_*() function (the bus lock is not recursive); they change the
// function's array through the `cfg` pointer they are given.
#pragma once

#include <tovix/pci.h>
#include <tovix/types.h>

// The domain and root bus number of the software bus.
constexpr int PCI_SWBUS_DOMAIN = 1;
constexpr int PCI_SWBUS_BUSNR = 0;

// The RAM block for memory BARs and for pci_swbus_alloc_mem().
constexpr phys_addr_t PCI_SWBUS_MEM_BASE = 0x0A000000;
constexpr phys_addr_t PCI_SWBUS_MEM_SIZE = 0x04000000;
// The port range for I/O BARs.
constexpr unsigned long PCI_SWBUS_IO_BASE = 0x7000;
constexpr unsigned long PCI_SWBUS_IO_SIZE = 0x1000;

// The size of every function's configuration array.
constexpr size_t PCI_SWBUS_CFG_SIZE = 4096;
// Writes each function's log keeps (later ones are counted, not kept).
constexpr unsigned int PCI_SWBUS_LOG_SIZE = 512;

// BAR values in their sizing form.  `size` is a power of two (at least 16
// for memory, 4 for I/O).  A 64-bit BAR takes two registers: the low one
// PCI_SWBUS_BAR_MEM64(size), the high one PCI_SWBUS_BAR_MEM64_HI.
constexpr u32 PCI_SWBUS_BAR_MEM32(u32 size) { return ~(size - 1) & ~0xFu; }
constexpr u32 PCI_SWBUS_BAR_MEM32_PREF(u32 size) { return (~(size - 1) & ~0xFu) | 0x8u; }
constexpr u32 PCI_SWBUS_BAR_MEM64(u32 size) { return (~(size - 1) & ~0xFu) | 0x4u; }
constexpr u32 PCI_SWBUS_BAR_MEM64_HI = 0xFFFFFFFFu;
constexpr u32 PCI_SWBUS_BAR_IO(u32 size) { return (~(size - 1) & ~0x3u) | 0x1u; }
// The expansion ROM register (0x30 of a type-0 header) in sizing form.
constexpr u32 PCI_SWBUS_ROM(u32 size) { return ~(size - 1) & ~0x7FFu; }

// Little-endian store and load in a configuration array (`size` 1, 2 or 4).
static inline void pci_swbus_cfg_put(u8 *cfg, int where, int size, u32 val)
{
    for (int i = 0; i < size; i++)
        cfg[where + i] = (u8)(val >> (8 * i));
}
static inline u32 pci_swbus_cfg_get(const u8 *cfg, int where, int size)
{
    u32 v = 0;
    for (int i = 0; i < size; i++)
        v |= (u32)cfg[where + i] << (8 * i);
    return v;
}

// What the bus does on its own: identification, revision and class,
// header type, capability pointer and interrupt pin are read-only; the
// status register's error bits (0xF900) clear when written with ones, its
// other bits are read-only; BARs keep the address bits their size allows;
// every other byte keeps what is written.
//
// Hooks a suite sets on one function to play its hardware.  `write` sees
// every configuration write as it came (already logged) before the bus
// stores it; it answers true when it has done the store itself in `cfg`
// (or refused it), false for the bus's own store.  `read` may replace the
// value a read collected.  `data` is the pointer given to
// pci_swbus_set_hooks().
struct pci_swbus_hooks {
    bool (*write)(unsigned int devfn, u8 *cfg, int where, int size, u32 val, void *data);
    void (*read)(unsigned int devfn, const u8 *cfg, int where, int size, u32 *val, void *data);
};

// One logged configuration write, as it came through the bus's `pci_ops`.
struct pci_swbus_write {
    u16 where;
    u8 size;
    u32 val;
};

extern "C" {

// The root bus (made on first use; it stays for the rest of the boot).
// NULL when the bus cannot be made (the reserved block is missing).
struct pci_bus *pci_swbus_bus(void);

// Puts a function in slot `devfn` with `size` bytes of `config` (at most
// PCI_SWBUS_CFG_SIZE; the rest reads zero), without scanning it: a card
// pushed in that no one has enumerated yet.  -EBUSY when the slot holds a
// function, -EINVAL for a bad size, -ENOMEM, -ENODEV without the bus.
int pci_swbus_insert_function(unsigned int devfn, const u8 *config, size_t size);

// Inserts the function, scans it, places its BARs, adds it to the device
// model (drivers probe it before this returns).  Answers the `pci_dev`
// (owned by the PCI core; the bus holds no reference) or an ERR_PTR.
struct pci_dev *pci_swbus_add_function(unsigned int devfn, const u8 *config, size_t size);

// Scans and adds a function already inserted (as add does); for a
// function whose `pci_dev` was removed and should come back.
struct pci_dev *pci_swbus_scan_function(unsigned int devfn);

// Removes the `pci_dev` of slot `devfn` (if any: drivers are unbound, BARs
// released), then takes the function out of the slot.
void pci_swbus_remove_function(unsigned int devfn);

// Takes the function out of the slot and leaves any `pci_dev` alone: a
// surprise removal (its configuration reads all ones from then on).
void pci_swbus_extract_function(unsigned int devfn);

// The `pci_dev` now in slot `devfn` with a reference (pci_dev_put it), or NULL.
struct pci_dev *pci_swbus_get_dev(unsigned int devfn);

// True when `dev` lies on the software bus.
bool pci_swbus_owns(const struct pci_dev *dev);

// The configuration array of slot `devfn` (NULL when empty).  Valid until
// the function is removed.  Suites change it to play hardware events; a
// change of more than one byte that a reader must not see half done goes
// through pci_swbus_poke().
u8 *pci_swbus_config(unsigned int devfn);

// Stores or loads under the bus lock, past hooks and log: what the
// hardware does by itself.  Peek answers ~0 for an empty slot.
void pci_swbus_poke(unsigned int devfn, int where, int size, u32 val);
u32 pci_swbus_peek(unsigned int devfn, int where, int size);

// Sets (or with NULL clears) the function's hooks.  -ENODEV for an empty slot.
int pci_swbus_set_hooks(unsigned int devfn, const struct pci_swbus_hooks *hooks, void *data);

// The write log of slot `devfn`: copies up to `max` writes, oldest first,
// and answers how many were logged since the function was inserted or the
// log cleared (which may exceed both `max` and PCI_SWBUS_LOG_SIZE).
unsigned int pci_swbus_get_writes(unsigned int devfn, struct pci_swbus_write *out, unsigned int max);
void pci_swbus_clear_writes(unsigned int devfn);
// How many logged writes of `size` bytes went to register `where`; the
// last one's value in *last (when there was one and `last` is not NULL).
unsigned int pci_swbus_count_writes(unsigned int devfn, int where, int size, u32 *last);

// A block of the reserved RAM for a suite's own use (a table the hardware
// would hold, memory behind an address register): `size` bytes aligned to
// `align` (a power of two, at least 4096 is used), zero-filled.  Answers
// its physical address, 0 when the block is full.  BARs come from the same
// block, so nothing handed out overlaps.
phys_addr_t pci_swbus_alloc_mem(resource_size_t size, resource_size_t align);
void pci_swbus_free_mem(phys_addr_t addr);

} // extern "C"
