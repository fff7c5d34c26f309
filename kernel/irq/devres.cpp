// IRQ requests tied to a device's lifetime: a device resource remembers
// the line and cookie, and the device core frees the handler when the
// device lets its resources go.
#include <tovix/bug.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/interrupt.h>
#include <tovix/printk.h>

namespace {

struct irq_devres {
    unsigned int irq;
    void *dev_id;
};

void devm_irq_release(struct device *, void *res)
{
    auto *this_ = static_cast<struct irq_devres *>(res);
    free_irq(this_->irq, this_->dev_id);
}

int devm_irq_match(struct device *, void *res, void *data)
{
    auto *this_ = static_cast<struct irq_devres *>(res);
    auto *match = static_cast<struct irq_devres *>(data);
    return this_->irq == match->irq && this_->dev_id == match->dev_id;
}

} // namespace

extern "C" {

int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                              unsigned long irqflags, const char *devname, void *dev_id)
{
    auto *dr = static_cast<struct irq_devres *>(devres_alloc(devm_irq_release, sizeof(struct irq_devres), GFP_KERNEL_CTX));
    if (!dr)
        return -ENOMEM;
    int rc = request_threaded_irq(irq, handler, thread_fn, irqflags, devname, dev_id);
    if (rc) {
        devres_free(dr);
        return rc;
    }
    dr->irq = irq;
    dr->dev_id = dev_id;
    devres_add(dev, dr);
    return 0;
}
EXPORT_SYMBOL(devm_request_threaded_irq);

int devm_request_any_context_irq(struct device *dev, unsigned int irq, irq_handler_t handler, unsigned long irqflags,
                                 const char *devname, void *dev_id)
{
    auto *dr = static_cast<struct irq_devres *>(devres_alloc(devm_irq_release, sizeof(struct irq_devres), GFP_KERNEL_CTX));
    if (!dr)
        return -ENOMEM;
    int rc = request_any_context_irq(irq, handler, irqflags, devname, dev_id);
    if (rc < 0) {
        devres_free(dr);
        return rc;
    }
    dr->irq = irq;
    dr->dev_id = dev_id;
    devres_add(dev, dr);
    return rc;
}
EXPORT_SYMBOL(devm_request_any_context_irq);

void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id)
{
    struct irq_devres match_data = {irq, dev_id};
    WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &match_data));
    free_irq(irq, dev_id);
}
EXPORT_SYMBOL(devm_free_irq);

} // extern "C"
