// The architecture's part of loading a module (arch/x86/kernel/module.cpp)
// and the loader services it calls back.
#pragma once

#include <uapi/tovix/elf.h>

struct module;

extern "C" {
// Memory for a module's sections (or a probe page): executable kernel
// pages in the vmalloc area, or NULL.
void *module_alloc(unsigned long size);
// Applies the REL section `relsec` to the section its sh_info names: 0, or
// -ENOEXEC (reported) for a type other than R_386_32 and R_386_PC32.  The
// loader has checked every entry before (setup_sections): a whole word
// inside the target, a symbol of the table.
int apply_relocate(Elf32_Shdr *sechdrs, const char *strtab, unsigned int symindex, unsigned int relsec,
                   struct module *me);
// Alternatives, lock prefixes and jump-label sites of the relocated module.
int module_finalize(const Elf32_Ehdr *hdr, const Elf32_Shdr *sechdrs, struct module *me);
// Undoes module_finalize when the module goes (or its load fails after it).
void module_arch_cleanup(struct module *mod);

// The module's jump-label sites written as no-ops (kernel/module.cpp).
void module_jump_label_apply_nops(struct module *mod);
}
