// The layout of /proc/kcore's header area: what a debugger reads to find
// the kernel's ranges in the file.  Portable (host-tested).
#include <tovix/elfcore.h>
#include <tovix/kcore.h>

namespace {

constexpr size_t kPageSize = 4096;
// Three notes, each a header and the name "CORE" padded to eight bytes.
constexpr size_t kNoteOverhead = 3 * (ELF_NOTE_HEADER_SIZE + 8);
constexpr char kImageName[] = "vmtovix";

// The i386 process status and summary records, by size and by the
// offsets of the summary's fields written here.
constexpr unsigned int kPrstatusSize = 144;
constexpr unsigned int kPrpsinfoSize = 124;
constexpr size_t kPsinfoSname = 1, kPsinfoFname = 28, kPsinfoArgs = 44, kPsinfoArgsSize = 80;
constexpr int kNtPrstatus = 1, kNtPrpsinfo = 3, kNtTaskstruct = 4;
#if !defined(TOVIX_HOST)
static_assert(sizeof(struct elf_prstatus) == kPrstatusSize && sizeof(struct elf_prpsinfo) == kPrpsinfoSize);
static_assert(__builtin_offsetof(struct elf_prpsinfo, pr_sname) == kPsinfoSname &&
              __builtin_offsetof(struct elf_prpsinfo, pr_fname) == kPsinfoFname &&
              __builtin_offsetof(struct elf_prpsinfo, pr_psargs) == kPsinfoArgs && ELF_PRARGSZ == kPsinfoArgsSize);
static_assert(NT_PRSTATUS == kNtPrstatus && NT_PRPSINFO == kNtPrpsinfo && NT_TASKSTRUCT == kNtTaskstruct);
#endif

struct note_header {
    u32 n_namesz, n_descsz, n_type;
};

char *storenote(const struct memelfnote *men, char *bufp)
{
    note_header en;
    en.n_namesz = static_cast<u32>(strlen(men->name) + 1);
    en.n_descsz = men->datasz;
    en.n_type = static_cast<u32>(men->type);

    memcpy(bufp, &en, sizeof(en));
    bufp += sizeof(en);
    memcpy(bufp, men->name, en.n_namesz);
    bufp += elf_note_roundup4(en.n_namesz);
    memcpy(bufp, men->data, men->datasz);
    bufp += elf_note_roundup4(men->datasz);
    return bufp;
}

} // namespace

size_t kcore_header_size(int nphdr, size_t task_size)
{
    size_t size = sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr) * static_cast<size_t>(nphdr + 2) + kNoteOverhead +
                  kPrstatusSize + kPrpsinfoSize + task_size;
    return (size + kPageSize - 1) & ~(kPageSize - 1);
}

size_t get_kcore_size(const struct list_head *head, int *nphdr, size_t *elf_buflen, size_t task_size)
{
    size_t try_size, size = 0;
    const struct kcore_list *m;

    *nphdr = 1; // the note segment
    list_for_each_entry(m, head, list) {
        try_size = m->addr + m->size - KCORE_BASE;
        if (try_size > size)
            size = try_size;
        *nphdr = *nphdr + 1;
    }
    *elf_buflen = kcore_header_size(*nphdr, task_size);
    return size + *elf_buflen;
}

void elf_kcore_store_hdr(char *bufp, int nphdr, size_t dataoff, const struct list_head *head, const char *cmdline,
                         const void *task, size_t task_size)
{
    Elf32_Ehdr *elf;
    Elf32_Phdr *nhdr, *phdr;
    struct memelfnote notes[3];
    const struct kcore_list *m;
    size_t offset = 0;

    elf = reinterpret_cast<Elf32_Ehdr *>(bufp);
    bufp += sizeof(Elf32_Ehdr);
    offset += sizeof(Elf32_Ehdr);
    memcpy(elf->e_ident, ELFMAG, SELFMAG);
    elf->e_ident[EI_CLASS] = ELFCLASS32;
    elf->e_ident[EI_DATA] = ELFDATA2LSB;
    elf->e_ident[EI_VERSION] = EV_CURRENT;
    memset(elf->e_ident + EI_VERSION + 1, 0, EI_NIDENT - EI_VERSION - 1);
    elf->e_type = ET_CORE;
    elf->e_machine = EM_386;
    elf->e_version = EV_CURRENT;
    elf->e_entry = 0;
    elf->e_phoff = sizeof(Elf32_Ehdr);
    elf->e_shoff = 0;
    elf->e_flags = 0;
    elf->e_ehsize = sizeof(Elf32_Ehdr);
    elf->e_phentsize = sizeof(Elf32_Phdr);
    elf->e_phnum = static_cast<Elf32_Half>(nphdr);
    elf->e_shentsize = 0;
    elf->e_shnum = 0;
    elf->e_shstrndx = 0;

    // The note header; its offset and size once the loads are known.
    nhdr = reinterpret_cast<Elf32_Phdr *>(bufp);
    bufp += sizeof(Elf32_Phdr);
    offset += sizeof(Elf32_Phdr);
    memset(nhdr, 0, sizeof(*nhdr));
    nhdr->p_type = PT_NOTE;

    list_for_each_entry(m, head, list) {
        phdr = reinterpret_cast<Elf32_Phdr *>(bufp);
        bufp += sizeof(Elf32_Phdr);
        offset += sizeof(Elf32_Phdr);
        phdr->p_type = PT_LOAD;
        phdr->p_flags = PF_R | PF_W | PF_X;
        phdr->p_offset = static_cast<Elf32_Off>(m->addr - KCORE_BASE + dataoff);
        phdr->p_vaddr = static_cast<Elf32_Addr>(m->addr);
        phdr->p_paddr = 0;
        phdr->p_filesz = phdr->p_memsz = static_cast<Elf32_Word>(m->size);
        phdr->p_align = kPageSize;
    }

    nhdr->p_offset = static_cast<Elf32_Off>(offset);

    unsigned char prstatus[kPrstatusSize] = {};
    notes[0] = {"CORE", kNtPrstatus, kPrstatusSize, prstatus};
    nhdr->p_filesz = static_cast<Elf32_Word>(notesize(&notes[0]));
    bufp = storenote(&notes[0], bufp);

    char prpsinfo[kPrpsinfoSize] = {};
    prpsinfo[kPsinfoSname] = 'R';
    memcpy(prpsinfo + kPsinfoFname, kImageName, sizeof(kImageName));
    for (size_t i = 0; cmdline && i < kPsinfoArgsSize - 1 && cmdline[i]; i++)
        prpsinfo[kPsinfoArgs + i] = cmdline[i];
    notes[1] = {"CORE", kNtPrpsinfo, kPrpsinfoSize, prpsinfo};
    nhdr->p_filesz += static_cast<Elf32_Word>(notesize(&notes[1]));
    bufp = storenote(&notes[1], bufp);

    notes[2] = {"CORE", kNtTaskstruct, static_cast<unsigned int>(task_size), const_cast<void *>(task)};
    nhdr->p_filesz += static_cast<Elf32_Word>(notesize(&notes[2]));
    storenote(&notes[2], bufp);
}
