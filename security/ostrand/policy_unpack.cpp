// Unpacking a policy stream into profiles.
//
// Every read is bounded by the stream's end before it touches a byte.
// An element that is not there (wrong name, wrong code, too short) puts
// the position back so that optional elements can be probed; a length or
// number that runs past the end leaves the position where it failed, so
// that every later required read fails as well.  Automata are refused
// here, too, when a state they will be matched from has no row: the
// loader's own checks never see the start states.
#include "include/policy_unpack.h"

#include <initializer_list>

#include <tovix/ctype.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "include/file.h"

bool ostrand_paranoid_load = true;

namespace {

constexpr const char *INFO_UNPACK = "failed to unpack profile";

bool inbounds(const struct ozr_ext *e, size_t size)
{
    return size <= static_cast<size_t>(e->end - e->pos);
}

u16 le16(const u8 *p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 le32(const u8 *p) { return le16(p) | (static_cast<u32>(le16(p + 2)) << 16); }
u64 le64(const u8 *p) { return le32(p) | (static_cast<u64>(le32(p + 4)) << 32); }

// The element's code byte is `code`; consumes it.
bool unpack_X(struct ozr_ext *e, enum ozr_code code)
{
    if (!inbounds(e, 1) || *e->pos != code)
        return false;
    e->pos++;
    return true;
}

// An element of type `code` under `name` (NULL: a name prefix, if any, is
// skipped whatever it says).  On a mismatch the position is put back.
bool unpack_nameX(struct ozr_ext *e, enum ozr_code code, const char *name)
{
    const u8 *start = e->pos;
    if (inbounds(e, 1) && *e->pos == OZR_NAME) {
        e->pos++;
        if (!inbounds(e, 2))
            goto fail;
        size_t len = le16(e->pos);
        e->pos += 2;
        if (!inbounds(e, len))
            goto fail;
        const u8 *tag = e->pos;
        e->pos += len;
        if (name && (len == 0 || len != strlen(name) + 1 || memcmp(tag, name, len) != 0))
            goto fail;
    } else if (name) {
        goto fail;
    }
    if (unpack_X(e, code))
        return true;
fail:
    e->pos = start;
    return false;
}

bool unpack_u32(struct ozr_ext *e, u32 *data, const char *name)
{
    if (!unpack_nameX(e, OZR_U32, name) || !inbounds(e, 4))
        return false;
    if (data)
        *data = le32(e->pos);
    e->pos += 4;
    return true;
}

bool unpack_u64(struct ozr_ext *e, u64 *data, const char *name)
{
    if (!unpack_nameX(e, OZR_U64, name) || !inbounds(e, 8))
        return false;
    *data = le64(e->pos);
    e->pos += 8;
    return true;
}

bool unpack_array(struct ozr_ext *e, u16 *count, const char *name)
{
    if (!unpack_nameX(e, OZR_ARRAY, name) || !inbounds(e, 2))
        return false;
    *count = le16(e->pos);
    e->pos += 2;
    return true;
}

// A blob's bytes in place; false when absent or too long.
bool unpack_blob(struct ozr_ext *e, const u8 **blob, size_t *size, const char *name)
{
    if (!unpack_nameX(e, OZR_BLOB, name) || !inbounds(e, 4))
        return false;
    size_t len = le32(e->pos);
    e->pos += 4;
    if (!inbounds(e, len))
        return false;
    *blob = e->pos;
    *size = len;
    e->pos += len;
    return true;
}

// A NUL-terminated string in place; its length with the NUL, or 0.
size_t unpack_str(struct ozr_ext *e, const char **str, const char *name)
{
    const u8 *start = e->pos;
    if (!unpack_nameX(e, OZR_STRING, name) || !inbounds(e, 2))
        return 0;
    size_t len = le16(e->pos);
    e->pos += 2;
    if (len == 0 || !inbounds(e, len))
        return 0;
    if (e->pos[len - 1] != '\0') {
        e->pos = start;
        return 0;
    }
    *str = reinterpret_cast<const char *>(e->pos);
    e->pos += len;
    return len;
}

void audit_iface(const struct ozr_iface_sink *sink, const struct ozr_profile *profile,
                 const char *name, const char *info, const struct ozr_ext *e, int error)
{
    if (!sink || !sink->emit)
        return;
    struct ozr_iface_record rec = {};
    rec.info = info;
    rec.error = error;
    rec.profile = profile;
    rec.name = name;
    rec.offset = e ? e->pos - e->start : 0;
    sink->emit(sink->ctx, &rec);
}

// A blob's automaton, past its alignment padding; NULL for an empty blob.
struct ozr_dfa *unpack_dfa(const u8 *blob, size_t size)
{
    if (size == 0)
        return nullptr;
    size_t pad = size % 8;
    int flags = DFA_FLAGS_POLICY | (ostrand_paranoid_load ? DFA_CHECK_STATES : 0);
    return ozr_dfa_unpack(blob + pad, size - pad, flags);
}

// An automaton element: false when present but refused (`*error` set).
bool read_dfa(struct ozr_ext *e, struct ozr_dfa **dfa, bool *present, int *error)
{
    const u8 *blob = nullptr;
    size_t size = 0;
    *present = unpack_blob(e, &blob, &size, "ozrdfa");
    if (!*present)
        return true;
    struct ozr_dfa *d = unpack_dfa(blob, size);
    if (IS_ERR(d)) {
        *error = static_cast<int>(PTR_ERR(d));
        return false;
    }
    *dfa = d;
    return true;
}

bool start_ok(const struct ozr_dfa *dfa, u32 start)
{
    return !dfa || start < ozr_dfa_states(dfa);
}

bool unpack_rlimits(struct ozr_ext *e, struct ozr_profile *profile)
{
    if (!unpack_nameX(e, OZR_STRUCT, "rlimits"))
        return true;
    u16 count = 0;
    if (!unpack_u32(e, &profile->rlimits.mask, nullptr) || !unpack_array(e, &count, nullptr) ||
        count > RLIM_NLIMITS)
        return false;
    for (u16 i = 0; i < count; i++) {
        u64 value = 0;
        if (!unpack_u64(e, &value, nullptr))
            return false;
        // The resource map is the identity; limits are 32-bit words.
        profile->rlimits.limits[i].rlim_max = static_cast<u32>(value);
    }
    return unpack_nameX(e, OZR_ARRAYEND, nullptr) && unpack_nameX(e, OZR_STRUCTEND, nullptr);
}

// ":ns\0profile\0" has one inner NUL, right after a non-empty namespace;
// any other name none.  No name starts with white space.
bool xtable_name_ok(const char *str, size_t len)
{
    if (isspace(static_cast<unsigned char>(str[0])))
        return false;
    size_t inner = 0;
    for (size_t i = 0; i + 1 < len; i++)
        inner += str[i] == '\0';
    if (str[0] == ':')
        return inner == 1 && str[1] != '\0';
    return inner == 0;
}

bool unpack_trans_table(struct ozr_ext *e, struct ozr_profile *profile, int *error)
{
    if (!unpack_nameX(e, OZR_STRUCT, "xtable"))
        return true;
    u16 count = 0;
    if (!unpack_array(e, &count, nullptr) || count > OZR_XTABLE_MAX)
        return false;
    if (count) {
        profile->file.trans.table = static_cast<char **>(kzalloc(count * sizeof(char *), GFP_KERNEL_CTX));
        if (!profile->file.trans.table) {
            *error = -ENOMEM;
            return false;
        }
        profile->file.trans.size = count;
    }
    for (u16 i = 0; i < count; i++) {
        const char *str = nullptr;
        size_t len = unpack_str(e, &str, nullptr);
        if (!len || !xtable_name_ok(str, len))
            return false;
        profile->file.trans.table[i] = static_cast<char *>(kmemdup(str, len, GFP_KERNEL_CTX));
        if (!profile->file.trans.table[i]) {
            *error = -ENOMEM;
            return false;
        }
    }
    return unpack_nameX(e, OZR_ARRAYEND, nullptr) && unpack_nameX(e, OZR_STRUCTEND, nullptr);
}

// A copy of an optional string element into `*dst`; false only when it
// was there and could not be copied.
bool unpack_strdup(struct ozr_ext *e, char **dst, const char *name)
{
    const char *str = nullptr;
    size_t len = unpack_str(e, &str, name);
    if (!len)
        return true;
    *dst = static_cast<char *>(kmemdup(str, len, GFP_KERNEL_CTX));
    return *dst != nullptr;
}

bool unpack_caps(struct ozr_ext *e, struct ozr_caps *caps, int word)
{
    return unpack_u32(e, &caps->allow.cap[word], nullptr) && unpack_u32(e, &caps->audit.cap[word], nullptr) &&
           unpack_u32(e, &caps->quiet.cap[word], nullptr) && unpack_u32(e, nullptr, nullptr);
}

// The record of one profile, or an error pointer; refusals are recorded.
struct ozr_profile *unpack_profile(struct ozr_ext *e, const struct ozr_iface_sink *sink)
{
    struct ozr_profile *profile = nullptr;
    const char *name = nullptr;
    int error = -EPROTO;
    bool present = false;
    u32 tmp = 0;

    if (!unpack_nameX(e, OZR_STRUCT, "profile") || !unpack_str(e, &name, nullptr))
        goto fail;
    profile = ozr_alloc_profile(name);
    if (!profile)
        return static_cast<struct ozr_profile *>(ERR_PTR(-ENOMEM));

    if (!unpack_strdup(e, &profile->rename, "rename") || !unpack_strdup(e, &profile->attach, "attach")) {
        error = -ENOMEM;
        goto fail;
    }
    if (!read_dfa(e, &profile->xmatch, &present, &error))
        goto fail;
    if (present) {
        if (!unpack_u32(e, &tmp, nullptr))
            goto fail;
        profile->xmatch_len = static_cast<int>(tmp);
        // Attachment is matched from the conventional start.
        if (!start_ok(profile->xmatch, DFA_START))
            goto fail;
    }

    if (!unpack_nameX(e, OZR_STRUCT, "flags") || !unpack_u32(e, &tmp, nullptr))
        goto fail;
    if (tmp & 1)
        profile->flags |= PFLAG_HAT;
    if (!unpack_u32(e, &tmp, nullptr))
        goto fail;
    profile->mode = (tmp == OSTRAND_COMPLAIN || tmp == OSTRAND_KILL || tmp == OSTRAND_UNCONFINED)
                        ? static_cast<long>(tmp) : static_cast<long>(OSTRAND_ENFORCE);
    if (!unpack_u32(e, &tmp, nullptr))
        goto fail;
    profile->audit = tmp ? AUDIT_ALL : AUDIT_NORMAL;
    if (!unpack_nameX(e, OZR_STRUCTEND, nullptr))
        goto fail;

    if (!unpack_u32(e, &profile->path_flags, "path_flags"))
        profile->path_flags = PATH_MEDIATE_DELETED;

    if (!unpack_caps(e, &profile->caps, 0))
        goto fail;
    if (unpack_nameX(e, OZR_STRUCT, "caps64") &&
        (!unpack_caps(e, &profile->caps, 1) || !unpack_nameX(e, OZR_STRUCTEND, nullptr)))
        goto fail;
    if (unpack_nameX(e, OZR_STRUCT, "capsx") &&
        (!unpack_u32(e, &profile->caps.extended.cap[0], nullptr) ||
         !unpack_u32(e, &profile->caps.extended.cap[1], nullptr) || !unpack_nameX(e, OZR_STRUCTEND, nullptr)))
        goto fail;

    if (!unpack_rlimits(e, profile))
        goto fail;

    if (unpack_nameX(e, OZR_STRUCT, "policydb")) {
        if (!read_dfa(e, &profile->policy.dfa, &present, &error))
            goto fail;
        if (!unpack_u32(e, &profile->policy.start[0], "start"))
            profile->policy.start[0] = DFA_START;
        if (!start_ok(profile->policy.dfa, profile->policy.start[0]))
            goto fail;
        if (profile->policy.dfa) {
            for (int i = 2; i <= 6; i++)
                profile->policy.start[i] =
                    ozr_dfa_next(profile->policy.dfa, profile->policy.start[0], static_cast<char>(i));
        }
        if (!unpack_nameX(e, OZR_STRUCTEND, nullptr))
            goto fail;
    }

    if (!read_dfa(e, &profile->file.dfa, &present, &error))
        goto fail;
    if (!unpack_u32(e, &profile->file.start, "dfa_start"))
        profile->file.start = DFA_START;
    if (!start_ok(profile->file.dfa, profile->file.start))
        goto fail;

    if (!unpack_trans_table(e, profile, &error))
        goto fail;
    if (!unpack_nameX(e, OZR_STRUCTEND, nullptr))
        goto fail;
    return profile;

fail:
    audit_iface(sink, profile, profile ? nullptr : "unknown", INFO_UNPACK, e, error);
    ozr_free_profile(profile);
    return static_cast<struct ozr_profile *>(ERR_PTR(error));
}

int verify_header(struct ozr_ext *e, bool first, const char **ns, const struct ozr_iface_sink *sink)
{
    if (!unpack_u32(e, &e->version, "version")) {
        if (first) {
            audit_iface(sink, nullptr, nullptr, "invalid profile format", e, -EPROTONOSUPPORT);
            return -EPROTONOSUPPORT;
        }
        if (e->version != OZR_INTERFACE_VERSION) {
            audit_iface(sink, nullptr, nullptr, "unsupported interface version", e, -EPROTONOSUPPORT);
            return -EPROTONOSUPPORT;
        }
    }
    const char *name = nullptr;
    if (unpack_str(e, &name, "namespace")) {
        if (!*ns)
            *ns = name;
        else if (strcmp(name, *ns) != 0)
            // Noted, not fatal: the stream's first namespace receives it all.
            audit_iface(sink, nullptr, nullptr, "invalid ns change", e, -EPROTONOSUPPORT);
    }
    return 0;
}

// Exec indices naming the x-table must name one of its entries.
int verify_profile(struct ozr_profile *profile, const struct ozr_iface_sink *sink)
{
    struct ozr_dfa *dfa = profile->file.dfa;
    if (!ostrand_paranoid_load || !dfa)
        return 0;
    const struct table_header *accept = dfa->tables[DFA_TABLE_ACCEPT];
    u32 states = accept ? accept->td_lolen : 0;
    for (u32 state = 0; state < states; state++) {
        u32 word = ozr_dfa_table_get(dfa, DFA_TABLE_ACCEPT, state);
        for (bool owner : {true, false}) {
            u16 x = ozr_map_xindex(ozr_accept_field(word, owner));
            if ((x & XIDX_TYPE_MASK) == XIDX_TABLE && (x & XIDX_INDEX_MASK) >= profile->file.trans.size) {
                audit_iface(sink, profile, nullptr, "Invalid named transition", nullptr, -EPROTO);
                return -EPROTO;
            }
        }
    }
    return 0;
}

} // namespace

extern "C" {

struct ozr_load_ent *ozr_load_ent_alloc(void)
{
    auto *ent = static_cast<struct ozr_load_ent *>(kzalloc(sizeof(struct ozr_load_ent), GFP_KERNEL_CTX));
    if (ent)
        INIT_LIST_HEAD(&ent->list);
    return ent;
}

void ozr_load_ent_free(struct ozr_load_ent *ent)
{
    if (!ent)
        return;
    ozr_put_profile(ent->rename);
    ozr_put_profile(ent->old);
    ozr_put_profile(ent->new_);
    kfree(ent);
}

int ozr_unpack(const void *udata, size_t size, struct list_head *list, const char **ns_name,
               const struct ozr_iface_sink *sink)
{
    const u8 *data = static_cast<const u8 *>(udata);
    struct ozr_ext e = {data, data + size, data, 0};
    struct list_head added;
    INIT_LIST_HEAD(&added);
    struct ozr_load_ent *ent, *tmp;
    int error = 0;

    *ns_name = nullptr;
    while (e.pos < e.end) {
        error = verify_header(&e, e.pos == e.start, ns_name, sink);
        if (error)
            goto fail;
        const u8 *start = e.pos;
        struct ozr_profile *profile = unpack_profile(&e, sink);
        if (IS_ERR(profile)) {
            error = static_cast<int>(PTR_ERR(profile));
            goto fail;
        }
        error = verify_profile(profile, sink);
        if (!error)
            error = ozr_calc_profile_hash(profile, e.version, start, static_cast<size_t>(e.pos - start));
        if (!error) {
            ent = ozr_load_ent_alloc();
            if (!ent)
                error = -ENOMEM;
        }
        if (error) {
            ozr_put_profile(profile);
            goto fail;
        }
        ent->new_ = profile;
        list_add_tail(&ent->list, &added);
    }
    list_splice_tail(&added, list);
    return 0;

fail:
    list_for_each_entry_safe(ent, tmp, &added, list) {
        list_del_init(&ent->list);
        ozr_load_ent_free(ent);
    }
    return error;
}

} // extern "C"
