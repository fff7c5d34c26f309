// Sumivo's words on the host: validity, name facts, pattern matching (a
// table of cases, a straightforward recursive matcher written from the
// rules as the reference over many generated cases, and hostile patterns
// within a stack and a step bound), numbers with their radixes, line
// normalising, tokens and domain names, and the calendar against the C
// library's over every day of four centuries.
#include <gtest/gtest.h>

#include <pthread.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

// The C library's parts come first: the kernel headers below take over
// some of its names.
namespace {

// The C library's calendar: year, month, day, hour, minute, second.
bool host_gmtime(long long t, int out[6])
{
    const time_t tt = (time_t)t;
    struct tm tm;
    if (!gmtime_r(&tt, &tm))
        return false;
    out[0] = tm.tm_year + 1900;
    out[1] = tm.tm_mon + 1;
    out[2] = tm.tm_mday;
    out[3] = tm.tm_hour;
    out[4] = tm.tm_min;
    out[5] = tm.tm_sec;
    return true;
}

struct stack_job {
    void (*fn)(void *);
    void *arg;
};

void *run_job(void *arg)
{
    auto *job = static_cast<stack_job *>(arg);
    job->fn(job->arg);
    return nullptr;
}

// Runs fn(arg) on a thread whose stack is painted first; returns the
// number of bytes of that stack it touched, or 0 when no thread ran.
size_t stack_used(void (*fn)(void *), void *arg)
{
    constexpr size_t size = 4 << 20;
    std::vector<unsigned char> stack(size, 0xA5);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack.data(), size);
    pthread_t thread;
    stack_job job = {fn, arg};
    const bool ran = pthread_create(&thread, &attr, run_job, &job) == 0;
    if (ran)
        pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    if (!ran)
        return 0;
    size_t untouched = 0;
    while (untouched < size && stack[untouched] == 0xA5)
        untouched++;
    return size - untouched;
}

} // namespace

#include "../../security/sumivo/util.h"
#include "support/sumivo_name_standin.h"

#include <tovix/ctype.h>
#include <tovix/dcache.h>
#include <tovix/vsprintf.h>

extern unsigned long sumivo_match_steps;

// ---- Stand-ins for the groups (kernel-only); the shared names are the
// support file's

namespace {

// What the group stand-ins were last asked.
std::string group_token;
u8 group_kind = 0xff;
unsigned long group_min, group_max;
struct sumivo_group fake_group;
int group_puts;

} // namespace

void sumivo_put_group(struct sumivo_group *group)
{
    if (group)
        group_puts++;
}

struct sumivo_group *sumivo_get_group(struct sumivo_acl_param *param, const u8 idx)
{
    group_kind = idx;
    group_token = sumivo_read_token(param);
    return group_token == "missing" ? nullptr : &fake_group;
}

const struct sumivo_path_info *sumivo_path_matches_group(const struct sumivo_path_info *pathname,
                                                         const struct sumivo_group *group)
{
    return group == &fake_group && !strcmp(pathname->name, "/member") ? pathname : nullptr;
}

bool sumivo_number_matches_group(const unsigned long min, const unsigned long max,
                                 const struct sumivo_group *group)
{
    group_min = min;
    group_max = max;
    return group == &fake_group && min <= 7 && max >= 7;
}

