// Send-side control messages at level SOL_SOCKET: passed descriptors
// (SCM_RIGHTS, local sockets only) and claimed credentials
// (SCM_CREDENTIALS), parsed into the cookie a protocol consumes; and the
// receive side's delivery of passed files as new descriptors.
//
// On the send path the control buffer is a kernel copy; on the receive
// path it is the user's buffer.
#include <tovix/capability.h>
#include <tovix/cls_cgroup.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/net.h>
#include <tovix/netprio_cgroup.h>
#include <tovix/pid.h>
#include <tovix/pid_namespace.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/scm.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/uidgid.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/socket.h>

namespace {

constexpr unsigned int CMSG_HDR = sizeof(struct cmsghdr);

// The claimed credentials are true, or the sender may claim others.
int scm_check_creds(struct ucred *creds)
{
    const struct cred *cred = current_cred();
    kuid_t uid = make_kuid(cred->user_ns, creds->uid);
    kgid_t gid = make_kgid(cred->user_ns, creds->gid);
    if (!uid_valid(uid) || !gid_valid(gid))
        return -EINVAL;
    if (((int)creds->pid == task_tgid_vnr(current) ||
         ns_capable(task_active_pid_ns(current)->user_ns, CAP_SYS_ADMIN)) &&
        ((uid_eq(uid, cred->uid) || uid_eq(uid, cred->euid) || uid_eq(uid, cred->suid)) ||
         ns_capable(cred->user_ns, CAP_SETUID)) &&
        ((gid_eq(gid, cred->gid) || gid_eq(gid, cred->egid) || gid_eq(gid, cred->sgid)) ||
         ns_capable(cred->user_ns, CAP_SETGID)))
        return 0;
    return -EPERM;
}

int scm_fp_copy(struct cmsghdr *cmsg, struct scm_fp_list **fplp)
{
    int *fdp = reinterpret_cast<int *>(reinterpret_cast<unsigned char *>(cmsg) + CMSG_HDR);
    struct scm_fp_list *fpl = *fplp;
    int num = (int)((cmsg->cmsg_len - CMSG_HDR) / sizeof(int));
    if (num <= 0)
        return 0;
    if (num > SCM_MAX_FD_COUNT)
        return -EINVAL;
    if (!fpl) {
        fpl = static_cast<struct scm_fp_list *>(kmalloc(sizeof(struct scm_fp_list), GFP_KERNEL_CTX));
        if (!fpl)
            return -ENOMEM;
        *fplp = fpl;
        fpl->count = 0;
        fpl->max = SCM_MAX_FD_COUNT;
    }
    struct file **fpp = &fpl->fp[fpl->count];
    if (fpl->count + num > fpl->max)
        return -EINVAL;
    // Every descriptor is checked and referenced (path-only files too).
    for (int i = 0; i < num; i++) {
        int fd = fdp[i];
        struct file *file;
        if (fd < 0 || !(file = fget_raw((unsigned)fd)))
            return -EBADF;
        *fpp++ = file;
        fpl->count++;
    }
    return num;
}

void scm_destroy_cookie(struct scm_cookie *scm)
{
    put_pid(scm->pid);
    scm->pid = nullptr;
    __scm_destroy(scm);
}

} // namespace

