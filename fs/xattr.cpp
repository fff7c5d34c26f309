// Extended attributes as a filesystem serves them: the dispatch from an
// attribute name to the superblock's handler for its prefix, and the
// in-memory attribute lists of filesystems without a disk.  The system
// calls and the permission rules in front of them are not here; callers
// of these functions have done their checks.
//
// An in-memory list's spinlock covers only the walk and the relinking:
// records and name copies are allocated before it is taken and freed
// after it is dropped.
#include <tovix/capability.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/xattr.h>

namespace {

// The handler whose prefix begins `*name`; *name then points past it.
const struct xattr_handler *xattr_resolve_name(const struct xattr_handler **handlers, const char **name)
{
    if (!*name || !handlers)
        return nullptr;
    for (const struct xattr_handler *handler; (handler = *handlers) != nullptr; handlers++) {
        size_t len = strlen(handler->prefix);
        if (strncmp(*name, handler->prefix, len) == 0) {
            *name += len;
            return handler;
        }
    }
    return nullptr;
}

inline const struct xattr_handler **sb_handlers(struct dentry *dentry) { return dentry->d_sb->s_xattr; }

struct simple_xattr *find_locked(struct simple_xattrs *xattrs, const char *name)
{
    struct simple_xattr *xattr;
    list_for_each_entry(xattr, &xattrs->head, list) {
        if (strcmp(name, xattr->name) == 0)
            return xattr;
    }
    return nullptr;
}

void free_xattr(struct simple_xattr *xattr)
{
    if (!xattr)
        return;
    kfree(xattr->name);
    kfree(xattr);
}

// Adds, replaces or (with a null value) removes `name`.
int __simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value, size_t size, int flags)
{
    struct simple_xattr *new_xattr = nullptr;
    int err = 0;

    if (value) {
        new_xattr = simple_xattr_alloc(value, size);
        if (!new_xattr)
            return -ENOMEM;
        new_xattr->name = kstrdup(name, GFP_KERNEL_CTX);
        if (!new_xattr->name) {
            kfree(new_xattr);
            return -ENOMEM;
        }
    }

    spin_lock(&xattrs->lock);
    struct simple_xattr *old = find_locked(xattrs, name);
    if (old) {
        if (flags & XATTR_MUST_CREATE) {
            old = nullptr;
            err = -EEXIST;
        } else if (new_xattr) {
            list_replace(&old->list, &new_xattr->list);
            new_xattr = nullptr;
        } else {
            list_del(&old->list);
        }
    } else if (flags & XATTR_MUST_REPLACE) {
        err = -ENODATA;
    } else if (new_xattr) {
        list_add(&new_xattr->list, &xattrs->head);
        new_xattr = nullptr;
    }
    spin_unlock(&xattrs->lock);

    // Whichever record lost: the one replaced or removed, or the new one
    // that was refused.
    free_xattr(old);
    free_xattr(new_xattr);
    return err;
}

bool xattr_is_trusted(const char *name)
{
    return strncmp(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN) == 0;
}

} // namespace

extern "C" {

ssize_t generic_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size)
{
    const struct xattr_handler *handler = xattr_resolve_name(sb_handlers(dentry), &name);
    if (!handler)
        return -EOPNOTSUPP;
    return handler->get(dentry, name, buffer, size, handler->flags);
}

ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size)
{
    const struct xattr_handler **handlers = sb_handlers(dentry);
    const struct xattr_handler *handler;
    size_t size = 0;

    if (!handlers)
        return 0;
    if (!buffer) {
        for (; (handler = *handlers) != nullptr; handlers++)
            if (handler->list)
                size += handler->list(dentry, nullptr, 0, nullptr, 0, handler->flags);
        return (ssize_t)size;
    }
    char *buf = buffer;
    for (; (handler = *handlers) != nullptr; handlers++) {
        if (!handler->list)
            continue;
        size_t n = handler->list(dentry, buf, buffer_size, nullptr, 0, handler->flags);
        if (n > buffer_size)
            return -ERANGE;
        buf += n;
        buffer_size -= n;
    }
    return buf - buffer;
}

int generic_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
    const struct xattr_handler *handler = xattr_resolve_name(sb_handlers(dentry), &name);
    if (!handler)
        return -EOPNOTSUPP;
    // An empty value is a value, not a removal.
    if (size == 0)
        value = "";
    return handler->set(dentry, name, value, size, flags, handler->flags);
}

int generic_removexattr(struct dentry *dentry, const char *name)
{
    const struct xattr_handler *handler = xattr_resolve_name(sb_handlers(dentry), &name);
    if (!handler)
        return -EOPNOTSUPP;
    return handler->set(dentry, name, nullptr, 0, XATTR_MUST_REPLACE, handler->flags);
}

struct simple_xattr *simple_xattr_alloc(const void *value, size_t size)
{
    size_t len = sizeof(struct simple_xattr) + size;
    if (len < sizeof(struct simple_xattr))
        return nullptr; // the size wrapped around
    auto *xattr = static_cast<struct simple_xattr *>(kmalloc(len, GFP_KERNEL_CTX));
    if (!xattr)
        return nullptr;
    xattr->name = nullptr;
    xattr->size = size;
    memcpy(xattr->value, value, size);
    return xattr;
}

int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size)
{
    int ret = -ENODATA;
    spin_lock(&xattrs->lock);
    struct simple_xattr *xattr = find_locked(xattrs, name);
    if (xattr) {
        ret = (int)xattr->size;
        if (buffer) {
            if (size < xattr->size)
                ret = -ERANGE;
            else
                memcpy(buffer, xattr->value, xattr->size);
        }
    }
    spin_unlock(&xattrs->lock);
    return ret;
}

int simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value, size_t size, int flags)
{
    if (size == 0)
        value = ""; // an empty value, not a removal
    return __simple_xattr_set(xattrs, name, value, size, flags);
}

int simple_xattr_remove(struct simple_xattrs *xattrs, const char *name)
{
    return __simple_xattr_set(xattrs, name, nullptr, 0, XATTR_MUST_REPLACE);
}

ssize_t simple_xattr_list(struct simple_xattrs *xattrs, char *buffer, size_t size)
{
    // Asked before the lock: the capability check may sleep (auditing).
    bool trusted = capable(CAP_SYS_ADMIN);
    size_t used = 0;
    ssize_t err = 0;

    spin_lock(&xattrs->lock);
    struct simple_xattr *xattr;
    list_for_each_entry(xattr, &xattrs->head, list) {
        if (!trusted && xattr_is_trusted(xattr->name))
            continue;
        size_t len = strlen(xattr->name) + 1;
        used += len;
        if (buffer) {
            if (size < used) {
                err = -ERANGE;
                break;
            }
            memcpy(buffer, xattr->name, len);
            buffer += len;
        }
    }
    spin_unlock(&xattrs->lock);
    return err ? err : (ssize_t)used;
}

void simple_xattr_list_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr)
{
    spin_lock(&xattrs->lock);
    list_add(&new_xattr->list, &xattrs->head);
    spin_unlock(&xattrs->lock);
}

void simple_xattrs_free(struct simple_xattrs *xattrs)
{
    struct simple_xattr *xattr, *next;
    list_for_each_entry_safe(xattr, next, &xattrs->head, list) {
        list_del(&xattr->list);
        free_xattr(xattr);
    }
}

} // extern "C"
