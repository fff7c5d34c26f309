// The module loader's reading of an image (kernel/module_image.cpp): the
// header and section-table checks, the special sections, the module
// information strings, and the layout of the core and init parts.
//
// Everything here works on the image in its buffer and on the section
// table inside it; nothing allocates, sleeps or looks at the module list,
// so the code is portable (host-tested) and a broken image can be thrown
// at it directly.  The image stays private to the loading task throughout.
#pragma once

#include <uapi/tovix/elf.h>
#include <tovix/string.h>
#include <tovix/types.h>

struct module;

// sh_entsize of a section placed in the init part.
#define INIT_OFFSET_MASK (1UL << 31)

// The loader's working record.
struct load_info {
    Elf32_Ehdr *hdr;
    unsigned long len;
    Elf32_Shdr *sechdrs;
    char *secstrings, *strtab;
    unsigned long symoffs, stroffs;
    void *debug;
    unsigned int num_debug;
    struct {
        unsigned int sym, str, mod, vers, info, pcpu;
    } index;
};

static inline bool strstarts(const char *str, const char *prefix)
{
    return strncmp(str, prefix, strlen(prefix)) == 0;
}

// 0, or -ENOEXEC for a buffer shorter than the file header, a wrong magic,
// type, machine or section header size, or a section table outside the
// buffer.
int elf_header_check(const load_info *info);

// The section table of an image that passed elf_header_check: every
// section placed (sh_addr) inside the image, the indices of the special
// sections found, "__versions" (unless `use_versions` is false) and
// ".modinfo" left unallocated.  0, or -ENOEXEC with the reason logged,
// when a field would send the loader outside the image or its tables:
// sections with data outside the buffer or over the section table, an
// alignment that is not a power of two, a section name, symbol name or
// symbol section index outside its table, a table of strings without its
// final NUL, a special section the loader reads that has no bytes, a
// descriptor over another section or with fields set that the loader
// fills, and a relocation the loader would apply outside its target, with
// a symbol past the table, into the loader's own tables or into the
// descriptor other than its `init` and `exit`.  The descriptor is at its
// section's offset, still inside the image.
int setup_sections(load_info *info, bool use_versions);

// Index of the first allocated section named `name` (from 1), or 0.
unsigned int find_sec(const load_info *info, const char *name);

// The value of the first ".modinfo" string "tag=value", or NULL.
char *get_modinfo(const load_info *info, const char *tag);

// Offsets of the allocated sections in the core and init parts (in
// sh_entsize), the parts' sizes in the descriptor, and the places of the
// symbol and string tables; the per-CPU section loses its alloc flag (it
// is allocated apart).  0, or -ENOEXEC with the reason logged when a part
// would reach 2 GiB, where its offsets would run into the init mark.
int layout_sections(struct module *mod, load_info *info);
int layout_symtab(struct module *mod, load_info *info);

// A symbol of the core part's text, kept for lookups after init.
bool is_core_symbol(const Elf32_Sym *src, const Elf32_Shdr *sechdrs, unsigned int shnum);
