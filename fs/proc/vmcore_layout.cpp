// The set-up of /proc/vmcore from the crashed system's ELF core header:
// the header checks, the merge of every note segment into one, and the
// chunks the load segments become.  Portable (host-tested): old memory is
// read and buffers are allocated only through the caller's hooks.
#include <tovix/crash_dump.h>
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <uapi/tovix/elf.h>

namespace {

constexpr unsigned long long kPage = 4096;

unsigned long long round_up_page(unsigned long long v) { return (v + kPage - 1) & ~(kPage - 1); }
unsigned long long round_down_page(unsigned long long v) { return v & ~(kPage - 1); }
unsigned int round4(unsigned int v) { return (v + 3) & ~3u; }

// A note's header, the same in both classes.
struct note_header {
    u32 n_namesz, n_descsz, n_type;
};

// The types of one ELF class.
struct Elf32 {
    using Ehdr = Elf32_Ehdr;
    using Phdr = Elf32_Phdr;
    static constexpr unsigned char kClass = ELFCLASS32;
    static bool machine_ok(unsigned m) { return m == EM_386 || m == EM_486; }
};

struct Elf64 {
    using Ehdr = Elf64_Ehdr;
    using Phdr = Elf64_Phdr;
    static constexpr unsigned char kClass = ELFCLASS64;
    static bool machine_ok(unsigned m) { return m == EM_386 || m == EM_486 || m == EM_X86_64; }
};

template <typename E> bool header_sane(const typename E::Ehdr *eh)
{
    return eh->e_type == ET_CORE && E::machine_ok(eh->e_machine) && eh->e_ident[EI_VERSION] == EV_CURRENT &&
           eh->e_version == EV_CURRENT && eh->e_ehsize == sizeof(typename E::Ehdr) &&
           eh->e_phentsize == sizeof(typename E::Phdr) && eh->e_phnum != 0;
}

// Walks the notes of one segment (memsz bytes at `notes`) up to a note
// with an empty name: the bytes they take.
unsigned long long walk_notes(const char *notes, unsigned long long memsz)
{
    unsigned long long real_sz = 0;
    while (real_sz + sizeof(note_header) <= memsz) {
        note_header n;
        memcpy(&n, notes + real_sz, sizeof(n));
        if (n.n_namesz == 0)
            break;
        unsigned long long sz = sizeof(note_header) + round4(n.n_namesz) + round4(n.n_descsz);
        if (real_sz + sz > memsz) {
            printk(KERN_WARNING "Warning: Exceeded p_memsz, dropping PT_NOTE entry n_namesz=0x%x, n_descsz=0x%x\n",
                   n.n_namesz, n.n_descsz);
            break;
        }
        real_sz += sz;
    }
    return real_sz;
}

// Sets every note header's sizes to its walked size; the total.
template <typename E>
int update_note_sizes(char *elfptr, const struct vmcore_hooks *hooks, unsigned long long *total, int *nr_ptnote)
{
    auto *eh = reinterpret_cast<typename E::Ehdr *>(elfptr);
    auto *ph = reinterpret_cast<typename E::Phdr *>(elfptr + sizeof(typename E::Ehdr));
    *total = 0;
    *nr_ptnote = 0;
    for (unsigned i = 0; i < eh->e_phnum; i++, ph++) {
        if (ph->p_type != PT_NOTE)
            continue;
        unsigned long long memsz = ph->p_memsz;
        char *notes = static_cast<char *>(kmalloc(memsz ? memsz : 1, GFP_KERNEL_CTX));
        if (!notes)
            return -ENOMEM;
        unsigned long long pos = ph->p_offset;
        ssize_t rc = hooks->read_notes(notes, memsz, &pos);
        if (rc < 0) {
            kfree(notes);
            return static_cast<int>(rc);
        }
        unsigned long long real_sz = walk_notes(notes, memsz);
        kfree(notes);
        if (real_sz == 0)
            printk(KERN_WARNING "Warning: Zero PT_NOTE entries found\n");
        ph->p_memsz = real_sz;
        *total += real_sz;
        (*nr_ptnote)++;
    }
    return 0;
}

// Copies every segment's notes back to back into `notes_buf`.
template <typename E> int copy_notes(char *notes_buf, char *elfptr, const struct vmcore_hooks *hooks)
{
    auto *eh = reinterpret_cast<typename E::Ehdr *>(elfptr);
    auto *ph = reinterpret_cast<typename E::Phdr *>(elfptr + sizeof(typename E::Ehdr));
    for (unsigned i = 0; i < eh->e_phnum; i++, ph++) {
        if (ph->p_type != PT_NOTE)
            continue;
        unsigned long long pos = ph->p_offset;
        ssize_t rc = hooks->read_notes(notes_buf, ph->p_memsz, &pos);
        if (rc < 0)
            return static_cast<int>(rc);
        notes_buf += ph->p_memsz;
    }
    return 0;
}

// One note header for all notes in place of the old ones, first in the
// table, the other headers after it in their order; the freed tail is
// zeroed and the header area rounded up to whole pages.
template <typename E> int merge_note_headers(char *elfptr, size_t *elfsz, unsigned long long notes_total)
{
    using Ehdr = typename E::Ehdr;
    using Phdr = typename E::Phdr;
    auto *eh = reinterpret_cast<Ehdr *>(elfptr);
    auto *table = reinterpret_cast<Phdr *>(elfptr + sizeof(Ehdr));
    unsigned nr = eh->e_phnum, kept = 0;

    auto *old = static_cast<Phdr *>(kmalloc(nr * sizeof(Phdr), GFP_KERNEL_CTX));
    if (!old)
        return -ENOMEM;
    memcpy(old, table, nr * sizeof(Phdr));
    for (unsigned i = 0; i < nr; i++) {
        if (old[i].p_type != PT_NOTE)
            memcpy(&table[1 + kept++], &old[i], sizeof(Phdr));
    }
    kfree(old);

    size_t new_sz = sizeof(Ehdr) + (1 + kept) * sizeof(Phdr);
    Phdr note = {};
    note.p_type = PT_NOTE;
    note.p_offset = round_up_page(new_sz);
    note.p_filesz = note.p_memsz = notes_total;
    memcpy(&table[0], &note, sizeof(note));

    if (new_sz < *elfsz)
        memset(elfptr + new_sz, 0, *elfsz - new_sz);
    eh->e_phnum = static_cast<Elf32_Half>(1 + kept);
    *elfsz = round_up_page(new_sz);
    return 0;
}

// Each load segment becomes a page-aligned chunk; its header's offset
// moves to where the chunk lies in the file.  The file size.
template <typename E>
int layout_chunks(char *elfptr, size_t elfsz, size_t notes_sz, struct list_head *vc_list,
                  unsigned long long *file_size)
{
    using Ehdr = typename E::Ehdr;
    using Phdr = typename E::Phdr;
    auto *eh = reinterpret_cast<Ehdr *>(elfptr);
    auto *ph = reinterpret_cast<Phdr *>(elfptr + sizeof(Ehdr));
    unsigned long long vmcore_off = elfsz + notes_sz;

    for (unsigned i = 0; i < eh->e_phnum; i++, ph++) {
        if (ph->p_type != PT_LOAD)
            continue;
        unsigned long long paddr = ph->p_offset;
        unsigned long long start = round_down_page(paddr);
        unsigned long long end = round_up_page(paddr + ph->p_memsz);
        auto *m = static_cast<struct vmcore *>(kzalloc(sizeof(struct vmcore), GFP_KERNEL_CTX));
        if (!m)
            return -ENOMEM;
        m->paddr = start;
        m->size = end - start;
        list_add_tail(&m->list, vc_list);
        ph->p_offset = vmcore_off + (paddr - start);
        vmcore_off += m->size;
    }

    unsigned long long off = elfsz + notes_sz;
    struct vmcore *m;
    list_for_each_entry(m, vc_list, list) {
        m->offset = static_cast<long long>(off);
        off += m->size;
    }
    *file_size = off;
    return 0;
}

void free_chunks(struct list_head *vc_list)
{
    while (!list_empty(vc_list)) {
        struct vmcore *m = list_first_entry(vc_list, struct vmcore, list);
        list_del(&m->list);
        kfree(m);
    }
}

template <typename E>
int parse_class(unsigned long long addr, const struct vmcore_hooks *hooks, struct vmcore_layout *out)
{
    using Ehdr = typename E::Ehdr;
    using Phdr = typename E::Phdr;
    Ehdr ehdr;
    unsigned long long pos = addr;
    ssize_t rc = hooks->read_hdr(reinterpret_cast<char *>(&ehdr), sizeof(ehdr), &pos);
    if (rc < 0)
        return static_cast<int>(rc);
    if (!header_sane<E>(&ehdr)) {
        printk(KERN_WARNING "Warning: Core image elf header is not sane\n");
        return -EINVAL;
    }

    // The header and its table as read, in a page allocation with room
    // for the one note header a table without notes gains.
    size_t elfsz = sizeof(Ehdr) + static_cast<size_t>(ehdr.e_phnum) * sizeof(Phdr);
    size_t alloc_sz = round_up_page(elfsz + sizeof(Phdr));
    char *buf = static_cast<char *>(hooks->alloc_hdr(alloc_sz));
    if (!buf)
        return -ENOMEM;
    pos = addr;
    rc = hooks->read_hdr(buf, elfsz, &pos);
    if (rc < 0) {
        hooks->free_hdr(buf, alloc_sz);
        return static_cast<int>(rc);
    }

    unsigned long long total;
    int nr_ptnote;
    int err = update_note_sizes<E>(buf, hooks, &total, &nr_ptnote);
    size_t notes_sz = round_up_page(total);
    char *notes = nullptr;
    if (!err) {
        notes = static_cast<char *>(hooks->alloc_notes(notes_sz ? notes_sz : kPage));
        if (!notes)
            err = -ENOMEM;
    }
    if (!err)
        err = copy_notes<E>(notes, buf, hooks);
    if (!err)
        err = merge_note_headers<E>(buf, &elfsz, total);
    if (!err)
        err = layout_chunks<E>(buf, elfsz, notes_sz, out->vc_list, &out->vmcore_size);
    if (err) {
        free_chunks(out->vc_list);
        if (notes)
            hooks->free_notes(notes);
        hooks->free_hdr(buf, alloc_sz);
        return err;
    }
    out->elfcorebuf = buf;
    out->elfcorebuf_sz = elfsz;
    out->elfcorebuf_sz_orig = alloc_sz;
    out->elfnotes_buf = notes;
    out->elfnotes_sz = notes_sz;
    return 0;
}

} // namespace

