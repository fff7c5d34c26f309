// The LPSS glue: a scan handler that claims the low-power subsystem's host
// controllers before any driver sees them.  Their clocks sit in a private
// register block inside the controller's own window, so this file maps the
// window, registers a gate, an m/n divider and its update gate there (or
// names a shared or the root clock), creates the platform device, offers
// the latency tolerance through the software LTR register, and saves the
// nine private registers around low-power states through a PM domain built
// on the generic ACPI one.
//
// Attach and the shared clocks run under acpi_scan_lock; the sysfs readers
// take the device's power lock so that no register is read while the
// device is runtime-suspended.
#include <tovix/acpi.h>
#include <tovix/acpi_bus.h>
#include <tovix/acpi_lpss.h>
#include <tovix/clk-provider.h>
#include <tovix/clkdev.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/list.h>
#include <tovix/notifier.h>
#include <tovix/platform_device.h>
#include <tovix/pm.h>
#include <tovix/pm_runtime.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/sysfs.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>

namespace {

struct lpss_private_data;

struct lpss_shared_clock {
    const char *name;
    unsigned long rate;
    struct clk *clk;
};

struct lpss_device_desc {
    bool clk_required;
    const char *clkdev_name;
    bool ltr_required;
    unsigned int prv_offset;
    size_t prv_size_override;
    bool clk_divider;
    bool clk_gate;
    bool save_ctx;
    struct lpss_shared_clock *shared_clock;
    void (*setup)(struct lpss_private_data *pdata);
};

struct lpss_private_data {
    void __iomem *mmio_base;
    resource_size_t mmio_size;
    struct clk *clk;
    const struct lpss_device_desc *dev_desc;
    u32 prv_reg_ctx[LPSS_PRV_REG_COUNT];
};

u32 lpss_reg_read(const lpss_private_data *pdata, unsigned int reg)
{
    return readl(static_cast<char __iomem *>(pdata->mmio_base) + pdata->dev_desc->prv_offset + reg);
}

void lpss_reg_write(u32 val, const lpss_private_data *pdata, unsigned int reg)
{
    writel(val, static_cast<char __iomem *>(pdata->mmio_base) + pdata->dev_desc->prv_offset + reg);
}

bool covers(const lpss_private_data *pdata, unsigned int bytes)
{
    return pdata->mmio_base && pdata->mmio_size >= pdata->dev_desc->prv_offset + bytes;
}

void lpss_uart_setup(lpss_private_data *pdata)
{
    lpss_reg_write(lpss_reg_read(pdata, LPSS_TX_INT) | LPSS_TX_INT_MASK, pdata, LPSS_TX_INT);
    lpss_reg_write(lpss_reg_read(pdata, LPSS_GENERAL) | LPSS_GENERAL_UART_RTS_OVRD, pdata,
                   LPSS_GENERAL);
}

void lpss_i2c_setup(lpss_private_data *pdata)
{
    lpss_reg_write(lpss_reg_read(pdata, LPSS_RESETS) | LPSS_RESETS_RESET_FUNC |
                       LPSS_RESETS_RESET_APB,
                   pdata, LPSS_RESETS);
}

lpss_shared_clock pwm_clock = {"pwm_clk", 25000000, nullptr};
lpss_shared_clock i2c_clock = {"i2c_clk", 100000000, nullptr};

constexpr lpss_device_desc lpss_dma_desc = {
    .clk_required = true, .clkdev_name = "hclk", .ltr_required = false, .prv_offset = 0,
    .prv_size_override = 0, .clk_divider = false, .clk_gate = false, .save_ctx = false,
    .shared_clock = nullptr, .setup = nullptr};

constexpr lpss_device_desc lpt_dev_desc = {
    .clk_required = true, .clkdev_name = nullptr, .ltr_required = true, .prv_offset = 0x800,
    .prv_size_override = 0, .clk_divider = true, .clk_gate = true, .save_ctx = false,
    .shared_clock = nullptr, .setup = nullptr};

constexpr lpss_device_desc lpt_i2c_dev_desc = {
    .clk_required = true, .clkdev_name = nullptr, .ltr_required = true, .prv_offset = 0x800,
    .prv_size_override = 0, .clk_divider = false, .clk_gate = true, .save_ctx = false,
    .shared_clock = nullptr, .setup = nullptr};

constexpr lpss_device_desc lpt_uart_dev_desc = {
    .clk_required = true, .clkdev_name = nullptr, .ltr_required = true, .prv_offset = 0x800,
    .prv_size_override = 0, .clk_divider = true, .clk_gate = true, .save_ctx = false,
    .shared_clock = nullptr, .setup = lpss_uart_setup};

constexpr lpss_device_desc lpt_sdio_dev_desc = {
    .clk_required = false, .clkdev_name = nullptr, .ltr_required = true, .prv_offset = 0x1000,
    .prv_size_override = 0x1018, .clk_divider = false, .clk_gate = false, .save_ctx = false,
    .shared_clock = nullptr, .setup = nullptr};

constexpr lpss_device_desc byt_pwm_dev_desc = {
    .clk_required = true, .clkdev_name = nullptr, .ltr_required = false, .prv_offset = 0,
    .prv_size_override = 0, .clk_divider = false, .clk_gate = false, .save_ctx = true,
    .shared_clock = &pwm_clock, .setup = nullptr};

constexpr lpss_device_desc byt_uart_dev_desc = {
    .clk_required = true, .clkdev_name = nullptr, .ltr_required = false, .prv_offset = 0x800,
    .prv_size_override = 0, .clk_divider = true, .clk_gate = true, .save_ctx = true,
    .shared_clock = nullptr, .setup = lpss_uart_setup};

constexpr lpss_device_desc byt_spi_dev_desc = {
    .clk_required = true, .clkdev_name = nullptr, .ltr_required = false, .prv_offset = 0x400,
    .prv_size_override = 0, .clk_divider = true, .clk_gate = true, .save_ctx = true,
    .shared_clock = nullptr, .setup = nullptr};

constexpr lpss_device_desc byt_sdio_dev_desc = {
    .clk_required = true, .clkdev_name = nullptr, .ltr_required = false, .prv_offset = 0,
    .prv_size_override = 0, .clk_divider = false, .clk_gate = false, .save_ctx = false,
    .shared_clock = nullptr, .setup = nullptr};

constexpr lpss_device_desc byt_i2c_dev_desc = {
    .clk_required = true, .clkdev_name = nullptr, .ltr_required = false, .prv_offset = 0x800,
    .prv_size_override = 0, .clk_divider = false, .clk_gate = false, .save_ctx = true,
    .shared_clock = &i2c_clock, .setup = lpss_i2c_setup};

#define LPSS_ID(id, desc) {id, reinterpret_cast<unsigned long>(desc)}

const struct acpi_device_id acpi_lpss_device_ids[] = {
    // Generic LPSS devices
    LPSS_ID("INTL9C60", &lpss_dma_desc),
    // Lynxpoint LPSS devices
    LPSS_ID("INT33C0", &lpt_dev_desc),
    LPSS_ID("INT33C1", &lpt_dev_desc),
    LPSS_ID("INT33C2", &lpt_i2c_dev_desc),
    LPSS_ID("INT33C3", &lpt_i2c_dev_desc),
    LPSS_ID("INT33C4", &lpt_uart_dev_desc),
    LPSS_ID("INT33C5", &lpt_uart_dev_desc),
    LPSS_ID("INT33C6", &lpt_sdio_dev_desc),
    {"INT33C7", 0},
    // BayTrail LPSS devices
    LPSS_ID("80860F09", &byt_pwm_dev_desc),
    LPSS_ID("80860F0A", &byt_uart_dev_desc),
    LPSS_ID("80860F0E", &byt_spi_dev_desc),
    LPSS_ID("80860F14", &byt_sdio_dev_desc),
    LPSS_ID("80860F41", &byt_i2c_dev_desc),
    {"INT33B2", 0},
    {"INT33FC", 0},
    // Wildcat Point LPSS devices
    LPSS_ID("INT3430", &lpt_dev_desc),
    LPSS_ID("INT3431", &lpt_dev_desc),
    LPSS_ID("INT3432", &lpt_i2c_dev_desc),
    LPSS_ID("INT3433", &lpt_i2c_dev_desc),
    LPSS_ID("INT3434", &lpt_uart_dev_desc),
    LPSS_ID("INT3435", &lpt_uart_dev_desc),
    LPSS_ID("INT3436", &lpt_sdio_dev_desc),
    {"INT3437", 0},
    {"", 0},
};

struct platform_device *lpss_clk_dev;

void lpt_register_clock_device()
{
    lpss_clk_dev = platform_device_register_simple("clk-lpt", -1, nullptr, 0);
}

// The device's clocks: an alias of the root clock, or a shared clock, a
// gate, an m/n divider and its update gate in the private block.
int register_device_clock(struct acpi_device *adev, lpss_private_data *pdata)
{
    const lpss_device_desc *dev_desc = pdata->dev_desc;
    lpss_shared_clock *shared_clock = dev_desc->shared_clock;
    const char *devname = dev_name(&adev->dev);

    if (!lpss_clk_dev)
        lpt_register_clock_device();
    if (IS_ERR_OR_NULL(lpss_clk_dev))
        return -ENODEV;
    auto *clk_data = static_cast<lpss_clk_data *>(platform_get_drvdata(lpss_clk_dev));
    if (!clk_data)
        return -ENODEV;

    if (dev_desc->clkdev_name) {
        clk_register_clkdev(clk_data->clk, dev_desc->clkdev_name, "%s", devname);
        return 0;
    }

    if (!covers(pdata, 4))
        return -ENODATA;

    const char *parent = clk_data->name;
    void __iomem *prv_base = static_cast<char __iomem *>(pdata->mmio_base) + dev_desc->prv_offset;
    struct clk *clk = static_cast<struct clk *>(ERR_PTR(-ENODEV));

    if (shared_clock) {
        clk = shared_clock->clk;
        if (!clk) {
            clk = clk_register_fixed_rate(nullptr, shared_clock->name, "lpss_clk", 0,
                                          shared_clock->rate);
            if (!IS_ERR(clk))
                shared_clock->clk = clk;
        }
        parent = shared_clock->name;
    }

    if (dev_desc->clk_gate) {
        clk = clk_register_gate(nullptr, devname, parent, 0, prv_base, 0, 0, nullptr);
        parent = devname;
    }

    if (dev_desc->clk_divider) {
        // A divider reading 0 would give no rate at all.
        if (!readl(prv_base))
            writel(LPSS_CLK_DIVIDER_DEFAULT, prv_base);

        // The core keeps its own copies of the names.
        char *div_name = kasprintf(GFP_KERNEL_CTX, "%s-div", devname);
        if (!div_name)
            return -ENOMEM;
        char *update_name = kasprintf(GFP_KERNEL_CTX, "%s-update", devname);
        if (!update_name) {
            kfree(div_name);
            return -ENOMEM;
        }
        clk = clk_register_fractional_divider(nullptr, div_name, parent, 0, prv_base,
                                              LPSS_CLK_DIV_M_SHIFT, LPSS_CLK_DIV_WIDTH,
                                              LPSS_CLK_DIV_N_SHIFT, LPSS_CLK_DIV_WIDTH, 0, nullptr);
        // Without its divider the update gate would stay an orphan.
        if (!IS_ERR(clk))
            clk = clk_register_gate(nullptr, update_name, div_name,
                                CLK_RATE_CHANGE_NEEDS_GATE | CLK_PROPAGATE_RATE_TO_PARENT, prv_base,
                                LPSS_CLK_UPDATE_BIT, 0, nullptr);
        kfree(update_name);
        kfree(div_name);
    }

    if (IS_ERR(clk))
        return (int)PTR_ERR(clk);

    pdata->clk = clk;
    clk_register_clkdev(clk, nullptr, "%s", devname);
    return 0;
}

// The first memory resource of the device's current resources.
void map_window(struct acpi_device *adev, lpss_private_data *pdata, size_t size_override)
{
    struct list_head resource_list;
    INIT_LIST_HEAD(&resource_list);
    if (acpi_dev_get_resources(adev, &resource_list, nullptr, nullptr) < 0)
        return;
    struct resource_list_entry *rentry;
    list_for_each_entry(rentry, &resource_list, node) {
        if ((rentry->res.flags & IORESOURCE_TYPE_BITS) != IORESOURCE_MEM)
            continue;
        pdata->mmio_size = size_override ? size_override : resource_size(&rentry->res);
        pdata->mmio_base = ioremap_nocache(rentry->res.start, pdata->mmio_size);
        if (!pdata->mmio_base)
            pdata->mmio_size = 0;
        break;
    }
    acpi_dev_free_resource_list(&resource_list);
}

int acpi_lpss_create_device(struct acpi_device *adev, const struct acpi_device_id *id)
{
    auto *dev_desc = reinterpret_cast<const lpss_device_desc *>(id->driver_data);
    if (!dev_desc) {
        struct platform_device *pdev = acpi_create_platform_device(adev);
        return IS_ERR_OR_NULL(pdev) ? (int)PTR_ERR(pdev) : 1;
    }

    auto *pdata = static_cast<lpss_private_data *>(kzalloc(sizeof(lpss_private_data), GFP_KERNEL_CTX));
    if (!pdata)
        return -ENOMEM;
    pdata->dev_desc = dev_desc;
    map_window(adev, pdata, dev_desc->prv_size_override);

    int ret = 0;
    if (dev_desc->clk_required) {
        ret = register_device_clock(adev, pdata);
        if (ret) {
            // Skip the device.  Don't return an error code, so that the
            // handler still claims it and no other handler takes it.
            ret = 0;
            goto err_out;
        }
    }

    // The device's power resources may still be off.
    ret = acpi_device_fix_up_power(adev);
    if (ret) {
        ret = 0;
        goto err_out;
    }

    if (dev_desc->setup)
        dev_desc->setup(pdata);

    adev->driver_data = pdata;
    {
        struct platform_device *pdev = acpi_create_platform_device(adev);
        if (!IS_ERR_OR_NULL(pdev))
            return 1;
        ret = (int)PTR_ERR(pdev);
    }
    adev->driver_data = nullptr;

err_out:
    // Skipped means claimed: the default enumeration must not make a
    // platform device of it either.
    if (!ret)
        adev->pnp.type.platform_id = 0;
    if (pdata->mmio_base)
        iounmap(pdata->mmio_base);
    kfree(pdata);
    return ret;
}

lpss_private_data *lpss_pdata_of(struct device *dev)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    return adev ? static_cast<lpss_private_data *>(acpi_driver_data(adev)) : nullptr;
}

