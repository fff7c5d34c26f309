#include "modpost.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <unordered_map>

namespace modpost {

const char *table_suffix(int table)
{
    static const char *const s[] = {"", "_gpl", "_gpl_future", "_unused", "_unused_gpl"};
    return s[table];
}

const char *table_macro(int table)
{
    static const char *const s[] = {"EXPORT_SYMBOL", "EXPORT_SYMBOL_GPL", "EXPORT_SYMBOL_GPL_FUTURE",
                                    "EXPORT_UNUSED_SYMBOL", "EXPORT_UNUSED_SYMBOL_GPL"};
    return s[table];
}

uint32_t crc32(std::string_view text)
{
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    uint32_t crc = 0xffffffffu;
    for (unsigned char ch : text)
        crc = table[(crc ^ ch) & 0xff] ^ (crc >> 8);
    return crc ^ 0xffffffffu;
}

namespace {

class Signer {
public:
    explicit Signer(const Dwarf &dw) : dw_(dw) {}
    std::string take() { return std::move(out_); }

    void type(uint32_t off)
    {
        if (!off) {
            out_ += "void";
            return;
        }
        const Die *d = dw_.at(off);
        if (!d) {
            out_ += "?";
            return;
        }
        switch (d->tag) {
        case DW_TAG_base_type:
        case DW_TAG_unspecified_type: out_ += d->name.empty() ? std::string_view("?") : d->name; break;
        case DW_TAG_pointer_type: type(d->type); out_ += " *"; break;
        case DW_TAG_reference_type: type(d->type); out_ += " &"; break;
        case DW_TAG_rvalue_reference_type: type(d->type); out_ += " &&"; break;
        // Qualifiers after what they qualify: "char const *" and
        // "char * const" stay apart.
        case DW_TAG_const_type: type(d->type); out_ += " const"; break;
        case DW_TAG_volatile_type: type(d->type); out_ += " volatile"; break;
        case DW_TAG_restrict_type: type(d->type); out_ += " restrict"; break;
        case DW_TAG_atomic_type: type(d->type); out_ += " _Atomic"; break;
        case DW_TAG_typedef:
            out_ += "typedef " + qualname(*d);
            if (mark(off) < 0) {
                out_ += " = ";
                type(d->type);
            }
            break;
        case DW_TAG_structure_type:
        case DW_TAG_class_type:
        case DW_TAG_union_type:
        case DW_TAG_enumeration_type: composite(off, *d); break;
        case DW_TAG_array_type: {
            type(d->type);
            bool any = false;
            for (int c = d->first_child; c >= 0; c = dw_.dies()[c].next_sibling) {
                const Die &s = dw_.dies()[c];
                if (s.tag != DW_TAG_subrange_type)
                    continue;
                any = true;
                out_ += "[";
                if (s.count)
                    out_ += std::to_string(*s.count);
                else if (s.upper_bound)
                    out_ += std::to_string(*s.upper_bound + 1);
                out_ += "]";
            }
            if (!any)
                out_ += "[]";
            break;
        }
        case DW_TAG_subroutine_type:
        case DW_TAG_subprogram: {
            type(d->type);
            out_ += " (";
            bool first = true;
            for (int c = d->first_child; c >= 0; c = dw_.dies()[c].next_sibling) {
                const Die &p = dw_.dies()[c];
                if (p.tag != DW_TAG_formal_parameter && p.tag != DW_TAG_unspecified_parameters)
                    continue;
                if (!first)
                    out_ += ", ";
                first = false;
                if (p.tag == DW_TAG_unspecified_parameters)
                    out_ += "...";
                else
                    type(p.type);
            }
            out_ += ")";
            break;
        }
        case DW_TAG_ptr_to_member_type:
            type(d->type);
            out_ += " ";
            type(d->containing_type);
            out_ += "::*";
            break;
        default: out_ += "?tag" + std::to_string(d->tag); break;
        }
    }

private:
    // -1 the first time an entry is met, else the number it got then.
    int mark(uint32_t off)
    {
        auto [it, fresh] = seen_.emplace(off, int(seen_.size()));
        return fresh ? -1 : it->second;
    }

