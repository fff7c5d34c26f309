// Sumivo's words: validity, name facts, pattern matching, domain-name
// syntax, and the small lexical routines every policy parser shares
// (tokens, prefixes, line normalising, numbers, name and number unions),
// plus the calendar of log lines.
//
// Pattern matching never recurses per wildcard: a component is matched
// by stepping a set of pattern positions over the name's characters, and
// a whole name by stepping a set of name positions over the pattern's
// components.  Stack use is fixed and time is bounded by the product of
// the name's and the pattern's lengths, whatever the pattern holds (a
// policy line of thousands of wildcards, or a dozen "\*" against a long
// name that does not match, cost no more than that).
//
// Portable: the host tests build this file as it is; only the shared
// name store and the groups it calls live in kernel-only files.
#include "util.h"

#include "policy.h"

#include <tovix/dcache.h>
#include <tovix/math64.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#ifdef TOVIX_HOST
// The host tests bound the matcher's work by counting its inner steps.
unsigned long sumivo_match_steps;
#define SUMIVO_STEP() (sumivo_match_steps++)
#else
#define SUMIVO_STEP() do { } while (0)
#endif

namespace {

bool plain_byte(unsigned char c) { return c > ' ' && c < 127; }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_xdigit(unsigned char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The three digits after a backslash of an octal escape (first 0-3).
bool octal_digits(const char *s)
{
    return s[0] >= '0' && s[0] <= '3' && s[1] >= '0' && s[1] <= '7' && s[2] >= '0' &&
           s[2] <= '7';
}

// Width of the name character at f before end: 1 plain byte, 2 an escaped
// backslash, 4 an escaped octal byte; 0 for a malformed escape, which no
// pattern can step over.
int char_width(const char *f, const char *end)
{
    if (*f != '\\')
        return 1;
    if (end - f >= 2 && f[1] == '\\')
        return 2;
    if (end - f >= 4 && octal_digits(f + 1))
        return 4;
    return 0;
}

// Length of the leading run of a word that holds no wildcard.
unsigned int const_prefix_length(const char *name)
{
    unsigned int len = 0;
    for (;;) {
        char c = *name;
        if (!c)
            return len;
        if (c != '\\') {
            len++;
            name++;
            continue;
        }
        if (name[1] == '\\') {
            len += 2;
            name += 2;
            continue;
        }
        if (name[1] && name[2] && octal_digits(name + 1)) {
            len += 4;
            name += 4;
            continue;
        }
        return len;
    }
}

// ---- Matching one component ------------------------------------------
//
// The pattern [p, p + plen) is read as a sequence of tokens; state 2*o is
// "the token starting at byte o comes next", state 2*o + 1 is "inside the
// run of the one-or-more token at o", and state 2*plen accepts.  Every
// move goes forward or stays, so one pass in increasing order closes a set
// under the zero-width moves.

enum token_kind : u8 {
    TK_DEAD,      // a backslash sequence no name character matches
    TK_BYTE,      // a plain byte
    TK_BACKSLASH, // an escaped backslash
    TK_OCTAL,     // an escaped octal byte
    TK_ANY,       // "\?": one character other than '/'
    TK_DIGIT,     // "\+"
    TK_XDIGIT,    // "\x"
    TK_ALPHA,     // "\a"
    TK_STAR,      // "\*": zero or more characters
    TK_NODOT,     // "\@": zero or more characters other than '.'
    TK_DIGITS,    // "\$": one or more decimal digits
    TK_XDIGITS,   // "\X"
    TK_ALPHAS,    // "\A"
};

token_kind token_at(const char *p, int plen, int o, int *width)
{
    *width = 2;
    if (p[o] != '\\') {
        *width = 1;
        return TK_BYTE;
    }
    if (o + 1 >= plen)
        return TK_DEAD;
    switch (p[o + 1]) {
    case '\\':
        return TK_BACKSLASH;
    case '?':
        return TK_ANY;
    case '+':
        return TK_DIGIT;
    case 'x':
        return TK_XDIGIT;
    case 'a':
        return TK_ALPHA;
    case '*':
        return TK_STAR;
    case '@':
        return TK_NODOT;
    case '$':
        return TK_DIGITS;
    case 'X':
        return TK_XDIGITS;
    case 'A':
        return TK_ALPHAS;
    case '0':
    case '1':
    case '2':
    case '3':
        if (o + 3 < plen && octal_digits(p + o + 1)) {
            *width = 4;
            return TK_OCTAL;
        }
        return TK_DEAD;
    default:
        return TK_DEAD;
    }
}

// Whether a one-character class token matches the plain byte c.
bool class_matches(token_kind kind, unsigned char c)
{
    switch (kind) {
    case TK_DIGIT:
    case TK_DIGITS:
        return is_digit(c);
    case TK_XDIGIT:
    case TK_XDIGITS:
        return is_xdigit(c);
    case TK_ALPHA:
    case TK_ALPHAS:
        return is_alpha(c);
    default:
        return false;
    }
}

constexpr unsigned int WORD_BITS = sizeof(unsigned long) * 8;

unsigned int bitmap_words(unsigned int bits) { return (bits + WORD_BITS - 1) / WORD_BITS; }

bool bit_test(const unsigned long *map, unsigned int bit)
{
    return (map[bit / WORD_BITS] >> (bit % WORD_BITS)) & 1;
}

void bit_set(unsigned long *map, unsigned int bit) { map[bit / WORD_BITS] |= 1UL << (bit % WORD_BITS); }

void bit_clear(unsigned long *map, unsigned int bit)
{
    map[bit / WORD_BITS] &= ~(1UL << (bit % WORD_BITS));
}

bool bitmap_empty(const unsigned long *map, unsigned int words)
{
    for (unsigned int i = 0; i < words; i++)
        if (map[i])
            return false;
    return true;
}

// Scratch memory of one whole-name match: two state sets of the widest
// pattern component and two position sets of the name.
struct match_space {
    unsigned long *comp_cur, *comp_next; // component states
    unsigned int comp_words;
    unsigned long *pos_cur, *pos_next; // name positions
    unsigned int pos_words;
};

// Adds the zero-width moves to a state set.
void close_states(unsigned long *set, const char *p, int plen)
{
    const unsigned int states = 2 * (unsigned int)plen + 1;
    for (unsigned int s = 0; s < states; s++) {
        SUMIVO_STEP();
        if (!bit_test(set, s))
            continue;
        const int o = (int)(s / 2);
        int width;
        if (s & 1) {
            bit_set(set, 2 * (o + 2)); // a run may end after any length
            continue;
        }
        if (o == plen)
            continue;
        const token_kind kind = token_at(p, plen, o, &width);
        if (kind == TK_STAR || kind == TK_NODOT)
            bit_set(set, 2 * (o + 2));
    }
}

// One subtraction term: whether the name [f, fend) matches [p, pend).
bool term_matches(const char *f, const char *fend, const char *p, const char *pend, match_space *ms)
{
    const int plen = (int)(pend - p);
    const unsigned int words = bitmap_words(2 * (unsigned int)plen + 1);
    unsigned long *cur = ms->comp_cur;
    unsigned long *next = ms->comp_next;
    memset(cur, 0, words * sizeof(unsigned long));
    bit_set(cur, 0);
    close_states(cur, p, plen);
    while (f < fend) {
        const int w = char_width(f, fend);
        if (!w)
            return false;
        const bool plain = w == 1;
        const unsigned char c = (unsigned char)*f;
        memset(next, 0, words * sizeof(unsigned long));
        const unsigned int states = 2 * (unsigned int)plen + 1;
        for (unsigned int s = 0; s < states; s++) {
            SUMIVO_STEP();
            if (!bit_test(cur, s))
                continue;
            const int o = (int)(s / 2);
            int width;
            if (o == plen)
                continue;
            const token_kind kind = token_at(p, plen, o, &width);
            if (s & 1) {
                if (plain && class_matches(kind, c))
                    bit_set(next, s);
                continue;
            }
            switch (kind) {
            case TK_DEAD:
                break;
            case TK_BYTE:
                if (plain && c == (unsigned char)p[o])
                    bit_set(next, 2 * (o + 1));
                break;
            case TK_BACKSLASH:
                if (w == 2)
                    bit_set(next, 2 * (o + 2));
                break;
            case TK_OCTAL:
                if (w == 4 && f[1] == p[o + 1] && f[2] == p[o + 2] && f[3] == p[o + 3])
                    bit_set(next, 2 * (o + 4));
                break;
            case TK_ANY:
                if (!(plain && c == '/'))
                    bit_set(next, 2 * (o + 2));
                break;
            case TK_DIGIT:
            case TK_XDIGIT:
            case TK_ALPHA:
                if (plain && class_matches(kind, c))
                    bit_set(next, 2 * (o + 2));
                break;
            case TK_STAR:
                bit_set(next, s);
                break;
            case TK_NODOT:
                if (!(plain && c == '.'))
                    bit_set(next, s);
                break;
            case TK_DIGITS:
            case TK_XDIGITS:
            case TK_ALPHAS:
                if (plain && class_matches(kind, c))
                    bit_set(next, s + 1);
                break;
            }
        }
        close_states(next, p, plen);
        if (bitmap_empty(next, words))
            return false;
        unsigned long *t = cur;
        cur = next;
        next = t;
        f += w;
    }
    return bit_test(cur, 2 * (unsigned int)plen);
}

// A component pattern "A\-B\-C...": A matches and none of B, C, ... does.
bool component_matches(const char *f, const char *fend, const char *p, const char *pend,
                       match_space *ms)
{
    const char *start = p;
    bool first = true;
    while (p < pend) {
        if (*p != '\\') {
            p++;
            continue;
        }
        if (p + 1 < pend && p[1] == '-') {
            const bool m = term_matches(f, fend, start, p, ms);
            if (first ? !m : m)
                return false;
            first = false;
            p += 2;
            start = p;
            continue;
        }
        p += 2;
    }
    const bool m = term_matches(f, fend, start, pend, ms);
    return first ? m : !m;
}

const char *component_end(const char *s)
{
    const char *e = strchr(s, '/');
    return e ? e : s + strlen(s);
}

// A pattern tail that only "\*" and "\@" pairs are left of.
bool only_stars_left(const char *p)
{
    while (p[0] == '\\' && (p[1] == '*' || p[1] == '@'))
        p += 2;
    return !*p;
}

// The name f (after the common constant prefix) against the pattern p.
// Name positions are numbered 0 (f itself), k (after the k-th '/') and
// slashes + 1 (the end of a name whose last component has no '/'); the
// set holds the positions still alive after the pattern components
// consumed so far.  A plain component moves each position over one name
// component; a repetition "\{P\}/" moves it over one or more components
// that each match P and end in '/'.
bool name_matches(const char *f, const char *p, const char *pattern_start, unsigned int slashes,
                  match_space *ms)
{
    const unsigned int positions = slashes + 2;
    unsigned long *cur = ms->pos_cur;
    unsigned long *next = ms->pos_next;
    const unsigned int words = ms->pos_words;
    memset(cur, 0, words * sizeof(unsigned long));
    bit_set(cur, 0);
    for (;;) {
        // A position whose name is used up stops here: the rest of the
        // pattern must be nothing but zero-or-more wildcards.
        const char *fk = f;
        for (unsigned int k = 0; k < positions; k++) {
            SUMIVO_STEP();
            if (bit_test(cur, k) && (k > slashes || !*fk)) {
                if (only_stars_left(p))
                    return true;
                bit_clear(cur, k);
            }
            if (k < slashes)
                fk = strchr(fk, '/') + 1;
        }
        if (bitmap_empty(cur, words) || !*p)
            return false;
        const char *pend = component_end(p);
        memset(next, 0, words * sizeof(unsigned long));
        if (p[0] == '\\' && p[1] == '{') {
            if (p == pattern_start || p[-1] != '/' || pend <= p + 3 || *pend != '/' ||
                pend[-1] != '}' || pend[-2] != '\\')
                return false;
            bool carry = false;
            fk = f;
            for (unsigned int k = 0; k <= slashes; k++) {
                SUMIVO_STEP();
                const char *fkend = component_end(fk);
                const bool alive = (bit_test(cur, k) || carry) && *fk;
                carry = false;
                if (alive && *fkend == '/' && component_matches(fk, fkend, p + 2, pend - 2, ms)) {
                    bit_set(next, k + 1);
                    carry = true;
                }
                if (!*fkend)
                    break;
                fk = fkend + 1;
            }
            p = pend + 1;
        } else {
            fk = f;
            for (unsigned int k = 0; k <= slashes; k++) {
                SUMIVO_STEP();
                const char *fkend = component_end(fk);
                if (bit_test(cur, k) && *fk && component_matches(fk, fkend, p, pend, ms))
                    bit_set(next, *fkend ? k + 1 : slashes + 1);
                if (!*fkend)
                    break;
                fk = fkend + 1;
            }
            p = *pend ? pend + 1 : pend;
        }
        unsigned long *t = cur;
        cur = next;
        next = t;
    }
}

} // namespace

bool sumivo_correct_word2(const char *string, size_t len)
{
    const char *const start = string;
    bool in_repetition = false;
    if (!len)
        return false;
    while (len--) {
        unsigned char c = (unsigned char)*string++;
        if (c != '\\') {
            if (in_repetition && c == '/')
                return false;
            if (!plain_byte(c))
                return false;
            continue;
        }
        if (!len--)
            return false;
        c = (unsigned char)*string++;
        switch (c) {
        case '\\':
        case '$':
        case '+':
        case '?':
        case '*':
        case '@':
        case 'x':
        case 'X':
        case 'a':
        case 'A':
        case '-':
            continue;
        case '{':
            // Opens only right after a '/'.
            if (string - 3 < start || string[-3] != '/')
                return false;
            in_repetition = true;
            continue;
        case '}':
            // Closes an open repetition, and only right before a '/'.
            if (!in_repetition || !len || *string != '/')
                return false;
            in_repetition = false;
            continue;
        case '0':
        case '1':
        case '2':
        case '3': {
            if (len < 2 || !octal_digits(string - 1))
                return false;
            const unsigned char v = (unsigned char)(((c - '0') << 6) | ((string[0] - '0') << 3) |
                                                    (string[1] - '0'));
            // A byte that stands for itself must not be escaped.
            if (plain_byte(v))
                return false;
            string += 2;
            len -= 2;
            continue;
        }
        default:
            return false;
        }
    }
    return !in_repetition;
}

bool sumivo_correct_word(const char *string) { return sumivo_correct_word2(string, strlen(string)); }

bool sumivo_correct_path(const char *filename)
{
    return *filename == '/' && sumivo_correct_word(filename);
}

bool sumivo_domain_def(const char *buffer)
{
    if (*buffer != '<')
        return false;
    const char *cp = strchr(buffer, ' ');
    const size_t len = cp ? (size_t)(cp - buffer) : strlen(buffer);
    return len >= 2 && buffer[len - 1] == '>' && sumivo_correct_word2(buffer + 1, len - 2);
}

bool sumivo_correct_domain(const char *domainname)
{
    if (!domainname || !sumivo_domain_def(domainname))
        return false;
    domainname = strchr(domainname, ' ');
    if (!domainname)
        return true;
    for (;;) {
        domainname++;
        const char *cp = strchr(domainname, ' ');
        if (!cp)
            break;
        if (*domainname != '/' || !sumivo_correct_word2(domainname, (size_t)(cp - domainname)))
            return false;
        domainname = cp;
    }
    return sumivo_correct_path(domainname);
}

const struct sumivo_path_info *sumivo_get_domainname(struct sumivo_acl_param *param)
{
    char *start = param->data;
    char *pos = start;
    // The name ends at the first word after the first one that does not
    // begin with '/'.
    for (; *pos; pos++) {
        if (*pos == ' ' && pos[1] != '/') {
            *pos++ = '\0';
            break;
        }
    }
    param->data = pos;
    if (sumivo_correct_domain(start))
        return sumivo_get_name(start);
    return nullptr;
}

void sumivo_fill_path_info(struct sumivo_path_info *ptr)
{
    const char *name = ptr->name;
    const size_t len = strlen(name);
    const unsigned int const_len = const_prefix_length(name);
    ptr->hash = full_name_hash(reinterpret_cast<const unsigned char *>(name), (unsigned int)len);
    // A constant prefix longer than the field holds is still a correct
    // prefix when cut short; the pattern flag keeps the real answer.
    ptr->const_len = (u16)(const_len > 0xFFFF ? 0xFFFF : const_len);
    ptr->is_dir = len && name[len - 1] == '/';
    ptr->is_patterned = const_len < len;
}

bool sumivo_path_matches_wildcards(const struct sumivo_path_info *filename,
                                   const struct sumivo_path_info *pattern)
{
    const char *f = filename->name;
    const char *p = pattern->name;
    const unsigned int len = pattern->const_len;
    if (!pattern->is_patterned)
        return sumivo_pathcmp_equal(filename, pattern);
    if (filename->is_dir != pattern->is_dir)
        return false;
    if (strncmp(f, p, len))
        return false;
    f += len;
    p += len;

    // Size the scratch sets: the widest pattern component's states and
    // the name's positions.
    unsigned int widest = 0;
    for (const char *c = p;;) {
        const char *e = component_end(c);
        if ((unsigned int)(e - c) > widest)
            widest = (unsigned int)(e - c);
        if (!*e)
            break;
        c = e + 1;
    }
    unsigned int slashes = 0;
    for (const char *c = f; *c; c++)
        slashes += *c == '/';
    match_space ms;
    ms.comp_words = bitmap_words(2 * widest + 1);
    ms.pos_words = bitmap_words(slashes + 2);
    const unsigned int total = 2 * (ms.comp_words + ms.pos_words);
    unsigned long on_stack[32];
    unsigned long *space = on_stack;
    if (total > sizeof(on_stack) / sizeof(on_stack[0])) {
        space = static_cast<unsigned long *>(kmalloc(total * sizeof(unsigned long), GFP_NOFS_CTX));
        if (!space)
            return false;
    }
    ms.comp_cur = space;
    ms.comp_next = space + ms.comp_words;
    ms.pos_cur = space + 2 * ms.comp_words;
    ms.pos_next = ms.pos_cur + ms.pos_words;
    const bool result = name_matches(f, p, pattern->name, slashes, &ms);
    if (space != on_stack)
        kfree(space);
    return result;
}

char *sumivo_read_token(struct sumivo_acl_param *param)
{
    char *pos = param->data;
    char *del = strchr(pos, ' ');
    if (del)
        *del++ = '\0';
    else
        del = pos + strlen(pos);
    param->data = del;
    return pos;
}

bool sumivo_str_starts(char **src, const char *find)
{
    const size_t len = strlen(find);
    if (strncmp(*src, find, len))
        return false;
    *src += len;
    return true;
}

void sumivo_normalize_line(char *buffer)
{
    unsigned char *sp = reinterpret_cast<unsigned char *>(buffer);
    unsigned char *dp = sp;
    bool first = true;
    while (*sp && !plain_byte(*sp))
        sp++;
    while (*sp) {
        if (!first)
            *dp++ = ' ';
        first = false;
        while (plain_byte(*sp))
            *dp++ = *sp++;
        while (*sp && !plain_byte(*sp))
            sp++;
    }
    *dp = '\0';
}

u8 sumivo_parse_ulong(unsigned long *result, char **str)
{
    const char *cp = *str;
    unsigned int base = 10;
    u8 type = SUMIVO_VALUE_TYPE_DECIMAL;
    if (cp[0] == '0') {
        if (cp[1] == 'x' || cp[1] == 'X') {
            base = 16;
            type = SUMIVO_VALUE_TYPE_HEXADECIMAL;
            cp += 2;
        } else if (cp[1] >= '0' && cp[1] <= '7') {
            base = 8;
            type = SUMIVO_VALUE_TYPE_OCTAL;
            cp++;
        }
    }
    unsigned long value = 0;
    const char *digits = cp;
    for (;; cp++) {
        unsigned int d;
        const unsigned char c = (unsigned char)*cp;
        if (is_digit(c))
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        if (d >= base)
            break;
        // A number that does not fit is refused, not wrapped: a wrapped
        // value would grant or match a different number than was written.
        if (value > (~0UL - d) / base)
            return SUMIVO_VALUE_TYPE_INVALID;
        value = value * base + d;
    }
    if (cp == digits)
        return SUMIVO_VALUE_TYPE_INVALID;
    *result = value;
    *str = const_cast<char *>(cp);
    return type;
}

void sumivo_print_ulong(char *buffer, const int buffer_len, const unsigned long value, const u8 type)
{
    switch (type) {
    case SUMIVO_VALUE_TYPE_DECIMAL:
        snprintf(buffer, buffer_len, "%lu", value);
        break;
    case SUMIVO_VALUE_TYPE_OCTAL:
        snprintf(buffer, buffer_len, "0%lo", value);
        break;
    case SUMIVO_VALUE_TYPE_HEXADECIMAL:
        snprintf(buffer, buffer_len, "0x%lX", value);
        break;
    default:
        snprintf(buffer, buffer_len, "type(%u)", type);
        break;
    }
}

bool sumivo_parse_number_union(struct sumivo_acl_param *param, struct sumivo_number_union *ptr)
{
    memset(ptr, 0, sizeof(*ptr));
    if (param->data[0] == '@') {
        param->data++;
        ptr->group = sumivo_get_group(param, SUMIVO_NUMBER_GROUP);
        return ptr->group != nullptr;
    }
    char *data = sumivo_read_token(param);
    unsigned long v;
    u8 type = sumivo_parse_ulong(&v, &data);
    if (type == SUMIVO_VALUE_TYPE_INVALID)
        return false;
    ptr->values[0] = v;
    ptr->value_type[0] = type;
    if (!*data) {
        ptr->values[1] = v;
        ptr->value_type[1] = type;
        return true;
    }
    if (*data++ != '-')
        return false;
    type = sumivo_parse_ulong(&v, &data);
    if (type == SUMIVO_VALUE_TYPE_INVALID || *data || ptr->values[0] > v)
        return false;
    ptr->values[1] = v;
    ptr->value_type[1] = type;
    return true;
}

bool sumivo_parse_name_union(struct sumivo_acl_param *param, struct sumivo_name_union *ptr)
{
    memset(ptr, 0, sizeof(*ptr));
    if (param->data[0] == '@') {
        param->data++;
        ptr->group = sumivo_get_group(param, SUMIVO_PATH_GROUP);
        return ptr->group != nullptr;
    }
    const char *filename = sumivo_read_token(param);
    if (!sumivo_correct_word(filename))
        return false;
    ptr->filename = sumivo_get_name(filename);
    return ptr->filename != nullptr;
}

bool sumivo_compare_number_union(const unsigned long value, const struct sumivo_number_union *ptr)
{
    if (ptr->group)
        return sumivo_number_matches_group(value, value, ptr->group);
    return value >= ptr->values[0] && value <= ptr->values[1];
}

void sumivo_put_name_union(struct sumivo_name_union *ptr)
{
    sumivo_put_group(ptr->group);
    sumivo_put_name(ptr->filename);
}

void sumivo_put_number_union(struct sumivo_number_union *ptr) { sumivo_put_group(ptr->group); }

bool sumivo_permstr(const char *string, const char *keyword)
{
    const char *cp = strstr(string, keyword);
    if (cp)
        return cp == string || cp[-1] == '/';
    return false;
}

void sumivo_convert_time(s64 seconds, struct sumivo_time *stamp)
{
    static const u16 month_ends[2][12] = {
        {31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
        {31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
    };
    u64 t = seconds < 0 ? 0 : (u64)seconds;
    stamp->sec = (u8)do_div(t, 60);
    stamp->min = (u8)do_div(t, 60);
    stamp->hour = (u8)do_div(t, 24);
    // t is now whole days.  The full leap-year rule (every 4th year but
    // not centuries, except every 4th century) keeps dates right past
    // 2100; it agrees with "every 4th year" from 1970 to 2099.  Whole
    // 400-year cycles go first: each has the same days and leap years.
    u32 days = do_div(t, 146097);
    const u64 cycle_years = 400 * t;
    for (u32 year = 1970;; year++) {
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        const u32 year_days = leap ? 366 : 365;
        if (days < year_days) {
            unsigned int m = 0;
            while (m < 11 && days >= month_ends[leap][m])
                m++;
            if (m)
                days -= month_ends[leap][m - 1];
            stamp->year = (u16)(cycle_years + year);
            stamp->month = (u8)(m + 1);
            stamp->day = (u8)(days + 1);
            return;
        }
        days -= year_days;
    }
}

const char *sumivo_yesno(const unsigned int value) { return value ? "yes" : "no"; }

