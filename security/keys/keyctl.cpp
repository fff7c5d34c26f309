// The key calls of user space: add_key, request_key and keyctl with its
// commands.  This file owns the copying of user arguments and the
// permission each command asks of the keys it names; the keys, keyrings
// and task keyrings themselves are the rest of security/keys/.  Every
// reference taken here is dropped on every path.
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/group_info.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/task_work.h>
#include <tovix/uaccess.h>
#include <tovix/uidgid.h>
#include <tovix/user_namespace.h>
#include <tovix/vmalloc.h>
#include <uapi/tovix/keyctl.h>
#include <uapi/tovix/uio.h>

#include "formats.h"
#include "copy_out.h"
#include "internal.h"

namespace {

// Payloads: what add_key and instantiation take, and what an update takes.
constexpr size_t KEY_MAX_PAYLOAD = 1024 * 1024 - 1;
constexpr size_t KEY_MAX_UPDATE = 4096;
constexpr int KEY_TYPE_NAME_SIZE = 32;
constexpr long KEYCTL_LAST_OPTION = KEYCTL_INVALIDATE;
// Buffers of one INSTANTIATE_IOV, as the vector calls allow.
constexpr unsigned KEY_MAX_IOV = 1024;


// A type name: at most 31 characters and a NUL; names starting with '.'
// are the kernel's own.
int key_get_type_from_user(char *type, const char __user *_type, unsigned len)
{
    long ret = strncpy_from_user(type, _type, len);
    if (ret < 0)
        return (int)ret;
    if (ret == 0 || ret >= (long)len)
        return -EINVAL;
    if (type[0] == '.')
        return -EPERM;
    type[len - 1] = '\0';
    return 0;
}

// A payload buffer: the slab, else for more than a page virtual memory.
void *alloc_payload(size_t plen)
{
    void *p = kmalloc(plen, GFP_KERNEL_CTX | GFP_QUIET);
    if (!p && plen > PAGE_SIZE)
        p = vmalloc(plen);
    return p;
}

// A user payload copied in: nullptr for none (no pointer or no bytes),
// else the copy or an error pointer.
void *copy_payload(const void __user *_payload, size_t plen)
{
    if (!_payload || !plen)
        return nullptr;
    void *payload = alloc_payload(plen);
    if (!payload)
        return ERR_PTR(-ENOMEM);
    if (copy_from_user(payload, _payload, plen) != 0) {
        kvfree(payload);
        return ERR_PTR(-EFAULT);
    }
    return payload;
}

// The authorisation key the caller holds for the key with serial `id`, when
// it is assuming authority for it; nullptr otherwise.  Not counted.
struct key *assumed_authkey_for(key_serial_t id)
{
    struct key *authkey = current_cred()->request_key_auth;
    if (!authkey)
        return nullptr;
    auto *rka = (struct request_key_auth *)authkey->payload.data;
    return rka && rka->target_key && rka->target_key->serial == id ? authkey : nullptr;
}

// Whether the caller holds (in its keyrings) an authorisation key for
// `id`: then DESCRIBE, GET_SECURITY and SET_TIMEOUT pass without
// permission on the key.
bool holds_authkey_for(key_serial_t id)
{
    struct key *authkey = key_get_instantiation_authkey(id);
    if (IS_ERR(authkey))
        return false;
    key_put(authkey);
    return true;
}

// Changes the caller's assumed authority: nullptr gives it up.
long keyctl_change_reqkey_auth(struct key *key)
{
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    key_put(new_cred->request_key_auth);
    new_cred->request_key_auth = key_get(key);
    return commit_creds(new_cred);
}

// The destination keyring of an instantiation: 0 none, positive a keyring
// of the caller's, the special numbers of the caller's keyrings the
// requestor's destination.
long get_instantiation_keyring(key_serial_t ringid, struct request_key_auth *rka, struct key **_dest)
{
    *_dest = nullptr;
    if (ringid == 0)
        return 0;
    if (ringid > 0) {
        key_ref_t dkref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (IS_ERR(dkref))
            return PTR_ERR(dkref);
        *_dest = key_ref_to_ptr(dkref);
        return 0;
    }
    if (ringid == KEY_SPEC_REQKEY_AUTH_KEY)
        return -EINVAL;
    if (ringid >= KEY_SPEC_REQUESTOR_KEYRING) {
        *_dest = key_get(rka->dest_keyring);
        return 0;
    }
    return -ENOKEY;
}

// A vector's total length, each element checked readable.
long iov_total(const struct iovec __user *_iov, unsigned ioc, struct iovec *iov)
{
    size_t total = 0;
    for (unsigned i = 0; i < ioc; i++) {
        if (copy_from_user(&iov[i], &_iov[i], sizeof(iov[i])) != 0)
            return -EFAULT;
        if ((long)iov[i].iov_len < 0 || !access_ok(iov[i].iov_base, iov[i].iov_len))
            return -EFAULT;
        total += iov[i].iov_len;
        if (total > KEY_MAX_PAYLOAD)
            return -EINVAL;
    }
    return (long)total;
}

// INSTANTIATE and INSTANTIATE_IOV: the payload gathered from `ioc`
// buffers of `iov` (kernel copies of the user vector), `plen` bytes.
long keyctl_instantiate_key_common(key_serial_t id, const struct iovec *iov, unsigned ioc, size_t plen,
                                   key_serial_t ringid)
{
    if (plen > KEY_MAX_PAYLOAD)
        return -EINVAL;
    struct key *instkey = assumed_authkey_for(id);
    if (!instkey)
        return -EPERM;
    auto *rka = (struct request_key_auth *)instkey->payload.data;
    void *payload = nullptr;
    if (plen && iov) {
        payload = alloc_payload(plen);
        if (!payload)
            return -ENOMEM;
        size_t at = 0;
        for (unsigned i = 0; i < ioc; i++) {
            if (copy_from_user((char *)payload + at, iov[i].iov_base, iov[i].iov_len) != 0) {
                kvfree(payload);
                return -EFAULT;
            }
            at += iov[i].iov_len;
        }
    }
    struct key *dest_keyring;
    long ret = get_instantiation_keyring(ringid, rka, &dest_keyring);
    if (ret == 0) {
        ret = key_instantiate_and_link(rka->target_key, payload, plen, dest_keyring, instkey);
        key_put(dest_keyring);
        if (ret == 0)
            keyctl_change_reqkey_auth(nullptr);
    }
    kvfree(payload);
    return ret;
}

// ---- the commands

long keyctl_get_keyring_ID(key_serial_t id, int create)
{
    key_ref_t key_ref = lookup_user_key(id, create ? KEY_LOOKUP_CREATE : 0, KEY_NEED_SEARCH);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    long ret = key_ref_to_ptr(key_ref)->serial;
    key_ref_put(key_ref);
    return ret;
}

long keyctl_join_session_keyring(const char __user *_name)
{
    char *name = nullptr;
    if (_name) {
        name = strndup_user(_name, KEY_MAX_DESC_SIZE);
        if (IS_ERR(name))
            return PTR_ERR(name);
    }
    long ret = join_session_keyring(name);
    kfree(name);
    return ret;
}

long keyctl_update_key(key_serial_t id, const void __user *_payload, size_t plen)
{
    if (plen > KEY_MAX_UPDATE)
        return -EINVAL;
    void *payload = nullptr;
    if (_payload && plen) {
        payload = kmalloc(plen, GFP_KERNEL_CTX);
        if (!payload)
            return -ENOMEM;
        if (copy_from_user(payload, _payload, plen) != 0) {
            kfree(payload);
            return -EFAULT;
        }
    }
    key_ref_t key_ref = lookup_user_key(id, 0, KEY_NEED_WRITE);
    long ret;
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
    } else {
        ret = key_update(key_ref, payload, plen);
        key_ref_put(key_ref);
    }
    kfree(payload);
    return ret;
}

