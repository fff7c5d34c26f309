// The sysctl file tree behind /proc/sys: registered tables kept in
// directories of red-black trees ordered by name, shown as /proc files and
// directories whose reads and writes go to each entry's handler.
//
// Every count of a header (`used`, `count`, `nreg`) and every tree lives
// under `sysctl_lock`, which is dropped for allocations and while an
// unregistration waits for the uses in progress.  A use (grab/finish)
// keeps a header from being unlinked while a lookup, an open, a read, a
// write, a poll or a listing step works on it; `count` keeps its memory
// while inodes point at it; `nreg` keeps it registered while directories
// below it or tables walking through it need it.  Headers are freed after
// an RCU grace period, since a cached name may be compared under RCU.
#include <tovix/bug.h>
#include <tovix/completion.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/group_info.h>
#include <tovix/namei.h>
#include <tovix/nsproxy.h>
#include <tovix/poll.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/stdarg.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/stat.h>

#include "internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

extern const struct dentry_operations proc_sys_dentry_operations_v;
extern const struct file_operations proc_sys_file_operations;
extern const struct inode_operations proc_sys_inode_operations;
extern const struct file_operations proc_sys_dir_file_operations;
extern const struct inode_operations proc_sys_dir_operations;

// The table of every set's root directory.
struct ctl_table root_table[] = {
    {.procname = "", .mode = S_IFDIR | 0555},
    {},
};

DEFINE_SPINLOCK(sysctl_lock);

// Set in `unregistering` when no use was in progress: nobody waits.
struct completion *const unregistering_marker = (struct completion *)-1;

} // namespace

extern "C" {

struct ctl_table_root sysctl_table_root = {
    .default_set = {
        .is_seen = nullptr,
        .dir = {
            .header = {{{root_table, 0, 1, 1}},
                       nullptr,
                       root_table,
                       &sysctl_table_root,
                       &sysctl_table_root.default_set,
                       nullptr,
                       nullptr},
            .root = RB_ROOT,
        },
    },
    .lookup = nullptr,
    .permissions = nullptr,
};

} // extern "C"

