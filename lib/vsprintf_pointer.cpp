// The %p conversion and its extension letters.
//
// Letters after the 'p' choose a converter that prints the object the
// pointer points to: an address resource, a MAC, IPv4, IPv6 or socket
// address, a UUID, a raw hex dump, a nested format, a 64-bit address or
// feature word, or a kernel address hidden from unprivileged readers.
// Most converters build their text in a small local buffer and then pass
// it through string(), so the caller's width, precision and justification
// apply once, to the whole text.
//
// printk formats through this code, so nothing here may log.  Extensions
// whose services do not exist yet print the bare pointer instead, and
// vsprintf_report_holes() names them once at start-up.  Directory entries
// (%pd, %pD) exist only in the kernel; the host program prints the bare
// pointer for them.

#include <climits>

#include <tovix/ctype.h>
#include <tovix/ioport.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/kallsyms.h>
#include <tovix/vsprintf.h>
#ifndef TOVIX_HOST
#include <tovix/dcache.h>
#include <tovix/fs.h>
#include <tovix/rcupdate.h>
#endif

#include "vsprintf_internal.h"

extern "C" {
int kptr_restrict;
}

#ifdef TOVIX_HOST
// The host program has no per-CPU areas; one counter stands in, and the
// tests set it to play interrupt context.
__weak int __preempt_count;
#endif