long keyctl_revoke_key(key_serial_t id)
{
    key_ref_t key_ref = lookup_user_key(id, 0, KEY_NEED_WRITE);
    if (IS_ERR(key_ref) && PTR_ERR(key_ref) == -EACCES)
        key_ref = lookup_user_key(id, 0, KEY_NEED_SETATTR);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    key_revoke(key_ref_to_ptr(key_ref));
    key_ref_put(key_ref);
    return 0;
}

long keyctl_invalidate_key(key_serial_t id)
{
    key_ref_t key_ref = lookup_user_key(id, 0, KEY_NEED_SEARCH);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    key_invalidate(key_ref_to_ptr(key_ref));
    key_ref_put(key_ref);
    return 0;
}

long keyctl_keyring_clear(key_serial_t ringid)
{
    key_ref_t keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (IS_ERR(keyring_ref)) {
        long first = PTR_ERR(keyring_ref);
        // The system's keyrings that root may clear without write access.
        if (!capable(CAP_SYS_ADMIN))
            return first;
        keyring_ref = lookup_user_key(ringid, 0, 0);
        if (IS_ERR(keyring_ref))
            return first;
        if (!key_flag(key_ref_to_ptr(keyring_ref), KEY_FLAG_ROOT_CAN_CLEAR)) {
            key_ref_put(keyring_ref);
            return first;
        }
    }
    long ret = keyring_clear(key_ref_to_ptr(keyring_ref));
    key_ref_put(keyring_ref);
    return ret;
}

