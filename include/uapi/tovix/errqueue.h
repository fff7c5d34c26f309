// Extended error records read from a socket's error queue (recvmsg with
// MSG_ERRQUEUE).  Shared with user space.
#pragma once

struct sock_extended_err {
    unsigned int ee_errno;
    unsigned char ee_origin;
    unsigned char ee_type;
    unsigned char ee_code;
    unsigned char ee_pad;
    unsigned int ee_info;
    unsigned int ee_data;
};

#define SO_EE_ORIGIN_NONE 0
#define SO_EE_ORIGIN_LOCAL 1
#define SO_EE_ORIGIN_ICMP 2
#define SO_EE_ORIGIN_ICMP6 3
#define SO_EE_ORIGIN_TIMESTAMPING 4

static_assert(sizeof(struct sock_extended_err) == 16);
