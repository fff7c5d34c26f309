// What the host stand-ins of scaffold_pamdunc.cpp offer the tests beyond
// the fake model's own interface (pmu_fake.h): the parts of a sample the
// event core was handed, LVT entries the APIC refuses, a defined PCI
// function's record and the buffer an MMIO mapping lands in.
#pragma once

#include <vector>

#include <tovix/types.h>
#include <tovix/x86/ptrace.h>

struct pci_dev;

// Extended-LVT offsets the local APIC refuses (bit n: offset n). // SCAFFOLD
extern unsigned pamdunc_eilvt_busy; // SCAFFOLD
struct pamdunc_call_counts {         // SCAFFOLD
    int enable_all = 0;              // SCAFFOLD
    int disable_all = 0;             // SCAFFOLD
    u64 ioremap_phys = 0;            // SCAFFOLD
};                                   // SCAFFOLD
extern pamdunc_call_counts pamdunc_calls; // SCAFFOLD
// The register image and raw record of the last sample. // SCAFFOLD
struct pamdunc_sample {              // SCAFFOLD
    struct pt_regs regs {};          // SCAFFOLD
    std::vector<unsigned char> raw;  // SCAFFOLD
};                                   // SCAFFOLD
extern pamdunc_sample pamdunc_last_sample; // SCAFFOLD
struct pci_dev *pamdunc_fake_pci_dev(int bus, unsigned devfn); // SCAFFOLD
// What ioremap_nocache maps: a buffer of the test's. // SCAFFOLD
extern void *pamdunc_mmio; // SCAFFOLD
