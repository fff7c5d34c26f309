// Associative arrays against a std::map model: the shapes the edge rows
// name (root node, replacement, shortcut then two nodes, collapse, last
// delete, gc of everything), random inserts, deletes and collections over
// 128-bit keys that share long prefixes with the tree's shape checked
// after every edit, edits cancelled and allocations failed at every step
// leaving the array and the allocator as they were, and a reader of the
// old tree that stays safe until the grace period ends.
#include <gtest/gtest.h>

#include <compare>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host_support.h"

#include <tovix/assoc_array_priv.h>
#include <tovix/err.h>
#include <tovix/errno.h>

#include "../kernel/lib/assoc_array_keys.h"

extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
void host_rcu_defer(bool on);
void host_rcu_run_pending();

namespace assoc_array_testing {
namespace {

struct tkey : assoc_keys::key {
    tkey(const assoc_keys::key &k) : assoc_keys::key(k) {}
    tkey(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) : assoc_keys::key{{w0, w1, w2, w3}} {}
    auto operator<=>(const tkey &o) const
    {
        for (int i = 0; i < 4; i++)
            if (w[i] != o.w[i])
                return w[i] <=> o.w[i];
        return std::strong_ordering::equal;
    }
    bool operator==(const tkey &o) const { return assoc_keys::equal(*this, o); }
};

struct tobj {
    tkey key;
    int refs;
    int id;
};

std::set<const tobj *> g_live;

tobj *make_object(const tkey &key, int id)
{
    auto *o = new tobj{key, 1, id};
    g_live.insert(o);
    return o;
}

void put_object(tobj *o)
{
    ASSERT_TRUE(g_live.count(o)) << "object freed twice";
    if (--o->refs == 0) {
        g_live.erase(o);
        delete o;
    }
}

unsigned long key_chunk(const tkey &key, int level) { return assoc_keys::chunk(key, level); }

unsigned long get_key_chunk(const void *index_key, int level) { return key_chunk(*(const tkey *)index_key, level); }
unsigned long get_object_key_chunk(const void *object, int level) { return key_chunk(((const tobj *)object)->key, level); }
bool compare_object(const void *object, const void *index_key) { return ((const tobj *)object)->key == *(const tkey *)index_key; }
int diff_objects(const void *object, const void *index_key)
{
    return assoc_keys::first_difference(((const tobj *)object)->key, *(const tkey *)index_key);
}
void free_object(void *object) { put_object((tobj *)object); }

const assoc_array_ops ops = {get_key_chunk, get_object_key_chunk, compare_object, diff_objects, free_object};

int key_slot(const tkey &key, int level) { return (key_chunk(key, level) >> (level % 32)) & 15; }

uint32_t mask_below(int word, int skip)
{
    int end = skip - word * 32;
    return end >= 32 ? ~0u : (1u << end) - 1;
}

// ---- The shape of a tree, checked whole.

struct shape_checker {
    std::string err;
    int nodes = 0, shortcuts = 0;

    void fail(const std::string &what)
    {
        if (err.empty())
            err = what;
    }

    unsigned long check_ptr(const assoc_array_ptr *ptr, const assoc_array_ptr *parent, int parent_slot, int level,
                            std::vector<const tobj *> &below)
    {
        if (!assoc_array_ptr_is_shortcut(ptr))
            return check_node(assoc_array_ptr_to_node(ptr), parent, parent_slot, level, below);
        shortcuts++;
        const assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(ptr);
        int skip = sc->skip_to_level;
        if (sc->back_pointer != parent)
            fail("shortcut's back pointer");
        if (parent && sc->parent_slot != parent_slot)
            fail("shortcut's parent slot");
        if (skip <= level || skip % 4)
            fail("shortcut skips to level " + std::to_string(skip) + " from " + std::to_string(level));
        int words = (skip + 31) / 32;
        if (uint32_t(sc->index_key[words - 1]) & ~mask_below(words - 1, skip))
            fail("shortcut's key has bits beyond its level");
        if (!sc->next_node || !assoc_array_ptr_is_node(sc->next_node)) {
            fail("shortcut leads to no node");
            return 0;
        }
        std::vector<const tobj *> sub;
        unsigned long n = check_node(assoc_array_ptr_to_node(sc->next_node), ptr, 0, skip, sub);
        for (const tobj *o : sub)
            for (int w = 0; w < words; w++)
                if ((o->key.w[w] ^ uint32_t(sc->index_key[w])) & mask_below(w, skip))
                    fail("an object's key leaves its shortcut's run");
        below.insert(below.end(), sub.begin(), sub.end());
        return n;
    }

