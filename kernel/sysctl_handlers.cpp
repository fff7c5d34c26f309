// The standard sysctl handlers: text to and from integer vectors (with
// bounds and unit conversions), unsigned-long vectors, strings and large
// bitmaps, and the special entries of the base tables.
//
// They take no locks: each int or unsigned long is stored as one word, so a
// reader sees the old or the new value of each element, though a vector may
// be half updated.  A write is taken from at most one page less one byte,
// copied once into a page of its own and parsed there; a read is formatted
// straight into the user's buffer and is produced whole by the first read
// (a read at a non-zero position gives nothing).
#include <tovix/binfmts.h>
#include <tovix/bitmap.h>
#include <tovix/capability.h>
#include <tovix/ctype.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/jiffies.h>
#include <tovix/kstrtox.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/time.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/page.h>

#include <climits>

extern "C" {
int sysctl_writes_strict = SYSCTL_WRITES_WARN;
}

namespace {

// The longest number taken from the text: 21 characters fill the buffer,
// and a number that long is refused since its end cannot be checked.
constexpr size_t TMPBUFLEN = 22;

constexpr char proc_wspace_sep[] = {' ', '\t', '\n'};

// A page for the text of one write: the request cut to a page less one
// byte, copied and terminated.  Null with *err set on failure.
char *copy_write_text(const void __user *buffer, size_t *left, int *err)
{
    if (*left > PAGE_SIZE - 1)
        *left = PAGE_SIZE - 1;
    char *page = (char *)__get_free_page(GFP_KERNEL_CTX);
    if (!page) {
        *err = -ENOMEM;
        return nullptr;
    }
    if (copy_from_user(page, buffer, *left)) {
        free_page((unsigned long)page);
        *err = -EFAULT;
        return nullptr;
    }
    page[*left] = 0;
    return page;
}

size_t proc_skip_spaces(char **buf)
{
    char *p = *buf;
    while (isspace(*p))
        p++;
    size_t n = (size_t)(p - *buf);
    *buf = p;
    return n;
}

void proc_skip_char(char **buf, size_t *size, char v)
{
    while (*size && **buf == v) {
        (*size)--;
        (*buf)++;
    }
}

// One number: an optional minus (when more than one character is left),
// then digits in the base their prefix gives.  Unless the text ends after
// it, the character behind it must be one of perm_tr; *tr (if given) gets
// that character.
int proc_get_long(char **buf, size_t *size, unsigned long *val, bool *neg, const char *perm_tr,
                  size_t perm_tr_len, char *tr)
{
    if (!*size)
        return -EINVAL;
    size_t len = *size;
    if (len > TMPBUFLEN - 1)
        len = TMPBUFLEN - 1;
    char tmp[TMPBUFLEN];
    memcpy(tmp, *buf, len);
    tmp[len] = 0;

    char *p = tmp;
    if (*p == '-' && *size > 1) {
        *neg = true;
        p++;
    } else {
        *neg = false;
    }
    if (!isdigit(*p))
        return -EINVAL;
    *val = simple_strtoul(p, &p, 0);

    len = (size_t)(p - tmp);
    if (len == TMPBUFLEN - 1)
        return -EINVAL;
    if (len < *size && perm_tr_len && !memchr(perm_tr, *p, perm_tr_len))
        return -EINVAL;
    if (tr && len < *size)
        *tr = *p;
    *buf += len;
    *size -= len;
    return 0;
}

// Formats one value into the user's buffer, cut to the room left.
int proc_put_long(void __user **buf, size_t *size, unsigned long val, bool neg)
{
    char tmp[TMPBUFLEN];
    size_t len = (size_t)scnprintf(tmp, sizeof(tmp), "%s%lu", neg ? "-" : "", val);
    if (len > *size)
        len = *size;
    if (copy_to_user(*buf, tmp, len))
        return -EFAULT;
    *size -= len;
    *buf = (char __user *)*buf + len;
    return 0;
}

int proc_put_char(void __user **buf, size_t *size, char c)
{
    if (*size) {
        char __user *p = (char __user *)*buf;
        if (put_user(c, p))
            return -EFAULT;
        (*size)--;
        *buf = p + 1;
    }
    return 0;
}

void warn_sysctl_write(struct ctl_table *table)
{
    static bool warned;
    if (warned)
        return;
    warned = true;
    printk(KERN_WARNING "%s wrote to %s when file position was not 0!\n"
                        "This will not be supported in the future. To silence this\n"
                        "warning, set kernel.sysctl_writes_strict = -1\n",
           current->comm, table->procname);
}

// ---- Integer vectors

// The number-vector handlers treat a write that does not start at offset 0
// alike: the strict policy drops it unread, the warning one lets it through
// with a warning. Gives true when the write is to be dropped.
bool skip_offset_write(struct ctl_table *table, const loff_t *ppos)
{
    if (!*ppos)
        return false;
    if (sysctl_writes_strict == SYSCTL_WRITES_STRICT)
        return true;
    if (sysctl_writes_strict == SYSCTL_WRITES_WARN)
        warn_sysctl_write(table);
    return false;
}

// conv converts one element: write 1 from the text's (neg, lval) to the
// variable, write 0 the other way.  Non-zero: the value is out of range.
using int_conv = int (*)(bool *negp, unsigned long *lvalp, int *valp, int write, void *data);

void int_to_text(bool *negp, unsigned long *lvalp, int val)
{
    if (val < 0) {
        *negp = true;
        *lvalp = -(unsigned long)val;
    } else {
        *negp = false;
        *lvalp = (unsigned long)val;
    }
}

int do_proc_dointvec_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
    if (write)
        *valp = *negp ? -(int)*lvalp : (int)*lvalp;
    else
        int_to_text(negp, lvalp, *valp);
    return 0;
}

