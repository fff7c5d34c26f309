// Local (Unix-domain) socket addresses.  Shared with user space.
//
// A name is a path in the file system (first byte of `sun_path` not 0),
// an abstract name (first byte 0; every byte up to the address length
// counts) or, after binding with the family field alone, a generated
// abstract name of a NUL and five hexadecimal digits.
#pragma once

#define UNIX_PATH_MAX 108

struct sockaddr_un {
    unsigned short sun_family; // AF_UNIX
    char sun_path[UNIX_PATH_MAX];
};

static_assert(sizeof(struct sockaddr_un) == 110);
static_assert(__builtin_offsetof(struct sockaddr_un, sun_path) == 2);

// The security-context control message of SO_PASSSEC receivers.
#define SCM_SECURITY 3
