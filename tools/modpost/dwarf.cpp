#include "dwarf.h"

#include <cstring>
#include <map>

namespace modpost {

namespace {

enum : uint16_t {
    DW_AT_name = 0x03,
    DW_AT_byte_size = 0x0b,
    DW_AT_bit_size = 0x0d,
    DW_AT_const_value = 0x1c,
    DW_AT_containing_type = 0x1d,
    DW_AT_upper_bound = 0x2f,
    DW_AT_count = 0x37,
    DW_AT_data_member_location = 0x38,
    DW_AT_declaration = 0x3c,
    DW_AT_encoding = 0x3e,
    DW_AT_type = 0x49,
    DW_AT_data_bit_offset = 0x6b,
    DW_AT_str_offsets_base = 0x72,
};

enum : uint16_t {
    DW_FORM_addr = 0x01,
    DW_FORM_block2 = 0x03,
    DW_FORM_block4 = 0x04,
    DW_FORM_data2 = 0x05,
    DW_FORM_data4 = 0x06,
    DW_FORM_data8 = 0x07,
    DW_FORM_string = 0x08,
    DW_FORM_block = 0x09,
    DW_FORM_block1 = 0x0a,
    DW_FORM_data1 = 0x0b,
    DW_FORM_flag = 0x0c,
    DW_FORM_sdata = 0x0d,
    DW_FORM_strp = 0x0e,
    DW_FORM_udata = 0x0f,
    DW_FORM_ref_addr = 0x10,
    DW_FORM_ref1 = 0x11,
    DW_FORM_ref2 = 0x12,
    DW_FORM_ref4 = 0x13,
    DW_FORM_ref8 = 0x14,
    DW_FORM_ref_udata = 0x15,
    DW_FORM_indirect = 0x16,
    DW_FORM_sec_offset = 0x17,
    DW_FORM_exprloc = 0x18,
    DW_FORM_flag_present = 0x19,
    DW_FORM_strx = 0x1a,
    DW_FORM_addrx = 0x1b,
    DW_FORM_ref_sup4 = 0x1c,
    DW_FORM_strp_sup = 0x1d,
    DW_FORM_data16 = 0x1e,
    DW_FORM_line_strp = 0x1f,
    DW_FORM_ref_sig8 = 0x20,
    DW_FORM_implicit_const = 0x21,
    DW_FORM_loclistx = 0x22,
    DW_FORM_rnglistx = 0x23,
    DW_FORM_ref_sup8 = 0x24,
    DW_FORM_strx1 = 0x25,
    DW_FORM_strx2 = 0x26,
    DW_FORM_strx3 = 0x27,
    DW_FORM_strx4 = 0x28,
    DW_FORM_addrx1 = 0x29,
    DW_FORM_addrx2 = 0x2a,
    DW_FORM_addrx3 = 0x2b,
    DW_FORM_addrx4 = 0x2c,
    DW_FORM_GNU_addr_index = 0x1f01,
    DW_FORM_GNU_str_index = 0x1f02,
    DW_FORM_GNU_ref_alt = 0x1f20,
    DW_FORM_GNU_strp_alt = 0x1f21,
};

constexpr uint8_t DW_OP_plus_uconst = 0x23;

struct AttrSpec {
    uint16_t at, form;
    int64_t implicit;
};

struct Abbrev {
    uint16_t tag;
    bool children;
    std::vector<AttrSpec> attrs;
};

class Reader {
public:
    Reader(std::string_view data, const std::string &what) : d_(data), what_(what) {}
    size_t pos() const { return pos_; }
    void seek(size_t p) { pos_ = p; }
    bool done() const { return pos_ >= d_.size(); }
    void need(size_t n) const
    {
        if (pos_ + n > d_.size())
            throw Error(what_ + ": truncated debugging information");
    }
    uint64_t fixed(size_t n)
    {
        need(n);
        uint64_t v = 0;
        for (size_t i = 0; i < n; i++)
            v |= uint64_t(uint8_t(d_[pos_ + i])) << (8 * i);
        pos_ += n;
        return v;
    }
    uint64_t uleb()
    {
        uint64_t v = 0;
        for (unsigned shift = 0;; shift += 7) {
            need(1);
            uint8_t b = uint8_t(d_[pos_++]);
            if (shift < 64)
                v |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80))
                return v;
        }
    }
    int64_t sleb()
    {
        int64_t v = 0;
        unsigned shift = 0;
        uint8_t b;
        do {
            need(1);
            b = uint8_t(d_[pos_++]);
            if (shift < 64)
                v |= int64_t(b & 0x7f) << shift;
            shift += 7;
        } while (b & 0x80);
        if (shift < 64 && (b & 0x40))
            v |= -(int64_t(1) << shift);
        return v;
    }
    std::string_view cstr()
    {
        size_t end = d_.find('\0', pos_);
        if (end == std::string_view::npos)
            throw Error(what_ + ": unterminated string in debugging information");
        std::string_view s = d_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return s;
    }
    std::string_view bytes(size_t n)
    {
        need(n);
        std::string_view s = d_.substr(pos_, n);
        pos_ += n;
        return s;
    }

private:
    std::string_view d_;
    const std::string &what_;
    size_t pos_ = 0;
};