long keyctl_keyring_link(key_serial_t id, key_serial_t ringid)
{
    key_ref_t keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (IS_ERR(keyring_ref))
        return PTR_ERR(keyring_ref);
    long ret;
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_NEED_LINK);
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
    } else {
        ret = key_link(key_ref_to_ptr(keyring_ref), key_ref_to_ptr(key_ref));
        key_ref_put(key_ref);
    }
    key_ref_put(keyring_ref);
    return ret;
}

long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid)
{
    key_ref_t keyring_ref = lookup_user_key(ringid, 0, KEY_NEED_WRITE);
    if (IS_ERR(keyring_ref))
        return PTR_ERR(keyring_ref);
    long ret;
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_FOR_UNLINK, 0);
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
    } else {
        ret = key_unlink(key_ref_to_ptr(keyring_ref), key_ref_to_ptr(key_ref));
        key_ref_put(key_ref);
    }
    key_ref_put(keyring_ref);
    return ret;
}

// The lookup of DESCRIBE and GET_SECURITY: VIEW, or no permission at all
// for the constructor of the key.
key_ref_t lookup_for_describe(key_serial_t keyid)
{
    key_ref_t key_ref = lookup_user_key(keyid, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW);
    if (IS_ERR(key_ref) && PTR_ERR(key_ref) == -EACCES && holds_authkey_for(keyid))
        key_ref = lookup_user_key(keyid, KEY_LOOKUP_PARTIAL, 0);
    return key_ref;
}

long keyctl_describe_key(key_serial_t keyid, char __user *buffer, size_t buflen)
{
    key_ref_t key_ref = lookup_for_describe(keyid);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    struct key *key = key_ref_to_ptr(key_ref);
    long ret = -ENOMEM;
    char *tmpbuf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL_CTX);
    if (tmpbuf) {
        struct user_namespace *ns = current_user_ns();
        ret = key_describe_text(tmpbuf, PAGE_SIZE, key->type->name, (int)from_kuid_munged(ns, key->uid),
                                (int)from_kgid_munged(ns, key->gid), key->perm,
                                key->description ? key->description : "");
        if (key_copy_prefix(buffer, buflen, tmpbuf, (size_t)ret) < 0)
            ret = -EFAULT;
        kfree(tmpbuf);
    }
    key_ref_put(key_ref);
    return ret;
}

