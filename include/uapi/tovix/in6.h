// IPv6 addresses of the user ABI: 16 bytes in network order, seen as
// bytes, 16-bit or 32-bit words.  Shared with user space.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct in6_addr {
    union {
        unsigned char u6_addr8[16];
        unsigned short u6_addr16[8];
        unsigned int u6_addr32[4];
    } in6_u;
};
#define s6_addr in6_u.u6_addr8
#define s6_addr16 in6_u.u6_addr16
#define s6_addr32 in6_u.u6_addr32

#ifdef __cplusplus
} // extern "C"
static_assert(sizeof(struct in6_addr) == 16, "in6_addr");
#endif