std::string_view cstr_in(std::string_view table, uint64_t off, const std::string &what)
{
    if (off >= table.size())
        throw Error(what + ": string offset outside its section");
    size_t end = table.find('\0', off);
    if (end == std::string_view::npos)
        end = table.size();
    return table.substr(off, end - off);
}

std::map<uint16_t, Abbrev> read_abbrevs(std::string_view sec, size_t off, const std::string &what)
{
    Reader r(sec, what);
    r.seek(off);
    std::map<uint16_t, Abbrev> out;
    for (;;) {
        uint64_t code = r.uleb();
        if (code == 0)
            break;
        Abbrev a;
        a.tag = uint16_t(r.uleb());
        a.children = r.fixed(1) != 0;
        for (;;) {
            uint16_t at = uint16_t(r.uleb());
            uint16_t form = uint16_t(r.uleb());
            if (!at && !form)
                break;
            int64_t implicit = form == DW_FORM_implicit_const ? r.sleb() : 0;
            a.attrs.push_back({at, form, implicit});
        }
        out[uint16_t(code)] = std::move(a);
    }
    return out;
}

// An attribute value: a number (constants, flags, references) or a string.
struct Value {
    uint64_t u = 0;
    int64_t s = 0;
    bool is_signed = false;
    bool is_string = false;
    bool is_block = false;
    std::string_view str;
};

} // namespace