struct do_proc_dointvec_minmax_conv_param {
    int *min;
    int *max;
};

int do_proc_dointvec_minmax_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
    auto *param = (struct do_proc_dointvec_minmax_conv_param *)data;
    if (write) {
        int val = *negp ? -(int)*lvalp : (int)*lvalp;
        if ((param->min && *param->min > val) || (param->max && *param->max < val))
            return -EINVAL;
        *valp = val;
    } else {
        int_to_text(negp, lvalp, *valp);
    }
    return 0;
}

int do_proc_dointvec_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
    if (write) {
        if (*lvalp > (unsigned long)LONG_MAX / HZ)
            return 1;
        *valp = *negp ? -(int)(*lvalp * HZ) : (int)(*lvalp * HZ);
    } else {
        int_to_text(negp, lvalp, *valp);
        *lvalp /= HZ;
    }
    return 0;
}

int do_proc_dointvec_userhz_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
    if (write) {
        if (USER_HZ < HZ && *lvalp > ((unsigned long)LONG_MAX / HZ) * USER_HZ)
            return 1;
        *valp = (int)clock_t_to_jiffies(*negp ? -*lvalp : *lvalp);
    } else {
        int_to_text(negp, lvalp, *valp);
        *lvalp = (unsigned long)jiffies_to_clock_t(*lvalp);
    }
    return 0;
}

int do_proc_dointvec_ms_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
    if (write) {
        unsigned long jif = msecs_to_jiffies((unsigned int)(*negp ? -*lvalp : *lvalp));
        if (jif > (unsigned long)INT_MAX)
            return 1;
        *valp = (int)jif;
    } else {
        int_to_text(negp, lvalp, *valp);
        *lvalp = jiffies_to_msecs(*lvalp);
    }
    return 0;
}

int __do_proc_dointvec(void *tbl_data, struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                       loff_t *ppos, int_conv conv, void *data)
{
    if (!tbl_data || !table->maxlen || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }

    int *i = (int *)tbl_data;
    size_t vleft = (size_t)table->maxlen / sizeof(*i);
    size_t left = *lenp;
    char *page = nullptr;
    char *p = nullptr;
    int err = 0;
    bool first = true;

    if (!conv)
        conv = do_proc_dointvec_conv;

    if (write) {
        if (skip_offset_write(table, ppos))
            goto out;
        page = copy_write_text(buffer, &left, &err);
        if (!page)
            return err;
        p = page;
    }

    for (; left && vleft--; i++, first = false) {
        unsigned long lval;
        bool neg;
        if (write) {
            left -= proc_skip_spaces(&p);
            if (!left)
                break;
            err = proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
            if (err)
                break;
            if (conv(&neg, &lval, i, 1, data)) {
                err = -EINVAL;
                break;
            }
        } else {
            if (conv(&neg, &lval, i, 0, data)) {
                err = -EINVAL;
                break;
            }
            if (!first)
                err = proc_put_char(&buffer, &left, '\t');
            if (err)
                break;
            err = proc_put_long(&buffer, &left, lval, neg);
            if (err)
                break;
        }
    }

    if (!write && !first && left && !err)
        err = proc_put_char(&buffer, &left, '\n');
    if (write && !err && left)
        left -= proc_skip_spaces(&p);
    if (write) {
        free_page((unsigned long)page);
        if (first)
            return err ? err : -EINVAL;
    }
    *lenp -= left;
out:
    *ppos += (loff_t)*lenp;
    return err;
}