namespace {

constexpr char hex_lower[16 + 1] = "0123456789abcdef";
constexpr char hex_upper[16 + 1] = "0123456789ABCDEF";

// The preemption-count bits of the contexts where "%pK" refuses to decide:
// hard interrupt nesting, NMI, and serving a soft interrupt (bottom halves
// merely disabled do not count).
constexpr int HARDIRQ_NMI_BITS = 0x1f0000;
constexpr int SERVING_SOFTIRQ_BIT = 0x100;

// Socket address families and the records of the IPv4 and IPv6 socket
// interfaces, as far as the converters read them.
constexpr u16 FAMILY_INET = 2;
constexpr u16 FAMILY_INET6 = 10;

struct inet_sockaddr {
    u16 family;
    u8 port[2]; // network order
    u8 addr[4];
    u8 zero[8];
};
static_assert(sizeof(inet_sockaddr) == 16);
static_assert(offsetof(inet_sockaddr, addr) == 4);

struct inet6_sockaddr {
    u16 family;
    u8 port[2];     // network order
    u8 flowinfo[4]; // network order; the low 28 bits are the flow
    u8 addr[16];
    u32 scope_id; // host order
};
static_assert(sizeof(inet6_sockaddr) == 28);
static_assert(offsetof(inet6_sockaddr, flowinfo) == 4);
static_assert(offsetof(inet6_sockaddr, addr) == 8);
static_assert(offsetof(inet6_sockaddr, scope_id) == 24);

constexpr printf_spec make_spec(u8 base, u8 flags, s16 width)
{
    printf_spec s{};
    s.type = FORMAT_TYPE_NONE;
    s.flags = flags;
    s.base = base;
    s.qualifier = 255;
    s.field_width = width;
    s.precision = -1;
    return s;
}

// Inner numbers of a composite text are plain; the caller's spec applies
// to the finished text only.
constexpr printf_spec dec_spec = make_spec(10, 0, 0);

// Two hex digits per byte of a 32-bit pointer, plus room for "0x".
s16 default_pointer_width(const printf_spec &spec)
{
    s16 width = 2 * sizeof(u32);
    return (spec.flags & FMT_ALT) ? static_cast<s16>(width + 2) : width;
}

// Builds a converter's text in a fixed local buffer.  Positions run on
// past the end like the engine's, so an oversized text is cut, never
// overrun; text() always ends in a NUL.
template <size_t N> class text_buf {
public:
    char *end() { return buf_ + N - 1; }
    void put(char c) { pos_ = put_char(pos_, end(), c); }
    void put(const char *s) { pos_ = put_block(pos_, end(), s, strlen(s)); }
    void put_number(u64 num, const printf_spec &spec) { pos_ = number(pos_, end(), num, spec); }
    const char *text()
    {
        *(pos_ < end() ? pos_ : end()) = '\0';
        return buf_;
    }

private:
    char buf_[N];
    char *pos_ = buf_;
};

char *hex_byte(char *p, u8 byte, const char *digits = hex_lower)
{
    *p++ = digits[byte >> 4];
    *p++ = digits[byte & 0xf];
    return p;
}

// One byte in decimal, most significant digit first, zero-filled to
// min_digits.
char *put_decimal(char *p, u8 value, int min_digits)
{
    char tmp[8];
    int n = static_cast<int>(put_dec_trunc8(tmp, value) - tmp);
    for (int i = n; i < min_digits; ++i)
        *p++ = '0';
    while (n > 0)
        *p++ = tmp[--n];
    return p;
}

u16 be16_at(const u8 *b) { return static_cast<u16>(b[0] << 8 | b[1]); }

u32 be32_at(const u8 *b)
{
    return static_cast<u32>(b[0]) << 24 | static_cast<u32>(b[1]) << 16 |
           static_cast<u32>(b[2]) << 8 | b[3];
}

char *plain_pointer(char *buf, char *end, const void *ptr, printf_spec spec)
{
    spec.flags |= FMT_LOWER;
    if (spec.field_width == -1) {
        spec.field_width = default_pointer_width(spec);
        spec.flags |= FMT_ZERO;
    }
    spec.base = 16;
    return number(buf, end, static_cast<u32>(reinterpret_cast<uintptr_t>(ptr)), spec);
}

int preempt_count_now()
{
#ifdef TOVIX_HOST
    return READ_ONCE(__preempt_count);
#else
    return this_cpu_read(__preempt_count);
#endif
}

// The syslog-capability test and the credentials it compares come with
// the process work; until then no reader counts as privileged, so
// kptr_restrict 1 hides every pointer (named by vsprintf_report_holes).
bool reader_may_see_kernel_pointers()
{
    return false;
}

char *restricted_pointer(char *buf, char *end, const void *ptr, printf_spec spec)
{
    const int restrict_level = READ_ONCE(kptr_restrict);

    // The reader is whoever was interrupted: there is no one to ask.
    if (restrict_level != 0 &&
        (preempt_count_now() & (HARDIRQ_NMI_BITS | SERVING_SOFTIRQ_BIT))) {
        if (spec.field_width == -1)
            spec.field_width = default_pointer_width(spec);
        return string(buf, end, "pK-error", spec);
    }
    if (restrict_level == 1 && !reader_may_see_kernel_pointers())
        ptr = nullptr;
    else if (restrict_level != 0 && restrict_level != 1)
        ptr = nullptr;
    return plain_pointer(buf, end, ptr, spec);
}

// Raw bytes: the width is the byte count (at most 64), not a column
// count, and the text goes straight out.  Every digit and separator is
// counted even past the end, so measuring a dump ("%*ph" through
// vsnprintf(NULL, 0, ...) or kasprintf) gives its whole length.
char *hex_string(char *buf, char *end, const u8 *addr, printf_spec spec, const char *fmt)
{
    if (spec.field_width == 0)
        return buf;
    if (reinterpret_cast<uintptr_t>(addr) <= 16)
        return string(buf, end, "(null)", spec);

    char separator;
    switch (fmt[1]) {
    case 'C': separator = ':'; break;
    case 'D': separator = '-'; break;
    case 'N': separator = 0; break;
    default: separator = ' '; break;
    }

    int len = spec.field_width > 0 ? spec.field_width : 1;
    if (len > 64)
        len = 64;
    for (int i = 0; i < len; ++i) {
        buf = put_char(buf, end, hex_lower[addr[i] >> 4]);
        buf = put_char(buf, end, hex_lower[addr[i] & 0xf]);
        if (separator && i != len - 1)
            buf = put_char(buf, end, separator);
    }
    return buf;
}

// %pM 00:11:22:33:44:55, %pMF with '-', %pMR last byte first; %pm and
// %pmR without separators.
char *mac_address_string(char *buf, char *end, const u8 *addr, printf_spec spec, const char *fmt)
{
    char mac[6 * 3];
    char *p = mac;
    char separator = fmt[0] == 'M' ? ':' : 0;
    bool reversed = false;

    if (fmt[1] == 'F' && separator)
        separator = '-';
    else if (fmt[1] == 'R')
        reversed = true;

    for (int i = 0; i < 6; ++i) {
        p = hex_byte(p, addr[reversed ? 5 - i : i]);
        if (separator && i != 5)
            *p++ = separator;
    }
    *p = '\0';
    return string(buf, end, mac, spec);
}

// Dotted quad; reversed for a value kept in host (little-endian) order.
char *ip4_string(char *p, const u8 *addr, bool leading_zeros, bool reversed)
{
    for (int i = 0; i < 4; ++i) {
        p = put_decimal(p, addr[reversed ? 3 - i : i], leading_zeros ? 3 : 1);
        if (i != 3)
            *p++ = '.';
    }
    return p;
}

// The third letter of %pI4: h or l for host order, anything else network.
bool ip4_reversed(char order) { return order == 'h' || order == 'l'; }

// Eight groups of four digits with ':' (%pI6), or 32 bare digits (%pi6).
char *ip6_string(char *p, const u8 *addr, bool colons)
{
    for (int i = 0; i < 8; ++i) {
        p = hex_byte(p, addr[2 * i]);
        p = hex_byte(p, addr[2 * i + 1]);
        if (colons && i != 7)
            *p++ = ':';
    }
    return p;
}

// IPv4-mapped (::ffff:a.b.c.d) or ISATAP (bytes 8..11 00 00 5e fe or
// 02 00 5e fe): the last four bytes print as a dotted quad.
bool ip6_embeds_ip4(const u8 *a)
{
    bool mapped = true;
    for (int i = 0; i < 10; ++i)
        mapped = mapped && a[i] == 0;
    mapped = mapped && a[10] == 0xff && a[11] == 0xff;
    bool isatap = (a[8] | 0x02) == 0x02 && a[9] == 0 && a[10] == 0x5e && a[11] == 0xfe;
    return mapped || isatap;
}

// The compressed form: the longest run of two or more zero words (the
// first of equal runs) becomes "::", other words lose their leading zeros.
char *ip6_compressed_string(char *p, const u8 *addr)
{
    const bool embeds_ip4 = ip6_embeds_ip4(addr);
    const int words = embeds_ip4 ? 6 : 8;
    u16 word[8];
    for (int i = 0; i < 8; ++i)
        word[i] = be16_at(addr + 2 * i);

    int run_start = -1, run_len = 1;
    for (int i = 0; i < words; ++i) {
        int j = i;
        while (j < words && word[j] == 0)
            ++j;
        if (j - i > run_len) {
            run_start = i;
            run_len = j - i;
        }
    }

    bool colon_pending = false;
    for (int i = 0; i < words; ++i) {
        if (i == run_start) {
            if (colon_pending || i == 0)
                *p++ = ':';
            *p++ = ':';
            colon_pending = false;
            i += run_len - 1;
            continue;
        }
        if (colon_pending)
            *p++ = ':';
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned int digit = (word[i] >> shift) & 0xf;
            if (digit || started || shift == 0) {
                *p++ = hex_lower[digit];
                started = true;
            }
        }
        colon_pending = true;
    }

