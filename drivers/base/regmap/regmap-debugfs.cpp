// The debugfs view of register maps: one directory per map under
// "regmap", made when the map is attached to its device.  Maps made before
// the root exists (initcall level 2) are queued and get their directory
// then; a queued map destroyed first leaves the queue.  The file texts are
// made in regmap-debugfs-text.cpp.
#include "internal.h"

#include <tovix/debugfs.h>
#include <tovix/device.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/printk.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

struct regmap_debugfs_node {
    struct regmap *map;
    const char *name;
    struct list_head link;
};

struct dentry *regmap_debugfs_root;
LIST_HEAD(regmap_debugfs_early_list);
DEFINE_MUTEX(regmap_debugfs_early_lock);

struct regmap *file_map(struct file *file) { return (struct regmap *)file->private_data; }

ssize_t regmap_name_read_file(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
    struct regmap *map = file_map(file);
    // A map without a device, or whose device has no driver, names none.
    const char *name = map->dev && map->dev->driver && map->dev->driver->name ? map->dev->driver->name : "";
    size_t len = strlen(name) + 1;
    if (*ppos < 0)
        return -EINVAL;
    if ((size_t)*ppos >= len)
        return 0;
    char *buf = (char *)kmalloc(len + 1, GFP_KERNEL_CTX);
    if (!buf)
        return -ENOMEM;
    snprintf(buf, len + 1, "%s\n", name);
    size_t n = len - (size_t)*ppos;
    if (n > count)
        n = count;
    ssize_t ret = (ssize_t)n;
    if (copy_to_user(user_buf, buf + *ppos, n))
        ret = -EFAULT;
    else
        *ppos += (loff_t)n;
    kfree(buf);
    return ret;
}

ssize_t regmap_map_read_file(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
    struct regmap *map = file_map(file);
    return regmap_read_debugfs(map, 0, map->max_register, user_buf, count, ppos);
}

ssize_t regmap_range_read_file(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
    struct regmap_range_node *range = (struct regmap_range_node *)file->private_data;
    return regmap_read_debugfs(range->map, range->range_min, range->range_max, user_buf, count, ppos);
}

ssize_t regmap_access_read_file(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
    return regmap_access_read(file_map(file), user_buf, count, ppos);
}

ssize_t regmap_reg_ranges_read_file(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
    return regmap_reg_ranges_read(file_map(file), user_buf, count, ppos);
}

constexpr struct file_operations make_fops(ssize_t (*read)(struct file *, char *, size_t, loff_t *))
{
    struct file_operations f{};
    f.open = simple_open;
    f.read = read;
    f.llseek = default_llseek;
    return f;
}

constinit const struct file_operations regmap_name_fops = make_fops(regmap_name_read_file);
constinit const struct file_operations regmap_map_fops = make_fops(regmap_map_read_file);
constinit const struct file_operations regmap_range_fops = make_fops(regmap_range_read_file);
constinit const struct file_operations regmap_access_fops = make_fops(regmap_access_read_file);
constinit const struct file_operations regmap_reg_ranges_fops = make_fops(regmap_reg_ranges_read_file);

int rbtree_show(struct seq_file *s, void *) { return regcache_rbtree_show(s, (struct regmap *)s->private_data); }

int rbtree_open(struct inode *inode, struct file *file) { return single_open(file, rbtree_show, inode->i_private); }

constexpr struct file_operations make_rbtree_fops()
{
    struct file_operations f{};
    f.open = rbtree_open;
    f.read = seq_read;
    f.llseek = seq_lseek;
    f.release = single_release;
    return f;
}

constinit const struct file_operations rbtree_fops = make_rbtree_fops();

