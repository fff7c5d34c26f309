// The pin-control core: registered controllers and their pins, the global
// map tables, consumer handles with their states, GPIO ranges and the
// debugfs view.  There is no multiplexing or configuration back end here:
// settings of those types are built and counted as applied, and no
// controller operation is called for them.
//
// Lock order: pinctrl_list_mutex, then pinctrl_maps_mutex, then
// pinctrldev_list_mutex, then a controller's mutex.  A handle is built
// without pinctrl_list_mutex held and published under it, so that the
// controller paths that drop handles never nest it inside the others.
#include <tovix/bug.h>
#include <tovix/debugfs.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/fs.h>
#include <tovix/gpio/consumer.h>
#include <tovix/gpio/driver.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/pinctrl/devinfo.h>
#include <tovix/printk.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "core.h"

extern "C" {
DEFINE_MUTEX(pinctrldev_list_mutex);
LIST_HEAD(pinctrldev_list);
DEFINE_MUTEX(pinctrl_list_mutex);
LIST_HEAD(pinctrl_list);
DEFINE_MUTEX(pinctrl_maps_mutex);
LIST_HEAD(pinctrl_maps);
bool pinctrl_dummy_state;
}

namespace {

struct dentry *debugfs_root;

const char *map_type_name(unsigned type)
{
    static constexpr const char *names[] = {"INVALID", "DUMMY_STATE", "MUX_GROUP", "CONFIGS_PIN",
                                            "CONFIGS_GROUP"};
    return type < sizeof(names) / sizeof(names[0]) ? names[type] : "UNKNOWN";
}

// Caller holds pinctrldev_list_mutex.
struct pinctrl_dev *find_pinctrl_locked(const char *devname)
{
    struct pinctrl_dev *pctldev;
    list_for_each_entry(pctldev, &pinctrldev_list, node)
    {
        if (!strcmp(dev_name(pctldev->dev), devname))
            return pctldev;
    }
    return nullptr;
}

// ---- pins

void pinctrl_free_pindescs(struct pinctrl_dev *pctldev, const struct pinctrl_pin_desc *pins, unsigned num_pins)
{
    for (unsigned i = 0; i < num_pins; i++) {
        auto *pindesc = static_cast<struct pin_desc *>(radix_tree_lookup(&pctldev->pin_desc_tree, pins[i].number));
        if (!pindesc)
            continue; // a duplicate number: its first holder is gone already
        radix_tree_delete(&pctldev->pin_desc_tree, pins[i].number);
        if (pindesc->dynamic_name)
            kfree(pindesc->name);
        kfree(pindesc);
    }
}

int pinctrl_register_one_pin(struct pinctrl_dev *pctldev, unsigned number, const char *name)
{
    if (radix_tree_lookup(&pctldev->pin_desc_tree, number)) {
        pr_err("pinctrl core: pin %d already registered on %s\n", number, pctldev->desc->name);
        return -EINVAL;
    }
    auto *pindesc = static_cast<struct pin_desc *>(kzalloc(sizeof(struct pin_desc), GFP_KERNEL_CTX));
    if (!pindesc) {
        dev_err(pctldev->dev, "failed to alloc struct pin_desc\n");
        return -ENOMEM;
    }
    pindesc->pctldev = pctldev;
    if (name) {
        pindesc->name = name;
    } else {
        pindesc->name = kasprintf(GFP_KERNEL_CTX, "PIN%u", number);
        if (!pindesc->name) {
            kfree(pindesc);
            return -ENOMEM;
        }
        pindesc->dynamic_name = true;
    }
    int ret = radix_tree_insert(&pctldev->pin_desc_tree, number, pindesc);
    if (ret) {
        if (pindesc->dynamic_name)
            kfree(pindesc->name);
        kfree(pindesc);
    }
    return ret;
}

// ---- handles

struct pinctrl_state *find_state(struct pinctrl *p, const char *name)
{
    struct pinctrl_state *state;
    list_for_each_entry(state, &p->states, node)
    {
        if (!strcmp(state->name, name))
            return state;
    }
    return nullptr;
}

struct pinctrl_state *create_state(struct pinctrl *p, const char *name)
{
    auto *state = static_cast<struct pinctrl_state *>(kzalloc(sizeof(struct pinctrl_state), GFP_KERNEL_CTX));
    if (!state) {
        dev_err(p->dev, "failed to alloc struct pinctrl_state\n");
        return static_cast<struct pinctrl_state *>(ERR_PTR(-ENOMEM));
    }
    state->name = name;
    INIT_LIST_HEAD(&state->settings);
    list_add_tail(&state->node, &p->states);
    return state;
}

// Caller holds pinctrl_maps_mutex.
int add_setting(struct pinctrl *p, const struct pinctrl_map *map)
{
    struct pinctrl_state *state = find_state(p, map->name);
    if (!state)
        state = create_state(p, map->name);
    if (IS_ERR(state))
        return PTR_ERR(state);

    if (map->type == PIN_MAP_TYPE_DUMMY_STATE)
        return 0;

    auto *setting = static_cast<struct pinctrl_setting *>(kzalloc(sizeof(struct pinctrl_setting), GFP_KERNEL_CTX));
    if (!setting) {
        dev_err(p->dev, "failed to alloc struct pinctrl_setting\n");
        return -ENOMEM;
    }
    setting->type = map->type;
    {
        mutex_guard g(pinctrldev_list_mutex);
        setting->pctldev = find_pinctrl_locked(map->ctrl_dev_name);
    }
    if (!setting->pctldev) {
        kfree(setting);
        // A controller's own hog map naming a controller that is not
        // there can never be satisfied by waiting.
        if (!strcmp(map->ctrl_dev_name, map->dev_name))
            return -ENODEV;
        dev_info(p->dev, "unknown pinctrl device %s in map entry, deferring probe", map->ctrl_dev_name);
        return -EPROBE_DEFER;
    }
    setting->dev_name = map->dev_name;

    switch (map->type) {
    case PIN_MAP_TYPE_MUX_GROUP:
    case PIN_MAP_TYPE_CONFIGS_PIN:
    case PIN_MAP_TYPE_CONFIGS_GROUP:
        break;
    default:
        kfree(setting);
        return -EINVAL;
    }
    list_add_tail(&setting->node, &state->settings);
    return 0;
}

void pinctrl_free_handle(struct pinctrl *p)
{
    struct pinctrl_state *state, *n1;
    struct pinctrl_setting *setting, *n2;
    list_for_each_entry_safe(state, n1, &p->states, node)
    {
        list_for_each_entry_safe(setting, n2, &state->settings, node)
        {
            list_del(&setting->node);
            kfree(setting);
        }
        list_del(&state->node);
        kfree(state);
    }
    kfree(p);
}

// Caller holds pinctrl_list_mutex.
struct pinctrl *find_pinctrl_handle(struct device *dev)
{
    struct pinctrl *p;
    list_for_each_entry(p, &pinctrl_list, node)
    {
        if (p->dev == dev)
            return p;
    }
    return nullptr;
}

struct pinctrl *create_pinctrl(struct device *dev)
{
    auto *p = static_cast<struct pinctrl *>(kzalloc(sizeof(struct pinctrl), GFP_KERNEL_CTX));
    if (!p) {
        dev_err(dev, "failed to alloc struct pinctrl\n");
        return static_cast<struct pinctrl *>(ERR_PTR(-ENOMEM));
    }
    p->dev = dev;
    INIT_LIST_HEAD(&p->states);
    INIT_LIST_HEAD(&p->dt_maps);

