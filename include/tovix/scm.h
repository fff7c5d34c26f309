// Control messages of the socket layer: the parsed send-side state
// (`scm_cookie`: passed files, claimed credentials, security id) handed
// to the protocol, and the receive-side writers of control records.
#pragma once

#include <tovix/net.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>

struct file;
struct pid;

// Most files one message may carry.
constexpr int SCM_MAX_FD_COUNT = 253;

struct scm_fp_list {
    short count;
    short max;
    struct file *fp[SCM_MAX_FD_COUNT];
};

struct scm_creds {
    u32 pid;
    kuid_t uid;
    kgid_t gid;
};

struct scm_cookie {
    struct pid *pid;         // counted, or none
    struct scm_fp_list *fp;  // passed files, or none
    struct scm_creds creds;  // claimed credentials
    u32 secid;               // security id
};

extern "C" {

int put_cmsg(struct msghdr *msg, int level, int type, int len, void *data);
void scm_detach_fds(struct msghdr *msg, struct scm_cookie *scm);
int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm);
void __scm_destroy(struct scm_cookie *scm);
struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl);

} // extern "C"

// Space a record with `len` data bytes takes in a control buffer, and
// the cmsg_len it carries; the arithmetic put_cmsg and its callers share.
constexpr unsigned int cmsg_align(unsigned int len) { return (len + 3u) & ~3u; }
constexpr unsigned int cmsg_space(unsigned int len) { return 12u + cmsg_align(len); }
constexpr unsigned int cmsg_len(unsigned int len) { return 12u + len; }
