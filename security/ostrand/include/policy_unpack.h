// Reading a policy stream into unattached profiles.
//
// The stream is little-endian typed elements (the automata inside keep
// their own big-endian form); each unit is a header and one profile
// record.  Nothing here installs a profile: the caller gets one load entry
// per profile and decides.  Every refusal and the namespace-change note
// are reported through the caller's record sink, in the order they
// happen, with the info text, error and stream offset the audit layer
// prints.
#pragma once

#include <tovix/list.h>
#include <tovix/types.h>

#include "ostrand.h"

struct crypto_shash;

// The interface version the rest of the module speaks.
constexpr u32 OZR_INTERFACE_VERSION = 5;

enum ozr_code {
    OZR_U8 = 0,
    OZR_U16 = 1,
    OZR_U32 = 2,
    OZR_U64 = 3,
    OZR_NAME = 4,
    OZR_STRING = 5,
    OZR_BLOB = 6,
    OZR_STRUCT = 7,
    OZR_STRUCTEND = 8,
    OZR_LIST = 9,
    OZR_LISTEND = 10,
    OZR_ARRAY = 11,
    OZR_ARRAYEND = 12,
};

// Reader state: the stream, the read position and the interface version
// of the last header that carried one (0 before any).
struct ozr_ext {
    const u8 *start;
    const u8 *end;
    const u8 *pos;
    u32 version;
};

struct ozr_load_ent {
    struct list_head list;
    struct ozr_profile *new_; // the unpacked profile
    struct ozr_profile *old;
    struct ozr_profile *rename;
};

// What one interface record says.  `profile` is the profile being read
// (its hname follows " name="), `name` the record's own name field (set
// to "unknown" only for a failure before the profile's name), `offset` the
// read position's distance from the stream's start (printed when not 0).
// Pointers are valid only during the sink's call.
struct ozr_iface_record {
    const char *info;
    int error;
    const struct ozr_profile *profile;
    const char *name;
    long offset;
};

struct ozr_iface_sink {
    void (*emit)(void *ctx, const struct ozr_iface_record *rec);
    void *ctx;
};

extern "C" {
struct ozr_load_ent *ozr_load_ent_alloc(void);
void ozr_load_ent_free(struct ozr_load_ent *ent);

// Appends one load entry per profile of the stream to `list`, in stream
// order, and points `*ns_name` at the namespace the headers name (inside
// the stream) or NULL.  0, or a negative error with every entry this call
// added freed.  `sink` may be NULL (no records).
int ozr_unpack(const void *udata, size_t size, struct list_head *list, const char **ns_name,
               const struct ozr_iface_sink *sink);

// Set up late in start-up; NULL (no digests) until then.
extern struct crypto_shash *ostrand_hash_tfm;
extern unsigned int ostrand_hash_size;
unsigned int ozr_hash_size(void);
// The profile digest over the interface version and the record's bytes;
// 0 without a digest when no hashing transform is set up.
int ozr_calc_profile_hash(struct ozr_profile *profile, u32 version, const void *start, size_t len);
}