// ---- latency tolerance ----------------------------------------------------

void acpi_lpss_set_ltr(struct device *dev, s32 val)
{
    lpss_private_data *pdata = lpss_pdata_of(dev);
    if (!pdata || !covers(pdata, LPSS_LTR_SIZE))
        return;
    u32 ltr_mode = lpss_reg_read(pdata, LPSS_GENERAL);
    if (val < 0) {
        if (ltr_mode & LPSS_GENERAL_LTR_MODE_SW)
            lpss_reg_write(ltr_mode & ~LPSS_GENERAL_LTR_MODE_SW, pdata, LPSS_GENERAL);
        return;
    }
    u32 ltr_val = lpss_reg_read(pdata, LPSS_SW_LTR) & 0xFFFF0000u;
    lpss_reg_write(ltr_val | lpss_ltr_value(val), pdata, LPSS_SW_LTR);
    if (!(ltr_mode & LPSS_GENERAL_LTR_MODE_SW))
        lpss_reg_write(ltr_mode | LPSS_GENERAL_LTR_MODE_SW, pdata, LPSS_GENERAL);
}

// Reads a private register unless the device sleeps (its block is lost
// then); the power lock keeps it from suspending under the read.
int lpss_reg_read_awake(struct device *dev, unsigned int reg, u32 *val)
{
    lpss_private_data *pdata = lpss_pdata_of(dev);
    if (!pdata || !pdata->mmio_base)
        return -ENODEV;
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    int ret = 0;
    if (pm_runtime_suspended(dev))
        ret = -EAGAIN;
    else
        *val = lpss_reg_read(pdata, reg);
    spin_unlock_irqrestore(&dev->power.lock, flags);
    return ret;
}

