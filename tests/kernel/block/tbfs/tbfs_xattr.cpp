// tbfs's attribute block: the records of every name an inode carries, the
// handler table the superblock hangs off `s_xattr` (one handler per name
// space and the two list handlers), and the access control lists read
// from and written to their attribute records.
//
// The block holds a header, then records of a name length, a value length,
// the full name (prefix included) and the value, each padded to 4 bytes.
// A change builds the new contents beside the old and writes them over
// the block in one copy; a change that leaves no record frees the block.
// One mutex covers every block of every tbfs: these are test images.
#include <tovix/buffer_head.h>
#include <tovix/capability.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/mutex.h>
#include <tovix/posix_acl.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/user_namespace.h>
#include <tovix/xattr.h>

#include "tbfs_xattr.h"

namespace {

constexpr uint32_t XATTR_MAGIC = 0x41584254; // "TBXA"

struct block_header {
    uint32_t magic;
    uint32_t used; // bytes of records after the header
};
struct record {
    uint8_t name_len;
    uint8_t pad;
    uint16_t value_len;
    char name[]; // then the value
};
static_assert(sizeof(block_header) == 8 && sizeof(record) == 4);

inline size_t record_size(size_t name_len, size_t value_len) { return (sizeof(record) + name_len + value_len + 3) & ~size_t(3); }

DEFINE_MUTEX(xattr_mutex);

// The records of a block, walked with their bounds checked: a damaged
// block ends the walk rather than read past it.
struct records {
    const char *at, *end;
    const record *next()
    {
        if ((size_t)(end - at) < sizeof(record))
            return nullptr;
        auto *r = reinterpret_cast<const record *>(at);
        size_t size = record_size(r->name_len, r->value_len);
        if (r->name_len == 0 || size > (size_t)(end - at))
            return nullptr;
        at += size;
        return r;
    }
};

// The block's records, or an empty walk for no block; null on a read
// error (then *bhp is null too).
bool walk_block(struct inode *inode, struct buffer_head **bhp, records *walk)
{
    *bhp = nullptr;
    *walk = {nullptr, nullptr};
    uint32_t block = *tbfs_xattr_slot(inode);
    if (!block)
        return true;
    struct buffer_head *bh = sb_bread(inode->i_sb, block);
    if (!bh)
        return false;
    auto *h = reinterpret_cast<const block_header *>(bh->b_data);
    *bhp = bh;
    if (h->magic == XATTR_MAGIC && h->used <= bh->b_size - sizeof(*h))
        *walk = {bh->b_data + sizeof(*h), bh->b_data + sizeof(*h) + h->used};
    return true;
}

inline bool name_is(const record *r, const char *name, size_t len)
{
    return r->name_len == len && memcmp(r->name, name, len) == 0;
}

int get_value(struct inode *inode, const char *name, void *buffer, size_t size)
{
    size_t len = strlen(name);
    struct buffer_head *bh;
    records walk;
    mutex_lock(&xattr_mutex);
    int ret = -EIO;
    if (walk_block(inode, &bh, &walk)) {
        ret = -ENODATA;
        while (const record *r = walk.next()) {
            if (!name_is(r, name, len))
                continue;
            ret = r->value_len;
            if (buffer) {
                if (size < r->value_len)
                    ret = -ERANGE;
                else
                    memcpy(buffer, r->name + r->name_len, r->value_len);
            }
            break;
        }
        brelse(bh);
    }
    mutex_unlock(&xattr_mutex);
    return ret;
}

// Adds, replaces or (with a null value) removes `name` under the create
// and replace flags.
int set_value(struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
    struct super_block *sb = inode->i_sb;
    size_t len = strlen(name);
    if (len > 255 || size > 0xffff)
        return -ERANGE;
    char *fresh = static_cast<char *>(kzalloc(sb->s_blocksize, GFP_NOFS_CTX));
    if (!fresh)
        return -ENOMEM;
    char *out = fresh + sizeof(block_header);
    const char *limit = fresh + sb->s_blocksize;

    struct buffer_head *bh;
    records walk;
    int err = 0;
    bool found = false;
    mutex_lock(&xattr_mutex);
    if (!walk_block(inode, &bh, &walk)) {
        err = -EIO;
        goto unlock;
    }
    while (const record *r = walk.next()) {
        if (name_is(r, name, len)) {
            found = true;
            continue;
        }
        size_t rs = record_size(r->name_len, r->value_len);
        memcpy(out, r, rs);
        out += rs;
    }
    if (found && (flags & XATTR_MUST_CREATE))
        err = -EEXIST;
    else if (!found && (flags & XATTR_MUST_REPLACE))
        err = -ENODATA;
    else if (value && record_size(len, size) > (size_t)(limit - out))
        err = -ENOSPC;
    if (err)
        goto release;
    if (value) {
        auto *r = reinterpret_cast<record *>(out);
        r->name_len = (uint8_t)len;
        r->value_len = (uint16_t)size;
        memcpy(r->name, name, len);
        memcpy(r->name + len, value, size);
        out += record_size(len, size);
    }

    if (out == fresh + sizeof(block_header)) {
        // Nothing left: the block goes.
        if (bh) {
            tbfs_free_xattr_block(inode, *tbfs_xattr_slot(inode));
            *tbfs_xattr_slot(inode) = 0;
        }
    } else {
        if (!bh) {
            uint32_t block = tbfs_alloc_xattr_block(inode, &err);
            if (!block)
                goto release;
            bh = sb_bread(sb, block);
            if (!bh) {
                tbfs_free_xattr_block(inode, block);
                err = -EIO;
                goto release;
            }
            *tbfs_xattr_slot(inode) = block;
        }
        auto *h = reinterpret_cast<block_header *>(fresh);
        h->magic = XATTR_MAGIC;
        h->used = (uint32_t)(out - fresh - sizeof(block_header));
        lock_buffer(bh);
        memcpy(bh->b_data, fresh, sb->s_blocksize);
        unlock_buffer(bh);
        mark_buffer_dirty_inode(bh, inode);
    }
    inode->i_ctime = current_kernel_time();
    mark_inode_dirty(inode);
release:
    brelse(bh);
unlock:
    mutex_unlock(&xattr_mutex);
    kfree(fresh);
    return err;
}

// The names beginning with `prefix`, each with its NUL: the bytes they
// need, copied when they fit `size`.
size_t list_names(struct inode *inode, const char *prefix, char *list, size_t size)
{
    size_t plen = strlen(prefix), used = 0;
    struct buffer_head *bh;
    records walk;
    mutex_lock(&xattr_mutex);
    if (walk_block(inode, &bh, &walk)) {
        while (const record *r = walk.next()) {
            if (r->name_len <= plen || memcmp(r->name, prefix, plen) != 0)
                continue;
            if (list && used + r->name_len + 1 <= size) {
                memcpy(list + used, r->name, r->name_len);
                list[used + r->name_len] = 0;
            }
            used += r->name_len + 1u;
        }
        brelse(bh);
    }
    mutex_unlock(&xattr_mutex);
    return used;
}

// The three name spaces tbfs keeps as they come: the handler's flags say
// which.
const char *const spaces[] = {XATTR_USER_PREFIX, XATTR_TRUSTED_PREFIX, XATTR_SECURITY_PREFIX};
enum { SPACE_USER, SPACE_TRUSTED, SPACE_SECURITY };

// The full name of a handler's suffix, or -EINVAL for a bare prefix.
int full_name(char (&buf)[XATTR_NAME_MAX + 1], int space, const char *suffix)
{
    size_t plen = strlen(spaces[space]), slen = strlen(suffix);
    if (!slen)
        return -EINVAL;
    if (plen + slen > XATTR_NAME_MAX)
        return -ERANGE;
    memcpy(buf, spaces[space], plen);
    memcpy(buf + plen, suffix, slen + 1);
    return 0;
}

size_t space_list(struct dentry *dentry, char *list, size_t size, const char *, size_t, int space)
{
    if (space == SPACE_TRUSTED && !capable(CAP_SYS_ADMIN))
        return 0;
    return list_names(dentry->d_inode, spaces[space], list, size);
}

int space_get(struct dentry *dentry, const char *suffix, void *buffer, size_t size, int space)
{
    char name[XATTR_NAME_MAX + 1];
    int err = full_name(name, space, suffix);
    return err ? err : get_value(dentry->d_inode, name, buffer, size);
}

int space_set(struct dentry *dentry, const char *suffix, const void *value, size_t size, int flags, int space)
{
    char name[XATTR_NAME_MAX + 1];
    int err = full_name(name, space, suffix);
    return err ? err : set_value(dentry->d_inode, name, value, size, flags);
}

const struct xattr_handler user_handler = {
    .prefix = XATTR_USER_PREFIX,
    .flags = SPACE_USER,
    .list = space_list,
    .get = space_get,
    .set = space_set,
};
const struct xattr_handler trusted_handler = {
    .prefix = XATTR_TRUSTED_PREFIX,
    .flags = SPACE_TRUSTED,
    .list = space_list,
    .get = space_get,
    .set = space_set,
};
const struct xattr_handler security_handler = {
    .prefix = XATTR_SECURITY_PREFIX,
    .flags = SPACE_SECURITY,
    .list = space_list,
    .get = space_get,
    .set = space_set,
};

const char *acl_name(int type)
{
    return type == ACL_TYPE_ACCESS ? XATTR_NAME_POSIX_ACL_ACCESS : XATTR_NAME_POSIX_ACL_DEFAULT;
}

} // namespace

