// Task keyrings: the thread, process and session keyrings of credentials,
// the user and user-session keyrings of user records, how a key number
// from user space becomes a key reference, and the search of a task's
// keyrings through which it possesses keys.
//
// Credentials are never changed in place: a keyring is installed in new
// credentials that are then committed, and a lookup that installed one
// starts again with the committed credentials.
#include "internal.h"

#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/group_info.h>
#include <tovix/init.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/string.h>
#include <tovix/task_work.h>
#include <tovix/user_namespace.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/keyctl.h>

// The authorisation type lives with the request code, which this file
// does not need to link against: with none, no key can be of that type.
extern "C" struct key_type key_type_request_key_auth __attribute__((weak));

namespace {

constexpr key_perm_t USER_KEYRING_PERM = (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_ALL;  // 0x1f3f0000
constexpr key_perm_t TASK_KEYRING_PERM = KEY_POS_ALL | KEY_USR_VIEW;                    // 0x3f010000
constexpr key_perm_t SESSION_KEYRING_PERM = KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ;   // 0x3f030000
constexpr key_perm_t NAMED_SESSION_PERM = KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_LINK;  // 0x3f130000

// Finds a keyring a user record may have lost, or makes it.
struct key *find_or_make_user_keyring(const char *name, struct user_struct *user, const struct cred *cred)
{
    struct key *keyring = find_keyring_by_name(name, true);
    if (!IS_ERR(keyring))
        return keyring;
    return keyring_alloc(name, user->uid, INVALID_GID, cred, USER_KEYRING_PERM, KEY_ALLOC_IN_QUOTA, nullptr);
}

// Prepares, edits and commits the current credentials.
template <typename Edit> int edit_and_commit(Edit edit)
{
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    int ret = edit(new_cred);
    if (ret < 0) {
        abort_creds(new_cred);
        return ret;
    }
    return commit_creds(new_cred);
}

int install_thread_keyring(void)
{
    return edit_and_commit([](struct cred *c) { return install_thread_keyring_to_cred(c); });
}

int install_process_keyring(void)
{
    return edit_and_commit([](struct cred *c) { return install_process_keyring_to_cred(c); });
}

int install_session_keyring(struct key *keyring)
{
    return edit_and_commit([keyring](struct cred *c) { return install_session_keyring_to_cred(c, keyring); });
}

int lookup_user_key_possessed(const struct key *key, const void *target) { return key == target; }

void retag_thread_keyring(struct task_struct *tsk, bool uid)
{
    const struct cred *cred = tsk->cred;
    struct key *keyring = cred->thread_keyring;
    if (!keyring)
        return;
    down_write(&keyring->sem);
    if (uid)
        keyring->uid = cred->fsuid;
    else
        keyring->gid = cred->fsgid;
    up_write(&keyring->sem);
}

// Folds one keyring's answer into a search of several (see
// search_my_process_keyrings).
struct answers {
    key_ref_t ret = nullptr;                       // -ENOKEY or -EAGAIN so far
    key_ref_t err = (key_ref_t)ERR_PTR(-EAGAIN);   // any other error

    // True when found.
    bool take(key_ref_t key_ref)
    {
        if (!IS_ERR(key_ref)) {
            ret = key_ref;
            return true;
        }
        switch (PTR_ERR(key_ref)) {
        case -EAGAIN:
            if (!ret)
                ret = key_ref;
            break;
        case -ENOKEY:
            ret = key_ref;
            break;
        default:
            err = key_ref;
            break;
        }
        return false;
    }
    key_ref_t result() const { return ret ? ret : err; }
};

} // namespace

extern "C" {

DEFINE_MUTEX(key_user_keyring_mutex);
DEFINE_MUTEX(key_session_mutex);

int install_user_keyrings(void)
{
    const struct cred *cred = current_cred();
    struct user_struct *user = cred->user;
    if (user->uid_keyring && user->session_keyring)
        return 0;

    int ret = 0;
    mutex_lock(&key_user_keyring_mutex);
    if (!user->uid_keyring) {
        char buf[24];
        uid_t uid = from_kuid(cred->user_ns, user->uid);
        snprintf(buf, sizeof(buf), "_uid.%u", uid);
        struct key *uid_keyring = find_or_make_user_keyring(buf, user, cred);
        if (IS_ERR(uid_keyring)) {
            ret = (int)PTR_ERR(uid_keyring);
            goto out;
        }
        snprintf(buf, sizeof(buf), "_uid_ses.%u", uid);
        struct key *session_keyring = find_keyring_by_name(buf, true);
        if (IS_ERR(session_keyring)) {
            session_keyring = keyring_alloc(buf, user->uid, INVALID_GID, cred, USER_KEYRING_PERM,
                                            KEY_ALLOC_IN_QUOTA, nullptr);
            if (IS_ERR(session_keyring)) {
                ret = (int)PTR_ERR(session_keyring);
                key_put(uid_keyring);
                goto out;
            }
            ret = key_link(session_keyring, uid_keyring);
            if (ret < 0) {
                key_put(session_keyring);
                key_put(uid_keyring);
                goto out;
            }
        }
        user->uid_keyring = uid_keyring;
        user->session_keyring = session_keyring;
    }
out:
    mutex_unlock(&key_user_keyring_mutex);
    return ret;
}

int install_thread_keyring_to_cred(struct cred *new_cred)
{
    struct key *keyring = keyring_alloc("_tid", new_cred->uid, new_cred->gid, new_cred, TASK_KEYRING_PERM,
                                        KEY_ALLOC_QUOTA_OVERRUN, nullptr);
    if (IS_ERR(keyring))
        return (int)PTR_ERR(keyring);
    new_cred->thread_keyring = keyring;
    return 0;
}

int install_process_keyring_to_cred(struct cred *new_cred)
{
    if (new_cred->process_keyring)
        return -EEXIST;
    struct key *keyring = keyring_alloc("_pid", new_cred->uid, new_cred->gid, new_cred, TASK_KEYRING_PERM,
                                        KEY_ALLOC_QUOTA_OVERRUN, nullptr);
    if (IS_ERR(keyring))
        return (int)PTR_ERR(keyring);
    new_cred->process_keyring = keyring;
    return 0;
}

int install_session_keyring_to_cred(struct cred *cred, struct key *keyring)
{
    if (!keyring) {
        unsigned long flags = cred->session_keyring ? KEY_ALLOC_IN_QUOTA : KEY_ALLOC_QUOTA_OVERRUN;
        keyring = keyring_alloc("_ses", cred->uid, cred->gid, cred, SESSION_KEYRING_PERM, flags, nullptr);
        if (IS_ERR(keyring))
            return (int)PTR_ERR(keyring);
    } else {
        __key_get(keyring);
    }
    // The record is not yet anyone's: no reader can see the old pointer.
    struct key *old = cred->session_keyring;
    cred->session_keyring = keyring;
    key_put(old);
    return 0;
}

long join_session_keyring(const char *name)
{
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    const struct cred *old = current_cred();
    long ret;

    if (!name) {
        ret = install_session_keyring_to_cred(new_cred, nullptr);
        if (ret < 0)
            goto error;
        key_serial_t serial = new_cred->session_keyring->serial;
        ret = commit_creds(new_cred);
        return ret == 0 ? serial : ret;
    }

    mutex_lock(&key_session_mutex);
    {
        struct key *keyring = find_keyring_by_name(name, false);
        if (PTR_ERR(keyring) == -ENOKEY) {
            keyring = keyring_alloc(name, old->uid, old->gid, old, NAMED_SESSION_PERM, KEY_ALLOC_IN_QUOTA,
                                    nullptr);
            if (IS_ERR(keyring)) {
                ret = PTR_ERR(keyring);
                goto error_unlock;
            }
        } else if (IS_ERR(keyring)) {
            ret = PTR_ERR(keyring);
            goto error_unlock;
        } else if (keyring == new_cred->session_keyring) {
            key_put(keyring);
            ret = 0;
            goto error_unlock;
        }
        ret = install_session_keyring_to_cred(new_cred, keyring);
        if (ret < 0) {
            key_put(keyring);
            goto error_unlock;
        }
        commit_creds(new_cred);
        mutex_unlock(&key_session_mutex);
        ret = keyring->serial;
        key_put(keyring);
        return ret;
    }

error_unlock:
    mutex_unlock(&key_session_mutex);
error:
    abort_creds(new_cred);
    return ret;
}

void key_fsuid_changed(struct task_struct *tsk) { retag_thread_keyring(tsk, true); }
void key_fsgid_changed(struct task_struct *tsk) { retag_thread_keyring(tsk, false); }

void key_change_session_keyring(struct callback_head *twork)
{
    struct task_struct *me = get_current();
    struct cred *new_cred = container_of(twork, struct cred, rcu);
    if (me->flags & PF_EXITING) {
        put_cred(new_cred);
        return;
    }
    const struct cred *old = current_cred();
    new_cred->uid = old->uid;
    new_cred->euid = old->euid;
    new_cred->suid = old->suid;
    new_cred->fsuid = old->fsuid;
    new_cred->gid = old->gid;
    new_cred->egid = old->egid;
    new_cred->sgid = old->sgid;
    new_cred->fsgid = old->fsgid;
    new_cred->user = get_uid(old->user);
    new_cred->user_ns = get_user_ns(old->user_ns);
    new_cred->group_info = get_group_info(old->group_info);
    new_cred->securebits = old->securebits;
    new_cred->cap_inheritable = old->cap_inheritable;
    new_cred->cap_permitted = old->cap_permitted;
    new_cred->cap_effective = old->cap_effective;
    new_cred->cap_bset = old->cap_bset;
    new_cred->jit_keyring = old->jit_keyring;
    new_cred->thread_keyring = key_get(old->thread_keyring);
    new_cred->process_keyring = key_get(old->process_keyring);
    security_transfer_creds(new_cred, old);
    commit_creds(new_cred);
}

key_ref_t search_my_process_keyrings(struct keyring_search_context *ctx)
{
    const struct cred *cred = ctx->cred;
    struct answers a;

    if (cred->thread_keyring && a.take(keyring_search_aux(make_key_ref(cred->thread_keyring, true), ctx)))
        return a.result();
    if (cred->process_keyring && a.take(keyring_search_aux(make_key_ref(cred->process_keyring, true), ctx)))
        return a.result();
    if (cred->session_keyring) {
        rcu_read_lock();
        key_ref_t key_ref = keyring_search_aux(make_key_ref(rcu_dereference(cred->session_keyring), true), ctx);
        rcu_read_unlock();
        if (a.take(key_ref))
            return a.result();
    } else if (cred->user->session_keyring) {
        if (a.take(keyring_search_aux(make_key_ref(cred->user->session_keyring, true), ctx)))
            return a.result();
    }
    return a.result();
}

key_ref_t search_process_keyrings(struct keyring_search_context *ctx)
{
    key_ref_t key_ref = search_my_process_keyrings(ctx);
    if (!IS_ERR(key_ref))
        return key_ref;
    key_ref_t err = key_ref, ret = nullptr;

    const struct cred *cred = ctx->cred;
    struct key *authkey = cred->request_key_auth;
    if (authkey && cred == current_cred() && ctx->index_key.type != &key_type_request_key_auth) {
        down_read(&authkey->sem);
        if (key_validate(authkey) == 0) {
            auto *rka = (const struct request_key_auth *)authkey->payload.data;
            ctx->cred = rka->cred;
            key_ref = search_process_keyrings(ctx);
            ctx->cred = cred;
            up_read(&authkey->sem);
            if (!IS_ERR(key_ref))
                return key_ref;
            ret = key_ref;
        } else {
            up_read(&authkey->sem);
        }
    }

    if (PTR_ERR(err) == -ENOKEY || (ret && PTR_ERR(ret) == -ENOKEY))
        return (key_ref_t)ERR_PTR(-ENOKEY);
    if (PTR_ERR(err) == -EACCES)
        return ret ? ret : err;
    return err;
}

key_ref_t lookup_user_key(key_serial_t id, unsigned long lflags, unsigned perm)
{
    struct keyring_search_context ctx = {};
    ctx.match = lookup_user_key_possessed;
    ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK;
    ctx.iterator = nullptr;
    struct key *key;
    key_ref_t key_ref, skey_ref;
    int ret;

try_again:
    ctx.cred = get_cred(current_cred());
    key_ref = (key_ref_t)ERR_PTR(-ENOKEY);

    switch (id) {
    case KEY_SPEC_THREAD_KEYRING:
        if (!ctx.cred->thread_keyring) {
            if (!(lflags & KEY_LOOKUP_CREATE))
                goto error;
            ret = install_thread_keyring();
            if (ret < 0) {
                key_ref = (key_ref_t)ERR_PTR(ret);
                goto error;
            }
            goto reget_creds;
        }
        key = ctx.cred->thread_keyring;
        __key_get(key);
        key_ref = make_key_ref(key, true);
        break;

    case KEY_SPEC_PROCESS_KEYRING:
        if (!ctx.cred->process_keyring) {
            if (!(lflags & KEY_LOOKUP_CREATE))
                goto error;
            ret = install_process_keyring();
            if (ret < 0 && ret != -EEXIST) {
                key_ref = (key_ref_t)ERR_PTR(ret);
                goto error;
            }
            goto reget_creds;
        }
        key = ctx.cred->process_keyring;
        __key_get(key);
        key_ref = make_key_ref(key, true);
        break;

    case KEY_SPEC_SESSION_KEYRING:
        if (!ctx.cred->session_keyring) {
            ret = install_user_keyrings();
            if (ret < 0)
                goto error;
            if (lflags & KEY_LOOKUP_CREATE)
                ret = (int)join_session_keyring(nullptr);
            else
                ret = install_session_keyring(ctx.cred->user->session_keyring);
            if (ret < 0)
                goto error;
            goto reget_creds;
        } else if (ctx.cred->session_keyring == ctx.cred->user->session_keyring && (lflags & KEY_LOOKUP_CREATE)) {
            ret = (int)join_session_keyring(nullptr);
            if (ret < 0)
                goto error;
            goto reget_creds;
        }
        rcu_read_lock();
        key = rcu_dereference(ctx.cred->session_keyring);
        __key_get(key);
        rcu_read_unlock();
        key_ref = make_key_ref(key, true);
        break;

    case KEY_SPEC_USER_KEYRING:
    case KEY_SPEC_USER_SESSION_KEYRING:
        if (!ctx.cred->user->uid_keyring || !ctx.cred->user->session_keyring) {
            ret = install_user_keyrings();
            if (ret < 0)
                goto error;
        }
        key = id == KEY_SPEC_USER_KEYRING ? ctx.cred->user->uid_keyring : ctx.cred->user->session_keyring;
        __key_get(key);
        key_ref = make_key_ref(key, true);
        break;

    case KEY_SPEC_GROUP_KEYRING:
        key_ref = (key_ref_t)ERR_PTR(-EINVAL);
        goto error;

    case KEY_SPEC_REQKEY_AUTH_KEY:
        key = ctx.cred->request_key_auth;
        if (!key)
            goto error;
        __key_get(key);
        key_ref = make_key_ref(key, true);
        break;

    case KEY_SPEC_REQUESTOR_KEYRING: {
        struct key *authkey = ctx.cred->request_key_auth;
        if (!authkey)
            goto error;
        down_read(&authkey->sem);
        if (key_flag(authkey, KEY_FLAG_REVOKED)) {
            key_ref = (key_ref_t)ERR_PTR(-EKEYREVOKED);
            key = nullptr;
        } else {
            auto *rka = (const struct request_key_auth *)authkey->payload.data;
            key = key_get(rka->dest_keyring);
        }
        up_read(&authkey->sem);
        if (!key)
            goto error;
        key_ref = make_key_ref(key, true);
        break;
    }

    default:
        key_ref = (key_ref_t)ERR_PTR(-EINVAL);
        if (id < 1)
            goto error;
        key = key_lookup(id);
        if (IS_ERR(key)) {
            key_ref = (key_ref_t)key;
            goto error;
        }
        key_ref = make_key_ref(key, false);

        // Reached through the task's own keyrings, the key is possessed.
        ctx.index_key = key->index_key;
        ctx.match_data = key;
        ctx.iterator = keyring_search_iterator;
        skey_ref = search_process_keyrings(&ctx);
        if (!IS_ERR(skey_ref)) {
            key_put(key);
            key_ref = skey_ref;
        }
        break;
    }

    if (lflags & KEY_LOOKUP_FOR_UNLINK)
        goto error;

    if (!(lflags & KEY_LOOKUP_PARTIAL)) {
        ret = wait_for_key_construction(key, true);
        if (ret == -ERESTARTSYS || (ret != 0 && perm))
            goto invalid_key;
    } else if (perm) {
        ret = key_validate(key);
        if (ret < 0)
            goto invalid_key;
    }

    ret = -EIO;
    if (!(lflags & KEY_LOOKUP_PARTIAL) && !key_flag(key, KEY_FLAG_INSTANTIATED))
        goto invalid_key;

    ret = key_task_permission(key_ref, ctx.cred, perm);
    if (ret < 0)
        goto invalid_key;
    key->last_used_at = key_now();

error:
    put_cred(ctx.cred);
    return key_ref;

invalid_key:
    key_ref_put(key_ref);
    key_ref = (key_ref_t)ERR_PTR(ret);
    goto error;

reget_creds:
    put_cred(ctx.cred);
    goto try_again;
}

} // extern "C"

// The root user's keyrings exist from start-up on.
static int __init init_root_keyring(void) { return install_user_keyrings(); }
late_initcall(init_root_keyring);