ssize_t lpss_ltr_show(struct device *dev, unsigned int reg, char *buf)
{
    u32 val = 0;
    int ret = lpss_reg_read_awake(dev, reg, &val);
    if (ret)
        return ret;
    return snprintf(buf, PAGE_SIZE, "%08x\n", val);
}

ssize_t auto_ltr_show(struct device *dev, struct device_attribute *, char *buf)
{
    return lpss_ltr_show(dev, LPSS_AUTO_LTR, buf);
}

ssize_t sw_ltr_show(struct device *dev, struct device_attribute *, char *buf)
{
    return lpss_ltr_show(dev, LPSS_SW_LTR, buf);
}

ssize_t ltr_mode_show(struct device *dev, struct device_attribute *, char *buf)
{
    u32 val = 0;
    int ret = lpss_reg_read_awake(dev, LPSS_GENERAL, &val);
    if (ret)
        return ret;
    return snprintf(buf, PAGE_SIZE, "%s\n", (val & LPSS_GENERAL_LTR_MODE_SW) ? "sw" : "auto");
}

struct device_attribute dev_attr_auto_ltr = {{"auto_ltr", 0400}, auto_ltr_show, nullptr};
struct device_attribute dev_attr_sw_ltr = {{"sw_ltr", 0400}, sw_ltr_show, nullptr};
struct device_attribute dev_attr_ltr_mode = {{"ltr_mode", 0400}, ltr_mode_show, nullptr};