Dwarf::Dwarf(const ElfObject &obj)
{
    const std::string &what = obj.path();
    size_t info_i = obj.find_section(".debug_info");
    if (!info_i)
        return;
    std::string_view info = obj.contents(info_i);
    std::string_view abbrev = obj.contents(obj.find_section(".debug_abbrev"));
    size_t s;
    std::string_view str = (s = obj.find_section(".debug_str")) ? obj.contents(s) : std::string_view();
    std::string_view line_str = (s = obj.find_section(".debug_line_str")) ? obj.contents(s) : std::string_view();
    std::string_view str_offsets =
        (s = obj.find_section(".debug_str_offsets")) ? obj.contents(s) : std::string_view();

    std::map<size_t, std::map<uint16_t, Abbrev>> abbrev_cache;
    Reader r(info, what);
    while (!r.done()) {
        size_t unit_start = r.pos();
        uint64_t length = r.fixed(4);
        if (length >= 0xfffffff0)
            throw Error(what + ": 64-bit DWARF is not read");
        size_t unit_end = r.pos() + length;
        if (unit_end > info.size())
            throw Error(what + ": unit runs past .debug_info");
        unsigned version = unsigned(r.fixed(2));
        uint64_t abbrev_off;
        unsigned addr_size;
        if (version >= 5) {
            unsigned unit_type = unsigned(r.fixed(1));
            addr_size = unsigned(r.fixed(1));
            abbrev_off = r.fixed(4);
            if (unit_type == 2 || unit_type == 6) // type unit: signature and type offset
                r.fixed(12);
            else if (unit_type == 4 || unit_type == 5) // skeleton or split: dwo id
                r.fixed(8);
        } else if (version >= 2) {
            abbrev_off = r.fixed(4);
            addr_size = unsigned(r.fixed(1));
        } else {
            throw Error(what + ": DWARF version " + std::to_string(version) + " is not read");
        }
        if (!abbrev_cache.count(abbrev_off))
            abbrev_cache[abbrev_off] = read_abbrevs(abbrev, abbrev_off, what);
        const auto &abbrevs = abbrev_cache[abbrev_off];
        uint64_t str_offsets_base = 8;

        std::vector<int> stack;  // open parents
        std::vector<int> last;   // last child of each open parent
        int root_last = -1;
        while (r.pos() < unit_end) {
            uint32_t die_off = uint32_t(r.pos());
            uint64_t code = r.uleb();
            if (code == 0) {
                if (!stack.empty()) {
                    stack.pop_back();
                    last.pop_back();
                }
                continue;
            }
            auto it = abbrevs.find(uint16_t(code));
            if (it == abbrevs.end())
                throw Error(what + ": unknown abbreviation in debugging information");
            const Abbrev &ab = it->second;
            Die die;
            die.offset = die_off;
            die.tag = ab.tag;
            die.parent = stack.empty() ? -1 : stack.back();
            for (const AttrSpec &spec : ab.attrs) {
                uint16_t form = spec.form;
                while (form == DW_FORM_indirect)
                    form = uint16_t(r.uleb());
                Value v;
                bool ref = false, ref_abs = false;
                switch (form) {
                case DW_FORM_addr: v.u = r.fixed(addr_size); break;
                case DW_FORM_data1: v.u = r.fixed(1); v.s = int8_t(v.u); break;
                case DW_FORM_data2: v.u = r.fixed(2); v.s = int16_t(v.u); break;
                case DW_FORM_data4: v.u = r.fixed(4); v.s = int32_t(v.u); break;
                case DW_FORM_data8: v.u = r.fixed(8); v.s = int64_t(v.u); break;
                case DW_FORM_data16: r.fixed(8); r.fixed(8); break;
                case DW_FORM_sdata: v.s = r.sleb(); v.u = uint64_t(v.s); v.is_signed = true; break;
                case DW_FORM_udata: v.u = r.uleb(); v.s = int64_t(v.u); break;
                case DW_FORM_implicit_const: v.s = spec.implicit; v.u = uint64_t(v.s); v.is_signed = true; break;
                case DW_FORM_flag: v.u = r.fixed(1); break;
                case DW_FORM_flag_present: v.u = 1; break;
                case DW_FORM_string: v.str = r.cstr(); v.is_string = true; break;
                case DW_FORM_strp: v.str = cstr_in(str, r.fixed(4), what); v.is_string = true; break;
                case DW_FORM_line_strp: v.str = cstr_in(line_str, r.fixed(4), what); v.is_string = true; break;
                case DW_FORM_strx:
                case DW_FORM_GNU_str_index:
                case DW_FORM_strx1:
                case DW_FORM_strx2:
                case DW_FORM_strx3:
                case DW_FORM_strx4: {
                    uint64_t idx = form == DW_FORM_strx1   ? r.fixed(1)
                                   : form == DW_FORM_strx2 ? r.fixed(2)
                                   : form == DW_FORM_strx3 ? r.fixed(3)
                                   : form == DW_FORM_strx4 ? r.fixed(4)
                                                           : r.uleb();
                    uint64_t at = str_offsets_base + idx * 4;
                    if (at + 4 > str_offsets.size())
                        throw Error(what + ": string index outside .debug_str_offsets");
                    uint32_t off;
                    std::memcpy(&off, str_offsets.data() + at, 4);
                    v.str = cstr_in(str, off, what);
                    v.is_string = true;
                    break;
                }
                case DW_FORM_ref1: v.u = r.fixed(1); ref = true; break;
                case DW_FORM_ref2: v.u = r.fixed(2); ref = true; break;
                case DW_FORM_ref4: v.u = r.fixed(4); ref = true; break;
                case DW_FORM_ref8: v.u = r.fixed(8); ref = true; break;
                case DW_FORM_ref_udata: v.u = r.uleb(); ref = true; break;
                case DW_FORM_ref_addr: v.u = r.fixed(version == 2 ? addr_size : 4); ref_abs = true; break;
                case DW_FORM_sec_offset:
                case DW_FORM_strp_sup:
                case DW_FORM_ref_sup4:
                case DW_FORM_GNU_ref_alt:
                case DW_FORM_GNU_strp_alt: v.u = r.fixed(4); break;
                case DW_FORM_ref_sup8:
                case DW_FORM_ref_sig8: v.u = r.fixed(8); break;
                case DW_FORM_addrx:
                case DW_FORM_GNU_addr_index:
                case DW_FORM_loclistx:
                case DW_FORM_rnglistx: v.u = r.uleb(); break;
                case DW_FORM_addrx1: r.fixed(1); break;
                case DW_FORM_addrx2: r.fixed(2); break;
                case DW_FORM_addrx3: r.fixed(3); break;
                case DW_FORM_addrx4: r.fixed(4); break;
                case DW_FORM_block1: v.str = r.bytes(r.fixed(1)); v.is_block = true; break;
                case DW_FORM_block2: v.str = r.bytes(r.fixed(2)); v.is_block = true; break;
                case DW_FORM_block4: v.str = r.bytes(r.fixed(4)); v.is_block = true; break;
                case DW_FORM_block:
                case DW_FORM_exprloc: v.str = r.bytes(r.uleb()); v.is_block = true; break;
                default:
                    throw Error(what + ": unknown attribute form " + std::to_string(form) +
                                " in debugging information");
                }
                if (ref)
                    v.u += unit_start;
                (void)ref_abs;
                auto num = [&]() -> std::optional<int64_t> {
                    if (v.is_string || v.is_block)
                        return std::nullopt;
                    return v.is_signed ? v.s : int64_t(v.u);
                };
                switch (spec.at) {
                case DW_AT_name:
                    if (v.is_string)
                        die.name = v.str;
                    break;
                case DW_AT_type: die.type = uint32_t(v.u); break;
                case DW_AT_containing_type: die.containing_type = uint32_t(v.u); break;
                case DW_AT_byte_size: die.byte_size = num(); break;
                case DW_AT_bit_size: die.bit_size = num(); break;
                case DW_AT_data_bit_offset: die.data_bit_offset = num(); break;
                case DW_AT_upper_bound: die.upper_bound = num(); break;
                case DW_AT_count: die.count = num(); break;
                case DW_AT_const_value: die.const_value = num(); break;
                case DW_AT_encoding: die.encoding = num(); break;
                case DW_AT_declaration: die.declaration = v.u != 0; break;
                case DW_AT_str_offsets_base: str_offsets_base = v.u; break;
                case DW_AT_data_member_location:
                    if (v.is_block) {
                        // The old form: DW_OP_plus_uconst N.
                        if (!v.str.empty() && uint8_t(v.str[0]) == DW_OP_plus_uconst) {
                            Reader e(v.str, what);
                            e.fixed(1);
                            die.member_location = int64_t(e.uleb());
                        }
                    } else {
                        die.member_location = num();
                    }
                    break;
                default: break;
                }
            }
            int idx = int(dies_.size());
            if (die.parent >= 0) {
                if (last.back() >= 0)
                    dies_[last.back()].next_sibling = idx;
                else
                    dies_[die.parent].first_child = idx;
                last.back() = idx;
            } else {
                if (root_last >= 0)
                    dies_[root_last].next_sibling = idx;
                root_last = idx;
            }
            by_offset_[die_off] = idx;
            dies_.push_back(die);
            if (ab.children) {
                stack.push_back(idx);
                last.push_back(-1);
            }
        }
        r.seek(unit_end);
    }
}

const Die *Dwarf::at(uint32_t offset) const
{
    int i = index_of(offset);
    return i < 0 ? nullptr : &dies_[i];
}

int Dwarf::index_of(uint32_t offset) const
{
    auto it = by_offset_.find(offset);
    return it == by_offset_.end() ? -1 : it->second;
}

} // namespace modpost
