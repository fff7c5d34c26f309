// The netlink codec: writing messages and attributes into socket
// buffers, walking message and attribute streams, and checking
// attributes against a policy.
//
// Contract:
// - Writers never grow a buffer.  A checked writer (nla_put, nla_reserve,
//   nlmsg_put, ...) finds no room in the buffer's free tail (0 for a
//   buffer with paged data) and answers -EMSGSIZE / nullptr without
//   changing anything; the caller cancels its message.  The __ forms are
//   unchecked: the caller has checked the room.
// - Every message and attribute starts 4-aligned; lengths exclude the
//   trailing padding, which writers zero.
// - Readers take what the stream says only after checking it against the
//   remaining length: a stream is walked while at least a header
//   remains and the header's length lies between the header size and the
//   remainder.
// - Nothing here sleeps or takes a lock; the caller owns the buffer.
#pragma once

#include <tovix/byteorder.h>
#include <tovix/compiler.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/skbuff.h>
#include <tovix/types.h>
#include <uapi/tovix/netlink.h>

// ---- policies

// Attribute policy types; a policy entry with another type is a bug.
enum {
    NLA_UNSPEC,
    NLA_U8,
    NLA_U16,
    NLA_U32,
    NLA_U64,
    NLA_STRING,
    NLA_FLAG,
    NLA_MSECS,
    NLA_NESTED,
    NLA_NESTED_COMPAT,
    NLA_NUL_STRING,
    NLA_BINARY,
    NLA_S8,
    NLA_S16,
    NLA_S32,
    NLA_S64,
    __NLA_TYPE_MAX,
};
#define NLA_TYPE_MAX (__NLA_TYPE_MAX - 1)

// One entry per attribute type 0..maxtype.  `len` 0 takes the type's
// default minimum; for the string types it is the longest string, for
// NLA_BINARY the longest payload, for NLA_NESTED_COMPAT the size of the
// fixed structure in front of the nested stream.
struct nla_policy {
    u16 type;
    u16 len;
};

// A policy for types 0..N built in constant evaluation (array designators
// are not C++): `constexpr` code calls set() once per checked type.
template <int N> struct policy_table {
    struct nla_policy p[N + 1];
    constexpr policy_table() : p{} {}
    constexpr policy_table &set(int type, u16 ptype, u16 len = 0)
    {
        p[type].type = ptype;
        p[type].len = len;
        return *this;
    }
};

// The shortest good reply buffer when its size is not known in advance.
constexpr int NLMSG_GOODSIZE = 3904;
constexpr int NLMSG_DEFAULT_SIZE = NLMSG_GOODSIZE - NLMSG_HDRLEN;

extern "C" {

// ---- attribute checking and parsing
int nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy);
// Fills tb[0..maxtype] (cleared first); types 0 and above maxtype are
// skipped unchecked, a later duplicate replaces an earlier one.  Stops
// at the first policy failure and returns it; bytes left over are
// logged (rate limited) and still give 0.
int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
              const struct nla_policy *policy);
int nla_policy_len(const struct nla_policy *policy, int n);
struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype);

// ---- reading payloads
size_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize);
int nla_memcpy(void *dest, const struct nlattr *src, int count);
int nla_memcmp(const struct nlattr *nla, const void *data, size_t size);
int nla_strcmp(const struct nlattr *nla, const char *str);

// ---- writing attributes
struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_append(struct sk_buff *skb, int attrlen, const void *data);

// ---- writing messages
// Appends a header (nlmsg_len = 16 + payload) and room for the payload
// rounded to 4; zeroes the padding only.  The caller has checked room.
struct nlmsghdr *__nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int len, int flags);

} // extern "C"

// ---- message arithmetic

static inline int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
static inline int nlmsg_total_size(int payload) { return NLMSG_ALIGN(nlmsg_msg_size(payload)); }
static inline int nlmsg_padlen(int payload) { return nlmsg_total_size(payload) - nlmsg_msg_size(payload); }
static inline void *nlmsg_data(const struct nlmsghdr *nlh) { return (unsigned char *)nlh + NLMSG_HDRLEN; }
static inline int nlmsg_len(const struct nlmsghdr *nlh) { return (int)nlh->nlmsg_len - NLMSG_HDRLEN; }
static inline struct nlattr *nlmsg_attrdata(const struct nlmsghdr *nlh, int hdrlen)
{
    unsigned char *data = (unsigned char *)nlmsg_data(nlh);
    return (struct nlattr *)(data + NLMSG_ALIGN(hdrlen));
}
static inline int nlmsg_attrlen(const struct nlmsghdr *nlh, int hdrlen)
{
    return nlmsg_len(nlh) - (int)NLMSG_ALIGN(hdrlen);
}
// Whether a whole message starts at nlh with `remaining` bytes left.
static inline bool nlmsg_ok(const struct nlmsghdr *nlh, int remaining)
{
    return remaining >= (int)sizeof(struct nlmsghdr) && nlh->nlmsg_len >= sizeof(struct nlmsghdr) &&
           nlh->nlmsg_len <= (u32)remaining;
}
static inline struct nlmsghdr *nlmsg_next(const struct nlmsghdr *nlh, int *remaining)
{
    int totlen = (int)NLMSG_ALIGN(nlh->nlmsg_len);
    *remaining -= totlen;
    return (struct nlmsghdr *)((unsigned char *)nlh + totlen);
}
#define nlmsg_for_each_msg(pos, head, len, rem) \
    for (pos = head, rem = len; nlmsg_ok(pos, rem); pos = nlmsg_next(pos, &(rem)))