extern "C" {

void __scm_destroy(struct scm_cookie *scm)
{
    struct scm_fp_list *fpl = scm->fp;
    if (fpl) {
        scm->fp = nullptr;
        for (int i = fpl->count - 1; i >= 0; i--)
            fput(fpl->fp[i]);
        kfree(fpl);
    }
}

int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *p)
{
    int err;
    auto *ctl = static_cast<unsigned char *>(msg->msg_control);
    size_t controllen = msg->msg_controllen;
    size_t off = 0;

    while (off + CMSG_HDR <= controllen) {
        auto *cmsg = reinterpret_cast<struct cmsghdr *>(ctl + off);
        err = -EINVAL;
        // Well formed: at least a header, not past the buffer's end.
        if (cmsg->cmsg_len < CMSG_HDR || cmsg->cmsg_len > controllen - off)
            goto error;
        if (cmsg->cmsg_level == SOL_SOCKET) {
            switch (cmsg->cmsg_type) {
            case SCM_RIGHTS:
                if (!sock->ops || sock->ops->family != PF_UNIX)
                    goto error;
                err = scm_fp_copy(cmsg, &p->fp);
                if (err < 0)
                    goto error;
                break;
            case SCM_CREDENTIALS: {
                struct ucred creds;
                if (cmsg->cmsg_len != cmsg_len(sizeof(struct ucred)))
                    goto error;
                memcpy(&creds, ctl + off + CMSG_HDR, sizeof(creds));
                err = scm_check_creds(&creds);
                if (err)
                    goto error;
                p->creds.pid = creds.pid;
                if (!p->pid || pid_vnr(p->pid) != (int)creds.pid) {
                    err = -ESRCH;
                    struct pid *pid = find_get_pid((int)creds.pid);
                    if (!pid)
                        goto error;
                    put_pid(p->pid);
                    p->pid = pid;
                }
                err = -EINVAL;
                kuid_t uid = make_kuid(current_user_ns(), creds.uid);
                kgid_t gid = make_kgid(current_user_ns(), creds.gid);
                if (!uid_valid(uid) || !gid_valid(gid))
                    goto error;
                p->creds.uid = uid;
                p->creds.gid = gid;
                break;
            }
            default:
                goto error;
            }
        }
        off += cmsg_align(cmsg->cmsg_len);
    }

    if (p->fp && !p->fp->count) {
        kfree(p->fp);
        p->fp = nullptr;
    }
    return 0;

error:
    scm_destroy_cookie(p);
    return err;
}

void scm_detach_fds(struct msghdr *msg, struct scm_cookie *scm)
{
    auto *cm = static_cast<unsigned char __user *>(msg->msg_control);
    int fdmax = 0;
    int fdnum = scm->fp->count;
    struct file **fp = scm->fp->fp;
    int i, err;

    if (msg->msg_controllen > CMSG_HDR)
        fdmax = (int)((msg->msg_controllen - CMSG_HDR) / sizeof(int));

    auto *cmfptr = reinterpret_cast<int __user *>(cm + CMSG_HDR);
    for (i = 0; i < fdmax && i < fdnum; i++, cmfptr++) {
        err = security_file_receive(fp[i]);
        if (err)
            break;
        err = get_unused_fd_flags((msg->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0);
        if (err < 0)
            break;
        int new_fd = err;
        err = put_user(new_fd, cmfptr);
        if (err) {
            put_unused_fd((unsigned)new_fd);
            break;
        }
        // A passed socket is tagged for its receiver's groups.
        int notsock;
        struct socket *sock = sock_from_file(fp[i], &notsock);
        if (sock && sock->sk) {
            sock_update_netprio(sock->sk);
            sock_update_classid(sock->sk);
        }
        fd_install((unsigned)new_fd, get_file(fp[i]));
    }

    if (i > 0) {
        struct cmsghdr hdr;
        hdr.cmsg_level = SOL_SOCKET;
        hdr.cmsg_type = SCM_RIGHTS;
        hdr.cmsg_len = cmsg_len((unsigned)i * sizeof(int));
        if (!copy_to_user(cm, &hdr, sizeof(hdr))) {
            size_t cmlen = cmsg_space((unsigned)i * sizeof(int));
            if (msg->msg_controllen < cmlen)
                cmlen = msg->msg_controllen;
            msg->msg_control = cm + cmlen;
            msg->msg_controllen -= cmlen;
        }
    }
    if (i < fdnum || (fdnum && fdmax <= 0))
        msg->msg_flags |= MSG_CTRUNC;

    // Files not installed are closed with the list.
    __scm_destroy(scm);
}

struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl)
{
    if (!fpl)
        return nullptr;
    size_t size = __builtin_offsetof(struct scm_fp_list, fp) + (size_t)fpl->count * sizeof(struct file *);
    auto *new_fpl = static_cast<struct scm_fp_list *>(kmemdup(fpl, size, GFP_KERNEL_CTX));
    if (new_fpl) {
        for (int i = 0; i < fpl->count; i++)
            get_file(fpl->fp[i]);
        new_fpl->max = new_fpl->count;
    }
    return new_fpl;
}

} // extern "C"