int vmcore_parse_headers(unsigned long long addr, const struct vmcore_hooks *hooks, struct vmcore_layout *out)
{
    unsigned char ident[EI_NIDENT];
    unsigned long long pos = addr;
    ssize_t rc = hooks->read_hdr(reinterpret_cast<char *>(ident), sizeof(ident), &pos);
    if (rc < 0)
        return static_cast<int>(rc);
    if (memcmp(ident, ELFMAG, SELFMAG) != 0) {
        printk(KERN_WARNING "Warning: Core image elf header not found\n");
        return -EINVAL;
    }
    if (ident[EI_CLASS] == ELFCLASS64)
        return parse_class<Elf64>(addr, hooks, out);
    if (ident[EI_CLASS] == ELFCLASS32)
        return parse_class<Elf32>(addr, hooks, out);
    printk(KERN_WARNING "Warning: Core image elf header is not sane\n");
    return -EINVAL;
}

void vmcore_free_layout(const struct vmcore_hooks *hooks, struct vmcore_layout *layout)
{
    free_chunks(layout->vc_list);
    if (layout->elfnotes_buf)
        hooks->free_notes(layout->elfnotes_buf);
    if (layout->elfcorebuf)
        hooks->free_hdr(layout->elfcorebuf, layout->elfcorebuf_sz_orig);
    layout->elfnotes_buf = nullptr;
    layout->elfcorebuf = nullptr;
}