namespace {

// Names order bytewise over their common prefix, then the shorter first.
int namecmp(const char *name1, int len1, const char *name2, int len2)
{
    int minlen = len1 < len2 ? len1 : len2;
    int cmp = memcmp(name1, name2, (size_t)minlen);
    if (cmp == 0)
        cmp = len1 - len2;
    return cmp;
}

// Under sysctl_lock.
struct ctl_table *find_entry(struct ctl_table_header **phead, struct ctl_dir *dir, const char *name, int namelen)
{
    struct rb_node *node = dir->root.rb_node;
    while (node) {
        struct ctl_node *ctl_node = rb_entry(node, struct ctl_node, node);
        struct ctl_table_header *head = ctl_node->header;
        struct ctl_table *entry = &head->ctl_table[ctl_node - head->node];
        const char *procname = entry->procname;
        int cmp = namecmp(name, namelen, procname, (int)strlen(procname));
        if (cmp < 0) {
            node = node->rb_left;
        } else if (cmp > 0) {
            node = node->rb_right;
        } else {
            *phead = head;
            return entry;
        }
    }
    return nullptr;
}

void sysctl_print_dir(struct ctl_dir *dir)
{
    if (dir->header.parent)
        sysctl_print_dir(dir->header.parent);
    printk(KERN_CONT "%s/", dir->header.ctl_table[0].procname);
}

int insert_entry(struct ctl_table_header *head, struct ctl_table *entry)
{
    struct rb_node *node = &head->node[entry - head->ctl_table].node;
    struct rb_node **p = &head->parent->root.rb_node;
    struct rb_node *parent = nullptr;
    const char *name = entry->procname;
    int namelen = (int)strlen(name);

    while (*p) {
        parent = *p;
        struct ctl_node *parent_node = rb_entry(parent, struct ctl_node, node);
        struct ctl_table_header *parent_head = parent_node->header;
        struct ctl_table *parent_entry = &parent_head->ctl_table[parent_node - parent_head->node];
        const char *parent_name = parent_entry->procname;
        int cmp = namecmp(name, namelen, parent_name, (int)strlen(parent_name));
        if (cmp < 0) {
            p = &(*p)->rb_left;
        } else if (cmp > 0) {
            p = &(*p)->rb_right;
        } else {
            printk(KERN_ERR "sysctl duplicate entry: ");
            sysctl_print_dir(head->parent);
            printk(KERN_CONT "/%s\n", entry->procname);
            return -EEXIST;
        }
    }
    rb_link_node(node, parent, p);
    rb_insert_color(node, &head->parent->root);
    return 0;
}

void erase_entry(struct ctl_table_header *head, struct ctl_table *entry)
{
    struct rb_node *node = &head->node[entry - head->ctl_table].node;
    rb_erase(node, &head->parent->root);
}

void init_header(struct ctl_table_header *head, struct ctl_table_root *root, struct ctl_table_set *set,
                 struct ctl_node *node, struct ctl_table *table)
{
    head->ctl_table = table;
    head->ctl_table_arg = table;
    head->used = 0;
    head->count = 1;
    head->nreg = 1;
    head->unregistering = nullptr;
    head->root = root;
    head->set = set;
    head->parent = nullptr;
    head->node = node;
    if (node) {
        for (struct ctl_table *entry = table; entry->procname; entry++, node++)
            node->header = head;
    }
}

void erase_header(struct ctl_table_header *head)
{
    for (struct ctl_table *entry = head->ctl_table; entry->procname; entry++)
        erase_entry(head, entry);
}

int insert_links(struct ctl_table_header *head);
void put_links(struct ctl_table_header *header);
void drop_sysctl_table(struct ctl_table_header *header);

int insert_header(struct ctl_dir *dir, struct ctl_table_header *header)
{
    struct ctl_table *entry;
    int err;

    dir->header.nreg++;
    header->parent = dir;
    err = insert_links(header);
    if (err)
        goto fail_links;
    for (entry = header->ctl_table; entry->procname; entry++) {
        err = insert_entry(header, entry);
        if (err)
            goto fail;
    }
    return 0;
fail:
    // Only the entries inserted before the clash are in the tree.
    while (entry-- != header->ctl_table)
        erase_entry(header, entry);
    put_links(header);
fail_links:
    header->parent = nullptr;
    drop_sysctl_table(&dir->header);
    return err;
}

// Uses: a header being unregistered takes no new ones.
int use_table(struct ctl_table_header *p)
{
    if (unlikely(p->unregistering))
        return 0;
    p->used++;
    return 1;
}

void unuse_table(struct ctl_table_header *p)
{
    if (!--p->used)
        if (unlikely(p->unregistering) && p->unregistering != unregistering_marker)
            complete(p->unregistering);
}

// Called under sysctl_lock; drops and retakes it while it waits.
void start_unregistering(struct ctl_table_header *p)
{
    if (unlikely(p->used)) {
        struct completion wait;
        init_completion(&wait);
        p->unregistering = &wait;
        spin_unlock(&sysctl_lock);
        wait_for_completion(&wait);
        spin_lock(&sysctl_lock);
        // The completion lives on this stack: keep a marker that still
        // refuses new uses.
        p->unregistering = unregistering_marker;
    } else {
        p->unregistering = unregistering_marker;
    }
    erase_header(p);
}

void free_head(struct callback_head *rcu)
{
    struct ctl_table_header *head = container_of(rcu, struct ctl_table_header, rcu);
    kfree(head);
}

void sysctl_head_put_locked(struct ctl_table_header *head)
{
    if (!--head->count)
        call_rcu(&head->rcu, free_head);
}

struct ctl_table_header *sysctl_head_grab(struct ctl_table_header *head)
{
    BUG_ON(!head);
    spin_lock(&sysctl_lock);
    if (!use_table(head))
        head = (struct ctl_table_header *)ERR_PTR(-ENOENT);
    spin_unlock(&sysctl_lock);
    return head;
}

void sysctl_head_finish(struct ctl_table_header *head)
{
    if (!head)
        return;
    spin_lock(&sysctl_lock);
    unuse_table(head);
    spin_unlock(&sysctl_lock);
}

struct ctl_table_set *lookup_header_set(struct ctl_table_root *root, struct nsproxy *namespaces)
{
    struct ctl_table_set *set = &root->default_set;
    if (root->lookup)
        set = root->lookup(root, namespaces);
    return set;
}

struct ctl_table *lookup_entry(struct ctl_table_header **phead, struct ctl_dir *dir, const char *name,
                               int namelen)
{
    struct ctl_table_header *head;
    spin_lock(&sysctl_lock);
    struct ctl_table *entry = find_entry(&head, dir, name, namelen);
    if (entry && use_table(head))
        *phead = head;
    else
        entry = nullptr;
    spin_unlock(&sysctl_lock);
    return entry;
}

struct ctl_node *first_usable_entry(struct rb_node *node)
{
    for (; node; node = rb_next(node)) {
        struct ctl_node *ctl_node = rb_entry(node, struct ctl_node, node);
        if (use_table(ctl_node->header))
            return ctl_node;
    }
    return nullptr;
}

void first_entry(struct ctl_dir *dir, struct ctl_table_header **phead, struct ctl_table **pentry)
{
    struct ctl_table_header *head = nullptr;
    struct ctl_table *entry = nullptr;
    spin_lock(&sysctl_lock);
    struct ctl_node *ctl_node = first_usable_entry(rb_first(&dir->root));
    spin_unlock(&sysctl_lock);
    if (ctl_node) {
        head = ctl_node->header;
        entry = &head->ctl_table[ctl_node - head->node];
    }
    *phead = head;
    *pentry = entry;
}

void next_entry(struct ctl_table_header **phead, struct ctl_table **pentry)
{
    struct ctl_table_header *head = *phead;
    struct ctl_table *entry = *pentry;
    struct ctl_node *ctl_node = &head->node[entry - head->ctl_table];

    spin_lock(&sysctl_lock);
    unuse_table(head);
    ctl_node = first_usable_entry(rb_next(&ctl_node->node));
    spin_unlock(&sysctl_lock);
    head = nullptr;
    if (ctl_node) {
        head = ctl_node->header;
        entry = &head->ctl_table[ctl_node - head->node];
    }
    *phead = head;
    *pentry = entry;
}

// Root (uid 0) is tested against the owner bits, members of group 0
// against the group bits, everyone else against the other bits.
int test_perm(int mode, int op)
{
    if (uid_eq(current_euid(), GLOBAL_ROOT_UID))
        mode >>= 6;
    else if (in_egroup_p(GLOBAL_ROOT_GID))
        mode >>= 3;
    if ((op & ~mode & (PERM_READ | PERM_WRITE | PERM_EXEC)) == 0)
        return 0;
    return -EACCES;
}

int sysctl_perm(struct ctl_table_header *head, struct ctl_table *table, int op)
{
    struct ctl_table_root *root = head->root;
    int mode;
    if (root->permissions)
        mode = root->permissions(head, table);
    else
        mode = table->mode;
    return test_perm(mode, op);
}

struct inode *proc_sys_make_inode(struct super_block *sb, struct ctl_table_header *head,
                                  struct ctl_table *table)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();

