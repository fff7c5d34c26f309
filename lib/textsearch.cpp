// The text-search registry and the linear buffer's block source.  No
// algorithm lives here: each comes with its own module, which registers
// it at load and unregisters it before going.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/kmod.h>
#include <tovix/module.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/textsearch.h>

namespace {

LIST_HEAD(registered_algos);
DEFINE_SPINLOCK(ts_mod_lock);

// The registered algorithm of that name with its module pinned, or NULL
// (also for a module on its way out).
struct ts_ops *lookup_ts_algo(const char *name)
{
    struct ts_ops *found = nullptr;
    struct ts_ops *o;
    rcu_read_lock();
    list_for_each_entry_rcu(o, &registered_algos, list) {
        if (!strcmp(name, o->name)) {
            if (try_module_get(o->owner))
                found = o;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

unsigned int get_linear_data(unsigned int consumed, const u8 **dst, struct ts_config *, struct ts_state *state)
{
    auto *st = (struct ts_linear_state *)state->cb;
    if (consumed < st->len) {
        *dst = (const u8 *)st->data + consumed;
        return st->len - consumed;
    }
    return 0;
}

} // namespace

extern "C" {

int textsearch_register(struct ts_ops *ops)
{
    if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len)
        return -EINVAL;
    spin_lock(&ts_mod_lock);
    struct ts_ops *o;
    list_for_each_entry(o, &registered_algos, list) {
        if (!strcmp(ops->name, o->name)) {
            spin_unlock(&ts_mod_lock);
            return -EEXIST;
        }
    }
    list_add_tail_rcu(&ops->list, &registered_algos);
    spin_unlock(&ts_mod_lock);
    return 0;
}
EXPORT_SYMBOL(textsearch_register);

int textsearch_unregister(struct ts_ops *ops)
{
    int err = -ENOENT;
    spin_lock(&ts_mod_lock);
    struct ts_ops *o;
    list_for_each_entry(o, &registered_algos, list) {
        if (o == ops) {
            list_del_rcu(&o->list);
            err = 0;
            break;
        }
    }
    spin_unlock(&ts_mod_lock);
    // The table lives in the module about to go: no lookup may still be
    // reading it.
    if (!err)
        synchronize_rcu();
    return err;
}
EXPORT_SYMBOL(textsearch_unregister);

struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len, gfp_t gfp, int flags)
{
    if (len == 0)
        return (struct ts_config *)ERR_PTR(-EINVAL);
    struct ts_ops *ops = lookup_ts_algo(algo);
    if (!ops && (flags & TS_AUTOLOAD)) {
        request_module("ts_%s", algo);
        ops = lookup_ts_algo(algo);
    }
    if (!ops)
        return (struct ts_config *)ERR_PTR(-ENOENT);
    struct ts_config *conf = ops->init(pattern, len, gfp, flags);
    if (IS_ERR(conf)) {
        module_put(ops->owner);
        return conf;
    }
    conf->ops = ops;
    conf->flags = flags;
    return conf;
}
EXPORT_SYMBOL(textsearch_prepare);

unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state, const void *data,
                                        unsigned int len)
{
    auto *st = (struct ts_linear_state *)state->cb;
    conf->get_next_block = get_linear_data;
    conf->finish = nullptr;
    st->len = len;
    st->data = data;
    return textsearch_find(conf, state);
}
EXPORT_SYMBOL(textsearch_find_continuous);

void textsearch_destroy(struct ts_config *conf)
{
    if (conf->ops) {
        if (conf->ops->destroy)
            conf->ops->destroy(conf);
        module_put(conf->ops->owner);
    }
    kfree(conf);
}
EXPORT_SYMBOL(textsearch_destroy);

} // extern "C"
