// The PnP core: protocols, devices and cards, and their registration.
//
// List membership and card membership change under pnp_lock only; device
// registration (which runs driver matching) happens with the lock dropped.
// After pnp_add_device/pnp_add_card the device model's reference count owns
// the record, and the release functions here free it.
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/pnp.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

LIST_HEAD(pnp_global);
LIST_HEAD(pnp_protocols);
LIST_HEAD(pnp_cards);
LIST_HEAD(pnp_card_drivers);
DEFINE_SPINLOCK(pnp_lock);

// Set once the ACPI or PnP BIOS enumerator has listed the motherboard
// devices; kept for outside readers.
int pnp_platform_devices;

void *pnp_alloc(long size)
{
    void *result = kzalloc(size, GFP_KERNEL_CTX);
    if (!result) {
        pr_err("pnp: Out of Memory\n");
        return nullptr;
    }
    return result;
}

// Protocols are static records of their enumerators: nothing to free.
static void pnp_release_protocol(struct device *) {}

int pnp_register_protocol(struct pnp_protocol *protocol)
{
    INIT_LIST_HEAD(&protocol->devices);
    INIT_LIST_HEAD(&protocol->cards);

    int nodenum = 0;
    spin_lock(&pnp_lock);
    // The lowest number no registered protocol holds: restart the walk
    // whenever the candidate is taken.
    struct list_head *pos = pnp_protocols.next;
    while (pos != &pnp_protocols) {
        struct pnp_protocol *cur = list_entry(pos, struct pnp_protocol, protocol_list);
        if (cur->number == nodenum) {
            nodenum++;
            pos = pnp_protocols.next;
            continue;
        }
        pos = pos->next;
    }
    list_add_tail(&protocol->protocol_list, &pnp_protocols);
    spin_unlock(&pnp_lock);

    protocol->number = nodenum;
    protocol->dev.release = pnp_release_protocol;
    dev_set_name(&protocol->dev, "pnp%d", nodenum);
    return device_register(&protocol->dev);
}

void pnp_unregister_protocol(struct pnp_protocol *protocol)
{
    spin_lock(&pnp_lock);
    list_del(&protocol->protocol_list);
    spin_unlock(&pnp_lock);
    device_unregister(&protocol->dev);
}

static void pnp_free_id_list(struct pnp_id *id)
{
    while (id) {
        struct pnp_id *next = id->next;
        kfree(id);
        id = next;
    }
}

static void pnp_release_device(struct device *dmdev)
{
    struct pnp_dev *dev = to_pnp_dev(dmdev);
    pnp_free_id_list(dev->id);
    pnp_free_resources(dev);
    pnp_free_options(dev);
    kfree(dev);
}

struct pnp_dev *pnp_alloc_dev(struct pnp_protocol *protocol, int id, const char *pnpid)
{
    struct pnp_dev *dev = static_cast<struct pnp_dev *>(kzalloc(sizeof(*dev), GFP_KERNEL_CTX));
    if (!dev)
        return nullptr;

    INIT_LIST_HEAD(&dev->resources);
    INIT_LIST_HEAD(&dev->options);
    INIT_LIST_HEAD(&dev->global_list);
    INIT_LIST_HEAD(&dev->protocol_list);
    INIT_LIST_HEAD(&dev->card_list);
    INIT_LIST_HEAD(&dev->rdev_list);
    dev->protocol = protocol;
    dev->number = id;
    dev->dma_mask = 0xffffff;

    device_initialize(&dev->dev);
    dev->dev.parent = &dev->protocol->dev;
    dev->dev.bus = &pnp_bus_type;
    dev->dev.dma_mask = &dev->dma_mask;
    dev->dev.coherent_dma_mask = dev->dma_mask;
    dev->dev.release = &pnp_release_device;

    dev_set_name(&dev->dev, "%02x:%02x", dev->protocol->number, dev->number);

    if (!pnp_add_id(dev, pnpid)) {
        put_device(&dev->dev);
        return nullptr;
    }
    return dev;
}

int __pnp_add_device(struct pnp_dev *dev)
{
    pnp_fixup_device(dev);
    dev->status = 0;
    spin_lock(&pnp_lock);
    list_add_tail(&dev->global_list, &pnp_global);
    list_add_tail(&dev->protocol_list, &dev->protocol->devices);
    spin_unlock(&pnp_lock);
    // No wake-up model yet: the protocol's answer has nowhere to go, and
    // asking it has no side effect worth keeping.
    return device_add(&dev->dev);
}

void __pnp_remove_device(struct pnp_dev *dev)
{
    spin_lock(&pnp_lock);
    list_del(&dev->global_list);
    list_del(&dev->protocol_list);
    spin_unlock(&pnp_lock);
    device_unregister(&dev->dev);
}