struct attribute *lpss_attrs[] = {
    &dev_attr_auto_ltr.attr,
    &dev_attr_sw_ltr.attr,
    &dev_attr_ltr_mode.attr,
    nullptr,
};

const struct attribute_group lpss_attr_group = {"lpss_ltr", nullptr, lpss_attrs, nullptr};

void acpi_lpss_bind(struct device *dev)
{
    lpss_private_data *pdata = lpss_pdata_of(dev);
    if (!pdata || !pdata->dev_desc->ltr_required)
        return;
    if (covers(pdata, LPSS_LTR_SIZE))
        dev->power.set_latency_tolerance = acpi_lpss_set_ltr;
    else
        dev_err(dev, "MMIO size insufficient to access LTR\n");
}

void acpi_lpss_unbind(struct device *dev)
{
    dev->power.set_latency_tolerance = nullptr;
}

// ---- the PM domain: private registers across low-power states -------------

void acpi_lpss_save_ctx(struct device *dev, lpss_private_data *pdata)
{
    for (unsigned int i = 0; i < LPSS_PRV_REG_COUNT; i++) {
        unsigned long offset = i * sizeof(u32);
        pdata->prv_reg_ctx[i] = lpss_reg_read(pdata, offset);
        dev_dbg(dev, "saving 0x%08x from LPSS reg at offset 0x%02lx\n", pdata->prv_reg_ctx[i],
                offset);
    }
}

