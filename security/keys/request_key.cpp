// Key requests: a key the caller's keyrings do not hold is made by user
// space.  The request allocates an uninstantiated placeholder (marked
// USER_CONSTRUCT), an authorisation key that lets one helper instantiate
// it, and runs the type's actor, by default /sbin/request-key.  Tasks
// asking meanwhile find the placeholder and sleep on its USER_CONSTRUCT
// bit until the instantiation or rejection clears it.
//
// The owner's cons_lock serialises constructions per user, and
// key_construction_mutex makes the second search and the placeholder's
// link atomic with instantiation: two tasks never construct one key twice.
#include <tovix/bug.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/kmod.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uidgid.h>
#include <tovix/user_namespace.h>
#include <tovix/vsprintf.h>
#include <tovix/wait.h>
#include <uapi/tovix/keyctl.h>

#include "internal.h"

namespace {

// A failed construction leaves a negative key for this long, so that
// repeated requests fail at once instead of starting the helper again.
constexpr unsigned key_negative_timeout = 60;

const char request_key_path[] = "/sbin/request-key";

// The helper's session keyring, put in place before it execs.
int umh_keys_init(struct subprocess_info *info, struct cred *cred)
{
    return install_session_keyring_to_cred(cred, (struct key *)info->data);
}

// Drops the helper's reference on its session keyring.
void umh_keys_cleanup(struct subprocess_info *info) { key_put((struct key *)info->data); }

int call_usermodehelper_keys(const char *path, char **argv, char **envp, struct key *session_keyring, int wait)
{
    struct subprocess_info *info =
        call_usermodehelper_setup(path, argv, envp, GFP_KERNEL_CTX, umh_keys_init, umh_keys_cleanup, session_keyring);
    if (!info)
        return -ENOMEM;
    key_get(session_keyring);
    return call_usermodehelper_exec(info, wait);
}

// Where a constructed key goes when the request names no keyring: by the
// caller's jit_keyring, falling through missing keyrings in the order
// requestor, thread, process, session, user session.  Counted, or nullptr.
struct key *construct_get_dest_keyring(struct key *dest_keyring)
{
    if (dest_keyring)
        return key_get(dest_keyring);
    const struct cred *cred = current_cred();
    struct key *dest = nullptr;
    switch (cred->jit_keyring) {
    case KEY_REQKEY_DEFL_DEFAULT:
    case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
        if (cred->request_key_auth) {
            struct key *authkey = cred->request_key_auth;
            down_read(&authkey->sem);
            auto *rka = (struct request_key_auth *)authkey->payload.data;
            if (!key_flag(authkey, KEY_FLAG_REVOKED) && rka)
                dest = key_get(rka->dest_keyring);
            up_read(&authkey->sem);
            if (dest)
                return dest;
        }
        [[fallthrough]];
    case KEY_REQKEY_DEFL_THREAD_KEYRING:
        if ((dest = key_get(cred->thread_keyring)))
            return dest;
        [[fallthrough]];
    case KEY_REQKEY_DEFL_PROCESS_KEYRING:
        if ((dest = key_get(cred->process_keyring)))
            return dest;
        [[fallthrough]];
    case KEY_REQKEY_DEFL_SESSION_KEYRING:
        rcu_read_lock();
        dest = key_get(rcu_dereference(cred->session_keyring));
        rcu_read_unlock();
        if (dest)
            return dest;
        [[fallthrough]];
    case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
        return key_get(cred->user->session_keyring);
    case KEY_REQKEY_DEFL_USER_KEYRING:
        return key_get(cred->user->uid_keyring);
    default:
        // The group keyring cannot be chosen (SET_REQKEY_KEYRING refuses
        // it): no destination.
        return nullptr;
    }
}

// The placeholder, or the key another task made meanwhile.  Called with
// user->cons_lock not held; takes and releases it.  0 and *_key a new
// placeholder to construct; -EINPROGRESS and *_key the existing key; or an
// error.
int construct_alloc_key(struct keyring_search_context *ctx, struct key *dest_keyring, unsigned long flags,
                        struct key_user *user, struct key **_key)
{
    struct key_type *type = ctx->index_key.type;
    const struct cred *cred = current_cred();
    key_perm_t perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
    if (type->read)
        perm |= KEY_POS_READ;
    if (type == &key_type_keyring || type->update)
        perm |= KEY_POS_WRITE;

    mutex_lock(&user->cons_lock);
    struct key *key = key_alloc(type, ctx->index_key.description, cred->fsuid, cred->fsgid, cred, perm, flags);
    if (IS_ERR(key)) {
        mutex_unlock(&user->cons_lock);
        return (int)PTR_ERR(key);
    }
    set_bit(KEY_FLAG_USER_CONSTRUCT, key_flags(key));

