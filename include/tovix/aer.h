// PCI Express Advanced Error Reporting: what drivers and firmware error
// sources may call.  Errors the firmware already logged arrive through
// `aer_recover_queue` and run the same recovery as native reports.
#pragma once

#include <tovix/pci.h>
#include <tovix/types.h>

#define AER_NONFATAL 0
#define AER_FATAL 1
#define AER_CORRECTABLE 2

// A copy of a device's error registers, as firmware logged them.
struct aer_header_log_regs {
    unsigned int dw0;
    unsigned int dw1;
    unsigned int dw2;
    unsigned int dw3;
};

struct aer_capability_regs {
    u32 header;
    u32 uncor_status;
    u32 uncor_mask;
    u32 uncor_severity;
    u32 cor_status;
    u32 cor_mask;
    u32 cap_control;
    struct aer_header_log_regs header_log;
    u32 root_command;
    u32 root_status;
    u16 cor_err_source;
    u16 uncor_err_source;
};

extern "C" {

int pci_enable_pcie_error_reporting(struct pci_dev *dev);
int pci_disable_pcie_error_reporting(struct pci_dev *dev);
int pci_cleanup_aer_uncorrect_error_status(struct pci_dev *dev);
void aer_recover_queue(int domain, unsigned int bus, unsigned int devfn, int severity,
                       struct aer_capability_regs *aer_regs);
int cper_severity_to_aer(int cper_severity);
void cper_print_aer(struct pci_dev *dev, int cper_severity, struct aer_capability_regs *aer);

bool pci_aer_available(void);
void pci_no_aer(void);
bool pcie_aer_get_firmware_first(struct pci_dev *dev);
bool aer_acpi_firmware_first(void);

} // extern "C"