namespace {

struct sumivo_path_info info(const char *s)
{
    struct sumivo_path_info p = {};
    p.name = s;
    sumivo_fill_path_info(&p);
    return p;
}

bool matches(const char *name, const char *pattern)
{
    struct sumivo_path_info n = info(name);
    struct sumivo_path_info p = info(pattern);
    return sumivo_path_matches_pattern(&n, &p);
}

// ---- Words

TEST(SumivoWords, Validity)
{
    struct {
        const char *word;
        bool valid;
    } cases[] = {
        {"", false},
        {"abc", true},
        {"/usr/bin/true", true},
        {"a b", false},         // a blank must be escaped
        {"a\tb", false},        // so must a control byte
        {"a\x7f", false},       // and DEL
        {"\xc3\xa9", false},    // and bytes above 0x7E
        {"a\\040b", true},      // an escaped blank
        {"a\\101", false},      // an escaped printable letter
        {"\\041", false},       // '!' must stand for itself
        {"\\177", true},        // DEL escaped
        {"\\377", true},
        {"\\400", false},       // first digit 0-3
        {"\\08", false},
        {"\\04", false},        // too short
        {"\\\\", true},         // an escaped backslash
        {"\\", false},          // a lone backslash at the end
        {"a\\", false},
        {"\\z", false},
        {"\\*\\@\\?\\$\\+\\x\\X\\a\\A\\-", true},
        {"/\\{dir\\}/", true},
        {"/a/\\{\\*\\-b\\}/c", true},
        {"a\\{x\\}/", false},   // opens only after '/'
        {"/\\{x\\}", false},    // closes only before '/'
        {"/\\{x\\}a", false},
        {"/\\{x/y\\}/", false}, // no '/' inside a repetition
        {"/\\{x", false},       // still open at the end
        {"x\\}/", false},       // closes nothing
        {"/\\{\\{x\\}/", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sumivo_correct_word(c.word), c.valid) << c.word;
    // The length bounds the word: the blank after it is not read.
    EXPECT_TRUE(sumivo_correct_word2("ab cd", 2));
    EXPECT_FALSE(sumivo_correct_word2("ab cd", 3));
    EXPECT_FALSE(sumivo_correct_word2("/\\{a\\}/", 6)); // the closing mark needs its '/'
}

TEST(SumivoWords, PathsAndDomainNames)
{
    EXPECT_TRUE(sumivo_correct_path("/a"));
    EXPECT_FALSE(sumivo_correct_path("a"));
    EXPECT_FALSE(sumivo_correct_path("/a b"));
    EXPECT_FALSE(sumivo_correct_path(""));

    struct {
        const char *text;
        bool def, domain;
    } cases[] = {
        {"<kernel>", true, true},
        {"<kernel> /bin/sh", true, true},
        {"<kernel> /bin/sh /usr/bin/\\*", true, true},
        {"<a\\040b> /x", true, true},
        {"<kernel> bin", true, false},     // a later word must be a path
        {"<kernel> /a b /c", true, false},
        {"<kernel> /bin/sh ", true, false}, // the last word is empty
        {"<kernel> /a\\101", true, false},
        {"<>", false, false},
        {"<", false, false},
        {"kernel", false, false},
        {"<ker nel>", false, false},
        {"<a b> /x", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sumivo_domain_def(c.text), c.def) << c.text;
        EXPECT_EQ(sumivo_correct_domain(c.text), c.domain) << c.text;
    }
    EXPECT_FALSE(sumivo_correct_domain(nullptr));
}

TEST(SumivoWords, GetDomainnameCutsTheLine)
{
    struct {
        const char *line;
        const char *name; // nullptr: refused
        const char *rest;
    } cases[] = {
        {"<kernel> /bin/sh foo", "<kernel> /bin/sh", "foo"},
        {"<kernel>", "<kernel>", ""},
        {"<kernel> /a /b /c", "<kernel> /a /b /c", ""},
        // The first word after the first that does not begin with '/'
        // ends the domain name.
        {"<kernel> bad /x", "<kernel>", "bad /x"},
        {"<kernel> /a\\040b keep", "<kernel> /a\\040b", "keep"},
        {"kernel /bin", nullptr, ""},
        {"<kernel> /a\\101 x", nullptr, "x"},
    };
    for (const auto &c : cases) {
        char buf[128];
        snprintf(buf, sizeof(buf), "%s", c.line);
        struct sumivo_acl_param param = {};
        param.data = buf;
        const struct sumivo_path_info *name = sumivo_get_domainname(&param);
        if (c.name) {
            ASSERT_NE(name, nullptr) << c.line;
            EXPECT_STREQ(name->name, c.name);
            sumivo_put_name(name);
        } else {
            EXPECT_EQ(name, nullptr) << c.line;
        }
        EXPECT_STREQ(param.data, c.rest) << c.line;
    }
}

TEST(SumivoWords, NameFacts)
{
    struct {
        const char *name;
        unsigned int const_len;
        bool is_dir, is_patterned;
    } cases[] = {
        {"", 0, false, false},
        {"/tmp/a", 6, false, false},
        {"/tmp/", 5, true, false},
        {"/tmp/\\*", 5, false, true},
        {"/tmp/\\*/", 5, true, true},
        {"/a\\040b/\\$", 8, false, true}, // an octal escape counts 4
        {"/a\\\\b", 5, false, false},     // an escaped backslash counts 2
        {"\\{", 0, false, true},
        {"/a\\", 2, false, true},         // a malformed escape stops the count
    };
    for (const auto &c : cases) {
        struct sumivo_path_info p = info(c.name);
        EXPECT_EQ(p.const_len, c.const_len) << c.name;
        EXPECT_EQ(p.is_dir, c.is_dir) << c.name;
        EXPECT_EQ(p.is_patterned, c.is_patterned) << c.name;
        EXPECT_EQ(p.hash, full_name_hash(reinterpret_cast<const unsigned char *>(c.name),
                                         (unsigned int)strlen(c.name)))
            << c.name;
    }
    // A constant prefix longer than the field: cut to the field, still
    // unpatterned (plain equality).
    std::string big(70000, 'a');
    big[0] = '/';
    struct sumivo_path_info p = info(big.c_str());
    EXPECT_EQ(p.const_len, 0xFFFF);
    EXPECT_FALSE(p.is_patterned);
    EXPECT_TRUE(matches(big.c_str(), big.c_str()));
}

// ---- Patterns

TEST(SumivoPatterns, Table)
{
    struct {
        const char *name, *pattern;
        bool match;
    } cases[] = {
        // Plain names: equality.
        {"/tmp/a", "/tmp/a", true},
        {"/tmp/a", "/tmp/b", false},
        {"/usr/a", "/tmp/\\*", false},
        // "\*" stays inside one component; a directory only matches a
        // directory pattern; only the repetition crosses '/'.
        {"/tmp/a", "/tmp/\\*", true},
        {"/tmp/", "/tmp/\\*", false},
        {"/tmp/a/", "/tmp/\\*", false},
        {"/tmp/a/b", "/tmp/\\*", false},
        {"/tmp/a/", "/tmp/\\*/", true},
        {"/tmp/a", "/tmp/\\*/", false},
        {"/tmp/a/b", "/tmp/\\{\\*\\}/\\*", true},
        {"/tmp/a/b/c", "/tmp/\\{\\*\\}/c", true},
        {"/tmp/c", "/tmp/\\{\\*\\}/c", false}, // one or more components
        {"/tmp/a/b/", "/tmp/\\{\\*\\}/", true},
        {"/tmp/a/b", "/tmp/\\{\\*\\}/", false},
        {"/a/b/c", "/\\{\\*\\-b\\}/c", false},
        {"/a/x/c", "/\\{\\*\\-b\\}/c", true},
        {"/a/a/b/b/c", "/\\{a\\}/\\{b\\}/c", true},
        {"/a/b/a/c", "/\\{a\\}/\\{b\\}/c", false},
        {"/tmp/", "/\\*/", true},
        {"/tmp/a/", "/\\*/", false},
        // "\@" never crosses a '.', "\*" does.
        {"/lib/libc", "/lib/lib\\@", true},
        {"/lib/libc.so", "/lib/lib\\@", false},
        {"/lib/libc.so", "/lib/lib\\*", true},
        {"/lib/libc.so", "/lib/lib\\@.so", true},
        {"/lib/libc.so.6", "/lib/lib\\@.so", false},
        {"/lib/libc.so.6", "/lib/lib\\*.so", false},
        {"/lib/libc.so.6", "/lib/lib\\*.so\\*", true},
        {"/.ab", "/\\@", false},
        {"/.ab", "/.\\@", true},
        {"/tmp/a", "/tmp/a\\*\\@", true}, // trailing zero-or-more match nothing
        // Subtraction.
        {"/tmp/foo", "/tmp/\\*\\-foo", false},
        {"/tmp/bar", "/tmp/\\*\\-foo", true},
        {"/tmp/bar", "/tmp/\\*\\-foo\\-b\\*", false},
        {"/tmp/xy", "/tmp/\\*\\-foo\\-b\\*", true},
        {"/tmp/x.c", "/tmp/\\*.\\*\\-\\*.h", true},
        {"/tmp/x.h", "/tmp/\\*.\\*\\-\\*.h", false},
        // Escapes are one character each.
        {"/a\\040b", "/a\\?b", true},
        {"/a\\\\b", "/a\\?b", true},
        {"/a\\040\\040b", "/a\\?b", false},
        {"/x\\040", "/x\\?\\?\\?\\?", false},
        {"/a\\040bc", "/a\\040\\*", true},
        {"/a\\177", "/a\\040\\*", false},
        {"/x\\\\y", "/x\\\\\\*", true},
        {"/x\\040y", "/x\\*y", true},
        {"/x\\040y", "/x\\@\\?y", true},
        {"/a\\z", "/a\\*", false}, // nothing steps over a malformed escape
        // Classes.
        {"/proc/123/status", "/proc/\\$/status", true},
        {"/proc/self/status", "/proc/\\$/status", false},
        {"/proc/12a/status", "/proc/\\$/status", false},
        {"/proc//status", "/proc/\\$/status", false},
        {"/tty1", "/tty\\+", true},
        {"/tty12", "/tty\\+", false},
        {"/tty12", "/tty\\$", true},
        {"/0xfF", "/0x\\X", true},
        {"/0xg", "/0x\\X", false},
        {"/a", "/\\x", true},
        {"/g", "/\\x", false},
        {"/abc", "/\\A", true},
        {"/ab1", "/\\A", false},
        {"/abc1", "/\\A\\+", true},
        {"/a", "/\\a", true},
        {"/1", "/\\a", false},
        {"/a", "/\\?", true},
        {"/", "/\\?", false},
        {"/123", "/\\$\\$\\$", true},
        {"/12", "/\\$\\$\\$", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(matches(c.name, c.pattern), c.match) << c.name << " against " << c.pattern;
}

// The matcher as the rules read, recursion and all: the reference for
// small cases.
bool ref_octal(const char *s)
{
    return s[0] >= '0' && s[0] <= '3' && s[1] >= '0' && s[1] <= '7' && s[2] >= '0' && s[2] <= '7';
}

bool ref_class(char kind, unsigned char c)
{
    switch (kind) {
    case '$':
    case '+':
        return isdigit(c);
    case 'X':
    case 'x':
        return isxdigit(c);
    default:
        return isalpha(c);
    }
}

bool ref_term(const char *f, const char *fend, const char *p, const char *pend)
{
    while (f < fend && p < pend) {
        unsigned char c = (unsigned char)*f;
        if (*p != '\\') {
            if (c != (unsigned char)*p)
                return false;
            f++;
            p++;
            continue;
        }
        const char k = p[1];
        switch (k) {
        case '?':
            if (c == '/')
                return false;
            if (c == '\\') {
                if (f[1] == '\\')
                    f++;
                else if (ref_octal(f + 1))
                    f += 3;
                else
                    return false;
            }
            break;
        case '\\':
            if (c != '\\' || f[1] != '\\')
                return false;
            f++;
            break;
        case '+':
        case 'x':
        case 'a':
            if (!ref_class(k, c))
                return false;
            break;
        case '0':
        case '1':
        case '2':
        case '3':
            if (c == '\\' && ref_octal(f + 1) && !strncmp(f + 1, p + 1, 3)) {
                f += 3;
                p += 2;
                break;
            }
            return false;
        case '*':
        case '@':
            for (long i = 0; i <= fend - f; i++) {
                if (ref_term(f + i, fend, p + 2, pend))
                    return true;
                c = (unsigned char)f[i];
                if (c == '.' && k == '@')
                    break;
                if (c != '\\')
                    continue;
                if (f[i + 1] == '\\')
                    i++;
                else if (ref_octal(f + i + 1))
                    i += 3;
                else
                    break;
            }
            return false;
        case '$':
        case 'X':
        case 'A': {
            long run = 0;
            while (f + run < fend && ref_class(k, (unsigned char)f[run]))
                run++;
            for (long i = 1; i <= run; i++)
                if (ref_term(f + i, fend, p + 2, pend))
                    return true;
            return false;
        }
        default:
            return false;
        }
        f++;
        p += 2;
    }
    while (p + 1 < pend && p[0] == '\\' && (p[1] == '*' || p[1] == '@'))
        p += 2;
    return f == fend && p == pend;
}

bool ref_component(const char *f, const char *fend, const char *p, const char *pend)
{
    const char *start = p;
    bool first = true;
    while (p < pend - 1) {
        if (*p++ != '\\' || *p++ != '-')
            continue;
        bool r = ref_term(f, fend, start, p - 2);
        if (first)
            r = !r;
        if (r)
            return false;
        first = false;
        start = p;
    }
    bool r = ref_term(f, fend, start, pend);
    return first ? r : !r;
}

const char *ref_end(const char *s)
{
    const char *e = strchr(s, '/');
    return e ? e : s + strlen(s);
}

bool ref_path(const char *f, const char *p)
{
    while (*f && *p) {
        const char *fd = ref_end(f);
        const char *pd = ref_end(p);
        if (p[0] == '\\' && p[1] == '{') {
            if (p[-1] != '/' || pd <= p + 3 || *pd != '/' || pd[-1] != '}' || pd[-2] != '\\')
                return false;
            do {
                if (!ref_component(f, fd, p + 2, pd - 2))
                    break;
                f = fd;
                if (!*f)
                    break;
                f++;
                if (ref_path(f, pd + 1))
                    return true;
                fd = strchr(f, '/');
            } while (fd);
            return false;
        }
        if (!ref_component(f, fd, p, pd))
            return false;
        f = *fd ? fd + 1 : fd;
        p = *pd ? pd + 1 : pd;
    }
    while (p[0] == '\\' && (p[1] == '*' || p[1] == '@'))
        p += 2;
    return !*f && !*p;
}

bool ref_matches(const char *name, const char *pattern)
{
    struct sumivo_path_info n = info(name);
    struct sumivo_path_info p = info(pattern);
    if (!p.is_patterned)
        return n.hash == p.hash && !strcmp(name, pattern);
    if (n.is_dir != p.is_dir || strncmp(name, pattern, p.const_len))
        return false;
    return ref_path(name + p.const_len, pattern + p.const_len);
}

TEST(SumivoPatterns, SameResultsAsTheRecursiveRules)
{
    static const char *const name_bits[] = {"a", "b", "1", "f", ".", "\\\\", "\\040", "/", "/"};
    static const char *const pattern_bits[] = {"a", "b", "1", ".", "/", "\\*", "\\@", "\\?", "\\$",
                                               "\\+", "\\x", "\\X", "\\a", "\\A", "\\\\",
                                               "\\040", "\\-", "/\\{"};
    std::mt19937 rng(20110903);
    unsigned int compared = 0, matched = 0;
    for (int i = 0; i < 60000; i++) {
        std::string name = "/";
        for (int n = (int)(rng() % 9); n > 0; n--)
            name += name_bits[rng() % (sizeof(name_bits) / sizeof(name_bits[0]))];
        std::string pattern = "/";
        bool open = false;
        for (int n = (int)(rng() % 8); n > 0; n--) {
            std::string bit = pattern_bits[rng() % (sizeof(pattern_bits) / sizeof(pattern_bits[0]))];
            if (bit == "/\\{") {
                if (open)
                    bit = "\\}/";
                open = !open;
            } else if (bit == "/" && open) {
                bit = "\\}/";
                open = false;
            }
            pattern += bit;
        }
        if (open)
            pattern += "\\}/";
        if (!sumivo_correct_word(pattern.c_str()))
            continue;
        compared++;
        const bool want = ref_matches(name.c_str(), pattern.c_str());
        matched += want;
        ASSERT_EQ(matches(name.c_str(), pattern.c_str()), want) << name << " against " << pattern;
    }
    // The generator must reach both answers often enough to mean much.
    EXPECT_GT(compared, 20000u);
    EXPECT_GT(matched, 1000u);
}

// Long patterns and deep names, whose state and position sets span many
// bitmap words: "a\*" k times then "b" matches a run of j a's then "b"
// exactly when j >= k; so does k repetitions of "\{a\}/" against j
// components "a/".
TEST(SumivoPatterns, LongPatternsAcrossWordBoundaries)
{
    for (int k = 1; k <= 70; k += 3) {
        std::string stars = "/", reps = "/";
        for (int i = 0; i < k; i++) {
            stars += "a\\*";
            reps += "\\{a\\}/";
        }
        stars += "b";
        reps += "b";
        for (int j = k - 2; j <= k + 2; j++) {
            if (j < 0)
                continue;
            std::string flat = "/" + std::string(j, 'a') + "b";
            std::string deep = "/";
            for (int i = 0; i < j; i++)
                deep += "a/";
            deep += "b";
            EXPECT_EQ(matches(flat.c_str(), stars.c_str()), j >= k) << k << " " << j;
            EXPECT_EQ(matches(deep.c_str(), reps.c_str()), j >= k) << k << " " << j;
        }
    }
}

// ---- Hostile patterns: bounded stack and polynomial time

struct stack_run {
    const char *name, *pattern;
    bool result;
};

void run_match(void *arg)
{
    auto *r = static_cast<stack_run *>(arg);
    r->result = matches(r->name, r->pattern);
}

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

TEST(SumivoPatterns, ThousandsOfWildcardsInBoundedStack)
{
    // A recursion per wildcard goes 8000 (3000) frames deep on the first
    // two before it finds the match.
    const std::string stars = "/" + repeat("\\*", 8000) + "x";
    const std::string repetitions = "/" + repeat("\\{\\*\\}/", 3000) + "x";
    const std::string deep = "/" + repeat("a/", 3000) + "x";
    const std::string shallow = "/" + repeat("ab/", 40) + "x";
    struct {
        const std::string &name, &pattern;
        bool result;
    } cases[] = {
        {std::string("/x"), stars, true},
        {deep, repetitions, true},
        {shallow, stars, false},       // "\*" never crosses '/'
        {shallow, repetitions, false}, // fewer components than repetitions
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(sumivo_correct_word(c.pattern.c_str()));
        stack_run r = {c.name.c_str(), c.pattern.c_str(), !c.result};
        const size_t used = stack_used(run_match, &r);
        EXPECT_GT(used, 0u);
        EXPECT_LT(used, 64u << 10);
        EXPECT_EQ(r.result, c.result);
    }
}

TEST(SumivoPatterns, NonMatchingNamesInPolynomialSteps)
{
    const std::string long_name = "/" + std::string(4000, 'a');
    const std::string deep_name = "/" + repeat("a/", 1500) + "a";
    const std::string digits = "/" + std::string(3000, '1');
    struct {
        std::string name, pattern;
    } cases[] = {
        // Backtracking would try every way to split the name 12 ways.
        {long_name, "/" + repeat("\\*", 12) + "b"},
        {long_name, "/" + repeat("a\\@", 12) + "b"},
        {long_name, "/" + repeat("\\*", 12) + "b\\-" + repeat("\\*", 12) + "c"},
        {long_name, "/" + repeat("\\*", 12) + "\\-" + repeat("\\*", 12) + "a"},
        {digits, "/" + repeat("\\$", 12) + "x"},
        {deep_name, "/" + repeat("\\{\\*\\}/", 12) + "b"},
        {deep_name, "/" + repeat("\\{a\\}/\\*/", 12) + "b"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(sumivo_correct_word(c.pattern.c_str())) << c.pattern;
        sumivo_match_steps = 0;
        EXPECT_FALSE(matches(c.name.c_str(), c.pattern.c_str())) << c.pattern;
        const unsigned long bound = 8UL * (c.name.size() + 2) * (c.pattern.size() + 2);
        EXPECT_LE(sumivo_match_steps, bound) << c.pattern;
        EXPECT_GT(sumivo_match_steps, 0u);
    }
}

// ---- Lexical routines

TEST(SumivoLexical, ParseUlong)
{
    const std::string max = std::to_string(ULONG_MAX);
    const std::string over = max.substr(0, max.size() - 1) + std::to_string((ULONG_MAX % 10) + 1);
    const std::string hex_over = "0x1" + std::string(2 * sizeof(unsigned long), '0');
    const std::string oct_over = "0" + std::string(sizeof(unsigned long) * 8 / 3 + 2, '7');
    struct {
        std::string text;
        u8 type;
        unsigned long value;
        const char *rest;
    } cases[] = {
        {"0", SUMIVO_VALUE_TYPE_DECIMAL, 0, ""},
        {"123 rest", SUMIVO_VALUE_TYPE_DECIMAL, 123, " rest"},
        {"12abc", SUMIVO_VALUE_TYPE_DECIMAL, 12, "abc"},
        {"08", SUMIVO_VALUE_TYPE_DECIMAL, 8, ""},
        {"0x1F", SUMIVO_VALUE_TYPE_HEXADECIMAL, 31, ""},
        {"0X1f-", SUMIVO_VALUE_TYPE_HEXADECIMAL, 31, "-"},
        {"017", SUMIVO_VALUE_TYPE_OCTAL, 15, ""},
        {"0778", SUMIVO_VALUE_TYPE_OCTAL, 63, "8"},
        {"00", SUMIVO_VALUE_TYPE_OCTAL, 0, ""},
        {max, SUMIVO_VALUE_TYPE_DECIMAL, ULONG_MAX, ""},
        // Refused, with the text left where it was.
        {"0x", SUMIVO_VALUE_TYPE_INVALID, 0, nullptr},
        {"0xg", SUMIVO_VALUE_TYPE_INVALID, 0, nullptr},
        {"x1", SUMIVO_VALUE_TYPE_INVALID, 0, nullptr},
        {"-1", SUMIVO_VALUE_TYPE_INVALID, 0, nullptr},
        {"", SUMIVO_VALUE_TYPE_INVALID, 0, nullptr},
        {over, SUMIVO_VALUE_TYPE_INVALID, 0, nullptr},
        {max + "0", SUMIVO_VALUE_TYPE_INVALID, 0, nullptr},
        {hex_over, SUMIVO_VALUE_TYPE_INVALID, 0, nullptr},
        {oct_over, SUMIVO_VALUE_TYPE_INVALID, 0, nullptr},
    };
    for (const auto &c : cases) {
        std::vector<char> buf(c.text.begin(), c.text.end());
        buf.push_back('\0');
        char *p = buf.data();
        unsigned long v = 0xdead;
        EXPECT_EQ(sumivo_parse_ulong(&v, &p), c.type) << c.text;
        if (c.type == SUMIVO_VALUE_TYPE_INVALID) {
            EXPECT_EQ(p, buf.data()) << c.text;
            EXPECT_EQ(v, 0xdeadUL) << c.text;
        } else {
            EXPECT_EQ(v, c.value) << c.text;
            EXPECT_STREQ(p, c.rest) << c.text;
        }
    }
}

TEST(SumivoLexical, PrintUlong)
{
    struct {
        unsigned long value;
        u8 type;
        const char *text;
    } cases[] = {
        {0, SUMIVO_VALUE_TYPE_DECIMAL, "0"},
        {4294967295UL, SUMIVO_VALUE_TYPE_DECIMAL, "4294967295"},
        {8, SUMIVO_VALUE_TYPE_OCTAL, "010"},
        {0, SUMIVO_VALUE_TYPE_OCTAL, "00"},
        {255, SUMIVO_VALUE_TYPE_HEXADECIMAL, "0xFF"},
        {5, SUMIVO_VALUE_TYPE_INVALID, "type(0)"},
        {5, 7, "type(7)"},
    };
    for (const auto &c : cases) {
        char buf[32];
        sumivo_print_ulong(buf, sizeof(buf), c.value, c.type);
        EXPECT_STREQ(buf, c.text);
    }
    char small[4];
    sumivo_print_ulong(small, sizeof(small), 123456, SUMIVO_VALUE_TYPE_DECIMAL);
    EXPECT_STREQ(small, "123");
}

std::string print_range(const struct sumivo_number_union &u)
{
    char a[32], b[32];
    sumivo_print_ulong(a, sizeof(a), u.values[0], u.value_type[0]);
    sumivo_print_ulong(b, sizeof(b), u.values[1], u.value_type[1]);
    if (u.values[0] == u.values[1] && u.value_type[0] == u.value_type[1])
        return a;
    return std::string(a) + "-" + b;
}

TEST(SumivoLexical, NumberUnions)
{
    struct {
        const char *text;
        bool ok;
        unsigned long min, max;
        u8 t0, t1;
        const char *rest;
    } cases[] = {
        {"0x10-16", true, 16, 16, SUMIVO_VALUE_TYPE_HEXADECIMAL, SUMIVO_VALUE_TYPE_DECIMAL, ""},
        {"5 next", true, 5, 5, SUMIVO_VALUE_TYPE_DECIMAL, SUMIVO_VALUE_TYPE_DECIMAL, "next"},
        {"10-20", true, 10, 20, SUMIVO_VALUE_TYPE_DECIMAL, SUMIVO_VALUE_TYPE_DECIMAL, ""},
        {"0-0xFFFFFFFF", true, 0, 0xFFFFFFFFUL, SUMIVO_VALUE_TYPE_DECIMAL,
         SUMIVO_VALUE_TYPE_HEXADECIMAL, ""},
        {"0644", true, 0644, 0644, SUMIVO_VALUE_TYPE_OCTAL, SUMIVO_VALUE_TYPE_OCTAL, ""},
        {"20-10", false, 0, 0, 0, 0, nullptr}, // the upper bound is below the lower
        {"1-", false, 0, 0, 0, 0, nullptr},
        {"1-2-3", false, 0, 0, 0, 0, nullptr},
        {"1x", false, 0, 0, 0, 0, nullptr},
        {"", false, 0, 0, 0, 0, nullptr},
        {"99999999999999999999999", false, 0, 0, 0, 0, nullptr},
        {"1-99999999999999999999999", false, 0, 0, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%s", c.text);
        struct sumivo_acl_param param = {};
        param.data = buf;
        struct sumivo_number_union u;
        ASSERT_EQ(sumivo_parse_number_union(&param, &u), c.ok) << c.text;
        if (!c.ok)
            continue;
        EXPECT_EQ(u.values[0], c.min) << c.text;
        EXPECT_EQ(u.values[1], c.max) << c.text;
        EXPECT_EQ(u.value_type[0], c.t0) << c.text;
        EXPECT_EQ(u.value_type[1], c.t1) << c.text;
        EXPECT_EQ(u.group, nullptr);
        EXPECT_STREQ(param.data, c.rest) << c.text;
        // Prints back as written.
        std::string token(c.text);
        EXPECT_EQ(print_range(u), token.substr(0, token.find(' '))) << c.text;
        EXPECT_TRUE(sumivo_compare_number_union(c.min, &u));
        EXPECT_TRUE(sumivo_compare_number_union(c.max, &u));
        if (c.min)
            EXPECT_FALSE(sumivo_compare_number_union(c.min - 1, &u));
        if (c.max != ULONG_MAX)
            EXPECT_FALSE(sumivo_compare_number_union(c.max + 1, &u));
    }
}

TEST(SumivoLexical, UnionsWithGroups)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "@ports more");
    struct sumivo_acl_param param = {};
    param.data = buf;
    struct sumivo_number_union n;
    ASSERT_TRUE(sumivo_parse_number_union(&param, &n));
    EXPECT_EQ(group_kind, SUMIVO_NUMBER_GROUP);
    EXPECT_EQ(group_token, "ports");
    EXPECT_EQ(n.group, &fake_group);
    EXPECT_TRUE(sumivo_compare_number_union(7, &n));
    EXPECT_EQ(group_min, 7u);
    EXPECT_EQ(group_max, 7u);
    EXPECT_FALSE(sumivo_compare_number_union(8, &n));
    group_puts = 0;
    sumivo_put_number_union(&n);
    EXPECT_EQ(group_puts, 1);

    snprintf(buf, sizeof(buf), "@missing");
    param.data = buf;
    EXPECT_FALSE(sumivo_parse_number_union(&param, &n));

    snprintf(buf, sizeof(buf), "@files rest");
    param.data = buf;
    struct sumivo_name_union u;
    ASSERT_TRUE(sumivo_parse_name_union(&param, &u));
    EXPECT_EQ(group_kind, SUMIVO_PATH_GROUP);
    EXPECT_EQ(u.group, &fake_group);
    EXPECT_EQ(u.filename, nullptr);
    struct sumivo_path_info member = info("/member"), other = info("/other");
    EXPECT_EQ(sumivo_compare_name_union(&member, &u), &member);
    EXPECT_EQ(sumivo_compare_name_union(&other, &u), nullptr);
    group_puts = 0;
    sumivo_put_name_union(&u);
    EXPECT_EQ(group_puts, 1);
}

TEST(SumivoLexical, NameUnions)
{
    struct {
        const char *text;
        bool ok;
    } cases[] = {
        {"/tmp/\\* next", true},
        {"/etc/passwd", true},
        {"relative", true}, // any valid word
        {"/a\\101", false},
        {"", false},
    };
    for (const auto &c : cases) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%s", c.text);
        struct sumivo_acl_param param = {};
        param.data = buf;
        struct sumivo_name_union u;
        ASSERT_EQ(sumivo_parse_name_union(&param, &u), c.ok) << c.text;
        if (!c.ok)
            continue;
        ASSERT_NE(u.filename, nullptr);
        EXPECT_EQ(u.group, nullptr);
        const int users = atomic_read(&sumivo_standin::names.at(u.filename->name)->rec.head.users);
        sumivo_put_name_union(&u);
        EXPECT_EQ(atomic_read(&sumivo_standin::names.at(u.filename->name)->rec.head.users), users - 1);
    }
    char buf[] = "/tmp/\\*";
    struct sumivo_acl_param param = {};
    param.data = buf;
    struct sumivo_name_union u;
    ASSERT_TRUE(sumivo_parse_name_union(&param, &u));
    struct sumivo_path_info a = info("/tmp/a"), b = info("/tmp/a/");
    EXPECT_EQ(sumivo_compare_name_union(&a, &u), u.filename);
    EXPECT_EQ(sumivo_compare_name_union(&b, &u), nullptr);
    sumivo_put_name_union(&u);
}

TEST(SumivoLexical, NormalizeLine)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"abc", "abc"},
        {"  a  b  ", "a b"},
        {"\ta\t\tb\n", "a b"},
        {"", ""},
        {" \t\r\n", ""},
        {"a\x7f" "b", "a b"},
        {"a\x80\xff" "b", "a b"},
        {"file read /a\\040b ", "file read /a\\040b"},
    };
    for (const auto &c : cases) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%s", c.in);
        sumivo_normalize_line(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(SumivoLexical, TokensPrefixesAndPermissions)
{
    char line[] = "file read/write /tmp/a";
    struct sumivo_acl_param param = {};
    param.data = line;
    EXPECT_STREQ(sumivo_read_token(&param), "file");
    EXPECT_STREQ(sumivo_read_token(&param), "read/write");
    EXPECT_STREQ(sumivo_read_token(&param), "/tmp/a");
    EXPECT_STREQ(sumivo_read_token(&param), "");
    EXPECT_STREQ(param.data, "");

    char text[] = "use_profile 3";
    char *p = text;
    EXPECT_FALSE(sumivo_str_starts(&p, "use_group "));
    EXPECT_EQ(p, text);
    EXPECT_TRUE(sumivo_str_starts(&p, "use_profile "));
    EXPECT_STREQ(p, "3");

    struct {
        const char *list, *keyword;
        bool has;
    } perms[] = {
        {"read/write", "read", true},
        {"read/write", "write", true},
        {"read/write", "ite", false},
        {"execute", "execute", true},
        {"rename", "read", false},
        {"unlink/mkdir", "mkdir", true},
        // Only the first occurrence counts, and the byte after it is not
        // looked at.
        {"xread/read", "read", false},
        {"readdir", "read", true},
    };
    for (const auto &c : perms)
        EXPECT_EQ(sumivo_permstr(c.list, c.keyword), c.has) << c.list << " " << c.keyword;
    EXPECT_STREQ(sumivo_yesno(1), "yes");
    EXPECT_STREQ(sumivo_yesno(0), "no");
}

// ---- Calendar

TEST(SumivoCalendar, EveryDayOfFourCenturiesAgainstTheCLibrary)
{
    const s64 days = 146097 + 25 * 365; // 1970 to past 2400
    for (s64 d = 0; d < days; d++) {
        // A different time of day each day, and the last second of the day
        // on every day that ends a month.
        const s64 base = d * 86400;
        for (s64 t : {base + (d * 7919) % 86400, base + 86399}) {
            int want[6];
            ASSERT_TRUE(host_gmtime(t, want));
            struct sumivo_time st;
            sumivo_convert_time(t, &st);
            ASSERT_EQ(st.year, want[0]) << t;
            ASSERT_EQ(st.month, want[1]) << t;
            ASSERT_EQ(st.day, want[2]) << t;
            ASSERT_EQ(st.hour, want[3]) << t;
            ASSERT_EQ(st.min, want[4]) << t;
            ASSERT_EQ(st.sec, want[5]) << t;
        }
    }
    struct {
        s64 t;
        u16 year;
        u8 month, day;
    } edges[] = {
        {0, 1970, 1, 1},
        {951782400, 2000, 2, 29},  // 2000 is a leap year
        {4107542400, 2100, 3, 1},  // 2100 is not: no 29 February
        {4107456000, 2100, 2, 28},
        {1709164800, 2024, 2, 29},
        {1735689599, 2024, 12, 31},
        {-5, 1970, 1, 1},          // before the epoch reads as its start
    };
    for (const auto &e : edges) {
        struct sumivo_time st;
        sumivo_convert_time(e.t, &st);
        EXPECT_EQ(st.year, e.year) << e.t;
        EXPECT_EQ(st.month, e.month) << e.t;
        EXPECT_EQ(st.day, e.day) << e.t;
    }
}

} // namespace