// The directory and its files; the root exists.
void regmap_debugfs_create(struct regmap *map, const char *name)
{
    const char *devname = map->dev ? dev_name(map->dev) : "dummy";
    if (name) {
        map->debugfs_name = kasprintf(GFP_KERNEL_CTX, "%s-%s", devname, name);
        if (!map->debugfs_name)
            return;
        name = map->debugfs_name;
    } else {
        name = devname;
    }
    map->debugfs = debugfs_create_dir(name, regmap_debugfs_root);
    if (!map->debugfs) {
        dev_warn(map->dev, "Failed to create debugfs directory\n");
        return;
    }
    debugfs_create_file("name", 0400, map->debugfs, map, &regmap_name_fops);
    debugfs_create_file("range", 0400, map->debugfs, map, &regmap_reg_ranges_fops);
    if (map->max_register || regmap_readable(map, 0)) {
        debugfs_create_file("registers", 0400, map->debugfs, map, &regmap_map_fops);
        debugfs_create_file("access", 0400, map->debugfs, map, &regmap_access_fops);
    }
    if (map->cache_type) {
        debugfs_create_bool("cache_only", 0400, map->debugfs, &map->cache_only);
        debugfs_create_bool("cache_dirty", 0400, map->debugfs, &map->cache_dirty);
        debugfs_create_bool("cache_bypass", 0400, map->debugfs, &map->cache_bypass);
    }
    for (struct rb_node *n = rb_first(&map->range_tree); n; n = rb_next(n)) {
        struct regmap_range_node *range = rb_entry(n, struct regmap_range_node, node);
        if (range->name)
            debugfs_create_file(range->name, 0400, map->debugfs, range, &regmap_range_fops);
    }
    if (map->cache_ops && map->cache_ops->debugfs_init)
        map->cache_ops->debugfs_init(map);
}

} // namespace

void regcache_rbtree_debugfs_init(struct regmap *map)
{
    debugfs_create_file("rbtree", 0400, map->debugfs, map, &rbtree_fops);
}

void regmap_debugfs_init(struct regmap *map, const char *name)
{
    mutex_lock(&regmap_debugfs_early_lock);
    if (!regmap_debugfs_root) {
        struct regmap_debugfs_node *node =
            (struct regmap_debugfs_node *)kzalloc(sizeof(*node), GFP_KERNEL_CTX);
        if (node) {
            node->map = map;
            node->name = name;
            list_add_tail(&node->link, &regmap_debugfs_early_list);
        }
        mutex_unlock(&regmap_debugfs_early_lock);
        return;
    }
    mutex_unlock(&regmap_debugfs_early_lock);
    regmap_debugfs_create(map, name);
}

void regmap_debugfs_exit(struct regmap *map)
{
    if (map->debugfs) {
        debugfs_remove_recursive(map->debugfs);
        map->debugfs = nullptr;
    } else {
        mutex_lock(&regmap_debugfs_early_lock);
        struct regmap_debugfs_node *node, *tmp;
        list_for_each_entry_safe(node, tmp, &regmap_debugfs_early_list, link) {
            if (node->map == map) {
                list_del(&node->link);
                kfree(node);
            }
        }
        mutex_unlock(&regmap_debugfs_early_lock);
    }
    regmap_debugfs_free_dump_cache(map);
    kfree(map->debugfs_name);
    map->debugfs_name = nullptr;
}

namespace {

int regmap_debugfs_initcall()
{
    mutex_lock(&regmap_debugfs_early_lock);
    regmap_debugfs_root = debugfs_create_dir("regmap", nullptr);
    if (!regmap_debugfs_root) {
        mutex_unlock(&regmap_debugfs_early_lock);
        pr_warn("regmap: Failed to create debugfs root\n");
        return -ENOMEM;
    }
    struct regmap_debugfs_node *node, *tmp;
    list_for_each_entry_safe(node, tmp, &regmap_debugfs_early_list, link) {
        list_del(&node->link);
        regmap_debugfs_create(node->map, node->name);
        kfree(node);
    }
    mutex_unlock(&regmap_debugfs_early_lock);
    return 0;
}

} // namespace

postcore_initcall(regmap_debugfs_initcall);