    spin_lock(&sysctl_lock);
    head->count++;
    spin_unlock(&sysctl_lock);

    struct proc_inode *ei = PROC_I(inode);
    ei->sysctl = head;
    ei->sysctl_entry = table;

    inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
    inode->i_mode = table->mode;
    if (!S_ISDIR(table->mode)) {
        inode->i_mode |= S_IFREG;
        inode->i_op = &proc_sys_inode_operations;
        inode->i_fop = &proc_sys_file_operations;
    } else {
        inode->i_mode |= S_IFDIR;
        inode->i_op = &proc_sys_dir_operations;
        inode->i_fop = &proc_sys_dir_file_operations;
    }
    return inode;
}

struct ctl_table_header *grab_header(struct inode *inode)
{
    struct ctl_table_header *head = PROC_I(inode)->sysctl;
    if (!head)
        head = &sysctl_table_root.default_set.dir.header;
    return sysctl_head_grab(head);
}

// ---- Links between per-namespace sets and the common tree

// Under sysctl_lock.  The directory of the same path in another set.
struct ctl_dir *find_subdir(struct ctl_dir *dir, const char *name, int namelen)
{
    struct ctl_table_header *head;
    struct ctl_table *entry = find_entry(&head, dir, name, namelen);
    if (!entry)
        return (struct ctl_dir *)ERR_PTR(-ENOENT);
    if (!S_ISDIR(entry->mode))
        return (struct ctl_dir *)ERR_PTR(-ENOTDIR);
    return container_of(head, struct ctl_dir, header);
}

struct ctl_dir *xlate_dir(struct ctl_table_set *set, struct ctl_dir *dir)
{
    if (!dir->header.parent)
        return &set->dir;
    struct ctl_dir *parent = xlate_dir(set, dir->header.parent);
    if (IS_ERR(parent))
        return parent;
    const char *procname = dir->header.ctl_table[0].procname;
    return find_subdir(parent, procname, (int)strlen(procname));
}

int sysctl_follow_link(struct ctl_table_header **phead, struct ctl_table **pentry, struct nsproxy *namespaces)
{
    struct ctl_table_header *head;
    struct ctl_table_root *root = (struct ctl_table_root *)(*pentry)->data;
    const char *procname = (*pentry)->procname;
    int ret = 0;

    spin_lock(&sysctl_lock);
    struct ctl_table_set *set = lookup_header_set(root, namespaces);
    struct ctl_dir *dir = xlate_dir(set, (*phead)->parent);
    if (IS_ERR(dir)) {
        ret = (int)PTR_ERR(dir);
    } else {
        struct ctl_table *entry = find_entry(&head, dir, procname, (int)strlen(procname));
        ret = -ENOENT;
        if (entry && use_table(head)) {
            unuse_table(*phead);
            *phead = head;
            *pentry = entry;
            ret = 0;
        }
    }
    spin_unlock(&sysctl_lock);
    return ret;
}

struct ctl_table_header *new_links(struct ctl_dir *dir, struct ctl_table *table, struct ctl_table_root *link_root)
{
    int nr_entries = 0;
    size_t name_bytes = 0;
    for (struct ctl_table *entry = table; entry->procname; entry++) {
        nr_entries++;
        name_bytes += strlen(entry->procname) + 1;
    }

    auto *links = (struct ctl_table_header *)kzalloc(
        sizeof(struct ctl_table_header) + sizeof(struct ctl_node) * (size_t)nr_entries +
            sizeof(struct ctl_table) * (size_t)(nr_entries + 1) + name_bytes,
        GFP_KERNEL_CTX);
    if (!links)
        return nullptr;

    auto *node = (struct ctl_node *)(links + 1);
    auto *link_table = (struct ctl_table *)(node + nr_entries);
    auto *link_name = (char *)&link_table[nr_entries + 1];

    struct ctl_table *link = link_table;
    for (struct ctl_table *entry = table; entry->procname; entry++, link++) {
        size_t len = strlen(entry->procname) + 1;
        memcpy(link_name, entry->procname, len);
        link->procname = link_name;
        link->mode = S_IFLNK | 0777;
        link->data = link_root;
        link_name += len;
    }
    init_header(links, dir->header.root, dir->header.set, node, link_table);
    links->nreg = nr_entries;
    return links;
}

