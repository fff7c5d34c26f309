// A CompactPCI hot-swap controller for the software PCI bus: polled (no
// ENUM# interrupt), its ENUM# is the OR of the INS and EXT bits of the
// boards in its slots (or a spurious assertion the suite asks for), and
// slot power is a byte per slot that set_power keeps.
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/module.h>
#include <tovix/pci.h>
#include <tovix/pci_hotplug_cpci.h>
#include <tovix/string.h>

#include "cpci_test.h"

namespace {

struct cpci_test_board board;

int test_query_enum(void)
{
    atomic_inc(&board.query_calls);
    if (atomic_read(&board.spurious_enum))
        return 1;
    if (!board.bus)
        return 0;
    for (int i = board.first; i <= board.last; i++) {
        const unsigned int devfn = PCI_DEVFN(i, 0);
        int cap = pci_bus_find_capability(board.bus, devfn, PCI_CAP_ID_CHSWP);
        u16 csr = 0;
        if (cap && pci_bus_read_config_word(board.bus, devfn, cap + 2, &csr) == PCIBIOS_SUCCESSFUL &&
            csr != 0xffff && (csr & (HS_CSR_INS | HS_CSR_EXT)))
            return 1;
    }
    return 0;
}

u8 test_get_power(struct slot *slot) { return slot->number < 32 ? board.power[slot->number] : 0; }

int test_set_power(struct slot *slot, int value)
{
    atomic_inc(&board.set_power_calls);
    board.last_power_slot = slot->number;
    board.last_power_value = value;
    if (slot->number < 32)
        board.power[slot->number] = (u8)value;
    return board.set_power_error;
}

struct cpci_hp_controller_ops test_ops = {
    .query_enum = test_query_enum,
    .enable_irq = nullptr,
    .disable_irq = nullptr,
    .check_irq = nullptr,
    .hardware_test = nullptr,
    .get_power = test_get_power,
    .set_power = test_set_power,
};

char test_name[] = "cpci_test";

struct cpci_hp_controller test_controller = {
    .irq = 0,
    .irq_flags = 0,
    .devname = test_name,
    .dev_id = nullptr,
    .name = test_name,
    .ops = &test_ops,
};

int cpci_test_init(void) { return 0; }
void cpci_test_exit(void) {}

} // namespace

extern "C" struct cpci_hp_controller *cpci_test_controller(struct cpci_test_board **out)
{
    memset(&board, 0, sizeof(board));
    *out = &board;
    return &test_controller;
}
EXPORT_SYMBOL(cpci_test_controller);

module_init(cpci_test_init);
module_exit(cpci_test_exit);
