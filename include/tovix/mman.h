// Memory mappings' accounting: the commit charge.  A private writable
// mapping promises its pages before any is touched; the promises are
// counted in vm_committed_as and the overcommit policy (sysctl
// vm.overcommit_memory) decides how far they may exceed the memory there is.
#pragma once

#include <tovix/percpu_counter.h>
#include <uapi/tovix/mman.h>

struct mm_struct;

extern "C" {
// Committed pages of the whole system.
extern struct percpu_counter vm_committed_as;
extern int vm_committed_as_batch;

// Charges `pages` more pages of committed memory to the system (and
// `mm`): 0, or -ENOMEM when the overcommit policy refuses; a caller with
// CAP_SYS_ADMIN may use the reserve kept for the administrator.
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);
}

// Returns a charge: the area or the range that held it is gone.
static inline void vm_acct_memory(long pages) { percpu_counter_add_batch(&vm_committed_as, pages, vm_committed_as_batch); }
static inline void vm_unacct_memory_inline(long pages) { vm_acct_memory(-pages); }
