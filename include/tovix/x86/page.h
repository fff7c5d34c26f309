// Address-space constants shared by assembly and C++.
#pragma once

#define __PAGE_OFFSET 0xC0000000
#define PAGE_SHIFT 12
#define PAGE_SIZE (1 << PAGE_SHIFT)
// Signed on purpose: it widens to a 64-bit physical-address mask with the
// high bits set.
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define THREAD_SIZE 8192
// The entry code keeps this much unused at the top of every kernel stack.
#define TOP_OF_KERNEL_STACK_PADDING 8

// Early page tables: page-table entries, middle-directory entries and
// page-directory-pointer entries (only the present bit is legal there).
#define PTE_IDENT_ATTR 0x003
#define PDE_IDENT_ATTR 0x063
#define PGD_IDENT_ATTR 0x001
#define PTRS_PER_PMD 512
#define PTRS_PER_PTE 512
// How far past the image the boot mapping must reach: room for the
// page tables of the first low-memory mapping.
#define MAPPING_BEYOND_END 0x204000

#define X86_CR0_PE 0x00000001
#define X86_CR0_PG 0x80000000
#define CR0_STATE 0x80050033
#define X86_CR4_PSE 0x00000010
#define X86_CR4_PAE 0x00000020
#define X86_CR4_PGE 0x00000080
#define X86_CR4_SMAP 0x00200000
#define X86_EFLAGS_AC 0x00040000
#define X86_EFLAGS_ID 0x00200000
#define MSR_EFER 0xc0000080
#define EFER_NX_BIT 11
#define MSR_IA32_MISC_ENABLE 0x000001a0

#ifndef __ASSEMBLY__
#define PAGE_OFFSET ((unsigned long)__PAGE_OFFSET)
#define __pa(x) ((unsigned long)(x) - __PAGE_OFFSET)
#define __va(x) ((void *)((unsigned long)(x) + __PAGE_OFFSET))
#endif
