// Sumivo: the file, mount and network checks, their "file " and
// "network " policy lines, and the hook slots that call them.
//
// Every check follows the same loop: build the request for its operation
// index (disabled: allow at once, nothing built), compute the names inside
// the SRCU read section, match and ask the supervisor until it stops
// asking for a retry.  File checks return their error only in enforcing
// mode; mount and network checks say below which errors come in every mode.
#pragma once

#include "common.h"

struct msghdr;
struct path;
struct socket;
struct sockaddr;

// ---------------------------------------------------------------- sameness of entries
// Two entries with the same unions are one entry (their permissions
// merge): names and groups compare by pointer, being shared.

static inline bool sumivo_same_name_union(const struct sumivo_name_union *a, const struct sumivo_name_union *b)
{
    return a->filename == b->filename && a->group == b->group;
}

static inline bool sumivo_same_number_union(const struct sumivo_number_union *a,
                                            const struct sumivo_number_union *b)
{
    return a->values[0] == b->values[0] && a->values[1] == b->values[1] && a->group == b->group &&
           a->value_type[0] == b->value_type[0] && a->value_type[1] == b->value_type[1];
}

static inline bool sumivo_same_ipaddr_union(const struct sumivo_ipaddr_union *a,
                                            const struct sumivo_ipaddr_union *b)
{
    return !memcmp(a->ip, b->ip, sizeof(a->ip)) && a->group == b->group && a->is_ipv6 == b->is_ipv6;
}

// Merging two entries on the same unions: adds or removes b's permission
// bits on a (readers see the mask change in one store); true when none is
// left.
template <typename ACL>
bool sumivo_merge_perm(struct sumivo_acl_info *a, struct sumivo_acl_info *b, const bool is_delete)
{
    auto *const a_perm = &container_of(a, ACL, head)->perm;
    const auto b_perm = container_of(b, ACL, head)->perm;
    auto perm = READ_ONCE(*a_perm);
    if (is_delete)
        perm &= ~b_perm;
    else
        perm |= b_perm;
    WRITE_ONCE(*a_perm, perm);
    return !perm;
}

// ---------------------------------------------------------------- file.cpp

// A "file " line after its prefix: the first kind with a keyword in the
// permission token takes it; "mount" goes to sumivo_write_mount.
// 0, -EINVAL, -ENOMEM or -ENOENT.
int sumivo_write_file(struct sumivo_acl_param *param);

// Matcher of path entries (the request's permission bit and its name);
// also the execute check's.
bool sumivo_check_path_acl(struct sumivo_request_info *r, const struct sumivo_acl_info *ptr);

// The single-path check loop on a computed name: sets r's operation index
// from the permission, takes its mode again; 0, -EPERM or the supervisor's
// error (whatever the mode: the caller decides what to return).
int sumivo_path_permission(struct sumivo_request_info *r, u8 operation, const struct sumivo_path_info *filename);

// Open check in a domain (NULL: the current one) with open(2) flags: "read",
// then "append" or "write".  0 or (enforcing only) the error.
int sumivo_check_open_permission(struct sumivo_domain_info *domain, const struct path *path, const int flag);

// unlink, getattr, rmdir, truncate, symlink (target: the link's text),
// chroot, unmount.  0 or (enforcing only) the error.
int sumivo_path_perm(const u8 operation, const struct path *path, const char *target);

// create, mkdir, mkfifo, mksock, ioctl, chmod, chown, chgrp with their
// number.  0 or (enforcing only) the error.
int sumivo_path_number_perm(const u8 type, const struct path *path, unsigned long number);

// mkblock, mkchar with the mode's permission bits and the device number.
int sumivo_mkdev_perm(const u8 operation, const struct path *path, const unsigned int mode, unsigned int dev);

// link, rename, pivot_root.  0 or (enforcing only) the error.
int sumivo_path2_perm(const u8 operation, const struct path *path1, const struct path *path2);

// ---------------------------------------------------------------- mount.cpp

// The rest of a "file mount" line: device, mount point, type, flags, then
// the condition.  0, -EINVAL, -ENOMEM, -ENOENT.
int sumivo_write_mount(struct sumivo_acl_param *param);

// The sb_mount check: 0, -EPERM (enforcing), and in every mode -EINVAL
// (two propagation flags), -ENOENT (device path), -ENODEV (unknown type),
// -ENOMEM.
int sumivo_mount_permission(const char *dev_name, const struct path *path, const char *type, unsigned long flags);

// ---------------------------------------------------------------- network.cpp

// "network inet " and "network unix " lines after their prefix.
int sumivo_write_inet_network(struct sumivo_acl_param *param);
int sumivo_write_unix_network(struct sumivo_acl_param *param);

// The next token as an address range ("@" and an address group, one
// address or two joined by "-"); false when it is neither.
bool sumivo_parse_ipaddr_union(struct sumivo_acl_param *param, struct sumivo_ipaddr_union *ptr);

// An address range as policy text (one address when both ends are equal).
void sumivo_print_ip(char *buf, const unsigned int size, const struct sumivo_ipaddr_union *ptr);

// The socket checks: 0, -EPERM (enforcing), -ENOMEM, or getname's error.
int sumivo_socket_bind_permission(struct socket *sock, struct sockaddr *addr, int addr_len);
int sumivo_socket_listen_permission(struct socket *sock);
int sumivo_socket_connect_permission(struct socket *sock, struct sockaddr *addr, int addr_len);
int sumivo_socket_sendmsg_permission(struct socket *sock, struct msghdr *msg, int size);
