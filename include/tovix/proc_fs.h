// The proc filesystem's services to the rest of the kernel, as far as they
// exist: inode numbers for namespace files.
#pragma once

extern "C" {
// 0 with *inum set, -ENOSPC when numbers are exhausted, or -ENOMEM.
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);
}