    if (embeds_ip4) {
        if (colon_pending)
            *p++ = ':';
        p = ip4_string(p, addr + 12, false, false);
    }
    return p;
}

// Longest text: eight full groups, or six and a dotted quad.
constexpr size_t IP6_TEXT_MAX = sizeof("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255");

// %pI4 %pi4 (fmt "I4" plus an optional order letter), %pI6 %pi6 %pI6c.
char *ip_addr_string(char *buf, char *end, const u8 *addr, printf_spec spec, const char *fmt)
{
    char text[IP6_TEXT_MAX];
    char *p;
    if (fmt[1] == '4')
        p = ip4_string(text, addr, fmt[0] == 'i', ip4_reversed(fmt[2]));
    else if (fmt[0] == 'I' && fmt[2] == 'c')
        p = ip6_compressed_string(text, addr);
    else
        p = ip6_string(text, addr, fmt[0] == 'I');
    *p = '\0';
    return string(buf, end, text, spec);
}

// %pIS and %piS: the family picks the form; the letters after "IS" add
// the port (p), flow (f) and scope (s) for IPv6, the port and byte order
// for IPv4, and compression (c) for IPv6.
char *sockaddr_string(char *buf, char *end, const void *sa, printf_spec spec, const char *fmt)
{
    const bool leading_zeros = fmt[0] == 'i';
    bool want_port = false, want_flow = false, want_scope = false, compressed = false;
    bool reversed = false;
    for (const char *f = fmt + 2; isalpha(*f); ++f) {
        switch (*f) {
        case 'p': want_port = true; break;
        case 'f': want_flow = true; break;
        case 's': want_scope = true; break;
        case 'c': compressed = true; break;
        case 'h':
        case 'l':
        case 'n':
        case 'b': reversed = ip4_reversed(*f); break;
        default: break;
        }
    }

    u16 family;
    memcpy(&family, sa, sizeof(family));

    // "[" address "]:" port "/" flow "%" scope
    text_buf<1 + IP6_TEXT_MAX + 2 + 5 + 1 + 9 + 1 + 10 + 1> t;
    if (family == FAMILY_INET) {
        inet_sockaddr in;
        memcpy(&in, sa, sizeof(in));
        char addr[sizeof("255.255.255.255")];
        *ip4_string(addr, in.addr, leading_zeros, reversed) = '\0';
        t.put(addr);
        if (want_port) {
            t.put(':');
            t.put_number(be16_at(in.port), dec_spec);
        }
    } else if (family == FAMILY_INET6) {
        inet6_sockaddr in6;
        memcpy(&in6, sa, sizeof(in6));
        const bool bracket = want_port || want_flow || want_scope;
        char addr[IP6_TEXT_MAX];
        char *p;
        if (leading_zeros)
            p = ip6_string(addr, in6.addr, false);
        else if (compressed)
            p = ip6_compressed_string(addr, in6.addr);
        else
            p = ip6_string(addr, in6.addr, true);
        *p = '\0';
        if (bracket)
            t.put('[');
        t.put(addr);
        if (bracket)
            t.put(']');
        if (want_port) {
            t.put(':');
            t.put_number(be16_at(in6.port), dec_spec);
        }
        if (want_flow) {
            t.put('/');
            t.put_number(be32_at(in6.flowinfo) & 0x0fffffff, dec_spec);
        }
        if (want_scope) {
            t.put('%');
            t.put_number(in6.scope_id, dec_spec);
        }
    } else {
        return string(buf, end, "(invalid address)", spec);
    }
    return string(buf, end, t.text(), spec);
}