// A message shorter than its family header plus the header's alignment
// is refused with -EINVAL before any attribute is read.
static inline int nlmsg_parse(const struct nlmsghdr *nlh, int hdrlen, struct nlattr *tb[], int maxtype,
                              const struct nla_policy *policy)
{
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
        return -EINVAL;
    return nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy);
}
static inline struct nlattr *nlmsg_find_attr(const struct nlmsghdr *nlh, int hdrlen, int attrtype)
{
    return nla_find(nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), attrtype);
}
static inline int nlmsg_validate(const struct nlmsghdr *nlh, int hdrlen, int maxtype,
                                 const struct nla_policy *policy)
{
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
        return -EINVAL;
    return nla_validate(nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), maxtype, policy);
}
static inline int nlmsg_report(const struct nlmsghdr *nlh) { return !!(nlh->nlmsg_flags & NLM_F_ECHO); }

// The message at the start of a buffer's data.
static inline struct nlmsghdr *nlmsg_hdr(const struct sk_buff *skb) { return (struct nlmsghdr *)skb->data; }

// Checked header: nullptr when the free tail cannot take the aligned size.
static inline struct nlmsghdr *nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int payload,
                                         int flags)
{
    if (unlikely(skb_tailroom(skb) < nlmsg_total_size(payload)))
        return nullptr;
    return __nlmsg_put(skb, portid, seq, type, payload, flags);
}

// A buffer for one message of `payload` bytes.
static inline struct sk_buff *nlmsg_new(size_t payload, gfp_t flags)
{
    return alloc_skb((unsigned int)nlmsg_total_size((int)payload), flags);
}
static inline void nlmsg_free(struct sk_buff *skb) { kfree_skb(skb); }

// Closes a message: its length becomes the distance to the buffer's end.
static inline int nlmsg_end(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - (unsigned char *)nlh);
    return (int)skb->len;
}
static inline void *nlmsg_get_pos(struct sk_buff *skb) { return skb_tail_pointer(skb); }
// Drops everything written from `mark` on (a linear buffer being built).
static inline void nlmsg_trim(struct sk_buff *skb, const void *mark)
{
    if (mark) {
        unsigned int keep = (unsigned int)((const unsigned char *)mark - skb->data);
        if (keep < skb->len) {
            skb->len = keep;
            skb->tail = skb->data + keep;
        }
    }
}
static inline void nlmsg_cancel(struct sk_buff *skb, struct nlmsghdr *nlh) { nlmsg_trim(skb, nlh); }

// ---- attribute arithmetic

static inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
static inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
static inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }
static inline int nla_type(const struct nlattr *nla) { return nla->nla_type & NLA_TYPE_MASK; }
static inline void *nla_data(const struct nlattr *nla) { return (unsigned char *)nla + NLA_HDRLEN; }
static inline int nla_len(const struct nlattr *nla) { return nla->nla_len - NLA_HDRLEN; }
static inline bool nla_ok(const struct nlattr *nla, int remaining)
{
    return remaining >= (int)sizeof(*nla) && nla->nla_len >= sizeof(*nla) && nla->nla_len <= remaining;
}
static inline struct nlattr *nla_next(const struct nlattr *nla, int *remaining)
{
    int totlen = NLA_ALIGN(nla->nla_len);
    *remaining -= totlen;
    return (struct nlattr *)((unsigned char *)nla + totlen);
}
#define nla_for_each_attr(pos, head, len, rem) \
    for (pos = head, rem = len; nla_ok(pos, rem); pos = nla_next(pos, &(rem)))
#define nla_for_each_nested(pos, nla, rem) \
    nla_for_each_attr(pos, (struct nlattr *)nla_data(nla), nla_len(nla), rem)

