// Key types: what a kind of key does with its payload, and how a type
// joins or leaves the registry.  Every operation may be absent.
#pragma once

#include <tovix/key.h>
#include <tovix/compiler.h>
#include <tovix/list.h>
#include <tovix/rcupdate.h>
#include <tovix/types.h>

#ifndef __user
#define __user
#endif

// A payload as user space gave it, after the type's preparse.
struct key_preparsed_payload {
    char *description;    // a description derived from the payload, or NULL
    void *type_data[2];
    void *payload;
    const void *data;     // the raw data
    size_t datalen;
    size_t quotalen;      // bytes to charge
    bool trusted;
};

// What a constructing actor is given: the placeholder and its
// authorisation key.
struct key_construction {
    struct key *key;
    struct key *authkey;
};

// def_lookup_type: how a keyring search finds keys of this type.
constexpr unsigned KEYRING_SEARCH_LOOKUP_DIRECT = 0;
constexpr unsigned KEYRING_SEARCH_LOOKUP_ITERATE = 1;

struct key_type {
    const char *name;
    size_t def_datalen;
    unsigned def_lookup_type;
    int (*vet_description)(const char *description);
    int (*preparse)(struct key_preparsed_payload *prep);
    void (*free_preparse)(struct key_preparsed_payload *prep);
    int (*instantiate)(struct key *key, struct key_preparsed_payload *prep);
    int (*update)(struct key *key, struct key_preparsed_payload *prep);
    int (*match)(const struct key *key, const void *match_data);
    void (*revoke)(struct key *key);
    void (*destroy)(struct key *key);
    void (*describe)(const struct key *key, struct seq_file *m);
    long (*read)(const struct key *key, char __user *buffer, size_t buflen);
    int (*request_key)(struct key_construction *cons, const char *op, void *aux);
    struct list_head link;
};

// The payload of "user" and "logon" keys.
struct user_key_payload {
    struct rcu_head rcu;
    unsigned short datalen;  // 1 .. 32767
    char data[];
};

extern "C" {

int register_key_type(struct key_type *ktype);
void unregister_key_type(struct key_type *ktype);

// The "user" and "logon" operations (the keyring type matches with user_match).
int user_instantiate(struct key *key, struct key_preparsed_payload *prep);
int user_update(struct key *key, struct key_preparsed_payload *prep);
int user_match(const struct key *key, const void *description);
void user_revoke(struct key *key);
void user_destroy(struct key *key);
void user_describe(const struct key *user, struct seq_file *m);
long user_read(const struct key *key, char __user *buffer, size_t buflen);

// Ends a construction (used by actors): negative error negates the key.
void complete_request_key(struct key_construction *cons, int error);

} // extern "C"
