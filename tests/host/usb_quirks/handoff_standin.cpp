// The PCI fix-up table's tests link the table, not the USB hand-off (its
// own program, usb_quirks_host_tests, runs that over fake controllers):
// the table's row needs a function to point at.
#include <tovix/pci.h>

extern "C" void quirk_usb_early_handoff(struct pci_dev *) {}
