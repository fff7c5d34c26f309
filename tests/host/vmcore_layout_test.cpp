// The dump-capture set-up on fabricated old memory: which core headers are
// refused, how note segments merge into one (a note running past its
// segment, a segment without notes), and the chunks load segments become,
// in both ELF classes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tovix/crash_dump.h>
#include <tovix/string.h>
#include <tovix/errno.h>
#include <uapi/tovix/elf.h>

#include "support/host_support.h"

namespace {

// Old memory: a flat byte array; addresses are indexes.
std::vector<unsigned char> oldmem;
int hdr_allocs, note_allocs;
bool fail_notes_alloc;

ssize_t read_old(char *buf, size_t count, unsigned long long *ppos)
{
    if (*ppos + count > oldmem.size())
        return -EFAULT;
    memcpy(buf, oldmem.data() + *ppos, count);
    *ppos += count;
    return static_cast<ssize_t>(count);
}

void *alloc_hdr(size_t size)
{
    hdr_allocs++;
    EXPECT_EQ(size % 4096, 0u);
    return calloc(1, size);
}
void free_hdr(void *p, size_t)
{
    hdr_allocs--;
    free(p);
}
void *alloc_notes(size_t size)
{
    if (fail_notes_alloc)
        return nullptr;
    note_allocs++;
    EXPECT_EQ(size % 4096, 0u);
    return calloc(1, size);
}
void free_notes(void *p)
{
    note_allocs--;
    free(p);
}

const vmcore_hooks hooks = {read_old, read_old, alloc_hdr, free_hdr, alloc_notes, free_notes};

void put(unsigned long long at, const void *p, size_t n)
{
    if (oldmem.size() < at + n)
        oldmem.resize(at + n);
    memcpy(oldmem.data() + at, p, n);
}

// A note with a name and `desc` bytes of descriptor; its bytes in a file.
std::vector<unsigned char> note(const char *name, unsigned type, unsigned desc, unsigned namesz = 0)
{
    unsigned nsz = namesz ? namesz : static_cast<unsigned>(strlen(name) + 1);
    unsigned hdr[3] = {nsz, desc, type};
    std::vector<unsigned char> v(12 + ((strlen(name) + 1 + 3) & ~3u) + ((desc + 3) & ~3u), 0);
    memcpy(v.data(), hdr, 12);
    memcpy(v.data() + 12, name, strlen(name) + 1);
    for (unsigned i = 0; i < desc && 12 + ((strlen(name) + 4) & ~3u) + i < v.size(); i++)
        v[12 + ((strlen(name) + 4) & ~3u) + i] = static_cast<unsigned char>(0xa0 + i);
    return v;
}

struct Seg {
    unsigned type;
    unsigned long long offset, memsz;
};

template <typename Ehdr, typename Phdr>
void put_core(unsigned long long at, unsigned char cls, unsigned machine, const std::vector<Seg> &segs)
{
    Ehdr eh{};
    memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = cls;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_CORE;
    eh.e_machine = static_cast<decltype(eh.e_machine)>(machine);
    eh.e_version = EV_CURRENT;
    eh.e_phoff = sizeof(Ehdr);
    eh.e_ehsize = sizeof(Ehdr);
    eh.e_phentsize = sizeof(Phdr);
    eh.e_phnum = static_cast<decltype(eh.e_phnum)>(segs.size());
    put(at, &eh, sizeof(eh));
    for (size_t i = 0; i < segs.size(); i++) {
        Phdr ph{};
        ph.p_type = segs[i].type;
        ph.p_offset = static_cast<decltype(ph.p_offset)>(segs[i].offset);
        ph.p_paddr = static_cast<decltype(ph.p_paddr)>(segs[i].offset);
        ph.p_filesz = ph.p_memsz = static_cast<decltype(ph.p_memsz)>(segs[i].memsz);
        put(at + sizeof(Ehdr) + i * sizeof(Phdr), &ph, sizeof(ph));
    }
}

class VmcoreLayout : public ::testing::Test {
protected:
    void SetUp() override
    {
        oldmem.assign(0x10000, 0);
        hdr_allocs = note_allocs = 0;
        fail_notes_alloc = false;
        INIT_LIST_HEAD(&chunks);
        layout = {};
        layout.vc_list = &chunks;
        host_printk_log().clear();
    }
    void TearDown() override
    {
        vmcore_free_layout(&hooks, &layout);
        EXPECT_EQ(hdr_allocs, 0);
        EXPECT_EQ(note_allocs, 0);
        EXPECT_TRUE(list_empty(&chunks));
    }
    list_head chunks;
    vmcore_layout layout;
};

constexpr unsigned long long kHdr = 0x8000;

TEST_F(VmcoreLayout, RefusesHeadersThatAreNotSaneCores)
{
    struct Row {
        const char *what;
        int field; // which byte or field to spoil
        const char *message;
    };
    enum { NONE, MAGIC, CLASS, TYPE, MACHINE, IDENT_VERSION, VERSION, EHSIZE, PHENTSIZE, PHNUM, MACHINE_64_IN_32 };
    const Row rows[] = {
        {"no magic", MAGIC, "Warning: Core image elf header not found\n"},
        {"class 3", CLASS, "Warning: Core image elf header is not sane\n"},
        {"not a core", TYPE, "Warning: Core image elf header is not sane\n"},
        {"machine 40", MACHINE, "Warning: Core image elf header is not sane\n"},
        {"ident version 2", IDENT_VERSION, "Warning: Core image elf header is not sane\n"},
        {"version 0", VERSION, "Warning: Core image elf header is not sane\n"},
        {"header size 52 in class 2", EHSIZE, "Warning: Core image elf header is not sane\n"},
        {"entry size 32 in class 2", PHENTSIZE, "Warning: Core image elf header is not sane\n"},
        {"no program headers", PHNUM, "Warning: Core image elf header is not sane\n"},
        {"x86-64 machine in class 1", MACHINE_64_IN_32, "Warning: Core image elf header is not sane\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        if (r.field == MACHINE_64_IN_32) {
            put_core<Elf32_Ehdr, Elf32_Phdr>(kHdr, ELFCLASS32, EM_X86_64, {{PT_LOAD, 0x1000, 0x1000}});
        } else {
            put_core<Elf64_Ehdr, Elf64_Phdr>(kHdr, ELFCLASS64, EM_X86_64, {{PT_LOAD, 0x1000, 0x1000}});
            Elf64_Ehdr eh;
            memcpy(&eh, oldmem.data() + kHdr, sizeof(eh));
            switch (r.field) {
            case MAGIC: eh.e_ident[1] = 'e'; break;
            case CLASS: eh.e_ident[EI_CLASS] = 3; break;
            case TYPE: eh.e_type = ET_EXEC; break;
            case MACHINE: eh.e_machine = 40; break;
            case IDENT_VERSION: eh.e_ident[EI_VERSION] = 2; break;
            case VERSION: eh.e_version = 0; break;
            case EHSIZE: eh.e_ehsize = 52; break;
            case PHENTSIZE: eh.e_phentsize = 32; break;
            case PHNUM: eh.e_phnum = 0; break;
            }
            put(kHdr, &eh, sizeof(eh));
        }
        EXPECT_EQ(vmcore_parse_headers(kHdr, &hooks, &layout), -EINVAL);
        EXPECT_EQ(host_printk_log().find(r.message) != std::string::npos, true) << host_printk_log();
        EXPECT_EQ(hdr_allocs, 0);
        EXPECT_TRUE(list_empty(&chunks));
    }
    // The machines each class accepts.
    const struct {
        unsigned char cls;
        unsigned machine;
    } good[] = {{ELFCLASS64, EM_386}, {ELFCLASS64, EM_486}, {ELFCLASS64, EM_X86_64}, {ELFCLASS32, EM_386},
                {ELFCLASS32, EM_486}};
    for (auto &g : good) {
        SCOPED_TRACE(g.machine);
        SetUp();
        if (g.cls == ELFCLASS64)
            put_core<Elf64_Ehdr, Elf64_Phdr>(kHdr, g.cls, g.machine, {{PT_LOAD, 0x1000, 0x1000}});
        else
            put_core<Elf32_Ehdr, Elf32_Phdr>(kHdr, g.cls, g.machine, {{PT_LOAD, 0x1000, 0x1000}});
        EXPECT_EQ(vmcore_parse_headers(kHdr, &hooks, &layout), 0);
        vmcore_free_layout(&hooks, &layout);
    }
}

// Two note segments after a load, as a capture tool would not order them:
// the merged header comes first, the notes back to back, the walk of each
// segment stopping at an empty name or at a note that would run past it.
TEST_F(VmcoreLayout, NoteSegmentsMergeIntoOne)
{
    auto a1 = note("CORE", 1, 144), a2 = note("CORE", 3, 10), b1 = note("VMCOREINFO", 0, 7);
    std::vector<unsigned char> segA = a1;
    segA.insert(segA.end(), a2.begin(), a2.end());
    size_t walkedA = segA.size();
    segA.resize(walkedA + 40, 0); // an empty name ends the walk
    std::vector<unsigned char> segB = b1;
    size_t walkedB = segB.size();
    auto overrun = note("BIG", 5, 64);
    segB.insert(segB.end(), overrun.begin(), overrun.begin() + 30); // runs past the segment
    put(0x2000, segA.data(), segA.size());
    put(0x3000, segB.data(), segB.size());
    put_core<Elf64_Ehdr, Elf64_Phdr>(kHdr, ELFCLASS64, EM_X86_64,
                                     {{PT_LOAD, 0x1000, 0x800}, {PT_NOTE, 0x2000, segA.size()},
                                      {PT_NOTE, 0x3000, segB.size()}});

    ASSERT_EQ(vmcore_parse_headers(kHdr, &hooks, &layout), 0);
    EXPECT_NE(host_printk_log().find("Warning: Exceeded p_memsz, dropping PT_NOTE entry n_namesz=0x4, "
                                     "n_descsz=0x40\n"),
              std::string::npos)
        << host_printk_log();

    auto *eh = reinterpret_cast<Elf64_Ehdr *>(layout.elfcorebuf);
    auto *ph = reinterpret_cast<Elf64_Phdr *>(layout.elfcorebuf + sizeof(Elf64_Ehdr));
    ASSERT_EQ(eh->e_phnum, 2);
    EXPECT_EQ(layout.elfcorebuf_sz, 4096u);
    EXPECT_EQ(ph[0].p_type, (unsigned)PT_NOTE);
    EXPECT_EQ(ph[0].p_offset, 4096u);
    EXPECT_EQ(ph[0].p_filesz, walkedA + walkedB);
    EXPECT_EQ(ph[0].p_memsz, walkedA + walkedB);
    EXPECT_EQ(ph[0].p_align, 0u);
    EXPECT_EQ(ph[0].p_flags, 0u);
    EXPECT_EQ(ph[1].p_type, (unsigned)PT_LOAD);
    // The table's old tail is zero.
    for (size_t i = sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Phdr); i < layout.elfcorebuf_sz; i++)
        ASSERT_EQ(layout.elfcorebuf[i], 0) << i;
    EXPECT_EQ(layout.elfnotes_sz, 4096u);
    EXPECT_EQ(memcmp(layout.elfnotes_buf, segA.data(), walkedA), 0);
    EXPECT_EQ(memcmp(layout.elfnotes_buf + walkedA, segB.data(), walkedB), 0);
    EXPECT_EQ(layout.elfnotes_buf[walkedA + walkedB], 0);
}