    const char *devname = dev_name(dev);
    int ret = 0;
    {
        mutex_guard g(pinctrl_maps_mutex);
        struct pinctrl_maps *maps_node;
        list_for_each_entry(maps_node, &pinctrl_maps, node)
        {
            for (unsigned i = 0; i < maps_node->num_maps && !ret; i++) {
                const struct pinctrl_map *map = &maps_node->maps[i];
                if (strcmp(map->dev_name, devname))
                    continue;
                // The first failure decides: a handle missing an entry's
                // setting must never be handed out as complete.
                ret = add_setting(p, map);
            }
            if (ret)
                break;
        }
    }
    if (ret < 0) {
        pinctrl_free_handle(p);
        return static_cast<struct pinctrl *>(ERR_PTR(ret));
    }
    p->users = 1;
    return p;
}

void devm_pinctrl_release(struct device *dev, void *res)
{
    (void)dev;
    pinctrl_put(*static_cast<struct pinctrl **>(res));
}

int devm_pinctrl_match(struct device *dev, void *res, void *data)
{
    (void)dev;
    return *static_cast<struct pinctrl **>(res) == data;
}

// ---- debugfs

int open_with(struct file *file, struct inode *inode, int (*show)(struct seq_file *, void *))
{
    return single_open(file, show, inode->i_private);
}

int devices_open(struct inode *inode, struct file *file) { return open_with(file, inode, pinctrl_devices_show); }
int maps_open(struct inode *inode, struct file *file) { return open_with(file, inode, pinctrl_maps_show); }
int handles_open(struct inode *inode, struct file *file) { return open_with(file, inode, pinctrl_show); }
int pins_open(struct inode *inode, struct file *file) { return open_with(file, inode, pinctrl_pins_show); }
int groups_open(struct inode *inode, struct file *file) { return open_with(file, inode, pinctrl_groups_show); }
int ranges_open(struct inode *inode, struct file *file) { return open_with(file, inode, pinctrl_gpioranges_show); }

constexpr struct file_operations make_fops(int (*open)(struct inode *, struct file *))
{
    struct file_operations f = {};
    f.open = open;
    f.read = seq_read;
    f.llseek = seq_lseek;
    f.release = single_release;
    return f;
}

constinit const struct file_operations pinctrl_devices_ops = make_fops(devices_open);
constinit const struct file_operations pinctrl_maps_ops = make_fops(maps_open);
constinit const struct file_operations pinctrl_ops_fops = make_fops(handles_open);
constinit const struct file_operations pinctrl_pins_ops = make_fops(pins_open);
constinit const struct file_operations pinctrl_groups_ops = make_fops(groups_open);
constinit const struct file_operations pinctrl_gpioranges_ops = make_fops(ranges_open);

void pinctrl_init_device_debugfs(struct pinctrl_dev *pctldev)
{
    if (!debugfs_root)
        return;
    struct dentry *root = debugfs_create_dir(dev_name(pctldev->dev), debugfs_root);
    if (IS_ERR_OR_NULL(root)) {
        pr_warn("pinctrl core: failed to create debugfs directory for %s\n", dev_name(pctldev->dev));
        pctldev->device_root = nullptr;
        return;
    }
    pctldev->device_root = root;
    debugfs_create_file("pins", 0444, root, pctldev, &pinctrl_pins_ops);
    debugfs_create_file("pingroups", 0444, root, pctldev, &pinctrl_groups_ops);
    debugfs_create_file("gpio-ranges", 0444, root, pctldev, &pinctrl_gpioranges_ops);
}

} // namespace