    unsigned long check_node(const assoc_array_node *node, const assoc_array_ptr *parent, int parent_slot, int level,
                             std::vector<const tobj *> &below)
    {
        nodes++;
        if (node->back_pointer != parent)
            fail("node's back pointer at level " + std::to_string(level));
        if (parent && node->parent_slot != parent_slot)
            fail("node's parent slot at level " + std::to_string(level));
        unsigned long n = 0;
        bool meta[16] = {};
        std::vector<const tobj *> leaves;
        for (int s = 0; s < 16; s++) {
            const assoc_array_ptr *p = node->slots[s];
            if (!p)
                continue;
            if (assoc_array_ptr_is_meta(p)) {
                meta[s] = true;
                std::vector<const tobj *> sub;
                n += check_ptr(p, assoc_array_node_to_ptr(node), s, level + 4, sub);
                for (const tobj *o : sub)
                    if (key_slot(o->key, level) != s)
                        fail("an object below slot " + std::to_string(s) + " has another key slot");
                below.insert(below.end(), sub.begin(), sub.end());
            } else {
                leaves.push_back((const tobj *)p);
                n++;
            }
        }
        for (const tobj *o : leaves)
            if (meta[key_slot(o->key, level)])
                fail("a leaf sits in a node whose key slot holds metadata");
        below.insert(below.end(), leaves.begin(), leaves.end());
        if (node->nr_leaves_on_branch != n)
            fail("branch count " + std::to_string(node->nr_leaves_on_branch) + ", " + std::to_string(n) + " below");
        return n;
    }
};

int count_one(const void *, void *data)
{
    ++*(int *)data;
    return 0;
}

using model_t = std::map<tkey, tobj *>;

// Every link, slot and count of the tree; the objects, found and iterated,
// against the model; and no object alive that the model does not hold.
std::string check_array(const assoc_array &array, const model_t &model)
{
    shape_checker c;
    std::vector<const tobj *> all;
    if (array.root) {
        c.check_ptr(array.root, nullptr, 0, 0, all);
    }
    if (!c.err.empty())
        return c.err;
    if (array.nr_leaves_on_tree != model.size())
        return "nr_leaves_on_tree " + std::to_string(array.nr_leaves_on_tree) + ", model " +
               std::to_string(model.size());
    std::set<const tobj *> in_tree(all.begin(), all.end());
    if (in_tree.size() != all.size())
        return "an object appears twice";
    std::set<const tobj *> expected;
    for (auto &[k, o] : model) {
        expected.insert(o);
        if (assoc_array_find(&array, &ops, &k) != o)
            return "find misses object " + std::to_string(o->id);
    }
    if (in_tree != expected)
        return "the tree's objects differ from the model's";
    int visited = 0;
    assoc_array_iterate(&array, count_one, &visited);
    if (size_t(visited) != model.size())
        return "iterate visits " + std::to_string(visited);
    if (g_live != expected)
        return "live objects " + std::to_string(g_live.size()) + ", model " + std::to_string(expected.size());
    return "";
}

// ---- Edits.

void apply(assoc_array_edit *edit)
{
    ASSERT_FALSE(IS_ERR_OR_NULL(edit));
    assoc_array_apply_edit(edit);
}

void insert(assoc_array &array, model_t &model, const tkey &key, int id)
{
    tobj *o = make_object(key, id);
    assoc_array_edit *edit = assoc_array_insert(&array, &ops, &key, o);
    ASSERT_FALSE(IS_ERR_OR_NULL(edit));
    assoc_array_apply_edit(edit);
    model[key] = o;
}

void remove(assoc_array &array, model_t &model, const tkey &key)
{
    assoc_array_edit *edit = assoc_array_delete(&array, &ops, &key);
    if (!model.count(key)) {
        ASSERT_EQ(edit, nullptr);
        return;
    }
    apply(edit);
    model.erase(key);
}

struct gc_filter {
    int mod, keep_rem;
};

bool gc_keep(void *object, void *data)
{
    auto *f = (gc_filter *)data;
    auto *o = (tobj *)object;
    if (o->id % f->mod == f->keep_rem)
        return false;
    o->refs++;
    return true;
}

bool gc_keep_none(void *, void *) { return false; }

void gc(assoc_array &array, model_t &model, gc_filter f)
{
    // The rejected objects go with the old tree: note them first.
    std::vector<tkey> rejected;
    for (auto &[k, o] : model)
        if (o->id % f.mod == f.keep_rem)
            rejected.push_back(k);
    ASSERT_EQ(assoc_array_gc(&array, &ops, gc_keep, &f), 0);
    for (const tkey &k : rejected)
        model.erase(k);
}

void clear(assoc_array &array, model_t &model)
{
    // An empty root node (what a collection that kept nothing leaves) is
    // still a tree to clear.
    bool empty = array.root == nullptr;
    assoc_array_edit *edit = assoc_array_clear(&array, &ops);
    if (empty) {
        ASSERT_EQ(edit, nullptr);
        return;
    }
    apply(edit);
    model.clear();
}

void destroy(assoc_array &array, model_t &model)
{
    assoc_array_destroy(&array, &ops);
    model.clear();
}

tkey family_key(int i) { return assoc_keys::family(i); }

// ---- The edge rows.

TEST(AssocArray, FirstInsertMakesARootNode)
{
    assoc_array array;
    assoc_array_init(&array);
    model_t model;
    insert(array, model, family_key(0), 0);
    ASSERT_TRUE(assoc_array_ptr_is_node(array.root));
    assoc_array_node *root = assoc_array_ptr_to_node(array.root);
    EXPECT_EQ(root->slots[0], assoc_array_leaf_to_ptr(model.begin()->second));
    EXPECT_EQ(array.nr_leaves_on_tree, 1u);
    EXPECT_EQ(check_array(array, model), "");
    destroy(array, model);
    EXPECT_TRUE(g_live.empty());
}

TEST(AssocArray, SameKeyReplacesAfterTheGracePeriod)
{
    assoc_array array;
    assoc_array_init(&array);
    model_t model;
    for (int i = 0; i < 40; i++)
        insert(array, model, family_key(i), i);
    tkey key = family_key(7);
    tobj *old = model[key];
    host_rcu_defer(true);
    insert(array, model, key, 1007);
    EXPECT_TRUE(g_live.count(old)) << "freed while readers may hold it";
    EXPECT_EQ(assoc_array_find(&array, &ops, &key), model[key]);
    EXPECT_EQ(array.nr_leaves_on_tree, 40u);
    host_rcu_run_pending();
    host_rcu_defer(false);
    EXPECT_FALSE(g_live.count(old));
    EXPECT_EQ(check_array(array, model), "");
    destroy(array, model);
}

// Seventeen keys with one first nibble (later bits differing): a shortcut
// over the shared bits, then two nodes.  Deleting one then collapses the
// 16 left below the shortcut into one node; deleting all empties the root.
TEST(AssocArray, SeventeenthKeyMakesShortcutAndTwoNodesThenCollapses)
{
    assoc_array array;
    assoc_array_init(&array);
    model_t model;
    auto key = [](uint32_t i) { return tkey(0x5 | (i << 8), 0, 0, 0); };
    for (uint32_t i = 0; i < 16; i++)
        insert(array, model, key(i), int(i));
    ASSERT_TRUE(assoc_array_ptr_is_node(array.root));
    insert(array, model, key(16), 16);
    ASSERT_EQ(check_array(array, model), "");
    ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
    assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(array.root);
    EXPECT_EQ(sc->skip_to_level, 8);
    EXPECT_EQ(sc->index_key[0], 0x5u);
    assoc_array_node *a = assoc_array_ptr_to_node(sc->next_node);
    // Keys 0 and 16 share bits 8-11.
    ASSERT_TRUE(assoc_array_ptr_is_node(a->slots[0]));
    EXPECT_EQ(assoc_array_ptr_to_node(a->slots[0])->nr_leaves_on_branch, 2u);
    EXPECT_EQ(a->nr_leaves_on_branch, 17u);

    remove(array, model, key(3));
    ASSERT_EQ(check_array(array, model), "");
    ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
    assoc_array_node *collapsed = assoc_array_ptr_to_node(assoc_array_ptr_to_shortcut(array.root)->next_node);
    EXPECT_EQ(collapsed->nr_leaves_on_branch, 16u);
    for (assoc_array_ptr *p : collapsed->slots)
        EXPECT_TRUE(p && assoc_array_ptr_is_leaf(p));

    for (uint32_t i = 0; i <= 16; i++)
        remove(array, model, key(i));
    EXPECT_EQ(array.root, nullptr);
    EXPECT_EQ(array.nr_leaves_on_tree, 0u);
    EXPECT_TRUE(g_live.empty());
}

TEST(AssocArray, DeleteOfAbsentKeyAllocatesNothing)
{
    assoc_array array;
    assoc_array_init(&array);
    model_t model;
    tkey absent = family_key(1000);
    EXPECT_EQ(assoc_array_delete(&array, &ops, &absent), nullptr);
    for (int i = 0; i < 100; i++)
        insert(array, model, family_key(i), i);
    size_t before = __sanitizer_get_current_allocated_bytes();
    for (int i = 100; i < 130; i++) {
        tkey k = family_key(i);
        EXPECT_EQ(assoc_array_delete(&array, &ops, &k), nullptr);
    }
    EXPECT_EQ(__sanitizer_get_current_allocated_bytes(), before);
    EXPECT_EQ(check_array(array, model), "");
    destroy(array, model);
}

TEST(AssocArray, GcRejectingEverythingLeavesAnEmptyRootNode)
{
    // Through a plain root node, and through a root shortcut.
    for (bool shortcut_root : {false, true}) {
        SCOPED_TRACE(shortcut_root);
        assoc_array array;
        assoc_array_init(&array);
        model_t model;
        for (int i = 0; i < 200; i++)
            insert(array, model, shortcut_root ? tkey(0x77, 0x77, uint32_t(i), 0) : family_key(i), i);
        ASSERT_EQ(assoc_array_ptr_is_shortcut(array.root), shortcut_root);
        ASSERT_EQ(assoc_array_gc(&array, &ops, gc_keep_none, nullptr), 0);
        model.clear();
        ASSERT_TRUE(assoc_array_ptr_is_node(array.root));
        assoc_array_node *root = assoc_array_ptr_to_node(array.root);
        for (assoc_array_ptr *p : root->slots)
            EXPECT_EQ(p, nullptr);
        EXPECT_EQ(array.nr_leaves_on_tree, 0u);
        EXPECT_EQ(check_array(array, model), "");
        destroy(array, model);
    }
}

TEST(AssocArray, ClearFreesEveryObject)
{
    assoc_array array;
    assoc_array_init(&array);
    model_t model;
    EXPECT_EQ(assoc_array_clear(&array, &ops), nullptr);
    size_t before = __sanitizer_get_current_allocated_bytes();
    for (int i = 0; i < 300; i++)
        insert(array, model, family_key(i), i);
    clear(array, model);
    EXPECT_EQ(array.root, nullptr);
    EXPECT_EQ(check_array(array, model), "");
    EXPECT_EQ(__sanitizer_get_current_allocated_bytes(), before);
}

// ---- Random edits, the shape checked after each.

TEST(AssocArray, RandomEditsAgainstModel)
{
    struct run {
        uint32_t seed;
        int nkeys;
    };
    for (run cfg : {run{20260101, 900}, run{42, 600}, run{7, 300}}) {
        SCOPED_TRACE(testing::Message() << "seed " << cfg.seed << ", " << cfg.nkeys << " keys");
        size_t before = __sanitizer_get_current_allocated_bytes();
        {
            assoc_array array;
            assoc_array_init(&array);
            model_t model;
            std::mt19937 rng(cfg.seed);
            int next_id = 0;
            for (int op = 0; op < 6000; op++) {
                int r = int(rng() % 100);
                tkey k = family_key(int(rng() % cfg.nkeys));
                if (r < 55) {
                    insert(array, model, k, next_id++);
                } else if (r < 97) {
                    remove(array, model, k);
                } else if (r < 99) {
                    gc(array, model, gc_filter{int(2 + rng() % 5), int(rng() % 2)});
                } else if (rng() % 4 == 0) {
                    clear(array, model);
                }
                std::string err = check_array(array, model);
                ASSERT_EQ(err, "") << "after operation " << op;
            }
            // Deleting everything one by one ends in an empty tree.
            while (!model.empty()) {
                remove(array, model, model.begin()->first);
                ASSERT_EQ(check_array(array, model), "");
            }
            EXPECT_EQ(array.root, nullptr);
            for (int i = 0; i < cfg.nkeys; i++)
                insert(array, model, family_key(i), next_id++);
            ASSERT_EQ(check_array(array, model), "");
            destroy(array, model);
        }
        EXPECT_TRUE(g_live.empty());
        EXPECT_EQ(__sanitizer_get_current_allocated_bytes(), before);
    }
}

// ---- Cancelled and failed edits.

// The trees and keys that lead each preparation down its own path.
struct edit_case {
    const char *what;
    std::vector<tkey> tree;
    tkey key;
    bool is_delete;
};

std::vector<edit_case> edit_cases()
{
    std::vector<edit_case> cases;
    auto nibble_key = [](uint32_t i) { return tkey(0x5 | (i << 8), 0, 0, 0); };
    std::vector<tkey> sixteen, seventeen;
    for (uint32_t i = 0; i < 16; i++)
        sixteen.push_back(nibble_key(i));
    seventeen = sixteen;
    seventeen.push_back(nibble_key(16));
    std::vector<tkey> spread;  // sixteen keys over eight slots
    for (uint32_t i = 0; i < 16; i++)
        spread.push_back(tkey(i % 8 | (i << 4), 0, 0, 0));
    // A root shortcut that runs to level 40.
    std::vector<tkey> long_run;
    for (uint32_t i = 0; i < 17; i++)
        long_run.push_back(tkey(0x12345675, 0x100u * i, 0, 0));

    cases.push_back({"into an empty tree", {}, nibble_key(0), false});
    cases.push_back({"into a free slot", {nibble_key(1)}, nibble_key(2), false});
    cases.push_back({"replacing", sixteen, nibble_key(4), false});
    cases.push_back({"full node of one slot, key elsewhere", sixteen, tkey(0x6, 0, 0, 0), false});
    cases.push_back({"full node of one slot, key there too", sixteen, nibble_key(16), false});
    cases.push_back({"full node over many slots", spread, tkey(0x3 | (77u << 4), 0, 0, 0), false});
    cases.push_back({"leaving a shortcut at its first level", seventeen, tkey(0x6, 0, 0, 0), false});
    cases.push_back({"leaving a shortcut midway", long_run, tkey(0x12345675 ^ (1u << 16), 0, 0, 0), false});
    cases.push_back({"leaving a shortcut at its last level", seventeen, tkey(0x15, 0, 0, 0), false});
    cases.push_back({"deleting with a collapse", seventeen, nibble_key(3), true});
    cases.push_back({"deleting the last object", {nibble_key(9)}, nibble_key(9), true});
    cases.push_back({"deleting from a big node", spread, spread[5], true});
    return cases;
}

assoc_array_edit *prepare(assoc_array &array, const edit_case &c, tobj *o)
{
    return c.is_delete ? assoc_array_delete(&array, &ops, &c.key) : assoc_array_insert(&array, &ops, &c.key, o);
}

TEST(AssocArray, CancelledAndFailedEditsLeaveEverythingAsItWas)
{
    for (const edit_case &c : edit_cases()) {
        SCOPED_TRACE(c.what);
        assoc_array array;
        assoc_array_init(&array);
        model_t model;
        int id = 0;
        for (const tkey &k : c.tree)
            insert(array, model, k, id++);
        ASSERT_EQ(check_array(array, model), "");
        tkey key = c.key;
        tobj *o = c.is_delete ? nullptr : make_object(key, 999);
        size_t before = __sanitizer_get_current_allocated_bytes();

        assoc_array_edit *edit = prepare(array, c, o);
        ASSERT_FALSE(IS_ERR_OR_NULL(edit));
        assoc_array_cancel_edit(edit);
        EXPECT_EQ(__sanitizer_get_current_allocated_bytes(), before) << "the cancel leaked";
        if (o)
            g_live.erase(o);
        ASSERT_EQ(check_array(array, model), "");
        if (o)
            g_live.insert(o);

        // Fail the first allocation, then the second, ... until it succeeds.
        int fails = 0;
        for (int n = 0;; n++) {
            host_fail_allocs_after(n);
            edit = prepare(array, c, o);
            host_fail_allocs_after(-1);
            if (!IS_ERR(edit))
                break;
            fails++;
            EXPECT_EQ(PTR_ERR(edit), -ENOMEM);
            EXPECT_EQ(__sanitizer_get_current_allocated_bytes(), before) << "failing allocation " << n << " leaked";
        }
        EXPECT_GE(fails, 1);
        ASSERT_NE(edit, nullptr);
        assoc_array_apply_edit(edit);
        if (c.is_delete)
            model.erase(key);
        else
            model[key] = o;
        ASSERT_EQ(check_array(array, model), "");
        destroy(array, model);
        EXPECT_TRUE(g_live.empty());
    }
}

TEST(AssocArray, FailedGcLeavesEverythingAsItWas)
{
    assoc_array array;
    assoc_array_init(&array);
    model_t model;
    for (int i = 0; i < 400; i++)
        insert(array, model, family_key(i), i);
    std::vector<tkey> rejected;
    for (auto &[k, o] : model)
        if (o->id % 3 == 1)
            rejected.push_back(k);
    size_t before = __sanitizer_get_current_allocated_bytes();
    gc_filter f{3, 1};
    int fails = 0;
    for (int n = 0;; n++) {
        host_fail_allocs_after(n);
        int ret = assoc_array_gc(&array, &ops, gc_keep, &f);
        host_fail_allocs_after(-1);
        if (ret == 0)
            break;
        fails++;
        ASSERT_EQ(ret, -ENOMEM);
        ASSERT_EQ(__sanitizer_get_current_allocated_bytes(), before) << "failing allocation " << n << " leaked";
        for (auto &[k, o] : model)
            ASSERT_EQ(o->refs, 1) << "a reference the iterator took survived";
        ASSERT_EQ(check_array(array, model), "");
    }
    EXPECT_GT(fails, 10);
    for (const tkey &k : rejected)
        model.erase(k);
    EXPECT_EQ(check_array(array, model), "");
    destroy(array, model);
}

// A reader that started before an edit walks the old tree until the grace
// period ends: every record and object it reaches is still there (the
// address checker would catch a freed one).
TEST(AssocArray, OldTreeStaysReadableUntilTheGracePeriod)
{
    assoc_array array;
    assoc_array_init(&array);
    model_t model;
    std::mt19937 rng(7);
    for (int i = 0; i < 500; i++)
        insert(array, model, family_key(i), i);
    for (int round = 0; round < 200; round++) {
        assoc_array reader = array;
        host_rcu_defer(true);
        tkey k = family_key(int(rng() % 600));
        if (round % 50 == 49)
            gc(array, model, gc_filter{5, int(rng() % 5)});
        else if (rng() % 2)
            insert(array, model, k, 1000 + round);
        else
            remove(array, model, k);
        int seen = 0;
        assoc_array_iterate(&reader, count_one, &seen);
        EXPECT_GT(seen, 0);
        for (auto &[key, o] : model)
            assoc_array_find(&reader, &ops, &key);
        host_rcu_run_pending();
        host_rcu_defer(false);
        ASSERT_EQ(check_array(array, model), "") << "round " << round;
    }
    destroy(array, model);
}

// A full node below a shortcut whose sixteen leaves and the new key all
// agree past its level: the shortcut the split needs replaces the one
// above (a shortcut never leads to a shortcut).
TEST(AssocArray, FullNodeBelowAShortcutAgreeingPastItsLevel)
{
    assoc_array array;
    assoc_array_init(&array);
    model_t model;
    auto key = [](uint32_t i) { return tkey(0x5 | (i << 20), 0, 0, 0); };
    const tkey spoiler(0x5 | (1u << 12), 0, 0, 0);
    for (uint32_t i = 0; i < 16; i++)
        insert(array, model, key(i), int(i));
    // The spoiler makes the shortcut stop at level 12; deleting it again
    // collapses the sixteen into one node below that shortcut.
    insert(array, model, spoiler, 100);
    remove(array, model, spoiler);
    ASSERT_EQ(check_array(array, model), "");
    ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
    EXPECT_EQ(assoc_array_ptr_to_shortcut(array.root)->skip_to_level, 12);
    insert(array, model, key(16), 16);
    ASSERT_EQ(check_array(array, model), "");
    ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
    assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(array.root);
    EXPECT_EQ(sc->skip_to_level, 20);
    EXPECT_TRUE(assoc_array_ptr_is_node(sc->next_node));
    destroy(array, model);
    EXPECT_TRUE(g_live.empty());
}

} // namespace
} // namespace assoc_array_testing
