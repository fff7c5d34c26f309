// The facts about the distribution's dynamically linked i386 programs (the
// real-programs archive) that the ELF loader relies on: position-
// independent executables linked at 0, each naming /lib/ld-linux.so.2 as
// its interpreter, which is itself a shared object without one; no
// executable stack anywhere.  A change of package shows here first.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <uapi/tovix/elf.h>

namespace {

std::vector<unsigned char> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ElfFacts {
    bool ok = false;
    unsigned type = 0, machine = 0;
    std::string interp;
    bool has_interp = false, exec_stack = false;
    unsigned long first_load = ~0ul;
};

ElfFacts facts_of(const std::string &path)
{
    ElfFacts f;
    std::vector<unsigned char> file = read_file(path);
    if (file.size() < sizeof(Elf32_Ehdr))
        return f;
    Elf32_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof(eh));
    if (std::memcmp(eh.e_ident, "\x7f" "ELF", 4) || eh.e_phentsize != sizeof(Elf32_Phdr) ||
        eh.e_phoff + (size_t)eh.e_phnum * sizeof(Elf32_Phdr) > file.size())
        return f;
    f.type = eh.e_type;
    f.machine = eh.e_machine;
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf32_Phdr ph;
        std::memcpy(&ph, file.data() + eh.e_phoff + i * sizeof(ph), sizeof(ph));
        if (ph.p_type == PT_LOAD && f.first_load == ~0ul)
            f.first_load = ph.p_vaddr;
        if (ph.p_type == PT_INTERP && ph.p_offset + ph.p_filesz <= file.size() && ph.p_filesz) {
            f.has_interp = true;
            f.interp.assign((const char *)file.data() + ph.p_offset, ph.p_filesz - 1);
        }
        f.exec_stack |= ph.p_type == PT_GNU_STACK && (ph.p_flags & PF_X);
    }
    f.ok = true;
    return f;
}

TEST(RealProgramsElf, PositionIndependentWithTheCLibraryInterpreter)
{
    for (const char *prog : {"bin/dash", "usr/bin/stress-ng", "usr/bin/strace"}) {
        SCOPED_TRACE(prog);
        ElfFacts f = facts_of(std::string(REAL_ROOT) + "/" + prog);
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(ET_DYN, f.type);
        EXPECT_EQ(3u, f.machine);
        EXPECT_EQ(0ul, f.first_load);
        ASSERT_TRUE(f.has_interp);
        EXPECT_EQ("/lib/ld-linux.so.2", f.interp);
        EXPECT_FALSE(f.exec_stack);
    }
}

TEST(RealProgramsElf, InterpreterIsASharedObjectWithoutOne)
{
    ElfFacts f = facts_of(std::string(REAL_ROOT) + "/lib/ld-linux.so.2");
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(ET_DYN, f.type);
    EXPECT_EQ(3u, f.machine);
    EXPECT_EQ(0ul, f.first_load);
    EXPECT_FALSE(f.has_interp);
    EXPECT_FALSE(f.exec_stack);
}

} // namespace
