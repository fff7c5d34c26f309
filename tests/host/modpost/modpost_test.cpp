// The module tool: export marks and their CRCs read from objects compiled
// with the kernel's flags, the sorted tables and the symbol-version file,
// and the build checks on module objects (built here byte by byte, so that
// each rule can be broken alone).
#include "modpost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using namespace modpost;

namespace {

std::map<std::string, Export> by_name(const std::vector<Export> &v)
{
    std::map<std::string, Export> m;
    for (const Export &e : v)
        m[e.name] = e;
    return m;
}

std::vector<Export> fixture_exports(const char *path) { return find_exports(ElfObject::load(path), "fixture"); }

TEST(ModpostExports, EveryTableIsFoundWithItsSymbol)
{
    auto m = by_name(fixture_exports(FIXTURE_A));
    const std::map<std::string, int> want = {
        {"fixture_uses_record", TAB_NORMAL}, {"fixture_plain", TAB_NORMAL},
        {"fixture_variable", TAB_NORMAL},    {"fixture_gpl", TAB_GPL},
        {"fixture_future", TAB_GPL_FUTURE},  {"fixture_unused", TAB_UNUSED},
        {"fixture_unused_gpl", TAB_UNUSED_GPL},
    };
    ASSERT_EQ(m.size(), want.size());
    for (auto &[name, table] : want) {
        ASSERT_TRUE(m.count(name)) << name;
        EXPECT_EQ(m[name].table, table) << name;
        EXPECT_EQ(m[name].owner, "fixture");
    }
}

TEST(ModpostExports, CrcsAreTheSameForTheSameSourceBuiltElsewhere)
{
    auto a = by_name(fixture_exports(FIXTURE_A));
    auto b = by_name(fixture_exports(FIXTURE_B));
    ASSERT_EQ(a.size(), b.size());
    for (auto &[name, e] : a)
        EXPECT_EQ(e.crc, b[name].crc) << name;
    // And they tell different declarations apart.
    EXPECT_NE(a["fixture_gpl"].crc, a["fixture_unused_gpl"].crc);
    EXPECT_NE(a["fixture_future"].crc, a["fixture_unused"].crc);
}

TEST(ModpostExports, AMemberAddedToARecordChangesOnlyTheCrcsThatReachIt)
{
    auto a = by_name(fixture_exports(FIXTURE_A));
    auto g = by_name(fixture_exports(FIXTURE_GROWN));
    EXPECT_NE(a["fixture_uses_record"].crc, g["fixture_uses_record"].crc);
    for (const char *same : {"fixture_plain", "fixture_variable", "fixture_gpl", "fixture_future", "fixture_unused"})
        EXPECT_EQ(a[same].crc, g[same].crc) << same;
}

TEST(ModpostExports, TheSignatureSpellsOutTheWholeType)
{
    ElfObject obj = ElfObject::load(FIXTURE_A);
    Dwarf dw(obj);
    std::map<std::string, std::string> sig;
    for (const Die &d : dw.dies())
        if (d.tag == DW_TAG_variable && std::string_view(d.name).substr(0, 6) == "__kexp")
            sig[std::string(d.name)] = type_signature(dw, dw.at(dw.at(d.type)->type)->type);
    EXPECT_EQ(sig["__kexp0_fixture_plain"], "int (int, char const *, ...)");
    EXPECT_EQ(sig["__kexp0_fixture_variable"], "long int[4]");
    // The record once in full, then by name where it refers to itself.
    EXPECT_EQ(sig["__kexp0_fixture_uses_record"],
              "int (struct fixture_record {size 12; a: int @0; next: struct fixture_record * @4; "
              "flags: unsigned char[3] @8; bits: unsigned int :5 @bit 88; } *)");
    EXPECT_EQ(sig["__kexp1_fixture_gpl"],
              "void (typedef fixture_anon_t = struct {size 8; mode: enum fixture_mode {size 4; : unsigned int; "
              "FIXTURE_OFF = 0; FIXTURE_ON = 4; } @0; label: char const * @4; } *)");
    EXPECT_EQ(sig["__kexp4_fixture_unused_gpl"], "void (void (int) *)");
}

TEST(ModpostExports, CrcIsTheStandardCrc32)
{
    EXPECT_EQ(crc32(""), 0u);
    EXPECT_EQ(crc32("123456789"), 0xcbf43926u);
}

Export ex(const std::string &name, int table, uint32_t crc = 1)
{
    Export e;
    e.name = name;
    e.table = table;
    e.crc = crc;
    e.owner = kImageOwner;
    return e;
}

TEST(ModpostTables, SortedByteWiseAndDuplicatesRefused)
{
    std::vector<Export> v = {ex("zeta", TAB_NORMAL), ex("Alpha", TAB_GPL), ex("_under", TAB_NORMAL),
                             ex("alpha", TAB_NORMAL), ex("alph", TAB_UNUSED)};
    sort_exports(v);
    std::vector<std::string> names;
    for (auto &e : v)
        names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "_under", "alph", "alpha", "zeta"}));

    std::vector<Export> dup = {ex("same", TAB_NORMAL), ex("other", TAB_NORMAL), ex("same", TAB_GPL)};
    try {
        sort_exports(dup);
        FAIL() << "a name exported twice was taken";
    } catch (const Error &e) {
        EXPECT_NE(std::string(e.what()).find("same is exported twice"), std::string::npos) << e.what();
    }
}

