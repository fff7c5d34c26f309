// The part of an object's DWARF debugging information the module tool
// reads: the tree of debugging entries of every unit in .debug_info, with
// the few attributes that describe a declaration's type.  Versions 2 to 5,
// 32-bit format.  Addresses and line information are not read.
#pragma once

#include "elf_object.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace modpost {

enum : uint16_t {
    DW_TAG_array_type = 0x01,
    DW_TAG_class_type = 0x02,
    DW_TAG_enumeration_type = 0x04,
    DW_TAG_formal_parameter = 0x05,
    DW_TAG_member = 0x0d,
    DW_TAG_pointer_type = 0x0f,
    DW_TAG_reference_type = 0x10,
    DW_TAG_compile_unit = 0x11,
    DW_TAG_structure_type = 0x13,
    DW_TAG_subroutine_type = 0x15,
    DW_TAG_typedef = 0x16,
    DW_TAG_union_type = 0x17,
    DW_TAG_unspecified_parameters = 0x18,
    DW_TAG_inheritance = 0x1c,
    DW_TAG_ptr_to_member_type = 0x1f,
    DW_TAG_subrange_type = 0x21,
    DW_TAG_base_type = 0x24,
    DW_TAG_const_type = 0x26,
    DW_TAG_enumerator = 0x28,
    DW_TAG_subprogram = 0x2e,
    DW_TAG_variable = 0x34,
    DW_TAG_volatile_type = 0x35,
    DW_TAG_restrict_type = 0x37,
    DW_TAG_namespace = 0x39,
    DW_TAG_unspecified_type = 0x3b,
    DW_TAG_rvalue_reference_type = 0x42,
    DW_TAG_atomic_type = 0x47,
};

struct Die {
    uint32_t offset = 0; // in .debug_info
    uint16_t tag = 0;
    int parent = -1;       // index in Dwarf::dies, -1 for a unit's root
    int first_child = -1;
    int next_sibling = -1;
    std::string_view name;
    uint32_t type = 0; // .debug_info offset of the type, 0: none (void)
    uint32_t containing_type = 0;
    std::optional<int64_t> byte_size, bit_size, data_bit_offset, member_location;
    std::optional<int64_t> upper_bound, count, const_value, encoding;
    bool declaration = false;
};

class Dwarf {
public:
    // Reads every unit of `obj`'s .debug_info; an object without one has
    // no entries.
    explicit Dwarf(const ElfObject &obj);

    const std::vector<Die> &dies() const { return dies_; }
    // The entry at a .debug_info offset, or nullptr.
    const Die *at(uint32_t offset) const;
    int index_of(uint32_t offset) const;

private:
    std::vector<Die> dies_;
    std::unordered_map<uint32_t, int> by_offset_;
};

} // namespace modpost