long keyctl_keyring_search(key_serial_t ringid, const char __user *_type, const char __user *_description,
                           key_serial_t destringid)
{
    char type[KEY_TYPE_NAME_SIZE];
    long ret = key_get_type_from_user(type, _type, sizeof(type));
    if (ret < 0)
        return ret;
    char *description = strndup_user(_description, KEY_MAX_DESC_SIZE);
    if (IS_ERR(description))
        return PTR_ERR(description);
    key_ref_t keyring_ref = lookup_user_key(ringid, 0, KEY_NEED_SEARCH);
    if (IS_ERR(keyring_ref)) {
        ret = PTR_ERR(keyring_ref);
        goto out_desc;
    }
    {
        key_ref_t dest_ref = nullptr;
        if (destringid) {
            dest_ref = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
            if (IS_ERR(dest_ref)) {
                ret = PTR_ERR(dest_ref);
                goto out_keyring;
            }
        }
        struct key_type *ktype = key_type_lookup(type);
        if (IS_ERR(ktype)) {
            ret = PTR_ERR(ktype);
        } else {
            key_ref_t key_ref = keyring_search(keyring_ref, ktype, description);
            if (IS_ERR(key_ref)) {
                ret = PTR_ERR(key_ref);
                if (ret == -EAGAIN)
                    ret = -ENOKEY;
            } else {
                ret = 0;
                if (dest_ref) {
                    ret = key_task_permission(key_ref, current_cred(), KEY_NEED_LINK);
                    if (ret == 0)
                        ret = key_link(key_ref_to_ptr(dest_ref), key_ref_to_ptr(key_ref));
                }
                if (ret == 0)
                    ret = key_ref_to_ptr(key_ref)->serial;
                key_ref_put(key_ref);
            }
            key_type_put(ktype);
        }
        if (dest_ref)
            key_ref_put(dest_ref);
    }
out_keyring:
    key_ref_put(keyring_ref);
out_desc:
    kfree(description);
    return ret;
}

long keyctl_read_key(key_serial_t keyid, char __user *buffer, size_t buflen)
{
    key_ref_t key_ref = lookup_user_key(keyid, 0, 0);
    if (IS_ERR(key_ref))
        return -ENOKEY;
    struct key *key = key_ref_to_ptr(key_ref);
    long ret = key_task_permission(key_ref, current_cred(), KEY_NEED_READ);
    // A key the caller possesses (reached through its keyrings, or through
    // the requestor's while it constructs a key) is read without READ.
    if (ret == -EACCES && is_key_possessed(key_ref))
        ret = 0;
    if (ret == 0) {
        ret = key_validate(key);
        // A negative key has no payload for the type to read: it answers
        // with the error it was rejected with.
        if (ret == 0 && key_flag(key, KEY_FLAG_NEGATIVE)) {
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            ret = key->type_data.reject_error;
        }
        if (ret == 0) {
            ret = -EOPNOTSUPP;
            if (key->type->read) {
                down_read(&key->sem);
                ret = key->type->read(key, buffer, buflen);
                up_read(&key->sem);
            }
        }
    }
    key_put(key);
    return ret;
}

long keyctl_chown_key(key_serial_t id, uid_t user, gid_t group)
{
    kuid_t uid = make_kuid(current_user_ns(), user);
    kgid_t gid = make_kgid(current_user_ns(), group);
    if (user != (uid_t)-1 && !uid_valid(uid))
        return -EINVAL;
    if (group != (gid_t)-1 && !gid_valid(gid))
        return -EINVAL;
    if (user == (uid_t)-1 && group == (gid_t)-1)
        return 0;
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    struct key *key = key_ref_to_ptr(key_ref);
    struct key_user *newowner = nullptr, *zapowner = nullptr;
    long ret = -EACCES;
    down_write(&key->sem);
    if (!capable(CAP_SYS_ADMIN)) {
        if (user != (uid_t)-1 && !uid_eq(key->uid, uid))
            goto out_unlock;
        if (group != (gid_t)-1 && !gid_eq(gid, key->gid) && !in_group_p(gid))
            goto out_unlock;
    }
    if (user != (uid_t)-1 && !uid_eq(uid, key->uid)) {
        ret = -ENOMEM;
        newowner = key_user_lookup(uid);
        if (!newowner)
            goto out_unlock;
        if (key_flag(key, KEY_FLAG_IN_QUOTA)) {
            unsigned maxkeys = uid_eq(uid, GLOBAL_ROOT_UID) ? key_quota_root_maxkeys : key_quota_maxkeys;
            unsigned maxbytes = uid_eq(uid, GLOBAL_ROOT_UID) ? key_quota_root_maxbytes : key_quota_maxbytes;
            spin_lock(&newowner->lock);
            // The same rule as a new key's charge, the sum made wide.
            if ((unsigned)newowner->qnkeys + 1 >= maxkeys ||
                (unsigned long long)(unsigned)newowner->qnbytes + key->quotalen >= maxbytes) {
                spin_unlock(&newowner->lock);
                ret = -EDQUOT;
                goto out_put_new;
            }
            newowner->qnkeys++;
            newowner->qnbytes += key->quotalen;
            spin_unlock(&newowner->lock);
            spin_lock(&key->user->lock);
            key->user->qnkeys--;
            key->user->qnbytes -= key->quotalen;
            spin_unlock(&key->user->lock);
        }
        atomic_dec(&key->user->nkeys);
        atomic_inc(&newowner->nkeys);
        if (key_flag(key, KEY_FLAG_INSTANTIATED)) {
            atomic_dec(&key->user->nikeys);
            atomic_inc(&newowner->nikeys);
        }
        zapowner = key->user;
        key->user = newowner;
        key->uid = uid;
        newowner = nullptr;
    }
    if (group != (gid_t)-1)
        key->gid = gid;
    ret = 0;
out_put_new:
    if (newowner)
        key_user_put(newowner);
out_unlock:
    up_write(&key->sem);
    if (zapowner)
        key_user_put(zapowner);
    key_ref_put(key_ref);
    return ret;
}

