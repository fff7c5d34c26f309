// Reading a module image: the header and the section table, the special
// sections, the module information strings, and the layout of the core and
// init parts.  Works on the buffer the image was copied into and on the
// section table inside it (whose sh_addr, sh_entsize and alloc flags the
// loader reuses); portable (host-tested).
//
// Nothing in an image is taken on trust: before anything is read through a
// field, the field is checked against the image and the tables it indexes.
// After setup_sections every section with data lies inside the image and
// clear of the section table, every name is inside its table and every
// table of strings ends in a NUL, every symbol names a section the image
// has, and every relocation the loader will apply writes a whole word
// inside its target, which is neither one of the loader's own tables nor
// the descriptor's fields other than `init` and `exit`.
#include <bit>

#include <tovix/errno.h>
#include <tovix/kernel.h>
#include <tovix/module.h>
#include <tovix/module_image.h>
#include <tovix/printk.h>

namespace {

// The parts grow in whole pages at the boundaries of the layout passes.
constexpr unsigned int kPartPage = 4096;
// An offset in a part must stay below the init mark, bit 31 of sh_entsize:
// no part reaches 2 GiB (far more than module memory holds), and a size
// at this limit is whole pages already.
constexpr u64 kPartLimit = INIT_OFFSET_MASK - kPartPage;

// sh_entsize of a section not placed yet.
constexpr Elf32_Word kUnplaced = ~(Elf32_Word)0;

unsigned int round_to_page(unsigned int size) { return ALIGN(size, kPartPage); }

// The image's bytes at a file offset.  The code here reads sections through
// their offsets, never through sh_addr: an address fits sh_addr only on the
// target.
char *image_at(const load_info *info, Elf32_Off offset) { return (char *)info->hdr + offset; }

// Logs why an image is refused; the refusal's error.
#define refuse(fmt, ...) (pr_err(fmt "\n", ##__VA_ARGS__), -ENOEXEC)

// Whether a section occupies bytes of the file.
bool has_data(const Elf32_Shdr *s) { return s->sh_type != SHT_NOBITS && s->sh_size != 0; }

bool ranges_overlap(u64 a, u64 alen, u64 b, u64 blen) { return a < b + blen && b < a + alen; }

// A table of strings the loader may walk with the string functions: its
// bytes are in the image (checked before) and the last one ends a string.
bool string_table_ok(const load_info *info, unsigned int i)
{
    if (i == 0 || i >= info->hdr->e_shnum)
        return false;
    const Elf32_Shdr *s = &info->sechdrs[i];
    return s->sh_type == SHT_STRTAB && s->sh_size != 0 && image_at(info, s->sh_offset)[s->sh_size - 1] == '\0';
}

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

// The sections loaded from the image: in the buffer, clear of the section
// table (whose headers the loader rewrites), on power-of-two alignments.
int check_section_table(load_info *info)
{
    const Elf32_Ehdr *hdr = info->hdr;
    // Indices from SHN_LORESERVE on mean something else in a symbol.
    if (hdr->e_shnum >= SHN_LORESERVE)
        return refuse("module: %u sections: the indices from %u are reserved", hdr->e_shnum, SHN_LORESERVE);
    if (hdr->e_shnum == 0)
        return refuse("module: no sections");
    // Section 0 stands for "none": nothing may be placed or read there.
    if (info->sechdrs[0].sh_size || info->sechdrs[0].sh_flags)
        return refuse("module: section 0 is not empty");
    const u64 table = hdr->e_shoff, table_len = (u64)hdr->e_shnum * sizeof(Elf32_Shdr);
    for (unsigned int i = 1; i < hdr->e_shnum; i++) {
        const Elf32_Shdr *s = &info->sechdrs[i];
        if (s->sh_type != SHT_NOBITS && info->len < (u64)s->sh_offset + s->sh_size) {
            pr_err("Module len %lu truncated\n", info->len);
            return -ENOEXEC;
        }
        if (has_data(s) && ranges_overlap(s->sh_offset, s->sh_size, table, table_len))
            return refuse("module: section %u overlaps the section header table", i);
        if (s->sh_addralign && !std::has_single_bit(s->sh_addralign))
            return refuse("module: section %u: alignment %u is not a power of two", i, s->sh_addralign);
    }
    return 0;
}

int check_section_names(load_info *info)
{
    const Elf32_Ehdr *hdr = info->hdr;
    if (!string_table_ok(info, hdr->e_shstrndx))
        return refuse("module: section %u cannot hold the section names", hdr->e_shstrndx);
    for (unsigned int i = 0; i < hdr->e_shnum; i++)
        if (info->sechdrs[i].sh_name >= info->sechdrs[hdr->e_shstrndx].sh_size)
            return refuse("module: section %u: name outside the name table", i);
    return 0;
}

// A special section the loader reads in place (the version records, the
// module information, the per-CPU data) has its bytes in the image.
int check_read_in_place(const load_info *info, unsigned int i)
{
    const Elf32_Shdr *s = &info->sechdrs[i];
    if (i && s->sh_type == SHT_NOBITS && s->sh_size)
        return refuse("module: %s has no data in the image", info->secstrings + s->sh_name);
    return 0;
}

// The descriptor is used in place until the copy: it must not lie over a
// section whose bytes its first writes (name, taints) would change, its
// name must do as a file name, and the fields the loader fills must start
// out empty, as the module tool leaves them.  Only the name, `init` and
// `exit` come from the image.
int check_descriptor(const load_info *info, const struct module *mod)
{
    const Elf32_Shdr *dsec = &info->sechdrs[info->index.mod];
    for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
        const Elf32_Shdr *s = &info->sechdrs[i];
        if (i != info->index.mod && has_data(s) &&
            ranges_overlap(dsec->sh_offset, sizeof(struct module), s->sh_offset, s->sh_size))
            return refuse("%s: module descriptor overlaps section %u", mod->name, i);
    }
    // The name becomes a directory of /sys/module.
    if (!mod->name[0] || strcmp(mod->name, ".") == 0 || strcmp(mod->name, "..") == 0 || strchr(mod->name, '/'))
        return refuse("module: descriptor's name \"%s\" is no file name", mod->name);
    struct range {
        size_t start, len;
    };
    const range from_image[] = {
        {offsetof(struct module, name), sizeof(mod->name)},
        {offsetof(struct module, init), sizeof(mod->init)},
        {offsetof(struct module, exit), sizeof(mod->exit)},
    };
    const auto *bytes = reinterpret_cast<const unsigned char *>(mod);
    for (size_t b = 0; b < sizeof(struct module); b++) {
        bool given = false;
        for (const range &r : from_image)
            given |= b >= r.start && b < r.start + r.len;
        if (!given && bytes[b])
            return refuse("%s: module descriptor has fields set that the loader fills", mod->name);
    }
    return 0;
}

