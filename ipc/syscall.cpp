// ipc(): the one entry of every System V call on i386.  The low 16 bits
// of `call` choose the operation, the high 16 bits the calling form.
#include <tovix/compiler.h>
#include <tovix/errno.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/ipc.h>

#include "util.h"

namespace {

// Attach addresses are rounded to this granularity (SHM_RND).
constexpr unsigned long SHMLBA = 4096;

} // namespace

extern "C" long sys_ipc(unsigned int call, int first, unsigned long second, unsigned long third,
                        void __user *ptr, long fifth)
{
    int version = (int)(call >> 16);
    call &= 0xffff;

    switch (call) {
    case SEMOP:
        return sys_semtimedop(first, static_cast<struct sembuf *>(ptr), (unsigned int)second, nullptr);
    case SEMTIMEDOP:
        return sys_semtimedop(first, static_cast<struct sembuf *>(ptr), (unsigned int)second,
                              reinterpret_cast<const struct timespec *>(fifth));
    case SEMGET:
        return sys_semget(first, (int)second, (int)third);
    case SEMCTL: {
        // The union argument comes by reference: one word at `ptr`.
        if (!ptr)
            return -EINVAL;
        unsigned long arg;
        if (get_user(arg, static_cast<unsigned long __user *>(ptr)))
            return -EFAULT;
        return sys_semctl(first, (int)second, (int)third, arg);
    }

    case MSGSND:
        return sys_msgsnd(first, ptr, second, (int)third);
    case MSGRCV:
        if (version == 0) {
            // The oldest form: buffer and type behind one pointer.
            if (!ptr)
                return -EINVAL;
            struct ipc_kludge tmp;
            if (copy_from_user(&tmp, static_cast<struct ipc_kludge __user *>(ptr), sizeof(tmp)))
                return -EFAULT;
            return sys_msgrcv(first, tmp.msgp, second, tmp.msgtyp, (int)third);
        }
        return sys_msgrcv(first, ptr, second, fifth, (int)third);
    case MSGGET:
        return sys_msgget((key_t)first, (int)second);
    case MSGCTL:
        return sys_msgctl(first, (int)second, ptr);

    case SHMAT: {
        // Version 1 was the in-kernel caller's form; user space has no use of it.
        if (version == 1)
            return -EINVAL;
        unsigned long raddr;
        long ret = do_shmat(first, static_cast<char *>(ptr), (int)second, &raddr, SHMLBA);
        if (ret)
            return ret;
        return put_user(raddr, reinterpret_cast<unsigned long __user *>(third)) ? -EFAULT : 0;
    }
    case SHMDT:
        return sys_shmdt(static_cast<char *>(ptr));
    case SHMGET:
        return sys_shmget((key_t)first, second, (int)third);
    case SHMCTL:
        return sys_shmctl(first, (int)second, ptr);

    default:
        return -ENOSYS;
    }
}
