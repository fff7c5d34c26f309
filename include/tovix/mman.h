// Memory mappings' accounting: the commit charge.
#pragma once

struct mm_struct;

extern "C" {
// Charges `pages` more pages of committed memory to the system (and
// `mm`): 0, or -ENOMEM when the overcommit policy refuses; a caller with
// CAP_SYS_ADMIN may use the reserve kept for the administrator.
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);
}