// Every symbol's name inside the string table, and its section one the
// image has (or one of the special indices the loader knows).
int check_symbols(const load_info *info, const struct module *mod)
{
    const Elf32_Shdr *symsec = &info->sechdrs[info->index.sym];
    const Elf32_Word strsize = info->sechdrs[info->index.str].sh_size;
    const auto *syms = reinterpret_cast<const Elf32_Sym *>(image_at(info, symsec->sh_offset));
    for (unsigned int i = 0; i < symsec->sh_size / sizeof(Elf32_Sym); i++) {
        if (syms[i].st_name >= strsize)
            return refuse("%s: symbol %u: name outside the string table", mod->name, i);
        unsigned int shndx = syms[i].st_shndx;
        if (i && shndx != SHN_UNDEF && shndx != SHN_ABS && shndx != SHN_COMMON && shndx >= info->hdr->e_shnum)
            return refuse("%s: symbol %s in section %u of %u", mod->name, info->strtab + syms[i].st_name, shndx,
                          info->hdr->e_shnum);
    }
    return 0;
}

// The REL sections apply_relocations will apply: those whose target is
// loaded (the symbol and string tables are loaded too, at layout; the
// per-CPU data is not, it is copied apart).
bool applied(const load_info *info, unsigned int target)
{
    if (target >= info->hdr->e_shnum)
        return false;
    if (target == info->index.sym || target == info->index.str)
        return true;
    return (info->sechdrs[target].sh_flags & SHF_ALLOC) && target != info->index.pcpu;
}

