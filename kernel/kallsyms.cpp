// Lookups over the image's compressed symbol table (built by
// tools/kallsyms.py at link time) and over the symbol tables of loaded
// modules, and the /proc/kallsyms listing of both.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/module.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/ctype.h>
#include <tovix/kallsyms.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

// Operation tables name only the operations they have.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
// The table, generated from the first link of the image.
extern const unsigned long kallsyms_addresses[];
extern const u8 kallsyms_names[];
extern const unsigned long kallsyms_num_syms;
extern const u8 kallsyms_token_table[];
extern const u16 kallsyms_token_index[];
extern const unsigned long kallsyms_markers[];

extern char _stext[], _etext[], _sinittext[], _einittext[];
}

namespace {

bool is_kernel_inittext(unsigned long addr)
{
    return addr >= (unsigned long)_sinittext && addr <= (unsigned long)_einittext;
}

bool is_ksym_addr(unsigned long addr)
{
    return (addr >= (unsigned long)_stext && addr <= (unsigned long)_etext) || is_kernel_inittext(addr);
}

unsigned long num_syms() { return kallsyms_num_syms; }

// Expands the entry at `off` into `result` (at most maxlen bytes with the
// terminator), without its type letter; returns the next entry's offset.
unsigned int kallsyms_expand_symbol(unsigned int off, char *result, size_t maxlen)
{
    const u8 *data = &kallsyms_names[off];
    int len = *data++;
    off += len + 1;
    bool skipped_first = false;
    while (len--) {
        const char *tptr = (const char *)&kallsyms_token_table[kallsyms_token_index[*data++]];
        for (; *tptr; tptr++) {
            if (!skipped_first) {
                skipped_first = true;
                continue;
            }
            if (maxlen <= 1)
                goto tail;
            *result++ = *tptr;
            maxlen--;
        }
    }
tail:
    if (maxlen)
        *result = '\0';
    return off;
}

char kallsyms_get_symbol_type(unsigned int off)
{
    return (char)kallsyms_token_table[kallsyms_token_index[kallsyms_names[off + 1]]];
}

unsigned int get_symbol_offset(unsigned long pos)
{
    const u8 *name = &kallsyms_names[kallsyms_markers[pos >> 8]];
    for (unsigned long i = 0; i < (pos & 0xff); i++)
        name += (*name) + 1;
    return (unsigned int)(name - kallsyms_names);
}

unsigned long get_symbol_pos(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
    unsigned long low = 0, high = num_syms();
    while (high - low > 1) {
        unsigned long mid = low + (high - low) / 2;
        if (kallsyms_addresses[mid] <= addr)
            low = mid;
        else
            high = mid;
    }
    // The first of several aliases at one address.
    while (low && kallsyms_addresses[low - 1] == kallsyms_addresses[low])
        --low;
    unsigned long symbol_start = kallsyms_addresses[low];
    unsigned long symbol_end = 0;
    for (unsigned long i = low + 1; i < num_syms(); i++) {
        if (kallsyms_addresses[i] > symbol_start) {
            symbol_end = kallsyms_addresses[i];
            break;
        }
    }
    if (!symbol_end)
        symbol_end = is_kernel_inittext(addr) ? (unsigned long)_einittext : (unsigned long)_etext;
    if (symbolsize)
        *symbolsize = symbol_end - symbol_start;
    if (offset)
        *offset = addr - symbol_start;
    return low;
}

int __sprint_symbol(char *buffer, unsigned long address, int symbol_offset, int add_offset)
{
    char *modname;
    unsigned long offset, size;
    address += symbol_offset;
    const char *name = kallsyms_lookup(address, &size, &offset, &modname, buffer);
    if (!name)
        return sprintf(buffer, "0x%lx", address);
    if (name != buffer)
        strcpy(buffer, name);
    int len = (int)strlen(buffer);
    offset -= symbol_offset;
    if (add_offset)
        len += sprintf(buffer + len, "+%#lx/%#lx", offset, size);
    if (modname)
        len += sprintf(buffer + len, " [%s]", modname);
    return len;
}

} // namespace

extern "C" {

bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
    char namebuf[KSYM_NAME_LEN];
    if (is_ksym_addr(addr) && num_syms()) {
        get_symbol_pos(addr, symbolsize, offset);
        return true;
    }
    return !!module_address_lookup(addr, symbolsize, offset, nullptr, namebuf);
}

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
                            char **modname, char *namebuf)
{
    namebuf[KSYM_NAME_LEN - 1] = 0;
    namebuf[0] = 0;
    if (is_ksym_addr(addr) && num_syms()) {
        unsigned long pos = get_symbol_pos(addr, symbolsize, offset);
        kallsyms_expand_symbol(get_symbol_offset(pos), namebuf, KSYM_NAME_LEN);
        if (modname)
            *modname = nullptr;
        return namebuf;
    }
    return module_address_lookup(addr, symbolsize, offset, modname, namebuf);
}

unsigned long kallsyms_lookup_name(const char *name)
{
    char namebuf[KSYM_NAME_LEN];
    unsigned int off = 0;
    for (unsigned long i = 0; i < num_syms(); i++) {
        off = kallsyms_expand_symbol(off, namebuf, sizeof(namebuf));
        if (strcmp(namebuf, name) == 0)
            return kallsyms_addresses[i];
    }
    return module_kallsyms_lookup_name(name);
}

int kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long), void *data)
{
    char namebuf[KSYM_NAME_LEN];
    unsigned int off = 0;
    for (unsigned long i = 0; i < num_syms(); i++) {
        off = kallsyms_expand_symbol(off, namebuf, sizeof(namebuf));
        int ret = fn(data, namebuf, nullptr, kallsyms_addresses[i]);
        if (ret != 0)
            return ret;
    }
    return module_kallsyms_on_each_symbol(fn, data);
}

int lookup_symbol_name(unsigned long addr, char *symname)
{
    symname[0] = '\0';
    symname[KSYM_NAME_LEN - 1] = '\0';
    if (is_ksym_addr(addr) && num_syms()) {
        unsigned long pos = get_symbol_pos(addr, nullptr, nullptr);
        kallsyms_expand_symbol(get_symbol_offset(pos), symname, KSYM_NAME_LEN);
        return 0;
    }
    return lookup_module_symbol_name(addr, symname);
}

int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
                        char *name)
{
    name[0] = '\0';
    name[KSYM_NAME_LEN - 1] = '\0';
    if (is_ksym_addr(addr) && num_syms()) {
        unsigned long pos = get_symbol_pos(addr, size, offset);
        kallsyms_expand_symbol(get_symbol_offset(pos), name, KSYM_NAME_LEN);
        modname[0] = '\0';
        return 0;
    }
    return lookup_module_symbol_attrs(addr, size, offset, modname, name);
}

int sprint_symbol(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, 0, 1); }

int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
    return __sprint_symbol(buffer, address, 0, 0);
}

int sprint_backtrace(char *buffer, unsigned long address) { return __sprint_symbol(buffer, address, -1, 1); }

void __print_symbol(const char *fmt, unsigned long address)
{
    char buffer[KSYM_SYMBOL_LEN];
    sprint_symbol(buffer, address);
    printk(fmt, buffer);
}

// Type letter of the symbol at a position.
char kallsyms_symbol_type(unsigned long pos) { return kallsyms_get_symbol_type(get_symbol_offset(pos)); }

} // extern "C"

// ---------------------------------------------------------------- /proc/kallsyms

namespace {

struct kallsym_iter {
    loff_t pos;
    unsigned long value;
    unsigned int nameoff; // of the next entry in kallsyms_names
    char type;
    char name[KSYM_NAME_LEN];
    char module_name[MODULE_NAME_LEN];
    int exported;
};

int get_ksymbol_mod(kallsym_iter *iter)
{
    if (module_get_kallsym((unsigned int)(iter->pos - (loff_t)kallsyms_num_syms), &iter->value, &iter->type,
                           iter->name, iter->module_name, &iter->exported) < 0)
        return 0;
    return 1;
}

// The image's entry at iter->pos: its offset is where the last one ended.
unsigned long get_ksymbol_core(kallsym_iter *iter)
{
    unsigned int off = iter->nameoff;
    iter->module_name[0] = '\0';
    iter->value = kallsyms_addresses[iter->pos];
    iter->type = kallsyms_get_symbol_type(off);
    off = kallsyms_expand_symbol(off, iter->name, sizeof(iter->name));
    return off - iter->nameoff;
}

void reset_iter(kallsym_iter *iter, loff_t new_pos)
{
    iter->name[0] = '\0';
    iter->nameoff = get_symbol_offset((unsigned long)new_pos);
    iter->pos = new_pos;
}

// Whether iter holds the symbol at pos.
int update_iter(kallsym_iter *iter, loff_t pos)
{
    if (pos >= (loff_t)kallsyms_num_syms) {
        iter->pos = pos;
        return get_ksymbol_mod(iter);
    }
    if (pos != iter->pos)
        reset_iter(iter, pos);
    iter->nameoff += (unsigned int)get_ksymbol_core(iter);
    iter->pos++;
    return 1;
}

void *s_next(struct seq_file *m, void *p, loff_t *pos)
{
    (*pos)++;
    if (!update_iter(static_cast<kallsym_iter *>(m->private_data), *pos))
        return nullptr;
    return p;
}

void *s_start(struct seq_file *m, loff_t *pos)
{
    if (!update_iter(static_cast<kallsym_iter *>(m->private_data), *pos))
        return nullptr;
    return m->private_data;
}

void s_stop(struct seq_file *, void *) {}

int s_show(struct seq_file *m, void *p)
{
    auto *iter = static_cast<kallsym_iter *>(p);
    if (!iter->name[0])
        return 0;
    if (iter->module_name[0]) {
        char type = iter->exported ? (char)toupper(iter->type) : (char)tolower(iter->type);
        seq_printf(m, "%pK %c %s\t[%s]\n", (void *)iter->value, type, iter->name, iter->module_name);
    } else {
        seq_printf(m, "%pK %c %s\n", (void *)iter->value, iter->type, iter->name);
    }
    return 0;
}

const struct seq_operations kallsyms_op = {
    .start = s_start,
    .stop = s_stop,
    .next = s_next,
    .show = s_show,
};

int kallsyms_open(struct inode *, struct file *file)
{
    auto *iter = static_cast<kallsym_iter *>(__seq_open_private(file, &kallsyms_op, sizeof(kallsym_iter)));
    if (!iter)
        return -ENOMEM;
    reset_iter(iter, 0);
    return 0;
}

const struct file_operations kallsyms_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = kallsyms_open,
    .release = seq_release_private,
};

int __init kallsyms_init(void)
{
    proc_create("kallsyms", 0444, nullptr, &kallsyms_operations);
    return 0;
}
device_initcall(kallsyms_init);

} // namespace
