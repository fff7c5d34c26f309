// What the ELF loader accepts of a file's headers, before it maps anything.
// Each check reads only the records it is given; portable (host-tested).
#include <tovix/elf.h>
#include <tovix/errno.h>

namespace {

constexpr unsigned long kTaskSize = 0xC0000000UL;
constexpr unsigned long kPageMask = ~0xFFFUL;

} // namespace

bool elf_has_magic(const Elf32_Ehdr *hdr)
{
    return hdr->e_ident[EI_MAG0] == ELFMAG0 && hdr->e_ident[EI_MAG1] == ELFMAG1 &&
           hdr->e_ident[EI_MAG2] == ELFMAG2 && hdr->e_ident[EI_MAG3] == ELFMAG3;
}

int elf_check_program(const Elf32_Ehdr *hdr)
{
    if (!elf_has_magic(hdr))
        return -ENOEXEC;
    if (hdr->e_type != ET_EXEC && hdr->e_type != ET_DYN)
        return -ENOEXEC;
    if (!elf_check_arch(hdr))
        return -ENOEXEC;
    if (hdr->e_phentsize != sizeof(Elf32_Phdr))
        return -ENOEXEC;
    if (hdr->e_phnum < 1 || hdr->e_phnum > ELF_MAX_PHNUM)
        return -ENOEXEC;
    return 0;
}

int elf_check_interp(const Elf32_Ehdr *hdr)
{
    if (hdr->e_type != ET_EXEC && hdr->e_type != ET_DYN)
        return -1;
    if (!elf_check_arch(hdr))
        return -1;
    if (hdr->e_phentsize != sizeof(Elf32_Phdr))
        return -1;
    if (hdr->e_phnum < 1 || (unsigned long)hdr->e_phnum * sizeof(Elf32_Phdr) > ELF_MAX_INTERP_TABLE)
        return -1;
    return 0;
}

int elf_check_library(const Elf32_Ehdr *hdr)
{
    if (!elf_has_magic(hdr) || hdr->e_type != ET_EXEC || hdr->e_phnum > 2 || !elf_check_arch(hdr))
        return -ENOEXEC;
    return 0;
}

bool elf_interp_size_ok(Elf32_Word filesz) { return filesz >= 2 && filesz <= ELF_MAX_INTERP_PATH; }

bool elf_segment_ok(const Elf32_Phdr *phdr)
{
    unsigned long vaddr = phdr->p_vaddr;
    unsigned long memsz = phdr->p_memsz;
    return vaddr < kTaskSize && phdr->p_filesz <= memsz && memsz <= kTaskSize && kTaskSize - memsz >= vaddr;
}

unsigned long elf_total_mapping_size(const Elf32_Phdr *phdrs, unsigned int nr)
{
    unsigned long first = 0, end = 0;
    bool any = false;
    for (unsigned int i = 0; i < nr; i++) {
        if (phdrs[i].p_type != PT_LOAD)
            continue;
        unsigned long start = phdrs[i].p_vaddr & kPageMask;
        // In the file's 32-bit arithmetic, whatever the width of long.
        Elf32_Addr stop = phdrs[i].p_vaddr + phdrs[i].p_memsz;
        // A segment that wraps has no span.
        if (stop < phdrs[i].p_vaddr)
            return 0;
        if (!any || start < first)
            first = start;
        if (!any || stop > end)
            end = stop;
        any = true;
    }
    return any ? end - first : 0;
}