int check_relocations(const load_info *info, const struct module *mod)
{
    const unsigned int nsyms = info->sechdrs[info->index.sym].sh_size / sizeof(Elf32_Sym);
    for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
        const Elf32_Shdr *relsec = &info->sechdrs[i];
        const unsigned int t = relsec->sh_info;
        if (relsec->sh_type != SHT_REL || !applied(info, t))
            continue;
        // The loader's tables are read after relocation; a relocated
        // relocation section would be applied unchecked.
        const Elf32_Shdr *target = &info->sechdrs[t];
        if (t == info->index.sym || t == info->index.str || target->sh_type == SHT_REL ||
            target->sh_type == SHT_RELA)
            return refuse("%s: relocations in section %u aim at section %u, which is not relocatable", mod->name, i,
                          t);
        const auto *rels = reinterpret_cast<const Elf32_Rel *>(image_at(info, relsec->sh_offset));
        for (unsigned int k = 0; k < relsec->sh_size / sizeof(Elf32_Rel); k++) {
            const Elf32_Off at = rels[k].r_offset;
            if ((u64)at + sizeof(u32) > target->sh_size)
                return refuse("%s: relocation %u of section %u outside section %u", mod->name, k, i, t);
            if (ELF32_R_SYM(rels[k].r_info) >= nsyms)
                return refuse("%s: relocation %u of section %u names symbol %u of %u", mod->name, k, i,
                              ELF32_R_SYM(rels[k].r_info), nsyms);
            // The descriptor's links and counts are live once the module
            // is listed, before relocation.
            if (t == info->index.mod && at != offsetof(struct module, init) && at != offsetof(struct module, exit))
                return refuse("%s: relocation %u of section %u writes the module descriptor at %u", mod->name, k, i,
                              at);
        }
    }
    return 0;
}

// Places a section at the end of a part, on its alignment: its offset, or
// false when the part would reach the limit.
bool get_offset(unsigned int *size, const Elf32_Shdr *sechdr, Elf32_Word *offset)
{
    const u64 align = sechdr->sh_addralign ? sechdr->sh_addralign : 1;
    const u64 start = ALIGN((u64)*size, align);
    if (start + sechdr->sh_size > kPartLimit)
        return false;
    *offset = (Elf32_Word)start;
    *size = (unsigned int)(start + sechdr->sh_size);
    return true;
}

int too_large(const struct module *mod) { return refuse("%s: sections too large to lay out", mod->name); }