const struct xattr_handler *const tbfs_xattr_handlers[] = {
    &posix_acl_access_xattr_handler,
    &posix_acl_default_xattr_handler,
    &user_handler,
    &trusted_handler,
    &security_handler,
    nullptr,
};

struct posix_acl *tbfs_get_acl(struct inode *inode, int type)
{
    // No record outgrows its block.
    size_t room = inode->i_sb->s_blocksize;
    void *value = kmalloc(room, GFP_NOFS_CTX);
    if (!value)
        return static_cast<struct posix_acl *>(ERR_PTR(-ENOMEM));
    int len = get_value(inode, acl_name(type), value, room);
    struct posix_acl *acl;
    if (len == -ENODATA)
        acl = nullptr;
    else if (len < 0)
        acl = static_cast<struct posix_acl *>(ERR_PTR(len));
    else
        acl = posix_acl_from_xattr(&init_user_ns, value, (size_t)len);
    kfree(value);
    if (!IS_ERR(acl))
        set_cached_acl(inode, type, acl);
    return acl;
}

int tbfs_set_acl(struct inode *inode, struct posix_acl *acl, int type)
{
    if (type == ACL_TYPE_ACCESS && acl) {
        int equiv = posix_acl_equiv_mode(acl, &inode->i_mode);
        if (equiv < 0)
            return equiv;
        if (equiv == 0)
            acl = nullptr; // the mode says it all
    }
    int err;
    if (acl) {
        int size = posix_acl_to_xattr(&init_user_ns, acl, nullptr, 0);
        void *value = kmalloc((size_t)size, GFP_NOFS_CTX);
        if (!value)
            return -ENOMEM;
        posix_acl_to_xattr(&init_user_ns, acl, value, (size_t)size);
        err = set_value(inode, acl_name(type), value, (size_t)size, 0);
        kfree(value);
    } else {
        err = set_value(inode, acl_name(type), nullptr, 0, 0);
        if (err == -ENODATA)
            err = 0;
        mark_inode_dirty(inode); // the mode, at least, changed
    }
    if (!err)
        set_cached_acl(inode, type, acl);
    return err;
}

int tbfs_init_acl(struct inode *inode, struct inode *dir)
{
    struct posix_acl *default_acl, *acl;
    int err = posix_acl_create(dir, &inode->i_mode, &default_acl, &acl);
    if (err)
        return err;
    if (default_acl)
        err = tbfs_set_acl(inode, default_acl, ACL_TYPE_DEFAULT);
    else
        set_cached_acl(inode, ACL_TYPE_DEFAULT, nullptr);
    if (!err && acl)
        err = tbfs_set_acl(inode, acl, ACL_TYPE_ACCESS);
    else if (!err)
        set_cached_acl(inode, ACL_TYPE_ACCESS, nullptr);
    posix_acl_release(default_acl);
    posix_acl_release(acl);
    mark_inode_dirty(inode);
    return err;
}

void tbfs_xattr_drop(struct inode *inode)
{
    uint32_t *slot = tbfs_xattr_slot(inode);
    if (*slot) {
        tbfs_free_xattr_block(inode, *slot);
        *slot = 0;
    }
}
