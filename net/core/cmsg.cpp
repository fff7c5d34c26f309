// The writer of receive-side control records: one cmsghdr and its data
// appended to the user's control buffer, cut to what remains.  Plain
// arithmetic over the message and two user copies, built into the host
// tests as well.
#include <tovix/errno.h>
#include <tovix/scm.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/socket.h>

static_assert(sizeof(struct cmsghdr) == 12, "control records have an i386 header in every build");

extern "C" {

int put_cmsg(struct msghdr *msg, int level, int type, int len, void *data)
{
    auto *cm = static_cast<unsigned char __user *>(msg->msg_control);
    struct cmsghdr cmhdr;
    size_t cmlen = cmsg_len((unsigned)len);

    if (cm == nullptr || msg->msg_controllen < sizeof(struct cmsghdr)) {
        msg->msg_flags |= MSG_CTRUNC;
        return 0; // the receive still succeeds
    }
    if (msg->msg_controllen < cmlen) {
        msg->msg_flags |= MSG_CTRUNC;
        cmlen = msg->msg_controllen;
    }
    cmhdr.cmsg_level = level;
    cmhdr.cmsg_type = type;
    cmhdr.cmsg_len = (unsigned int)cmlen;

    if (copy_to_user(cm, &cmhdr, sizeof(cmhdr)))
        return -EFAULT;
    if (copy_to_user(cm + sizeof(cmhdr), data, cmlen - sizeof(cmhdr)))
        return -EFAULT;
    // The next record starts aligned, but never past the buffer's end.
    cmlen = cmsg_space((unsigned)len);
    if (msg->msg_controllen < cmlen)
        cmlen = msg->msg_controllen;
    msg->msg_control = cm + cmlen;
    msg->msg_controllen -= cmlen;
    return 0;
}

} // extern "C"