// One part's sections (core or init) in the order of the flag masks: text,
// read-only data, writable data, the rest, each group page-aligned; the
// part's text and read-only sizes are where the first two groups end.
// Offsets into the init part carry INIT_OFFSET_MASK.
int layout_part(struct module *mod, load_info *info, bool init, unsigned int *size, unsigned int *text_size,
                unsigned int *ro_size)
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
            Elf32_Word offset;
            if (!get_offset(size, s, &offset))
                return too_large(mod);
            s->sh_entsize = offset | (init ? (Elf32_Word)INIT_OFFSET_MASK : 0);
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
    return 0;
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
    info->sechdrs = (Elf32_Shdr *)image_at(info, info->hdr->e_shoff);
    int err = check_section_table(info);
    if (err)
        return err;
    for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
        Elf32_Shdr *shdr = &info->sechdrs[i];
        // Where the section is now: in the image.
        shdr->sh_addr = (Elf32_Addr)(uintptr_t)image_at(info, shdr->sh_offset);
    }
    info->sechdrs[0].sh_addr = 0;
    err = check_section_names(info);
    if (err)
        return err;
    info->secstrings = image_at(info, info->sechdrs[info->hdr->e_shstrndx].sh_offset);

    info->index.vers = use_versions ? find_sec(info, "__versions") : 0;
    info->index.info = find_sec(info, ".modinfo");
    err = check_read_in_place(info, info->index.vers);
    if (!err)
        err = check_read_in_place(info, info->index.info);
    if (err)
        return err;
    // Its strings are compared and copied with the string functions.
    const Elf32_Shdr *infosec = &info->sechdrs[info->index.info];
    if (info->index.info && infosec->sh_size && image_at(info, infosec->sh_offset)[infosec->sh_size - 1])
        return refuse("module: .modinfo does not end its last string");
    // Read, never kept.
    info->sechdrs[info->index.vers].sh_flags &= ~(unsigned long)SHF_ALLOC;
    info->sechdrs[info->index.info].sh_flags &= ~(unsigned long)SHF_ALLOC;

    for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
        if (info->sechdrs[i].sh_type == SHT_SYMTAB) {
            info->index.sym = i;
            info->index.str = info->sechdrs[i].sh_link;
            if (!string_table_ok(info, info->index.str))
                return refuse("module: symbol table %u: section %u is no string table", i, info->index.str);
            info->strtab = image_at(info, info->sechdrs[info->index.str].sh_offset);
            break;
        }
    }

    info->index.mod = find_sec(info, ".gnu.linkonce.this_module");
    const Elf32_Shdr *dsec = &info->sechdrs[info->index.mod];
    if (!info->index.mod || dsec->sh_type == SHT_NOBITS || dsec->sh_size < sizeof(struct module)) {
        pr_warn("No module found in object\n");
        return -ENOEXEC;
    }
    auto *mod = (struct module *)image_at(info, dsec->sh_offset);
    // The name is read before anything checked the descriptor.
    mod->name[MODULE_NAME_LEN - 1] = '\0';
    err = check_descriptor(info, mod);
    if (err)
        return err;

    if (info->index.sym == 0) {
        pr_warn("%s: module has no symbols (stripped?)\n", mod->name);
        return -ENOEXEC;
    }

    info->index.pcpu = find_sec(info, ".data..percpu");
    err = check_read_in_place(info, info->index.pcpu);
    if (!err)
        err = check_symbols(info, mod);
    if (!err)
        err = check_relocations(info, mod);
    return err;
}

int layout_sections(struct module *mod, load_info *info)
{
    // Allocated separately, once per CPU.
    info->sechdrs[info->index.pcpu].sh_flags &= ~(unsigned long)SHF_ALLOC;
    for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
        info->sechdrs[i].sh_entsize = kUnplaced;
    int err = layout_part(mod, info, false, &mod->core_size, &mod->core_text_size, &mod->core_ro_size);
    if (!err)
        err = layout_part(mod, info, true, &mod->init_size, &mod->init_text_size, &mod->init_ro_size);
    return err;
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
    Elf32_Word offset;
    symsect->sh_flags |= SHF_ALLOC;
    if (!get_offset(&mod->init_size, symsect, &offset))
        return too_large(mod);
    symsect->sh_entsize = offset | (Elf32_Word)INIT_OFFSET_MASK;
    pr_debug("\t%s\n", info->secstrings + symsect->sh_name);

    const Elf32_Sym *src = (const Elf32_Sym *)image_at(info, symsect->sh_offset);
    unsigned int nsrc = symsect->sh_size / sizeof(*src), ndst = 0;
    u64 strtab_size = 0;
    for (unsigned int i = 0; i < nsrc; i++) {
        if (i == 0 || is_core_symbol(src + i, info->sechdrs, info->hdr->e_shnum)) {
            strtab_size += strlen(&info->strtab[src[i].st_name]) + 1;
            ndst++;
        }
    }
    const u64 symoffs = ALIGN((u64)mod->core_size, (u64)(symsect->sh_addralign ? symsect->sh_addralign : 1));
    const u64 stroffs = symoffs + (u64)ndst * sizeof(Elf32_Sym);
    if (stroffs + strtab_size > kPartLimit)
        return too_large(mod);
    info->symoffs = (unsigned long)symoffs;
    info->stroffs = (unsigned long)stroffs;
    mod->core_size = (unsigned int)(stroffs + strtab_size);

    strsect->sh_flags |= SHF_ALLOC;
    if (!get_offset(&mod->init_size, strsect, &offset))
        return too_large(mod);
    strsect->sh_entsize = offset | (Elf32_Word)INIT_OFFSET_MASK;
    pr_debug("\t%s\n", info->secstrings + strsect->sh_name);
    return 0;
}
