// The output side of sequential record files: the helpers a show
// callback writes its record with, and the iteration helpers over kernel
// lists.  Portable (also built into the host test program): nothing here
// sleeps, allocates or touches user memory.
//
// The overflow rule every helper keeps: text that does not fit leaves
// `count` equal to `size` and returns -1; the reader then throws the
// record away, doubles the buffer and asks for the record again.  Text
// that exactly fills the rest counts as overflow too, so a complete
// record always has `count` < `size`.
#include <tovix/bitmap.h>
#include <tovix/kernel.h>
#include <tovix/list.h>
#include <tovix/math64.h>
#include <tovix/seq_file.h>
#include <tovix/stdarg.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

void seq_set_overflow(struct seq_file *m) { m->count = m->size; }

// The octal escape of one byte: a backslash and three digits.
void put_escape(char *p, unsigned char c)
{
    p[0] = '\\';
    p[1] = static_cast<char>('0' + ((c >> 6) & 7));
    p[2] = static_cast<char>('0' + ((c >> 3) & 7));
    p[3] = static_cast<char>('0' + (c & 7));
}

// The two bitmap spellings share the fit test: a formatter that fills the
// whole free space may have truncated, so that counts as an overflow too.
int seq_bitmap_with(struct seq_file *m, const unsigned long *bits, unsigned int nr_bits,
                    int (*format)(char *, unsigned int, const bitmap_word *, int))
{
    if (m->count < m->size) {
        int len = format(m->buf + m->count, static_cast<unsigned int>(m->size - m->count),
                         reinterpret_cast<const bitmap_word *>(bits), static_cast<int>(nr_bits));
        if (m->count + len < m->size) {
            m->count += len;
            return 0;
        }
    }
    seq_set_overflow(m);
    return -1;
}

} // namespace

extern "C" {

int seq_putc(struct seq_file *m, char c)
{
    if (m->count < m->size) {
        m->buf[m->count++] = c;
        return 0;
    }
    return -1;
}

int seq_write(struct seq_file *m, const void *data, size_t len)
{
    if (m->count + len < m->size) {
        memcpy(m->buf + m->count, data, len);
        m->count += len;
        return 0;
    }
    seq_set_overflow(m);
    return -1;
}

int seq_puts(struct seq_file *m, const char *s) { return seq_write(m, s, strlen(s)); }

int seq_vprintf(struct seq_file *m, const char *f, va_list args)
{
    if (m->count < m->size) {
        int len = vsnprintf(m->buf + m->count, m->size - m->count, f, args);
        if (m->count + len < m->size) {
            m->count += len;
            return 0;
        }
    }
    seq_set_overflow(m);
    return -1;
}

int seq_printf(struct seq_file *m, const char *f, ...)
{
    va_list args;
    va_start(args, f);
    int ret = seq_vprintf(m, f, args);
    va_end(args);
    return ret;
}

int seq_escape(struct seq_file *m, const char *s, const char *esc)
{
    char *end = m->buf + m->size;
    char *p = m->buf + m->count;
    for (unsigned char c; (c = static_cast<unsigned char>(*s)) != 0; s++) {
        if (!strchr(esc, c)) {
            if (p >= end)
                break;
            *p++ = static_cast<char>(c);
            continue;
        }
        if (end - p < 4) {
            p = end; // an escape does not fit: overflow
            break;
        }
        put_escape(p, c);
        p += 4;
    }
    if (*s || p >= end) {
        seq_set_overflow(m);
        return -1;
    }
    m->count = static_cast<size_t>(p - m->buf);
    return 0;
}

char *mangle_path(char *s, const char *p, const char *esc)
{
    // `p` (the text) lies at or after `s` (where it goes) in one buffer:
    // escaping grows the text, so the output must never catch up with
    // the input it has not read yet.
    while (s <= p) {
        unsigned char c = static_cast<unsigned char>(*p++);
        if (!c)
            return s;
        if (!strchr(esc, c)) {
            *s++ = static_cast<char>(c);
        } else if (s + 4 > p) {
            break;
        } else {
            put_escape(s, c);
            s += 4;
        }
    }
    return nullptr;
}

void seq_pad(struct seq_file *m, char c)
{
    size_t size = m->pad_until - m->count;
    if (m->pad_until > m->count && size < m->size - m->count) {
        memset(m->buf + m->count, ' ', size);
        m->count += size;
    }
    if (c)
        seq_putc(m, c);
}

int seq_put_decimal_ull(struct seq_file *m, char delimiter, unsigned long long num)
{
    if (m->count + 2 >= m->size) // the delimiter and one digit, at least
        goto overflow;
    if (delimiter)
        m->buf[m->count++] = delimiter;
    if (num < 10) {
        m->buf[m->count++] = static_cast<char>('0' + num);
        return 0;
    }
    {
        char digits[24];
        int n = 0;
        // Digits from the low end: ten divisions at most, each through
        // the 64-by-32 helper the target needs.
        while (num) {
            unsigned int rem = static_cast<unsigned int>(do_div(num, 10));
            digits[n++] = static_cast<char>('0' + rem);
        }
        if (m->count + n >= m->size)
            goto overflow;
        while (n)
            m->buf[m->count++] = digits[--n];
    }
    return 0;
overflow:
    seq_set_overflow(m);
    return -1;
}

int seq_put_decimal_ll(struct seq_file *m, char delimiter, long long num)
{
    if (num < 0) {
        if (m->count + 3 >= m->size) {
            seq_set_overflow(m);
            return -1;
        }
        if (delimiter)
            m->buf[m->count++] = delimiter;
        num = -num;
        delimiter = '-';
    }
    return seq_put_decimal_ull(m, delimiter, static_cast<unsigned long long>(num));
}

int seq_bitmap(struct seq_file *m, const unsigned long *bits, unsigned int nr_bits)
{
    return seq_bitmap_with(m, bits, nr_bits, bitmap_scnprintf);
}

int seq_bitmap_list(struct seq_file *m, const unsigned long *bits, unsigned int nr_bits)
{
    return seq_bitmap_with(m, bits, nr_bits, bitmap_scnlistprintf);
}

// Iteration over a list: position n is the n-th entry (from 0).
struct list_head *seq_list_start(struct list_head *head, loff_t pos)
{
    struct list_head *lh;
    list_for_each(lh, head)
        if (pos-- == 0)
            return lh;
    return nullptr;
}

// Position 0 is the head itself, a header record; then the entries.
struct list_head *seq_list_start_head(struct list_head *head, loff_t pos)
{
    if (!pos)
        return head;
    return seq_list_start(head, pos - 1);
}

struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos)
{
    struct list_head *lh = static_cast<struct list_head *>(v)->next;
    ++*ppos;
    return lh == head ? nullptr : lh;
}

struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos)
{
    for (struct hlist_node *node = head->first; node; node = node->next)
        if (pos-- == 0)
            return node;
    return nullptr;
}

// Position 0 is the token SEQ_START_TOKEN for a header record.
struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos)
{
    if (!pos)
        return static_cast<struct hlist_node *>(SEQ_START_TOKEN);
    return seq_hlist_start(head, pos - 1);
}

struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos)
{
    struct hlist_node *node = static_cast<struct hlist_node *>(v);
    ++*ppos;
    if (v == SEQ_START_TOKEN)
        return head->first;
    return node->next;
}

} // extern "C"