// 8-4-4-4-12 digits.  l and L store the first three fields little-endian;
// B and L print upper case.
char *uuid_string(char *buf, char *end, const u8 *addr, printf_spec spec, const char *fmt)
{
    static constexpr u8 be_order[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    static constexpr u8 le_order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    const u8 *order = be_order;
    const char *digits = hex_lower;

    switch (fmt[1]) {
    case 'L': digits = hex_upper; [[fallthrough]];
    case 'l': order = le_order; break;
    case 'B': digits = hex_upper; break;
    default: break;
    }

    char uuid[sizeof("00000000-0000-0000-0000-000000000000")];
    char *p = uuid;
    for (int i = 0; i < 16; ++i) {
        p = hex_byte(p, addr[order[i]], digits);
        if (i == 3 || i == 5 || i == 7 || i == 9)
            *p++ = '-';
    }
    *p = '\0';
    return string(buf, end, uuid, spec);
}

// "[mem 0xfed00000-0xfed003ff pref]": %pR decodes the type and flags,
// %pr prints the range and the raw flags word.
char *resource_string(char *buf, char *end, const resource *res, printf_spec spec, const char *fmt)
{
    static constexpr printf_spec io_spec = make_spec(16, FMT_ALT | FMT_LOWER | FMT_ZERO, 6);
    static constexpr printf_spec mem_spec = make_spec(16, FMT_ALT | FMT_LOWER | FMT_ZERO, 10);
    static constexpr printf_spec bus_spec = make_spec(16, FMT_LOWER | FMT_ZERO, 2);
    static constexpr printf_spec flag_spec = make_spec(16, FMT_ALT | FMT_LOWER, 0);

    bool decode = fmt[0] == 'R';
    const unsigned long flags = res->flags;
    const char *type;
    const printf_spec *number_spec;
    if (flags & IORESOURCE_IO) {
        type = "io  ";
        number_spec = &io_spec;
    } else if (flags & IORESOURCE_MEM) {
        type = "mem ";
        number_spec = &mem_spec;
    } else if (flags & IORESOURCE_IRQ) {
        type = "irq ";
        number_spec = &dec_spec;
    } else if (flags & IORESOURCE_DMA) {
        type = "dma ";
        number_spec = &dec_spec;
    } else if (flags & IORESOURCE_BUS) {
        type = "bus ";
        number_spec = &bus_spec;
    } else {
        type = "??? ";
        number_spec = &mem_spec;
        decode = false;
    }

    // Bracket, type, two 20-digit numbers (decimal, 64-bit) and a dash, and
    // the longer of the flag words and the raw flags.
    text_buf<1 + 4 + 20 + 1 + 20 + sizeof(" 64bit pref window disabled") + 1> t;
    t.put('[');
    t.put(type);
    if (decode && (flags & IORESOURCE_UNSET)) {
        t.put("size ");
        t.put_number(resource_size(res), *number_spec);
    } else {
        t.put_number(res->start, *number_spec);
        if (res->end != res->start) {
            t.put('-');
            t.put_number(res->end, *number_spec);
        }
    }
    if (decode) {
        if (flags & IORESOURCE_MEM_64)
            t.put(" 64bit");
        if (flags & IORESOURCE_PREFETCH)
            t.put(" pref");
        if (flags & IORESOURCE_WINDOW)
            t.put(" window");
        if (flags & IORESOURCE_DISABLED)
            t.put(" disabled");
    } else {
        t.put(" flags ");
        t.put_number(flags, flag_spec);
    }
    t.put(']');
    return string(buf, end, t.text(), spec);
}

// %pV: the nested text goes into the room left and is counted in full.
char *va_format_string(char *buf, char *end, const va_format *vaf)
{
    size_t room = buf < end ? static_cast<size_t>(end - buf) : 0;
    if (room > static_cast<size_t>(INT_MAX))
        room = INT_MAX;
    va_list args;
    va_copy(args, *vaf->va);
    const int len = vsnprintf(buf, room, vaf->fmt, args);
    va_end(args);
    return buf + len;
}

// %pNF: a 64-bit feature word, "0x" and sixteen digits by default.
char *netdev_features_string(char *buf, char *end, const u64 *features, printf_spec spec)
{
    spec.flags |= FMT_ALT | FMT_LOWER | FMT_ZERO;
    if (spec.field_width == -1)
        spec.field_width = 2 + 2 * sizeof(u64);
    spec.base = 16;
    return number(buf, end, *features, spec);
}

// %pa, %pad, %pap: physical and bus addresses are both 64-bit here, and
// always print as "0x" and sixteen digits, whatever the caller's spec.
char *address_val(char *buf, char *end, const u64 *addr)
{
    static constexpr printf_spec addr_spec =
        make_spec(16, FMT_ALT | FMT_LOWER | FMT_ZERO, 2 + 2 * sizeof(u64));
    return number(buf, end, *addr, addr_spec);
}

} // namespace

