// Static keys: which sites a key owns and when they are rewritten.
//
// Tables are sorted by key address, so a key's sites in one table are
// consecutive; a key points at its first site in the table of the image or
// module that defines it and lists the modules that merely use it.  Only
// the 0 <-> 1 transitions of a key's count patch code, and those happen
// under jump_label_mutex; counting above 1 is lock-free.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/extable.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/jump_label.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/notifier.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/sort.h>

static DEFINE_MUTEX(jump_label_mutex);
bool static_key_initialized;

#define STATIC_KEY_CHECK_USE() WARN(!static_key_initialized, "%s used before call to jump_label_init", __func__)

void jump_label_lock(void) { mutex_lock(&jump_label_mutex); }
void jump_label_unlock(void) { mutex_unlock(&jump_label_mutex); }

struct static_key_mod {
    struct static_key_mod *next;
    struct jump_entry *entries;
    struct jump_label_module *mod;
};

// Modules whose tables are registered, for finding the table a key's
// entries lie in.
struct jl_module_link {
    struct list_head node;
    struct jump_label_module *m;
};
static LIST_HEAD(jl_modules);

static inline struct jump_entry *key_entries(struct static_key *key)
{
    return (struct jump_entry *)((unsigned long)key->entries & ~JUMP_LABEL_TYPE_MASK);
}

static inline bool key_default_true(struct static_key *key)
{
    return ((unsigned long)key->entries & JUMP_LABEL_TYPE_MASK) == JUMP_LABEL_TYPE_TRUE_BRANCH;
}

// A site jumps exactly when the key's state differs from its default.
static enum jump_label_type jump_label_type(struct static_key *key)
{
    return static_key_enabled(key) != key_default_true(key) ? JUMP_LABEL_ENABLE : JUMP_LABEL_DISABLE;
}

static int jump_label_cmp(const void *a, const void *b)
{
    const struct jump_entry *ja = (const struct jump_entry *)a, *jb = (const struct jump_entry *)b;
    if (ja->key < jb->key)
        return -1;
    if (ja->key > jb->key)
        return 1;
    return 0;
}

static void jump_label_swap(void *a, void *b, int)
{
    struct jump_entry t = *(struct jump_entry *)a;
    *(struct jump_entry *)a = *(struct jump_entry *)b;
    *(struct jump_entry *)b = t;
}

static void jump_label_sort_entries(struct jump_entry *start, struct jump_entry *stop)
{
    sort(start, (size_t)(stop - start), sizeof(*start), jump_label_cmp, jump_label_swap);
}

static bool site_is_text(unsigned long code, struct jump_label_module *m)
{
    if (!code)
        return false;
    if (m)
        return code >= (unsigned long)m->core && code < (unsigned long)m->core_end;
    return kernel_text_address(code);
}

static void __jump_label_update(struct static_key *key, struct jump_entry *entry, struct jump_entry *stop,
                                struct jump_label_module *m, enum jump_label_type type)
{
    for (; entry < stop && entry->key == (jump_label_t)key; entry++)
        if (site_is_text(entry->code, m))
            arch_jump_label_transform(entry, type);
}

// The module (if any) whose table holds entry.
static struct jump_label_module *table_of(struct jump_entry *entry)
{
    struct jl_module_link *l;
    list_for_each_entry(l, &jl_modules, node) {
        if (entry >= l->m->entries && entry < l->m->entries + l->m->num_entries)
            return l->m;
    }
    return nullptr;
}

static void jump_label_update(struct static_key *key, enum jump_label_type type)
{
    for (struct static_key_mod *mod = key->next; mod; mod = mod->next)
        __jump_label_update(key, mod->entries, mod->mod->entries + mod->mod->num_entries, mod->mod, type);

    struct jump_entry *entry = key_entries(key);
    if (!entry)
        return;
    struct jump_label_module *m = table_of(entry);
    struct jump_entry *stop = m ? m->entries + m->num_entries : __stop___jump_table;
    __jump_label_update(key, entry, stop, m, type);
}

void static_key_slow_inc(struct static_key *key)
{
    STATIC_KEY_CHECK_USE();
    if (atomic_inc_not_zero(&key->enabled))
        return;
    jump_label_lock();
    if (atomic_read(&key->enabled) == 0)
        jump_label_update(key, key_default_true(key) ? JUMP_LABEL_DISABLE : JUMP_LABEL_ENABLE);
    atomic_inc(&key->enabled);
    jump_label_unlock();
}

static void __static_key_slow_dec(struct static_key *key, unsigned long rate_limit, struct delayed_work *work)
{
    if (!atomic_dec_and_mutex_lock(&key->enabled.counter, &jump_label_mutex)) {
        WARN(atomic_read(&key->enabled) < 0, "jump label: negative count!\n");
        return;
    }
    if (rate_limit) {
        // Stay on until the work decrements again.
        atomic_inc(&key->enabled);
        schedule_delayed_work(work, rate_limit);
    } else {
        jump_label_update(key, key_default_true(key) ? JUMP_LABEL_ENABLE : JUMP_LABEL_DISABLE);
    }
    jump_label_unlock();
}

static void jump_label_update_timeout(struct work_struct *work)
{
    struct static_key_deferred *key = container_of(work, struct static_key_deferred, work.work);
    __static_key_slow_dec(&key->key, 0, nullptr);
}

void static_key_slow_dec(struct static_key *key)
{
    STATIC_KEY_CHECK_USE();
    __static_key_slow_dec(key, 0, nullptr);
}

void static_key_slow_dec_deferred(struct static_key_deferred *key)
{
    STATIC_KEY_CHECK_USE();
    __static_key_slow_dec(&key->key, key->timeout, &key->work);
}

