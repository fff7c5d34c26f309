// What the host stand-ins of scaffold_pamdunc.cpp record for the tests.
#pragma once

#include <string>
#include <vector>

#include <tovix/types.h>
#include <tovix/x86/ptrace.h>

struct pci_dev;
struct pmu;
struct perf_event;

// Extended-LVT offsets the local APIC refuses (bit n: offset n). // SCAFFOLD
extern unsigned pamdunc_eilvt_busy; // SCAFFOLD
struct pamdunc_call_counts {         // SCAFFOLD
    int enable_all = 0;              // SCAFFOLD
    int disable_all = 0;             // SCAFFOLD
    int hrtimer_starts = 0;          // SCAFFOLD
    int hrtimer_cancels = 0;         // SCAFFOLD
    u64 ioremap_phys = 0;            // SCAFFOLD
};                                   // SCAFFOLD
extern pamdunc_call_counts pamdunc_calls; // SCAFFOLD
struct pamdunc_overflow_record {     // SCAFFOLD
    int calls = 0;                   // SCAFFOLD
    int throttle = 0;                // SCAFFOLD: what the next overflow answers
    struct perf_event *event = nullptr; // SCAFFOLD
    struct pt_regs regs {};          // SCAFFOLD
    u64 period = 0;                  // SCAFFOLD
    std::vector<unsigned char> raw;  // SCAFFOLD
};                                   // SCAFFOLD
extern pamdunc_overflow_record pamdunc_overflow; // SCAFFOLD
extern std::vector<std::string> pamdunc_registered; // SCAFFOLD
struct pamdunc_migration {           // SCAFFOLD
    struct pmu *pmu;                 // SCAFFOLD
    int src, dst;                    // SCAFFOLD
};                                   // SCAFFOLD
extern std::vector<pamdunc_migration> pamdunc_migrations; // SCAFFOLD
struct pci_dev *pamdunc_fake_pci_dev(int bus, unsigned devfn); // SCAFFOLD
// What ioremap_nocache maps: a buffer of the test's. // SCAFFOLD
extern void *pamdunc_mmio; // SCAFFOLD