    struct assoc_array_edit *edit = nullptr;
    if (dest_keyring) {
        int ret = __key_link_begin(dest_keyring, &ctx->index_key, &edit);
        if (ret < 0) {
            mutex_unlock(&user->cons_lock);
            key_put(key);
            return ret;
        }
    }

    // Whether someone made the key while this one was allocated.
    mutex_lock(&key_construction_mutex);
    key_ref_t key_ref = search_process_keyrings(ctx);
    if (!IS_ERR(key_ref)) {
        key_put(key);
        mutex_unlock(&key_construction_mutex);
        key = key_ref_to_ptr(key_ref);
        int ret = 0;
        if (dest_keyring) {
            ret = __key_link_check_live_key(dest_keyring, key);
            if (ret == 0)
                __key_link(key, &edit);
            __key_link_end(dest_keyring, &ctx->index_key, edit);
        }
        mutex_unlock(&user->cons_lock);
        if (ret < 0) {
            key_put(key);
            return ret;
        }
        *_key = key;
        return -EINPROGRESS;
    }
    if (dest_keyring)
        __key_link(key, &edit);
    mutex_unlock(&key_construction_mutex);
    if (dest_keyring)
        __key_link_end(dest_keyring, &ctx->index_key, edit);
    mutex_unlock(&user->cons_lock);
    *_key = key;
    return 0;
}

// Runs the actor on a new placeholder.
int construct_key(struct key *key, const void *callout_info, size_t callout_len, void *aux,
                  struct key *dest_keyring)
{
    auto *cons = (struct key_construction *)kmalloc(sizeof(struct key_construction), GFP_KERNEL_CTX);
    if (!cons)
        return -ENOMEM;
    struct key *authkey = request_key_auth_new(key, callout_info, callout_len, dest_keyring);
    if (IS_ERR(authkey)) {
        kfree(cons);
        return (int)PTR_ERR(authkey);
    }
    cons->authkey = key_get(authkey);
    cons->key = key_get(key);
    int (*actor)(struct key_construction *, const char *, void *) =
        key->type->request_key ? key->type->request_key : call_sbin_request_key;
    int ret = actor(cons, "create", aux);
    // An actor must end its construction, failed or not.
    WARN_ON(ret < 0 && !key_flag(authkey, KEY_FLAG_REVOKED));
    key_put(authkey);
    return ret;
}

// Looks the key up or has it made; the result may still be under
// construction.
struct key *construct_key_and_link(struct keyring_search_context *ctx, const void *callout_info,
                                   size_t callout_len, void *aux, struct key *dest_keyring, unsigned long flags)
{
    struct key_user *user = key_user_lookup(current_fsuid());
    if (!user)
        return (struct key *)ERR_PTR(-ENOMEM);
    dest_keyring = construct_get_dest_keyring(dest_keyring);
    struct key *key = nullptr;
    int ret = construct_alloc_key(ctx, dest_keyring, flags, user, &key);
    key_user_put(user);
    if (ret == 0) {
        ret = construct_key(key, callout_info, callout_len, aux, dest_keyring);
        if (ret < 0) {
            // Already negated by the actor's completion when it ran; this
            // covers an actor that never started.
            key_negate_and_link(key, key_negative_timeout, nullptr, nullptr);
            key_put(key);
            key_put(dest_keyring);
            return (struct key *)ERR_PTR(ret);
        }
    } else if (ret == -EINPROGRESS) {
        ret = 0;
    } else {
        key_put(dest_keyring);
        return (struct key *)ERR_PTR(ret);
    }
    key_put(dest_keyring);
    return key;
}

} // namespace

