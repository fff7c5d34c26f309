// The netlink attribute library: policy checks, parsing an attribute
// stream into a table by type, reading payloads, and writing attributes
// and message headers into socket buffers.
//
// Nothing here allocates, sleeps or takes a lock other than the rate
// limit of the leftover warning; the caller owns the buffer.  Writers
// only ever touch the linear tail of a buffer (a buffer with paged data
// has no room for them).
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/nlattr.h>
#include <tovix/printk.h>
#include <tovix/ratelimit.h>
#include <tovix/sched.h>
#include <tovix/string.h>

#ifdef TOVIX_HOST
extern "C" struct task_struct *host_current_task(void);
#endif

namespace {

// The shortest payload of each policy type when the policy gives no length.
constexpr u8 nla_attr_minlen[NLA_TYPE_MAX + 1] = {
    [NLA_UNSPEC] = 0,
    [NLA_U8] = sizeof(u8),
    [NLA_U16] = sizeof(u16),
    [NLA_U32] = sizeof(u32),
    [NLA_U64] = sizeof(u64),
    [NLA_STRING] = 0,
    [NLA_FLAG] = 0,
    [NLA_MSECS] = sizeof(u64),
    [NLA_NESTED] = NLA_HDRLEN,
    [NLA_NESTED_COMPAT] = 0,
    [NLA_NUL_STRING] = 0,
    [NLA_BINARY] = 0,
    [NLA_S8] = sizeof(s8),
    [NLA_S16] = sizeof(s16),
    [NLA_S32] = sizeof(s32),
    [NLA_S64] = sizeof(s64),
};

const char *current_comm()
{
#ifdef TOVIX_HOST
    return host_current_task()->comm;
#else
    return current->comm;
#endif
}

// Extends the linear data by n bytes at the tail; the caller has checked
// the room.
unsigned char *tail_put(struct sk_buff *skb, int n)
{
    unsigned char *start = skb_tail_pointer(skb);
    BUG_ON(skb_is_nonlinear(skb) || n < 0 || (long)n > (long)(skb->end - skb->tail));
    skb->tail += n;
    skb->len += (unsigned int)n;
    return start;
}

int validate_nla(const struct nlattr *nla, int maxtype, const struct nla_policy *policy)
{
    int type = nla_type(nla);
    if (type <= 0 || type > maxtype)
        return 0;

    const struct nla_policy *pt = &policy[type];
    BUG_ON(pt->type > NLA_TYPE_MAX);

    int attrlen = nla_len(nla);
    const char *data = static_cast<const char *>(nla_data(nla));
    switch (pt->type) {
    case NLA_FLAG:
        if (attrlen > 0)
            return -ERANGE;
        return 0;

    case NLA_NUL_STRING: {
        // The NUL must lie within the longest allowed string plus one.
        int window = attrlen;
        if (pt->len && (int)pt->len + 1 < window)
            window = pt->len + 1;
        if (window <= 0 || !memchr(data, '\0', (size_t)window))
            return -EINVAL;
    }
        [[fallthrough]];
    case NLA_STRING:
        if (attrlen < 1)
            return -ERANGE;
        if (pt->len) {
            if (data[attrlen - 1] == '\0')
                attrlen--;
            if (attrlen > pt->len)
                return -ERANGE;
        }
        return 0;

    case NLA_BINARY:
        if (pt->len && attrlen > pt->len)
            return -ERANGE;
        return 0;

    case NLA_NESTED_COMPAT: {
        // A fixed structure, then optionally an attribute stream.
        int fixed = NLA_ALIGN(pt->len);
        if (attrlen < pt->len)
            return -ERANGE;
        if (attrlen < fixed)
            return 0;
        if (attrlen < fixed + NLA_HDRLEN)
            return -ERANGE;
        const struct nlattr *inner = reinterpret_cast<const struct nlattr *>(data + fixed);
        if (attrlen < fixed + NLA_HDRLEN + nla_len(inner))
            return -ERANGE;
        return 0;
    }

    case NLA_NESTED:
        if (attrlen == 0)
            return 0;
        [[fallthrough]];
    default: {
        int minlen = pt->len ? pt->len : nla_attr_minlen[pt->type];
        if (attrlen < minlen)
            return -ERANGE;
        return 0;
    }
    }
}

} // namespace

extern "C" {

int nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy)
{
    const struct nlattr *nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem)
    {
        int err = validate_nla(nla, maxtype, policy);
        if (err < 0)
            return err;
    }
    return 0;
}

int nla_policy_len(const struct nla_policy *p, int n)
{
    int len = 0;
    for (int i = 0; i < n; i++, p++) {
        if (p->len)
            len += nla_total_size(p->len);
        else if (p->type <= NLA_TYPE_MAX && nla_attr_minlen[p->type])
            len += nla_total_size(nla_attr_minlen[p->type]);
    }
    return len;
}

