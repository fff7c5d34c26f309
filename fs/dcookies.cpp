// Directory cookies.  A cookie is the address of its dentry, pinned with
// its mount for as long as the table exists; the table lives while a
// client is registered.  One mutex serialises everything.
#include <tovix/capability.h>
#include <tovix/dcache.h>
#include <tovix/dcookies.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/namei.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/uaccess.h>

#include <tovix/x86/page.h>

struct dcookie_user {
    struct list_head next;
};

namespace {

struct dcookie_struct {
    struct path path;
    struct list_head hash_list;
};

// One page of chain heads.
constexpr unsigned long HASH_SIZE = PAGE_SIZE / sizeof(struct list_head);
static_assert((HASH_SIZE & (HASH_SIZE - 1)) == 0);

DEFINE_MUTEX(dcookie_mutex);
LIST_HEAD(dcookie_users);
struct kmem_cache *dcookie_cache;
struct list_head *dcookie_hashtable;

unsigned long dcookie_value(const struct dcookie_struct *dcs)
{
    return reinterpret_cast<unsigned long>(dcs->path.dentry);
}

unsigned long dcookie_hash(unsigned long cookie) { return (cookie >> 6) & (HASH_SIZE - 1); }

bool is_live() { return !list_empty(&dcookie_users); }

struct dcookie_struct *find_dcookie(unsigned long cookie)
{
    struct list_head *head = dcookie_hashtable + dcookie_hash(cookie);
    struct dcookie_struct *dcs;
    list_for_each_entry(dcs, head, hash_list)
    {
        if (dcookie_value(dcs) == cookie)
            return dcs;
    }
    return nullptr;
}

struct dcookie_struct *alloc_dcookie(const struct path *path)
{
    auto *dcs = static_cast<struct dcookie_struct *>(kmem_cache_alloc(dcookie_cache, GFP_KERNEL_CTX));
    if (!dcs)
        return nullptr;
    struct dentry *d = path->dentry;
    spin_lock(&d->d_lock);
    d->d_flags |= DFL_HAS_COOKIE;
    spin_unlock(&d->d_lock);
    dcs->path = *path;
    path_get(path);
    list_add(&dcs->hash_list, dcookie_hashtable + dcookie_hash(dcookie_value(dcs)));
    return dcs;
}

void free_dcookie(struct dcookie_struct *dcs)
{
    struct dentry *d = dcs->path.dentry;
    spin_lock(&d->d_lock);
    d->d_flags &= ~DFL_HAS_COOKIE;
    spin_unlock(&d->d_lock);
    path_put(&dcs->path);
    kmem_cache_free(dcookie_cache, dcs);
}

int dcookie_init()
{
    dcookie_cache = kmem_cache_create("dcookie_cache", sizeof(struct dcookie_struct), 0, 0, nullptr);
    if (!dcookie_cache)
        return -ENOMEM;
    dcookie_hashtable = reinterpret_cast<struct list_head *>(__get_free_page(GFP_KERNEL_CTX));
    if (!dcookie_hashtable) {
        kmem_cache_destroy(dcookie_cache);
        dcookie_cache = nullptr;
        return -ENOMEM;
    }
    for (unsigned long i = 0; i < HASH_SIZE; i++)
        INIT_LIST_HEAD(dcookie_hashtable + i);
    return 0;
}

void dcookie_exit()
{
    for (unsigned long i = 0; i < HASH_SIZE; i++) {
        struct list_head *head = dcookie_hashtable + i;
        while (!list_empty(head)) {
            auto *dcs = list_first_entry(head, struct dcookie_struct, hash_list);
            list_del(&dcs->hash_list);
            free_dcookie(dcs);
        }
    }
    free_page(reinterpret_cast<unsigned long>(dcookie_hashtable));
    dcookie_hashtable = nullptr;
    kmem_cache_destroy(dcookie_cache);
    dcookie_cache = nullptr;
}

} // namespace

extern "C" {

int get_dcookie(const struct path *path, unsigned long *cookie)
{
    int err = 0;
    mutex_lock(&dcookie_mutex);
    if (!is_live()) {
        err = -EINVAL;
    } else {
        struct dcookie_struct *dcs = nullptr;
        if (path->dentry->d_flags & DFL_HAS_COOKIE)
            dcs = find_dcookie(reinterpret_cast<unsigned long>(path->dentry));
        if (!dcs)
            dcs = alloc_dcookie(path);
        if (!dcs)
            err = -ENOMEM;
        else
            *cookie = dcookie_value(dcs);
    }
    mutex_unlock(&dcookie_mutex);
    return err;
}

struct dcookie_user *dcookie_register(void)
{
    auto *user = static_cast<struct dcookie_user *>(kmalloc(sizeof(struct dcookie_user), GFP_KERNEL_CTX));
    if (!user)
        return nullptr;
    mutex_lock(&dcookie_mutex);
    if (!is_live() && dcookie_init()) {
        mutex_unlock(&dcookie_mutex);
        kfree(user);
        return nullptr;
    }
    list_add(&user->next, &dcookie_users);
    mutex_unlock(&dcookie_mutex);
    return user;
}

void dcookie_unregister(struct dcookie_user *user)
{
    mutex_lock(&dcookie_mutex);
    list_del(&user->next);
    kfree(user);
    if (!is_live())
        dcookie_exit();
    mutex_unlock(&dcookie_mutex);
}

// Only the low word of the cookie names a dentry on this machine.
long sys_lookup_dcookie(u64 cookie64, char __user *buf, size_t len)
{
    // Path names of any directory would otherwise leak.
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    auto cookie = (unsigned long)cookie64;
    long err = -EINVAL;
    mutex_lock(&dcookie_mutex);
    if (!is_live()) {
        mutex_unlock(&dcookie_mutex);
        return err;
    }
    struct dcookie_struct *dcs = find_dcookie(cookie);
    if (!dcs) {
        mutex_unlock(&dcookie_mutex);
        return err;
    }
    char *kbuf = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL_CTX));
    if (!kbuf) {
        mutex_unlock(&dcookie_mutex);
        return -ENOMEM;
    }
    char *path = d_path(&dcs->path, kbuf, PAGE_SIZE);
    mutex_unlock(&dcookie_mutex);
    if (IS_ERR(path)) {
        err = PTR_ERR(path);
    } else {
        size_t pathlen = (size_t)(kbuf + PAGE_SIZE - path);
        if (pathlen > len)
            err = -ERANGE;
        else if (copy_to_user(buf, path, pathlen))
            err = -EFAULT;
        else
            err = (long)pathlen;
    }
    free_page(reinterpret_cast<unsigned long>(kbuf));
    return err;
}

} // extern "C"
