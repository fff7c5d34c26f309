// Private to the PCI core: the records a physical function keeps for its
// virtual functions and for the address-translation capability.
#pragma once

#include <tovix/mutex.h>
#include <tovix/pci.h>
#include <tovix/types.h>

struct pci_sriov {
    int pos;
    int nres;
    u32 cap;
    u16 ctrl;
    u16 total_VFs;
    u16 initial_VFs;
    u16 num_VFs;
    u16 offset;
    u16 stride;
    u32 pgsz;
    u8 link;
    u16 driver_max_VFs;
    struct pci_dev *dev;  // the PF whose lock and ATS record all PFs of the device share
    struct pci_dev *self;
    struct mutex lock;
};

struct pci_ats {
    int pos;
    int stu;
    int qdep;
    int ref_cnt;
    unsigned int is_enabled : 1;
};
