// Stand-ins for the PCI serial boards' quirk table until it is linked.
#include <tovix/8250_pci.h>

extern "C" {

// SCAFFOLD
static struct pci_serial_quirk scaffold_default_quirk = { // SCAFFOLD
    PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr, nullptr, pci_default_setup, nullptr}; // SCAFFOLD
struct pci_serial_quirk *find_quirk(struct pci_dev *) { return &scaffold_default_quirk; } // SCAFFOLD

} // extern "C"