long keyctl_setperm_key(key_serial_t id, key_perm_t perm)
{
    if (perm & 0xc0c0c0c0u)
        return -EINVAL;
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    struct key *key = key_ref_to_ptr(key_ref);
    long ret = -EACCES;
    down_write(&key->sem);
    if (capable(CAP_SYS_ADMIN) || uid_eq(key->uid, current_fsuid())) {
        key->perm = perm;
        ret = 0;
    }
    up_write(&key->sem);
    key_ref_put(key_ref);
    return ret;
}

long keyctl_instantiate_key(key_serial_t id, const void __user *_payload, size_t plen, key_serial_t ringid)
{
    if (_payload && plen) {
        struct iovec iov = {(void __user *)_payload, plen};
        return keyctl_instantiate_key_common(id, &iov, 1, plen, ringid);
    }
    return keyctl_instantiate_key_common(id, nullptr, 0, 0, ringid);
}

long keyctl_instantiate_key_iov(key_serial_t id, const struct iovec __user *_payload_iov, unsigned ioc,
                                key_serial_t ringid)
{
    if (!_payload_iov || !ioc)
        return keyctl_instantiate_key_common(id, nullptr, 0, 0, ringid);
    if (ioc > KEY_MAX_IOV)
        return -EINVAL;
    auto *iov = (struct iovec *)kmalloc(ioc * sizeof(struct iovec), GFP_KERNEL_CTX);
    if (!iov)
        return -ENOMEM;
    long ret = iov_total(_payload_iov, ioc, iov);
    if (ret >= 0)
        ret = keyctl_instantiate_key_common(id, ret ? iov : nullptr, ret ? ioc : 0, (size_t)ret, ringid);
    kfree(iov);
    return ret;
}

long keyctl_reject_key(key_serial_t id, unsigned timeout, unsigned error, key_serial_t ringid)
{
    // Numbers a system call may not hand back as an error of its own.
    if (error == 0 || error >= MAX_ERRNO || error == ERESTARTSYS || error == ERESTARTNOINTR ||
        error == ERESTARTNOHAND || error == ERESTART_RESTARTBLOCK)
        return -EINVAL;
    struct key *instkey = assumed_authkey_for(id);
    if (!instkey)
        return -EPERM;
    auto *rka = (struct request_key_auth *)instkey->payload.data;
    struct key *dest_keyring;
    long ret = get_instantiation_keyring(ringid, rka, &dest_keyring);
    if (ret < 0)
        return ret;
    ret = key_reject_and_link(rka->target_key, timeout, error, dest_keyring, instkey);
    key_put(dest_keyring);
    if (ret == 0)
        keyctl_change_reqkey_auth(nullptr);
    return ret;
}