    std::string qualname(const Die &d)
    {
        std::string q(d.name);
        for (int p = d.parent; p >= 0; p = dw_.dies()[p].parent) {
            const Die &pd = dw_.dies()[p];
            if (pd.tag != DW_TAG_namespace && pd.tag != DW_TAG_structure_type && pd.tag != DW_TAG_class_type &&
                pd.tag != DW_TAG_union_type)
                break;
            q = (pd.name.empty() ? std::string("(anonymous)") : std::string(pd.name)) + "::" + q;
        }
        return q;
    }

    void composite(uint32_t off, const Die &d)
    {
        const char *kw = d.tag == DW_TAG_union_type         ? "union"
                         : d.tag == DW_TAG_enumeration_type ? "enum"
                         : d.tag == DW_TAG_class_type       ? "class"
                                                            : "struct";
        out_ += kw;
        if (!d.name.empty())
            out_ += " " + qualname(d);
        if (d.declaration) {
            out_ += " <incomplete>";
            return;
        }
        int n = mark(off);
        if (n >= 0) {
            if (d.name.empty())
                out_ += " #" + std::to_string(n);
            return;
        }
        out_ += " {";
        if (d.byte_size)
            out_ += "size " + std::to_string(*d.byte_size) + ";";
        if (d.tag == DW_TAG_enumeration_type && d.type) {
            out_ += " : ";
            type(d.type);
            out_ += ";";
        }
        for (int c = d.first_child; c >= 0; c = dw_.dies()[c].next_sibling) {
            const Die &m = dw_.dies()[c];
            switch (m.tag) {
            case DW_TAG_member:
                out_ += " ";
                out_ += m.name;
                out_ += ": ";
                type(m.type);
                if (m.member_location)
                    out_ += " @" + std::to_string(*m.member_location);
                if (m.bit_size) {
                    out_ += " :" + std::to_string(*m.bit_size);
                    if (m.data_bit_offset)
                        out_ += " @bit " + std::to_string(*m.data_bit_offset);
                }
                out_ += ";";
                break;
            case DW_TAG_inheritance:
                out_ += " base ";
                type(m.type);
                if (m.member_location)
                    out_ += " @" + std::to_string(*m.member_location);
                out_ += ";";
                break;
            case DW_TAG_enumerator:
                out_ += " ";
                out_ += m.name;
                if (m.const_value)
                    out_ += " = " + std::to_string(*m.const_value);
                out_ += ";";
                break;
            default: break; // functions, nested types, static members: no layout
            }
        }
        out_ += " }";
    }

