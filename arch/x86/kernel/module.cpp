// The x86 side of the module loader: module memory in the vmalloc area,
// the two relocation types modules use, and the code patching of a freshly
// loaded module.
#include <tovix/alternative.h>
#include <tovix/errno.h>
#include <tovix/jump_label.h>
#include <tovix/mm.h>
#include <tovix/module.h>
#include <tovix/moduleloader.h>
#include <tovix/nodemask.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>
#include <tovix/x86/pgtable.h>

extern "C" {

void *module_alloc(unsigned long size)
{
    if (PAGE_ALIGN(size) > VMALLOC_END - VMALLOC_START)
        return nullptr;
    return __vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, GFP_KERNEL_CTX | GFP_ZONE_HIGHMEM,
                                PAGE_KERNEL_EXEC, NUMA_NO_NODE, __builtin_return_address(0));
}

int apply_relocate(Elf32_Shdr *sechdrs, const char *, unsigned int symindex, unsigned int relsec,
                   struct module *me)
{
    const Elf32_Shdr &rel = sechdrs[relsec];
    auto *entries = reinterpret_cast<const Elf32_Rel *>(rel.sh_addr);
    auto *syms = reinterpret_cast<const Elf32_Sym *>(sechdrs[symindex].sh_addr);
    unsigned long base = sechdrs[rel.sh_info].sh_addr;
    for (unsigned int i = 0; i < rel.sh_size / sizeof(Elf32_Rel); i++) {
        auto *location = reinterpret_cast<u32 *>(base + entries[i].r_offset);
        u32 value = syms[ELF32_R_SYM(entries[i].r_info)].st_value;
        switch (ELF32_R_TYPE(entries[i].r_info)) {
        case R_386_32:
            *location += value;
            break;
        case R_386_PC32:
            *location += value - (u32)(unsigned long)location;
            break;
        default:
            pr_err("module: %s: Unknown relocation: %u\n", me->name, ELF32_R_TYPE(entries[i].r_info));
            return -ENOEXEC;
        }
    }
    return 0;
}

int module_finalize(const Elf32_Ehdr *hdr, const Elf32_Shdr *sechdrs, struct module *me)
{
    const Elf32_Shdr *text = nullptr, *alt = nullptr, *locks = nullptr, *para = nullptr;
    const char *secstrings = (const char *)hdr + sechdrs[hdr->e_shstrndx].sh_offset;
    for (unsigned int i = 0; i < hdr->e_shnum; i++) {
        const char *name = secstrings + sechdrs[i].sh_name;
        if (!strcmp(".text", name))
            text = &sechdrs[i];
        if (!strcmp(".altinstructions", name))
            alt = &sechdrs[i];
        if (!strcmp(".smp_locks", name))
            locks = &sechdrs[i];
        if (!strcmp(".parainstructions", name))
            para = &sechdrs[i];
    }
    (void)para; // no paravirtualised instructions on this platform
    if (alt) {
        auto *start = reinterpret_cast<struct alt_instr *>(alt->sh_addr);
        apply_alternatives(start, reinterpret_cast<struct alt_instr *>(alt->sh_addr + alt->sh_size));
    }
    if (locks && text) {
        void *lseg = (void *)locks->sh_addr, *tseg = (void *)text->sh_addr;
        alternatives_smp_module_add(me, me->name, lseg, (char *)lseg + locks->sh_size, tseg,
                                    (char *)tseg + text->sh_size);
    }
    module_jump_label_apply_nops(me);
    return 0;
}

void module_arch_cleanup(struct module *mod) { alternatives_smp_module_del(mod); }

} // extern "C"
