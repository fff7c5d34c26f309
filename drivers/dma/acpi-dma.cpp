// DMA request lines from ACPI: the registry of controllers with ACPI
// companions, the request-line range each one takes from the CSRT, and
// the translation of a consumer's FixedDMA resources into a channel.
//
// `acpi_dma_lock` guards the controller list; translations run under it
// and may sleep (they request channels under the DMA-engine mutex).
#include <tovix/acpi/acpi_tables.h>
#include <tovix/acpi/actbl.h>
#include <tovix/acpi/kit_rs.h>
#include <tovix/acpi_bus.h>
#include <tovix/bug.h>
#include <tovix/device.h>
#include <tovix/dma/acpi_dma.h>
#include <tovix/dma/csrt.h>
#include <tovix/dmaengine.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/ioport.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

LIST_HEAD(acpi_dma_list);
DEFINE_MUTEX(acpi_dma_lock);

struct acpi_dma_parser_data {
    struct acpi_dma_spec dma_spec;
    size_t index;
    size_t n;
};

// The controller's window and interrupt: the start of its last memory and
// of its last interrupt resource.
int controller_mem_irq(struct acpi_device *adev, u64 *mem, u32 *irq)
{
    struct list_head resource_list;
    INIT_LIST_HEAD(&resource_list);
    int ret = acpi_dev_get_resources(adev, &resource_list, nullptr, nullptr);
    if (ret <= 0)
        return 0;
    struct resource_list_entry *rentry;
    list_for_each_entry(rentry, &resource_list, node) {
        if (resource_type(&rentry->res) == IORESOURCE_MEM)
            *mem = rentry->res.start;
        else if (resource_type(&rentry->res) == IORESOURCE_IRQ)
            *irq = (u32)rentry->res.start;
    }
    acpi_dev_free_resource_list(&resource_list);
    return 0;
}

void acpi_dma_parse_csrt(struct acpi_device *adev, struct acpi_dma *adma)
{
    acpi_table_header *csrt = nullptr;
    acpi_status status = acpi_get_table("CSRT", 0, &csrt);
    if (ACPI_FAILURE(status) || !csrt) {
        if (status != AE_NOT_FOUND)
            dev_warn(adma->dev, "failed to get the CSRT table\n");
        return;
    }

    u64 mem = 0;
    u32 irq = 0;
    controller_mem_irq(adev, &mem, &irq);
    struct csrt_match match;
    csrt_find_group(adma->dev, csrt, csrt->length, mem, irq, &match);
    adma->base_request_line = match.base_request_line;
    adma->end_request_line = match.end_request_line;
    acpi_put_table(csrt);
}

acpi_status acpi_dma_parse_fixed_dma(struct acpi_resource *res, void *data)
{
    auto *pdata = static_cast<struct acpi_dma_parser_data *>(data);
    if (res->type == ACPI_RESOURCE_TYPE_FIXED_DMA) {
        if (pdata->n++ == pdata->index) {
            pdata->dma_spec.chan_id = res->data.fixed_dma.channels;
            pdata->dma_spec.slave_id = res->data.fixed_dma.request_lines;
            return AE_CTRL_TERMINATE;
        }
    }
    return AE_OK;
}

// Lines the controller serves; a controller without a range serves none
// by range, and is asked for every line.
bool has_range(const struct acpi_dma *adma) { return adma->base_request_line || adma->end_request_line; }

void devm_acpi_dma_release(struct device *dev, void *) { acpi_dma_controller_free(dev); }

int devm_acpi_dma_match(struct device *, void *, void *) { return 1; }

} // namespace

extern "C" {

int acpi_dma_controller_register(struct device *dev,
                                 struct dma_chan *(*acpi_dma_xlate)(struct acpi_dma_spec *, struct acpi_dma *),
                                 void *data)
{
    if (!dev || !acpi_dma_xlate)
        return -EINVAL;
    if (!ACPI_HANDLE(dev))
        return -EINVAL;
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev)
        return -EINVAL;

    auto *adma = static_cast<struct acpi_dma *>(kzalloc(sizeof(struct acpi_dma), GFP_KERNEL_CTX));
    if (!adma)
        return -ENOMEM;
    adma->dev = dev;
    adma->acpi_dma_xlate = acpi_dma_xlate;
    adma->data = data;

    acpi_dma_parse_csrt(adev, adma);

    mutex_lock(&acpi_dma_lock);
    list_add_tail(&adma->dma_controllers, &acpi_dma_list);
    mutex_unlock(&acpi_dma_lock);
    return 0;
}
EXPORT_SYMBOL(acpi_dma_controller_register);