void acpi_lpss_restore_ctx(struct device *dev, lpss_private_data *pdata)
{
    // The block needs this long after power-up before it takes writes.
    msleep(10);
    for (unsigned int i = 0; i < LPSS_PRV_REG_COUNT; i++) {
        unsigned long offset = i * sizeof(u32);
        lpss_reg_write(pdata->prv_reg_ctx[i], pdata, offset);
        dev_dbg(dev, "restoring 0x%08x to LPSS reg at offset 0x%02lx\n", pdata->prv_reg_ctx[i],
                offset);
    }
}

int acpi_lpss_suspend_late(struct device *dev)
{
    int ret = pm_generic_suspend_late(dev);
    if (ret)
        return ret;
    if (lpss_private_data *pdata = lpss_pdata_of(dev))
        acpi_lpss_save_ctx(dev, pdata);
    return acpi_dev_suspend_late(dev);
}

int acpi_lpss_resume_early(struct device *dev)
{
    int ret = acpi_dev_resume_early(dev);
    if (ret)
        return ret;
    if (lpss_private_data *pdata = lpss_pdata_of(dev))
        acpi_lpss_restore_ctx(dev, pdata);
    return pm_generic_resume_early(dev);
}

int acpi_lpss_runtime_suspend(struct device *dev)
{
    int ret = pm_generic_runtime_suspend(dev);
    if (ret)
        return ret;
    if (lpss_private_data *pdata = lpss_pdata_of(dev))
        acpi_lpss_save_ctx(dev, pdata);
    return acpi_dev_runtime_suspend(dev);
}