TEST_F(VmcoreLayout, SegmentWithoutNotesIsReported)
{
    put_core<Elf32_Ehdr, Elf32_Phdr>(kHdr, ELFCLASS32, EM_386, {{PT_NOTE, 0x2000, 64}, {PT_LOAD, 0x1000, 0x1000}});
    ASSERT_EQ(vmcore_parse_headers(kHdr, &hooks, &layout), 0);
    EXPECT_NE(host_printk_log().find("Warning: Zero PT_NOTE entries found\n"), std::string::npos);
    auto *ph = reinterpret_cast<Elf32_Phdr *>(layout.elfcorebuf + sizeof(Elf32_Ehdr));
    EXPECT_EQ(ph[0].p_type, (unsigned)PT_NOTE);
    EXPECT_EQ(ph[0].p_filesz, 0u);
    // File: the header page, no note bytes, then the chunk.
    EXPECT_EQ(layout.elfnotes_sz, 0u);
    EXPECT_EQ(layout.vmcore_size, 4096u + 4096u);
}

// Chunks: each load rounded out to pages, laid one after another past the
// header and notes; the headers' offsets point into them.
TEST_F(VmcoreLayout, LoadSegmentsBecomeChunks)
{
    auto n = note("CORE", 1, 144);
    put(0x2000, n.data(), n.size());
    struct Row {
        unsigned long long offset, memsz; // as the old header says
        unsigned long long paddr, size;   // of the chunk
    };
    const Row rows[] = {
        {0x100000, 0x3000, 0x100000, 0x3000},
        {0x205800, 0x1000, 0x205000, 0x2000}, // crosses a page: two pages
        {0x300010, 0x10, 0x300000, 0x1000},
        {0x400000, 0, 0x400000, 0},           // empty: an empty chunk
    };
    for (int cls : {ELFCLASS32, ELFCLASS64}) {
        SCOPED_TRACE(cls);
        SetUp();
        put(0x2000, n.data(), n.size());
        std::vector<Seg> segs = {{PT_NOTE, 0x2000, n.size()}};
        for (auto &r : rows)
            segs.push_back({PT_LOAD, r.offset, r.memsz});
        if (cls == ELFCLASS64)
            put_core<Elf64_Ehdr, Elf64_Phdr>(kHdr, ELFCLASS64, EM_X86_64, segs);
        else
            put_core<Elf32_Ehdr, Elf32_Phdr>(kHdr, ELFCLASS32, EM_386, segs);
        ASSERT_EQ(vmcore_parse_headers(kHdr, &hooks, &layout), 0);

        unsigned long long off = layout.elfcorebuf_sz + layout.elfnotes_sz;
        EXPECT_EQ(off, 8192u);
        size_t i = 0;
        vmcore *m;
        list_for_each_entry(m, &chunks, list) {
            ASSERT_LT(i, std::size(rows));
            EXPECT_EQ(m->paddr, rows[i].paddr) << i;
            EXPECT_EQ(m->size, rows[i].size) << i;
            EXPECT_EQ(static_cast<unsigned long long>(m->offset), off) << i;
            unsigned long long p_offset;
            if (cls == ELFCLASS64)
                p_offset = reinterpret_cast<Elf64_Phdr *>(layout.elfcorebuf + sizeof(Elf64_Ehdr))[1 + i].p_offset;
            else
                p_offset = reinterpret_cast<Elf32_Phdr *>(layout.elfcorebuf + sizeof(Elf32_Ehdr))[1 + i].p_offset;
            EXPECT_EQ(p_offset, off + rows[i].offset - rows[i].paddr) << i;
            off += m->size;
            i++;
        }
        EXPECT_EQ(i, std::size(rows));
        EXPECT_EQ(layout.vmcore_size, off);
        vmcore_free_layout(&hooks, &layout);
    }
}

TEST_F(VmcoreLayout, FailureLeavesNothingAllocated)
{
    auto n = note("CORE", 1, 144);
    put(0x2000, n.data(), n.size());
    put_core<Elf64_Ehdr, Elf64_Phdr>(kHdr, ELFCLASS64, EM_X86_64, {{PT_NOTE, 0x2000, n.size()}, {PT_LOAD, 0, 4096}});
    fail_notes_alloc = true;
    EXPECT_EQ(vmcore_parse_headers(kHdr, &hooks, &layout), -ENOMEM);
    EXPECT_EQ(hdr_allocs, 0);
    // A note segment outside old memory: the read's error.
    SetUp();
    put_core<Elf64_Ehdr, Elf64_Phdr>(kHdr, ELFCLASS64, EM_X86_64, {{PT_NOTE, 0x20000, 64}});
    EXPECT_EQ(vmcore_parse_headers(kHdr, &hooks, &layout), -EFAULT);
    EXPECT_EQ(hdr_allocs, 0);
}

} // namespace
