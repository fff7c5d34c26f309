// Shared fixture of the address-space suites: a test address space that
// the calling kernel thread borrows, and a small file with its own area
// operations, so that faults, mappings and get_user_pages can be shown
// before a real file system exists.
//
// Use:
//     vm_test_space s;
//     if (vm_space_begin(&s)) { ...fail...; return; }
//     // the thread now runs on s.mm: user-copy routines on user addresses
//     // fault through handle_mm_fault, vm_mmap/vm_munmap act on s.mm.
//     vm_fixture_file f;
//     vm_fixture_file_init(&f, 4);               // 4 pages, byte i of page p = vm_fixture_byte(p)
//     unsigned long a = vm_fixture_mmap(&f, 0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
//     ... copy_from_user / copy_to_user on a ...
//     vm_space_end(&s);                          // unuse_mm + mmput: the areas go, the pages drop their mappings
//     vm_fixture_file_destroy(&f);               // after every mapping of it is gone
//
// The file's area operations (f.vm_ops, installed by its mmap) count their
// calls in f.faults and f.mkwrites.  fault hands out pages[pgoff] locked
// with a reference (FAULT_RES_SIGBUS past the end); page_mkwrite locks the
// page and answers FAULT_RES_NOPAGE when its mapping was cleared (as a
// truncation would), else FAULT_RES_LOCKED.  Before a case maps the file
// it may set fault_hook / mkwrite_hook (a non-zero return ends the call
// with that result; hook_data is theirs) or change f.vm_ops (e.g. clear
// page_mkwrite, add map_pages).  The file holds one reference of its own
// (f_count starts at 1), so the last mapping's fput never frees it.
//
// A case reports a missing space or file through the _case/begin forms:
//     if (vm_fixture_begin(t, &f, 4, &s)) return;
//     ...
//     vm_fixture_end(&f, &s);
//
// The suites read memory back the way the kernel reaches it: a user byte
// through the user-copy routines (vm_read_user_byte, vm_write_user_byte),
// and the page tables themselves (vm_entry_of, vm_page_of).
#pragma once

#include <tovix/atomic.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>

struct vm_test_space {
    struct mm_struct *mm;
};

// A fresh address space (mm_alloc, arch_pick_mmap_layout) borrowed by the
// calling kernel thread (use_mm): 0, or -ENOMEM with nothing held.
int vm_space_begin(struct vm_test_space *s);
// unuse_mm, then mmput: everything mapped in the space goes.
void vm_space_end(struct vm_test_space *s);
// vm_space_begin for a case: a failure is reported on t.
int vm_space_begin_case(ktest *t, struct vm_test_space *s);

constexpr unsigned int VM_FIXTURE_MAX_PAGES = 16;

struct vm_fixture_file {
    struct file file;
    struct inode inode;
    struct file_operations fops;
    struct vm_operations_struct vm_ops;
    struct page *pages[VM_FIXTURE_MAX_PAGES];
    unsigned int nr_pages;
    atomic_t faults;   // calls of vm_ops.fault
    atomic_t mkwrites; // calls of vm_ops.page_mkwrite
    int (*fault_hook)(struct vm_fixture_file *f, struct vm_area_struct *vma, struct vm_fault *vmf);
    int (*mkwrite_hook)(struct vm_fixture_file *f, struct vm_area_struct *vma, struct vm_fault *vmf);
    void *hook_data;
};

// The byte every position of the file's page p starts with.
static inline unsigned char vm_fixture_byte(unsigned int p) { return (unsigned char)(0xA0 + p); }

// Pages in a fresh file: its pages carry mapping/index and are up to date.
// 0, or -ENOMEM with nothing held.
int vm_fixture_file_init(struct vm_fixture_file *f, unsigned int nr_pages);
// Releases the pages; every mapping of the file must be gone.
void vm_fixture_file_destroy(struct vm_fixture_file *f);
// vm_mmap of the file into the current (borrowed) space; pgoff in pages.
unsigned long vm_fixture_mmap(struct vm_fixture_file *f, unsigned long addr, unsigned long len,
                              unsigned long prot, unsigned long flags, unsigned long pgoff);
// Whether the file's page p still holds only its start byte.
bool vm_fixture_page_intact(struct vm_fixture_file *f, unsigned int p);

// vm_fixture_file_init, then vm_space_begin, each failure reported on t:
// 0, or -ENOMEM with nothing held.
int vm_fixture_begin(ktest *t, struct vm_fixture_file *f, unsigned int nr_pages, struct vm_test_space *s);
// vm_space_end, then vm_fixture_file_destroy.
void vm_fixture_end(struct vm_fixture_file *f, struct vm_test_space *s);

// The byte at a user address read through copy_from_user, or -1 when the
// access fails.
int vm_read_user_byte(unsigned long addr);
// Writes b at a user address through copy_to_user: whether it landed.
bool vm_write_user_byte(unsigned long addr, unsigned char b);

// A private anonymous mapping in the current (borrowed) space, with any
// extra mapping flags (MAP_FIXED, MAP_POPULATE, ...).
unsigned long vm_map_anon(unsigned long addr, unsigned long len, unsigned long prot, unsigned long extra = 0);

// The entry behind addr in mm, or an empty one where no table is.
pte_t vm_entry_of(struct mm_struct *mm, unsigned long addr);
// The page a present, ordinary (not special) entry behind addr maps, or
// null; no reference is taken.
struct page *vm_page_of(struct mm_struct *mm, unsigned long addr);