TEST(ModpostTables, ImageTablesListEachTableInOrderWithBounds)
{
    std::vector<Export> v = {ex("b_gpl", TAB_GPL, 0x22), ex("a", TAB_NORMAL, 0x11), ex("c", TAB_NORMAL, 0x33)};
    sort_exports(v);
    std::string s = image_tables_asm(v);
    // Every table has its bounds, even an empty one.
    for (int t = 0; t < TAB_COUNT; t++)
        for (const char *kind : {"__ksymtab", "__kcrctab"}) {
            std::string sec = std::string(kind) + table_suffix(t);
            EXPECT_NE(s.find("__start_" + sec + ":"), std::string::npos) << sec;
            EXPECT_NE(s.find("__stop_" + sec + ":"), std::string::npos) << sec;
        }
    size_t start = s.find("__start___ksymtab:"), a = s.find(".long a,"), c = s.find(".long c,"),
           stop = s.find("__stop___ksymtab:");
    EXPECT_TRUE(start < a && a < c && c < stop) << s;
    size_t gpl = s.find("__start___ksymtab_gpl:"), b = s.find(".long b_gpl,");
    EXPECT_TRUE(stop < gpl && gpl < b) << s;
    size_t crc = s.find("__start___kcrctab:");
    EXPECT_LT(crc, s.find("0x00000011"));
    EXPECT_LT(s.find("0x00000011"), s.find("0x00000033"));
}

TEST(ModpostTables, SymversRoundTrip)
{
    std::vector<Export> v = {ex("printk", TAB_NORMAL, 0xdeadbeef), ex("gpl_thing", TAB_UNUSED_GPL, 7)};
    sort_exports(v);
    std::string text = symvers_text(v);
    EXPECT_NE(text.find("0xdeadbeef\tprintk\tvmtovix\tEXPORT_SYMBOL\n"), std::string::npos) << text;
    std::map<std::string, Export> m;
    parse_symvers(text, "t", m);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m["printk"].crc, 0xdeadbeefu);
    EXPECT_EQ(m["gpl_thing"].table, TAB_UNUSED_GPL);
    // A second file naming the same symbol is an error.
    EXPECT_THROW(parse_symvers(text, "again", m), Error);
    std::map<std::string, Export> bad;
    EXPECT_THROW(parse_symvers("zz\tx\ty\tEXPORT_SYMBOL\n", "t", bad), Error);
    EXPECT_THROW(parse_symvers("0x1\tx\ty\tEXPORT_NOTHING\n", "t", bad), Error);
}

// A relocatable object built section by section.
class ObjBuilder {
public:
    int section(const std::string &name, uint32_t type, uint32_t flags, std::string data = std::string(16, '\0'))
    {
        secs_.push_back({name, type, flags, 0, 0, std::move(data)});
        return int(secs_.size());
    }
    int symbol(const std::string &name, uint16_t shndx, unsigned bind, unsigned type = STT_NOTYPE)
    {
        Elf32_Sym s{};
        s.st_name = uint32_t(strtab_.size());
        strtab_ += name + '\0';
        s.st_info = uint8_t(ELF32_ST_INFO(bind, type));
        s.st_shndx = shndx;
        syms_.push_back(s);
        return int(syms_.size());
    }
    void rel(int target, uint32_t off, int sym, unsigned type)
    {
        rels_[target].push_back({off, Elf32_Word(ELF32_R_INFO(unsigned(sym), type))});
    }
    void rela(int target) { relas_.push_back(target); }

