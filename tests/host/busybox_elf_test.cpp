// The facts about the distribution's busybox-static (i386) that the kernel
// and the `real` tests rely on: a static ET_EXEC at 0x08048000 with a TLS
// segment and no interpreter.  A change of package shows here first.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <uapi/tovix/elf.h>

namespace {

std::vector<unsigned char> read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BusyboxElf, StaticI386ExecutableWithTls)
{
    std::vector<unsigned char> file = read_file(BUSYBOX_PATH);
    ASSERT_GE(file.size(), sizeof(Elf32_Ehdr));
    Elf32_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof(eh));
    EXPECT_EQ(0, std::memcmp(eh.e_ident, "\x7f" "ELF", 4));
    EXPECT_EQ(ET_EXEC, eh.e_type);
    EXPECT_EQ(3, eh.e_machine);
    EXPECT_EQ(32, eh.e_phentsize);
    ASSERT_LE(eh.e_phoff + (size_t)eh.e_phnum * sizeof(Elf32_Phdr), file.size());

    bool tls = false, interp = false, exec_stack = false;
    unsigned long first_load = 0;
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf32_Phdr ph;
        std::memcpy(&ph, file.data() + eh.e_phoff + i * sizeof(ph), sizeof(ph));
        if (ph.p_type == PT_LOAD && !first_load)
            first_load = ph.p_vaddr;
        tls |= ph.p_type == PT_TLS;
        interp |= ph.p_type == PT_INTERP;
        exec_stack |= ph.p_type == PT_GNU_STACK && (ph.p_flags & PF_X);
    }
    EXPECT_EQ(0x08048000ul, first_load);
    EXPECT_TRUE(tls);
    EXPECT_FALSE(interp);
    EXPECT_FALSE(exec_stack);
    EXPECT_GE(eh.e_entry, first_load);
}

} // namespace
