// The "user" and "logon" key types: an opaque blob of 1 to 32767 bytes.
// Readers reach the payload under RCU or the key's sem; updates and
// revocation swap the pointer and free the old record after a grace
// period.  "logon" keys are never read back and name a service first.
#include "internal.h"

#include <tovix/errno.h>
#include <tovix/rcupdate.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>

namespace {

constexpr size_t USER_KEY_MAX_DATALEN = 32767;

struct user_key_payload *user_payload(const struct key *key)
{
    return (struct user_key_payload *)key->payload.rcudata;
}

// A record holding a copy of the prepared data: -EINVAL for no data or
// more than the type keeps.
struct user_key_payload *user_payload_from(const struct key_preparsed_payload *prep, int *err)
{
    size_t datalen = prep->datalen;
    if (datalen == 0 || datalen > USER_KEY_MAX_DATALEN || !prep->data) {
        *err = -EINVAL;
        return nullptr;
    }
    auto *upayload = (struct user_key_payload *)kmalloc(sizeof(struct user_key_payload) + datalen, GFP_KERNEL_CTX);
    if (!upayload) {
        *err = -ENOMEM;
        return nullptr;
    }
    upayload->datalen = (unsigned short)datalen;
    memcpy(upayload->data, prep->data, datalen);
    *err = 0;
    return upayload;
}

void user_payload_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct user_key_payload, rcu)); }

int logon_vet_description(const char *desc)
{
    const char *p = strchr(desc, ':');
    return p && p != desc ? 0 : -EINVAL;
}

} // namespace

extern "C" {

int user_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
    size_t datalen = prep->datalen;
    if (datalen == 0 || datalen > USER_KEY_MAX_DATALEN || !prep->data)
        return -EINVAL;
    int ret = key_payload_reserve(key, datalen);
    if (ret < 0)
        return ret;
    struct user_key_payload *upayload = user_payload_from(prep, &ret);
    if (!upayload)
        return ret;
    rcu_assign_pointer(key->payload.rcudata, upayload);
    return 0;
}

int user_update(struct key *key, struct key_preparsed_payload *prep)
{
    int ret;
    struct user_key_payload *upayload = user_payload_from(prep, &ret);
    if (!upayload)
        return ret;
    ret = key_payload_reserve(key, prep->datalen);
    if (ret < 0) {
        call_rcu(&upayload->rcu, user_payload_free_rcu);
        return ret;
    }
    struct user_key_payload *zap = key_flag(key, KEY_FLAG_INSTANTIATED) ? user_payload(key) : nullptr;
    rcu_assign_pointer(key->payload.rcudata, upayload);
    key->expiry = 0;  // an update makes the key permanent again
    if (zap)
        call_rcu(&zap->rcu, user_payload_free_rcu);
    return 0;
}

int user_match(const struct key *key, const void *description)
{
    return strcmp(key->description, (const char *)description) == 0;
}

void user_revoke(struct key *key)
{
    struct user_key_payload *upayload = user_payload(key);
    key_payload_reserve(key, 0);
    if (upayload) {
        rcu_assign_pointer(key->payload.rcudata, nullptr);
        call_rcu(&upayload->rcu, user_payload_free_rcu);
    }
}

void user_destroy(struct key *key)
{
    kfree(user_payload(key));
    key->payload.rcudata = nullptr;
}

void user_describe(const struct key *key, struct seq_file *m)
{
    seq_puts(m, key->description);
    if (key_flag(key, KEY_FLAG_INSTANTIATED) && !key_flag(key, KEY_FLAG_NEGATIVE))
        seq_printf(m, ": %u", key->datalen);
}

// With the key's sem held for reading.
long user_read(const struct key *key, char __user *buffer, size_t buflen)
{
    const struct user_key_payload *upayload = user_payload(key);
    if (!upayload)
        return 0;
    long ret = upayload->datalen;
    if (buffer && buflen > 0) {
        size_t n = buflen < upayload->datalen ? buflen : upayload->datalen;
        if (copy_to_user(buffer, upayload->data, n) != 0)
            ret = -EFAULT;
    }
    return ret;
}

struct key_type key_type_user = {
    .name = "user",
    .def_datalen = 0,
    .def_lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT,
    .vet_description = nullptr,
    .preparse = nullptr,
    .free_preparse = nullptr,
    .instantiate = user_instantiate,
    .update = user_update,
    .match = user_match,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = user_describe,
    .read = user_read,
    .request_key = nullptr,
    .link = LIST_HEAD_INIT(key_type_user.link),
};

struct key_type key_type_logon = {
    .name = "logon",
    .def_datalen = 0,
    .def_lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT,
    .vet_description = logon_vet_description,
    .preparse = nullptr,
    .free_preparse = nullptr,
    .instantiate = user_instantiate,
    .update = user_update,
    .match = user_match,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = user_describe,
    .read = nullptr,
    .request_key = nullptr,
    .link = LIST_HEAD_INIT(key_type_logon.link),
};

} // extern "C"
