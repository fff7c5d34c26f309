// The facts about the distribution's dynamically linked i386 programs (the
// real-programs archive) that the ELF loader relies on: position-
// independent executables linked at 0, each naming /lib/ld-linux.so.2 as
// its interpreter, which is itself a shared object without one; no
// executable stack anywhere.  stress-ng's library closure, found from the
// dynamic sections as the fetch finds it, is recorded, so that a new
// package version that needs another library shows here first.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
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

// The names in a shared object's or program's DT_NEEDED entries; empty
// when the file has no dynamic section or it cannot be read.
std::vector<std::string> needed_of(const std::string &path)
{
    constexpr int32_t DT_NULL = 0, DT_NEEDED = 1, DT_STRTAB = 5;
    std::vector<std::string> names;
    std::vector<unsigned char> file = read_file(path);
    if (file.size() < sizeof(Elf32_Ehdr))
        return names;
    Elf32_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof(eh));
    if (eh.e_phoff + (size_t)eh.e_phnum * sizeof(Elf32_Phdr) > file.size())
        return names;
    std::vector<Elf32_Phdr> loads;
    Elf32_Phdr dyn{};
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf32_Phdr ph;
        std::memcpy(&ph, file.data() + eh.e_phoff + i * sizeof(ph), sizeof(ph));
        if (ph.p_type == PT_LOAD)
            loads.push_back(ph);
        else if (ph.p_type == PT_DYNAMIC)
            dyn = ph;
    }
    // The string table is named by its address: find it in the file.
    auto offset_of = [&](uint32_t vaddr) -> size_t {
        for (const Elf32_Phdr &ph : loads)
            if (vaddr >= ph.p_vaddr && vaddr - ph.p_vaddr < ph.p_filesz)
                return ph.p_offset + (vaddr - ph.p_vaddr);
        return file.size();
    };
    std::vector<uint32_t> wanted;
    size_t strtab = file.size();
    for (size_t at = dyn.p_offset; dyn.p_filesz && at + 8 <= dyn.p_offset + dyn.p_filesz && at + 8 <= file.size();
         at += 8) {
        int32_t tag;
        uint32_t val;
        std::memcpy(&tag, file.data() + at, 4);
        std::memcpy(&val, file.data() + at + 4, 4);
        if (tag == DT_NULL)
            break;
        if (tag == DT_NEEDED)
            wanted.push_back(val);
        else if (tag == DT_STRTAB)
            strtab = offset_of(val);
    }
    for (uint32_t off : wanted)
        if (strtab + off < file.size())
            names.emplace_back((const char *)file.data() + strtab + off,
                               strnlen((const char *)file.data() + strtab + off, file.size() - strtab - off));
    return names;
}

TEST(RealProgramsElf, StressNgLibraryClosureIsTheRecordedOne)
{
    const std::set<std::string> recorded = {
        "ld-linux.so.2",   "libEGL.so.1",    "libGLESv2.so.2",  "libGLdispatch.so.0", "libJudy.so.1",
        "libapparmor.so.1", "libbsd.so.0",   "libc.so.6",       "libcrypt.so.1",      "libcrypto.so.3",
        "libdrm.so.2",     "libexpat.so.1",  "libffi.so.8",     "libgbm.so.1",        "libjpeg.so.62",
        "libkmod.so.2",    "liblzma.so.5",   "libm.so.6",       "libmd.so.0",         "libpthread.so.0",
        "libsctp.so.1",    "libwayland-server.so.0", "libxxhash.so.0", "libz.so.1",   "libzstd.so.1",
    };
    const std::string root = REAL_ROOT;
    std::set<std::string> seen;
    std::vector<std::string> todo = {root + "/usr/bin/stress-ng"};
    while (!todo.empty()) {
        std::string f = todo.back();
        todo.pop_back();
        for (const std::string &n : needed_of(f)) {
            if (!seen.insert(n).second)
                continue;
            std::string found;
            for (const char *dir : {"/lib/i386-linux-gnu/", "/usr/lib/i386-linux-gnu/", "/lib/"}) {
                std::ifstream probe(root + dir + n);
                if (probe) {
                    found = root + dir + n;
                    break;
                }
            }
            EXPECT_FALSE(found.empty()) << n << " (needed by " << f << ") is not in the archive";
            if (!found.empty())
                todo.push_back(found);
        }
    }
    EXPECT_EQ(recorded, seen);
}

} // namespace
