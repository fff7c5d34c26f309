// The edu device as a test driver: binds every edu function by its ID
// table, enables it, claims and maps BAR 0, reads the identification and
// liveness registers and takes its interrupt on the line the routing gave
// the function.  Suites that check interrupt routing end to end share it.
#pragma once

#include <tovix/interrupt.h>
#include <tovix/pci.h>
#include <tovix/types.h>

namespace edu {

constexpr u16 VENDOR = 0x1234;
constexpr u16 DEVICE = 0x11e8;
constexpr unsigned int IDENT = 0x00;
constexpr unsigned int LIVENESS = 0x04;
constexpr unsigned int STATUS = 0x24;
constexpr unsigned int RAISE = 0x60;
constexpr unsigned int ACK = 0x64;
constexpr u32 IDENT_VALUE = 0x010000ed;

constexpr int MAX_BOUND = 4;

struct bound {
    struct pci_dev *dev;
    u8 __iomem *regs;
    u8 fw_line; // what the firmware wrote before routing ran
    unsigned int irq;
    int irq_err;
    u32 ident;
    u32 liveness;
    unsigned int hits;
    unsigned int foreign; // interrupts with our status clear
    bool removed;
};

struct test_driver {
    struct pci_device_id ids[2];
    struct pci_driver driver;
    bound dev[MAX_BOUND];
    int n;
};

// Registers the driver under `name` (also the name of its regions and
// interrupt handler); the functions present are bound when it returns.
int register_driver(test_driver *d, const char *name);
void unregister_driver(test_driver *d);

unsigned int hits(const bound *b);
// Has the device raise one interrupt and waits until `want` have been
// taken.  The wait guards against a hang, not a time limit: 10 s of a
// slow, shared host.
bool raise_and_wait(bound *b, unsigned int want);
// Whether the ELCR has `irq` level triggered at the 8259s.
bool elcr_level(unsigned int irq);

} // namespace edu
