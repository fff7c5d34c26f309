// /proc/kcore's header area for a list of ranges: the sizes, the ELF and
// program headers a debugger reads, and the three notes with the command
// line cut to 79 characters.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <tovix/kcore.h>
#include <tovix/string.h>
#include <uapi/tovix/elf.h>

namespace {

struct Range {
    unsigned long addr;
    size_t size;
    int type;
};

struct Fixture {
    std::vector<kcore_list> records;
    list_head head;
    explicit Fixture(const std::vector<Range> &ranges) : records(ranges.size())
    {
        INIT_LIST_HEAD(&head);
        for (size_t i = 0; i < ranges.size(); i++) {
            records[i].addr = ranges[i].addr;
            records[i].size = ranges[i].size;
            records[i].type = ranges[i].type;
            list_add_tail(&records[i].list, &head);
        }
    }
};

unsigned u32_at(const std::vector<char> &b, size_t off)
{
    unsigned v;
    memcpy(&v, b.data() + off, 4);
    return v;
}

TEST(KcoreLayout, SizesFollowTheRanges)
{
    struct Row {
        std::vector<Range> ranges;
        size_t task;
        int nphdr;
        size_t buflen, file;
    };
    // Header: 52 + 32 * (nphdr + 2) + 60 + 144 + 124 + task, whole pages.
    const Row rows[] = {
        {{}, 1360, 1, 4096, 4096},
        {{{0xC0000000, 0x7000000, KCORE_RAM}}, 1360, 2, 4096, 4096 + 0x7000000},
        {{{0xC8000000, 0x100000, KCORE_VMALLOC}, {0xC0000000, 0x1000, KCORE_RAM}}, 1360, 3, 4096,
         4096 + 0x8100000},
        // 52 + 32 * 6 + 60 + 268 + 3524 = 4096 exactly, one byte more is two pages.
        {{{0xC0000000, 0x1000, KCORE_RAM}, {0xC0000000, 0x1000, KCORE_RAM}, {0xC0000000, 0x1000, KCORE_RAM}},
         3524, 4, 4096, 8192},
        {{{0xC0000000, 0x1000, KCORE_RAM}, {0xC0000000, 0x1000, KCORE_RAM}, {0xC0000000, 0x1000, KCORE_RAM}},
         3525, 4, 8192, 12288},
    };
    for (const Row &r : rows) {
        Fixture f(r.ranges);
        int nphdr = -1;
        size_t buflen = 0;
        EXPECT_EQ(get_kcore_size(&f.head, &nphdr, &buflen, r.task), r.file);
        EXPECT_EQ(nphdr, r.nphdr);
        EXPECT_EQ(buflen, r.buflen);
        EXPECT_EQ(kcore_header_size(nphdr, r.task), r.buflen);
    }
}

TEST(KcoreLayout, HeaderNotesAndLoads)
{
    Fixture f({{0xF8000000, 0x7000000, KCORE_VMALLOC}, {0xC0000000, 0x37000000, KCORE_RAM}});
    char task[1360];
    for (size_t i = 0; i < sizeof(task); i++)
        task[i] = static_cast<char>(i * 7);
    std::string cmdline(100, 'x');
    cmdline[0] = 'c';
    int nphdr;
    size_t buflen;
    get_kcore_size(&f.head, &nphdr, &buflen, sizeof(task));
    std::vector<char> buf(buflen, 0);
    elf_kcore_store_hdr(buf.data(), nphdr, buflen, &f.head, cmdline.c_str(), task, sizeof(task));

    Elf32_Ehdr eh;
    memcpy(&eh, buf.data(), sizeof(eh));
    EXPECT_EQ(memcmp(eh.e_ident, "\177ELF\1\1\1\0\0\0\0\0\0\0\0\0", 16), 0);
    EXPECT_EQ(eh.e_type, ET_CORE);
    EXPECT_EQ(eh.e_machine, EM_386);
    EXPECT_EQ(eh.e_version, 1u);
    EXPECT_EQ(eh.e_entry, 0u);
    EXPECT_EQ(eh.e_phoff, 52u);
    EXPECT_EQ(eh.e_shoff, 0u);
    EXPECT_EQ(eh.e_ehsize, 52);
    EXPECT_EQ(eh.e_phentsize, 32);
    EXPECT_EQ(eh.e_phnum, 3);
    EXPECT_EQ(eh.e_shnum, 0);

    Elf32_Phdr ph[3];
    memcpy(ph, buf.data() + 52, sizeof(ph));
    EXPECT_EQ(ph[0].p_type, (unsigned)PT_NOTE);
    EXPECT_EQ(ph[0].p_offset, 52u + 3 * 32);
    EXPECT_EQ(ph[0].p_vaddr, 0u);
    EXPECT_EQ(ph[0].p_filesz, 3u * 20 + 144 + 124 + 1360);
    EXPECT_EQ(ph[0].p_align, 0u);
    // Loads in list order, data at address - 0xC0000000 past the header.
    const struct {
        unsigned vaddr, size;
    } loads[] = {{0xF8000000, 0x7000000}, {0xC0000000, 0x37000000}};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ph[1 + i].p_type, (unsigned)PT_LOAD);
        EXPECT_EQ(ph[1 + i].p_flags, (unsigned)(PF_R | PF_W | PF_X));
        EXPECT_EQ(ph[1 + i].p_vaddr, loads[i].vaddr);
        EXPECT_EQ(ph[1 + i].p_offset, loads[i].vaddr - 0xC0000000u + buflen);
        EXPECT_EQ(ph[1 + i].p_paddr, 0u);
        EXPECT_EQ(ph[1 + i].p_filesz, loads[i].size);
        EXPECT_EQ(ph[1 + i].p_memsz, loads[i].size);
        EXPECT_EQ(ph[1 + i].p_align, 4096u);
    }

    const struct {
        unsigned type, size;
    } notes[] = {{1, 144}, {3, 124}, {4, 1360}};
    size_t off = ph[0].p_offset;
    size_t psinfo = 0, taskoff = 0;
    for (auto &n : notes) {
        SCOPED_TRACE(n.type);
        EXPECT_EQ(u32_at(buf, off), 5u);
        EXPECT_EQ(u32_at(buf, off + 4), n.size);
        EXPECT_EQ(u32_at(buf, off + 8), n.type);
        EXPECT_EQ(memcmp(buf.data() + off + 12, "CORE\0\0\0", 8), 0);
        if (n.type == 3)
            psinfo = off + 20;
        if (n.type == 4)
            taskoff = off + 20;
        off += 20 + n.size;
    }
    EXPECT_EQ(off, ph[0].p_offset + ph[0].p_filesz);
    // The status is all zero.
    for (size_t i = ph[0].p_offset + 20; i < ph[0].p_offset + 20 + 144; i++)
        ASSERT_EQ(buf[i], 0) << i;
    // Summary: state 0, letter R, name, 79 characters of the command line.
    EXPECT_EQ(buf[psinfo], 0);
    EXPECT_EQ(buf[psinfo + 1], 'R');
    EXPECT_STREQ(buf.data() + psinfo + 28, "vmtovix");
    EXPECT_EQ(std::string(buf.data() + psinfo + 44), cmdline.substr(0, 79));
    EXPECT_EQ(memcmp(buf.data() + taskoff, task, sizeof(task)), 0);
    // Nothing after the notes.
    for (size_t i = off; i < buflen; i++)
        ASSERT_EQ(buf[i], 0) << i;
}

} // namespace
