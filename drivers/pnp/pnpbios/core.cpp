// The PnP BIOS enumerator: finds the installation structure, turns the
// BIOS's system device nodes into PnP devices, answers the protocol
// operations through the BIOS and watches the docking station.
// Enumeration runs once in the init thread; the protocol operations run
// under the device's lock; every BIOS call serialises on pnp_bios_lock.
#include <tovix/acpi.h>
#include <tovix/dmi.h>
#include <tovix/errno.h>
#include <tovix/freezer.h>
#include <tovix/init.h>
#include <tovix/kmod.h>
#include <tovix/kthread.h>
#include <tovix/pnp.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/page.h>

#include "pnpbios.h"

extern "C" {
struct pnp_bios_install_struct *pnp_bios_install;
struct pnp_dev_node_info node_info;
int pnpbios_disabled;
int pnpbios_dont_use_current_config;
}

int pnpacpi_is_disabled(void);

namespace {

// ---- "pnpbios=": words separated by commas, blanks or tabs.
int __init pnpbios_setup(char *str)
{
    while (str && *str) {
        if (!strncmp(str, "off", 3))
            pnpbios_disabled = 1;
        if (!strncmp(str, "on", 2))
            pnpbios_disabled = 0;
        int invert = !strncmp(str, "no-", 3);
        if (invert)
            str += 3;
        if (!strncmp(str, "curr", 4))
            pnpbios_dont_use_current_config = invert;
        str = strpbrk(str, ", \t");
        if (str)
            str += strspn(str, ", \t");
    }
    return 1;
}

// ---- protocol operations

// The node's current configuration in a fresh buffer, or null with *err set.
struct pnp_bios_node *read_current_node(struct pnp_dev *dev, int *err)
{
    struct pnp_bios_node *node = pnpbios_alloc_node();
    if (!node) {
        *err = -ENOMEM;
        return nullptr;
    }
    u8 nodenum = (u8)dev->number;
    if (pnp_bios_get_dev_node(&nodenum, 0, node)) {
        kfree(node);
        *err = -ENODEV;
        return nullptr;
    }
    return node;
}

// Writes the node back as the current configuration and frees it; a BIOS
// refusal is -1.
int write_current_node(struct pnp_dev *dev, struct pnp_bios_node *node)
{
    int ret = pnp_bios_set_dev_node((u8)dev->number, 0, node);
    kfree(node);
    return ret > 0 ? -1 : ret;
}

int pnpbios_get_resources(struct pnp_dev *dev)
{
    if (!(dev->flags & PNPBIOS_DYNAMIC))
        return -EPERM;
    int err;
    struct pnp_bios_node *node = read_current_node(dev, &err);
    if (!node)
        return err;
    pnpbios_read_resources_from_node(dev, node);
    dev->active = pnp_is_active(dev);
    kfree(node);
    return 0;
}

int pnpbios_set_resources(struct pnp_dev *dev)
{
    if (!(dev->flags & PNPBIOS_DYNAMIC))
        return -1;
    int err;
    struct pnp_bios_node *node = read_current_node(dev, &err);
    if (!node)
        return err;
    if (pnpbios_write_resources_to_node(dev, node) < 0) {
        kfree(node);
        return -1;
    }
    return write_current_node(dev, node);
}

int pnpbios_disable_resources(struct pnp_dev *dev)
{
    if ((dev->flags & (PNPBIOS_NO_DISABLE | PNPBIOS_DYNAMIC)) != PNPBIOS_DYNAMIC)
        return -1;
    int err;
    struct pnp_bios_node *node = read_current_node(dev, &err);
    if (!node)
        return err;
    if (pnpbios_zero_allocated_data(node))
        pr_err("PnPBIOS: Resource structure did not contain an end tag.\n");
    return write_current_node(dev, node);
}

// ---- enumeration

int pnpbios_interface_attach_device(struct pnp_bios_node *node)
{
    struct pnp_dev *dev;
    spin_lock(&pnp_lock);
    protocol_for_each_dev(&pnpbios_protocol, dev)
    {
        if (dev->number == node->handle) {
            spin_unlock(&pnp_lock);
            return -1;
        }
    }
    spin_unlock(&pnp_lock);

    char id[PNP_ID_LEN];
    pnp_eisa_id_to_string(node->eisa_id & 0x7fffffffu, id);
    dev = pnp_alloc_dev(&pnpbios_protocol, node->handle, id);
    if (!dev)
        return -1;

    pnpbios_parse_data_stream(dev, node);
    dev->active = pnp_is_active(dev);
    dev->flags = node->flags;
    if (!(dev->flags & PNPBIOS_NO_CONFIG))
        dev->capabilities |= PNP_CONFIGURABLE;
    if (!(dev->flags & PNPBIOS_NO_DISABLE) && (dev->flags & PNPBIOS_DYNAMIC))
        dev->capabilities |= PNP_DISABLE;
    dev->capabilities |= PNP_READ;
    if (dev->flags & PNPBIOS_DYNAMIC)
        dev->capabilities |= PNP_WRITE;
    if (dev->flags & PNPBIOS_REMOVABLE)
        dev->capabilities |= PNP_REMOVABLE;

    if (!dev->active)
        pnp_init_resources(dev);

    if (pnp_add_device(dev)) {
        put_device(&dev->dev);
        return -1;
    }
    pnpbios_proc_attach_node(node);
    return 0;
}

} // namespace