void jump_label_rate_limit(struct static_key_deferred *key, unsigned long rl)
{
    STATIC_KEY_CHECK_USE();
    key->timeout = rl;
    INIT_DELAYED_WORK(&key->work, jump_label_update_timeout);
}

static bool addr_conflict(struct jump_entry *entry, void *start, void *end)
{
    return entry->code <= (unsigned long)end && entry->code + JUMP_LABEL_NOP_SIZE > (unsigned long)start;
}

static bool table_conflict(struct jump_entry *iter, struct jump_entry *stop, void *start, void *end)
{
    for (; iter < stop; iter++)
        if (addr_conflict(iter, start, end))
            return true;
    return false;
}

int jump_label_text_reserved(void *start, void *end)
{
    jump_label_lock();
    int ret = table_conflict(__start___jump_table, __stop___jump_table, start, end);
    if (!ret) {
        struct jl_module_link *l;
        list_for_each_entry(l, &jl_modules, node) {
            struct jump_label_module *m = l->m;
            if ((u8 *)start < (u8 *)m->core || (u8 *)start >= (u8 *)m->core_end)
                continue;
            WARN_ON((u8 *)end >= (u8 *)m->core_end);
            ret = table_conflict(m->entries, m->entries + m->num_entries, start, end);
            break;
        }
    }
    jump_label_unlock();
    return ret;
}

void __init jump_label_init(void)
{
    struct jump_entry *start = __start___jump_table, *stop = __stop___jump_table;
    struct static_key *key = nullptr;

    jump_label_lock();
    jump_label_sort_entries(start, stop);
    for (struct jump_entry *iter = start; iter < stop; iter++) {
        struct static_key *ikey = (struct static_key *)iter->key;
        arch_jump_label_transform_static(iter, jump_label_type(ikey));
        if (ikey == key)
            continue;
        key = ikey;
        key->entries = (struct jump_entry *)((unsigned long)iter | ((unsigned long)key->entries & JUMP_LABEL_TYPE_MASK));
        key->next = nullptr;
    }
    static_key_initialized = true;
    jump_label_unlock();
}

// ------------------------------------------------------------------ modules

static bool key_in_module(struct static_key *key, struct jump_label_module *m)
{
    return (void *)key >= m->core && (void *)key < m->core_end;
}

// Before the module runs: every site becomes the ideal no-op.
void jump_label_apply_nops(struct jump_label_module *m)
{
    for (unsigned int i = 0; i < m->num_entries; i++)
        arch_jump_label_transform_static(&m->entries[i], JUMP_LABEL_DISABLE);
}

void jump_label_del_module(struct jump_label_module *m)
{
    struct jump_entry *start = m->entries, *stop = start + m->num_entries;
    struct static_key *key = nullptr;
    for (struct jump_entry *iter = start; iter < stop; iter++) {
        if ((struct static_key *)iter->key == key)
            continue;
        key = (struct static_key *)iter->key;
        if (key_in_module(key, m))
            continue;
        for (struct static_key_mod **prev = &key->next; *prev; prev = &(*prev)->next) {
            if ((*prev)->mod != m)
                continue;
            struct static_key_mod *jlm = *prev;
            *prev = jlm->next;
            kfree(jlm);
            break;
        }
    }
    struct jl_module_link *l;
    list_for_each_entry(l, &jl_modules, node) {
        if (l->m == m) {
            list_del(&l->node);
            kfree(l);
            break;
        }
    }
}

int jump_label_add_module(struct jump_label_module *m)
{
    struct jump_entry *start = m->entries, *stop = start + m->num_entries;
    if (start == stop)
        return 0;
    struct jl_module_link *link = (struct jl_module_link *)kzalloc(sizeof(*link), GFP_KERNEL_CTX);
    if (!link)
        return -ENOMEM;
    link->m = m;
    list_add(&link->node, &jl_modules);

    jump_label_sort_entries(start, stop);
    struct static_key *key = nullptr;
    for (struct jump_entry *iter = start; iter < stop; iter++) {
        struct static_key *iterk = (struct static_key *)iter->key;
        if (iterk == key)
            continue;
        key = iterk;
        if (key_in_module(key, m)) {
            key->entries = (struct jump_entry *)((unsigned long)iter |
                                                 ((unsigned long)key->entries & JUMP_LABEL_TYPE_MASK));
            key->next = nullptr;
            continue;
        }
        struct static_key_mod *jlm = (struct static_key_mod *)kzalloc(sizeof(*jlm), GFP_KERNEL_CTX);
        if (!jlm) {
            jump_label_del_module(m);
            return -ENOMEM;
        }
        jlm->mod = m;
        jlm->entries = iter;
        jlm->next = key->next;
        key->next = jlm;
        if (jump_label_type(key) == JUMP_LABEL_ENABLE)
            __jump_label_update(key, iter, stop, m, JUMP_LABEL_ENABLE);
    }
    return 0;
}

// Module notifier: 1 coming, 2 going, 0 live (its start-up code is gone,
// so those sites must never be patched again).  data is the module's
// table record.
int jump_label_module_notify(struct notifier_block *, unsigned long state, void *data)
{
    struct jump_label_module *m = (struct jump_label_module *)data;
    int ret = 0;
    jump_label_lock();
    switch (state) {
    case 1:
        ret = jump_label_add_module(m);
        break;
    case 2:
        jump_label_del_module(m);
        break;
    case 0:
        for (unsigned int i = 0; i < m->num_entries; i++) {
            struct jump_entry *e = &m->entries[i];
            if (e->code >= (unsigned long)m->init && e->code < (unsigned long)m->init_end)
                e->code = 0;
        }
        break;
    }
    jump_label_unlock();
    // A refusal stops the chain and carries -ENOMEM.
    return ret ? 0x800d : 1;
}