long keyctl_negate_key(key_serial_t id, unsigned timeout, key_serial_t ringid)
{
    return keyctl_reject_key(id, timeout, ENOKEY, ringid);
}

long keyctl_set_reqkey_keyring(int reqkey_defl)
{
    if (reqkey_defl == KEY_REQKEY_DEFL_NO_CHANGE)
        return current_cred()->jit_keyring;
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    long ret;
    switch (reqkey_defl) {
    case KEY_REQKEY_DEFL_THREAD_KEYRING:
        ret = install_thread_keyring_to_cred(new_cred);
        if (ret < 0)
            goto error;
        break;
    case KEY_REQKEY_DEFL_PROCESS_KEYRING:
        ret = install_process_keyring_to_cred(new_cred);
        if (ret < 0 && ret != -EEXIST)
            goto error;
        break;
    case KEY_REQKEY_DEFL_DEFAULT:
    case KEY_REQKEY_DEFL_SESSION_KEYRING:
    case KEY_REQKEY_DEFL_USER_KEYRING:
    case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
    case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
        break;
    default:
        ret = -EINVAL;
        goto error;
    }
    {
        long old = new_cred->jit_keyring;
        new_cred->jit_keyring = (unsigned char)reqkey_defl;
        ret = commit_creds(new_cred);
        return ret < 0 ? ret : old;
    }
error:
    abort_creds(new_cred);
    return ret;
}

long keyctl_set_timeout(key_serial_t id, unsigned timeout)
{
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
    if (IS_ERR(key_ref) && PTR_ERR(key_ref) == -EACCES && holds_authkey_for(id))
        key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, 0);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    key_set_timeout(key_ref_to_ptr(key_ref), timeout);
    key_ref_put(key_ref);
    return 0;
}

long keyctl_assume_authority(key_serial_t id)
{
    if (id < 0)
        return -EINVAL;
    if (id == 0)
        return keyctl_change_reqkey_auth(nullptr);
    struct key *authkey = key_get_instantiation_authkey(id);
    if (IS_ERR(authkey))
        return PTR_ERR(authkey);
    long ret = keyctl_change_reqkey_auth(authkey);
    if (ret == 0)
        ret = authkey->serial;
    key_put(authkey);
    return ret;
}

long keyctl_get_security(key_serial_t keyid, char __user *buffer, size_t buflen)
{
    key_ref_t key_ref = lookup_for_describe(keyid);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    struct key *key = key_ref_to_ptr(key_ref);
    char *context = nullptr;
    long ret = security_key_getsecurity(key, &context);
    if (ret == 0) {
        // No context: one NUL.
        if (buffer && buflen > 0 && copy_to_user(buffer, "", 1) != 0)
            ret = -EFAULT;
        else
            ret = 1;
    } else if (ret > 0) {
        if (key_copy_prefix(buffer, buflen, context, (size_t)ret) < 0)
            ret = -EFAULT;
        kfree(context);
    }
    key_put(key);
    return ret;
}

