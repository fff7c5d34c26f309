// Reading a module image: the header and the section table, the special
// sections, the module information strings, and the layout of the core and
// init parts.  Works on the buffer the image was copied into and on the
// section table inside it (whose sh_addr, sh_entsize and alloc flags the
// loader reuses); portable (host-tested).
#include <tovix/errno.h>
#include <tovix/kernel.h>
#include <tovix/module.h>
#include <tovix/module_image.h>
#include <tovix/printk.h>

namespace {

// The parts grow in whole pages at the boundaries of the layout passes.
constexpr unsigned int kPartPage = 4096;

// sh_entsize of a section not placed yet.
constexpr Elf32_Word kUnplaced = ~(Elf32_Word)0;

unsigned int round_to_page(unsigned int size) { return ALIGN(size, kPartPage); }

// The image's bytes at a file offset.  The code here reads sections through
// their offsets, never through sh_addr: an address fits sh_addr only on the
// target.
char *image_at(const load_info *info, Elf32_Off offset) { return (char *)info->hdr + offset; }

char *next_string(char *string, unsigned long *secsize)
{
    while (string[0]) {
        string++;
        if ((*secsize)-- <= 1)
            return nullptr;
    }
    while (!string[0]) {
        string++;
        if ((*secsize)-- <= 1)
            return nullptr;
    }
    return string;
}

long get_offset(unsigned int *size, const Elf32_Shdr *sechdr)
{
    unsigned long align = sechdr->sh_addralign ? sechdr->sh_addralign : 1;
    long ret = (long)ALIGN((unsigned long)*size + 0, align);
    *size = (unsigned int)(ret + sechdr->sh_size);
    return ret;
}

// One part's sections (core or init) in the order of the flag masks: text,
// read-only data, writable data, the rest, each group page-aligned; the
// part's text and read-only sizes are where the first two groups end.
// Offsets into the init part carry INIT_OFFSET_MASK.
void layout_part(load_info *info, bool init, unsigned int *size, unsigned int *text_size, unsigned int *ro_size)
{
    static const unsigned long masks[][2] = {
        {SHF_EXECINSTR | SHF_ALLOC, 0},
        {SHF_ALLOC, SHF_WRITE},
        {SHF_WRITE | SHF_ALLOC, 0},
        {SHF_ALLOC, 0},
    };
    pr_debug("%s section allocation order:\n", init ? "Init" : "Core");
    for (unsigned int m = 0; m < ARRAY_SIZE(masks); ++m) {
        for (unsigned int i = 0; i < info->hdr->e_shnum; ++i) {
            Elf32_Shdr *s = &info->sechdrs[i];
            const char *sname = info->secstrings + s->sh_name;
            if ((s->sh_flags & masks[m][0]) != masks[m][0] || (s->sh_flags & masks[m][1]) ||
                s->sh_entsize != kUnplaced || strstarts(sname, ".init") != init)
                continue;
            s->sh_entsize = (Elf32_Word)(get_offset(size, s) | (init ? INIT_OFFSET_MASK : 0));
            pr_debug("\t%s\n", sname);
        }
        switch (m) {
        case 0:
            *size = round_to_page(*size);
            *text_size = *size;
            break;
        case 1:
            *size = round_to_page(*size);
            *ro_size = *size;
            break;
        case 3:
            *size = round_to_page(*size);
            break;
        }
    }
}

} // namespace

int elf_header_check(const load_info *info)
{
    if (info->len < sizeof(*info->hdr))
        return -ENOEXEC;
    const Elf32_Ehdr *hdr = info->hdr;
    if (memcmp(hdr->e_ident, ELFMAG, SELFMAG) != 0 || hdr->e_type != ET_REL ||
        (hdr->e_machine != EM_386 && hdr->e_machine != EM_486) || hdr->e_shentsize != sizeof(Elf32_Shdr))
        return -ENOEXEC;
    if (hdr->e_shoff >= info->len || hdr->e_shnum * sizeof(Elf32_Shdr) > info->len - hdr->e_shoff)
        return -ENOEXEC;
    return 0;
}

unsigned int find_sec(const load_info *info, const char *name)
{
    for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
        const Elf32_Shdr *shdr = &info->sechdrs[i];
        if ((shdr->sh_flags & SHF_ALLOC) && strcmp(info->secstrings + shdr->sh_name, name) == 0)
            return i;
    }
    return 0;
}

char *get_modinfo(const load_info *info, const char *tag)
{
    const Elf32_Shdr *infosec = &info->sechdrs[info->index.info];
    unsigned long size = infosec->sh_size;
    size_t taglen = strlen(tag);
    if (!info->index.info || !size)
        return nullptr;
    for (char *p = image_at(info, infosec->sh_offset); p; p = next_string(p, &size))
        if (strncmp(p, tag, taglen) == 0 && p[taglen] == '=')
            return p + taglen + 1;
    return nullptr;
}

