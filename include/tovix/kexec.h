// Loaded kernel images: a second kernel a program parks in memory to jump
// into at once (reboot's kexec command) or only after a panic (the crash
// image, kept inside the reserved crash region).
//
// The image's pages are described by a list of entries, each a page-aligned
// physical address with one flag: a destination starts a run of pages, each
// source entry names the page holding the next page of that run, an
// indirection entry continues the list in another page, done ends it.  The
// relocation stub walks this list with paging off and swaps every source
// page into its destination, so the allocator keeps one invariant: a source
// page is either its own destination or nobody's destination, and the copy
// never overwrites a page it has still to read.
//
// `kexec_mutex` is only ever tried, never waited for: a crash on one CPU
// must not block on a load in progress on another.
#pragma once

#include <tovix/list.h>
#include <tovix/types.h>
#include <tovix/gfp.h>
#include <uapi/tovix/kexec.h>

struct page;
struct pt_regs;
struct resource;
struct mutex;
struct task_struct;

// Entry flags (the low bits of a kimage entry).
constexpr unsigned long IND_DESTINATION = 0x1;
constexpr unsigned long IND_INDIRECTION = 0x2;
constexpr unsigned long IND_DONE = 0x4;
constexpr unsigned long IND_SOURCE = 0x8;

using kimage_entry_t = unsigned long;

constexpr int KEXEC_TYPE_DEFAULT = 0;
constexpr int KEXEC_TYPE_CRASH = 1;

// Pages a normal image's control pages must lie below (the relocation code
// runs identity-mapped).
constexpr unsigned long KEXEC_CONTROL_MEMORY_LIMIT = 0xc0000000ul;
constexpr unsigned long KEXEC_CONTROL_PAGE_SIZE = 4096;
// Source pages come from anywhere below 4 GiB; the entries hold 32 bits.
constexpr unsigned long long KEXEC_SOURCE_MEMORY_LIMIT = 0x100000000ull;
constexpr unsigned long long KEXEC_DESTINATION_MEMORY_LIMIT = 0x100000000ull;

// The per-CPU register note: "CORE" header (12 + 8), the 144-byte process
// status, the 12-byte end marker.
constexpr unsigned int KEXEC_CORE_NOTE_DESC_BYTES = 144;
constexpr unsigned int KEXEC_NOTE_BYTES = 176;
constexpr unsigned int VMCOREINFO_BYTES = 4096;
constexpr unsigned int VMCOREINFO_NOTE_SIZE = 4132;

// Architecture data: the page tables that map the control page at its
// kernel address and at its physical address.
struct kimage_arch {
    struct page *pgd;
    struct page *pmd0;
    struct page *pmd1;
    struct page *pte0;
    struct page *pte1;
};

struct kimage {
    kimage_entry_t head;
    kimage_entry_t *entry;      // where the next entry goes
    kimage_entry_t *last_entry; // the last slot of the current indirection page

    unsigned long destination;  // the next destination page while loading

    unsigned long start;        // the new kernel's entry point
    struct page *control_code_page;
    struct page *swap_page;

    unsigned long nr_segments;
    struct kexec_segment segment[KEXEC_SEGMENT_MAX];

    struct list_head control_pages;
    struct list_head dest_pages;      // somebody's destination, held for later
    struct list_head unuseable_pages; // at or above 4 GiB

    unsigned long control_page;       // next crash control page candidate

    unsigned int type : 1;
    unsigned int preserve_context : 1;

    struct kimage_arch arch;

    const struct kimage_page_ops *page_ops;
};

// The pages the image code works on.  The kernel's table hands out real
// pages; the host tests hand out a fake pool, so the entry-list and
// destination-page logic is tried without a machine.
struct kimage_page_ops {
    // Pages the image owns until it frees them (order as allocated).
    struct page *(*alloc_pages)(gfp_t gfp, unsigned int order);
    void (*free_pages)(struct page *page, unsigned int order);
    phys_addr_t (*page_to_phys)(struct page *page);
    struct page *(*phys_to_page)(phys_addr_t phys);
    // The permanent mapping of a page allocated without high memory (the
    // indirection pages).
    void *(*page_address)(struct page *page);
    // A temporary mapping of any page.
    void *(*kmap)(struct page *page);
    void (*kunmap)(struct page *page, void *addr);
    bool (*is_highmem)(struct page *page);
    // Segment data from the loader: 0 or -EFAULT.
    int (*copy_in)(void *dst, const void *src, size_t n);
};

// `destination` for a page that need not go anywhere.
constexpr unsigned long KIMAGE_NO_DEST = ~0ul;

