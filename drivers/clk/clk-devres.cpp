// Clocks tied to a device's managed resources: a lookup given back, or a
// registration undone, when the device lets its resources go.  Each record
// holds one clock pointer.
#include <tovix/bug.h>
#include <tovix/clk-provider.h>
#include <tovix/clk.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>

namespace {

void devm_clk_release(struct device *, void *res) { clk_put(*static_cast<struct clk **>(res)); }

void devm_clk_unregister_cb(struct device *, void *res) { clk_unregister(*static_cast<struct clk **>(res)); }

// An empty record, or one without a clock, matches nothing.
int devm_clk_match(struct device *, void *res, void *data)
{
    struct clk **c = static_cast<struct clk **>(res);
    if (!c || !*c) {
        WARN_ON(!c || !*c);
        return 0;
    }
    return *c == data;
}

} // namespace

extern "C" {

struct clk *devm_clk_get(struct device *dev, const char *id)
{
    auto **ptr = static_cast<struct clk **>(devres_alloc(devm_clk_release, sizeof(struct clk *), GFP_KERNEL_CTX));
    if (!ptr)
        return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
    struct clk *clk = clk_get(dev, id);
    if (IS_ERR(clk)) {
        devres_free(ptr);
        return clk;
    }
    *ptr = clk;
    devres_add(dev, ptr);
    return clk;
}
EXPORT_SYMBOL(devm_clk_get);

void devm_clk_put(struct device *dev, struct clk *clk)
{
    int ret = devres_release(dev, devm_clk_release, devm_clk_match, clk);
    WARN_ON(ret);
}
EXPORT_SYMBOL(devm_clk_put);

struct clk *devm_clk_register(struct device *dev, struct clk_hw *hw)
{
    auto **ptr = static_cast<struct clk **>(devres_alloc(devm_clk_unregister_cb, sizeof(struct clk *), GFP_KERNEL_CTX));
    if (!ptr)
        return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
    struct clk *clk = clk_register(dev, hw);
    if (IS_ERR(clk)) {
        devres_free(ptr);
        return clk;
    }
    *ptr = clk;
    devres_add(dev, ptr);
    return clk;
}
EXPORT_SYMBOL_GPL(devm_clk_register);

void devm_clk_unregister(struct device *dev, struct clk *clk)
{
    WARN_ON(devres_release(dev, devm_clk_unregister_cb, devm_clk_match, clk));
}
EXPORT_SYMBOL_GPL(devm_clk_unregister);

} // extern "C"