int setup_sections(load_info *info, bool use_versions)
{
    info->sechdrs = (Elf32_Shdr *)((char *)info->hdr + info->hdr->e_shoff);
    if (info->hdr->e_shstrndx >= info->hdr->e_shnum)
        return -ENOEXEC;
    info->secstrings = image_at(info, info->sechdrs[info->hdr->e_shstrndx].sh_offset);
    info->sechdrs[0].sh_addr = 0;
    for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
        Elf32_Shdr *shdr = &info->sechdrs[i];
        if (shdr->sh_type != SHT_NOBITS && info->len < (unsigned long long)shdr->sh_offset + shdr->sh_size) {
            pr_err("Module len %lu truncated\n", info->len);
            return -ENOEXEC;
        }
        // Where the section is now: in the image.
        shdr->sh_addr = (Elf32_Addr)(uintptr_t)image_at(info, shdr->sh_offset);
    }
    // The section-name table must be inside the image, too.
    if (info->sechdrs[info->hdr->e_shstrndx].sh_type == SHT_NOBITS)
        return -ENOEXEC;

    info->index.vers = use_versions ? find_sec(info, "__versions") : 0;
    info->index.info = find_sec(info, ".modinfo");
    // Read, never kept.
    info->sechdrs[info->index.vers].sh_flags &= ~(unsigned long)SHF_ALLOC;
    info->sechdrs[info->index.info].sh_flags &= ~(unsigned long)SHF_ALLOC;

    for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
        if (info->sechdrs[i].sh_type == SHT_SYMTAB) {
            info->index.sym = i;
            info->index.str = info->sechdrs[i].sh_link;
            if (info->index.str >= info->hdr->e_shnum)
                return -ENOEXEC;
            info->strtab = image_at(info, info->sechdrs[info->index.str].sh_offset);
            break;
        }
    }

    info->index.mod = find_sec(info, ".gnu.linkonce.this_module");
    if (!info->index.mod || info->sechdrs[info->index.mod].sh_size < sizeof(struct module)) {
        pr_warn("No module found in object\n");
        return -ENOEXEC;
    }
    auto *mod = (struct module *)image_at(info, info->sechdrs[info->index.mod].sh_offset);
    // The name is read before anything checked the descriptor.
    mod->name[MODULE_NAME_LEN - 1] = '\0';

    if (info->index.sym == 0) {
        pr_warn("%s: module has no symbols (stripped?)\n", mod->name);
        return -ENOEXEC;
    }

    info->index.pcpu = find_sec(info, ".data..percpu");
    return 0;
}

int layout_sections(struct module *mod, load_info *info)
{
    // Allocated separately, once per CPU.
    info->sechdrs[info->index.pcpu].sh_flags &= ~(unsigned long)SHF_ALLOC;
    for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
        info->sechdrs[i].sh_entsize = kUnplaced;
    layout_part(info, false, &mod->core_size, &mod->core_text_size, &mod->core_ro_size);
    layout_part(info, true, &mod->init_size, &mod->init_text_size, &mod->init_ro_size);
    return 0;
}

bool is_core_symbol(const Elf32_Sym *src, const Elf32_Shdr *sechdrs, unsigned int shnum)
{
    if (src->st_shndx == SHN_UNDEF || src->st_shndx >= shnum || !src->st_name)
        return false;
    const Elf32_Shdr *sec = sechdrs + src->st_shndx;
    if (!(sec->sh_flags & SHF_ALLOC) || !(sec->sh_flags & SHF_EXECINSTR) || (sec->sh_entsize & INIT_OFFSET_MASK))
        return false;
    return true;
}

int layout_symtab(struct module *mod, load_info *info)
{
    Elf32_Shdr *symsect = info->sechdrs + info->index.sym;
    Elf32_Shdr *strsect = info->sechdrs + info->index.str;
    symsect->sh_flags |= SHF_ALLOC;
    symsect->sh_entsize = (Elf32_Word)(get_offset(&mod->init_size, symsect) | INIT_OFFSET_MASK);
    pr_debug("\t%s\n", info->secstrings + symsect->sh_name);

    const Elf32_Sym *src = (const Elf32_Sym *)image_at(info, symsect->sh_offset);
    unsigned int nsrc = symsect->sh_size / sizeof(*src), ndst = 0;
    unsigned long strtab_size = 0;
    for (unsigned int i = 0; i < nsrc; i++) {
        if (i == 0 || is_core_symbol(src + i, info->sechdrs, info->hdr->e_shnum)) {
            strtab_size += strlen(&info->strtab[src[i].st_name]) + 1;
            ndst++;
        }
    }
    info->symoffs = ALIGN((unsigned long)mod->core_size, symsect->sh_addralign ? symsect->sh_addralign : 1);
    info->stroffs = mod->core_size = (unsigned int)(info->symoffs + ndst * sizeof(Elf32_Sym));
    mod->core_size += (unsigned int)strtab_size;

    strsect->sh_flags |= SHF_ALLOC;
    strsect->sh_entsize = (Elf32_Word)(get_offset(&mod->init_size, strsect) | INIT_OFFSET_MASK);
    pr_debug("\t%s\n", info->secstrings + strsect->sh_name);
    return 0;
}
