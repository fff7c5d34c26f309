// Textual address parsers and incremental checksum updates of the network
// core.  Pure functions: no allocation, no locks, any context.
#include <tovix/checksum.h>
#include <tovix/ctype.h>
#include <tovix/inet.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// What a character means to the strict parsers.
enum class ch_kind { digit, hexletter, dot, colon, end, bad };

ch_kind classify(char c, int delim)
{
    if (c == delim || c == '\0')
        return ch_kind::end;
    if (c == ':')
        return ch_kind::colon;
    if (c == '.')
        return ch_kind::dot;
    if (c >= '0' && c <= '9')
        return ch_kind::digit;
    if (hex_value(c) >= 0)
        return ch_kind::hexletter;
    // With no delimiter named, anything that cannot be part of an address ends it.
    return delim == -1 ? ch_kind::end : ch_kind::bad;
}

} // namespace

extern "C" {

__be32 in_aton(const char *str)
{
    u32 l = 0;
    for (int i = 0; i < 4; i++) {
        l <<= 8;
        if (*str != '\0') {
            u32 val = 0;
            while (*str != '\0' && *str != '.' && *str != '\n') {
                val = val * 10 + (u32)(*str - '0');
                str++;
            }
            // No range check: a large part spills into its neighbours.
            l |= val;
            if (*str != '\0')
                str++;
        }
    }
    return htonl(l);
}

int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
    if (srclen < 0)
        srclen = (int)strlen(src);
    u8 out[4];
    int parts = 0, digits = 0, i = 0, ok = 0;
    unsigned int value = 0;

    for (;; i++) {
        ch_kind k = classify(i < srclen ? src[i] : '\0', delim);
        if (k == ch_kind::digit) {
            value = value * 10 + (unsigned int)(src[i] - '0');
            digits++;
            if (value > 255)
                break;
            continue;
        }
        if (k == ch_kind::dot || k == ch_kind::end || k == ch_kind::colon) {
            if (digits == 0 || parts >= 4)
                break;
            out[parts++] = (u8)value;
            value = 0;
            digits = 0;
            if (k == ch_kind::dot) {
                if (parts == 4)
                    break; // a fifth part
                continue;
            }
            ok = parts == 4;
            break;
        }
        break; // a hexadecimal letter or a character of no address
    }
    if (ok)
        memcpy(dst, out, sizeof(out));
    if (end)
        *end = src + i;
    return ok;
}

int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
    if (srclen < 0)
        srclen = (int)strlen(src);
    auto at = [&](int k) { return k < srclen ? src[k] : '\0'; };
    auto ends = [&](int k) { return classify(at(k), delim) == ch_kind::end; };

    u8 out[16] = {};
    int pos = 0;     // bytes of out written
    int gap = -1;    // where the double colon stands, in bytes
    int i = 0, ok = 0;

    if (at(0) == ':') {
        if (at(1) != ':')
            goto out;
        gap = 0;
        i = 2;
        if (ends(i)) {
            ok = 1;
            goto done;
        }
    }
    for (;;) {
        int j = i, digits = 0;
        unsigned int val = 0;
        while (digits < 5 && hex_value(at(j)) >= 0 && classify(at(j), delim) != ch_kind::end) {
            val = val * 16 + (unsigned int)hex_value(at(j));
            digits++;
            j++;
        }
        if (digits == 0 || digits > 4)
            goto out;
        if (at(j) == '.') {
            // A dotted IPv4 address fills the last 32 bits.
            const char *e;
            if (pos > 12 || !in4_pton(src + i, srclen - i, out + pos, delim, &e))
                goto out;
            pos += 4;
            i = (int)(e - src);
            break;
        }
        if (pos >= 16)
            goto out;
        out[pos++] = (u8)(val >> 8);
        out[pos++] = (u8)val;
        if (at(j) == ':') {
            if (at(j + 1) == ':') {
                if (gap >= 0)
                    goto out;
                gap = pos;
                i = j + 2;
                if (ends(i))
                    break;
                continue;
            }
            i = j + 1;
            if (ends(i))
                goto out; // a single trailing colon
            continue;
        }
        i = j;
        if (!ends(i))
            goto out;
        break;
    }
    if (gap >= 0) {
        // The double colon stands for at least one zero group.
        if (pos == 16)
            goto out;
        int tail = pos - gap;
        memmove(out + 16 - tail, out + gap, tail);
        memset(out + gap, 0, 16 - tail - gap);
    } else if (pos != 16) {
        goto out;
    }
    ok = 1;
done:
    memcpy(dst, out, sizeof(out));
out:
    if (end)
        *end = src + i;
    return ok;
}

// RFC 1624: a covered word changing from `from` to `to` adds ~from + to.
void inet_proto_csum_replace4(__sum16 *sum, struct sk_buff *skb, __be32 from, __be32 to, bool pseudohdr)
{
    __wsum diff = csum_add(~from, to);
    if (skb->ip_summed != SKB_CSUM_PARTIAL) {
        *sum = csum_fold(csum_add(diff, ~csum_unfold(*sum)));
        if (skb->ip_summed == SKB_CSUM_COMPLETE && pseudohdr)
            skb->csum = ~csum_add(diff, ~skb->csum);
    } else if (pseudohdr) {
        // The device completes the sum: only the pseudo-header part stored
        // here changes, and it is kept uncomplemented.
        *sum = (__sum16)~csum_fold(csum_add(diff, csum_unfold(*sum)));
    }
}

void inet_proto_csum_replace16(__sum16 *sum, struct sk_buff *skb, const __be32 *from, const __be32 *to,
                               bool pseudohdr)
{
    __wsum diff = 0;
    for (int i = 0; i < 4; i++)
        diff = csum_add(diff, csum_add(~from[i], to[i]));
    if (skb->ip_summed != SKB_CSUM_PARTIAL) {
        *sum = csum_fold(csum_add(diff, ~csum_unfold(*sum)));
        if (skb->ip_summed == SKB_CSUM_COMPLETE && pseudohdr)
            skb->csum = ~csum_add(diff, ~skb->csum);
    } else if (pseudohdr) {
        *sum = (__sum16)~csum_fold(csum_add(diff, csum_unfold(*sum)));
    }
}

} // extern "C"
