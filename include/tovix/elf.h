// The kernel's side of the ELF format: what the program loader accepts of
// a 32-bit x86 file.  The checks are portable functions (host-tested) so
// that malformed headers can be thrown at them directly.
#pragma once

#include <uapi/tovix/elf.h>
#include <tovix/types.h>

// The machines whose programs run here.
static inline bool elf_check_arch(const Elf32_Ehdr *hdr)
{
    return hdr->e_machine == EM_386 || hdr->e_machine == EM_486;
}

// The highest program-header count a file may declare.
#define ELF_MAX_PHNUM 2048
// An interpreter's header table, and its path, fit in one page.
#define ELF_MAX_INTERP_TABLE 4096
#define ELF_MAX_INTERP_PATH 4096
// Unmapped ET_DYN programs are placed at this address minus their first p_vaddr.
#define ELF_ET_DYN_BASE 0x80000000UL

// The first four identification bytes are 0x7F 'E' 'L' 'F'.
bool elf_has_magic(const Elf32_Ehdr *hdr);
// A program: 0, or -ENOEXEC for a wrong magic, type (ET_EXEC or ET_DYN),
// machine, header entry size or count.  Whether the file can be mapped is
// the caller's to check.
int elf_check_program(const Elf32_Ehdr *hdr);
// An interpreter whose magic and machine passed: 0, or -1 (the loader's
// answer) for a wrong type, entry size, count or a table over one page.
int elf_check_interp(const Elf32_Ehdr *hdr);
// A library for uselib: 0, or -ENOEXEC (ET_EXEC only, at most two headers).
int elf_check_library(const Elf32_Ehdr *hdr);
// The size of a PT_INTERP path is 2 to 4096 bytes, terminator included.
bool elf_interp_size_ok(Elf32_Word filesz);
// A loadable segment lies below the kernel and has no more file data than
// memory.
bool elf_segment_ok(const Elf32_Phdr *phdr);
// The span of all PT_LOAD segments, from the page start of the lowest to the
// end of the highest; 0 when there is none or the ends are not ordered.
unsigned long elf_total_mapping_size(const Elf32_Phdr *phdrs, unsigned int nr);

#if !defined(TOVIX_HOST)
struct tovix_binprm;
// The new program's first stack below bprm->p (argc, the argument and
// environment pointers, the auxiliary vector): 0, or a negative error;
// -E2BIG when the pointer table does not fit below bprm->p.
int create_elf_tables(struct tovix_binprm *bprm, const Elf32_Ehdr *exec, unsigned long load_addr,
                      unsigned long interp_load_addr, unsigned long entry);
#endif
