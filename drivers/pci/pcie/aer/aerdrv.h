// Inside advanced error reporting: the record of one error being analysed
// and the steps shared by the native service and the firmware road.
#pragma once

#include <tovix/aer.h>
#include <tovix/irqreturn.h>
#include <tovix/pci.h>
#include <tovix/types.h>

#define AER_MAX_MULTI_ERR_DEVICES 5

// The uncorrectable errors that log a TLP header.
#define AER_LOG_TLP_MASKS                                                                           \
    (PCI_ERR_UNC_POISON_TLP | PCI_ERR_UNC_ECRC | PCI_ERR_UNC_UNSUP | PCI_ERR_UNC_COMP_ABORT |       \
     PCI_ERR_UNC_UNX_COMP | PCI_ERR_UNC_MALF_TLP)

struct aer_err_info {
    struct pci_dev *dev[AER_MAX_MULTI_ERR_DEVICES];
    int error_dev_num;
    unsigned int id : 16;
    unsigned int severity : 2;
    unsigned int __pad1 : 5;
    unsigned int multi_error_valid : 1;
    unsigned int first_error : 5;
    unsigned int __pad2 : 2;
    unsigned int tlp_header_valid : 1;
    unsigned int status;
    unsigned int mask;
    struct aer_header_log_regs tlp;
};

extern "C" {

extern bool pcie_aer_disable;

void do_recovery(struct pci_dev *dev, int severity);
bool find_source_device(struct pci_dev *parent, struct aer_err_info *e_info, bool nosourceid);
int get_device_error_info(struct pci_dev *dev, struct aer_err_info *info);
void aer_process_err_devices(struct aer_err_info *e_info);

void aer_print_error(struct pci_dev *dev, struct aer_err_info *info);
void aer_print_port_info(struct pci_dev *dev, struct aer_err_info *info);

// The Root Port's error interrupt of the native service.
irqreturn_t aer_irq(int irq, void *context);

// Names of status bits; null where a bit has none.
const char *aer_error_string(int severity, int bit);

} // extern "C"