extern "C" {

// ---- controllers

const char *pinctrl_dev_get_name(struct pinctrl_dev *pctldev) { return pctldev->desc->name; }
EXPORT_SYMBOL_GPL(pinctrl_dev_get_name);

const char *pinctrl_dev_get_devname(struct pinctrl_dev *pctldev) { return dev_name(pctldev->dev); }
EXPORT_SYMBOL_GPL(pinctrl_dev_get_devname);

void *pinctrl_dev_get_drvdata(struct pinctrl_dev *pctldev) { return pctldev->driver_data; }
EXPORT_SYMBOL_GPL(pinctrl_dev_get_drvdata);

struct pinctrl_dev *get_pinctrl_dev_from_devname(const char *devname)
{
    if (!devname)
        return nullptr;
    mutex_guard g(pinctrldev_list_mutex);
    return find_pinctrl_locked(devname);
}

struct pinctrl_dev *get_pinctrl_dev_from_of_node(struct device_node *np)
{
    mutex_guard g(pinctrldev_list_mutex);
    struct pinctrl_dev *pctldev;
    list_for_each_entry(pctldev, &pinctrldev_list, node)
    {
        if (np && pctldev->dev->of_node == np)
            return pctldev;
    }
    return nullptr;
}

struct pin_desc *pin_desc_get(struct pinctrl_dev *pctldev, unsigned int pin)
{
    return static_cast<struct pin_desc *>(radix_tree_lookup(&pctldev->pin_desc_tree, pin));
}

int pin_get_from_name(struct pinctrl_dev *pctldev, const char *name)
{
    for (unsigned i = 0; i < pctldev->desc->npins; i++) {
        unsigned pin = pctldev->desc->pins[i].number;
        struct pin_desc *desc = pin_desc_get(pctldev, pin);
        if (desc && desc->name && !strcmp(name, desc->name))
            return pin;
    }
    return -EINVAL;
}

const char *pin_get_name(struct pinctrl_dev *pctldev, const unsigned pin)
{
    struct pin_desc *desc = pin_desc_get(pctldev, pin);
    if (!desc) {
        dev_err(pctldev->dev, "failed to get pin(%d) name\n", pin);
        return nullptr;
    }
    return desc->name;
}
EXPORT_SYMBOL_GPL(pin_get_name);

bool pin_is_valid(struct pinctrl_dev *pctldev, int pin)
{
    if (pin < 0)
        return false;
    mutex_guard g(pctldev->mutex);
    return pin_desc_get(pctldev, pin) != nullptr;
}
EXPORT_SYMBOL_GPL(pin_is_valid);

int pinctrl_get_group_selector(struct pinctrl_dev *pctldev, const char *pin_group)
{
    const struct pinctrl_ops *pctlops = pctldev->desc->pctlops;
    unsigned ngroups = pctlops->get_groups_count(pctldev);
    for (unsigned selector = 0; selector < ngroups; selector++) {
        const char *gname = pctlops->get_group_name(pctldev, selector);
        if (gname && !strcmp(gname, pin_group))
            return selector;
    }
    dev_err(pctldev->dev, "does not have pin group %s\n", pin_group);
    return -EINVAL;
}

int pinctrl_get_group_pins(struct pinctrl_dev *pctldev, const char *pin_group, const unsigned **pins,
                           unsigned *num_pins)
{
    const struct pinctrl_ops *pctlops = pctldev->desc->pctlops;
    if (!pctlops->get_group_pins)
        return -EINVAL;
    int gs = pinctrl_get_group_selector(pctldev, pin_group);
    if (gs < 0)
        return gs;
    return pctlops->get_group_pins(pctldev, gs, pins, num_pins);
}
EXPORT_SYMBOL_GPL(pinctrl_get_group_pins);

struct pinctrl_dev *pinctrl_register(struct pinctrl_desc *pctldesc, struct device *dev, void *driver_data)
{
    if (!pctldesc || !pctldesc->name)
        return nullptr;

    auto *pctldev = static_cast<struct pinctrl_dev *>(kzalloc(sizeof(struct pinctrl_dev), GFP_KERNEL_CTX));
    if (!pctldev) {
        dev_err(dev, "failed to alloc struct pinctrl_dev\n");
        return nullptr;
    }
    pctldev->owner = pctldesc->owner;
    pctldev->desc = pctldesc;
    pctldev->driver_data = driver_data;
    pctldev->pin_desc_tree = RADIX_TREE_INIT(GFP_KERNEL_CTX);
    INIT_LIST_HEAD(&pctldev->gpio_ranges);
    INIT_LIST_HEAD(&pctldev->node);
    pctldev->dev = dev;
    mutex_init(&pctldev->mutex);

    const struct pinctrl_ops *ops = pctldesc->pctlops;
    if (!ops || !ops->get_groups_count || !ops->get_group_name || (ops->dt_node_to_map && !ops->dt_free_map)) {
        dev_err(dev, "pinctrl ops lacks necessary functions\n");
        kfree(pctldev);
        return nullptr;
    }

    for (unsigned i = 0; i < pctldesc->npins; i++) {
        if (pinctrl_register_one_pin(pctldev, pctldesc->pins[i].number, pctldesc->pins[i].name)) {
            dev_err(dev, "error during pin registration\n");
            pinctrl_free_pindescs(pctldev, pctldesc->pins, pctldesc->npins);
            kfree(pctldev);
            return nullptr;
        }
    }

    {
        mutex_guard g(pinctrldev_list_mutex);
        list_add_tail(&pctldev->node, &pinctrldev_list);
    }

    struct pinctrl *p = pinctrl_get(pctldev->dev);
    if (!IS_ERR(p)) {
        pctldev->p = p;
        pctldev->hog_default = pinctrl_lookup_state(p, PINCTRL_STATE_DEFAULT);
        if (IS_ERR(pctldev->hog_default)) {
            dev_dbg(dev, "failed to lookup the default state\n");
        } else if (pinctrl_select_state(p, pctldev->hog_default)) {
            dev_err(dev, "failed to select default state\n");
        }
        pctldev->hog_sleep = pinctrl_lookup_state(p, PINCTRL_STATE_SLEEP);
        if (IS_ERR(pctldev->hog_sleep))
            dev_dbg(dev, "failed to lookup the sleep state\n");
    } else {
        pctldev->hog_default = static_cast<struct pinctrl_state *>(ERR_PTR(-ENODEV));
        pctldev->hog_sleep = static_cast<struct pinctrl_state *>(ERR_PTR(-ENODEV));
    }

    pinctrl_init_device_debugfs(pctldev);
    return pctldev;
}
EXPORT_SYMBOL_GPL(pinctrl_register);

void pinctrl_unregister(struct pinctrl_dev *pctldev)
{
    if (!pctldev)
        return;

    // The controller's own handle goes first, outside the list locks (the
    // handle list is taken before them everywhere else).
    debugfs_remove_recursive(pctldev->device_root);
    pctldev->device_root = nullptr;
    if (!IS_ERR_OR_NULL(pctldev->p))
        pinctrl_put(pctldev->p);
    pctldev->p = nullptr;

    mutex_lock(&pinctrldev_list_mutex);
    mutex_lock(&pctldev->mutex);
    list_del(&pctldev->node);
    pinctrl_free_pindescs(pctldev, pctldev->desc->pins, pctldev->desc->npins);
    struct pinctrl_gpio_range *range, *n;
    list_for_each_entry_safe(range, n, &pctldev->gpio_ranges, node) list_del(&range->node);
    mutex_unlock(&pctldev->mutex);
    mutex_unlock(&pinctrldev_list_mutex);
    kfree(pctldev);
}
EXPORT_SYMBOL_GPL(pinctrl_unregister);

int pinctrl_force_sleep(struct pinctrl_dev *pctldev)
{
    if (!IS_ERR_OR_NULL(pctldev->p) && !IS_ERR(pctldev->hog_sleep))
        return pinctrl_select_state(pctldev->p, pctldev->hog_sleep);
    return 0;
}
EXPORT_SYMBOL_GPL(pinctrl_force_sleep);

int pinctrl_force_default(struct pinctrl_dev *pctldev)
{
    if (!IS_ERR_OR_NULL(pctldev->p) && !IS_ERR(pctldev->hog_default))
        return pinctrl_select_state(pctldev->p, pctldev->hog_default);
    return 0;
}
EXPORT_SYMBOL_GPL(pinctrl_force_default);

// ---- GPIO ranges

void pinctrl_add_gpio_range(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range)
{
    mutex_guard g(pctldev->mutex);
    list_add_tail(&range->node, &pctldev->gpio_ranges);
}
EXPORT_SYMBOL_GPL(pinctrl_add_gpio_range);

void pinctrl_add_gpio_ranges(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *ranges, unsigned nranges)
{
    for (unsigned i = 0; i < nranges; i++)
        pinctrl_add_gpio_range(pctldev, &ranges[i]);
}
EXPORT_SYMBOL_GPL(pinctrl_add_gpio_ranges);

void pinctrl_remove_gpio_range(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range)
{
    mutex_guard g(pctldev->mutex);
    list_del(&range->node);
}
EXPORT_SYMBOL_GPL(pinctrl_remove_gpio_range);

struct pinctrl_dev *pinctrl_find_and_add_gpio_range(const char *devname, struct pinctrl_gpio_range *range)
{
    struct pinctrl_dev *pctldev = get_pinctrl_dev_from_devname(devname);
    // The controller may simply not be there yet.
    if (!pctldev)
        return static_cast<struct pinctrl_dev *>(ERR_PTR(-EPROBE_DEFER));
    pinctrl_add_gpio_range(pctldev, range);
    return pctldev;
}
EXPORT_SYMBOL_GPL(pinctrl_find_and_add_gpio_range);

struct pinctrl_gpio_range *pinctrl_find_gpio_range_from_pin(struct pinctrl_dev *pctldev, unsigned int pin)
{
    mutex_guard g(pctldev->mutex);
    struct pinctrl_gpio_range *range;
    list_for_each_entry(range, &pctldev->gpio_ranges, node)
    {
        if (range->pins) {
            for (unsigned a = 0; a < range->npins; a++) {
                if (range->pins[a] == pin)
                    return range;
            }
        } else if (pin >= range->pin_base && pin < range->pin_base + range->npins) {
            return range;
        }
    }
    return nullptr;
}
EXPORT_SYMBOL_GPL(pinctrl_find_gpio_range_from_pin);

struct pinctrl_gpio_range *pinctrl_get_device_gpio_range(unsigned gpio, struct pinctrl_dev **outdev)
{
    mutex_guard g(pinctrldev_list_mutex);
    struct pinctrl_dev *pctldev;
    list_for_each_entry(pctldev, &pinctrldev_list, node)
    {
        mutex_guard gc(pctldev->mutex);
        struct pinctrl_gpio_range *range;
        list_for_each_entry(range, &pctldev->gpio_ranges, node)
        {
            if (gpio >= range->base && gpio < range->base + range->npins) {
                if (outdev)
                    *outdev = pctldev;
                return range;
            }
        }
    }
    return static_cast<struct pinctrl_gpio_range *>(ERR_PTR(-EPROBE_DEFER));
}

int pinctrl_request_gpio(unsigned gpio)
{
    struct pinctrl_dev *pctldev = nullptr;
    struct pinctrl_gpio_range *range = pinctrl_get_device_gpio_range(gpio, &pctldev);
    if (!IS_ERR(range)) {
        // No multiplexing back end: the request is only serialised.
        mutex_lock(&pctldev->mutex);
        mutex_unlock(&pctldev->mutex);
        return 0;
    }

    // A chip some controller covers is handled even where this one line
    // is not mapped.
    struct gpio_chip *chip = gpiod_to_chip(gpio_to_desc(gpio));
    if (!chip)
        return -EPROBE_DEFER;
    unsigned first = chip->base, last = chip->base + chip->ngpio; // [first, last)
    mutex_guard g(pinctrldev_list_mutex);
    list_for_each_entry(pctldev, &pinctrldev_list, node)
    {
        mutex_guard gc(pctldev->mutex);
        list_for_each_entry(range, &pctldev->gpio_ranges, node)
        {
            if (range->base < last && range->base + range->npins > first)
                return 0;
        }
    }
    return -EPROBE_DEFER;
}
EXPORT_SYMBOL_GPL(pinctrl_request_gpio);

void pinctrl_free_gpio(unsigned gpio)
{
    struct pinctrl_dev *pctldev = nullptr;
    struct pinctrl_gpio_range *range = pinctrl_get_device_gpio_range(gpio, &pctldev);
    if (IS_ERR(range))
        return;
    mutex_lock(&pctldev->mutex);
    mutex_unlock(&pctldev->mutex);
}
EXPORT_SYMBOL_GPL(pinctrl_free_gpio);

static int pinctrl_gpio_direction(unsigned gpio)
{
    struct pinctrl_dev *pctldev = nullptr;
    struct pinctrl_gpio_range *range = pinctrl_get_device_gpio_range(gpio, &pctldev);
    if (IS_ERR(range))
        return PTR_ERR(range);
    mutex_lock(&pctldev->mutex);
    mutex_unlock(&pctldev->mutex);
    return 0;
}

int pinctrl_gpio_direction_input(unsigned gpio) { return pinctrl_gpio_direction(gpio); }
EXPORT_SYMBOL_GPL(pinctrl_gpio_direction_input);

int pinctrl_gpio_direction_output(unsigned gpio) { return pinctrl_gpio_direction(gpio); }
EXPORT_SYMBOL_GPL(pinctrl_gpio_direction_output);

// ---- maps

int pinctrl_register_map(const struct pinctrl_map *maps, unsigned num_maps, bool dup, bool locked)
{
    for (unsigned i = 0; i < num_maps; i++) {
        if (!maps[i].dev_name) {
            pr_err("pinctrl core: failed to register map %s (%d): no device given\n", maps[i].name, i);
            return -EINVAL;
        }
        if (!maps[i].name) {
            pr_err("pinctrl core: failed to register map %d: no map name given\n", i);
            return -EINVAL;
        }
        if (maps[i].type != PIN_MAP_TYPE_DUMMY_STATE && !maps[i].ctrl_dev_name) {
            pr_err("pinctrl core: failed to register map %s (%d): no pin control device given\n", maps[i].name,
                   i);
            return -EINVAL;
        }
        switch (maps[i].type) {
        case PIN_MAP_TYPE_DUMMY_STATE:
        case PIN_MAP_TYPE_MUX_GROUP:
        case PIN_MAP_TYPE_CONFIGS_PIN:
        case PIN_MAP_TYPE_CONFIGS_GROUP:
            break;
        default:
            pr_err("pinctrl core: failed to register map %s (%d): invalid type given\n", maps[i].name, i);
            return -EINVAL;
        }
    }

    auto *maps_node = static_cast<struct pinctrl_maps *>(kzalloc(sizeof(struct pinctrl_maps), GFP_KERNEL_CTX));
    if (!maps_node) {
        pr_err("pinctrl core: failed to alloc struct pinctrl_maps\n");
        return -ENOMEM;
    }
    maps_node->num_maps = num_maps;
    if (dup && num_maps) {
        maps_node->maps =
            static_cast<const struct pinctrl_map *>(kmemdup(maps, sizeof(*maps) * num_maps, GFP_KERNEL_CTX));
        if (!maps_node->maps) {
            pr_err("pinctrl core: failed to duplicate mapping table\n");
            kfree(maps_node);
            return -ENOMEM;
        }
    } else {
        maps_node->maps = maps;
    }
    if (!locked)
        mutex_lock(&pinctrl_maps_mutex);
    list_add_tail(&maps_node->node, &pinctrl_maps);
    if (!locked)
        mutex_unlock(&pinctrl_maps_mutex);
    return 0;
}
EXPORT_SYMBOL_GPL(pinctrl_register_map);

int pinctrl_register_mappings(const struct pinctrl_map *maps, unsigned num_maps)
{
    return pinctrl_register_map(maps, num_maps, true, false);
}
EXPORT_SYMBOL_GPL(pinctrl_register_mappings);

void pinctrl_unregister_map(const struct pinctrl_map *map)
{
    mutex_guard g(pinctrl_maps_mutex);
    struct pinctrl_maps *maps_node;
    list_for_each_entry(maps_node, &pinctrl_maps, node)
    {
        if (maps_node->maps == map) {
            list_del(&maps_node->node);
            kfree(maps_node);
            return;
        }
    }
}
EXPORT_SYMBOL_GPL(pinctrl_unregister_map);

void pinctrl_provide_dummies(void) { pinctrl_dummy_state = true; }
EXPORT_SYMBOL_GPL(pinctrl_provide_dummies);

// ---- consumers

struct pinctrl *pinctrl_get(struct device *dev)
{
    if (WARN_ON(!dev))
        return static_cast<struct pinctrl *>(ERR_PTR(-EINVAL));

    {
        mutex_guard g(pinctrl_list_mutex);
        struct pinctrl *p = find_pinctrl_handle(dev);
        if (p) {
            p->users++;
            return p;
        }
    }

    struct pinctrl *p = create_pinctrl(dev);
    if (IS_ERR(p))
        return p;

    // Another caller may have built the device's handle meanwhile: one
    // handle per device.
    mutex_guard g(pinctrl_list_mutex);
    struct pinctrl *other = find_pinctrl_handle(dev);
    if (other) {
        other->users++;
        pinctrl_free_handle(p);
        return other;
    }
    list_add_tail(&p->node, &pinctrl_list);
    return p;
}
EXPORT_SYMBOL_GPL(pinctrl_get);

void pinctrl_put(struct pinctrl *p)
{
    if (IS_ERR_OR_NULL(p))
        return;
    mutex_guard g(pinctrl_list_mutex);
    if (--p->users)
        return;
    list_del(&p->node);
    pinctrl_free_handle(p);
}
EXPORT_SYMBOL_GPL(pinctrl_put);

struct pinctrl *devm_pinctrl_get(struct device *dev)
{
    auto **ptr = static_cast<struct pinctrl **>(devres_alloc(devm_pinctrl_release, sizeof(struct pinctrl *), GFP_KERNEL_CTX));
    if (!ptr)
        return static_cast<struct pinctrl *>(ERR_PTR(-ENOMEM));
    struct pinctrl *p = pinctrl_get(dev);
    if (!IS_ERR(p)) {
        *ptr = p;
        devres_add(dev, ptr);
    } else {
        devres_free(ptr);
    }
    return p;
}
EXPORT_SYMBOL_GPL(devm_pinctrl_get);

void devm_pinctrl_put(struct pinctrl *p)
{
    WARN_ON(devres_release(p->dev, devm_pinctrl_release, devm_pinctrl_match, p));
}
EXPORT_SYMBOL_GPL(devm_pinctrl_put);

struct pinctrl_state *pinctrl_lookup_state(struct pinctrl *p, const char *name)
{
    struct pinctrl_state *state = find_state(p, name);
    if (!state) {
        if (pinctrl_dummy_state) {
            dev_dbg(p->dev, "using pinctrl dummy state (%s)\n", name);
            state = create_state(p, name);
        } else {
            state = static_cast<struct pinctrl_state *>(ERR_PTR(-ENODEV));
        }
    }
    return state;
}
EXPORT_SYMBOL_GPL(pinctrl_lookup_state);

int pinctrl_select_state(struct pinctrl *p, struct pinctrl_state *state)
{
    if (p->state == state)
        return 0;

    struct pinctrl_state *old_state = p->state;
    p->state = nullptr;

    struct pinctrl_setting *setting;
    list_for_each_entry(setting, &state->settings, node)
    {
        switch (setting->type) {
        case PIN_MAP_TYPE_MUX_GROUP:
        case PIN_MAP_TYPE_CONFIGS_PIN:
        case PIN_MAP_TYPE_CONFIGS_GROUP:
            break; // nothing to program here
        default:
            dev_err(p->dev, "Error applying setting, reverse things back\n");
            if (old_state)
                pinctrl_select_state(p, old_state);
            return -EINVAL;
        }
    }
    p->state = state;
    return 0;
}
EXPORT_SYMBOL_GPL(pinctrl_select_state);

static int pinctrl_pm_select_state(struct device *dev, struct pinctrl_state *state)
{
    struct dev_pin_info *pins = dev->pins;
    if (!pins || IS_ERR_OR_NULL(state))
        return 0;
    int ret = pinctrl_select_state(pins->p, state);
    if (ret)
        dev_err(dev, "failed to activate pinctrl state %s\n", state->name);
    return ret;
}

int pinctrl_pm_select_default_state(struct device *dev)
{
    if (!dev->pins)
        return 0;
    return pinctrl_pm_select_state(dev, dev->pins->default_state);
}
EXPORT_SYMBOL_GPL(pinctrl_pm_select_default_state);

int pinctrl_pm_select_sleep_state(struct device *dev)
{
    if (!dev->pins)
        return 0;
    return pinctrl_pm_select_state(dev, dev->pins->sleep_state);
}
EXPORT_SYMBOL_GPL(pinctrl_pm_select_sleep_state);

int pinctrl_pm_select_idle_state(struct device *dev)
{
    if (!dev->pins)
        return 0;
    return pinctrl_pm_select_state(dev, dev->pins->idle_state);
}
EXPORT_SYMBOL_GPL(pinctrl_pm_select_idle_state);

// ---- debugfs contents

int pinctrl_devices_show(struct seq_file *s, void *what)
{
    (void)what;
    seq_puts(s, "name [pinmux] [pinconf]\n");
    mutex_guard g(pinctrldev_list_mutex);
    struct pinctrl_dev *pctldev;
    list_for_each_entry(pctldev, &pinctrldev_list, node)
    {
        seq_printf(s, "%s ", pctldev->desc->name);
        seq_puts(s, pctldev->desc->pmxops ? "yes " : "no ");
        seq_puts(s, pctldev->desc->confops ? "yes" : "no");
        seq_puts(s, "\n");
    }
    return 0;
}

int pinctrl_maps_show(struct seq_file *s, void *what)
{
    (void)what;
    seq_puts(s, "Pinctrl maps:\n");
    mutex_guard g(pinctrl_maps_mutex);
    struct pinctrl_maps *maps_node;
    list_for_each_entry(maps_node, &pinctrl_maps, node)
    {
        for (unsigned i = 0; i < maps_node->num_maps; i++) {
            const struct pinctrl_map *map = &maps_node->maps[i];
            seq_printf(s, "device %s\nstate %s\ntype %s (%d)\n", map->dev_name, map->name,
                       map_type_name(map->type), map->type);
            if (map->type != PIN_MAP_TYPE_DUMMY_STATE)
                seq_printf(s, "controlling device %s\n", map->ctrl_dev_name);
            seq_puts(s, "\n");
        }
    }
    return 0;
}

int pinctrl_show(struct seq_file *s, void *what)
{
    (void)what;
    seq_puts(s, "Requested pin control handlers their pinmux maps:\n");
    mutex_guard g(pinctrl_list_mutex);
    struct pinctrl *p;
    list_for_each_entry(p, &pinctrl_list, node)
    {
        seq_printf(s, "device: %s current state: %s\n", dev_name(p->dev), p->state ? p->state->name : "none");
        struct pinctrl_state *state;
        list_for_each_entry(state, &p->states, node)
        {
            seq_printf(s, "  state: %s\n", state->name);
            struct pinctrl_setting *setting;
            list_for_each_entry(setting, &state->settings, node)
            {
                seq_printf(s, "    type: %s controller %s ", map_type_name(setting->type),
                           pinctrl_dev_get_name(setting->pctldev));
            }
        }
    }
    return 0;
}

int pinctrl_pins_show(struct seq_file *s, void *what)
{
    (void)what;
    auto *pctldev = static_cast<struct pinctrl_dev *>(s->private_data);
    const struct pinctrl_ops *ops = pctldev->desc->pctlops;
    seq_printf(s, "registered pins: %d\n", pctldev->desc->npins);
    mutex_guard g(pctldev->mutex);
    for (unsigned i = 0; i < pctldev->desc->npins; i++) {
        unsigned pin = pctldev->desc->pins[i].number;
        struct pin_desc *desc = pin_desc_get(pctldev, pin);
        if (!desc)
            continue;
        seq_printf(s, "pin %d (%s) ", pin, desc->name ? desc->name : "unnamed");
        if (ops->pin_dbg_show)
            ops->pin_dbg_show(pctldev, s, pin);
        seq_puts(s, "\n");
    }
    return 0;
}

int pinctrl_groups_show(struct seq_file *s, void *what)
{
    (void)what;
    auto *pctldev = static_cast<struct pinctrl_dev *>(s->private_data);
    const struct pinctrl_ops *ops = pctldev->desc->pctlops;
    mutex_guard g(pctldev->mutex);
    unsigned ngroups = ops->get_groups_count(pctldev);
    seq_puts(s, "registered pin groups:\n");
    for (unsigned selector = 0; selector < ngroups; selector++) {
        const unsigned *pins = nullptr;
        unsigned num_pins = 0;
        const char *gname = ops->get_group_name(pctldev, selector);
        int ret = ops->get_group_pins ? ops->get_group_pins(pctldev, selector, &pins, &num_pins) : -EINVAL;
        if (ret) {
            seq_printf(s, "%s [ERROR GETTING PINS]\n", gname);
            continue;
        }
        seq_printf(s, "group: %s\n", gname);
        for (unsigned i = 0; i < num_pins; i++) {
            struct pin_desc *desc = pin_desc_get(pctldev, pins[i]);
            const char *pname = desc ? desc->name : nullptr;
            if (WARN_ON(!pname))
                return -EINVAL;
            seq_printf(s, "pin %d (%s)\n", pins[i], pname);
        }
        seq_puts(s, "\n");
    }
    return 0;
}

int pinctrl_gpioranges_show(struct seq_file *s, void *what)
{
    (void)what;
    auto *pctldev = static_cast<struct pinctrl_dev *>(s->private_data);
    seq_puts(s, "GPIO ranges handled:\n");
    mutex_guard g(pctldev->mutex);
    struct pinctrl_gpio_range *range;
    list_for_each_entry(range, &pctldev->gpio_ranges, node)
    {
        if (range->pins) {
            seq_printf(s, "%u: %s GPIOS [%u - %u] PINS {", range->id, range->name, range->base,
                       range->base + range->npins - 1);
            // An empty pin list shows as empty braces.
            for (unsigned a = 0; a < range->npins; a++)
                seq_printf(s, a + 1 < range->npins ? "%u, " : "%u", range->pins[a]);
            seq_puts(s, "}\n");
        } else {
            seq_printf(s, "%u: %s GPIOS [%u - %u] PINS [%u - %u]\n", range->id, range->name, range->base,
                       range->base + range->npins - 1, range->pin_base, range->pin_base + range->npins - 1);
        }
    }
    return 0;
}

} // extern "C"

namespace {

int pinctrl_init(void)
{
    pr_info("pinctrl core: initialized pinctrl subsystem\n");
    debugfs_root = debugfs_create_dir("pinctrl", nullptr);
    if (IS_ERR_OR_NULL(debugfs_root)) {
        pr_warn("pinctrl core: failed to create debugfs directory\n");
        debugfs_root = nullptr;
        return 0;
    }
    debugfs_create_file("pinctrl-devices", 0444, debugfs_root, nullptr, &pinctrl_devices_ops);
    debugfs_create_file("pinctrl-maps", 0444, debugfs_root, nullptr, &pinctrl_maps_ops);
    debugfs_create_file("pinctrl-handles", 0444, debugfs_root, nullptr, &pinctrl_ops_fops);
    return 0;
}

} // namespace

// After debugfs exists (its own level runs at the end of the core level).
postcore_initcall(pinctrl_init);
