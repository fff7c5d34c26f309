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
#include <optional>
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
    // Non-empty: a Connection term instead of a unit (name and bits are
    // ignored); the bytes are a NameString or a Buffer, see
    // connection_name and connection_buffer.
    bytes connection = {};
};
// Connection(NAME): a named buffer holding the descriptor.
inline field_unit connection_name(const std::string &path) { return {"", 0, name_string(path)}; }
// Connection(descriptor): the descriptor inline, with an end tag after it.
inline field_unit connection_buffer(const bytes &descriptor)
{
    bytes b = cat({descriptor, bytes{0x79, 0x00}});
    bytes buf = with_pkg({0x11}, cat({integer(b.size()), b}));
    return {"", 0, buf};
}
// Field(region, flags) { units }: flags as in the encoding (access type
// in bits 0-3, lock bit 4, update rule bits 5-6).
inline bytes field(const std::string &region, uint8_t flags, const std::vector<field_unit> &units)
{
    bytes list;
    for (const auto &u : units) {
        if (!u.connection.empty()) {
            list.push_back(0x02);
            list.insert(list.end(), u.connection.begin(), u.connection.end());
            continue;
        }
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
inline void put_le(bytes &d, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        d.push_back((uint8_t)(v >> (8 * i)));
}
inline void set_le(bytes &d, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        d[at + i] = (uint8_t)(v >> (8 * i));
}
// The large-item header's length: the bytes after it.
inline void set_large_length(bytes &d) { set_le(d, 1, d.size() - 3, 2); }

// Memory32Fixed(ReadWrite|ReadOnly, base, length).
inline bytes memory32_fixed(bool read_write, uint32_t base, uint32_t length)
{
    bytes d{0x86, 9, 0, (uint8_t)(read_write ? 1 : 0)};
    put_le(d, base, 4);
    put_le(d, length, 4);
    return d;
}

// FixedDMA(request line, channel, width): width 0 = 8 bits ... 5 = 256.
inline bytes fixed_dma(uint16_t request_line, uint16_t channel, uint8_t width)
{
    bytes d{0x55};
    put_le(d, request_line, 2);
    put_le(d, channel, 2);
    d.push_back(width);
    return d;
}

// GPIO connections: header, pin table, controller path, vendor bytes, with
// the offsets the header gives counted from the descriptor's first byte.
inline bytes gpio_connection(uint8_t type, uint16_t general, uint16_t int_io_flags, uint8_t pin_config,
                             uint16_t drive_strength, uint16_t debounce, const std::string &source,
                             std::initializer_list<uint16_t> pins, const bytes &vendor)
{
    bytes d{0x8C, 0, 0, 1, type};
    put_le(d, general, 2);
    put_le(d, int_io_flags, 2);
    d.push_back(pin_config);
    put_le(d, drive_strength, 2);
    put_le(d, debounce, 2);
    const size_t pin_off = 23;
    const size_t src_off = pin_off + 2 * pins.size();
    const size_t vendor_off = src_off + source.size() + 1;
    put_le(d, pin_off, 2);
    d.push_back(0); // resource source index
    put_le(d, src_off, 2);
    put_le(d, vendor.empty() ? 0 : vendor_off, 2);
    put_le(d, vendor.size(), 2);
    for (uint16_t p : pins)
        put_le(d, p, 2);
    d.insert(d.end(), source.begin(), source.end());
    d.push_back(0);
    d.insert(d.end(), vendor.begin(), vendor.end());
    set_large_length(d);
    return d;
}
// GpioInt(Edge 1|Level 0, ActiveHigh 0|ActiveLow 1|ActiveBoth 2,
// Exclusive 0|Shared 1, wake, pull, debounce, "controller") {pins}.
inline bytes gpio_int(uint8_t triggering, uint8_t polarity, const std::string &source,
                      std::initializer_list<uint16_t> pins, uint8_t shared = 0, uint8_t wake = 0,
                      uint8_t pin_config = 0, uint16_t debounce = 0, const bytes &vendor = {})
{
    uint16_t flags = (uint16_t)((triggering & 1) | (polarity & 3) << 1 | (shared & 1) << 3 | (wake & 1) << 4);
    return gpio_connection(0, 1, flags, pin_config, 0, debounce, source, pins, vendor);
}
// GpioIo(Exclusive 0|Shared 1, pull, debounce, drive strength,
// IoRestrictionNone 0|Input 1|Output 2|NoneAndPreserve 3, "controller") {pins}.
inline bytes gpio_io(uint8_t io_restriction, const std::string &source, std::initializer_list<uint16_t> pins,
                     uint8_t shared = 0, uint8_t pin_config = 0, uint16_t drive_strength = 0,
                     uint16_t debounce = 0, const bytes &vendor = {})
{
    uint16_t flags = (uint16_t)((io_restriction & 3) | (shared & 1) << 3);
    return gpio_connection(1, 1, flags, pin_config, drive_strength, debounce, source, pins, vendor);
}

// SpiSerialBus(device selection, chip select polarity (0 low, 1 high),
// wire mode (0 four, 1 three), data bits, slave mode (0 controller
// initiated), speed in Hz, clock polarity (0 start low), clock phase
// (0 first), "controller").
struct spi_bus {
    uint16_t device_selection;
    uint32_t speed;
    std::string source;
    uint8_t clock_polarity = 0;
    uint8_t clock_phase = 0;
    uint8_t device_polarity = 0;
    uint8_t wire_mode = 0;
    uint8_t data_bit_length = 8;
    uint8_t slave_mode = 0;
    bytes vendor = {};
};
inline bytes spi_serial_bus(const spi_bus &s)
{
    bytes d{0x8E, 0, 0, 1, 0, 2, (uint8_t)((s.slave_mode & 1) | 1 << 1)};
    put_le(d, (uint16_t)((s.wire_mode & 1) | (s.device_polarity & 1) << 1), 2);
    d.push_back(1); // type revision
    put_le(d, 9 + s.vendor.size(), 2);
    put_le(d, s.speed, 4);
    d.push_back(s.data_bit_length);
    d.push_back(s.clock_phase);
    d.push_back(s.clock_polarity);
    put_le(d, s.device_selection, 2);
    d.insert(d.end(), s.vendor.begin(), s.vendor.end());
    d.insert(d.end(), s.source.begin(), s.source.end());
    d.push_back(0);
    set_large_length(d);
    return d;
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

// ---- the core system resources table (CSRT) ------------------------------------------
// A group's 28 bytes of shared information as DMA controllers give it.
struct csrt_dma_shared {
    uint16_t major = 1, minor = 0;
    uint32_t mmio_base_low = 0, mmio_base_high = 0;
    uint32_t gsi_interrupt = 0;
    uint8_t interrupt_polarity = 0, interrupt_mode = 0;
    uint8_t num_channels = 0, dma_address_width = 32;
    uint16_t base_request_line = 0, num_handshake_signals = 0;
    uint32_t max_block_size = 0;
};
inline bytes csrt_shared_info(const csrt_dma_shared &s)
{
    bytes d;
    put_le(d, s.major, 2);
    put_le(d, s.minor, 2);
    put_le(d, s.mmio_base_low, 4);
    put_le(d, s.mmio_base_high, 4);
    put_le(d, s.gsi_interrupt, 4);
    d.push_back(s.interrupt_polarity);
    d.push_back(s.interrupt_mode);
    d.push_back(s.num_channels);
    d.push_back(s.dma_address_width);
    put_le(d, s.base_request_line, 2);
    put_le(d, s.num_handshake_signals, 2);
    put_le(d, s.max_block_size, 4);
    return d;
}
// One resource descriptor of a group: length, type, subtype, uid, vendor bytes.
inline bytes csrt_descriptor(uint16_t type, uint16_t subtype, uint32_t uid, const bytes &vendor = {})
{
    bytes d;
    put_le(d, 12 + vendor.size(), 4);
    put_le(d, type, 2);
    put_le(d, subtype, 2);
    put_le(d, uid, 4);
    d.insert(d.end(), vendor.begin(), vendor.end());
    return d;
}
struct csrt_group {
    uint32_t vendor_id;      // four characters, e.g. csrt_vendor("INTL")
    uint32_t subvendor_id = 0;
    uint16_t device_id = 0, subdevice_id = 0, revision = 0;
    bytes shared_info = {};  // usually csrt_shared_info(...)
    bytes descriptors = {};  // csrt_descriptor(...)s
    // A length to write instead of the true one (for tables that lie).
    std::optional<uint32_t> length = std::nullopt;
    // A shared-information length to write instead of the true one.
    std::optional<uint32_t> shared_info_length = std::nullopt;
};
inline uint32_t csrt_vendor(const char id[4])
{
    return (uint32_t)(uint8_t)id[0] | (uint32_t)(uint8_t)id[1] << 8 | (uint32_t)(uint8_t)id[2] << 16 |
           (uint32_t)(uint8_t)id[3] << 24;
}
// A group: the 24-byte header, the shared information, the descriptors.
inline bytes csrt_group_bytes(const csrt_group &g)
{
    bytes d;
    uint32_t len = (uint32_t)(24 + g.shared_info.size() + g.descriptors.size());
    put_le(d, g.length ? *g.length : len, 4);
    put_le(d, g.vendor_id, 4);
    put_le(d, g.subvendor_id, 4);
    put_le(d, g.device_id, 2);
    put_le(d, g.subdevice_id, 2);
    put_le(d, g.revision, 2);
    put_le(d, 0, 2);
    put_le(d, g.shared_info_length ? *g.shared_info_length : (uint32_t)g.shared_info.size(), 4);
    d.insert(d.end(), g.shared_info.begin(), g.shared_info.end());
    d.insert(d.end(), g.descriptors.begin(), g.descriptors.end());
    return d;
}
// The whole table (revision 0) with its header and checksum.
inline bytes csrt(const std::vector<csrt_group> &groups, const char *oem_table_id = "TOVIXCSR")
{
    bytes body;
    for (const auto &g : groups) {
        bytes b = csrt_group_bytes(g);
        body.insert(body.end(), b.begin(), b.end());
    }
    return table("CSRT", 0, body, oem_table_id);
}

} // namespace aml