int acpi_lpss_runtime_resume(struct device *dev)
{
    int ret = acpi_dev_runtime_resume(dev);
    if (ret)
        return ret;
    if (lpss_private_data *pdata = lpss_pdata_of(dev))
        acpi_lpss_restore_ctx(dev, pdata);
    return pm_generic_runtime_resume(dev);
}

struct dev_pm_domain acpi_lpss_pm_domain = [] {
    struct dev_pm_domain d = {};
    d.ops.prepare = acpi_subsys_prepare;
    d.ops.complete = acpi_subsys_complete;
    d.ops.suspend = acpi_subsys_suspend;
    d.ops.freeze = acpi_subsys_freeze;
    d.ops.poweroff = acpi_subsys_suspend;
    d.ops.suspend_late = acpi_lpss_suspend_late;
    d.ops.poweroff_late = acpi_lpss_suspend_late;
    d.ops.resume_early = acpi_lpss_resume_early;
    d.ops.restore_early = acpi_lpss_resume_early;
    d.ops.runtime_suspend = acpi_lpss_runtime_suspend;
    d.ops.runtime_resume = acpi_lpss_runtime_resume;
    return d;
}();

// ---- the platform-bus notifier --------------------------------------------

int acpi_lpss_platform_notify(struct notifier_block *, unsigned long action, void *data)
{
    auto *dev = static_cast<struct device *>(data);
    const struct acpi_device_id *id = acpi_match_device(acpi_lpss_device_ids, dev);
    if (!id || !id->driver_data)
        return 0;
    struct acpi_device *adev = nullptr;
    if (acpi_bus_get_device(ACPI_HANDLE(dev), &adev) || !adev)
        return 0;
    auto *pdata = static_cast<lpss_private_data *>(acpi_driver_data(adev));
    if (!pdata || !pdata->mmio_base)
        return 0;
    if (!covers(pdata, LPSS_LTR_SIZE)) {
        dev_err(dev, "MMIO size insufficient to access LTR\n");
        return 0;
    }

    switch (action) {
    case BUS_NOTIFY_BOUND_DRIVER:
        if (pdata->dev_desc->save_ctx)
            dev->pm_domain = &acpi_lpss_pm_domain;
        break;
    case BUS_NOTIFY_UNBOUND_DRIVER:
        if (pdata->dev_desc->save_ctx)
            dev->pm_domain = nullptr;
        break;
    case BUS_NOTIFY_ADD_DEVICE:
        // A device without the files still works; the notifier's answer
        // would not undo the add.
        if (pdata->dev_desc->ltr_required && sysfs_create_group(&dev->kobj, &lpss_attr_group))
            dev_err(dev, "failed to create the lpss_ltr files\n");
        break;
    case BUS_NOTIFY_DEL_DEVICE:
        if (pdata->dev_desc->ltr_required)
            sysfs_remove_group(&dev->kobj, &lpss_attr_group);
        break;
    default:
        break;
    }
    return 0;
}

struct notifier_block acpi_lpss_nb = {acpi_lpss_platform_notify, nullptr, 0};

struct acpi_scan_handler lpss_handler = {
    .ids = acpi_lpss_device_ids,
    .list_node = LIST_HEAD_INIT(lpss_handler.list_node),
    .match = nullptr,
    .attach = acpi_lpss_create_device,
    .detach = nullptr,
    .bind = acpi_lpss_bind,
    .unbind = acpi_lpss_unbind,
    .hotplug = {},
};

} // namespace

extern "C" {

void __init acpi_lpss_init(void)
{
    if (lpt_clk_init())
        return;
    bus_register_notifier(&platform_bus_type, &acpi_lpss_nb);
    acpi_scan_add_handler(&lpss_handler);
}

} // extern "C"