    ElfObject build(uint16_t e_type = ET_REL)
    {
        std::vector<Sec> all = secs_;
        size_t symtab = all.size() + rels_.size() + relas_.size() + 1;
        for (auto &[target, list] : rels_) {
            std::string data(list.size() * sizeof(Elf32_Rel), '\0');
            std::memcpy(data.data(), list.data(), data.size());
            all.push_back({".rel" + secs_[target - 1].name, SHT_REL, 0, uint32_t(symtab), uint32_t(target), data});
        }
        for (int target : relas_)
            all.push_back({".rela" + secs_[target - 1].name, SHT_RELA, 0, uint32_t(symtab), uint32_t(target),
                           std::string(sizeof(Elf32_Rela), '\0')});
        std::string symdata((syms_.size() + 1) * sizeof(Elf32_Sym), '\0');
        std::memcpy(symdata.data() + sizeof(Elf32_Sym), syms_.data(), syms_.size() * sizeof(Elf32_Sym));
        all.push_back({".symtab", SHT_SYMTAB, 0, uint32_t(symtab + 1), 1, symdata});
        all.push_back({".strtab", SHT_STRTAB, 0, 0, 0, strtab_});
        std::string shstr(1, '\0');
        std::vector<uint32_t> names;
        for (auto &s : all) {
            names.push_back(uint32_t(shstr.size()));
            shstr += s.name + '\0';
        }
        names.push_back(uint32_t(shstr.size()));
        shstr += std::string(".shstrtab") + '\0';
        all.push_back({".shstrtab", SHT_STRTAB, 0, 0, 0, shstr});

        std::vector<uint8_t> out(sizeof(Elf32_Ehdr));
        std::vector<Elf32_Shdr> hdrs(1);
        for (size_t i = 0; i < all.size(); i++) {
            Elf32_Shdr h{};
            h.sh_name = names[i];
            h.sh_type = all[i].type;
            h.sh_flags = all[i].flags;
            h.sh_offset = uint32_t(out.size());
            h.sh_size = uint32_t(all[i].data.size());
            h.sh_link = all[i].link;
            h.sh_info = all[i].info;
            h.sh_addralign = 1;
            if (h.sh_type == SHT_SYMTAB)
                h.sh_entsize = sizeof(Elf32_Sym);
            out.insert(out.end(), all[i].data.begin(), all[i].data.end());
            hdrs.push_back(h);
        }
        Elf32_Ehdr eh{};
        std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
        eh.e_ident[EI_CLASS] = ELFCLASS32;
        eh.e_ident[EI_DATA] = ELFDATA2LSB;
        eh.e_ident[EI_VERSION] = EV_CURRENT;
        eh.e_type = e_type;
        eh.e_machine = EM_386;
        eh.e_version = EV_CURRENT;
        eh.e_ehsize = sizeof(Elf32_Ehdr);
        eh.e_shentsize = sizeof(Elf32_Shdr);
        eh.e_shnum = uint16_t(hdrs.size());
        eh.e_shstrndx = uint16_t(hdrs.size() - 1);
        eh.e_shoff = uint32_t(out.size());
        std::memcpy(out.data(), &eh, sizeof(eh));
        const uint8_t *hp = reinterpret_cast<const uint8_t *>(hdrs.data());
        out.insert(out.end(), hp, hp + hdrs.size() * sizeof(Elf32_Shdr));
        return ElfObject("test.o", out);
    }

private:
    struct Sec {
        std::string name;
        uint32_t type, flags, link, info;
        std::string data;
    };
    std::vector<Sec> secs_;
    std::vector<Elf32_Sym> syms_;
    std::string strtab_ = std::string(1, '\0');
    std::map<int, std::vector<Elf32_Rel>> rels_;
    std::vector<int> relas_;
};

std::map<std::string, Export> kernel_exports()
{
    std::map<std::string, Export> m;
    for (Export e : {ex("module_layout", TAB_NORMAL, 0x1a2b3c4d), ex("printk", TAB_NORMAL, 0x12345678),
                     ex("ring_add", TAB_GPL, 0x99)}) {
        m[e.name] = e;
    }
    Export other = ex("ring_peer", TAB_NORMAL, 0x55);
    other.owner = "ring";
    m[other.name] = other;
    return m;
}

