// Access control lists as attribute values: the lists themselves (made,
// checked for order and ids), their stored form in both directions, and
// the rewrite of a value's named ids between the caller's user namespace
// and the initial one.  Nothing here touches an inode or sleeps except in
// the allocator, so the host tests run it on crafted values.
//
// A value from user space is untrusted to the last byte: every length is
// checked against the header and whole entries before an entry is read.
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/posix_acl.h>
#include <tovix/slab.h>
#include <tovix/uidgid.h>
#include <tovix/user_namespace.h>

namespace {

// The entries of a value that is a whole version-2 list, or null (and
// *count untouched) for anything else.
struct posix_acl_xattr_entry *well_formed_entries(void *value, size_t size, size_t *count)
{
    auto *header = static_cast<struct posix_acl_xattr_header *>(value);
    if (!value || size < sizeof(*header) || header->a_version != POSIX_ACL_XATTR_VERSION)
        return nullptr;
    size -= sizeof(*header);
    if (size % sizeof(struct posix_acl_xattr_entry))
        return nullptr;
    *count = size / sizeof(struct posix_acl_xattr_entry);
    return header->a_entries;
}

// Rewrites the named ids of a value as `from` names them into `to`'s
// names; an id either side cannot name becomes the undefined id, which
// the parser then refuses.
void fix_xattr_ids(struct user_namespace *to, struct user_namespace *from, void *value, size_t size)
{
    size_t count = 0;
    struct posix_acl_xattr_entry *entry = well_formed_entries(value, size, &count);
    if (!entry)
        return;
    for (struct posix_acl_xattr_entry *end = entry + count; entry != end; entry++) {
        switch (entry->e_tag) {
        case ACL_TAG_USER:
            entry->e_id = from_kuid(to, make_kuid(from, entry->e_id));
            break;
        case ACL_TAG_GROUP:
            entry->e_id = from_kgid(to, make_kgid(from, entry->e_id));
            break;
        default:
            break;
        }
    }
}

inline struct posix_acl *acl_error(long error) { return static_cast<struct posix_acl *>(ERR_PTR(error)); }

} // namespace

extern "C" {

struct posix_acl *posix_acl_alloc(int count, gfp_t flags)
{
    size_t size = sizeof(struct posix_acl) + count * sizeof(struct posix_acl_entry);
    auto *acl = static_cast<struct posix_acl *>(kmalloc(size, flags));
    if (acl)
        posix_acl_init(acl, count);
    return acl;
}

void posix_acl_init(struct posix_acl *acl, int count)
{
    atomic_set(&acl->a_refcount, 1);
    acl->a_count = (unsigned int)count;
}

// Owner; named users; owning group; named groups; mask; other, last.
int posix_acl_valid(const struct posix_acl *acl)
{
    enum { WANT_OWNER, IN_USERS, IN_GROUPS, WANT_OTHER, DONE } state = WANT_OWNER;
    bool needs_mask = false;
    const struct posix_acl_entry *pa, *pe;

    for (pa = acl->a_entries, pe = pa + acl->a_count; pa < pe; pa++) {
        if (pa->e_perm & ~(ACL_READ | ACL_WRITE | ACL_EXECUTE))
            return -EINVAL;
        switch (pa->e_tag) {
        case ACL_TAG_OWNER:
            if (state != WANT_OWNER)
                return -EINVAL;
            state = IN_USERS;
            break;
        case ACL_TAG_USER:
            if (state != IN_USERS || !uid_valid(pa->e_uid))
                return -EINVAL;
            needs_mask = true;
            break;
        case ACL_TAG_OWNING_GROUP:
            if (state != IN_USERS)
                return -EINVAL;
            state = IN_GROUPS;
            break;
        case ACL_TAG_GROUP:
            if (state != IN_GROUPS || !gid_valid(pa->e_gid))
                return -EINVAL;
            needs_mask = true;
            break;
        case ACL_TAG_MASK:
            if (state != IN_GROUPS)
                return -EINVAL;
            state = WANT_OTHER;
            break;
        case ACL_TAG_OTHER:
            if (state == WANT_OTHER || (state == IN_GROUPS && !needs_mask)) {
                state = DONE;
                break;
            }
            return -EINVAL;
        default:
            return -EINVAL;
        }
    }
    return state == DONE ? 0 : -EINVAL;
}

int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer, size_t size)
{
    size_t real_size = posix_acl_xattr_size(acl->a_count);
    if (!buffer)
        return (int)real_size;
    if (real_size > size)
        return -ERANGE;

    auto *ext_acl = static_cast<struct posix_acl_xattr_header *>(buffer);
    ext_acl->a_version = POSIX_ACL_XATTR_VERSION;
    struct posix_acl_xattr_entry *ext_entry = ext_acl->a_entries;
    for (unsigned int n = 0; n < acl->a_count; n++, ext_entry++) {
        const struct posix_acl_entry *acl_e = &acl->a_entries[n];
        ext_entry->e_tag = (u16)acl_e->e_tag;
        ext_entry->e_perm = acl_e->e_perm;
        switch (acl_e->e_tag) {
        case ACL_TAG_USER:
            ext_entry->e_id = from_kuid(user_ns, acl_e->e_uid);
            break;
        case ACL_TAG_GROUP:
            ext_entry->e_id = from_kgid(user_ns, acl_e->e_gid);
            break;
        default:
            ext_entry->e_id = ACL_UNDEFINED_ID;
            break;
        }
    }
    return (int)real_size;
}

struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value, size_t size)
{
    if (!value)
        return nullptr;
    auto *header = static_cast<const struct posix_acl_xattr_header *>(value);
    if (size < sizeof(*header))
        return acl_error(-EINVAL);
    if (header->a_version != POSIX_ACL_XATTR_VERSION)
        return acl_error(-EOPNOTSUPP);
    size -= sizeof(*header);
    if (size % sizeof(struct posix_acl_xattr_entry))
        return acl_error(-EINVAL);
    size_t count = size / sizeof(struct posix_acl_xattr_entry);
    if (count == 0)
        return nullptr;

    struct posix_acl *acl = posix_acl_alloc((int)count, GFP_NOFS_CTX);
    if (!acl)
        return acl_error(-ENOMEM);
    const struct posix_acl_xattr_entry *entry = header->a_entries;
    for (size_t n = 0; n < count; n++, entry++) {
        struct posix_acl_entry *acl_e = &acl->a_entries[n];
        acl_e->e_tag = (short)entry->e_tag;
        acl_e->e_perm = entry->e_perm;
        switch (acl_e->e_tag) {
        case ACL_TAG_OWNER:
        case ACL_TAG_OWNING_GROUP:
        case ACL_TAG_MASK:
        case ACL_TAG_OTHER:
            acl_e->e_uid = INVALID_UID; // the id names nobody here
            break;
        case ACL_TAG_USER:
            acl_e->e_uid = make_kuid(user_ns, entry->e_id);
            if (!uid_valid(acl_e->e_uid))
                goto fail;
            break;
        case ACL_TAG_GROUP:
            acl_e->e_gid = make_kgid(user_ns, entry->e_id);
            if (!gid_valid(acl_e->e_gid))
                goto fail;
            break;
        default:
            goto fail;
        }
    }
    return acl;

fail:
    // Never shared: no grace period to wait for.
    kfree(acl);
    return acl_error(-EINVAL);
}

void posix_acl_fix_xattr_from_user(void *value, size_t size)
{
    struct user_namespace *user_ns = current_user_ns();
    if (user_ns != &init_user_ns)
        fix_xattr_ids(&init_user_ns, user_ns, value, size);
}

void posix_acl_fix_xattr_to_user(void *value, size_t size)
{
    struct user_namespace *user_ns = current_user_ns();
    if (user_ns != &init_user_ns)
        fix_xattr_ids(user_ns, &init_user_ns, value, size);
}

} // extern "C"
