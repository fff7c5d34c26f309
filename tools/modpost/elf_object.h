// A relocatable i386 object read into memory, for the module tool: its
// sections, symbols and relocations, bounds-checked once at load so that
// the passes over it can index freely.
#pragma once

#include <uapi/tovix/elf.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace modpost {

// Every malformed input and every failed build check ends the tool with one
// of these; the message names the file.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Section {
    Elf32_Shdr hdr;
    std::string name;
};

class ElfObject {
public:
    // Reads `bytes` (named `path` in messages): a 32-bit little-endian
    // ELF file of any type whose section table and sections lie inside it.
    ElfObject(std::string path, std::vector<uint8_t> bytes);
    static ElfObject load(const std::string &path);

    const std::string &path() const { return path_; }
    const Elf32_Ehdr &header() const { return ehdr_; }
    const std::vector<Section> &sections() const { return sections_; }
    // Index of the first section named `name`, or 0.
    size_t find_section(std::string_view name) const;
    std::string_view contents(size_t index) const;

    // The symbol table (empty without one); index 0 is the null symbol.
    const std::vector<Elf32_Sym> &symbols() const { return symbols_; }
    std::string_view symbol_name(const Elf32_Sym &sym) const;
    size_t symtab_index() const { return symtab_; }

    // The entries of a REL section.
    std::vector<Elf32_Rel> rels(size_t index) const;

private:
    std::string path_;
    std::vector<uint8_t> bytes_;
    Elf32_Ehdr ehdr_{};
    std::vector<Section> sections_;
    std::vector<Elf32_Sym> symbols_;
    size_t symtab_ = 0;
    std::string_view strtab_;
};

} // namespace modpost
