// The text of audit records: appending formatted text, hex, quoted and
// untrusted text, keys and capability sets to a record being built, and
// the serial numbers of records.
//
// A record's message grows in place (the text already written stays
// where it is) and its text always ends in a NUL the message does not
// count.  A failure to grow drops only the text that did not fit.
// Portable: the host tests run it on buffers of their own.
#include <tovix/export.h>
#include <tovix/skbuff.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "audit.h"

unsigned int audit_serial_last;

namespace {

DEFINE_SPINLOCK(serial_lock);

char *text_end(struct sk_buff *skb) { return reinterpret_cast<char *>(skb_tail_pointer(skb)); }

} // namespace

int audit_expand(struct audit_buffer *ab, int extra)
{
    struct sk_buff *skb = ab->skb;
    int oldtail = skb_tailroom(skb);
    if (pskb_expand_head(skb, 0, extra, ab->gfp_mask) < 0) {
        audit_log_lost("out of memory in audit_expand");
        return 0;
    }
    int newtail = skb_tailroom(skb);
    skb->truesize += static_cast<unsigned int>(newtail - oldtail);
    return newtail;
}

extern "C" {

unsigned int audit_serial(void)
{
    unsigned long flags;
    spin_lock_irqsave(&serial_lock, flags);
    do {
        ++audit_serial_last;
    } while (unlikely(!audit_serial_last));
    unsigned int ret = audit_serial_last;
    spin_unlock_irqrestore(&serial_lock, flags);
    return ret;
}

void audit_log_vformat(struct audit_buffer *ab, const char *fmt, va_list args)
{
    if (!ab)
        return;
    struct sk_buff *skb = ab->skb;
    int avail = skb_tailroom(skb);
    if (avail == 0) {
        avail = audit_expand(ab, AUDIT_BUFSIZ);
        if (!avail)
            return;
    }
    va_list args2;
    va_copy(args2, args);
    int len = vsnprintf(text_end(skb), static_cast<size_t>(avail), fmt, args);
    if (len >= avail) {
        // Too long: grow by what it needs, then format again from the start.
        int need = len + 1 - avail;
        avail = audit_expand(ab, need > AUDIT_BUFSIZ ? need : AUDIT_BUFSIZ);
        if (!avail) {
            va_end(args2);
            return;
        }
        len = vsnprintf(text_end(skb), static_cast<size_t>(avail), fmt, args2);
    }
    va_end(args2);
    if (len > 0)
        __skb_put(skb, static_cast<unsigned int>(len));
}
EXPORT_SYMBOL(audit_log_vformat);

void audit_log_format(struct audit_buffer *ab, const char *fmt, ...)
{
    if (!ab)
        return;
    va_list args;
    va_start(args, fmt);
    audit_log_vformat(ab, fmt, args);
    va_end(args);
}
EXPORT_SYMBOL(audit_log_format);

void audit_log_n_hex(struct audit_buffer *ab, const unsigned char *buf, size_t len)
{
    static const char hex[] = "0123456789ABCDEF";
    if (!ab)
        return;
    struct sk_buff *skb = ab->skb;
    int avail = skb_tailroom(skb);
    int new_len = static_cast<int>(len << 1);
    if (new_len >= avail) {
        // Round the growth up to whole steps, so long hex runs grow rarely.
        new_len = AUDIT_BUFSIZ * (((new_len - avail) / AUDIT_BUFSIZ) + 1);
        avail = audit_expand(ab, new_len);
        if (!avail)
            return;
    }
    char *ptr = text_end(skb);
    for (size_t i = 0; i < len; i++) {
        *ptr++ = hex[buf[i] >> 4];
        *ptr++ = hex[buf[i] & 0xF];
    }
    *ptr = 0;
    __skb_put(skb, static_cast<unsigned int>(len << 1));
}

void audit_log_n_string(struct audit_buffer *ab, const char *string, size_t slen)
{
    if (!ab)
        return;
    struct sk_buff *skb = ab->skb;
    int avail = skb_tailroom(skb);
    int new_len = static_cast<int>(slen + 3);
    if (new_len > avail) {
        avail = audit_expand(ab, new_len);
        if (!avail)
            return;
    }
    char *ptr = text_end(skb);
    *ptr++ = '"';
    memcpy(ptr, string, slen);
    ptr += slen;
    *ptr++ = '"';
    *ptr = 0;
    __skb_put(skb, static_cast<unsigned int>(slen + 2));
}

bool audit_string_contains_control(const char *string, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(string[i]);
        if (c == '"' || c < 0x21 || c > 0x7e)
            return true;
    }
    return false;
}

void audit_log_n_untrustedstring(struct audit_buffer *ab, const char *string, size_t len)
{
    if (audit_string_contains_control(string, len))
        audit_log_n_hex(ab, reinterpret_cast<const unsigned char *>(string), len);
    else
        audit_log_n_string(ab, string, len);
}

void audit_log_untrustedstring(struct audit_buffer *ab, const char *string)
{
    audit_log_n_untrustedstring(ab, string, strlen(string));
}

void audit_log_key(struct audit_buffer *ab, const char *key)
{
    audit_log_format(ab, " key=");
    if (key)
        audit_log_untrustedstring(ab, key);
    else
        audit_log_format(ab, "(null)");
}

void audit_log_cap(struct audit_buffer *ab, const char *prefix, const kernel_cap_t *cap)
{
    audit_log_format(ab, " %s=", prefix);
    for (int i = _KERNEL_CAPABILITY_U32S - 1; i >= 0; i--)
        audit_log_format(ab, "%08x", cap->cap[i]);
}

} // extern "C"