extern "C" {

extern struct kimage *kexec_image;
extern struct kimage *kexec_crash_image;
extern struct mutex kexec_mutex;
extern int kexec_load_disabled;
extern bool kexec_in_progress;

// The reserved crash region ("Crash kernel"); start and end 0 until
// reserved.
extern struct resource crashk_res;

// ---- The image core (kernel/kexec_core.cpp, portable).

// Fills a zeroed image: empty lists, `nr_segments` segments copied from
// `segments` (already in kernel memory) and checked: -EADDRNOTAVAIL for an
// unaligned one or one ending past 4 GiB, -EINVAL for overlaps and `bufsz`
// > `memsz`.
int kimage_init(struct kimage *image, unsigned long entry, unsigned long nr_segments,
                const struct kexec_segment *segments, const struct kimage_page_ops *ops);
// Whether [start, end) overlaps a segment (64-bit: a page may end at 4 GiB).
int kimage_is_destination_range(struct kimage *image, u64 start, u64 end);
struct page *kimage_alloc_control_pages(struct kimage *image, unsigned int order);
int kimage_add_entry(struct kimage *image, kimage_entry_t entry);
int kimage_set_destination(struct kimage *image, unsigned long destination);
int kimage_add_page(struct kimage *image, unsigned long page);
void kimage_terminate(struct kimage *image);
// A data page for `destination` that keeps the invariant above.
struct page *kimage_alloc_page(struct kimage *image, gfp_t gfp_mask, unsigned long destination);
// The source entry whose data goes to `page`, or NULL.
kimage_entry_t *kimage_dst_used(struct kimage *image, unsigned long page);
// Frees every page the image holds (not the record).
void kimage_free_pages(struct kimage *image);
// Copies segment `index` into source pages behind a destination entry:
// 0, -ENOMEM or -EFAULT.
int kimage_load_normal_segment(struct kimage *image, unsigned long index);

// Walks the entry list from `head`; `fn` sees each entry (not the done
// entry); an indirection entry is shown before it is followed.
void kimage_walk_entries(struct kimage *image, void (*fn)(kimage_entry_t *entry, void *arg), void *arg);

// ---- The system call and reboot's command (kernel/kexec.cpp).
long sys_kexec_load(unsigned long entry, unsigned long nr_segments,
                    struct kexec_segment *segments, unsigned long flags);
int kernel_kexec(void);
void kimage_free(struct kimage *image);

// ---- The crash half (crash's files).
void crash_kexec(struct pt_regs *regs);
int kexec_should_crash(struct task_struct *p);
void crash_save_cpu(struct pt_regs *regs, int cpu);
size_t crash_get_memory_size(void);
int crash_shrink_memory(unsigned long new_size);
void crash_map_reserved_pages(void);
void crash_unmap_reserved_pages(void);
void vmcoreinfo_append_str(const char *fmt, ...);
void crash_save_vmcoreinfo(void);
unsigned long paddr_vmcoreinfo_note(void);
int parse_crashkernel(char *cmdline, unsigned long long system_ram,
                      unsigned long long *crash_size, unsigned long long *crash_base);
int parse_crashkernel_high(char *cmdline, unsigned long long system_ram,
                           unsigned long long *crash_size, unsigned long long *crash_base);
int parse_crashkernel_low(char *cmdline, unsigned long long system_ram,
                          unsigned long long *crash_size, unsigned long long *crash_base);
extern unsigned char vmcoreinfo_data[VMCOREINFO_BYTES];
extern size_t vmcoreinfo_size;
extern size_t vmcoreinfo_max_size;
extern u32 vmcoreinfo_note[VMCOREINFO_NOTE_SIZE / 4];

// ---- The architecture (arch/x86/kernel/machine_kexec_32.cpp, crash.cpp).
int machine_kexec_prepare(struct kimage *image);
void machine_kexec_cleanup(struct kimage *image);
[[noreturn]] void machine_kexec(struct kimage *image);
void machine_crash_shutdown(struct pt_regs *regs);
void arch_crash_save_vmcoreinfo(void);
void crash_setup_regs(struct pt_regs *newregs, struct pt_regs *oldregs);

// The relocation stub, copied into the control page (its first
// KEXEC_CONTROL_CODE_MAX_SIZE bytes).  Returns the re-entry address after a
// context-preserving jump; otherwise never returns.
unsigned long relocate_kernel(unsigned long indirection_page, unsigned long page_list,
                              unsigned long start_address, unsigned int has_pae,
                              unsigned int preserve_context);
// The stub's page walk (the same code, run with paging off).
void swap_pages(unsigned long head, unsigned long swap_page);
extern const unsigned char relocate_kernel_end[];

} // extern "C"

constexpr unsigned int KEXEC_CONTROL_CODE_MAX_SIZE = 2048;

// The page list handed to the stub.
enum { PA_CONTROL_PAGE = 0, VA_CONTROL_PAGE = 1, PA_PGD = 2, PA_SWAP_PAGE = 3, PAGES_NR = 4 };