bool get_links(struct ctl_dir *dir, struct ctl_table *table, struct ctl_table_root *link_root)
{
    struct ctl_table_header *head;
    struct ctl_table *entry, *link;

    // Is every link we need there already?
    for (entry = table; entry->procname; entry++) {
        const char *procname = entry->procname;
        link = find_entry(&head, dir, procname, (int)strlen(procname));
        if (!link)
            return false;
        if (S_ISDIR(link->mode) && S_ISDIR(entry->mode))
            continue;
        if (S_ISLNK(link->mode) && link->data == link_root)
            continue;
        return false;
    }
    // Then take a registration reference on each.
    for (entry = table; entry->procname; entry++) {
        const char *procname = entry->procname;
        link = find_entry(&head, dir, procname, (int)strlen(procname));
        head->nreg++;
    }
    return true;
}

int insert_links(struct ctl_table_header *head)
{
    struct ctl_table_set *root_set = &sysctl_table_root.default_set;
    if (head->set == root_set)
        return 0;

    struct ctl_dir *core_parent = xlate_dir(root_set, head->parent);
    if (IS_ERR(core_parent))
        return 0;
    if (get_links(core_parent, head->ctl_table, head->root))
        return 0;

    core_parent->header.nreg++;
    spin_unlock(&sysctl_lock);
    struct ctl_table_header *links = new_links(core_parent, head->ctl_table, head->root);
    spin_lock(&sysctl_lock);

    int err = -ENOMEM;
    if (!links)
        goto out;
    err = 0;
    if (get_links(core_parent, head->ctl_table, head->root)) {
        kfree(links);
        goto out;
    }
    err = insert_header(core_parent, links);
    if (err)
        kfree(links);
out:
    drop_sysctl_table(&core_parent->header);
    return err;
}

void put_links(struct ctl_table_header *header)
{
    struct ctl_table_set *root_set = &sysctl_table_root.default_set;
    struct ctl_table_root *root = header->root;
    struct ctl_dir *parent = header->parent;

    if (header->set == root_set)
        return;
    struct ctl_dir *core_parent = xlate_dir(root_set, parent);
    if (IS_ERR(core_parent))
        return;

    for (struct ctl_table *entry = header->ctl_table; entry->procname; entry++) {
        struct ctl_table_header *link_head;
        const char *name = entry->procname;
        struct ctl_table *link = find_entry(&link_head, core_parent, name, (int)strlen(name));
        if (link && ((S_ISDIR(link->mode) && S_ISDIR(entry->mode)) ||
                     (S_ISLNK(link->mode) && link->data == root))) {
            drop_sysctl_table(link_head);
        } else {
            printk(KERN_ERR "sysctl link missing during unregister: ");
            sysctl_print_dir(parent);
            printk(KERN_CONT "/%s\n", name);
        }
    }
}

void drop_sysctl_table(struct ctl_table_header *header)
{
    struct ctl_dir *parent = header->parent;
    if (--header->nreg)
        return;
    put_links(header);
    start_unregistering(header);
    if (!--header->count)
        call_rcu(&header->rcu, free_head);
    if (parent)
        drop_sysctl_table(&parent->header);
}

// ---- Directories made on demand

struct ctl_dir *new_dir(struct ctl_table_set *set, const char *name, int namelen)
{
    auto *new_d = (struct ctl_dir *)kzalloc(sizeof(struct ctl_dir) + sizeof(struct ctl_node) +
                                                sizeof(struct ctl_table) * 2 + (size_t)namelen + 1,
                                            GFP_KERNEL_CTX);
    if (!new_d)
        return nullptr;
    auto *node = (struct ctl_node *)(new_d + 1);
    auto *table = (struct ctl_table *)(node + 1);
    auto *new_name = (char *)(table + 2);
    memcpy(new_name, name, (size_t)namelen);
    new_name[namelen] = '\0';
    table[0].procname = new_name;
    table[0].mode = S_IFDIR | 0555;
    init_header(&new_d->header, set->dir.header.root, set, node, table);
    return new_d;
}

// The child directory of that name, made if missing, with a registration
// reference taken on it; the reference on the parent is dropped.  Under
// sysctl_lock, which it drops around the allocation.
struct ctl_dir *get_subdir(struct ctl_dir *dir, const char *name, int namelen)
{
    struct ctl_table_set *set = dir->header.set;
    struct ctl_dir *subdir, *new_d = nullptr;
    int err;

    spin_lock(&sysctl_lock);
    subdir = find_subdir(dir, name, namelen);
    if (!IS_ERR(subdir))
        goto found;
    if (PTR_ERR(subdir) != -ENOENT)
        goto failed;

    spin_unlock(&sysctl_lock);
    new_d = new_dir(set, name, namelen);
    spin_lock(&sysctl_lock);
    subdir = (struct ctl_dir *)ERR_PTR(-ENOMEM);
    if (!new_d)
        goto failed;

    // Another registration may have made it meanwhile: then the new one
    // was never linked and is simply freed.
    subdir = find_subdir(dir, name, namelen);
    if (!IS_ERR(subdir) || PTR_ERR(subdir) != -ENOENT) {
        kfree(new_d);
        new_d = nullptr;
        if (IS_ERR(subdir))
            goto failed;
        goto found;
    }