    const Dwarf &dw_;
    std::unordered_map<uint32_t, int> seen_;
    std::string out_;
};

constexpr std::string_view kExportPrefix = "__kexp";

// "__kexp3_foo" -> (3, "foo").
bool parse_marker(std::string_view name, int &table, std::string &sym)
{
    if (name.substr(0, kExportPrefix.size()) != kExportPrefix || name.size() < kExportPrefix.size() + 3)
        return false;
    char t = name[kExportPrefix.size()];
    if (t < '0' || t >= '0' + TAB_COUNT || name[kExportPrefix.size() + 1] != '_')
        return false;
    table = t - '0';
    sym = std::string(name.substr(kExportPrefix.size() + 2));
    return true;
}

std::string hex32(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%08x", v);
    return buf;
}

// A C string literal for `s` (names are identifiers, but say so safely).
std::string quoted(std::string_view s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The tables and their strings.  `image`: sections inside the image's
// read-only data, bounded by __start_/__stop_ symbols; otherwise the
// sections of a module image, which the loader finds by name.
std::string tables_asm(const std::vector<Export> &sorted, bool image)
{
    std::ostringstream o;
    o << "\t.section " << (image ? ".rodata.ksymtab_strings" : "__ksymtab_strings") << ",\"a\"\n";
    for (size_t i = 0; i < sorted.size(); i++)
        o << ".Lkstrtab_" << i << ":\n\t.asciz " << quoted(sorted[i].name) << "\n";
    for (int t = 0; t < TAB_COUNT; t++) {
        std::string suf = table_suffix(t);
        bool any = std::any_of(sorted.begin(), sorted.end(), [&](const Export &e) { return e.table == t; });
        if (!image && !any)
            continue;
        for (int crcs = 0; crcs < 2; crcs++) {
            std::string sec = std::string(crcs ? "__kcrctab" : "__ksymtab") + suf;
            o << "\t.section " << (image ? ".rodata." + sec : sec) << ",\"a\"\n\t.balign 4\n";
            if (image)
                o << "\t.globl __start_" << sec << "\n__start_" << sec << ":\n";
            for (size_t i = 0; i < sorted.size(); i++) {
                if (sorted[i].table != t)
                    continue;
                if (crcs)
                    o << "\t.long " << hex32(sorted[i].crc) << "\t/* " << sorted[i].name << " */\n";
                else
                    o << "\t.long " << sorted[i].name << ", .Lkstrtab_" << i << "\n";
            }
            if (image)
                o << "\t.globl __stop_" << sec << "\n__stop_" << sec << ":\n";
        }
    }
    return o.str();
}

bool is_constructor_section(const Section &s)
{
    static const char *const names[] = {".ctors", ".dtors", ".init_array", ".fini_array", ".preinit_array"};
    if (s.hdr.sh_type == SHT_INIT_ARRAY || s.hdr.sh_type == SHT_FINI_ARRAY || s.hdr.sh_type == SHT_PREINIT_ARRAY)
        return true;
    for (const char *n : names) {
        std::string_view nv(n);
        if (s.name == nv || (s.name.size() > nv.size() && s.name.compare(0, nv.size(), nv) == 0 &&
                             s.name[nv.size()] == '.'))
            return true;
    }
    return false;
}

} // namespace

std::string type_signature(const Dwarf &dw, uint32_t type_offset)
{
    Signer s(dw);
    s.type(type_offset);
    return s.take();
}

std::vector<Export> find_exports(const ElfObject &obj, const std::string &owner)
{
    std::vector<Export> out;
    if (!obj.find_section(".discard.kexport"))
        return out;
    Dwarf dw(obj);
    for (const Die &d : dw.dies()) {
        if (d.tag != DW_TAG_variable || d.declaration)
            continue;
        Export e;
        if (!parse_marker(d.name, e.table, e.name))
            continue;
        // __typeof__(sym) *const: const, then the pointer, then the type.
        const Die *t = dw.at(d.type);
        while (t && (t->tag == DW_TAG_const_type || t->tag == DW_TAG_volatile_type))
            t = dw.at(t->type);
        if (!t || t->tag != DW_TAG_pointer_type)
            throw Error(obj.path() + ": export marker " + std::string(d.name) + " is not a pointer");
        e.crc = crc32(type_signature(dw, t->type));
        e.owner = owner;
        out.push_back(std::move(e));
    }
    return out;
}

void sort_exports(std::vector<Export> &exports)
{
    std::sort(exports.begin(), exports.end(), [](const Export &a, const Export &b) { return a.name < b.name; });
    for (size_t i = 1; i < exports.size(); i++)
        if (exports[i].name == exports[i - 1].name)
            throw Error("symbol " + exports[i].name + " is exported twice (" + table_macro(exports[i - 1].table) +
                        " and " + table_macro(exports[i].table) + ")");
}

std::string image_tables_asm(const std::vector<Export> &sorted)
{
    return "/* The image's export tables, written by the module tool. */\n" + tables_asm(sorted, true);
}

std::string symvers_text(const std::vector<Export> &sorted)
{
    std::string out;
    for (const Export &e : sorted)
        out += hex32(e.crc) + "\t" + e.name + "\t" + e.owner + "\t" + table_macro(e.table) + "\n";
    return out;
}

void parse_symvers(const std::string &text, const std::string &what, std::map<std::string, Export> &into)
{
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        lineno++;
        if (line.empty())
            continue;
        std::vector<std::string> f;
        std::istringstream ls(line);
        std::string field;
        while (std::getline(ls, field, '\t'))
            f.push_back(field);
        auto bad = [&](const std::string &why) {
            throw Error(what + ":" + std::to_string(lineno) + ": " + why);
        };
        if (f.size() != 4)
            bad("expected four tab-separated fields");
        Export e;
        char *end = nullptr;
        unsigned long crc = std::strtoul(f[0].c_str(), &end, 16);
        if (f[0].size() < 3 || f[0].compare(0, 2, "0x") != 0 || *end)
            bad("bad CRC " + f[0]);
        e.crc = uint32_t(crc);
        e.name = f[1];
        e.owner = f[2];
        e.table = -1;
        for (int t = 0; t < TAB_COUNT; t++)
            if (f[3] == table_macro(t))
                e.table = t;
        if (e.table < 0)
            bad("unknown export kind " + f[3]);
        if (into.count(e.name))
            bad(e.name + " already exported by " + into[e.name].owner);
        into[e.name] = e;
    }
}

ModuleResult post_module(const ElfObject &obj, const std::string &name, const std::map<std::string, Export> &available)
{
    std::vector<std::string> problems;
    const std::string &path = obj.path();
    const Elf32_Ehdr &eh = obj.header();
    if (eh.e_type != ET_REL)
        problems.push_back("not a relocatable object");
    if (eh.e_machine != EM_386 && eh.e_machine != EM_486)
        problems.push_back("not an i386 object");
    if (!obj.symtab_index())
        problems.push_back("no symbol table");

    const auto &secs = obj.sections();
    for (size_t i = 1; i < secs.size(); i++) {
        const Section &s = secs[i];
        if (s.hdr.sh_type == SHT_RELA)
            problems.push_back("section " + s.name + ": RELA relocations (the loader applies only REL)");
        if (is_constructor_section(s))
            problems.push_back("section " + s.name + ": constructors or destructors never run in a module");
        if (s.hdr.sh_type != SHT_REL || s.hdr.sh_info == 0 || s.hdr.sh_info >= secs.size())
            continue;
        const Section &target = secs[s.hdr.sh_info];
        if (!(target.hdr.sh_flags & SHF_ALLOC))
            continue;
        for (const Elf32_Rel &r : obj.rels(i)) {
            unsigned type = ELF32_R_TYPE(r.r_info);
            if (type == R_386_32 || type == R_386_PC32)
                continue;
            char off[16];
            std::snprintf(off, sizeof(off), "0x%x", r.r_offset);
            std::string sym;
            size_t si = ELF32_R_SYM(r.r_info);
            if (si < obj.symbols().size())
                sym = std::string(obj.symbol_name(obj.symbols()[si]));
            problems.push_back("relocation type " + std::to_string(type) + " at " + target.name + "+" + off +
                               (sym.empty() ? "" : " (" + sym + ")") + ": only R_386_32 and R_386_PC32 are applied");
        }
    }

    ModuleResult res;
    std::set<std::string> defined;
    bool has_init = false, has_exit = false;
    std::map<std::string, const Export *> imports;
    const auto &syms = obj.symbols();
    for (size_t i = 1; i < syms.size(); i++) {
        const Elf32_Sym &s = syms[i];
        std::string sname(obj.symbol_name(s));
        unsigned bind = ELF32_ST_BIND(s.st_info);
        if (s.st_shndx == SHN_COMMON) {
            problems.push_back("common symbol " + sname + ": compile with -fno-common");
            continue;
        }
        if (bind != STB_GLOBAL && bind != STB_WEAK)
            continue;
        if (s.st_shndx != SHN_UNDEF) {
            defined.insert(sname);
            has_init |= sname == "init_module";
            has_exit |= sname == "cleanup_module";
            continue;
        }
        if (sname.empty() || sname == "__this_module")
            continue;
        auto it = available.find(sname);
        if (it != available.end())
            imports[sname] = &it->second;
        else if (bind != STB_WEAK)
            problems.push_back("undefined symbol " + sname + ": nothing exports it");
    }

    try {
        res.exports = find_exports(obj, name);
        sort_exports(res.exports);
    } catch (const Error &e) {
        problems.push_back(e.what());
    }
    for (const Export &e : res.exports) {
        if (!defined.count(e.name))
            problems.push_back("exports " + e.name + ", which it does not define");
        auto it = available.find(e.name);
        if (it != available.end() && it->second.owner != name)
            problems.push_back("exports " + e.name + ", already exported by " + it->second.owner);
    }
    auto layout = available.find("module_layout");
    if (layout == available.end())
        problems.push_back("no symbol-version entry for module_layout: the image's symbol-version file is missing");

    if (!problems.empty()) {
        std::string msg;
        for (const std::string &p : problems)
            msg += path + ": " + p + "\n";
        msg.pop_back();
        throw Error(msg);
    }

    std::set<std::string> deps;
    for (auto &[sym, e] : imports)
        if (e->owner != kImageOwner && e->owner != name)
            deps.insert(e->owner);
    res.depends.assign(deps.begin(), deps.end());
    std::string depends;
    for (const std::string &d : res.depends)
        depends += (depends.empty() ? "" : ",") + d;

    std::ostringstream o;
    o << "// The generated object of module " << name << ", written by the module tool:\n"
      << "// its descriptor, module information and version records.\n"
      << "#include <tovix/module.h>\n#include <tovix/vermagic.h>\n\n"
      << "// The descriptor names only what the module gives it.\n"
      << "#pragma GCC diagnostic ignored \"-Wmissing-field-initializers\"\n\n"
      << "extern \"C\" {\n";
    if (has_init)
        o << "int init_module(void);\n";
    if (has_exit)
        o << "void cleanup_module(void);\n";
    o << "struct module __this_module __section(\".gnu.linkonce.this_module\") = {\n"
      << "    .name = " << quoted(name) << ",\n";
    if (has_init)
        o << "    .init = init_module,\n";
    if (has_exit)
        o << "    .exit = cleanup_module,\n";
    o << "};\n}\n\n"
      << "static const char __modinfo_generated[] __used __section(\".modinfo\") __aligned(1) =\n"
      << "    \"vermagic=\" VERMAGIC_STRING \"\\0\"\n"
      << "    \"intree=Y\\0\"\n"
      << "    \"depends=" << depends << "\";\n\n"
      << "static const struct modversion_info __versions_records[] __used __section(\"__versions\") = {\n"
      << "    { " << hex32(layout->second.crc) << ", \"module_layout\" },\n";
    for (auto &[sym, e] : imports)
        if (sym != "module_layout")
            o << "    { " << hex32(e->crc) << ", " << quoted(sym) << " },\n";
    o << "};\n";
    if (!res.exports.empty()) {
        o << "\nasm(\n";
        std::istringstream lines(tables_asm(res.exports, false));
        std::string line;
        while (std::getline(lines, line)) {
            std::string esc;
            for (char c : line) {
                if (c == '"' || c == '\\')
                    esc += '\\';
                esc += c == '\t' ? ' ' : c;
            }
            o << "    \"" << esc << "\\n\"\n";
        }
        o << "    \"\\t.text\\n\");\n";
    }
    res.source = o.str();
    return res;
}

} // namespace modpost
