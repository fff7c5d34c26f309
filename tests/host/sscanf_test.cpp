// Formatted input.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

// What one argument slot should hold after the call.
enum Kind {
    I8, U8, I16, U16, I32, U32, // plain C types of %hh, %h, none (and %n)
    LONG, ULONG,                // %l: the host's 64-bit long
    SIZE, SSIZE,                // %z
    I64, U64,                   // %ll / %L
    STR,                        // %s: NUL-terminated text
    CHARS,                      // %c: exactly strlen(text) bytes, no NUL
    UNTOUCHED,                  // nothing may be written
};

struct Item {
    Kind kind;
    long long value;
    const char *text;
};

Item i8(long long v) { return {I8, v, nullptr}; }
Item u8(long long v) { return {U8, v, nullptr}; }
Item i16(long long v) { return {I16, v, nullptr}; }
Item u16(long long v) { return {U16, v, nullptr}; }
Item i32(long long v) { return {I32, v, nullptr}; }
Item u32(long long v) { return {U32, v, nullptr}; }
Item lng(long long v) { return {LONG, v, nullptr}; }
Item ulng(long long v) { return {ULONG, v, nullptr}; }
Item sz(long long v) { return {SIZE, v, nullptr}; }
Item ssz(long long v) { return {SSIZE, v, nullptr}; }
Item i64(long long v) { return {I64, v, nullptr}; }
Item u64(unsigned long long v) { return {U64, (long long)v, nullptr}; }
Item str(const char *s) { return {STR, 0, s}; }
Item chars(const char *s) { return {CHARS, 0, s}; }
Item none() { return {UNTOUCHED, 0, nullptr}; }

struct Case {
    const char *input;
    const char *fmt;
    int rv;
    std::initializer_list<Item> items;
};

constexpr unsigned char FILL = 0x5a;
constexpr size_t SLOT = 64;

// Not checked against the format at compile time, so that the cases can
// use modifiers the host's checker does not know ('L' and 'Z' on integers).
int scan(const char *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsscanf(buf, fmt, ap);
    va_end(ap);
    return n;
}

size_t width_of(Kind k)
{
    switch (k) {
    case I8: case U8: return 1;
    case I16: case U16: return 2;
    case I32: case U32: return 4;
    case LONG: case ULONG: return sizeof(long);
    case SIZE: case SSIZE: return sizeof(size_t);
    case I64: case U64: return 8;
    default: return 0;
    }
}

long long read_slot(Kind k, const unsigned char *p)
{
    switch (k) {
    case I8: { int8_t v; memcpy(&v, p, 1); return v; }
    case U8: return p[0];
    case I16: { int16_t v; memcpy(&v, p, 2); return v; }
    case U16: { uint16_t v; memcpy(&v, p, 2); return v; }
    case I32: { int32_t v; memcpy(&v, p, 4); return v; }
    case U32: { uint32_t v; memcpy(&v, p, 4); return v; }
    case LONG: case SSIZE: case I64: case ULONG: case SIZE: case U64: {
        long long v; memcpy(&v, p, 8); return v;
    }
    default: return 0;
    }
}

// Every slot starts filled with FILL: a store must cover exactly its
// type's width, and a slot past the point where parsing stopped keeps it.
void run(const Case &c)
{
    unsigned char slots[3][SLOT];
    memset(slots, FILL, sizeof(slots));
    SCOPED_TRACE(std::string("input \"") + c.input + "\" format \"" + c.fmt + "\"");

    int rv = scan(c.input, c.fmt, slots[0], slots[1], slots[2]);
    EXPECT_EQ(rv, c.rv);

    int i = 0;
    for (const Item &it : c.items) {
        const unsigned char *p = slots[i];
        SCOPED_TRACE("argument " + std::to_string(i));
        size_t used = 0;
        switch (it.kind) {
        case STR:
            used = strlen(it.text) + 1;
            EXPECT_EQ(memcmp(p, it.text, used), 0) << "got \"" << std::string((const char *)p, strnlen((const char *)p, SLOT)) << "\"";
            break;
        case CHARS:
            used = strlen(it.text);
            EXPECT_EQ(std::string((const char *)p, used), it.text);
            break;
        case UNTOUCHED:
            break;
        default:
            used = width_of(it.kind);
            EXPECT_EQ(read_slot(it.kind, p), it.value);
            break;
        }
        for (size_t b = used; b < SLOT; b++) {
            if (p[b] != FILL) {
                ADD_FAILURE() << "byte " << b << " written";
                break;
            }
        }
        i++;
    }
}