    err = insert_header(dir, &new_d->header);
    if (err) {
        kfree(new_d);
        new_d = nullptr;
        subdir = (struct ctl_dir *)ERR_PTR(err);
        goto failed;
    }
    subdir = new_d;
found:
    subdir->header.nreg++;
failed:
    if (unlikely(IS_ERR(subdir))) {
        printk(KERN_ERR "sysctl could not get directory: ");
        sysctl_print_dir(dir);
        printk(KERN_CONT "/%*.*s %ld\n", namelen, namelen, name, PTR_ERR(subdir));
    }
    drop_sysctl_table(&dir->header);
    if (new_d)
        drop_sysctl_table(&new_d->header);
    spin_unlock(&sysctl_lock);
    return subdir;
}

// ---- Table checks

__printf(3, 4) int sysctl_err(const char *path, struct ctl_table *table, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    struct va_format vaf = {fmt, &args};
    printk(KERN_ERR "sysctl table check failed: %s/%s %pV\n", path, table->procname, &vaf);
    va_end(args);
    return -EINVAL;
}

bool is_standard_handler(proc_handler *h)
{
    return h == proc_dostring || h == proc_dointvec || h == proc_dointvec_minmax || h == proc_dointvec_jiffies ||
           h == proc_dointvec_userhz_jiffies || h == proc_dointvec_ms_jiffies || h == proc_doulongvec_minmax ||
           h == proc_doulongvec_ms_jiffies_minmax;
}

int sysctl_check_table(const char *path, struct ctl_table *table)
{
    int err = 0;
    for (; table->procname; table++) {
        if (table->child)
            err = sysctl_err(path, table, "Not a file");
        if (is_standard_handler(table->proc_handler)) {
            if (!table->data)
                err = sysctl_err(path, table, "No data");
            if (!table->maxlen)
                err = sysctl_err(path, table, "No maxlen");
        }
        if (!table->proc_handler)
            err = sysctl_err(path, table, "No proc_handler");
        if ((table->mode & (S_IRUGO | S_IWUGO)) != table->mode)
            err = sysctl_err(path, table, "bogus .mode 0%o", table->mode);
    }
    return err;
}

// ---- Nested registration

int count_subheaders(struct ctl_table *table)
{
    int has_files = 0;
    int nr_subheaders = 0;
    if (!table || !table->procname)
        return 1;
    for (struct ctl_table *entry = table; entry->procname; entry++) {
        if (entry->child)
            nr_subheaders += count_subheaders(entry->child);
        else
            has_files = 1;
    }
    return nr_subheaders + has_files;
}

constexpr size_t PATH_BUF = 4096;

char *append_path(const char *path, char *pos, const char *name)
{
    size_t namelen = strlen(name);
    if (((size_t)(pos - path) + namelen + 2) >= PATH_BUF)
        return nullptr;
    memcpy(pos, name, namelen);
    pos[namelen] = '/';
    pos[namelen + 1] = '\0';
    return pos + namelen + 1;
}

int register_leaf_sysctl_tables(const char *path, char *pos, struct ctl_table_header ***subheader,
                                struct ctl_table_set *set, struct ctl_table *table)
{
    struct ctl_table *ctl_table_arg = nullptr;
    struct ctl_table *entry, *files;
    int nr_files = 0;
    int nr_dirs = 0;
    int err = -ENOMEM;

    for (entry = table; entry->procname; entry++) {
        if (entry->child)
            nr_dirs++;
        else
            nr_files++;
    }

    files = table;
    // With both kinds at one level the files go into a copy of their own.
    if (nr_dirs && nr_files) {
        struct ctl_table *new_t =
            (struct ctl_table *)kzalloc(sizeof(struct ctl_table) * (size_t)(nr_files + 1), GFP_KERNEL_CTX);
        if (!new_t)
            goto out;
        ctl_table_arg = files = new_t;
        for (entry = table; entry->procname; entry++) {
            if (entry->child)
                continue;
            *new_t = *entry;
            new_t++;
        }
    }

    if (nr_files || !nr_dirs) {
        struct ctl_table_header *header = __register_sysctl_table(set, path, files);
        if (!header) {
            kfree(ctl_table_arg);
            goto out;
        }
        header->ctl_table_arg = ctl_table_arg;
        **subheader = header;
        (*subheader)++;
    }

    for (entry = table; entry->procname; entry++) {
        if (!entry->child)
            continue;
        err = -ENAMETOOLONG;
        char *child_pos = append_path(path, pos, entry->procname);
        if (!child_pos)
            goto out;
        err = register_leaf_sysctl_tables(path, child_pos, subheader, set, entry->child);
        pos[0] = '\0';
        if (err)
            goto out;
    }
    err = 0;
out:
    return err;
}

void put_subheaders(struct ctl_table_header **subheaders, int nr)
{
    while (nr-- > 0) {
        struct ctl_table_header *subh = subheaders[nr];
        struct ctl_table *table = subh->ctl_table_arg;
        unregister_sysctl_table(subh);
        kfree(table);
    }
}

// ---- The VFS side

