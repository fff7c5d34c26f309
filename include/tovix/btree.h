// In-memory B+trees mapping fixed-length keys to non-null pointers.
//
// A key is one, two or four words compared from word 0 (most significant)
// as unsigned values.  Each node is one block of 32 words: the keys of its
// pairs followed by their values; a pair is in use while its value is
// non-null and the used pairs are always the first ones.  Keys inside a node
// are kept in descending order.  The caller provides all locking.
//
// The generic interface takes a geometry (btree_geo32/64/128) and keys as
// word arrays; the typed front ends below (l, 32, 64, 128) wrap it for keys
// of one type each and keep wide keys in the word order that compares them
// correctly (the high half first).
#pragma once

#include <tovix/types.h>

struct mempool_s;
typedef struct mempool_s mempool_t;

extern "C" {

struct btree_head {
    unsigned long *node; // root, or null for an empty tree
    mempool_t *mempool;
    int height;          // 0 when empty, 1 when the root is a leaf
};

struct btree_geo {
    int keylen;   // words per key
    int no_pairs; // key/value pairs per node
    int no_longs; // keylen * no_pairs: where the values start
};

extern const struct btree_geo btree_geo32;
extern const struct btree_geo btree_geo64;
extern const struct btree_geo btree_geo128;

typedef void (*btree_visitor_fn)(void *elem, unsigned long opaque, unsigned long *key,
                                 size_t index, void *func2);

int btree_init(struct btree_head *head);
void btree_init_mempool(struct btree_head *head, mempool_t *mempool);
// The tree must be empty (or down to its root) beforehand.
void btree_destroy(struct btree_head *head);

void *btree_lookup(struct btree_head *head, const struct btree_geo *geo, unsigned long *key);
int btree_update(struct btree_head *head, const struct btree_geo *geo, unsigned long *key,
                 void *val);
// val must be non-null and the key absent: inserting a key twice is fatal.
int btree_insert(struct btree_head *head, const struct btree_geo *geo, unsigned long *key,
                 void *val, gfp_t gfp);
void *btree_remove(struct btree_head *head, const struct btree_geo *geo, unsigned long *key);
// Value of the largest key, which is copied to key; null for an empty tree.
void *btree_last(struct btree_head *head, const struct btree_geo *geo, unsigned long *key);
// Value of the largest key strictly below key, which is copied back to key.
void *btree_get_prev(struct btree_head *head, const struct btree_geo *geo, unsigned long *key);
// Moves every entry of victim into target (which must be another tree).
int btree_merge(struct btree_head *target, struct btree_head *victim,
                const struct btree_geo *geo, gfp_t gfp);
// Calls func(value, opaque, key, index, func2) for every entry, largest key
// first; nothing is called when func2 is null.  Returns the entry count.
size_t btree_visitor(struct btree_head *head, const struct btree_geo *geo, unsigned long opaque,
                     btree_visitor_fn func, void *func2);
// The same, freeing every node on the way: the tree is empty afterwards.
size_t btree_grim_visitor(struct btree_head *head, const struct btree_geo *geo,
                          unsigned long opaque, btree_visitor_fn func, void *func2);

// Adapters that hand the typed visitor passed as func2 its typed key.
void visitorl(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor32(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor64(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor128(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);

typedef void (*visitorl_t)(void *elem, unsigned long opaque, unsigned long key, size_t index);
typedef void (*visitor32_t)(void *elem, unsigned long opaque, u32 key, size_t index);
typedef void (*visitor64_t)(void *elem, unsigned long opaque, u64 key, size_t index);
typedef void (*visitor128_t)(void *elem, unsigned long opaque, u64 key1, u64 key2, size_t index);

} // extern "C"

// Typed front ends.  Each has its own head type so trees of different key
// types cannot be mixed up.

// Keys of one unsigned long.
struct btree_headl {
    struct btree_head h;
};
// 32-bit keys.
struct btree_head32 {
    struct btree_head h;
};
// 64-bit keys: stored as two 32-bit words, the high half first.
struct btree_head64 {
    struct btree_head h;
};
// 128-bit keys given as two 64-bit values (key1 the more significant).
struct btree_head128 {
    struct btree_head h;
};

namespace btree_keys {

struct keyl {
    static constexpr const btree_geo *geo = &btree_geo32;
    unsigned long w[1];
    explicit keyl(unsigned long k) : w{k} {}
    unsigned long value() const { return w[0]; }
};

struct key32 {
    static constexpr const btree_geo *geo = &btree_geo32;
    unsigned long w[1];
    explicit key32(u32 k) : w{k} {}
    u32 value() const { return static_cast<u32>(w[0]); }
};

// Words hold 32 bits each, whatever the width of unsigned long.
static inline u64 join64(const unsigned long *w)
{
    return (static_cast<u64>(static_cast<u32>(w[0])) << 32) | static_cast<u32>(w[1]);
}
static inline void split64(unsigned long *w, u64 k)
{
    w[0] = static_cast<u32>(k >> 32);
    w[1] = static_cast<u32>(k);
}

struct key64 {
    static constexpr const btree_geo *geo = &btree_geo64;
    unsigned long w[2];
    explicit key64(u64 k) { split64(w, k); }
    u64 value() const { return join64(w); }
};

struct key128 {
    static constexpr const btree_geo *geo = &btree_geo128;
    unsigned long w[4];
    key128(u64 k1, u64 k2)
    {
        split64(w, k1);
        split64(w + 2, k2);
    }
    u64 value1() const { return join64(w); }
    u64 value2() const { return join64(w + 2); }
};

} // namespace btree_keys

#define BTREE_TYPED_COMMON(sfx, K)                                                       \
    static inline void btree_init_mempool##sfx(struct btree_head##sfx *head, mempool_t *mp) \
    {                                                                                    \
        btree_init_mempool(&head->h, mp);                                                \
    }                                                                                    \
    static inline int btree_init##sfx(struct btree_head##sfx *head)                      \
    {                                                                                    \
        return btree_init(&head->h);                                                     \
    }                                                                                    \
    static inline void btree_destroy##sfx(struct btree_head##sfx *head)                  \
    {                                                                                    \
        btree_destroy(&head->h);                                                         \
    }                                                                                    \
    static inline int btree_merge##sfx(struct btree_head##sfx *target,                   \
                                       struct btree_head##sfx *victim, gfp_t gfp)        \
    {                                                                                    \
        return btree_merge(&target->h, &victim->h, K::geo, gfp);                         \
    }

#define BTREE_TYPED_ONE(sfx, T)                                                           \
    BTREE_TYPED_COMMON(sfx, btree_keys::key##sfx)                                         \
    static inline void *btree_lookup##sfx(struct btree_head##sfx *head, T key)            \
    {                                                                                     \
        btree_keys::key##sfx k(key);                                                      \
        return btree_lookup(&head->h, k.geo, k.w);                                        \
    }                                                                                     \
    static inline int btree_insert##sfx(struct btree_head##sfx *head, T key, void *val,   \
                                        gfp_t gfp)                                        \
    {                                                                                     \
        btree_keys::key##sfx k(key);                                                      \
        return btree_insert(&head->h, k.geo, k.w, val, gfp);                              \
    }                                                                                     \
    static inline int btree_update##sfx(struct btree_head##sfx *head, T key, void *val)   \
    {                                                                                     \
        btree_keys::key##sfx k(key);                                                      \
        return btree_update(&head->h, k.geo, k.w, val);                                   \
    }                                                                                     \
    static inline void *btree_remove##sfx(struct btree_head##sfx *head, T key)            \
    {                                                                                     \
        btree_keys::key##sfx k(key);                                                      \
        return btree_remove(&head->h, k.geo, k.w);                                        \
    }                                                                                     \
    static inline void *btree_last##sfx(struct btree_head##sfx *head, T *key)             \
    {                                                                                     \
        btree_keys::key##sfx k(0);                                                        \
        void *val = btree_last(&head->h, k.geo, k.w);                                     \
        if (val)                                                                          \
            *key = k.value();                                                             \
        return val;                                                                       \
    }                                                                                     \
    static inline void *btree_get_prev##sfx(struct btree_head##sfx *head, T *key)         \
    {                                                                                     \
        btree_keys::key##sfx k(*key);                                                     \
        void *val = btree_get_prev(&head->h, k.geo, k.w);                                 \
        if (val)                                                                          \
            *key = k.value();                                                             \
        return val;                                                                       \
    }                                                                                     \
    static inline size_t btree_visitor##sfx(struct btree_head##sfx *head,                 \
                                            unsigned long opaque, visitor##sfx##_t func)  \
    {                                                                                     \
        return btree_visitor(&head->h, btree_keys::key##sfx::geo, opaque, visitor##sfx,   \
                             reinterpret_cast<void *>(func));                             \
    }                                                                                     \
    static inline size_t btree_grim_visitor##sfx(struct btree_head##sfx *head,            \
                                                 unsigned long opaque,                    \
                                                 visitor##sfx##_t func)                   \
    {                                                                                     \
        return btree_grim_visitor(&head->h, btree_keys::key##sfx::geo, opaque,            \
                                  visitor##sfx, reinterpret_cast<void *>(func));          \
    }

BTREE_TYPED_ONE(l, unsigned long)
BTREE_TYPED_ONE(32, u32)
BTREE_TYPED_ONE(64, u64)

BTREE_TYPED_COMMON(128, btree_keys::key128)
static inline void *btree_lookup128(struct btree_head128 *head, u64 k1, u64 k2)
{
    btree_keys::key128 k(k1, k2);
    return btree_lookup(&head->h, k.geo, k.w);
}
static inline int btree_insert128(struct btree_head128 *head, u64 k1, u64 k2, void *val, gfp_t gfp)
{
    btree_keys::key128 k(k1, k2);
    return btree_insert(&head->h, k.geo, k.w, val, gfp);
}
static inline int btree_update128(struct btree_head128 *head, u64 k1, u64 k2, void *val)
{
    btree_keys::key128 k(k1, k2);
    return btree_update(&head->h, k.geo, k.w, val);
}
static inline void *btree_remove128(struct btree_head128 *head, u64 k1, u64 k2)
{
    btree_keys::key128 k(k1, k2);
    return btree_remove(&head->h, k.geo, k.w);
}
static inline void *btree_last128(struct btree_head128 *head, u64 *k1, u64 *k2)
{
    btree_keys::key128 k(0, 0);
    void *val = btree_last(&head->h, k.geo, k.w);
    if (val) {
        *k1 = k.value1();
        *k2 = k.value2();
    }
    return val;
}
static inline void *btree_get_prev128(struct btree_head128 *head, u64 *k1, u64 *k2)
{
    btree_keys::key128 k(*k1, *k2);
    void *val = btree_get_prev(&head->h, k.geo, k.w);
    if (val) {
        *k1 = k.value1();
        *k2 = k.value2();
    }
    return val;
}
static inline size_t btree_visitor128(struct btree_head128 *head, unsigned long opaque,
                                      visitor128_t func)
{
    return btree_visitor(&head->h, &btree_geo128, opaque, visitor128,
                         reinterpret_cast<void *>(func));
}
static inline size_t btree_grim_visitor128(struct btree_head128 *head, unsigned long opaque,
                                           visitor128_t func)
{
    return btree_grim_visitor(&head->h, &btree_geo128, opaque, visitor128,
                              reinterpret_cast<void *>(func));
}

#undef BTREE_TYPED_ONE
#undef BTREE_TYPED_COMMON
