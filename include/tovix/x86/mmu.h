// The architecture part of an address space (mm_struct.context).
#pragma once

#include <tovix/mutex.h>

struct desc_struct;

struct mm_context_t {
    struct desc_struct *ldt; // the local descriptor table, null without one
    int size;                // its entries, a multiple of 512; 0 without one
    struct mutex lock;       // held while the table is read or changed
    void *vdso;              // the vDSO's user address, null while unmapped
};