struct dentry *proc_sys_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    struct ctl_table_header *head = grab_header(dir);
    struct ctl_table_header *h = nullptr;
    const struct qstr *name = &dentry->d_name;
    struct ctl_table *p;
    struct inode *inode;
    struct dentry *err = (struct dentry *)ERR_PTR(-ENOENT);
    struct ctl_dir *ctl_dir;
    int ret;

    if (IS_ERR(head))
        return (struct dentry *)head;

    ctl_dir = container_of(head, struct ctl_dir, header);

    p = lookup_entry(&h, ctl_dir, (const char *)name->name, (int)name->len);
    if (!p)
        goto out;

    if (S_ISLNK(p->mode)) {
        ret = sysctl_follow_link(&h, &p, current->nsproxy);
        err = (struct dentry *)ERR_PTR(ret);
        if (ret)
            goto out;
    }

    err = (struct dentry *)ERR_PTR(-ENOMEM);
    inode = proc_sys_make_inode(dir->i_sb, h ? h : head, p);
    if (!inode)
        goto out;

    err = nullptr;
    d_set_d_op(dentry, &proc_sys_dentry_operations_v);
    d_instantiate(dentry, inode);
    d_rehash(dentry);

out:
    if (h)
        sysctl_head_finish(h);
    sysctl_head_finish(head);
    return err;
}

ssize_t proc_sys_call_handler(struct file *filp, void __user *buf, size_t count, loff_t *ppos, int write)
{
    struct inode *inode = file_inode(filp);
    struct ctl_table_header *head = grab_header(inode);
    struct ctl_table *table = PROC_I(inode)->sysctl_entry;
    ssize_t error;
    size_t res;

    if (IS_ERR(head))
        return PTR_ERR(head);

    // A failed permission test at this point is a refusal of the
    // operation, not of the file.
    error = -EPERM;
    if (sysctl_perm(head, table, write ? PERM_WRITE : PERM_READ))
        goto out;

    error = -EINVAL;
    if (!table->proc_handler)
        goto out;

    res = count;
    error = table->proc_handler(table, write, buf, &res, ppos);
    if (!error)
        error = (ssize_t)res;
out:
    sysctl_head_finish(head);
    return error;
}

ssize_t proc_sys_read(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
    return proc_sys_call_handler(filp, (void __user *)buf, count, ppos, 0);
}

ssize_t proc_sys_write(struct file *filp, const char __user *buf, size_t count, loff_t *ppos)
{
    return proc_sys_call_handler(filp, (void __user *)buf, count, ppos, 1);
}

int proc_sys_open(struct inode *inode, struct file *filp)
{
    struct ctl_table_header *head = grab_header(inode);
    struct ctl_table *table = PROC_I(inode)->sysctl_entry;

    if (IS_ERR(head))
        return (int)PTR_ERR(head);
    if (table->poll)
        filp->private_data = (void *)(unsigned long)atomic_read(&table->poll->event);
    sysctl_head_finish(head);
    return 0;
}

unsigned int proc_sys_poll(struct file *filp, poll_table *wait)
{
    struct inode *inode = file_inode(filp);
    struct ctl_table_header *head = grab_header(inode);
    struct ctl_table *table = PROC_I(inode)->sysctl_entry;
    unsigned int ret = DEFAULT_POLLMASK;
    unsigned long event;

    if (IS_ERR(head))
        return POLLERR | POLLHUP;
    if (!table->proc_handler)
        goto out;
    if (!table->poll)
        goto out;

    event = (unsigned long)filp->private_data;
    poll_wait(filp, &table->poll->wait, wait);
    if (event != (unsigned long)atomic_read(&table->poll->event)) {
        filp->private_data = (void *)(unsigned long)atomic_read(&table->poll->event);
        ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
    }
out:
    sysctl_head_finish(head);
    return ret;
}

// The dentry and inode of one entry, found in the cache or made; then the
// entry is emitted.  False stops the listing.
bool proc_sys_fill_cache(struct file *file, struct dir_context *ctx, struct ctl_table_header *head,
                         struct ctl_table *table)
{
    struct dentry *child, *dir = file->f_path.dentry;
    struct inode *inode;
    struct qstr qname;
    u64 ino = 0;
    unsigned type = DT_UNKNOWN;

    qname.name = (const unsigned char *)table->procname;
    qname.len = (u32)strlen(table->procname);
    qname.hash = full_name_hash(qname.name, qname.len);

    child = d_lookup(dir, &qname);
    if (!child) {
        child = d_alloc(dir, &qname);
        if (child) {
            inode = proc_sys_make_inode(dir->d_sb, head, table);
            if (!inode) {
                dput(child);
                return false;
            }
            d_set_d_op(child, &proc_sys_dentry_operations_v);
            d_instantiate(child, inode);
            d_rehash(child);
        } else {
            return false;
        }
    }
    inode = child->d_inode;
    ino = inode->i_ino;
    type = inode->i_mode >> 12;
    dput(child);
    return dir_emit(ctx, (const char *)qname.name, (int)qname.len, ino, type);
}

bool proc_sys_link_fill_cache(struct file *file, struct dir_context *ctx, struct ctl_table_header *head,
                              struct ctl_table *table)
{
    bool ret = true;
    head = sysctl_head_grab(head);
    if (IS_ERR(head))
        return true;

    if (S_ISLNK(table->mode)) {
        // A link that cannot be followed is passed over silently.
        int err = sysctl_follow_link(&head, &table, current->nsproxy);
        if (err)
            goto out;
    }
    ret = proc_sys_fill_cache(file, ctx, head, table);
out:
    sysctl_head_finish(head);
    return ret;
}

