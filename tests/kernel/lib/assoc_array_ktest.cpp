// Associative arrays under RCU: three reader threads (on CPUs of their
// own when there are four) find and iterate while this thread inserts,
// deletes, collects and clears; every object a reader reaches is live
// (freed objects are marked before they go), every find the editor makes
// agrees with its model, and once the readers stop, the array is
// destroyed and the grace periods are over, every object and every node
// has been given back.
#include <tovix/assoc_array_priv.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/jiffies.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/mutex.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/timer.h>

#include "../slab_objects.h"
#include "assoc_array_keys.h"

namespace {

constexpr u32 OBJECT_LIVE = 0x4c495645;
constexpr u32 OBJECT_DEAD = 0x44454144;
constexpr int NKEYS = 600;
constexpr int NREADERS = 3;

struct kobj {
    assoc_keys::key key;
    u32 magic;
    int refs;
    int id;
};

int live_objects;

const assoc_keys::key &key_of(const void *object) { return ((const kobj *)object)->key; }

unsigned long get_key_chunk(const void *index_key, int level)
{
    return assoc_keys::chunk(*(const assoc_keys::key *)index_key, level);
}
unsigned long get_object_key_chunk(const void *object, int level) { return assoc_keys::chunk(key_of(object), level); }
bool compare_object(const void *object, const void *index_key)
{
    return assoc_keys::equal(key_of(object), *(const assoc_keys::key *)index_key);
}
int diff_objects(const void *object, const void *index_key)
{
    return assoc_keys::first_difference(key_of(object), *(const assoc_keys::key *)index_key);
}

// Runs after the grace period (or at destruction, with no reader left).
void free_object(void *object)
{
    auto *o = (kobj *)object;
    if (__atomic_sub_fetch(&o->refs, 1, __ATOMIC_SEQ_CST))
        return;
    WRITE_ONCE(o->magic, OBJECT_DEAD);
    __atomic_sub_fetch(&live_objects, 1, __ATOMIC_SEQ_CST);
    kfree(o);
}

const assoc_array_ops ops = {get_key_chunk, get_object_key_chunk, compare_object, diff_objects, free_object};

struct shared {
    assoc_array array;
    struct mutex lock;
    int reader_errors;
    long passes[NREADERS];
};
shared sh;

u32 next_random(u32 *state)
{
    u32 x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *state = x;
}

int check_object(const void *object, void *)
{
    if (READ_ONCE(((const kobj *)object)->magic) != OBJECT_LIVE)
        __atomic_add_fetch(&sh.reader_errors, 1, __ATOMIC_SEQ_CST);
    return 0;
}

struct reader_arg {
    int index;
};
reader_arg reader_args[NREADERS];

int reader(void *data)
{
    int index = ((reader_arg *)data)->index;
    u32 rng = 0x1234567u + u32(index) * 7919u;
    while (!kthread_should_stop()) {
        rcu_read_lock();
        for (int i = 0; i < 16; i++) {
            assoc_keys::key k = assoc_keys::family(int(next_random(&rng) % NKEYS));
            auto *o = (const kobj *)assoc_array_find(&sh.array, &ops, &k);
            if (o && (READ_ONCE(o->magic) != OBJECT_LIVE || !assoc_keys::equal(o->key, k)))
                __atomic_add_fetch(&sh.reader_errors, 1, __ATOMIC_SEQ_CST);
        }
        assoc_array_iterate(&sh.array, check_object, nullptr);
        rcu_read_unlock();
        __atomic_add_fetch(&sh.passes[index], 1, __ATOMIC_SEQ_CST);
        cond_resched();
    }
    return 0;
}

kobj *model[NKEYS];
int next_id;

bool edit_insert(ktest *t, int i)
{
    auto *o = (kobj *)kmalloc(sizeof(kobj), GFP_KERNEL_CTX);
    if (!o) {
        ktest_fail(t, __FILE__, __LINE__, "no memory for an object");
        return false;
    }
    *o = kobj{assoc_keys::family(i), OBJECT_LIVE, 1, next_id++};
    __atomic_add_fetch(&live_objects, 1, __ATOMIC_SEQ_CST);
    mutex_lock(&sh.lock);
    assoc_array_edit *edit = assoc_array_insert(&sh.array, &ops, &o->key, o);
    if (!IS_ERR(edit))
        assoc_array_apply_edit(edit);
    mutex_unlock(&sh.lock);
    if (IS_ERR(edit)) {
        ktest_fail(t, __FILE__, __LINE__, "insert: %ld", PTR_ERR(edit));
        kfree(o);
        __atomic_sub_fetch(&live_objects, 1, __ATOMIC_SEQ_CST);
        return false;
    }
    model[i] = o;
    return true;
}

bool edit_delete(ktest *t, int i)
{
    assoc_keys::key k = assoc_keys::family(i);
    mutex_lock(&sh.lock);
    assoc_array_edit *edit = assoc_array_delete(&sh.array, &ops, &k);
    if (!IS_ERR_OR_NULL(edit))
        assoc_array_apply_edit(edit);
    mutex_unlock(&sh.lock);
    if (IS_ERR(edit) || (edit != nullptr) != (model[i] != nullptr)) {
        ktest_fail(t, __FILE__, __LINE__, "delete of key %d: %p with %s model", i, edit,
                   model[i] ? "a" : "no");
        return false;
    }
    model[i] = nullptr;
    return true;
}

struct gc_filter {
    int mod, reject;
};

bool gc_keep(void *object, void *data)
{
    auto *f = (gc_filter *)data;
    auto *o = (kobj *)object;
    if (o->id % f->mod == f->reject)
        return false;
    __atomic_add_fetch(&o->refs, 1, __ATOMIC_SEQ_CST);
    return true;
}

bool edit_gc(ktest *t, gc_filter f)
{
    mutex_lock(&sh.lock);
    int ret = assoc_array_gc(&sh.array, &ops, gc_keep, &f);
    mutex_unlock(&sh.lock);
    if (ret) {
        ktest_fail(t, __FILE__, __LINE__, "gc: %d", ret);
        return false;
    }
    for (kobj *&o : model)
        if (o && o->id % f.mod == f.reject)
            o = nullptr;
    return true;
}

bool model_agrees(ktest *t)
{
    unsigned long count = 0;
    for (int i = 0; i < NKEYS; i++) {
        assoc_keys::key k = assoc_keys::family(i);
        if (assoc_array_find(&sh.array, &ops, &k) != model[i]) {
            ktest_fail(t, __FILE__, __LINE__, "find of key %d disagrees with the model", i);
            return false;
        }
        count += model[i] != nullptr;
    }
    if (sh.array.nr_leaves_on_tree != count) {
        ktest_fail(t, __FILE__, __LINE__, "%lu leaves on the tree, %lu in the model", sh.array.nr_leaves_on_tree,
                   count);
        return false;
    }
    return true;
}

void readers_and_an_editor(ktest *t)
{
    assoc_array_init(&sh.array);
    mutex_init(&sh.lock);
    sh.reader_errors = 0;
    live_objects = 0;
    for (kobj *&o : model)
        o = nullptr;
    struct kmem_cache *node_cache = kmalloc_slab(sizeof(assoc_array_node), GFP_KERNEL_CTX);
    long nodes_before = slab_objects::objects_in_use(node_cache);

    unsigned int ncpus = num_online_cpus();
    task_struct *readers[NREADERS];
    for (int r = 0; r < NREADERS; r++) {
        sh.passes[r] = 0;
        reader_args[r].index = r;
        readers[r] = kthread_create(reader, &reader_args[r], "assoc_reader%d", r);
        if (IS_ERR(readers[r])) {
            ktest_fail(t, __FILE__, __LINE__, "reader %d: %ld", r, PTR_ERR(readers[r]));
            return;
        }
        if (ncpus > NREADERS)
            kthread_bind(readers[r], unsigned(r + 1));
        wake_up_process(readers[r]);
    }
    // Every reader is inside its loop before the first edit.
    unsigned long deadline = jiffies + 60 * HZ;
    for (int r = 0; r < NREADERS; r++)
        while (!__atomic_load_n(&sh.passes[r], __ATOMIC_SEQ_CST) && time_before(jiffies, deadline))
            msleep(1);

    u32 rng = 42;
    bool ok = true;
    for (int op = 0; op < 20000 && ok; op++) {
        u32 r = next_random(&rng) % 100;
        int i = int(next_random(&rng) % NKEYS);
        if (r < 55)
            ok = edit_insert(t, i);
        else if (r < 97)
            ok = edit_delete(t, i);
        else if (r < 99)
            ok = edit_gc(t, gc_filter{int(2 + next_random(&rng) % 4), int(next_random(&rng) % 2)});
        else {
            mutex_lock(&sh.lock);
            assoc_array_edit *edit = assoc_array_clear(&sh.array, &ops);
            if (!IS_ERR_OR_NULL(edit))
                assoc_array_apply_edit(edit);
            mutex_unlock(&sh.lock);
            for (kobj *&o : model)
                o = nullptr;
        }
        if (ok && op % 100 == 99)
            ok = model_agrees(t);
        if (op % 16 == 0)
            cond_resched();
    }
    if (ok)
        model_agrees(t);

    for (int r = 0; r < NREADERS; r++)
        kthread_stop(readers[r]);
    for (int r = 0; r < NREADERS; r++)
        if (!sh.passes[r])
            ktest_fail(t, __FILE__, __LINE__, "reader %d never read", r);
    KT_EXPECT_EQ(t, sh.reader_errors, 0);

    mutex_lock(&sh.lock);
    assoc_array_destroy(&sh.array, &ops);
    mutex_unlock(&sh.lock);
    // Edits' frees wait in callbacks, each of which frees at once.
    rcu_barrier();
    KT_EXPECT_EQ(t, __atomic_load_n(&live_objects, __ATOMIC_SEQ_CST), 0);
    // A lost node per edit path would show as hundreds; the margin covers
    // the cache's other users of the moment.
    long nodes_after = slab_objects::objects_in_use(node_cache);
    if (nodes_after > nodes_before + 8)
        ktest_fail(t, __FILE__, __LINE__, "%ld node-sized objects in use, %ld before", nodes_after, nodes_before);
}

} // namespace

KTEST_SUITE(assoc_array, KTEST_CASE(readers_and_an_editor));
