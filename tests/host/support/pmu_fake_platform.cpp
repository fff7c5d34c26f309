// Platform services around the fake PMU model (see pmu_fake.h): PCI
// devices over its configuration space, the APIC's extended vectors, I/O
// windows the test provides, syscore operations and AMD node ids.
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "pmu_fake.h"

#include <tovix/errno.h>
#include <tovix/io.h>
#include <tovix/pci.h>
#include <tovix/percpu.h>
#include <tovix/syscore_ops.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/processor.h>

// The bus-level configuration accessors, over the fake's space.
static int cfg_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    return pmu_fake_cfg_read(bus, devfn, where, size, val);
}
static int cfg_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    return pmu_fake_cfg_write(bus, devfn, where, size, val);
}
#include "pci_bus_accessors.h"

namespace {

struct platform_state {
    std::map<int, std::unique_ptr<struct pci_bus>> buses;
    std::map<std::pair<int, unsigned>, std::unique_ptr<struct pci_dev>> devs;
    unsigned eilvt_busy = 0;
    std::map<unsigned, pmu_fake_eilvt_entry> eilvt;
    struct window {
        u64 phys;
        size_t size;
        void *buffer;
    };
    std::vector<window> windows;
    std::map<int, u16> nb_ids;
    unsigned syscore = 0;
};

platform_state &ps()
{
    static platform_state s;
    return s;
}

} // namespace

DEFINE_PER_CPU(irq_cpustat_t, irq_stat);

struct pci_dev *pmu_fake_pci_dev(int bus, unsigned devfn)
{
    auto &s = ps();
    bool defined = false;
    for (auto &f : pmu_fake_pci_functions())
        defined |= f.first == bus && f.second == devfn;
    if (!defined)
        return nullptr;
    auto it = s.devs.find({bus, devfn});
    if (it != s.devs.end())
        return it->second.get();
    auto &b = s.buses[bus];
    if (!b) {
        b = std::make_unique<struct pci_bus>();
        b->number = (unsigned char)bus;
    }
    auto dev = std::make_unique<struct pci_dev>();
    dev->bus = b.get();
    dev->devfn = devfn;
    dev->vendor = (unsigned short)pmu_fake_pci_read(bus, devfn, 0, 2);
    dev->device = (unsigned short)pmu_fake_pci_read(bus, devfn, 2, 2);
    struct pci_dev *p = dev.get();
    s.devs[{bus, devfn}] = std::move(dev);
    return p;
}

void pmu_fake_eilvt_busy(unsigned busy_mask) { ps().eilvt_busy = busy_mask; }

pmu_fake_eilvt_entry pmu_fake_eilvt(unsigned offset)
{
    auto it = ps().eilvt.find(offset);
    return it == ps().eilvt.end() ? pmu_fake_eilvt_entry{-1, -1, -1} : it->second;
}

void pmu_fake_ioremap(u64 phys, size_t size, void *buffer) { ps().windows.push_back({phys, size, buffer}); }

void pmu_fake_amd_nb_id(int cpu, u16 id) { ps().nb_ids[cpu] = id; }

unsigned pmu_fake_syscore_registered() { return ps().syscore; }

extern "C" {

struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
    bool past = from == nullptr;
    for (auto &f : pmu_fake_pci_functions()) {
        struct pci_dev *dev = pmu_fake_pci_dev(f.first, f.second);
        if (!past) {
            past = dev == from;
            continue;
        }
        if ((vendor == PCI_ANY_ID || vendor == dev->vendor) && (device == PCI_ANY_ID || device == dev->device))
            return dev;
    }
    return nullptr;
}

void pci_dev_put(struct pci_dev *) {}

int pcibios_err_to_errno(int err)
{
    if (err <= PCIBIOS_SUCCESSFUL)
        return err;
    return err == PCIBIOS_DEVICE_NOT_FOUND ? -ENODEV : -EIO;
}

int __pci_register_driver(struct pci_driver *, struct module *, const char *) { return 0; }
void pci_unregister_driver(struct pci_driver *) {}

int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask)
{
    if (offset >= 4)
        return -EINVAL;
    if (ps().eilvt_busy & (1u << offset))
        return -EBUSY;
    ps().eilvt[offset] = {vector, msg_type, mask};
    return 0;
}

void __iomem *ioremap_nocache(resource_size_t phys, unsigned long size)
{
    // The test's latest window wins: an older one may be gone with its test.
    for (auto it = ps().windows.rbegin(); it != ps().windows.rend(); ++it) {
        auto &w = *it;
        if (phys >= w.phys && phys + size <= w.phys + w.size)
            return static_cast<char *>(w.buffer) + (phys - w.phys);
    }
    return nullptr;
}

void iounmap(volatile void __iomem *) {}

void register_syscore_ops(struct syscore_ops *) { ps().syscore++; }
void unregister_syscore_ops(struct syscore_ops *) { ps().syscore--; }

u16 amd_get_nb_id(int cpu)
{
    auto it = ps().nb_ids.find(cpu);
    return it == ps().nb_ids.end() ? 0 : it->second;
}

} // extern "C"
