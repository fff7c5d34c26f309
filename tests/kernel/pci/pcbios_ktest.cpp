// Every far call into the PCI BIOS runs firmware code that must never be
// interrupted: the root stage's masking is only virtual, so the
// processor's own interrupt flag has to be clear inside the call.  The
// BIOS's entry is pointed at a stub that keeps the flags it was entered
// with and answers success.
#include <tovix/ktest.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/slab.h>
#include <tovix/x86/pci.h>
#include <tovix/x86/ptrace.h>

extern "C" {
unsigned long ktest_swap_pcibios_entry(unsigned long entry);
void pcibios_stub(void);
unsigned long pcibios_stub_flags;
unsigned long pcibios_stub_calls;
}

// The flags as the call found them; then AH 0 and carry clear (success)
// and 0x8086 in ECX for a read.
__asm__(".text\n"
        ".globl pcibios_stub\n"
        "pcibios_stub:\n\t"
        "pushfl\n\t"
        "popl pcibios_stub_flags\n\t"
        "incl pcibios_stub_calls\n\t"
        "xorl %eax, %eax\n\t"
        "movl $0x8086, %ecx\n\t"
        "clc\n\t"
        "lret\n");

namespace {

int call_read()
{
    u32 v = 0;
    int ret = pci_bios_access.read(0, 0, 0, PCI_VENDOR_ID, 2, &v);
    return ret == 0 && v == 0x8086 ? 0 : -1;
}

int call_write() { return pci_bios_access.write(0, 0, 0, PCI_LATENCY_TIMER, 1, 0); }

int call_routing_table()
{
    struct irq_routing_table *rt = pcibios_get_irq_routing_table();
    kfree(rt);
    return rt ? 0 : -1;
}

int call_set_routing()
{
    struct pci_dev *dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr);
    if (!dev)
        return -1;
    int ok = pcibios_set_irq_routing(dev, 0, 11);
    pci_dev_put(dev);
    return ok ? 0 : -1;
}

void bios_calls_run_with_interrupts_off(ktest *t)
{
    KT_EXPECT(t, pci_bios_present);
    if (!pci_bios_present)
        return;
    static constexpr struct {
        const char *name;
        int (*call)();
    } rows[] = {
        {"configuration read", call_read},
        {"configuration write", call_write},
        {"routing table", call_routing_table},
        {"interrupt routing", call_set_routing},
    };
    for (const auto &row : rows) {
        pcibios_stub_calls = 0;
        pcibios_stub_flags = 0;
        unsigned long bios = ktest_swap_pcibios_entry((unsigned long)pcibios_stub);
        int ret = row.call();
        ktest_swap_pcibios_entry(bios);
        if (ret || pcibios_stub_calls != 1 || (pcibios_stub_flags & X86_EFLAGS_IF))
            ktest_fail(t, __FILE__, __LINE__, "%s: result %d, %lu calls, flags in the BIOS %#lx", row.name, ret,
                       pcibios_stub_calls, pcibios_stub_flags);
    }
}

} // namespace

KTEST_SUITE(pci_bios, KTEST_CASE(bios_calls_run_with_interrupts_off));