int pnp_add_device(struct pnp_dev *dev)
{
    if (dev->card)
        return -EINVAL;

    int ret = __pnp_add_device(dev);
    if (ret)
        return ret;

    char buf[128];
    int len = 0;
    buf[0] = '\0';
    for (struct pnp_id *id = dev->id; id; id = id->next) {
        if (len < (int)sizeof(buf))
            len += scnprintf(buf + len, sizeof(buf) - len, " %s", id->id);
    }
    dev_dbg(&dev->dev, "%s device, IDs%s (%s)\n", dev->protocol->name, buf,
            dev->active ? "active" : "disabled");
    (void)buf;
    return 0;
}

// ---- cards

static void pnp_release_card(struct device *dmdev)
{
    struct pnp_card *card = to_pnp_card(dmdev);
    pnp_free_id_list(card->id);
    kfree(card);
}

struct pnp_card *pnp_alloc_card(struct pnp_protocol *protocol, int id, const char *pnpid)
{
    struct pnp_card *card = static_cast<struct pnp_card *>(kzalloc(sizeof(*card), GFP_KERNEL_CTX));
    if (!card)
        return nullptr;

    INIT_LIST_HEAD(&card->devices);
    INIT_LIST_HEAD(&card->global_list);
    INIT_LIST_HEAD(&card->protocol_list);
    card->protocol = protocol;
    card->number = id;

    device_initialize(&card->dev);
    card->dev.parent = &card->protocol->dev;
    card->dev.coherent_dma_mask = 0xffffff;
    card->dev.dma_mask = &card->dev.coherent_dma_mask;
    card->dev.release = &pnp_release_card;
    dev_set_name(&card->dev, "%02x:%02x", card->protocol->number, (u8)card->number);

    if (!pnp_add_card_id(card, pnpid)) {
        put_device(&card->dev);
        return nullptr;
    }
    return card;
}

static ssize_t pnp_show_card_name(struct device *dmdev, struct device_attribute *, char *buf)
{
    struct pnp_card *card = to_pnp_card(dmdev);
    return scnprintf(buf, PAGE_SIZE, "%s\n", card->name);
}

static ssize_t pnp_show_card_ids(struct device *dmdev, struct device_attribute *, char *buf)
{
    struct pnp_card *card = to_pnp_card(dmdev);
    ssize_t len = 0;
    for (struct pnp_id *pos = card->id; pos; pos = pos->next)
        len += scnprintf(buf + len, PAGE_SIZE - len, "%s\n", pos->id);
    return len;
}

static const struct device_attribute dev_attr_card_name = {
    .attr = {.name = "name", .mode = 0444}, .show = pnp_show_card_name, .store = nullptr};
static const struct device_attribute dev_attr_card_id = {
    .attr = {.name = "card_id", .mode = 0444}, .show = pnp_show_card_ids, .store = nullptr};

static int pnp_interface_attach_card(struct pnp_card *card)
{
    int rc = device_create_file(&card->dev, &dev_attr_card_name);
    if (rc)
        return rc;
    rc = device_create_file(&card->dev, &dev_attr_card_id);
    if (rc)
        device_remove_file(&card->dev, &dev_attr_card_name);
    return rc;
}

int pnp_add_card(struct pnp_card *card)
{
    int error = device_add(&card->dev);
    if (error) {
        dev_err(&card->dev, "could not register (err=%d)\n", error);
        put_device(&card->dev);
        return error;
    }

    pnp_interface_attach_card(card);
    spin_lock(&pnp_lock);
    list_add_tail(&card->global_list, &pnp_cards);
    list_add_tail(&card->protocol_list, &card->protocol->cards);
    spin_unlock(&pnp_lock);

    // The card's devices become visible with the card, then the card
    // drivers get their chance at the whole board.
    struct pnp_dev *dev;
    card_for_each_dev(card, dev)
    {
        __pnp_add_device(dev);
    }

    struct pnp_card_driver *drv;
    list_for_each_entry(drv, &pnp_card_drivers, global_list)
    {
        pnp_card_probe(card, drv);
    }
    return 0;
}

void pnp_remove_card(struct pnp_card *card)
{
    device_unregister(&card->dev);
    spin_lock(&pnp_lock);
    list_del(&card->global_list);
    list_del(&card->protocol_list);
    spin_unlock(&pnp_lock);
    struct pnp_dev *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, &card->devices, card_list)
    {
        pnp_remove_card_device(dev);
    }
}

int pnp_add_card_device(struct pnp_card *card, struct pnp_dev *dev)
{
    dev->dev.parent = &card->dev;
    dev->card_link = nullptr;
    dev_set_name(&dev->dev, "%02x:%02x.%02x", dev->protocol->number, card->number, dev->number);
    spin_lock(&pnp_lock);
    dev->card = card;
    list_add_tail(&dev->card_list, &card->devices);
    spin_unlock(&pnp_lock);
    return 0;
}

void pnp_remove_card_device(struct pnp_dev *dev)
{
    spin_lock(&pnp_lock);
    dev->card = nullptr;
    list_del(&dev->card_list);
    spin_unlock(&pnp_lock);
    __pnp_remove_device(dev);
}

static int __init pnp_init(void)
{
    return bus_register(&pnp_bus_type);
}
subsys_initcall(pnp_init);