extern "C" {

void complete_request_key(struct key_construction *cons, int error)
{
    if (error < 0)
        key_negate_and_link(cons->key, key_negative_timeout, nullptr, cons->authkey);
    else
        key_revoke(cons->authkey);
    key_put(cons->key);
    key_put(cons->authkey);
    kfree(cons);
}

int call_sbin_request_key(struct key_construction *cons, const char *op, void *)
{
    struct key *key = cons->key, *authkey = cons->authkey;
    int ret = install_user_keyrings();
    if (ret < 0) {
        complete_request_key(cons, ret);
        return ret;
    }
    const struct cred *cred = get_cred(current_cred());
    // The helper's session keyring: it holds the authorisation key, so
    // the helper possesses it.
    char desc[24];
    snprintf(desc, sizeof(desc), "_req.%u", (unsigned)key->serial);
    struct key *keyring = keyring_alloc(desc, cred->fsuid, cred->fsgid, cred,
                                        KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ, KEY_ALLOC_QUOTA_OVERRUN, nullptr);
    if (IS_ERR(keyring)) {
        ret = (int)PTR_ERR(keyring);
        put_cred(cred);
        complete_request_key(cons, ret);
        return ret;
    }
    ret = key_link(keyring, authkey);
    if (ret == 0) {
        char key_str[12], uid_str[12], gid_str[12], keyring_str[3][12];
        snprintf(key_str, sizeof(key_str), "%d", key->serial);
        snprintf(uid_str, sizeof(uid_str), "%d", (int)from_kuid(&init_user_ns, cred->fsuid));
        snprintf(gid_str, sizeof(gid_str), "%d", (int)from_kgid(&init_user_ns, cred->fsgid));
        snprintf(keyring_str[0], sizeof(keyring_str[0]), "%d", key_serial(cred->thread_keyring));
        snprintf(keyring_str[1], sizeof(keyring_str[1]), "%d", key_serial(cred->process_keyring));
        rcu_read_lock();
        struct key *session = rcu_dereference(cred->session_keyring);
        if (!session)
            session = cred->user->session_keyring;
        snprintf(keyring_str[2], sizeof(keyring_str[2]), "%d", key_serial(session));
        rcu_read_unlock();

        char *argv[] = {const_cast<char *>(request_key_path),
                        const_cast<char *>(op),
                        key_str,
                        uid_str,
                        gid_str,
                        keyring_str[0],
                        keyring_str[1],
                        keyring_str[2],
                        nullptr};
        char *envp[] = {const_cast<char *>("HOME=/"), const_cast<char *>("PATH=/sbin:/bin:/usr/sbin:/usr/bin"),
                        nullptr};
        ret = call_usermodehelper_keys(request_key_path, argv, envp, keyring, UMH_WAIT_PROC);
        // The program's exit status is its own business: what counts is
        // whether it made the key.
        if (ret >= 0)
            ret = key_flag(key, KEY_FLAG_USER_CONSTRUCT) || key_validate(key) < 0 ? -ENOKEY : 0;
    }
    key_put(keyring);
    put_cred(cred);
    complete_request_key(cons, ret);
    return ret;
}

struct key *request_key_and_link(struct key_type *type, const char *description, const void *callout_info,
                                 size_t callout_len, void *aux, struct key *dest_keyring, unsigned long flags)
{
    struct keyring_search_context ctx = {};
    ctx.index_key.type = type;
    ctx.index_key.description = description;
    ctx.index_key.desc_len = strlen(description);
    ctx.cred = current_cred();
    ctx.match = type->match;
    ctx.match_data = description;
    ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK;
    ctx.iterator = keyring_search_iterator;

    key_ref_t key_ref = search_process_keyrings(&ctx);
    if (!IS_ERR(key_ref)) {
        struct key *key = key_ref_to_ptr(key_ref);
        if (dest_keyring) {
            struct key *dest = construct_get_dest_keyring(dest_keyring);
            int ret = key_link(dest, key);
            key_put(dest);
            if (ret < 0) {
                key_put(key);
                return (struct key *)ERR_PTR(ret);
            }
        }
        return key;
    }
    long err = PTR_ERR(key_ref);
    if (err != -EAGAIN)
        return (struct key *)ERR_PTR(err);
    if (!callout_info)
        return (struct key *)ERR_PTR(-ENOKEY);
    return construct_key_and_link(&ctx, callout_info, callout_len, aux, dest_keyring, flags);
}

struct key *request_key_with_auxdata(struct key_type *type, const char *description, const void *callout_info,
                                     size_t callout_len, void *aux)
{
    struct key *key =
        request_key_and_link(type, description, callout_info, callout_len, aux, nullptr, KEY_ALLOC_IN_QUOTA);
    if (!IS_ERR(key)) {
        int ret = wait_for_key_construction(key, false);
        if (ret < 0) {
            key_put(key);
            return (struct key *)ERR_PTR(ret);
        }
    }
    return key;
}

struct key *request_key(struct key_type *type, const char *description, const char *callout_info)
{
    return request_key_with_auxdata(type, description, callout_info, callout_info ? strlen(callout_info) : 0,
                                    nullptr);
}

struct key *request_key_async(struct key_type *type, const char *description, const void *callout_info,
                              size_t callout_len)
{
    return request_key_and_link(type, description, callout_info, callout_len, nullptr, nullptr,
                                KEY_ALLOC_IN_QUOTA);
}

struct key *request_key_async_with_auxdata(struct key_type *type, const char *description,
                                           const void *callout_info, size_t callout_len, void *aux)
{
    return request_key_and_link(type, description, callout_info, callout_len, aux, nullptr, KEY_ALLOC_IN_QUOTA);
}

} // extern "C"
