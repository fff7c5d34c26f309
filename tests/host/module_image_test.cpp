// What the module loader makes of an image before it allocates anything:
// the header and section-table checks, the special sections, the symbol and
// relocation tables, the module information strings and the layout of the
// core and init parts.  A small module image is built here in the shape the
// module tool gives (with this host's descriptor layout), then broken one
// field at a time; each broken image runs through the loader's reading in
// its own test, so that a read or write outside the image shows as an
// AddressSanitizer report of that row alone.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host_support.h"

#include <tovix/errno.h>
#include <tovix/module.h>
#include <tovix/module_image.h>

namespace {

using bytes = std::vector<unsigned char>;

// The sections of the image, in index order.
enum sec : unsigned {
    S_NULL,
    S_TEXT,
    S_REL_TEXT,
    S_INIT_TEXT,
    S_REL_INIT_TEXT,
    S_RODATA,
    S_MODINFO,
    S_VERSIONS,
    S_DATA,
    S_PCPU,
    S_THIS_MODULE,
    S_REL_THIS_MODULE,
    S_BSS,
    S_COMMENT,
    S_SYMTAB,
    S_STRTAB,
    S_SHSTRTAB,
    S_COUNT,
};

// The symbols, locals first.
enum sym : unsigned {
    Y_NULL,
    Y_TEXT_SECTION,
    Y_HOSTMOD_ADD,
    Y_PRINTK,
    Y_VALUE,
    Y_COUNTER,
    Y_PERCPU,
    Y_INIT,
    Y_CLEANUP, // last: its name ends the string table
    Y_COUNT,
};

struct section_spec {
    const char *name;
    Elf32_Word type, flags, align, link, info;
    bytes data;        // the contents, or for no-bits sections only the size
    Elf32_Word nobits; // size of a no-bits section
};

void put32(bytes &b, size_t off, uint32_t v) { memcpy(&b[off], &v, 4); }

bytes str_bytes(const char *s, size_t n) { return bytes(s, s + n); }

bytes rel_bytes(std::initializer_list<Elf32_Rel> rels)
{
    bytes b(rels.size() * sizeof(Elf32_Rel));
    memcpy(b.data(), rels.begin(), b.size());
    return b;
}

Elf32_Rel rel(Elf32_Addr offset, unsigned symbol, unsigned type)
{
    return Elf32_Rel{offset, (Elf32_Word)ELF32_R_INFO(symbol, type)};
}

size_t align_to(size_t n, size_t a) { return a ? (n + a - 1) / a * a : n; }

// The good image: text with relocations to an import and to data, init
// text, read-only data, module information, version records, data, per-CPU
// data, the descriptor with its two relocations, bss, a comment, and the
// symbol, string and section-name tables, then the section header table.
bytes good_image()
{
    // Symbol names, in symbol order.
    const char *names[Y_COUNT] = {"", "", "hostmod_add", "printk", "hostmod_value", "hostmod_counter",
                                  "hostmod_percpu", "init_module", "cleanup_module"};
    bytes strtab;
    Elf32_Word name_off[Y_COUNT];
    for (unsigned i = 0; i < Y_COUNT; i++) {
        name_off[i] = i == 0 || !*names[i] ? 0 : (Elf32_Word)strtab.size();
        if (i == 0)
            strtab.push_back(0);
        else if (*names[i])
            strtab.insert(strtab.end(), names[i], names[i] + strlen(names[i]) + 1);
    }
    auto symbol = [&](unsigned i, Elf32_Addr value, Elf32_Word size, unsigned bind, unsigned type, unsigned shndx) {
        Elf32_Sym s{};
        s.st_name = name_off[i];
        s.st_value = value;
        s.st_size = size;
        s.st_info = (unsigned char)ELF32_ST_INFO(bind, type);
        s.st_shndx = (Elf32_Half)shndx;
        return s;
    };
    const Elf32_Sym syms[Y_COUNT] = {
        symbol(Y_NULL, 0, 0, STB_LOCAL, STT_NOTYPE, SHN_UNDEF),
        symbol(Y_TEXT_SECTION, 0, 0, STB_LOCAL, STT_SECTION, S_TEXT),
        symbol(Y_HOSTMOD_ADD, 0, 8, STB_LOCAL, STT_FUNC, S_TEXT),
        symbol(Y_PRINTK, 0, 0, STB_GLOBAL, STT_NOTYPE, SHN_UNDEF),
        symbol(Y_VALUE, 0, 4, STB_GLOBAL, STT_OBJECT, S_DATA),
        symbol(Y_COUNTER, 0, 4, STB_GLOBAL, STT_OBJECT, S_BSS),
        symbol(Y_PERCPU, 0, 4, STB_GLOBAL, STT_OBJECT, S_PCPU),
        symbol(Y_INIT, 0, 16, STB_GLOBAL, STT_FUNC, S_INIT_TEXT),
        symbol(Y_CLEANUP, 16, 16, STB_GLOBAL, STT_FUNC, S_TEXT),
    };
    bytes symtab(sizeof(syms));
    memcpy(symtab.data(), syms, sizeof(syms));

    bytes descriptor(sizeof(struct module), 0);
    memcpy(&descriptor[offsetof(struct module, name)], "hostmod", 8);

    const char modinfo[] = "vermagic=host mod_unload\0intree=Y\0version=1.0";
    bytes versions(64, 0);
    put32(versions, 0, 0x12345678);
    memcpy(&versions[4], "module_layout", 14);

    std::vector<section_spec> secs(S_COUNT);
    secs[S_NULL] = {"", SHT_NULL, 0, 0, 0, 0, {}, 0};
    secs[S_TEXT] = {".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 16, 0, 0, bytes(32, 0x90), 0};
    secs[S_REL_TEXT] = {".rel.text", SHT_REL, 0, 4, S_SYMTAB, S_TEXT,
                        rel_bytes({rel(4, Y_PRINTK, R_386_PC32), rel(12, Y_VALUE, R_386_32),
                                   rel(20, Y_COUNTER, R_386_32)}),
                        0};
    secs[S_INIT_TEXT] = {".init.text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 16, 0, 0, bytes(16, 0x90), 0};
    secs[S_REL_INIT_TEXT] = {".rel.init.text", SHT_REL, 0, 4, S_SYMTAB, S_INIT_TEXT,
                             rel_bytes({rel(1, Y_HOSTMOD_ADD, R_386_PC32)}), 0};
    secs[S_RODATA] = {".rodata", SHT_PROGBITS, SHF_ALLOC, 4, 0, 0, bytes(12, 0x11), 0};
    // The last string carries the section's final NUL.
    secs[S_MODINFO] = {".modinfo", SHT_PROGBITS, SHF_ALLOC, 1, 0, 0, str_bytes(modinfo, sizeof(modinfo)), 0};
    secs[S_VERSIONS] = {"__versions", SHT_PROGBITS, SHF_ALLOC, 32, 0, 0, versions, 0};
    secs[S_DATA] = {".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 4, 0, 0, bytes(8, 0x22), 0};
    secs[S_PCPU] = {".data..percpu", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 8, 0, 0, bytes(16, 0x33), 0};
    secs[S_THIS_MODULE] = {".gnu.linkonce.this_module", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 32, 0, 0,
                           descriptor, 0};
    secs[S_REL_THIS_MODULE] = {".rel.gnu.linkonce.this_module", SHT_REL, 0, 4, S_SYMTAB, S_THIS_MODULE,
                               rel_bytes({rel(offsetof(struct module, init), Y_INIT, R_386_32),
                                          rel(offsetof(struct module, exit), Y_CLEANUP, R_386_32)}),
                               0};
    secs[S_BSS] = {".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 4, 0, 0, {}, 64};
    secs[S_COMMENT] = {".comment", SHT_PROGBITS, 0, 1, 0, 0, str_bytes("tovix", 6), 0};
    secs[S_SYMTAB] = {".symtab", SHT_SYMTAB, 0, 4, S_STRTAB, Y_PRINTK, symtab, 0};
    secs[S_STRTAB] = {".strtab", SHT_STRTAB, 0, 1, 0, 0, strtab, 0};
    secs[S_SHSTRTAB] = {".shstrtab", SHT_STRTAB, 0, 1, 0, 0, {}, 0};

    bytes shstrtab(1, 0);
    std::vector<Elf32_Word> sh_name(S_COUNT, 0);
    for (unsigned i = 1; i < S_COUNT; i++) {
        sh_name[i] = (Elf32_Word)shstrtab.size();
        shstrtab.insert(shstrtab.end(), secs[i].name, secs[i].name + strlen(secs[i].name) + 1);
    }
    secs[S_SHSTRTAB].data = shstrtab;

    bytes img(sizeof(Elf32_Ehdr), 0);
    std::vector<Elf32_Shdr> shdrs(S_COUNT);
    for (unsigned i = 1; i < S_COUNT; i++) {
        const section_spec &s = secs[i];
        Elf32_Shdr &h = shdrs[i];
        img.resize(align_to(img.size(), s.align ? s.align : 1), 0);
        h.sh_name = sh_name[i];
        h.sh_type = s.type;
        h.sh_flags = s.flags;
        h.sh_offset = (Elf32_Off)img.size();
        h.sh_size = s.type == SHT_NOBITS ? s.nobits : (Elf32_Word)s.data.size();
        h.sh_link = s.link;
        h.sh_info = s.info;
        h.sh_addralign = s.align;
        h.sh_entsize = s.type == SHT_SYMTAB ? sizeof(Elf32_Sym) : s.type == SHT_REL ? sizeof(Elf32_Rel) : 0;
        img.insert(img.end(), s.data.begin(), s.data.end());
    }
    img.resize(align_to(img.size(), 4), 0);
    Elf32_Ehdr eh{};
    memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_type = ET_REL;
    eh.e_machine = EM_386;
    eh.e_ehsize = sizeof(Elf32_Ehdr);
    eh.e_shoff = (Elf32_Off)img.size();
    eh.e_shentsize = sizeof(Elf32_Shdr);
    eh.e_shnum = S_COUNT;
    eh.e_shstrndx = S_SHSTRTAB;
    memcpy(img.data(), &eh, sizeof(eh));
    size_t table = img.size();
    img.resize(table + S_COUNT * sizeof(Elf32_Shdr));
    memcpy(&img[table], shdrs.data(), S_COUNT * sizeof(Elf32_Shdr));
    return img;
}

// ---- views of an image being broken

Elf32_Ehdr &eh(bytes &b) { return *reinterpret_cast<Elf32_Ehdr *>(b.data()); }
Elf32_Shdr &sh(bytes &b, unsigned i) { return reinterpret_cast<Elf32_Shdr *>(&b[eh(b).e_shoff])[i]; }
Elf32_Sym &symbol_of(bytes &b, unsigned i) { return reinterpret_cast<Elf32_Sym *>(&b[sh(b, S_SYMTAB).sh_offset])[i]; }
Elf32_Rel &rel_of(bytes &b, unsigned relsec, unsigned k)
{
    return reinterpret_cast<Elf32_Rel *>(&b[sh(b, relsec).sh_offset])[k];
}
struct module &descriptor_of(bytes &b) { return *reinterpret_cast<struct module *>(&b[sh(b, S_THIS_MODULE).sh_offset]); }

// Moves a section's contents to the very end of the image, where a read
// past them leaves the buffer.
void move_to_end(bytes &b, unsigned i)
{
    Elf32_Shdr h = sh(b, i);
    bytes data(&b[h.sh_offset], &b[h.sh_offset] + h.sh_size);
    b.resize(align_to(b.size(), 4));
    sh(b, i).sh_offset = (Elf32_Off)b.size();
    b.insert(b.end(), data.begin(), data.end());
}

// ---- the loader's reading of an image, as load_module does it up to the
// allocation: header check, section table, module information, layout.

struct reading {
    int err;
    std::string log;
    struct module mod; // the descriptor as laid out
    std::vector<Elf32_Shdr> sechdrs;
    load_info info;
    std::string intree, version;
};

const char *const kModinfoTags[] = {"vermagic", "intree", "staging", "version", "srcversion"};

reading read_image(const bytes &image)
{
    // A buffer of the image's exact size, so that a read one byte past it
    // is caught.
    std::unique_ptr<unsigned char[]> buf(new unsigned char[image.size()]);
    memcpy(buf.get(), image.data(), image.size());
    reading r{};
    load_info &info = r.info;
    info.hdr = reinterpret_cast<Elf32_Ehdr *>(buf.get());
    info.len = image.size();
    host_printk_log().clear();
    r.err = elf_header_check(&info);
    if (!r.err)
        r.err = setup_sections(&info, true);
    struct module *mod = nullptr;
    if (!r.err) {
        mod = reinterpret_cast<struct module *>(buf.get() + info.sechdrs[info.index.mod].sh_offset);
        // The loader compares or copies each tag's value as a string.
        for (const char *tag : kModinfoTags) {
            const char *value = get_modinfo(&info, tag);
            std::string copy = value ? std::string(value) : std::string("(none)");
            if (strcmp(tag, "intree") == 0)
                r.intree = copy;
            if (strcmp(tag, "version") == 0)
                r.version = copy;
        }
        r.err = layout_sections(mod, &info);
    }
    if (!r.err)
        r.err = layout_symtab(mod, &info);
    if (!r.err) {
        memcpy(&r.mod, mod, sizeof(r.mod));
        r.sechdrs.assign(info.sechdrs, info.sechdrs + info.hdr->e_shnum);
    }
    r.log = host_printk_text();
    info.hdr = nullptr;
    info.sechdrs = nullptr;
    return r;
}

// Where the good image's layout puts a section in its part.
Elf32_Word good_offset(unsigned i)
{
    reading r = read_image(good_image());
    return r.sechdrs.at(i).sh_entsize & ~(Elf32_Word)INIT_OFFSET_MASK;
}

TEST(ModuleImage, GoodImageIsLaidOutInPagesByKind)
{
    reading r = read_image(good_image());
    ASSERT_EQ(r.err, 0) << r.log;
    EXPECT_EQ(r.info.index.sym, S_SYMTAB);
    EXPECT_EQ(r.info.index.str, S_STRTAB);
    EXPECT_EQ(r.info.index.mod, S_THIS_MODULE);
    EXPECT_EQ(r.info.index.vers, S_VERSIONS);
    EXPECT_EQ(r.info.index.info, S_MODINFO);
    EXPECT_EQ(r.info.index.pcpu, S_PCPU);
    EXPECT_EQ(r.intree, "Y");
    EXPECT_EQ(r.version, "1.0");

    const struct module &m = r.mod;
    // Text, then read-only data, then the rest, each group from a page.
    EXPECT_EQ(m.core_text_size, 4096u);
    EXPECT_EQ(m.core_ro_size, 8192u);
    EXPECT_EQ(r.sechdrs[S_TEXT].sh_entsize, 0u);
    EXPECT_EQ(r.sechdrs[S_RODATA].sh_entsize, 4096u);
    EXPECT_EQ(r.sechdrs[S_DATA].sh_entsize, 8192u);
    EXPECT_EQ(m.init_text_size, 4096u);
    EXPECT_EQ(r.sechdrs[S_INIT_TEXT].sh_entsize, (Elf32_Word)INIT_OFFSET_MASK);
    // Read, never kept; allocated apart; never loaded.
    for (unsigned i : {S_MODINFO, S_VERSIONS, S_PCPU, S_COMMENT, S_REL_TEXT, S_SHSTRTAB}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.sechdrs[i].sh_entsize, ~(Elf32_Word)0);
        EXPECT_FALSE(r.sechdrs[i].sh_flags & SHF_ALLOC);
    }
    // Every placed section on its alignment, inside its part, apart from
    // every other.
    for (unsigned i = 1; i < S_COUNT; i++) {
        const Elf32_Shdr &s = r.sechdrs[i];
        if (s.sh_entsize == ~(Elf32_Word)0)
            continue;
        SCOPED_TRACE(i);
        bool init = s.sh_entsize & INIT_OFFSET_MASK;
        Elf32_Word off = s.sh_entsize & ~(Elf32_Word)INIT_OFFSET_MASK;
        EXPECT_EQ(off % (s.sh_addralign ? s.sh_addralign : 1), 0u);
        EXPECT_LE(off + s.sh_size, init ? m.init_size : m.core_size);
        for (unsigned j = i + 1; j < S_COUNT; j++) {
            const Elf32_Shdr &t = r.sechdrs[j];
            if (t.sh_entsize == ~(Elf32_Word)0 || (t.sh_entsize & INIT_OFFSET_MASK) != (s.sh_entsize & INIT_OFFSET_MASK))
                continue;
            Elf32_Word toff = t.sh_entsize & ~(Elf32_Word)INIT_OFFSET_MASK;
            EXPECT_TRUE(off + s.sh_size <= toff || toff + t.sh_size <= off) << "with " << j;
        }
    }
    // The symbol and string tables end the init part; the core keeps the
    // null symbol and the core text's two named functions with their names.
    EXPECT_TRUE(r.sechdrs[S_SYMTAB].sh_entsize & INIT_OFFSET_MASK);
    EXPECT_TRUE(r.sechdrs[S_STRTAB].sh_entsize & INIT_OFFSET_MASK);
    EXPECT_EQ(r.info.symoffs % 4, 0u);
    EXPECT_GE(r.info.symoffs, 3 * 4096u);
    EXPECT_EQ(r.info.stroffs, r.info.symoffs + 3 * sizeof(Elf32_Sym));
    EXPECT_EQ(m.core_size, r.info.stroffs + 1 + sizeof("hostmod_add") + sizeof("cleanup_module"));
    EXPECT_EQ(r.log, "");
}

// ---- broken images, one field at a time

struct image_case {
    const char *name; // the test's name
    void (*spoil)(bytes &b);
    int err;
    const char *message; // nullptr: none asked for
};

constexpr Elf32_Off kFar = 0x40000000;

const image_case kCases[] = {
    // The file header.
    {"ShorterThanTheHeader", [](bytes &b) { b.resize(51); }, -ENOEXEC, nullptr},
    {"SectionTableAtTheEnd", [](bytes &b) { eh(b).e_shoff = (Elf32_Off)b.size(); }, -ENOEXEC, nullptr},
    {"SectionTableCutShort", [](bytes &b) { eh(b).e_shnum++; }, -ENOEXEC, nullptr},
    {"SectionCountInTheReservedIndices",
     [](bytes &b) {
         b.resize(b.size() + (SHN_LORESERVE - S_COUNT) * sizeof(Elf32_Shdr), 0);
         eh(b).e_shnum = SHN_LORESERVE;
     },
     -ENOEXEC, "sections"},

    // The section table.
    {"SectionZeroAllocated",
     [](bytes &b) {
         sh(b, 0).sh_flags = SHF_ALLOC | SHF_WRITE;
         sh(b, 0).sh_size = 64;
     },
     -ENOEXEC, "section 0"},
    {"SectionPastTheEnd", [](bytes &b) { sh(b, S_TEXT).sh_size = (Elf32_Word)b.size(); }, -ENOEXEC,
     "Module len"},
    {"SectionEndWraps",
     [](bytes &b) {
         sh(b, S_RODATA).sh_offset = 0xffffff00;
         sh(b, S_RODATA).sh_size = 0x200;
     },
     -ENOEXEC, "Module len"},
    {"SectionOverTheSectionTable",
     [](bytes &b) {
         sh(b, S_COMMENT).sh_offset = eh(b).e_shoff + 8;
         sh(b, S_COMMENT).sh_size = 16;
     },
     -ENOEXEC, "section header table"},
    {"AlignmentNotAPowerOfTwo", [](bytes &b) { sh(b, S_DATA).sh_addralign = 12; }, -ENOEXEC, "alignment"},
    {"PerCpuAlignmentNotAPowerOfTwo", [](bytes &b) { sh(b, S_PCPU).sh_addralign = 3; }, -ENOEXEC, "alignment"},
    {"NoSectionNameTable", [](bytes &b) { eh(b).e_shstrndx = 0; }, -ENOEXEC, "section name"},
    {"SectionNameTablePastTheTable", [](bytes &b) { eh(b).e_shstrndx = S_COUNT; }, -ENOEXEC, nullptr},
    {"SectionNameTableOfNoBits", [](bytes &b) { sh(b, S_SHSTRTAB).sh_type = SHT_NOBITS; }, -ENOEXEC, nullptr},
    {"SectionNameTableNotStrings", [](bytes &b) { eh(b).e_shstrndx = S_TEXT; }, -ENOEXEC, "section name"},
    {"SectionNamesUnterminated",
     [](bytes &b) {
         move_to_end(b, S_SHSTRTAB);
         b.back() = 'x';
     },
     -ENOEXEC, "section name"},
    {"SectionNameFarPastTheNameTable", [](bytes &b) { sh(b, S_DATA).sh_name = 0x7ffffff0; }, -ENOEXEC,
     "outside the name table"},
    {"SectionNameJustPastTheNameTable",
     [](bytes &b) {
         move_to_end(b, S_SHSTRTAB);
         sh(b, S_DATA).sh_name = sh(b, S_SHSTRTAB).sh_size;
     },
     -ENOEXEC, "outside the name table"},

    // The special sections.
    {"DescriptorOfNoBitsFarAway",
     [](bytes &b) {
         sh(b, S_THIS_MODULE).sh_type = SHT_NOBITS;
         sh(b, S_THIS_MODULE).sh_offset = kFar;
     },
     -ENOEXEC, "No module found in object"},
    {"DescriptorTooSmall", [](bytes &b) { sh(b, S_THIS_MODULE).sh_size = sizeof(struct module) - 1; }, -ENOEXEC,
     "No module found in object"},
    {"DescriptorOverTheVersionRecords",
     [](bytes &b) { sh(b, S_THIS_MODULE).sh_offset = sh(b, S_VERSIONS).sh_offset; }, -ENOEXEC,
     "module descriptor overlaps section 7"},
    {"DescriptorNamedNothing", [](bytes &b) { descriptor_of(b).name[0] = '\0'; }, -ENOEXEC, "no file name"},
    {"DescriptorNamedDotDot", [](bytes &b) { memcpy(descriptor_of(b).name, "..", 3); }, -ENOEXEC,
     "no file name"},
    {"DescriptorNameWithASlash", [](bytes &b) { descriptor_of(b).name[3] = '/'; }, -ENOEXEC,
     "descriptor's name \"hos/mod\" is no file name"},
    {"DescriptorNameUnterminated", [](bytes &b) { memset(descriptor_of(b).name, 'a', MODULE_NAME_LEN); }, 0,
     nullptr},
    {"DescriptorWithACoreSize", [](bytes &b) { descriptor_of(b).core_size = 0xfffff000; }, -ENOEXEC,
     "descriptor"},
    {"DescriptorWithAPerCpuArea", [](bytes &b) { descriptor_of(b).percpu = (void *)0x1234; }, -ENOEXEC,
     "descriptor"},
    {"ModinfoOfNoBitsFarAway",
     [](bytes &b) {
         sh(b, S_MODINFO).sh_type = SHT_NOBITS;
         sh(b, S_MODINFO).sh_offset = kFar;
     },
     -ENOEXEC, ".modinfo"},
    {"ModinfoUnterminated",
     [](bytes &b) {
         move_to_end(b, S_MODINFO);
         b.back() = 'x';
     },
     -ENOEXEC, ".modinfo"},
    {"VersionsOfNoBitsFarAway",
     [](bytes &b) {
         sh(b, S_VERSIONS).sh_type = SHT_NOBITS;
         sh(b, S_VERSIONS).sh_offset = kFar;
     },
     -ENOEXEC, "__versions"},
    {"PerCpuDataOfNoBitsFarAway",
     [](bytes &b) {
         sh(b, S_PCPU).sh_type = SHT_NOBITS;
         sh(b, S_PCPU).sh_offset = kFar;
     },
     -ENOEXEC, ".data..percpu"},

    // The symbol table and its strings.
    {"NoSymbolTable", [](bytes &b) { sh(b, S_SYMTAB).sh_type = SHT_PROGBITS; }, -ENOEXEC,
     "hostmod: module has no symbols (stripped?)"},
    {"SymbolStringsInSectionZero", [](bytes &b) { sh(b, S_SYMTAB).sh_link = 0; }, -ENOEXEC, "string table"},
    {"SymbolStringsPastTheTable", [](bytes &b) { sh(b, S_SYMTAB).sh_link = S_COUNT; }, -ENOEXEC, "string table"},
    {"SymbolStringsInCode", [](bytes &b) { sh(b, S_SYMTAB).sh_link = S_TEXT; }, -ENOEXEC, "string table"},
    {"SymbolStringsOfNoBitsFarAway",
     [](bytes &b) {
         sh(b, S_STRTAB).sh_type = SHT_NOBITS;
         sh(b, S_STRTAB).sh_offset = kFar;
     },
     -ENOEXEC, "string table"},
    {"SymbolStringsUnterminated",
     [](bytes &b) {
         move_to_end(b, S_STRTAB);
         b.back() = 'x';
     },
     -ENOEXEC, "string table"},
    {"SymbolNameFarPastTheStrings", [](bytes &b) { symbol_of(b, Y_CLEANUP).st_name = 0x7ffffff0; }, -ENOEXEC,
     "outside the string table"},
    {"SymbolNameJustPastTheStrings",
     [](bytes &b) {
         move_to_end(b, S_STRTAB);
         symbol_of(b, Y_CLEANUP).st_name = sh(b, S_STRTAB).sh_size;
     },
     -ENOEXEC, "outside the string table"},
    {"SymbolInASectionPastTheTable", [](bytes &b) { symbol_of(b, Y_VALUE).st_shndx = S_COUNT; }, -ENOEXEC,
     "hostmod: symbol hostmod_value in section 17 of 17"},
    {"SymbolInAReservedSection", [](bytes &b) { symbol_of(b, Y_VALUE).st_shndx = 0xff05; }, -ENOEXEC,
     "in section 65285 of 17"},

    // Relocations of loaded sections.
    {"RelocationPastItsSection", [](bytes &b) { rel_of(b, S_REL_TEXT, 1).r_offset = 32; }, -ENOEXEC,
     "hostmod: relocation 1 of section 2"},
    {"RelocationAcrossTheEndOfItsSection", [](bytes &b) { rel_of(b, S_REL_TEXT, 1).r_offset = 29; }, -ENOEXEC,
     "hostmod: relocation 1 of section 2"},
    {"RelocationOffsetWraps", [](bytes &b) { rel_of(b, S_REL_TEXT, 2).r_offset = 0xfffffffe; }, -ENOEXEC,
     "hostmod: relocation 2 of section 2"},
    {"RelocationOfASymbolPastTheTable",
     [](bytes &b) { rel_of(b, S_REL_INIT_TEXT, 0).r_info = ELF32_R_INFO(Y_COUNT, R_386_PC32); }, -ENOEXEC,
     "symbol 9 of 9"},
    {"RelocationsOfTheSymbolTable", [](bytes &b) { sh(b, S_REL_TEXT).sh_info = S_SYMTAB; }, -ENOEXEC,
     "hostmod: relocations in section 2 aim at section 14"},
    {"RelocationsOfTheStringTable", [](bytes &b) { sh(b, S_REL_TEXT).sh_info = S_STRTAB; }, -ENOEXEC,
     "aim at section 15"},
    {"RelocationsOfThemselves",
     [](bytes &b) {
         sh(b, S_REL_TEXT).sh_flags |= SHF_ALLOC;
         sh(b, S_REL_TEXT).sh_info = S_REL_TEXT;
     },
     -ENOEXEC, "aim at section 2"},
    {"RelocationOfTheDescriptorsListLink",
     [](bytes &b) { rel_of(b, S_REL_THIS_MODULE, 0).r_offset = offsetof(struct module, list); }, -ENOEXEC,
     "descriptor"},
    {"RelocationOfTheDescriptorsName",
     [](bytes &b) { rel_of(b, S_REL_THIS_MODULE, 1).r_offset = offsetof(struct module, name) + 56; }, -ENOEXEC,
     "descriptor"},

    // Layout sums and alignments.
    {"BssOf4GiBLessAPage", [](bytes &b) { sh(b, S_BSS).sh_size = 0xfffff000; }, -ENOEXEC, "lay out"},
    {"BssFillingTheLargestCore",
     [](bytes &b) { sh(b, S_BSS).sh_size = 0x7ffff000 - good_offset(S_BSS); }, -ENOEXEC, "lay out"},
    {"InitTextOf4GiBLessAPage",
     [](bytes &b) {
         sh(b, S_INIT_TEXT).sh_type = SHT_NOBITS;
         sh(b, S_INIT_TEXT).sh_size = 0xfffff000;
     },
     -ENOEXEC, "lay out"},
    {"AlignmentOf2GiB", [](bytes &b) { sh(b, S_DATA).sh_addralign = 0x80000000; }, -ENOEXEC, "lay out"},

    // What the loader skips or allows, broken or odd as it may look.
    {"RelocationsOfASectionTheImageLacks",
     [](bytes &b) {
         sh(b, S_REL_TEXT).sh_info = S_COUNT + 3;
         rel_of(b, S_REL_TEXT, 0).r_offset = 0xfffffff0;
     },
     0, nullptr},
    {"RelocationsOfAnUnloadedSection",
     [](bytes &b) {
         sh(b, S_REL_TEXT).sh_info = S_COMMENT;
         rel_of(b, S_REL_TEXT, 0).r_offset = 0xfffffff0;
     },
     0, nullptr},
    {"RelocationsOfThePerCpuData",
     [](bytes &b) {
         sh(b, S_REL_TEXT).sh_info = S_PCPU;
         rel_of(b, S_REL_TEXT, 0).r_offset = 0xfffffff0;
     },
     0, nullptr},
    {"RelocationOfTheLastWord", [](bytes &b) { rel_of(b, S_REL_TEXT, 1).r_offset = 28; }, 0, nullptr},
    {"NoBitsSectionAnywhere", [](bytes &b) { sh(b, S_BSS).sh_offset = 0xfffffff0; }, 0, nullptr},
    {"AlignmentZero", [](bytes &b) { sh(b, S_DATA).sh_addralign = 0; }, 0, nullptr},
    {"SymbolStringsSharedWithSectionNames",
     [](bytes &b) {
         // Every symbol named by the empty string at offset 0.
         sh(b, S_SYMTAB).sh_link = S_SHSTRTAB;
         for (unsigned i = 0; i < Y_COUNT; i++)
             symbol_of(b, i).st_name = 0;
     },
     0, nullptr},
};

void PrintTo(const image_case &c, std::ostream *os) { *os << c.name; }

class ModuleImageBroken : public ::testing::TestWithParam<image_case> {};

TEST_P(ModuleImageBroken, IsRefusedWithItsReason)
{
    const image_case &c = GetParam();
    bytes image = good_image();
    c.spoil(image);
    reading r = read_image(image);
    EXPECT_EQ(r.err, c.err) << r.log;
    if (c.message) {
        EXPECT_NE(r.log.find(c.message), std::string::npos) << "log:\n" << r.log;
    }
    if (c.err == 0) {
        EXPECT_EQ(r.log, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ModuleImageBroken, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<image_case> &p) { return std::string(p.param.name); });

} // namespace