long keyctl_session_to_parent(void)
{
    key_ref_t keyring_r = lookup_user_key(KEY_SPEC_SESSION_KEYRING, 0, KEY_NEED_LINK);
    if (IS_ERR(keyring_r))
        return PTR_ERR(keyring_r);
    long ret = -ENOMEM;
    // The replacement credentials, with the work that installs them in
    // the parent: the work's head is the credentials' own RCU head.
    struct cred *cred = cred_alloc_blank();
    if (!cred) {
        key_ref_put(keyring_r);
        return ret;
    }
    struct callback_head *newwork = &cred->rcu;
    cred->session_keyring = key_ref_to_ptr(keyring_r);
    keyring_r = nullptr;
    init_task_work(newwork, key_change_session_keyring);

    struct task_struct *me = current;
    struct callback_head *oldwork = nullptr;
    write_lock_irq(&tasklist_lock);
    {
        ret = -EPERM;
        struct task_struct *parent = me->real_parent;
        const struct cred *pcred, *mycred;
        // Not init or earlier, not a kernel thread, single-threaded.
        if (parent->pid <= 1 || !parent->mm)
            goto unlock;
        if (!thread_group_empty(parent))
            goto unlock;
        pcred = __task_cred(parent);
        mycred = current_cred();
        // Nothing to do.
        ret = 0;
        if (mycred == pcred || mycred->session_keyring == pcred->session_keyring)
            goto unlock;
        ret = -EPERM;
        if (!uid_eq(pcred->uid, mycred->euid) || !uid_eq(pcred->euid, mycred->euid) ||
            !uid_eq(pcred->suid, mycred->euid) || !gid_eq(pcred->gid, mycred->egid) ||
            !gid_eq(pcred->egid, mycred->egid) || !gid_eq(pcred->sgid, mycred->egid))
            goto unlock;
        if ((pcred->session_keyring && !uid_eq(pcred->session_keyring->uid, mycred->euid)) ||
            !uid_eq(mycred->session_keyring->uid, mycred->euid))
            goto unlock;
        // A replacement already queued gives way to this one.
        oldwork = task_work_cancel(parent, key_change_session_keyring);
        ret = task_work_add(parent, newwork, true);
        if (ret == 0)
            newwork = nullptr;
    }
unlock:
    write_unlock_irq(&tasklist_lock);
    if (oldwork)
        put_cred(container_of(oldwork, struct cred, rcu));
    if (newwork)
        put_cred(cred);
    return ret;
}

} // namespace