int do_proc_dointvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos,
                     int_conv conv, void *data)
{
    return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, conv, data);
}

// ---- Unsigned-long vectors

int __do_proc_doulongvec_minmax(void *data, struct ctl_table *table, int write, void __user *buffer,
                                size_t *lenp, loff_t *ppos, unsigned long convmul, unsigned long convdiv)
{
    if (!data || !table->maxlen || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }

    auto *i = (unsigned long *)data;
    auto *min = (unsigned long *)table->extra1;
    auto *max = (unsigned long *)table->extra2;
    size_t vleft = (size_t)table->maxlen / sizeof(unsigned long);
    size_t left = *lenp;
    char *page = nullptr;
    char *p = nullptr;
    int err = 0;
    bool first = true;

    if (write) {
        if (skip_offset_write(table, ppos))
            goto out;
        page = copy_write_text(buffer, &left, &err);
        if (!page)
            return err;
        p = page;
    }

    for (; left && vleft--; i++, first = false) {
        unsigned long val;
        if (write) {
            bool neg;
            left -= proc_skip_spaces(&p);
            if (!left)
                break;
            err = proc_get_long(&p, &left, &val, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
            if (err)
                break;
            // Negative and out-of-range values are passed over, not refused.
            if (neg)
                continue;
            val = convmul * val / convdiv;
            if ((min && val < *min) || (max && val > *max))
                continue;
            *i = val;
        } else {
            val = convdiv * (*i) / convmul;
            if (!first) {
                err = proc_put_char(&buffer, &left, '\t');
                if (err)
                    break;
            }
            err = proc_put_long(&buffer, &left, val, false);
            if (err)
                break;
        }
    }

    if (!write && !first && left && !err)
        err = proc_put_char(&buffer, &left, '\n');
    if (write && !err)
        left -= proc_skip_spaces(&p);
    if (write) {
        free_page((unsigned long)page);
        if (first)
            return err ? err : -EINVAL;
    }
    *lenp -= left;
out:
    *ppos += (loff_t)*lenp;
    return err;
}

// ---- Strings

int _proc_do_string(char *data, int maxlen, int write, char __user *buffer, size_t *lenp, loff_t *ppos)
{
    if (!data || !maxlen || !*lenp) {
        *lenp = 0;
        return 0;
    }

    size_t len;
    if (write) {
        if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
            // Appending: the write continues at the position, which may
            // not lie beyond the string.
            len = strnlen(data, (size_t)maxlen - 1);
            if (*ppos > (loff_t)len)
                return 0;
            len = (size_t)*ppos;
        } else {
            len = 0;
        }
        *ppos += (loff_t)*lenp;
        char __user *p = buffer;
        while ((size_t)(p - buffer) < *lenp && len < (size_t)maxlen - 1) {
            char c;
            if (get_user(c, p++))
                return -EFAULT;
            if (c == 0 || c == '\n')
                break;
            data[len++] = c;
        }
        data[len] = 0;
    } else {
        len = strnlen(data, (size_t)maxlen);
        if (*ppos > (loff_t)len) {
            *lenp = 0;
            return 0;
        }
        data += *ppos;
        len -= (size_t)*ppos;
        if (len > *lenp)
            len = *lenp;
        if (len && copy_to_user(buffer, data, len))
            return -EFAULT;
        if (len < *lenp) {
            if (put_user('\n', buffer + len))
                return -EFAULT;
            len++;
        }
        *lenp = len;
        *ppos += (loff_t)len;
    }
    return 0;
}

// fs.suid_dumpable 2 writes dumps as root: the pattern must then be a
// pipe or an absolute path, or a user could place a root-owned file.
void validate_coredump_safety(void)
{
    if (suid_dumpable == 2 && core_pattern[0] != '/' && core_pattern[0] != '|')
        printk(KERN_WARNING "Unsafe core_pattern used with suid_dumpable=2. Pipe handler or fully qualified "
                            "core dump path required.\n");
}

} // namespace

extern "C" {

int proc_dostring(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    if (write && *ppos && sysctl_writes_strict == SYSCTL_WRITES_WARN)
        warn_sysctl_write(table);
    return _proc_do_string((char *)table->data, table->maxlen, write, (char __user *)buffer, lenp, ppos);
}

int proc_dointvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    return do_proc_dointvec(table, write, buffer, lenp, ppos, nullptr, nullptr);
}

int proc_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    struct do_proc_dointvec_minmax_conv_param param = {
        .min = (int *)table->extra1,
        .max = (int *)table->extra2,
    };
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_minmax_conv, &param);
}

int proc_dointvec_jiffies(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_jiffies_conv, nullptr);
}

