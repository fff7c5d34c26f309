// Page migration as the rest of the VM reaches it.
#pragma once

#include <tovix/mm.h>
#include <tovix/x86/pgtable.h>

extern "C" {

// A fault met a migration entry: wait (without mmap_sem's help) until the
// page it names is unlocked, then let the fault retry.
void migration_entry_wait(struct mm_struct *mm, pmd_t *pmd, unsigned long address);

} // extern "C"