int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len, const struct nla_policy *policy)
{
    memset(tb, 0, sizeof(struct nlattr *) * (size_t)(maxtype + 1));

    const struct nlattr *nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem)
    {
        int type = nla_type(nla);
        if (type > 0 && type <= maxtype) {
            if (policy) {
                int err = validate_nla(nla, maxtype, policy);
                if (err < 0)
                    return err;
            }
            tb[type] = const_cast<struct nlattr *>(nla);
        }
    }

    if (unlikely(rem > 0)) {
        static DEFINE_RATELIMIT_STATE(leftover_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&leftover_rs))
            pr_warn("netlink: %d bytes leftover after parsing attributes in process `%s'.\n", rem,
                    current_comm());
    }
    return 0;
}

struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype)
{
    const struct nlattr *nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem)
    {
        if (nla_type(nla) == attrtype)
            return const_cast<struct nlattr *>(nla);
    }
    return nullptr;
}

size_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize)
{
    const char *src = static_cast<const char *>(nla_data(nla));
    size_t srclen = nla_len(nla) > 0 ? (size_t)nla_len(nla) : 0;
    if (srclen > 0 && src[srclen - 1] == '\0')
        srclen--;
    if (dstsize > 0) {
        size_t len = srclen >= dstsize ? dstsize - 1 : srclen;
        memset(dst, 0, dstsize);
        memcpy(dst, src, len);
    }
    return srclen;
}

int nla_memcpy(void *dest, const struct nlattr *src, int count)
{
    int len = nla_len(src) < count ? nla_len(src) : count;
    if (len <= 0)
        return 0;
    memcpy(dest, nla_data(src), (size_t)len);
    return len;
}

int nla_memcmp(const struct nlattr *nla, const void *data, size_t size)
{
    int d = nla_len(nla) - (int)size;
    if (d == 0)
        d = memcmp(nla_data(nla), data, size);
    return d;
}

int nla_strcmp(const struct nlattr *nla, const char *str)
{
    int len = (int)strlen(str);
    const char *buf = static_cast<const char *>(nla_data(nla));
    int attrlen = nla_len(nla);
    if (attrlen > 0 && buf[attrlen - 1] == '\0')
        attrlen--;
    int d = attrlen - len;
    if (d == 0)
        d = memcmp(buf, str, (size_t)len);
    return d;
}

struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
    struct nlattr *nla = reinterpret_cast<struct nlattr *>(tail_put(skb, nla_total_size(attrlen)));
    nla->nla_type = (u16)attrtype;
    nla->nla_len = (u16)nla_attr_size(attrlen);
    memset((unsigned char *)nla + nla->nla_len, 0, (size_t)nla_padlen(attrlen));
    return nla;
}

void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
    unsigned char *start = tail_put(skb, NLA_ALIGN(attrlen));
    memset(start + attrlen, 0, (size_t)(NLA_ALIGN(attrlen) - attrlen));
    return start;
}

struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
    if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
        return nullptr;
    return __nla_reserve(skb, attrtype, attrlen);
}

void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
    if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
        return nullptr;
    return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
    struct nlattr *nla = __nla_reserve(skb, attrtype, attrlen);
    if (attrlen > 0)
        memcpy(nla_data(nla), data, (size_t)attrlen);
}

void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
    void *start = __nla_reserve_nohdr(skb, attrlen);
    if (attrlen > 0)
        memcpy(start, data, (size_t)attrlen);
}

int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
    if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
        return -EMSGSIZE;
    __nla_put(skb, attrtype, attrlen, data);
    return 0;
}

int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
    if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
        return -EMSGSIZE;
    __nla_put_nohdr(skb, attrlen, data);
    return 0;
}

int nla_append(struct sk_buff *skb, int attrlen, const void *data)
{
    if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
        return -EMSGSIZE;
    if (attrlen > 0)
        memcpy(tail_put(skb, attrlen), data, (size_t)attrlen);
    return 0;
}

struct nlmsghdr *__nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int len, int flags)
{
    int size = nlmsg_msg_size(len);
    struct nlmsghdr *nlh = reinterpret_cast<struct nlmsghdr *>(tail_put(skb, NLMSG_ALIGN(size)));
    nlh->nlmsg_type = (u16)type;
    nlh->nlmsg_len = (u32)size;
    nlh->nlmsg_flags = (u16)flags;
    nlh->nlmsg_pid = portid;
    nlh->nlmsg_seq = seq;
    memset((unsigned char *)nlmsg_data(nlh) + len, 0, (size_t)(NLMSG_ALIGN(size) - size));
    return nlh;
}

} // extern "C"
