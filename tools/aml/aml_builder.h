// A small AML builder for host programs and tests: byte vectors for
// names, data, operators, named objects, resource templates and whole
// definition blocks with their header and checksum.  No outside compiler:
// each helper writes the encoding of one construct.
//
//   using namespace aml;
//   auto ssdt = table("SSDT", 2, scope("\\_SB", device("FOO", {
//       name("_HID", string("PNP0C02")),
//       method("_STA", 0, false, ret(integer(0x0F))),
//   })));
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace aml {

using bytes = std::vector<uint8_t>;

inline bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline bytes cat(const std::vector<bytes> &parts)
{
    bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// PkgLength for `body` bytes that follow it (the count includes itself).
inline bytes pkg_length(size_t body)
{
    for (size_t n = 1; n <= 4; n++) {
        size_t total = body + n;
        size_t limit = n == 1 ? 0x3F : (size_t)1 << (4 + 8 * (n - 1));
        if (total > limit && n < 4)
            continue;
        bytes out;
        if (n == 1) {
            out.push_back((uint8_t)total);
        } else {
            out.push_back((uint8_t)(((n - 1) << 6) | (total & 0x0F)));
            for (size_t i = 1; i < n; i++)
                out.push_back((uint8_t)(total >> (4 + 8 * (i - 1))));
        }
        return out;
    }
    throw std::length_error("AML package too long");
}

// opcode bytes, PkgLength, body.
inline bytes with_pkg(bytes op, const bytes &body)
{
    bytes l = pkg_length(body.size());
    return cat({op, l, body});
}

// "\_SB.PCI0", "^FOO", "_STA"; segments shorter than four are padded.
inline bytes name_string(const std::string &path)
{
    bytes out;
    size_t i = 0;
    if (i < path.size() && path[i] == '\\')
        out.push_back('\\'), i++;
    while (i < path.size() && path[i] == '^')
        out.push_back('^'), i++;
    std::vector<std::string> segs;
    while (i < path.size()) {
        size_t dot = path.find('.', i);
        std::string s = path.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
        if (s.empty() || s.size() > 4)
            throw std::invalid_argument("bad name segment in " + path);
        s.resize(4, '_');
        segs.push_back(s);
        if (dot == std::string::npos)
            break;
        i = dot + 1;
    }
    if (segs.empty())
        out.push_back(0x00);
    else if (segs.size() == 2)
        out.push_back(0x2E);
    else if (segs.size() > 2)
        out.push_back(0x2F), out.push_back((uint8_t)segs.size());
    for (auto &s : segs)
        out.insert(out.end(), s.begin(), s.end());
    return out;
}

// ---- data -----------------------------------------------------------------------
inline bytes zero() { return {0x00}; }
inline bytes one() { return {0x01}; }
inline bytes ones() { return {0xFF}; }
inline bytes integer(uint64_t v)
{
    if (v == 0)
        return zero();
    if (v == 1)
        return one();
    bytes out;
    int n = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFFull ? 4 : 8;
    out.push_back(n == 1 ? 0x0A : n == 2 ? 0x0B : n == 4 ? 0x0C : 0x0E);
    for (int i = 0; i < n; i++)
        out.push_back((uint8_t)(v >> (8 * i)));
    return out;
}
// Always the prefixed form of the given width (1, 2, 4, 8).
inline bytes integer_w(uint64_t v, int n)
{
    bytes out{(uint8_t)(n == 1 ? 0x0A : n == 2 ? 0x0B : n == 4 ? 0x0C : 0x0E)};
    for (int i = 0; i < n; i++)
        out.push_back((uint8_t)(v >> (8 * i)));
    return out;
}
inline bytes string(const std::string &s)
{
    bytes out{0x0D};
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
    return out;
}
inline bytes buffer(const bytes &data) { return with_pkg({0x11}, cat({integer(data.size()), data})); }
inline bytes buffer_n(const bytes &size, const bytes &init) { return with_pkg({0x11}, cat({size, init})); }
inline bytes package(const std::vector<bytes> &elems)
{
    return with_pkg({0x12}, cat({bytes{(uint8_t)elems.size()}, cat(elems)}));
}
inline bytes package_n(uint8_t count, const std::vector<bytes> &elems)
{
    return with_pkg({0x12}, cat({bytes{count}, cat(elems)}));
}
inline bytes var_package(const bytes &count, const std::vector<bytes> &elems)
{
    return with_pkg({0x13}, cat({count, cat(elems)}));
}
inline bytes eisa_id(const char *id)
{
    uint32_t v = (uint32_t)((id[0] - '@') & 0x1F) << 26 | (uint32_t)((id[1] - '@') & 0x1F) << 21 |
                 (uint32_t)((id[2] - '@') & 0x1F) << 16 | (uint32_t)std::stoul(std::string(id + 3, 4), nullptr, 16);
    v = (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
    return integer_w(v, 4);
}

// ---- arguments, locals, names -------------------------------------------------------
inline bytes local(int n) { return {(uint8_t)(0x60 + n)}; }
inline bytes arg(int n) { return {(uint8_t)(0x68 + n)}; }
inline bytes debug() { return {0x5B, 0x31}; }
inline bytes none() { return {0x00}; } // no target
inline bytes ref(const std::string &path) { return name_string(path); }
// A method call: the name followed by its arguments.
inline bytes call(const std::string &path, std::initializer_list<bytes> args = {})
{
    return cat({name_string(path), cat(std::vector<bytes>(args))});
}

// ---- named objects -----------------------------------------------------------------
inline bytes name(const std::string &path, const bytes &value) { return cat({{0x08}, name_string(path), value}); }
inline bytes body(std::initializer_list<bytes> terms) { return cat(terms); }
inline bytes scope(const std::string &path, const bytes &terms) { return with_pkg({0x10}, cat({name_string(path), terms})); }
inline bytes device(const std::string &path, const bytes &terms)
{
    return with_pkg({0x5B, 0x82}, cat({name_string(path), terms}));
}
inline bytes processor(const std::string &path, uint8_t id, uint32_t pblk, uint8_t pblk_len, const bytes &terms)
{
    bytes hdr{id, (uint8_t)pblk, (uint8_t)(pblk >> 8), (uint8_t)(pblk >> 16), (uint8_t)(pblk >> 24), pblk_len};
    return with_pkg({0x5B, 0x83}, cat({name_string(path), hdr, terms}));
}
inline bytes method(const std::string &path, int nargs, bool serialized, const bytes &terms)
{
    bytes flags{(uint8_t)((nargs & 7) | (serialized ? 8 : 0))};
    return with_pkg({0x14}, cat({name_string(path), flags, terms}));
}
inline bytes mutex(const std::string &path, uint8_t sync = 0) { return cat({{0x5B, 0x01}, name_string(path), {sync}}); }
inline bytes alias(const std::string &src, const std::string &dst) { return cat({{0x06}, name_string(src), name_string(dst)}); }
inline bytes external(const std::string &path, uint8_t type, uint8_t nargs = 0)
{
    return cat({{0x15}, name_string(path), {type, nargs}});
}
inline bytes op_region(const std::string &path, uint8_t space, const bytes &offset, const bytes &len)
{
    return cat({{0x5B, 0x80}, name_string(path), {space}, offset, len});
}
struct field_unit {
    std::string name; // empty: reserved bits
    uint32_t bits;
};
// Field(region, flags) { units }: flags as in the encoding (access type
// in bits 0-3, lock bit 4, update rule bits 5-6).
inline bytes field(const std::string &region, uint8_t flags, const std::vector<field_unit> &units)
{
    bytes list;
    for (const auto &u : units) {
        // A field length is a bare value in PkgLength form.
        bytes enc;
        if (u.bits <= 0x3F) {
            enc.push_back((uint8_t)u.bits);
        } else if (u.bits < (1u << 12)) {
            enc.push_back((uint8_t)(0x40 | (u.bits & 0x0F)));
            enc.push_back((uint8_t)(u.bits >> 4));
        } else {
            enc.push_back((uint8_t)(0x80 | (u.bits & 0x0F)));
            enc.push_back((uint8_t)(u.bits >> 4));
            enc.push_back((uint8_t)(u.bits >> 12));
        }
        if (u.name.empty()) {
            list.push_back(0x00);
        } else {
            std::string n = u.name;
            n.resize(4, '_');
            list.insert(list.end(), n.begin(), n.end());
        }
        list.insert(list.end(), enc.begin(), enc.end());
    }
    return with_pkg({0x5B, 0x81}, cat({name_string(region), {flags}, list}));
}
inline bytes create_field(uint8_t op, const bytes &src, const bytes &index, const std::string &path)
{
    return cat({{op}, src, index, name_string(path)});
}
inline bytes create_dword_field(const bytes &s, const bytes &i, const std::string &n) { return create_field(0x8A, s, i, n); }
inline bytes create_word_field(const bytes &s, const bytes &i, const std::string &n) { return create_field(0x8B, s, i, n); }
inline bytes create_byte_field(const bytes &s, const bytes &i, const std::string &n) { return create_field(0x8C, s, i, n); }
inline bytes create_bit_field(const bytes &s, const bytes &i, const std::string &n) { return create_field(0x8D, s, i, n); }
inline bytes create_qword_field(const bytes &s, const bytes &i, const std::string &n) { return create_field(0x8F, s, i, n); }
inline bytes create_bits_field(const bytes &s, const bytes &bit, const bytes &nbits, const std::string &n)
{
    return cat({{0x5B, 0x13}, s, bit, nbits, name_string(n)});
}

// ---- operators ----------------------------------------------------------------------
inline bytes op(std::initializer_list<uint8_t> code, std::initializer_list<bytes> args)
{
    return cat({bytes(code), cat(std::vector<bytes>(args))});
}
inline bytes store(const bytes &v, const bytes &t) { return op({0x70}, {v, t}); }
inline bytes copy_object(const bytes &v, const bytes &t) { return op({0x9D}, {v, t}); }
inline bytes add(const bytes &a, const bytes &b, const bytes &t = none()) { return op({0x72}, {a, b, t}); }
inline bytes subtract(const bytes &a, const bytes &b, const bytes &t = none()) { return op({0x74}, {a, b, t}); }
inline bytes multiply(const bytes &a, const bytes &b, const bytes &t = none()) { return op({0x77}, {a, b, t}); }
inline bytes divide(const bytes &a, const bytes &b, const bytes &rem = none(), const bytes &quo = none())
{
    return op({0x78}, {a, b, rem, quo});
}
inline bytes mod(const bytes &a, const bytes &b, const bytes &t = none()) { return op({0x85}, {a, b, t}); }
inline bytes shift_left(const bytes &a, const bytes &b, const bytes &t = none()) { return op({0x79}, {a, b, t}); }
inline bytes shift_right(const bytes &a, const bytes &b, const bytes &t = none()) { return op({0x7A}, {a, b, t}); }
inline bytes and_(const bytes &a, const bytes &b, const bytes &t = none()) { return op({0x7B}, {a, b, t}); }
inline bytes or_(const bytes &a, const bytes &b, const bytes &t = none()) { return op({0x7D}, {a, b, t}); }
inline bytes xor_(const bytes &a, const bytes &b, const bytes &t = none()) { return op({0x7F}, {a, b, t}); }
inline bytes not_(const bytes &a, const bytes &t = none()) { return op({0x80}, {a, t}); }
inline bytes increment(const bytes &t) { return op({0x75}, {t}); }
inline bytes decrement(const bytes &t) { return op({0x76}, {t}); }
inline bytes lequal(const bytes &a, const bytes &b) { return op({0x93}, {a, b}); }
inline bytes lgreater(const bytes &a, const bytes &b) { return op({0x94}, {a, b}); }
inline bytes lless(const bytes &a, const bytes &b) { return op({0x95}, {a, b}); }
inline bytes lnot(const bytes &a) { return op({0x92}, {a}); }
inline bytes land(const bytes &a, const bytes &b) { return op({0x90}, {a, b}); }
inline bytes lor(const bytes &a, const bytes &b) { return op({0x91}, {a, b}); }
inline bytes index(const bytes &src, const bytes &i, const bytes &t = none()) { return op({0x88}, {src, i, t}); }
inline bytes deref_of(const bytes &r) { return op({0x83}, {r}); }
inline bytes ref_of(const bytes &n) { return op({0x71}, {n}); }
inline bytes cond_ref_of(const bytes &n, const bytes &t = none()) { return op({0x5B, 0x12}, {n, t}); }
inline bytes size_of(const bytes &n) { return op({0x87}, {n}); }
inline bytes object_type(const bytes &n) { return op({0x8E}, {n}); }
inline bytes to_buffer(const bytes &a, const bytes &t = none()) { return op({0x96}, {a, t}); }
inline bytes to_integer(const bytes &a, const bytes &t = none()) { return op({0x99}, {a, t}); }
inline bytes to_hex_string(const bytes &a, const bytes &t = none()) { return op({0x98}, {a, t}); }
inline bytes concatenate(const bytes &a, const bytes &b, const bytes &t = none()) { return op({0x73}, {a, b, t}); }
inline bytes notify(const bytes &obj, const bytes &v) { return op({0x86}, {obj, v}); }
inline bytes acquire(const bytes &m, uint16_t timeout) { return cat({{0x5B, 0x23}, m, {(uint8_t)timeout, (uint8_t)(timeout >> 8)}}); }
inline bytes release(const bytes &m) { return op({0x5B, 0x27}, {m}); }
inline bytes sleep(const bytes &ms) { return op({0x5B, 0x22}, {ms}); }
inline bytes stall(const bytes &us) { return op({0x5B, 0x21}, {us}); }
inline bytes noop() { return {0xA3}; }

// ---- control ------------------------------------------------------------------------
inline bytes ret(const bytes &v) { return cat({{0xA4}, v}); }
inline bytes brk() { return {0xA5}; }
inline bytes cont() { return {0x9F}; }
inline bytes if_(const bytes &pred, const bytes &terms) { return with_pkg({0xA0}, cat({pred, terms})); }
inline bytes else_(const bytes &terms) { return with_pkg({0xA1}, terms); }
inline bytes while_(const bytes &pred, const bytes &terms) { return with_pkg({0xA2}, cat({pred, terms})); }

// ---- resource templates ---------------------------------------------------------------
inline bytes irq_descriptor(std::initializer_list<int> irqs, uint8_t flags)
{
    uint16_t mask = 0;
    for (int i : irqs)
        mask = (uint16_t)(mask | 1u << i);
    return {0x23, (uint8_t)mask, (uint8_t)(mask >> 8), flags};
}
inline bytes io_descriptor(uint16_t min, uint16_t max, uint8_t align, uint8_t len)
{
    return {0x47, 0x01, (uint8_t)min, (uint8_t)(min >> 8), (uint8_t)max, (uint8_t)(max >> 8), align, len};
}
// Word and DWord address-space descriptors: `type` 0 memory, 1 I/O, 2 bus
// numbers; `general` the producer/decode/fixed bits, `specific` the
// type's own flags; no translation, no resource source.
inline bytes address_descriptor(uint8_t tag, int width, uint8_t type, uint8_t general, uint8_t specific,
                                uint64_t min, uint64_t max)
{
    bytes d{tag, 0, 0, type, general, specific};
    for (uint64_t v : {uint64_t{0}, min, max, uint64_t{0}, max - min + 1})
        for (int i = 0; i < width; i++)
            d.push_back((uint8_t)(v >> (8 * i)));
    d[1] = (uint8_t)(d.size() - 3);
    return d;
}
inline bytes word_address(uint8_t type, uint8_t general, uint8_t specific, uint16_t min, uint16_t max)
{
    return address_descriptor(0x88, 2, type, general, specific, min, max);
}
inline bytes dword_address(uint8_t type, uint8_t general, uint8_t specific, uint32_t min, uint32_t max)
{
    return address_descriptor(0x87, 4, type, general, specific, min, max);
}
// The descriptors with an end tag (checksum 0), as a Buffer.
inline bytes resource_template(std::initializer_list<bytes> descs)
{
    bytes b = cat(descs);
    b.push_back(0x79);
    b.push_back(0x00);
    return buffer(b);
}

// ---- definition blocks -------------------------------------------------------------------
// A whole table: header (36 bytes) and AML, the checksum making it sum
// to zero.  `length` may be given to write a header that lies.
inline bytes table(const char *sig, uint8_t revision, const bytes &aml, const char *oem_table_id = "TOVIXAML",
                   uint32_t length = 0)
{
    bytes t(36, 0);
    memcpy(t.data(), sig, 4);
    uint32_t len = length ? length : (uint32_t)(36 + aml.size());
    for (int i = 0; i < 4; i++)
        t[4 + i] = (uint8_t)(len >> (8 * i));
    t[8] = revision;
    memcpy(t.data() + 10, "TOVIX ", 6);
    char id[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    memcpy(id, oem_table_id, strnlen(oem_table_id, 8));
    memcpy(t.data() + 16, id, 8);
    t[24] = 1;
    memcpy(t.data() + 28, "TVXA", 4);
    t[32] = 1;
    t.insert(t.end(), aml.begin(), aml.end());
    uint8_t sum = 0;
    for (uint8_t b : t)
        sum = (uint8_t)(sum + b);
    t[9] = (uint8_t)(0x100 - sum);
    return t;
}

} // namespace aml