bool scan(struct ctl_table_header *head, struct ctl_table *table, unsigned long *pos, struct file *file,
          struct dir_context *ctx)
{
    bool res;
    if ((*pos)++ < (unsigned long)ctx->pos)
        return true;
    if (unlikely(S_ISLNK(table->mode)))
        res = proc_sys_link_fill_cache(file, ctx, head, table);
    else
        res = proc_sys_fill_cache(file, ctx, head, table);
    if (res)
        ctx->pos = (loff_t)*pos;
    return res;
}

int proc_sys_readdir(struct file *file, struct dir_context *ctx)
{
    struct ctl_table_header *head = grab_header(file_inode(file));
    struct ctl_table_header *h = nullptr;
    struct ctl_table *entry;
    struct ctl_dir *ctl_dir;
    unsigned long pos;

    if (IS_ERR(head))
        return (int)PTR_ERR(head);

    ctl_dir = container_of(head, struct ctl_dir, header);

    if (!proc_emit_dots(file, ctx))
        goto out;

    pos = 2;
    for (first_entry(ctl_dir, &h, &entry); h; next_entry(&h, &entry)) {
        if (!scan(h, entry, &pos, file, ctx)) {
            sysctl_head_finish(h);
            break;
        }
    }
out:
    sysctl_head_finish(head);
    return 0;
}

int proc_sys_permission(struct inode *inode, int mask)
{
    // Executing a file here makes no sense, whatever its mode says.
    if ((mask & PERM_EXEC) && S_ISREG(inode->i_mode))
        return -EACCES;

    struct ctl_table_header *head = grab_header(inode);
    if (IS_ERR(head))
        return (int)PTR_ERR(head);

    struct ctl_table *table = PROC_I(inode)->sysctl_entry;
    int error;
    if (!table) // the /proc/sys directory itself
        error = (mask & PERM_WRITE) ? -EACCES : 0;
    else
        error = sysctl_perm(head, table, mask & ~PERM_NOT_BLOCK);

    sysctl_head_finish(head);
    return error;
}

// Beyond the mode that no /proc file lets change, a sysctl entry's owner
// is fixed too; the rest goes as for any /proc inode.
int proc_sys_setattr(struct dentry *dentry, struct iattr *attr)
{
    if (attr->ia_valid & (IA_UID | IA_GID))
        return -EPERM;
    return proc_setattr(dentry, attr);
}

int proc_sys_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
    struct inode *inode = dentry->d_inode;
    struct ctl_table_header *head = grab_header(inode);
    struct ctl_table *table = PROC_I(inode)->sysctl_entry;

    if (IS_ERR(head))
        return (int)PTR_ERR(head);

    generic_fillattr(inode, stat);
    if (table)
        stat->mode = (umode_t)((stat->mode & S_IFMT) | table->mode);

    sysctl_head_finish(head);
    return 0;
}

const struct file_operations proc_sys_file_operations = {
    .llseek = default_llseek,
    .read = proc_sys_read,
    .write = proc_sys_write,
    .poll = proc_sys_poll,
    .open = proc_sys_open,
};

const struct file_operations proc_sys_dir_file_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_sys_readdir,
};

const struct inode_operations proc_sys_inode_operations = {
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

const struct inode_operations proc_sys_dir_operations = {
    .lookup = proc_sys_lookup,
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

int proc_sys_revalidate(struct dentry *dentry, unsigned int flags)
{
    if (flags & LK_RCU)
        return -ECHILD;
    return !PROC_I(dentry->d_inode)->sysctl->unregistering;
}

int proc_sys_delete(const struct dentry *dentry)
{
    return !!PROC_I(dentry->d_inode)->sysctl->unregistering;
}

int sysctl_is_seen(struct ctl_table_header *p)
{
    struct ctl_table_set *set = p->set;
    int res;
    spin_lock(&sysctl_lock);
    if (p->unregistering)
        res = 0;
    else if (!set->is_seen)
        res = 1;
    else
        res = set->is_seen(set);
    spin_unlock(&sysctl_lock);
    return res;
}

int proc_sys_compare(const struct dentry *, const struct dentry *dentry, unsigned int len, const char *str,
                     const struct qstr *name)
{
    // Under an RCU walk the inode may already be gone.
    struct inode *inode = READ_ONCE(dentry->d_inode);
    if (!inode)
        return 1;
    if (name->len != len)
        return 1;
    if (memcmp(name->name, str, len))
        return 1;
    struct ctl_table_header *head = READ_ONCE(PROC_I(inode)->sysctl);
    return !head || !sysctl_is_seen(head);
}

const struct dentry_operations proc_sys_dentry_operations_v = {
    .d_revalidate = proc_sys_revalidate,
    .d_compare = proc_sys_compare,
    .d_delete = proc_sys_delete,
};

} // namespace

extern "C" {

void proc_sys_poll_notify(struct ctl_table_poll *poll)
{
    if (!poll)
        return;
    atomic_inc(&poll->event);
    __wake_up(&poll->wait, TASK_INTERRUPTIBLE, 1, nullptr);
}

void sysctl_head_put(struct ctl_table_header *head)
{
    spin_lock(&sysctl_lock);
    sysctl_head_put_locked(head);
    spin_unlock(&sysctl_lock);
}

// An evicted /proc inode gives back its reference on the header.
void proc_sys_evict_inode(struct inode *inode, struct ctl_table_header *head)
{
    PROC_I(inode)->sysctl = nullptr;
    sysctl_head_put(head);
}

struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
                                                 struct ctl_table *table)
{
    struct ctl_table_root *root = set->dir.header.root;
    struct ctl_table_header *header;
    const char *name, *nextname;
    struct ctl_dir *dir;
    struct ctl_table *entry;
    struct ctl_node *node;
    int nr_entries = 0;

    for (entry = table; entry->procname; entry++)
        nr_entries++;

    header = (struct ctl_table_header *)kzalloc(
        sizeof(struct ctl_table_header) + sizeof(struct ctl_node) * (size_t)nr_entries, GFP_KERNEL_CTX);
    if (!header)
        return nullptr;

    node = (struct ctl_node *)(header + 1);
    init_header(header, root, set, node, table);
    if (sysctl_check_table(path, table))
        goto fail;

    spin_lock(&sysctl_lock);
    dir = &set->dir;
    // Reference moved down the directory tree by get_subdir.
    dir->header.nreg++;
    spin_unlock(&sysctl_lock);

    for (name = path; name; name = nextname) {
        int namelen;
        nextname = strchr(name, '/');
        if (nextname) {
            namelen = (int)(nextname - name);
            nextname++;
        } else {
            namelen = (int)strlen(name);
        }
        if (namelen == 0)
            continue;

        dir = get_subdir(dir, name, namelen);
        if (IS_ERR(dir))
            goto fail;
    }

    spin_lock(&sysctl_lock);
    if (insert_header(dir, header))
        goto fail_put_dir_locked;

    drop_sysctl_table(&dir->header);
    spin_unlock(&sysctl_lock);
    return header;

fail_put_dir_locked:
    drop_sysctl_table(&dir->header);
    spin_unlock(&sysctl_lock);
fail:
    kfree(header);
    dump_stack();
    return nullptr;
}

struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table)
{
    return __register_sysctl_table(&sysctl_table_root.default_set, path, table);
}

