#include "elf_object.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace modpost {

namespace {

template <typename T> T read_at(const std::vector<uint8_t> &bytes, size_t off)
{
    T v;
    std::memcpy(&v, bytes.data() + off, sizeof(T));
    return v;
}

std::string_view cstr_at(std::string_view table, size_t off)
{
    if (off >= table.size())
        return {};
    size_t end = table.find('\0', off);
    if (end == std::string_view::npos)
        end = table.size();
    return table.substr(off, end - off);
}

} // namespace

ElfObject::ElfObject(std::string path, std::vector<uint8_t> bytes) : path_(std::move(path)), bytes_(std::move(bytes))
{
    auto fail = [&](const std::string &why) { throw Error(path_ + ": " + why); };
    if (bytes_.size() < sizeof(Elf32_Ehdr))
        fail("too short for an ELF header");
    ehdr_ = read_at<Elf32_Ehdr>(bytes_, 0);
    if (std::memcmp(ehdr_.e_ident, ELFMAG, SELFMAG) != 0)
        fail("not an ELF file");
    if (ehdr_.e_ident[EI_CLASS] != ELFCLASS32 || ehdr_.e_ident[EI_DATA] != ELFDATA2LSB)
        fail("not a 32-bit little-endian ELF file");
    if (ehdr_.e_shnum && ehdr_.e_shentsize != sizeof(Elf32_Shdr))
        fail("section header size is not 40");
    uint64_t table_end = uint64_t(ehdr_.e_shoff) + uint64_t(ehdr_.e_shnum) * sizeof(Elf32_Shdr);
    if (table_end > bytes_.size())
        fail("section table outside the file");
    for (size_t i = 0; i < ehdr_.e_shnum; i++) {
        Section s{read_at<Elf32_Shdr>(bytes_, ehdr_.e_shoff + i * sizeof(Elf32_Shdr)), {}};
        if (s.hdr.sh_type != SHT_NOBITS && uint64_t(s.hdr.sh_offset) + s.hdr.sh_size > bytes_.size())
            fail("section " + std::to_string(i) + " outside the file");
        sections_.push_back(s);
    }
    if (ehdr_.e_shstrndx >= sections_.size() && !sections_.empty())
        fail("section name table index out of range");
    if (!sections_.empty()) {
        std::string_view names = contents(ehdr_.e_shstrndx);
        for (auto &s : sections_)
            s.name = std::string(cstr_at(names, s.hdr.sh_name));
    }
    for (size_t i = 1; i < sections_.size(); i++) {
        if (sections_[i].hdr.sh_type != SHT_SYMTAB)
            continue;
        symtab_ = i;
        std::string_view raw = contents(i);
        for (size_t off = 0; off + sizeof(Elf32_Sym) <= raw.size(); off += sizeof(Elf32_Sym)) {
            Elf32_Sym sym;
            std::memcpy(&sym, raw.data() + off, sizeof(sym));
            symbols_.push_back(sym);
        }
        size_t link = sections_[i].hdr.sh_link;
        if (link == 0 || link >= sections_.size())
            fail("symbol table without a string table");
        strtab_ = contents(link);
        break;
    }
}

ElfObject ElfObject::load(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Error(path + ": cannot open");
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ElfObject(path, std::move(bytes));
}

size_t ElfObject::find_section(std::string_view name) const
{
    for (size_t i = 1; i < sections_.size(); i++)
        if (sections_[i].name == name)
            return i;
    return 0;
}

std::string_view ElfObject::contents(size_t index) const
{
    const Elf32_Shdr &h = sections_.at(index).hdr;
    if (h.sh_type == SHT_NOBITS || h.sh_type == SHT_NULL)
        return {};
    return std::string_view(reinterpret_cast<const char *>(bytes_.data()) + h.sh_offset, h.sh_size);
}

std::string_view ElfObject::symbol_name(const Elf32_Sym &sym) const { return cstr_at(strtab_, sym.st_name); }

std::vector<Elf32_Rel> ElfObject::rels(size_t index) const
{
    std::string_view raw = contents(index);
    std::vector<Elf32_Rel> out(raw.size() / sizeof(Elf32_Rel));
    if (!out.empty())
        std::memcpy(out.data(), raw.data(), out.size() * sizeof(Elf32_Rel));
    return out;
}

} // namespace modpost