extern "C" {

long sys_add_key(const char __user *_type, const char __user *_description, const void __user *_payload,
                 size_t plen, key_serial_t ringid)
{
    if (plen > KEY_MAX_PAYLOAD)
        return -EINVAL;
    char type[KEY_TYPE_NAME_SIZE];
    long ret = key_get_type_from_user(type, _type, sizeof(type));
    if (ret < 0)
        return ret;
    char *description = nullptr;
    if (_description) {
        description = strndup_user(_description, KEY_MAX_DESC_SIZE);
        if (IS_ERR(description))
            return PTR_ERR(description);
        // Empty: the type derives one from the payload.
        if (!*description) {
            kfree(description);
            description = nullptr;
        }
    }
    void *payload = copy_payload(_payload, plen);
    if (IS_ERR(payload)) {
        kfree(description);
        return PTR_ERR(payload);
    }
    key_ref_t keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (IS_ERR(keyring_ref)) {
        ret = PTR_ERR(keyring_ref);
    } else {
        key_ref_t key_ref = key_create_or_update(keyring_ref, type, description, payload, plen, KEY_PERM_UNDEF,
                                                 KEY_ALLOC_IN_QUOTA);
        if (IS_ERR(key_ref)) {
            ret = PTR_ERR(key_ref);
        } else {
            ret = key_ref_to_ptr(key_ref)->serial;
            key_ref_put(key_ref);
        }
        key_ref_put(keyring_ref);
    }
    kvfree(payload);
    kfree(description);
    return ret;
}

long sys_request_key(const char __user *_type, const char __user *_description,
                     const char __user *_callout_info, key_serial_t destringid)
{
    char type[KEY_TYPE_NAME_SIZE];
    long ret = key_get_type_from_user(type, _type, sizeof(type));
    if (ret < 0)
        return ret;
    char *description = strndup_user(_description, KEY_MAX_DESC_SIZE);
    if (IS_ERR(description))
        return PTR_ERR(description);
    char *callout_info = nullptr;
    size_t callout_len = 0;
    if (_callout_info) {
        callout_info = strndup_user(_callout_info, KEY_MAX_DESC_SIZE);
        if (IS_ERR(callout_info)) {
            kfree(description);
            return PTR_ERR(callout_info);
        }
        callout_len = strlen(callout_info);
    }
    key_ref_t dest_ref = nullptr;
    if (destringid) {
        dest_ref = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (IS_ERR(dest_ref)) {
            ret = PTR_ERR(dest_ref);
            dest_ref = nullptr;
            goto out;
        }
    }
    {
        struct key_type *ktype = key_type_lookup(type);
        if (IS_ERR(ktype)) {
            ret = PTR_ERR(ktype);
            goto out;
        }
        struct key *key = request_key_and_link(ktype, description, callout_info, callout_len, nullptr,
                                               dest_ref ? key_ref_to_ptr(dest_ref) : nullptr, KEY_ALLOC_IN_QUOTA);
        if (IS_ERR(key)) {
            ret = PTR_ERR(key);
        } else {
            ret = wait_for_key_construction(key, true);
            if (ret == 0)
                ret = key->serial;
            key_put(key);
        }
        key_type_put(ktype);
    }
out:
    if (dest_ref)
        key_ref_put(dest_ref);
    kfree(callout_info);
    kfree(description);
    return ret;
}

long sys_keyctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    switch (option) {
    case KEYCTL_GET_KEYRING_ID:
        return keyctl_get_keyring_ID((key_serial_t)arg2, (int)arg3);
    case KEYCTL_JOIN_SESSION_KEYRING:
        return keyctl_join_session_keyring((const char __user *)arg2);
    case KEYCTL_UPDATE:
        return keyctl_update_key((key_serial_t)arg2, (const void __user *)arg3, (size_t)arg4);
    case KEYCTL_REVOKE:
        return keyctl_revoke_key((key_serial_t)arg2);
    case KEYCTL_CHOWN:
        return keyctl_chown_key((key_serial_t)arg2, (uid_t)arg3, (gid_t)arg4);
    case KEYCTL_SETPERM:
        return keyctl_setperm_key((key_serial_t)arg2, (key_perm_t)arg3);
    case KEYCTL_DESCRIBE:
        return keyctl_describe_key((key_serial_t)arg2, (char __user *)arg3, (size_t)arg4);
    case KEYCTL_CLEAR:
        return keyctl_keyring_clear((key_serial_t)arg2);
    case KEYCTL_LINK:
        return keyctl_keyring_link((key_serial_t)arg2, (key_serial_t)arg3);
    case KEYCTL_UNLINK:
        return keyctl_keyring_unlink((key_serial_t)arg2, (key_serial_t)arg3);
    case KEYCTL_SEARCH:
        return keyctl_keyring_search((key_serial_t)arg2, (const char __user *)arg3, (const char __user *)arg4,
                                     (key_serial_t)arg5);
    case KEYCTL_READ:
        return keyctl_read_key((key_serial_t)arg2, (char __user *)arg3, (size_t)arg4);
    case KEYCTL_INSTANTIATE:
        return keyctl_instantiate_key((key_serial_t)arg2, (const void __user *)arg3, (size_t)arg4,
                                      (key_serial_t)arg5);
    case KEYCTL_NEGATE:
        return keyctl_negate_key((key_serial_t)arg2, (unsigned)arg3, (key_serial_t)arg4);
    case KEYCTL_SET_REQKEY_KEYRING:
        return keyctl_set_reqkey_keyring((int)arg2);
    case KEYCTL_SET_TIMEOUT:
        return keyctl_set_timeout((key_serial_t)arg2, (unsigned)arg3);
    case KEYCTL_ASSUME_AUTHORITY:
        return keyctl_assume_authority((key_serial_t)arg2);
    case KEYCTL_GET_SECURITY:
        return keyctl_get_security((key_serial_t)arg2, (char __user *)arg3, (size_t)arg4);
    case KEYCTL_SESSION_TO_PARENT:
        return keyctl_session_to_parent();
    case KEYCTL_REJECT:
        return keyctl_reject_key((key_serial_t)arg2, (unsigned)arg3, (unsigned)arg4, (key_serial_t)arg5);
    case KEYCTL_INSTANTIATE_IOV:
        return keyctl_instantiate_key_iov((key_serial_t)arg2, (const struct iovec __user *)arg3, (unsigned)arg4,
                                          (key_serial_t)arg5);
    case KEYCTL_INVALIDATE:
        return keyctl_invalidate_key((key_serial_t)arg2);
    default:
        // Above the last option, and below the first: nothing this
        // system knows.
        static_assert(KEYCTL_LAST_OPTION == 21);
        return -EOPNOTSUPP;
    }
}

} // extern "C"
