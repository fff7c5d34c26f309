// Between the test CompactPCI controller module "cpci_test" and the suite
// that drives it: the board's state the suite sets and reads.  The suite
// finds cpci_test_controller() with __symbol_get() after loading the
// module.
#pragma once

#include <tovix/atomic.h>
#include <tovix/pci.h>
#include <tovix/pci_hotplug_cpci.h>

struct cpci_test_board {
    // The bus and device numbers whose Hot Swap registers drive ENUM#:
    // it is asserted while one of them shows INS or EXT.
    struct pci_bus *bus;
    u8 first, last;
    // ENUM# asserted with no board behind it.
    atomic_t spurious_enum;
    // Slot power as set_power last left it, per device number.
    u8 power[32];
    // What set_power answers (after recording the call).
    int set_power_error;
    atomic_t set_power_calls;
    atomic_t query_calls;
    int last_power_slot, last_power_value;
};

extern "C" {
// The module's polled controller and its board state, reset to "no slots
// powered, ENUM# quiet".
typedef struct cpci_hp_controller *cpci_test_controller_fn(struct cpci_test_board **board);
cpci_test_controller_fn cpci_test_controller;
}