void run_all(std::initializer_list<Case> cases)
{
    for (const Case &c : cases)
        run(c);
}

TEST(Sscanf, BasicConversionsAndReturnCounts)
{
    run_all({
        {"12 abc", "%d %s", 2, {i32(12), str("abc")}},
        {"12345", "%2d%d", 2, {i32(12), i32(345)}},
        {"a:b", "%c:%c", 2, {chars("a"), chars("b")}},
        {"1,2", "%d,%d", 2, {i32(1), i32(2)}},
        {"1 2", "%d,%d", 1, {i32(1), none()}},
        {"abc", "%d", 0, {none()}},
        {"", "%d", 0, {none()}},
        {"5", "%d %d", 1, {i32(5), none()}},
        {"1 2 3", "%*d %d", 1, {i32(2), none()}},
        {"abc 5", "%*s %d", 1, {i32(5)}},
        {"", "%*d", 0, {none()}},
        {"5 6", "%d %q", 1, {i32(5)}},
        {"1.5", "%f", 0, {none()}},
    });
}

// Every integer conversion skips white space, then needs a digit of its
// base (after a '-' for the signed ones) or parsing stops.
TEST(Sscanf, IntegersStopRulesAndSigns)
{
    run_all({
        {"0x1f", "%i", 1, {i32(31)}},
        {"0x1f", "%x", 1, {u32(31)}},
        {"0x1f", "%d%n", 1, {i32(0), i32(1)}},
        {"0X1F", "%X", 1, {u32(31)}},
        {"ff", "%x", 1, {u32(255)}},
        {"ff", "%d", 0, {none()}},
        {"017", "%i", 1, {i32(15)}},
        {"017", "%o", 1, {u32(15)}},
        {"018", "%i%d", 2, {i32(1), i32(8)}},
        {"8", "%o", 0, {none()}},
        {"0x", "%x%n", 1, {u32(0), i32(2)}},
        {"  42", "%d", 1, {i32(42)}},
        {"\t-7", "%d", 1, {i32(-7)}},
        {"-42", "%d", 1, {i32(-42)}},
        {"-0x10", "%i", 1, {i32(-16)}},
        {"-", "%d", 0, {none()}},
        {"- 5", "%d", 0, {none()}},
        {"-5", "%u", 0, {none()}},
        {"-5", "%x", 0, {none()}},
        {"+5", "%d", 0, {none()}},
        {"123abc", "%d%s", 2, {i32(123), str("abc")}},
    });
}

TEST(Sscanf, WidthBoundsTheDigitsRead)
{
    run_all({
        // The digits past the width are never converted: no wrapped 32-bit
        // value leaks into the result.
        {"99999999999", "%3d", 1, {i32(999)}},
        {"99999999999", "%3d%d", 2, {i32(999), i32(99999999)}},
        {"99999999999", "%3u%n", 1, {u32(999), i32(3)}},
        {"99999999999999999999999", "%10lld%n", 1, {i64(9999999999), i32(10)}},
        {"4294967296", "%9u", 1, {u32(429496729)}},
        {"12345", "%9d", 1, {i32(12345)}},
        // Sign and prefix count toward the width.
        {"-123", "%2d%n", 1, {i32(-1), i32(2)}},
        {"-123", "%1d%n", 1, {i32(0), i32(1)}},
        {"0x1f", "%3x", 1, {u32(1)}},
        {"0x1f", "%2x%n", 1, {u32(0), i32(2)}},
        {"0x1f", "%1i%n", 1, {i32(0), i32(1)}},
        {"0x1f", "%3i%n", 1, {i32(1), i32(3)}},
        {"0777", "%2o", 1, {u32(7)}},
        // A width of 0, or one negative as a 16-bit number, stops; others
        // count modulo 65536.
        {"5", "%0d", 0, {none()}},
        {"5", "%40000d", 0, {none()}},
        {"55", "%65537d%n", 1, {i32(5), i32(1)}},
    });
}

