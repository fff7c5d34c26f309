// A dump-capture start: the crashed system's memory as /proc/vmcore.
//
// The boot option elfcorehdr=[size@]address names the old system's ELF
// core header in old memory.  At start-up that header is checked, its note
// segments are merged into one buffer and each load segment becomes a
// page-aligned chunk of the file; the set-up (vmcore_parse_headers) is
// portable and reads old memory only through the hooks it is given.
#pragma once

#include <tovix/list.h>
#include <tovix/types.h>

// elfcorehdr_addr when no option was given, and once the header is used.
constexpr unsigned long long ELFCORE_ADDR_MAX = ~0ull;
constexpr unsigned long long ELFCORE_ADDR_ERR = ~0ull - 1;

// One chunk of old memory in the file.
struct vmcore {
    struct list_head list;
    unsigned long long paddr; // page aligned
    unsigned long long size;  // whole pages
    long long offset;         // in the file
};

// The replaceable steps of the set-up.
struct vmcore_hooks {
    // Old memory into a kernel buffer: bytes read, or a negative error.
    ssize_t (*read_hdr)(char *buf, size_t count, unsigned long long *ppos);
    ssize_t (*read_notes)(char *buf, size_t count, unsigned long long *ppos);
    // Zeroed buffers: the header copy (whole pages) and the notes (a
    // multiple of 4096, mappable to user space).
    void *(*alloc_hdr)(size_t size);
    void (*free_hdr)(void *buf, size_t size);
    void *(*alloc_notes)(size_t size);
    void (*free_notes)(void *buf);
};

// What the set-up built.
struct vmcore_layout {
    char *elfcorebuf;
    size_t elfcorebuf_sz;      // after the merge, whole pages
    size_t elfcorebuf_sz_orig; // as allocated
    char *elfnotes_buf;
    size_t elfnotes_sz;        // a multiple of 4096
    struct list_head *vc_list; // of struct vmcore, the caller's empty list
    unsigned long long vmcore_size;
};

// Checks the header at `addr`, merges the notes and lays out the chunks:
// 0, or -EINVAL (with the warning for a missing or insane header),
// -ENOMEM or a read error.  On failure nothing stays allocated.
int vmcore_parse_headers(unsigned long long addr, const struct vmcore_hooks *hooks, struct vmcore_layout *out);
// Frees what a successful parse built.
void vmcore_free_layout(const struct vmcore_hooks *hooks, struct vmcore_layout *layout);

#if !defined(TOVIX_HOST)
#include <tovix/x86/pgtable_types.h>

extern "C" {
extern unsigned long long elfcorehdr_addr;
extern unsigned long long elfcorehdr_size;

static inline bool is_kdump_kernel(void) { return elfcorehdr_addr != ELFCORE_ADDR_MAX; }

ssize_t copy_oldmem_page(unsigned long pfn, char *buf, size_t csize, unsigned long offset, int userbuf);
int register_oldmem_pfn_is_ram(int (*fn)(unsigned long pfn));
void unregister_oldmem_pfn_is_ram(void);
int elfcorehdr_alloc(unsigned long long *addr, unsigned long long *size);
void elfcorehdr_free(unsigned long long addr);
ssize_t elfcorehdr_read(char *buf, size_t count, unsigned long long *ppos);
ssize_t elfcorehdr_read_notes(char *buf, size_t count, unsigned long long *ppos);
struct vm_area_struct;
int remap_oldmem_pfn_range(struct vm_area_struct *vma, unsigned long from, unsigned long pfn, unsigned long size,
                           pgprot_t prot);
void vmcore_cleanup(void);
}
#endif