// Code addresses as symbol text.  There are no function descriptors on
// this processor, so the F forms read the pointer as a code address too.
static char *symbol_string(char *buf, char *end, void *ptr, printf_spec spec, char ext)
{
    char sym[KSYM_SYMBOL_LEN];
    unsigned long value = (unsigned long)ptr;
    if (ext == 'B')
        sprint_backtrace(sym, value);
    else if (ext == 's' || ext == 'f')
        sprint_symbol_no_offset(sym, value);
    else
        sprint_symbol(sym, value);
    return string(buf, end, sym, spec);
}

#ifndef TOVIX_HOST
// Pads text of n characters that ends at buf to the field width: pushed
// right within the buffer (what falls past end is lost) or followed by
// spaces when left-justified.
char *widen_string(char *buf, int n, char *end, printf_spec spec)
{
    if (n >= spec.field_width)
        return buf;
    int spaces = spec.field_width - n;
    if (spec.flags & FMT_LEFT)
        return put_repeat(buf, end, ' ', spaces);
    char *start = buf - n;
    if (start < end) {
        long room = end - start;
        if (room > spaces) {
            long move = n < room - spaces ? n : room - spaces;
            memmove(start + spaces, start, move);
        }
        long fill = spaces < room ? spaces : room;
        memset(start, ' ', fill);
    }
    return buf + spaces;
}

