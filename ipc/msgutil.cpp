// The message container: building a message from user memory in page-sized
// pieces, copying it back out, duplicating it and freeing it.  Every piece
// is allocated before any text is copied, so a fault part-way leaves
// nothing half-linked to clean up.
#include "msgutil.h"

#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>

namespace {

size_t min_len(size_t a, size_t b) { return a < b ? a : b; }

// The header piece and every segment for `len` bytes, text not yet copied.
struct msg_msg *alloc_msg(size_t len)
{
    size_t first = min_len(len, DATALEN_MSG);
    auto *msg = static_cast<struct msg_msg *>(kmalloc(sizeof(struct msg_msg) + first, GFP_KERNEL_CTX));
    if (!msg)
        return nullptr;
    msg->next = nullptr;
    msg->security = nullptr;
    len -= first;
    struct msg_msgseg **pseg = &msg->next;
    while (len > 0) {
        size_t part = min_len(len, DATALEN_SEG);
        auto *seg = static_cast<struct msg_msgseg *>(kmalloc(sizeof(struct msg_msgseg) + part, GFP_KERNEL_CTX));
        if (!seg) {
            free_msg(msg);
            return nullptr;
        }
        seg->next = nullptr;
        *pseg = seg;
        pseg = &seg->next;
        len -= part;
    }
    return msg;
}

} // namespace

extern "C" {

struct msg_msg *load_msg(const void __user *src, size_t len)
{
    struct msg_msg *msg = alloc_msg(len);
    if (!msg)
        return static_cast<struct msg_msg *>(ERR_PTR(-ENOMEM));

    auto *from = static_cast<const char __user *>(src);
    size_t part = min_len(len, DATALEN_MSG);
    long err = -EFAULT;
    if (_copy_from_user(msg_text(msg), from, part))
        goto out_err;
    from += part;
    len -= part;
    for (struct msg_msgseg *seg = msg->next; seg; seg = seg->next) {
        part = min_len(len, DATALEN_SEG);
        if (_copy_from_user(msgseg_text(seg), from, part))
            goto out_err;
        from += part;
        len -= part;
    }

    err = security_msg_msg_alloc(msg);
    if (err)
        goto out_err;
    return msg;

out_err:
    free_msg(msg);
    return static_cast<struct msg_msg *>(ERR_PTR(err));
}

int store_msg(void __user *dest, struct msg_msg *msg, size_t len)
{
    auto *to = static_cast<char __user *>(dest);
    size_t part = min_len(len, DATALEN_MSG);
    if (copy_to_user(to, msg_text(msg), part))
        return -1;
    to += part;
    len -= part;
    for (struct msg_msgseg *seg = msg->next; seg && len > 0; seg = seg->next) {
        part = min_len(len, DATALEN_SEG);
        if (copy_to_user(to, msgseg_text(seg), part))
            return -1;
        to += part;
        len -= part;
    }
    return 0;
}

struct msg_msg *copy_msg(struct msg_msg *src, struct msg_msg *dst)
{
    if (src->m_ts > dst->m_ts)
        return static_cast<struct msg_msg *>(ERR_PTR(-EINVAL));

    size_t len = src->m_ts;
    size_t part = min_len(len, DATALEN_MSG);
    memcpy(msg_text(dst), msg_text(src), part);
    len -= part;
    // dst has at least as many segments as src, being at least as long.
    for (struct msg_msgseg *s = src->next, *d = dst->next; s; s = s->next, d = d->next) {
        part = min_len(len, DATALEN_SEG);
        memcpy(msgseg_text(d), msgseg_text(s), part);
        len -= part;
    }
    dst->m_type = src->m_type;
    dst->m_ts = src->m_ts;
    return dst;
}

void free_msg(struct msg_msg *msg)
{
    security_msg_msg_free(msg);
    struct msg_msgseg *seg = msg->next;
    kfree(msg);
    while (seg) {
        struct msg_msgseg *next = seg->next;
        kfree(seg);
        seg = next;
    }
}

} // extern "C"
