// Authorisation keys (".request_key_auth"): the key that lets a helper
// instantiate one placeholder for the task that asked for it.  Its payload
// records the placeholder, the destination keyring, the requestor's
// credentials and the callout data.  The type is not in the registry, so
// only this file makes such keys; they are charged to no quota.
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>

#include "copy_out.h"
#include "internal.h"

namespace {

#if !defined(TOVIX_HOST) && defined(__i386__)
static_assert(sizeof(struct request_key_auth) == 24);
#endif

int request_key_auth_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
    key->payload.data = const_cast<void *>(prep->data);
    return 0;
}

void request_key_auth_describe(const struct key *key, struct seq_file *m)
{
    auto *rka = (const struct request_key_auth *)key->payload.data;
    seq_puts(m, "key:");
    seq_puts(m, key->description);
    if (key_flag(key, KEY_FLAG_INSTANTIATED) && !key_flag(key, KEY_FLAG_NEGATIVE) && rka)
        seq_printf(m, " pid:%d ci:%zu", rka->pid, rka->callout_len);
}

// The callout data: as much as the buffer holds; always its whole length.
long request_key_auth_read(const struct key *key, char __user *buffer, size_t buflen)
{
    auto *rka = (const struct request_key_auth *)key->payload.data;
    int ret = key_copy_prefix(buffer, buflen, rka->callout_info, rka->callout_len);
    return ret < 0 ? ret : (long)rka->callout_len;
}

// The construction is over: the requestor's credentials go now, the
// record when the key is destroyed.
void request_key_auth_revoke(struct key *key)
{
    auto *rka = (struct request_key_auth *)key->payload.data;
    if (rka && rka->cred) {
        put_cred(rka->cred);
        rka->cred = nullptr;
    }
}

void free_request_key_auth(struct request_key_auth *rka)
{
    if (rka->cred)
        put_cred(rka->cred);
    key_put(rka->target_key);
    key_put(rka->dest_keyring);
    kfree(rka->callout_info);
    kfree(rka);
}

void request_key_auth_destroy(struct key *key)
{
    auto *rka = (struct request_key_auth *)key->payload.data;
    if (rka)
        free_request_key_auth(rka);
    key->payload.data = nullptr;
}

} // namespace

extern "C" {

struct key_type key_type_request_key_auth = {
    .name = ".request_key_auth",
    .def_datalen = sizeof(struct request_key_auth),
    .def_lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT,
    .vet_description = nullptr,
    .preparse = nullptr,
    .free_preparse = nullptr,
    .instantiate = request_key_auth_instantiate,
    .update = nullptr,
    .match = user_match,
    .revoke = request_key_auth_revoke,
    .destroy = request_key_auth_destroy,
    .describe = request_key_auth_describe,
    .read = request_key_auth_read,
    .request_key = nullptr,
    .link = {nullptr, nullptr},
};

struct key *request_key_auth_new(struct key *target, const void *callout_info, size_t callout_len,
                                 struct key *dest_keyring)
{
    auto *rka = (struct request_key_auth *)kzalloc(sizeof(struct request_key_auth), GFP_KERNEL_CTX);
    if (!rka)
        return (struct key *)ERR_PTR(-ENOMEM);
    // At least a byte: a callout may be empty.
    rka->callout_info = kmalloc(callout_len ? callout_len : 1, GFP_KERNEL_CTX);
    if (!rka->callout_info) {
        kfree(rka);
        return (struct key *)ERR_PTR(-ENOMEM);
    }

    // A helper asking for a key on behalf of its requestor passes the
    // first requestor on.
    const struct cred *cred = current_cred();
    if (cred->request_key_auth) {
        struct key *irka_key = cred->request_key_auth;
        down_read(&irka_key->sem);
        auto *irka = (struct request_key_auth *)irka_key->payload.data;
        if (key_flag(irka_key, KEY_FLAG_REVOKED) || !irka || !irka->cred) {
            up_read(&irka_key->sem);
            kfree(rka->callout_info);
            kfree(rka);
            return (struct key *)ERR_PTR(-EKEYREVOKED);
        }
        rka->cred = get_cred(irka->cred);
        rka->pid = irka->pid;
        up_read(&irka_key->sem);
    } else {
        rka->cred = get_cred(cred);
        rka->pid = current->pid;
    }
    rka->target_key = key_get(target);
    rka->dest_keyring = key_get(dest_keyring);
    if (callout_len)
        memcpy(rka->callout_info, callout_info, callout_len);
    rka->callout_len = callout_len;

    char desc[16];
    snprintf(desc, sizeof(desc), "%x", (unsigned)target->serial);
    struct key *authkey = key_alloc(&key_type_request_key_auth, desc, cred->fsuid, cred->fsgid, cred,
                                    KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_USR_VIEW,
                                    KEY_ALLOC_NOT_IN_QUOTA);
    if (IS_ERR(authkey)) {
        free_request_key_auth(rka);
        return authkey;
    }
    int ret = key_instantiate_and_link(authkey, rka, 0, nullptr, nullptr);
    if (ret < 0) {
        // Not instantiated, so the key never took the record.
        if (!authkey->payload.data)
            free_request_key_auth(rka);
        key_revoke(authkey);
        key_put(authkey);
        return (struct key *)ERR_PTR(ret);
    }
    return authkey;
}

struct key *key_get_instantiation_authkey(key_serial_t target_id)
{
    char description[16];
    snprintf(description, sizeof(description), "%x", (unsigned)target_id);
    struct keyring_search_context ctx = {};
    ctx.index_key.type = &key_type_request_key_auth;
    ctx.index_key.description = description;
    ctx.index_key.desc_len = strlen(description);
    ctx.cred = current_cred();
    ctx.match = user_match;
    ctx.match_data = description;
    ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK;
    ctx.iterator = keyring_search_iterator;
    key_ref_t authkey_ref = search_process_keyrings(&ctx);
    if (IS_ERR(authkey_ref)) {
        long err = PTR_ERR(authkey_ref);
        return (struct key *)ERR_PTR(err == -EAGAIN ? -ENOKEY : err);
    }
    struct key *authkey = key_ref_to_ptr(authkey_ref);
    if (key_flag(authkey, KEY_FLAG_REVOKED)) {
        key_put(authkey);
        return (struct key *)ERR_PTR(-EKEYREVOKED);
    }
    return authkey;
}

} // extern "C"