TEST(Sscanf, ModifiersStoreTheirWidth)
{
    run_all({
        {"255", "%hhu", 1, {u8(255)}},
        {"256", "%hhu", 1, {u8(0)}},
        {"-129", "%hhd", 1, {i8(127)}},
        {"70000", "%hd", 1, {i16(4464)}},
        {"65537", "%hu", 1, {u16(1)}},
        {"-1", "%hx", 0, {none()}},
        // 'l' and 'z' convert 32 bits, as long and size_t are in the kernel,
        // then fill the whole (here 64-bit) object.
        {"4294967296", "%lu", 1, {ulng(0)}},
        {"4294967295", "%lu", 1, {ulng(4294967295LL)}},
        {"2147483648", "%ld", 1, {lng(-2147483648LL)}},
        {"-1", "%ld", 1, {lng(-1)}},
        {"100000000", "%lx", 1, {ulng(0)}},
        {"4294967296", "%zu", 1, {sz(0)}},
        {"-5", "%zd", 1, {ssz(-5)}},
        {"7", "%Zu", 1, {sz(7)}},
        {"100000000", "%llx", 1, {u64(0x100000000ULL)}},
        {"99999999999", "%lld", 1, {i64(99999999999LL)}},
        {"-9223372036854775808", "%lld", 1, {i64(LLONG_MIN)}},
        {"18446744073709551615", "%Lu", 1, {u64(ULLONG_MAX)}},
        {"18446744073709551616", "%llu", 1, {u64(0)}},
        // Without a width, overflow wraps silently.
        {"99999999999", "%d", 1, {i32(1215752191)}},
        {"99999999999", "%u", 1, {u32(1215752191)}},
    });
}

TEST(Sscanf, CharsStringsAndPercent)
{
    run_all({
        {"  hello world", "%s", 1, {str("hello")}},
        {"abcdef", "%3s%s", 2, {str("abc"), str("def")}},
        {"abcdef", "%3c", 1, {chars("abc")}},
        {"ab", "%5c%n", 1, {chars("ab"), i32(2)}},
        {" x", "%c", 1, {chars(" ")}},
        {"100%", "%d%%", 1, {i32(100)}},
        {"100x", "%d%%%n", 1, {i32(100), none()}},
        {"%5", "%%%d", 1, {i32(5)}},
        {"key:val", "key:%s", 1, {str("val")}},
    });
}

TEST(Sscanf, LiteralsWhiteSpaceAndCounts)
{
    run_all({
        {"a=1", "a=%d", 1, {i32(1)}},
        {"b=1", "a=%d", 0, {none()}},
        {"x  =  3", "x = %d", 1, {i32(3)}},
        {"x=3", "x = %d", 1, {i32(3)}},
        {"x=3", "x=%d ", 1, {i32(3)}},
        {"ab", "abc%n", 0, {none()}},
        // %n is no conversion and works at the end of the input.
        {"", "%n", 0, {i32(0)}},
        {"12 34", "%d%n %d", 2, {i32(12), i32(2), i32(34)}},
        {"12 34 ", "%d %d %n", 2, {i32(12), i32(34), i32(6)}},
    });
}

// The compile-time format check on the real declaration.
TEST(Sscanf, TypedCall)
{
    unsigned int a, b, c, d;
    EXPECT_EQ(sscanf("0badf00d-1-2-ffffffff", "%x-%x-%x-%x", &a, &b, &c, &d), 4);
    EXPECT_EQ(a, 0xbadf00du);
    EXPECT_EQ(d, 0xffffffffu);
    int unit = -1;
    EXPECT_EQ(sscanf("eth12", "eth%d", &unit), 1);
    EXPECT_EQ(unit, 12);
}

} // namespace
