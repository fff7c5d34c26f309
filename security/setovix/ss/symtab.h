// Symbol tables: name -> datum over a hash table, with the count of values
// in use (`nprim`, set by the policy reader).
#pragma once

#include "hashtab.h"

struct symtab {
    struct hashtab *table;  // keyed by NUL-terminated names
    u32 nprim;              // number of values in use
};

extern "C" {
// Creates the table with `size` buckets, the name hash and strcmp order;
// nprim 0.  0 or -ENOMEM.
int symtab_init(struct symtab *s, unsigned int size);
// The bucket-independent name hash: rotate left by 4, XOR the byte taken
// as signed and sign-extended.
u32 symhash_value(const char *name);
}
