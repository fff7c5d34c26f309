// Small helpers shared by the request code and the key calls: the state
// bits of a key as a bit-operation word, and key references that may hold
// an error.
#pragma once

#include <tovix/bitops.h>
#include <tovix/err.h>
#include <tovix/key.h>

static inline volatile bitmap_word *key_flag_word(struct key *key) { return (volatile bitmap_word *)&key->flags; }
static inline const volatile bitmap_word *key_flag_word(const struct key *key)
{
    return (const volatile bitmap_word *)&key->flags;
}
static inline bool key_test_flag(const struct key *key, int bit) { return test_bit(bit, key_flag_word(key)); }

static inline bool key_ref_is_err(key_ref_t ref) { return IS_ERR((const void *)ref); }
static inline long key_ref_err(key_ref_t ref) { return PTR_ERR((const void *)ref); }
static inline void key_ref_drop(key_ref_t ref) { key_put(key_ref_to_ptr(ref)); }

// The ordinary candidate check of a keyring search (the keyring code's).
extern "C" int keyring_search_iterator(const void *object, void *iterator_data);
