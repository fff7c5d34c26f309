// What the ELF loader refuses before it maps anything: malformed file
// headers (for a program, an interpreter and a uselib library), interpreter
// path sizes, segments that reach into the kernel, and the span that a
// position-independent program reserves.
#include <gtest/gtest.h>

#include <tovix/elf.h>
#include <tovix/errno.h>

namespace {

Elf32_Ehdr good_header(Elf32_Half type = ET_EXEC)
{
    Elf32_Ehdr h{};
    h.e_ident[EI_MAG0] = ELFMAG0;
    h.e_ident[EI_MAG1] = ELFMAG1;
    h.e_ident[EI_MAG2] = ELFMAG2;
    h.e_ident[EI_MAG3] = ELFMAG3;
    h.e_type = type;
    h.e_machine = EM_386;
    h.e_phentsize = sizeof(Elf32_Phdr);
    h.e_phnum = 2;
    h.e_phoff = sizeof(Elf32_Ehdr);
    return h;
}

struct header_case {
    const char *what;
    void (*spoil)(Elf32_Ehdr &h);
    int program; // elf_check_program
    int interp;  // elf_check_interp (magic and machine already passed)
    int library; // elf_check_library
};

TEST(ElfCheck, Headers)
{
    const header_case cases[] = {
        {"good ET_EXEC", [](Elf32_Ehdr &) {}, 0, 0, 0},
        {"good ET_DYN", [](Elf32_Ehdr &h) { h.e_type = ET_DYN; }, 0, 0, -ENOEXEC},
        {"i486", [](Elf32_Ehdr &h) { h.e_machine = EM_486; }, 0, 0, 0},
        // Class, data encoding, version and flags are not looked at.
        {"other class byte", [](Elf32_Ehdr &h) { h.e_ident[4] = 2; }, 0, 0, 0},
        {"first magic byte", [](Elf32_Ehdr &h) { h.e_ident[EI_MAG0] = 0x7e; }, -ENOEXEC, 0, -ENOEXEC},
        {"last magic byte", [](Elf32_Ehdr &h) { h.e_ident[EI_MAG3] = 'f'; }, -ENOEXEC, 0, -ENOEXEC},
        {"relocatable", [](Elf32_Ehdr &h) { h.e_type = ET_REL; }, -ENOEXEC, -1, -ENOEXEC},
        {"core", [](Elf32_Ehdr &h) { h.e_type = ET_CORE; }, -ENOEXEC, -1, -ENOEXEC},
        {"x86-64 machine", [](Elf32_Ehdr &h) { h.e_machine = 62; }, -ENOEXEC, -1, -ENOEXEC},
        {"64-bit header entry", [](Elf32_Ehdr &h) { h.e_phentsize = 56; }, -ENOEXEC, -1, 0},
        {"no header entry size", [](Elf32_Ehdr &h) { h.e_phentsize = 0; }, -ENOEXEC, -1, 0},
        {"no headers", [](Elf32_Ehdr &h) { h.e_phnum = 0; }, -ENOEXEC, -1, 0},
        {"one header", [](Elf32_Ehdr &h) { h.e_phnum = 1; }, 0, 0, 0},
        {"two headers", [](Elf32_Ehdr &h) { h.e_phnum = 2; }, 0, 0, 0},
        // An interpreter's table fits in one page: 128 entries.
        {"128 headers", [](Elf32_Ehdr &h) { h.e_phnum = 128; }, 0, 0, -ENOEXEC},
        {"129 headers", [](Elf32_Ehdr &h) { h.e_phnum = 129; }, 0, -1, -ENOEXEC},
        {"2048 headers", [](Elf32_Ehdr &h) { h.e_phnum = 2048; }, 0, -1, -ENOEXEC},
        {"2049 headers", [](Elf32_Ehdr &h) { h.e_phnum = 2049; }, -ENOEXEC, -1, -ENOEXEC},
        {"0xffff headers", [](Elf32_Ehdr &h) { h.e_phnum = 0xffff; }, -ENOEXEC, -1, -ENOEXEC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Elf32_Ehdr h = good_header();
        c.spoil(h);
        EXPECT_EQ(elf_check_program(&h), c.program);
        EXPECT_EQ(elf_check_library(&h), c.library);
        if (elf_has_magic(&h)) {
            EXPECT_EQ(elf_check_interp(&h), c.interp);
        }
    }
}

TEST(ElfCheck, InterpreterPathSize)
{
    EXPECT_FALSE(elf_interp_size_ok(0));
    EXPECT_FALSE(elf_interp_size_ok(1));
    EXPECT_TRUE(elf_interp_size_ok(2));
    EXPECT_TRUE(elf_interp_size_ok(4096));
    EXPECT_FALSE(elf_interp_size_ok(4097));
    EXPECT_FALSE(elf_interp_size_ok(0xffffffffu));
}

Elf32_Phdr load(Elf32_Addr vaddr, Elf32_Word filesz, Elf32_Word memsz, Elf32_Word type = PT_LOAD)
{
    Elf32_Phdr p{};
    p.p_type = type;
    p.p_vaddr = vaddr;
    p.p_filesz = filesz;
    p.p_memsz = memsz;
    p.p_flags = PF_R;
    return p;
}

TEST(ElfCheck, SegmentBounds)
{
    struct {
        const char *what;
        Elf32_Phdr p;
        bool ok;
    } cases[] = {
        {"ordinary", load(0x08048000, 0x1000, 0x2000), true},
        {"no file data", load(0x08049000, 0, 0x1000), true},
        {"ends at the kernel", load(0xbffff000, 0x1000, 0x1000), true},
        {"file data beyond memory", load(0x08048000, 0x2000, 0x1000), false},
        {"starts in the kernel", load(0xc0000000, 0, 0x1000), false},
        {"ends in the kernel", load(0xbffff000, 0x1000, 0x1001), false},
        {"larger than user space", load(0, 0, 0xc0000001), false},
        // vaddr + memsz wraps around to a small number.
        {"wraps", load(0xbfff0000, 0, 0xffff0000), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(elf_segment_ok(&c.p), c.ok);
    }
}

TEST(ElfCheck, TotalMappingSize)
{
    // From the page start of the lowest PT_LOAD to the end of the highest.
    const Elf32_Phdr pie[] = {
        load(0, 0, 0, PT_INTERP),
        load(0x0034, 0x1000, 0x1000),
        load(0x2f00, 0x100, 0x5000),
        load(0, 0, 0, PT_GNU_STACK),
    };
    EXPECT_EQ(elf_total_mapping_size(pie, 4), 0x7f00ul);
    EXPECT_EQ(elf_total_mapping_size(pie, 2), 0x1034ul);
    EXPECT_EQ(elf_total_mapping_size(pie, 1), 0ul);

    // Out of order, the span still covers every segment.
    const Elf32_Phdr unordered[] = {load(0x40000, 0x10, 0x10), load(0x1000, 0x10, 0x10)};
    EXPECT_EQ(elf_total_mapping_size(unordered, 2), 0x3f010ul);

    // A segment whose end wraps has no span.
    const Elf32_Phdr wrap[] = {load(0x1000, 0, 0x1000), load(0xfffff000, 0, 0x2000)};
    EXPECT_EQ(elf_total_mapping_size(wrap, 2), 0ul);

    EXPECT_EQ(elf_total_mapping_size(nullptr, 0), 0ul);
}

} // namespace
