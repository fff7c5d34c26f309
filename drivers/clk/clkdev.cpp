// The clock lookup table: which clock a device's connection name means.
//
// One list, in the order entries were added, under clocks_mutex.  The
// lookup takes no reference on the clock it returns: the table only names
// clocks, and a provider that unregisters one drops its entries first.
#include <tovix/clk-provider.h>
#include <tovix/clk.h>
#include <tovix/clkdev.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/slab.h>
#include <tovix/stdarg.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

LIST_HEAD(clocks);
DEFINE_MUTEX(clocks_mutex);

// Best-scoring entry for the pair: a device name match counts 2, a
// connection name match 1; an entry naming something else is skipped, one
// naming nothing scores 0 and never wins.  Ties keep the earlier entry.
struct clk_lookup *clk_find(const char *dev_id, const char *con_id)
{
    struct clk_lookup *p, *cl = nullptr;
    int match, best_found = 0, best_possible = 0;

    if (dev_id)
        best_possible += 2;
    if (con_id)
        best_possible += 1;

    list_for_each_entry(p, &clocks, node) {
        match = 0;
        if (p->dev_id) {
            if (!dev_id || strcmp(p->dev_id, dev_id))
                continue;
            match += 2;
        }
        if (p->con_id) {
            if (!con_id || strcmp(p->con_id, con_id))
                continue;
            match += 1;
        }
        if (match > best_found) {
            cl = p;
            if (match != best_possible)
                best_found = match;
            else
                break;
        }
    }
    return cl;
}

} // namespace

extern "C" {

struct clk *clk_get_sys(const char *dev_id, const char *con_id)
{
    mutex_guard g(clocks_mutex);
    struct clk_lookup *cl = clk_find(dev_id, con_id);
    return cl ? cl->clk : static_cast<struct clk *>(ERR_PTR(-ENOENT));
}
EXPORT_SYMBOL(clk_get_sys);

struct clk *clk_get(struct device *dev, const char *con_id)
{
    return clk_get_sys(dev ? dev_name(dev) : nullptr, con_id);
}
EXPORT_SYMBOL(clk_get);

void clk_put(struct clk *) {}
EXPORT_SYMBOL(clk_put);

void clkdev_add(struct clk_lookup *cl)
{
    mutex_guard g(clocks_mutex);
    list_add_tail(&cl->node, &clocks);
}
EXPORT_SYMBOL(clkdev_add);

struct clk_lookup *vclkdev_alloc(struct clk *clk, const char *con_id, const char *dev_fmt, va_list ap)
{
    auto *cla = static_cast<struct clk_lookup_alloc *>(kzalloc(sizeof(struct clk_lookup_alloc), GFP_KERNEL_CTX));
    if (!cla)
        return nullptr;
    cla->cl.clk = clk;
    if (con_id) {
        strlcpy(cla->con_id, con_id, sizeof(cla->con_id));
        cla->cl.con_id = cla->con_id;
    }
    if (dev_fmt) {
        vscnprintf(cla->dev_id, sizeof(cla->dev_id), dev_fmt, ap);
        cla->cl.dev_id = cla->dev_id;
    }
    return &cla->cl;
}
EXPORT_SYMBOL(vclkdev_alloc);

struct clk_lookup *clkdev_alloc(struct clk *clk, const char *con_id, const char *dev_fmt, ...)
{
    va_list ap;
    va_start(ap, dev_fmt);
    struct clk_lookup *cl = vclkdev_alloc(clk, con_id, dev_fmt, ap);
    va_end(ap);
    return cl;
}
EXPORT_SYMBOL(clkdev_alloc);

void clkdev_drop(struct clk_lookup *cl)
{
    {
        mutex_guard g(clocks_mutex);
        list_del(&cl->node);
    }
    kfree(cl);
}
EXPORT_SYMBOL(clkdev_drop);

int clk_register_clkdev(struct clk *clk, const char *con_id, const char *dev_fmt, ...)
{
    if (IS_ERR(clk))
        return PTR_ERR(clk);
    va_list ap;
    va_start(ap, dev_fmt);
    struct clk_lookup *cl = vclkdev_alloc(clk, con_id, dev_fmt, ap);
    va_end(ap);
    if (!cl)
        return -ENOMEM;
    clkdev_add(cl);
    return 0;
}
EXPORT_SYMBOL(clk_register_clkdev);

int clk_register_clkdevs(struct clk *clk, struct clk_lookup *cl, size_t num)
{
    if (IS_ERR(clk))
        return PTR_ERR(clk);
    for (size_t i = 0; i < num; i++) {
        cl[i].clk = clk;
        clkdev_add(&cl[i]);
    }
    return 0;
}
EXPORT_SYMBOL(clk_register_clkdevs);

// The alias's device name is text, never a format: names come from firmware
// and may hold a '%'.
int clk_add_alias(const char *alias, const char *alias_dev_name, const char *id, struct device *dev)
{
    struct clk *r = clk_get(dev, id);
    if (IS_ERR(r))
        return PTR_ERR(r);
    struct clk_lookup *l = clkdev_alloc(r, alias, alias_dev_name ? "%s" : nullptr, alias_dev_name);
    clk_put(r);
    if (!l)
        return -ENODEV;
    clkdev_add(l);
    return 0;
}
EXPORT_SYMBOL(clk_add_alias);

} // extern "C"
