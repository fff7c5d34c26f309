// Sumivo network checks.
#include <tovix/errno.h>

#include "checks.h"

const char *const sumivo_proto_keyword[6] = {" ", "stream", "dgram", "raw", " ", "seqpacket"};
const char *const sumivo_socket_keyword[SUMIVO_MAX_NETWORK_OPERATION] = {"bind", "listen", "connect", "send"};

// SCAFFOLD
int sumivo_write_inet_network(struct sumivo_acl_param *) { return -ENOSYS; }
// SCAFFOLD
int sumivo_write_unix_network(struct sumivo_acl_param *) { return -ENOSYS; }
// SCAFFOLD
bool sumivo_parse_ipaddr_union(struct sumivo_acl_param *, struct sumivo_ipaddr_union *) { return false; }
// SCAFFOLD
void sumivo_print_ip(char *buf, const unsigned int size, const struct sumivo_ipaddr_union *)
{
    if (size)
        buf[0] = 0;
}
// SCAFFOLD
int sumivo_socket_bind_permission(struct socket *, struct sockaddr *, int) { return -ENOSYS; }
// SCAFFOLD
int sumivo_socket_listen_permission(struct socket *) { return -ENOSYS; }
// SCAFFOLD
int sumivo_socket_connect_permission(struct socket *, struct sockaddr *, int) { return -ENOSYS; }
// SCAFFOLD
int sumivo_socket_sendmsg_permission(struct socket *, struct msghdr *, int) { return -ENOSYS; }