extern "C" void pnpbios_build_devlist(void)
{
    struct pnp_bios_node *node = pnpbios_alloc_node();
    if (!node)
        return;

    unsigned int nodes_got = 0, devs = 0;
    for (u8 nodenum = 0; nodenum < PNPBIOS_NO_NODE;) {
        u8 thisnodenum = nodenum;
        // The current configuration only where it may be used.
        char boot = pnpbios_dont_use_current_config ? 1 : 0;
        if (pnp_bios_get_dev_node(&nodenum, boot, node))
            break;
        nodes_got++;
        if (pnpbios_interface_attach_device(node) == 0)
            devs++;
        if (nodenum <= thisnodenum) {
            pr_err("PnPBIOS: build_devlist: Node number 0x%x is out of sequence following node 0x%x. "
                   "Aborting.\n",
                   (unsigned int)nodenum, (unsigned int)thisnodenum);
            break;
        }
    }
    kfree(node);
    pr_info("PnPBIOS: %i node%s reported by PnP BIOS; %i recorded by driver\n", nodes_got,
            nodes_got != 1 ? "s" : "", devs);
}

namespace {

int __init exploding_pnp_bios(const struct dmi_system_id *d)
{
    pr_warn("%s detected. Disabling PnPBIOS\n", d->ident);
    return 0;
}

const struct dmi_system_id pnpbios_dmi_table[] = {
    {
        .callback = exploding_pnp_bios,
        .ident = "Higraded P14H",
        .matches = {DMI_MATCH(DMI_BIOS_VENDOR, "American Megatrends Inc."),
                    DMI_MATCH(DMI_BIOS_VERSION, "07.00T"), DMI_MATCH(DMI_SYS_VENDOR, "Higraded"),
                    DMI_MATCH(DMI_PRODUCT_NAME, "P14H")},
        .driver_data = nullptr,
    },
    {
        .callback = exploding_pnp_bios,
        .ident = "ASUS P4P800",
        .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer Inc."), DMI_MATCH(DMI_BOARD_NAME, "P4P800")},
        .driver_data = nullptr,
    },
    {},
};

// The scan of the BIOS area for the installation structure: the first
// good one is kept.
int __init pnpbios_probe_system(void)
{
    pr_info("PnPBIOS: Scanning system for PnP BIOS support...\n");
    constexpr unsigned long first = 0xf0000, last = 0xfffef, area_end = 0x100000;
    for (unsigned long phys = first; phys <= last; phys += 16) {
        auto *check = static_cast<struct pnp_bios_install_struct *>(__va(phys));
        if (check->signature != PNP_SIGNATURE)
            continue;
        pr_info("PnPBIOS: Found PnP BIOS installation structure at 0x%p\n", check);
        switch (pnpbios_check_header(check, area_end - phys)) {
        case PNPBIOS_HEADER_INVALID:
            pr_err("PnPBIOS: installation structure is invalid, skipping\n");
            continue;
        case PNPBIOS_HEADER_CORRUPTED:
            pr_err("PnPBIOS: installation structure is corrupted, skipping\n");
            continue;
        case PNPBIOS_HEADER_UNSUPPORTED:
            pr_warn("PnPBIOS: PnP BIOS version %d.%d is not supported\n", check->version >> 4,
                    check->version & 15);
            continue;
        case PNPBIOS_HEADER_GOOD:
            break;
        }
        pr_info("PnPBIOS: PnP BIOS version %d.%d, entry 0x%x:0x%x, dseg 0x%x\n", check->version >> 4,
                check->version & 15, check->pm16cseg, check->pm16offset, check->pm16dseg);
        pnp_bios_install = check;
        pnpbios_calls_init(check);
        return 1;
    }
    pr_info("PnPBIOS: PnP BIOS support was not detected.\n");
    return 0;
}

int __init pnpbios_init(void)
{
    if (pnpbios_disabled || dmi_check_system(pnpbios_dmi_table)) {
        pr_info("PnPBIOS: Disabled\n");
        return -ENODEV;
    }
    if (!acpi_disabled && !pnpacpi_is_disabled()) {
        pnpbios_disabled = 1;
        pr_info("PnPBIOS: Disabled by ACPI PNP\n");
        return -ENODEV;
    }
    if (!pnpbios_probe_system())
        return -ENODEV;

    int ret = pnp_bios_dev_node_info(&node_info);
    if (ret) {
        pr_err("PnPBIOS: Unable to get node info.  Aborting.\n");
        return ret;
    }
    ret = pnp_register_protocol(&pnpbios_protocol);
    if (ret) {
        pr_err("PnPBIOS: Unable to register driver.  Aborting.\n");
        return ret;
    }
    if (pnpbios_proc_init())
        pr_err("PnPBIOS: Failed to create proc interface.\n");
    pnpbios_build_devlist();
    pnp_platform_devices = 1;
    return 0;
}

// ---- the docking station

// Runs "/sbin/pnpbios dock" for a change; false when it could not be set
// up (tried again at the next poll).
bool pnp_dock_event(int dock, const struct pnp_docking_station_info *info)
{
    char *envp[5];
    char *buf = static_cast<char *>(kmalloc(256, GFP_KERNEL_CTX));
    if (!buf)
        return false;
    char *argv[3] = {const_cast<char *>("/sbin/pnpbios"), const_cast<char *>("dock"), nullptr};
    int i = 0;
    char *scratch = buf;
    envp[i++] = const_cast<char *>("HOME=/");
    envp[i++] = const_cast<char *>("PATH=/sbin:/bin:/usr/sbin:/usr/bin");
    envp[i++] = scratch;
    scratch += sprintf(scratch, "ACTION=%s", dock ? "add" : "remove") + 1;
    envp[i++] = scratch;
    sprintf(scratch, "DOCK=%x/%x/%x", info->location_id, info->serial, info->capabilities);
    envp[i] = nullptr;
    call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
    kfree(buf);
    return true;
}

int pnp_dock_thread(void *)
{
    static struct pnp_docking_station_info now;
    int docked = -1;
    while (!kthread_should_stop()) {
        msleep_interruptible(2000);
        if (try_to_freeze())
            continue;
        int status = pnp_bios_dock_station_info(&now);
        int d;
        switch (status) {
        case PNP_SUCCESS:
            d = 1;
            break;
        case PNP_SYSTEM_NOT_DOCKED:
            d = 0;
            break;
        case PNP_FUNCTION_NOT_SUPPORTED:
            return 0;
        default:
            pnpbios_print_status("pnp_dock_thread", (u16)status);
            continue;
        }
        if (d != docked && pnp_dock_event(d, &now))
            docked = d;
    }
    return 0;
}

int __init pnpbios_thread_init(void)
{
    if (pnpbios_disabled)
        return 0;
    struct task_struct *task = kthread_run(pnp_dock_thread, nullptr, "kpnpbiosd");
    return IS_ERR(task) ? (int)PTR_ERR(task) : 0;
}

} // namespace

extern "C" struct pnp_bios_node *pnpbios_alloc_node(void)
{
    return static_cast<struct pnp_bios_node *>(kzalloc(node_info.max_node_size, GFP_KERNEL_CTX));
}

struct pnp_protocol pnpbios_protocol = {
    .protocol_list = LIST_HEAD_INIT(pnpbios_protocol.protocol_list),
    .name = "Plug and Play BIOS",
    .get = pnpbios_get_resources,
    .set = pnpbios_set_resources,
    .disable = pnpbios_disable_resources,
    .can_wakeup = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .number = 0,
    .dev = {},
    .cards = LIST_HEAD_INIT(pnpbios_protocol.cards),
    .devices = LIST_HEAD_INIT(pnpbios_protocol.devices),
};

fs_initcall(pnpbios_init);
device_initcall(pnpbios_thread_init);
__setup("pnpbios=", pnpbios_setup);
