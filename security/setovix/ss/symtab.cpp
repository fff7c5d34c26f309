// Symbol tables: policy names to their records.
#include "symtab.h"

#include <tovix/errno.h>
#include <tovix/string.h>

namespace {

u32 symhash(struct hashtab *h, const void *key)
{
    return symhash_value(static_cast<const char *>(key)) & (h->size - 1);
}

int symcmp(struct hashtab *, const void *key1, const void *key2)
{
    return strcmp(static_cast<const char *>(key1), static_cast<const char *>(key2));
}

}  // namespace

extern "C" {

u32 symhash_value(const char *name)
{
    u32 val = 0;
    for (const char *p = name; *p; p++) {
        // The byte is taken as signed: names with bytes above 127 land
        // where the image's compiler put them.
        u32 c = static_cast<u32>(static_cast<s32>(static_cast<signed char>(*p)));
        val = ((val << 4) | (val >> 28)) ^ c;
    }
    return val;
}

int symtab_init(struct symtab *s, unsigned int size)
{
    s->table = hashtab_create(symhash, symcmp, size);
    s->nprim = 0;
    return s->table ? 0 : -ENOMEM;
}

}  // extern "C"