int acpi_dma_controller_free(struct device *dev)
{
    if (!dev)
        return -EINVAL;
    mutex_lock(&acpi_dma_lock);
    struct acpi_dma *adma;
    list_for_each_entry(adma, &acpi_dma_list, dma_controllers) {
        if (adma->dev == dev) {
            list_del(&adma->dma_controllers);
            mutex_unlock(&acpi_dma_lock);
            kfree(adma);
            return 0;
        }
    }
    mutex_unlock(&acpi_dma_lock);
    return -ENODEV;
}
EXPORT_SYMBOL(acpi_dma_controller_free);

int devm_acpi_dma_controller_register(struct device *dev,
                                      struct dma_chan *(*acpi_dma_xlate)(struct acpi_dma_spec *,
                                                                         struct acpi_dma *),
                                      void *data)
{
    void *res = devres_alloc(devm_acpi_dma_release, 0, GFP_KERNEL_CTX);
    if (!res)
        return -ENOMEM;
    int ret = acpi_dma_controller_register(dev, acpi_dma_xlate, data);
    if (ret) {
        devres_free(res);
        return ret;
    }
    devres_add(dev, res);
    return 0;
}
EXPORT_SYMBOL(devm_acpi_dma_controller_register);

void devm_acpi_dma_controller_free(struct device *dev)
{
    WARN_ON(devres_release(dev, devm_acpi_dma_release, devm_acpi_dma_match, nullptr));
}
EXPORT_SYMBOL(devm_acpi_dma_controller_free);

struct dma_chan *acpi_dma_request_slave_chan_by_index(struct device *dev, size_t index)
{
    if (!dev || !ACPI_HANDLE(dev))
        return static_cast<struct dma_chan *>(ERR_PTR(-ENODEV));
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev)
        return static_cast<struct dma_chan *>(ERR_PTR(-ENODEV));

    struct acpi_dma_parser_data pdata;
    memset(&pdata, 0, sizeof(pdata));
    pdata.index = index;
    pdata.dma_spec.chan_id = -1;
    pdata.dma_spec.slave_id = -1;
    acpi_walk_resources(adev->handle, "_CRS", acpi_dma_parse_fixed_dma, &pdata);
    if (pdata.dma_spec.chan_id < 0 || pdata.dma_spec.slave_id < 0)
        return static_cast<struct dma_chan *>(ERR_PTR(-ENODEV));

    struct dma_chan *chan = nullptr;
    bool found = false;
    mutex_lock(&acpi_dma_lock);
    struct acpi_dma *adma;
    list_for_each_entry(adma, &acpi_dma_list, dma_controllers) {
        // Each controller sees the request as the consumer gave it.
        struct acpi_dma_spec spec = pdata.dma_spec;
        spec.dev = adma->dev;
        if (has_range(adma)) {
            if (spec.slave_id < adma->base_request_line || spec.slave_id > adma->end_request_line)
                continue;
            // The controller numbers its own lines from 0.
            spec.slave_id -= adma->base_request_line;
            chan = adma->acpi_dma_xlate(&spec, adma);
            found = true;
            break;
        }
        chan = adma->acpi_dma_xlate(&spec, adma);
        if (chan) {
            found = true;
            break;
        }
    }
    mutex_unlock(&acpi_dma_lock);
    if (!found || !chan)
        return static_cast<struct dma_chan *>(ERR_PTR(-EPROBE_DEFER));
    return chan;
}
EXPORT_SYMBOL(acpi_dma_request_slave_chan_by_index);

struct dma_chan *acpi_dma_request_slave_chan_by_name(struct device *dev, const char *name)
{
    size_t index;
    if (name && !strcmp(name, "tx"))
        index = 0;
    else if (name && !strcmp(name, "rx"))
        index = 1;
    else
        return static_cast<struct dma_chan *>(ERR_PTR(-ENODEV));
    return acpi_dma_request_slave_chan_by_index(dev, index);
}
EXPORT_SYMBOL(acpi_dma_request_slave_chan_by_name);

struct dma_chan *acpi_dma_simple_xlate(struct acpi_dma_spec *dma_spec, struct acpi_dma *adma)
{
    auto *info = static_cast<struct acpi_dma_filter_info *>(adma->data);
    if (!info || !info->filter_fn)
        return nullptr;
    return __dma_request_channel(&info->dma_cap, info->filter_fn, dma_spec);
}
EXPORT_SYMBOL(acpi_dma_simple_xlate);

} // extern "C"