// The last components of an entry's path, up to the digit after the
// letter (1 to 4).  Names and parents are each read once under RCU: a
// concurrent rename shows the old or the new name, never freed memory.
char *dentry_name(char *buf, char *end, const struct dentry *d, printf_spec spec, const char *fmt)
{
    const char *array[4];
    int depth = (fmt[1] >= '2' && fmt[1] <= '4') ? fmt[1] - '0' : 1;
    int i;

    rcu_read_lock();
    for (i = 0; i < depth; i++) {
        const struct dentry *p = READ_ONCE(d->d_parent);
        array[i] = reinterpret_cast<const char *>(READ_ONCE(d->d_name.name));
        if (p == d) {
            // The root above the first level reads as the leading '/'.
            if (i)
                array[i] = "";
            i++;
            break;
        }
        d = p;
    }
    const char *s = array[--i];
    int n;
    for (n = 0; n != spec.precision; n++, buf++) {
        char c = *s++;
        if (!c) {
            if (!i)
                break;
            c = '/';
            s = array[--i];
        }
        if (buf < end)
            *buf = c;
    }
    rcu_read_unlock();
    return widen_string(buf, n, end, spec);
}
#endif

char *pointer(const char *fmt, char *buf, char *end, void *ptr, printf_spec spec)
{
    if (!ptr && *fmt != 'K') {
        if (spec.field_width == -1)
            spec.field_width = default_pointer_width(spec);
        return string(buf, end, "(null)", spec);
    }

    switch (*fmt) {
    case 'S':
    case 's':
    case 'F':
    case 'f':
    case 'B':
        return symbol_string(buf, end, ptr, spec, *fmt);
    case 'R':
    case 'r':
        return resource_string(buf, end, static_cast<const resource *>(ptr), spec, fmt);
    case 'h':
        return hex_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
    case 'M':
    case 'm':
        return mac_address_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
    case 'I':
    case 'i':
        if (fmt[1] == '4' || fmt[1] == '6')
            return ip_addr_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
        if (fmt[1] == 'S')
            return sockaddr_string(buf, end, ptr, spec, fmt);
        break;
    case 'U':
        return uuid_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
    case 'V':
        return va_format_string(buf, end, static_cast<const va_format *>(ptr));
    case 'K':
        return restricted_pointer(buf, end, ptr, spec);
    case 'N':
        if (fmt[1] == 'F')
            return netdev_features_string(buf, end, static_cast<const u64 *>(ptr), spec);
        break;
    case 'a':
        return address_val(buf, end, static_cast<const u64 *>(ptr));
#ifndef TOVIX_HOST
    case 'd':
        return dentry_name(buf, end, static_cast<const struct dentry *>(ptr), spec, fmt);
    case 'D':
        return dentry_name(buf, end, static_cast<const struct file *>(ptr)->f_path.dentry, spec, fmt);
#endif
    default:
        break;
    }
    return plain_pointer(buf, end, ptr, spec);
}

extern "C" void vsprintf_report_holes(void)
{
    printk(KERN_WARNING "not built: %s\n",
           "%pK with kptr_restrict 1 hides pointers from every reader");
}