// A module that is right: it defines its entry points and imports printk.
struct GoodModule {
    ObjBuilder b;
    int text, printk;
    GoodModule()
    {
        text = b.section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR);
        b.symbol("init_module", uint16_t(text), STB_GLOBAL, STT_FUNC);
        b.symbol("cleanup_module", uint16_t(text), STB_GLOBAL, STT_FUNC);
        printk = b.symbol("printk", SHN_UNDEF, STB_GLOBAL);
        b.rel(text, 1, printk, R_386_PC32);
        b.rel(text, 8, printk, R_386_32);
    }
};

std::string check_error(ObjBuilder &b)
{
    try {
        post_module(b.build(), "mod", kernel_exports());
    } catch (const Error &e) {
        return e.what();
    }
    return "";
}

TEST(ModpostModule, AGoodModuleGetsItsDescriptorInformationAndVersions)
{
    GoodModule m;
    int peer = m.b.symbol("ring_peer", SHN_UNDEF, STB_GLOBAL);
    m.b.rel(m.text, 12, peer, R_386_32);
    ModuleResult r = post_module(m.b.build(), "mod", kernel_exports());
    const std::string &s = r.source;
    EXPECT_NE(s.find(".name = \"mod\""), std::string::npos) << s;
    EXPECT_NE(s.find(".init = init_module"), std::string::npos) << s;
    EXPECT_NE(s.find(".exit = cleanup_module"), std::string::npos) << s;
    EXPECT_NE(s.find("\"vermagic=\" VERMAGIC_STRING"), std::string::npos) << s;
    EXPECT_NE(s.find("intree=Y"), std::string::npos) << s;
    EXPECT_NE(s.find("depends=ring\""), std::string::npos) << s;
    // module_layout first, then each import once.
    size_t layout = s.find("{ 0x1a2b3c4d, \"module_layout\" }");
    size_t printk = s.find("{ 0x12345678, \"printk\" }");
    EXPECT_NE(layout, std::string::npos) << s;
    EXPECT_LT(layout, printk);
    EXPECT_EQ(s.find("\"printk\"", s.find("\"printk\"", printk) + 1), std::string::npos);
    EXPECT_NE(s.find("{ 0x00000055, \"ring_peer\" }"), std::string::npos) << s;
    EXPECT_EQ(r.depends, std::vector<std::string>{"ring"});
}

TEST(ModpostModule, WithoutAnExitFunctionTheDescriptorHasNone)
{
    ObjBuilder b;
    int text = b.section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR);
    b.symbol("init_module", uint16_t(text), STB_GLOBAL, STT_FUNC);
    ModuleResult r = post_module(b.build(), "mod", kernel_exports());
    EXPECT_NE(r.source.find(".init = init_module"), std::string::npos);
    EXPECT_EQ(r.source.find(".exit"), std::string::npos);
    EXPECT_NE(r.source.find("depends=\""), std::string::npos);
}

TEST(ModpostModule, EachBrokenRuleFailsTheBuild)
{
    struct Case {
        const char *what;
        void (*breakit)(GoodModule &);
        const char *message; // nullptr: accepted
    };
    const Case cases[] = {
        {"import nothing exports",
         [](GoodModule &m) { m.b.rel(m.text, 4, m.b.symbol("no_such_thing", SHN_UNDEF, STB_GLOBAL), R_386_PC32); },
         "undefined symbol no_such_thing: nothing exports it"},
        {"weak import nothing exports", [](GoodModule &m) { m.b.symbol("maybe_there", SHN_UNDEF, STB_WEAK); },
         nullptr},
        {"GOT-relative relocation in text", [](GoodModule &m) { m.b.rel(m.text, 4, m.printk, 10); },
         "relocation type 10 at .text+0x4 (printk): only R_386_32 and R_386_PC32 are applied"},
        {"16-bit relocation in data",
         [](GoodModule &m) {
             int data = m.b.section(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE);
             m.b.rel(data, 2, m.printk, 20);
         },
         "relocation type 20 at .data+0x2"},
        {"odd relocation in debugging information",
         [](GoodModule &m) {
             int dbg = m.b.section(".debug_info", SHT_PROGBITS, 0);
             m.b.rel(dbg, 0, m.printk, 36);
         },
         nullptr},
        {"RELA section", [](GoodModule &m) { m.b.rela(m.text); }, "section .rela.text: RELA relocations"},
        {"common symbol", [](GoodModule &m) { m.b.symbol("shared_counter", SHN_COMMON, STB_GLOBAL, STT_OBJECT); },
         "common symbol shared_counter: compile with -fno-common"},
        {".ctors", [](GoodModule &m) { m.b.section(".ctors", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE); },
         "section .ctors: constructors or destructors never run in a module"},
        {".init_array.65535",
         [](GoodModule &m) { m.b.section(".init_array.65535", SHT_INIT_ARRAY, SHF_ALLOC | SHF_WRITE); },
         "section .init_array.65535: constructors"},
        {".init_array typed but named otherwise",
         [](GoodModule &m) { m.b.section(".mystuff", SHT_INIT_ARRAY, SHF_ALLOC | SHF_WRITE); },
         "section .mystuff: constructors"},
        {".ctorsx is only a name", [](GoodModule &m) { m.b.section(".ctorsx", SHT_PROGBITS, SHF_ALLOC); },
         nullptr},
    };
    for (const Case &c : cases) {
        GoodModule m;
        c.breakit(m);
        std::string err = check_error(m.b);
        if (!c.message)
            EXPECT_EQ(err, "") << c.what;
        else
            EXPECT_NE(err.find(std::string("test.o: ") + c.message), std::string::npos)
                << c.what << ": got \"" << err << "\"";
    }
}