int proc_dointvec_userhz_jiffies(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                 loff_t *ppos)
{
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_userhz_jiffies_conv, nullptr);
}

int proc_dointvec_ms_jiffies(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_ms_jiffies_conv, nullptr);
}

int proc_dointvec_minmax_sysadmin(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                  loff_t *ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

int proc_dointvec_minmax_coredump(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                  loff_t *ppos)
{
    int error = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (!error)
        validate_coredump_safety();
    return error;
}

int proc_dostring_coredump(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    int error = proc_dostring(table, write, buffer, lenp, ppos);
    if (!error)
        validate_coredump_safety();
    return error;
}

int proc_doulongvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, 1, 1);
}

int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                      loff_t *ppos)
{
    return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, HZ, 1000);
}

// Taint bits can be added this way, never cleared.
int proc_taint(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    unsigned long tmptaint = get_taint();
    struct ctl_table t = *table;
    t.data = &tmptaint;
    int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    if (err < 0)
        return err;
    if (write) {
        for (unsigned i = 0; i < 8 * sizeof(unsigned long) && tmptaint >> i; i++)
            if ((tmptaint >> i) & 1)
                add_taint(i, LOCKDEP_STILL_OK);
    }
    return err;
}

// `data` points at the bitmap's pointer; `maxlen` is its length in bits.
// The text is a list of numbers and ranges ("1-3,7"); a write at position
// 0 replaces the bitmap, at another position adds to it.
int proc_do_large_bitmap(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    size_t left = *lenp;
    auto bitmap_len = (unsigned long)table->maxlen;
    bitmap_word *bitmap = table->data ? *(bitmap_word **)table->data : nullptr;
    bitmap_word *tmp_bitmap = nullptr;
    constexpr char tr_a[] = {'-', ',', '\n'};
    constexpr char tr_b[] = {',', '\n', 0};
    int err = 0;
    bool first = true;

    if (!bitmap || !bitmap_len || !left || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }

    if (write) {
        char *page = copy_write_text(buffer, &left, &err);
        if (!page)
            return err;
        tmp_bitmap = (bitmap_word *)kzalloc(BITS_TO_LONGS(bitmap_len) * sizeof(bitmap_word), GFP_KERNEL_CTX);
        if (!tmp_bitmap) {
            free_page((unsigned long)page);
            return -ENOMEM;
        }
        char *kbuf = page;
        proc_skip_char(&kbuf, &left, '\n');
        while (!err && left) {
            unsigned long val_a, val_b;
            bool neg;
            char c = 0;
            err = proc_get_long(&kbuf, &left, &val_a, &neg, tr_a, sizeof(tr_a), &c);
            if (err)
                break;
            if (val_a >= bitmap_len || neg) {
                err = -EINVAL;
                break;
            }
            val_b = val_a;
            if (left) {
                kbuf++;
                left--;
            }
            if (c == '-') {
                c = 0;
                err = proc_get_long(&kbuf, &left, &val_b, &neg, tr_b, sizeof(tr_b), &c);
                if (err)
                    break;
                if (val_b >= bitmap_len || neg || val_a > val_b) {
                    err = -EINVAL;
                    break;
                }
                if (left) {
                    kbuf++;
                    left--;
                }
            }
            bitmap_set(tmp_bitmap, (unsigned)val_a, (unsigned)(val_b - val_a + 1));
            first = false;
            proc_skip_char(&kbuf, &left, '\n');
        }
        free_page((unsigned long)page);
    } else {
        unsigned long bit_a, bit_b = 0;
        while (left) {
            bit_a = find_next_bit(bitmap, bitmap_len, bit_b);
            if (bit_a >= bitmap_len)
                break;
            bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;
            if (!first) {
                err = proc_put_char(&buffer, &left, ',');
                if (err)
                    break;
            }
            err = proc_put_long(&buffer, &left, bit_a, false);
            if (err)
                break;
            if (bit_a != bit_b) {
                err = proc_put_char(&buffer, &left, '-');
                if (err)
                    break;
                err = proc_put_long(&buffer, &left, bit_b, false);
                if (err)
                    break;
            }
            first = false;
            bit_b++;
        }
        if (!err)
            err = proc_put_char(&buffer, &left, '\n');
    }

    if (err) {
        kfree(tmp_bitmap);
        return err;
    }
    if (write) {
        if (*ppos)
            bitmap_or(bitmap, bitmap, tmp_bitmap, (unsigned)bitmap_len);
        else
            bitmap_copy(bitmap, tmp_bitmap, (unsigned)bitmap_len);
    }
    kfree(tmp_bitmap);
    *lenp -= left;
    *ppos += (loff_t)*lenp;
    return 0;
}

} // extern "C"