static inline struct nlattr *nla_find_nested(const struct nlattr *nla, int attrtype)
{
    return nla_find((const struct nlattr *)nla_data(nla), nla_len(nla), attrtype);
}
static inline int nla_parse_nested(struct nlattr *tb[], int maxtype, const struct nlattr *nla,
                                   const struct nla_policy *policy)
{
    return nla_parse(tb, maxtype, (const struct nlattr *)nla_data(nla), nla_len(nla), policy);
}
static inline int nla_validate_nested(const struct nlattr *start, int maxtype, const struct nla_policy *policy)
{
    return nla_validate((const struct nlattr *)nla_data(start), nla_len(start), maxtype, policy);
}

// ---- typed getters: the first bytes of the payload
template <typename T> static inline T nla_get_raw(const struct nlattr *nla)
{
    T v;
    __builtin_memcpy(&v, nla_data(nla), sizeof(v));
    return v;
}
static inline u8 nla_get_u8(const struct nlattr *nla) { return nla_get_raw<u8>(nla); }
static inline u16 nla_get_u16(const struct nlattr *nla) { return nla_get_raw<u16>(nla); }
static inline u32 nla_get_u32(const struct nlattr *nla) { return nla_get_raw<u32>(nla); }
static inline u64 nla_get_u64(const struct nlattr *nla) { return nla_get_raw<u64>(nla); }
static inline s8 nla_get_s8(const struct nlattr *nla) { return nla_get_raw<s8>(nla); }
static inline s16 nla_get_s16(const struct nlattr *nla) { return nla_get_raw<s16>(nla); }
static inline s32 nla_get_s32(const struct nlattr *nla) { return nla_get_raw<s32>(nla); }
static inline s64 nla_get_s64(const struct nlattr *nla) { return nla_get_raw<s64>(nla); }
static inline __be16 nla_get_be16(const struct nlattr *nla) { return nla_get_raw<__be16>(nla); }
static inline __be32 nla_get_be32(const struct nlattr *nla) { return nla_get_raw<__be32>(nla); }
static inline int nla_get_flag(const struct nlattr *nla) { return !!nla; }
static inline u64 nla_get_msecs(const struct nlattr *nla) { return nla_get_u64(nla); }

// ---- typed writers: nla_put with the value's size
static inline int nla_put_u8(struct sk_buff *skb, int attrtype, u8 value) { return nla_put(skb, attrtype, 1, &value); }
static inline int nla_put_u16(struct sk_buff *skb, int attrtype, u16 value) { return nla_put(skb, attrtype, 2, &value); }
static inline int nla_put_u32(struct sk_buff *skb, int attrtype, u32 value) { return nla_put(skb, attrtype, 4, &value); }
static inline int nla_put_u64(struct sk_buff *skb, int attrtype, u64 value) { return nla_put(skb, attrtype, 8, &value); }
static inline int nla_put_s8(struct sk_buff *skb, int attrtype, s8 value) { return nla_put(skb, attrtype, 1, &value); }
static inline int nla_put_s16(struct sk_buff *skb, int attrtype, s16 value) { return nla_put(skb, attrtype, 2, &value); }
static inline int nla_put_s32(struct sk_buff *skb, int attrtype, s32 value) { return nla_put(skb, attrtype, 4, &value); }
static inline int nla_put_s64(struct sk_buff *skb, int attrtype, s64 value) { return nla_put(skb, attrtype, 8, &value); }
static inline int nla_put_be16(struct sk_buff *skb, int attrtype, __be16 value) { return nla_put(skb, attrtype, 2, &value); }
static inline int nla_put_be32(struct sk_buff *skb, int attrtype, __be32 value) { return nla_put(skb, attrtype, 4, &value); }
static inline int nla_put_string(struct sk_buff *skb, int attrtype, const char *str)
{
    return nla_put(skb, attrtype, (int)__builtin_strlen(str) + 1, str);
}
static inline int nla_put_flag(struct sk_buff *skb, int attrtype) { return nla_put(skb, attrtype, 0, nullptr); }
static inline int nla_put_msecs(struct sk_buff *skb, int attrtype, u64 msecs) { return nla_put_u64(skb, attrtype, msecs); }

// ---- nests: an attribute whose payload is an attribute stream
static inline struct nlattr *nla_nest_start(struct sk_buff *skb, int attrtype)
{
    struct nlattr *start = (struct nlattr *)skb_tail_pointer(skb);
    if (nla_put(skb, attrtype, 0, nullptr) < 0)
        return nullptr;
    return start;
}
static inline int nla_nest_end(struct sk_buff *skb, struct nlattr *start)
{
    start->nla_len = (u16)(skb_tail_pointer(skb) - (unsigned char *)start);
    return (int)skb->len;
}
static inline void nla_nest_cancel(struct sk_buff *skb, struct nlattr *start) { nlmsg_trim(skb, start); }