TEST(ModpostModule, EveryProblemIsListedAtOnce)
{
    GoodModule m;
    m.b.symbol("missing_one", SHN_UNDEF, STB_GLOBAL);
    m.b.symbol("missing_two", SHN_UNDEF, STB_GLOBAL);
    m.b.rela(m.text);
    std::string err = check_error(m.b);
    EXPECT_NE(err.find("missing_one"), std::string::npos) << err;
    EXPECT_NE(err.find("missing_two"), std::string::npos) << err;
    EXPECT_NE(err.find("RELA"), std::string::npos) << err;
}

TEST(ModpostModule, NotARelocatableObject)
{
    GoodModule m;
    try {
        post_module(m.b.build(ET_EXEC), "mod", kernel_exports());
        FAIL();
    } catch (const Error &e) {
        EXPECT_NE(std::string(e.what()).find("not a relocatable object"), std::string::npos);
    }
}

TEST(ModpostModule, ExportsOfAModuleAreSortedAndCheckedAgainstTheOthers)
{
    ElfObject obj = ElfObject::load(FIXTURE_A);
    auto avail = kernel_exports();
    ModuleResult r = post_module(obj, "fixture", avail);
    ASSERT_EQ(r.exports.size(), 7u);
    for (size_t i = 1; i < r.exports.size(); i++)
        EXPECT_LT(r.exports[i - 1].name, r.exports[i].name);
    const std::string &s = r.source;
    // The module's own tables go in the sections the loader looks for.
    EXPECT_NE(s.find(".section __ksymtab,"), std::string::npos) << s;
    EXPECT_NE(s.find(".section __kcrctab_unused_gpl,"), std::string::npos) << s;
    EXPECT_LT(s.find(".long fixture_plain,"), s.find(".long fixture_uses_record,"));

    // A name another owner exports already.
    Export clash = ex("fixture_plain", TAB_NORMAL);
    avail[clash.name] = clash;
    try {
        post_module(obj, "fixture", avail);
        FAIL();
    } catch (const Error &e) {
        EXPECT_NE(std::string(e.what()).find("exports fixture_plain, already exported by vmtovix"), std::string::npos)
            << e.what();
    }
}

TEST(ModpostElf, MalformedFilesAreRefused)
{
    EXPECT_THROW(ElfObject("x", std::vector<uint8_t>(51)), Error);
    GoodModule m;
    ElfObject ok = m.b.build();
    (void)ok;
    std::vector<uint8_t> bytes(sizeof(Elf32_Ehdr));
    Elf32_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    std::memcpy(bytes.data(), &eh, sizeof(eh));
    EXPECT_THROW(ElfObject("x", bytes), Error);
    eh.e_ident[EI_CLASS] = ELFCLASS32;
    eh.e_shoff = 40;
    eh.e_shnum = 3;
    eh.e_shentsize = sizeof(Elf32_Shdr);
    std::memcpy(bytes.data(), &eh, sizeof(eh));
    EXPECT_THROW(ElfObject("x", bytes), Error); // section table past the end
}

} // namespace