struct ctl_table_header *__register_sysctl_paths(struct ctl_table_set *set, const struct ctl_path *path,
                                                 struct ctl_table *table)
{
    struct ctl_table *ctl_table_arg = table;
    int nr_subheaders = count_subheaders(table);
    struct ctl_table_header *header = nullptr, **subheaders, **subheader;
    const struct ctl_path *component;
    char *new_path, *pos;

    pos = new_path = (char *)kmalloc(PATH_BUF, GFP_KERNEL_CTX);
    if (!new_path)
        return nullptr;

    pos[0] = '\0';
    for (component = path; component->procname; component++) {
        pos = append_path(new_path, pos, component->procname);
        if (!pos)
            goto out;
    }
    while (table->procname && table->child && !table[1].procname) {
        pos = append_path(new_path, pos, table->procname);
        if (!pos)
            goto out;
        table = table->child;
    }
    if (nr_subheaders == 1) {
        header = __register_sysctl_table(set, new_path, table);
        if (header)
            header->ctl_table_arg = ctl_table_arg;
    } else {
        header = (struct ctl_table_header *)kzalloc(
            sizeof(*header) + sizeof(*subheaders) * (size_t)nr_subheaders, GFP_KERNEL_CTX);
        if (!header)
            goto out;

        subheaders = (struct ctl_table_header **)(header + 1);
        subheader = subheaders;
        header->ctl_table_arg = ctl_table_arg;

        if (register_leaf_sysctl_tables(new_path, pos, &subheader, set, table))
            goto err_register_leaves;
    }

out:
    kfree(new_path);
    return header;

err_register_leaves:
    put_subheaders(subheaders, (int)(subheader - subheaders));
    kfree(header);
    header = nullptr;
    goto out;
}

struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path, struct ctl_table *table)
{
    return __register_sysctl_paths(&sysctl_table_root.default_set, path, table);
}

struct ctl_table_header *register_sysctl_table(struct ctl_table *table)
{
    static const struct ctl_path null_path[] = {{}};
    return register_sysctl_paths(null_path, table);
}

void unregister_sysctl_table(struct ctl_table_header *header)
{
    if (header == nullptr)
        return;

    int nr_subheaders = count_subheaders(header->ctl_table_arg);
    if (unlikely(nr_subheaders > 1)) {
        auto **subheaders = (struct ctl_table_header **)(header + 1);
        put_subheaders(subheaders, nr_subheaders);
        kfree(header);
        return;
    }

    spin_lock(&sysctl_lock);
    drop_sysctl_table(header);
    spin_unlock(&sysctl_lock);
}

void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
                      int (*is_seen)(struct ctl_table_set *))
{
    memset(set, 0, sizeof(*set));
    set->is_seen = is_seen;
    init_header(&set->dir.header, root, set, nullptr, root_table);
}

void retire_sysctl_set(struct ctl_table_set *set) { WARN_ON(!RB_EMPTY_ROOT(&set->dir.root)); }

void register_sysctl_root(struct ctl_table_root *) {}

int __init proc_sys_init(void)
{
    struct proc_dir_entry *proc_sys_root = proc_mkdir("sys", nullptr);
    proc_sys_root->proc_iops = &proc_sys_dir_operations;
    proc_sys_root->proc_fops = &proc_sys_dir_file_operations;
    proc_sys_root->nlink = 0;
    return sysctl_init();
}

} // extern "C"
