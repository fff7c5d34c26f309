// /proc/kcore's ranges and layout, and the page-flag word of /proc/kpageflags.
//
// kcore shows the kernel's address space as an ELF core file: one load
// segment per registered range, whose data lies at (address - 0xC0000000)
// past the header area, and a note segment of three notes.  The layout
// functions are portable (host-tested).
#pragma once

#include <tovix/list.h>
#include <tovix/types.h>

struct page;

enum kcore_type {
    KCORE_TEXT = 0,
    KCORE_VMALLOC = 1,
    KCORE_RAM = 2,
    KCORE_VMEMMAP = 3,
    KCORE_OTHER = 4,
};

struct kcore_list {
    struct list_head list;
    unsigned long addr;
    size_t size;
    int type;
};

// File offsets of range data count from this address.
constexpr unsigned long KCORE_BASE = 0xC0000000UL;

// The header area for nphdr program headers (the note header included)
// and a task record of task_size bytes: ELF header, program headers, the
// three notes, rounded up to a page.
size_t kcore_header_size(int nphdr, size_t task_size);
// The file size over the ranges of `head`; *nphdr and *elf_buflen get the
// header count and the header area size.
size_t get_kcore_size(const struct list_head *head, int *nphdr, size_t *elf_buflen, size_t task_size);
// Writes the header area into `bufp` (zeroed, elf_buflen bytes): the ELF
// header, the note header, a load header per range (data at `dataoff` +
// address - KCORE_BASE) and the notes: a zero process status, the process
// summary ("vmtovix", the first 79 characters of `cmdline`) and the
// task record.
void elf_kcore_store_hdr(char *bufp, int nphdr, size_t dataoff, const struct list_head *head, const char *cmdline,
                         const void *task, size_t task_size);

#if !defined(TOVIX_HOST)
extern "C" {
// Registers a range (the record stays the caller's).
void kclist_add(struct kcore_list *new_range, void *addr, size_t size, int type);
// The stable flag word of a page (null: the no-page bit only).
u64 stable_page_flags(struct page *page);
}
#endif
