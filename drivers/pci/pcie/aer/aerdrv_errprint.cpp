// The fixed text of error reports: the Root Port's line, one report per
// function that recorded the error, and records logged by firmware.
#include <tovix/device.h>
#include <tovix/acpi/cper.h>
#include <tovix/kernel.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/printk.h>

#include "aerdrv.h"

namespace {

const char *const aer_error_severity_string[] = {
    "Uncorrected (Non-Fatal)",
    "Uncorrected (Fatal)",
    "Corrected",
};

const char *const aer_error_layer[] = {
    "Physical Layer",
    "Data Link Layer",
    "Transaction Layer",
};

const char *const aer_agent_string[] = {
    "Receiver ID",
    "Requester ID",
    "Completer ID",
    "Transmitter ID",
};

const char *const aer_correctable_error_string[14] = {
    "Receiver Error", nullptr, nullptr, nullptr, nullptr, nullptr, "Bad TLP", "Bad DLLP", "RELAY_NUM Rollover",
    nullptr, nullptr, nullptr, "Replay Timer Timeout", "Advisory Non-Fatal",
};

const char *const aer_uncorrectable_error_string[21] = {
    nullptr, nullptr, nullptr, nullptr, "Data Link Protocol", nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, "Poisoned TLP", "Flow Control Protocol", "Completion Timeout", "Completer Abort",
    "Unexpected Completion", "Receiver Overflow", "Malformed TLP", "ECRC", "Unsupported Request",
};

enum { AER_PHYSICAL_LAYER_ERROR, AER_DATA_LINK_LAYER_ERROR, AER_TRANSACTION_LAYER_ERROR };
enum { AER_AGENT_RECEIVER, AER_AGENT_REQUESTER, AER_AGENT_COMPLETER, AER_AGENT_TRANSMITTER };

int aer_get_layer_error(int severity, u32 status)
{
    if (severity == AER_CORRECTABLE) {
        if (status & PCI_ERR_COR_RCVR)
            return AER_PHYSICAL_LAYER_ERROR;
        if (status & (PCI_ERR_COR_BAD_TLP | PCI_ERR_COR_BAD_DLLP | PCI_ERR_COR_REP_ROLL | PCI_ERR_COR_REP_TIMER))
            return AER_DATA_LINK_LAYER_ERROR;
        return AER_TRANSACTION_LAYER_ERROR;
    }
    if (status & PCI_ERR_UNC_DLP)
        return AER_DATA_LINK_LAYER_ERROR;
    return AER_TRANSACTION_LAYER_ERROR;
}

int aer_get_agent(int severity, u32 status)
{
    if (severity == AER_CORRECTABLE)
        return (status & (PCI_ERR_COR_REP_ROLL | PCI_ERR_COR_REP_TIMER)) ? AER_AGENT_TRANSMITTER
                                                                          : AER_AGENT_RECEIVER;
    if (status & PCI_ERR_UNC_COMP_ABORT)
        return AER_AGENT_COMPLETER;
    if (status & (PCI_ERR_UNC_UNSUP | PCI_ERR_UNC_COMP_TIME))
        return AER_AGENT_REQUESTER;
    return AER_AGENT_RECEIVER;
}

void print_tlp_header(struct pci_dev *dev, const struct aer_header_log_regs *t)
{
    dev_err(&dev->dev, "  TLP Header: %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x\n",
            t->dw0 >> 24, (t->dw0 >> 16) & 0xff, (t->dw0 >> 8) & 0xff, t->dw0 & 0xff, t->dw1 >> 24,
            (t->dw1 >> 16) & 0xff, (t->dw1 >> 8) & 0xff, t->dw1 & 0xff, t->dw2 >> 24, (t->dw2 >> 16) & 0xff,
            (t->dw2 >> 8) & 0xff, t->dw2 & 0xff, t->dw3 >> 24, (t->dw3 >> 16) & 0xff, (t->dw3 >> 8) & 0xff,
            t->dw3 & 0xff);
}

} // namespace

extern "C" {

const char *aer_error_string(int severity, int bit)
{
    if (bit < 0)
        return nullptr;
    if (severity == AER_CORRECTABLE)
        return bit < 14 ? aer_correctable_error_string[bit] : nullptr;
    return bit < 21 ? aer_uncorrectable_error_string[bit] : nullptr;
}

void aer_print_error(struct pci_dev *dev, struct aer_err_info *info)
{
    int id = ((dev->bus->number << 8) | dev->devfn);

    if (!info->status) {
        dev_err(&dev->dev, "PCIe Bus Error: severity=%s, type=Unaccessible, id=%04x(Unregistered Agent ID)\n",
                aer_error_severity_string[info->severity], id);
    } else {
        int layer = aer_get_layer_error(info->severity, info->status);
        int agent = aer_get_agent(info->severity, info->status);
        dev_err(&dev->dev, "PCIe Bus Error: severity=%s, type=%s, id=%04x(%s)\n",
                aer_error_severity_string[info->severity], aer_error_layer[layer], id, aer_agent_string[agent]);
        dev_err(&dev->dev, "  device [%04x:%04x] error status/mask=%08x/%08x\n", dev->vendor, dev->device,
                info->status, info->mask);
        for (int i = 0; i < 32; i++) {
            if (!(info->status & (1u << i)) || (info->mask & (1u << i)))
                continue;
            const char *suffix = info->first_error == (unsigned int)i ? " (First)" : "";
            const char *errmsg = aer_error_string(info->severity, i);
            if (errmsg)
                dev_err(&dev->dev, "   [%2d] %-22s%s\n", i, errmsg, suffix);
            else
                dev_err(&dev->dev, "   [%2d] Unknown Error Bit%s\n", i, suffix);
        }
        if (info->tlp_header_valid)
            print_tlp_header(dev, &info->tlp);
    }
    if (info->id && info->error_dev_num > 1 && info->id == (unsigned int)id)
        dev_err(&dev->dev, "  Error of this Agent(%04x) is reported first\n", id);
}

void aer_print_port_info(struct pci_dev *dev, struct aer_err_info *info)
{
    dev_info(&dev->dev, "AER: %s%s error received: id=%04x\n", info->multi_error_valid ? "Multiple " : "",
             aer_error_severity_string[info->severity], info->id);
}

void cper_print_aer(struct pci_dev *dev, int cper_severity, struct aer_capability_regs *aer)
{
    u32 status, mask;
    if (cper_severity == AER_CORRECTABLE) {
        status = aer->cor_status;
        mask = aer->cor_mask;
    } else {
        status = aer->uncor_status;
        mask = aer->uncor_mask;
    }
    int layer = aer_get_layer_error(cper_severity, status);
    int agent = aer_get_agent(cper_severity, status);
    dev_err(&dev->dev, "aer_status: 0x%08x, aer_mask: 0x%08x\n", status, mask);
    if (cper_severity == AER_CORRECTABLE)
        cper_print_bits("", status, aer_correctable_error_string, ARRAY_SIZE(aer_correctable_error_string));
    else
        cper_print_bits("", status, aer_uncorrectable_error_string, ARRAY_SIZE(aer_uncorrectable_error_string));
    dev_err(&dev->dev, "aer_layer=%s, aer_agent=%s\n", aer_error_layer[layer], aer_agent_string[agent]);
    if (cper_severity != AER_CORRECTABLE)
        dev_err(&dev->dev, "aer_uncor_severity: 0x%08x\n", aer->uncor_severity);
    if (cper_severity != AER_CORRECTABLE && (status & AER_LOG_TLP_MASKS))
        print_tlp_header(dev, &aer->header_log);
}

} // extern "C"
