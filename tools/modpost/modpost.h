// The module tool (a build-time host tool).  For an image it finds the
// symbols exported by its objects, computes each export's version CRC from
// the debugging information of its declaration, and writes the image's
// five sorted export tables with their CRC tables (linked in the image's
// second pass) and the symbol-version file.  For a module it checks the
// module's `ld -r` object against the rules of the module loader, resolves
// its imports against the symbol-version files, and writes the source of
// the generated object: the module descriptor, the module information, the
// version records and the module's own export tables.
//
// Exports are marked by EXPORT_SYMBOL and its kin (include/tovix/export.h):
// a variable __kexpN_SYMBOL of type "pointer to the type of SYMBOL", N the
// table, whose debugging entry carries the declaration's full type.
#pragma once

#include "dwarf.h"
#include "elf_object.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace modpost {

// The five export tables, in search order.
enum Table { TAB_NORMAL, TAB_GPL, TAB_GPL_FUTURE, TAB_UNUSED, TAB_UNUSED_GPL, TAB_COUNT };
// "" "_gpl" "_gpl_future" "_unused" "_unused_gpl": the suffix of
// __ksymtab / __kcrctab.
const char *table_suffix(int table);
// "EXPORT_SYMBOL" ... "EXPORT_UNUSED_SYMBOL_GPL": the macro, in the
// symbol-version file.
const char *table_macro(int table);

struct Export {
    std::string name;
    int table = TAB_NORMAL;
    uint32_t crc = 0;
    std::string owner; // image or module name
};

// The owner the image's exports carry in the symbol-version file, whichever
// image (the plain or the test one) they come from.
inline constexpr const char *kImageOwner = "vmtovix";

uint32_t crc32(std::string_view text);

// The canonical text of the type at `type_offset` in `dw`: every type that
// can be reached from it, with members, sizes and offsets, each composite
// spelled out at its first appearance.  Names of files and directories,
// lines and entry offsets are not part of it, so it is the same for the
// same declaration in any build of one tree.
std::string type_signature(const Dwarf &dw, uint32_t type_offset);

// The exports marked in `obj` (one object, or a module's `ld -r` of
// several), their CRCs computed, owner set to `owner`.
std::vector<Export> find_exports(const ElfObject &obj, const std::string &owner);

// Sorts by name (byte order: the loader bisects with strcmp) and refuses a
// name exported twice.
void sort_exports(std::vector<Export> &exports);

// Assembly of the image's tables: __start___ksymtab<suffix> ..
// __stop___ksymtab<suffix> of `kernel_symbol`, __start___kcrctab<suffix> ..
// of CRCs, in read-only data.
std::string image_tables_asm(const std::vector<Export> &sorted);

std::string symvers_text(const std::vector<Export> &sorted);
// Adds the entries of a symbol-version file to `into` (by name); a name
// listed twice is an error.
void parse_symvers(const std::string &text, const std::string &what, std::map<std::string, Export> &into);

struct ModuleResult {
    std::string source;          // the generated object's C++ source
    std::vector<Export> exports; // the module's own, sorted
    std::vector<std::string> depends;
};

// Checks a module's `ld -r` object and builds its generated object.  The
// build fails (Error, every problem listed) on: a symbol the module needs
// that nothing exports; a relocation of an allocated section of a type
// other than R_386_32 and R_386_PC32; a RELA section; a common symbol; a
// constructor table (.ctors, .init_array and their kin); an export of a
// name something else exports already, or of a symbol the object does not
// define.
ModuleResult post_module(const ElfObject &obj, const std::string &name,
                         const std::map<std::string, Export> &available);

} // namespace modpost
