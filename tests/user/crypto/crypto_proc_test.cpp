// The crypto API as user space sees it: /proc/crypto lists each built-in
// algorithm in one block, its lines in a fixed order with labels padded
// to 13 characters, tested at start-up and owned by the kernel; and
// /proc/sys/crypto/fips_enabled, which this (non-FIPS) boot reads as 0 and
// which nobody may write.
#include "runtime/ulib.h"

namespace {

char text[32768];

// One line of a block: the exact text, or (value == nullptr) a label whose
// value is anything non-empty (the reference count, a driver name the
// registry made up).
struct line {
    const char *label;
    const char *value;
};

// A built-in's block: the lines every block starts with, carrying the
// built-in's own driver, priority and type (a nullptr value: anything
// non-empty), then its type's own lines; a nullptr label ends those.
struct block {
    const char *name;
    const char *driver;
    const char *priority;
    const char *type;
    line type_lines[4];
};

const block builtins[] = {
    {"aes", "aes-generic", "100", "cipher",
     {{"blocksize    : ", "16"}, {"min keysize  : ", "16"}, {"max keysize  : ", "32"}}},
    {"md5", nullptr, nullptr, "shash", {{"blocksize    : ", "64"}, {"digestsize   : ", "16"}}},
    {"sha1", "sha1-generic", nullptr, "shash", {{"blocksize    : ", "64"}, {"digestsize   : ", "20"}}},
    {"lzo", nullptr, nullptr, "compression", {}},
    {"stdrng", "krng", "200", "rng", {{"seedsize     : ", "0"}}},
};

void say(const char *a, const char *b = "", const char *c = "")
{
    print("crypto_proc: ");
    print(a);
    print(b);
    print(c);
    print("\n");
}

// The line at p (up to its newline) into buf; the start of the next line.
const char *take_line(const char *p, char *buf, size_t size)
{
    size_t n = 0;
    while (*p && *p != '\n') {
        if (n + 1 < size)
            buf[n++] = *p;
        p++;
    }
    buf[n] = '\0';
    return *p ? p + 1 : p;
}

// The start of the block whose first line names want; nullptr if none.
// Blocks are separated by one empty line.
const char *find_block(const char *want)
{
    char first[96] = "name         : ";
    size_t at = strlen(first);
    memcpy(first + at, want, strlen(want) + 1);
    const char *p = text;
    while (*p) {
        char buf[128];
        const char *next = take_line(p, buf, sizeof(buf));
        if (streq(buf, first) && (p == text || (p - text >= 2 && p[-1] == '\n' && p[-2] == '\n')))
            return p;
        p = next;
    }
    return nullptr;
}

// The line at *p against l; on a match *p moves to the next line.
bool line_matches(const char **p, const block &b, const line &l)
{
    char buf[128];
    *p = take_line(*p, buf, sizeof(buf));
    if (!starts_with(buf, l.label)) {
        say(b.name, ": expected a line starting \"", l.label);
        say(b.name, ": got \"", buf);
        return false;
    }
    const char *value = buf + strlen(l.label);
    if (l.value ? !streq(value, l.value) : *value == '\0') {
        say(b.name, ": wrong line \"", buf);
        return false;
    }
    return true;
}

// The block at p line by line against b, then the empty line that ends it.
bool block_matches(const char *p, const block &b)
{
    const line head[] = {{"name         : ", b.name},     {"driver       : ", b.driver},
                         {"module       : ", "kernel"},   {"priority     : ", b.priority},
                         {"refcnt       : ", nullptr},    {"selftest     : ", "passed"},
                         {"type         : ", b.type}};
    for (const line &l : head)
        if (!line_matches(&p, b, l))
            return false;
    for (const line &l : b.type_lines) {
        if (!l.label)
            break;
        if (!line_matches(&p, b, l))
            return false;
    }
    char buf[128];
    take_line(p, buf, sizeof(buf));
    if (buf[0] != '\0') {
        say(b.name, ": a line after the block's last: ", buf);
        return false;
    }
    return true;
}

int builtin_blocks_line_by_line()
{
    long n = read_file("/proc/crypto", text, sizeof(text));
    CHECK(n > 0);
    CHECK(n < (long)sizeof(text) - 1);
    for (const block &b : builtins) {
        const char *p = find_block(b.name);
        if (!p)
            say("no block for ", b.name);
        CHECK(p != nullptr);
        CHECK(block_matches(p, b));
    }
    // Nothing was left untested or half-built after start-up.
    for (const char *p = text; *p;) {
        char buf[128];
        p = take_line(p, buf, sizeof(buf));
        if (streq(buf, "selftest     : unknown") || streq(buf, "type         : larval"))
            say("unexpected line: ", buf);
        CHECK(!streq(buf, "selftest     : unknown"));
        CHECK(!streq(buf, "type         : larval"));
    }
    // The file is everybody's to read and nobody's to write.
    CHECK(write_text_file("/proc/crypto", "x") < 0);
    return 0;
}

int fips_enabled_reads_zero_and_refuses_writes()
{
    const char *path = "/proc/sys/crypto/fips_enabled";
    CHECK(read_file(path, text, sizeof(text)) == 2);
    CHECK(streq(text, "0\n"));
    CHECK(write_text_file(path, "1") == -EACCES);
    CHECK(write_text_file(path, "0") == -EACCES);
    CHECK(read_file(path, text, sizeof(text)) == 2);
    CHECK(streq(text, "0\n"));
    return 0;
}

} // namespace

CASES({"builtin_blocks_line_by_line", builtin_blocks_line_by_line},
      {"fips_enabled_reads_zero_and_refuses_writes", fips_enabled_reads_zero_and_refuses_writes})
