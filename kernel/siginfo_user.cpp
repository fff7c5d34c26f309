// The copy of a signal record into user memory, class by class.
//
// A kernel-made record fills only the union member its class names; the
// rest of the kernel's 128 bytes may hold whatever the sender left there
// (a timer's private word, for one), so only the named fields go out, one
// checked store each.  Portable: the host tests run it against buffers
// with a faulting hole.
#include <tovix/errno.h>
#include <tovix/siginfo_user.h>
#include <tovix/uaccess.h>

namespace {

u32 word_at(const struct siginfo *from, unsigned int off)
{
    u32 v;
    __builtin_memcpy(&v, reinterpret_cast<const unsigned char *>(from) + off, sizeof(v));
    return v;
}

} // namespace

extern "C" {

int copy_siginfo_to_user(struct siginfo __user *to, const struct siginfo *from)
{
    if (!access_ok(to, SIGINFO_BYTES))
        return -EFAULT;
    int code = (int)word_at(from, 8);
    if (code < 0)
        return __copy_to_user(to, from, SIGINFO_BYTES) ? -EFAULT : 0;

    unsigned char __user *base = reinterpret_cast<unsigned char __user *>(to);
    auto put = [&](unsigned int off) { return __put_user(word_at(from, off), (u32 __user *)(base + off)); };

    int err = put(0) | put(4);
    // The class stays in the kernel: user space sees the low half.
    err |= __put_user((u32)(s32)(s16)code, (u32 __user *)(base + 8));
    switch (code & ~0xffff) {
    case SICLASS_TIMER: // the private word at 24 is the kernel's own
        err |= put(12) | put(16) | put(20);
        break;
    case SICLASS_POLL:
        err |= put(12) | put(16);
        break;
    case SICLASS_FAULT:
        err |= put(12);
        // Machine-check bus errors say how much of the address is valid.
        if ((code & 0xffff) == 4 || (code & 0xffff) == 5) {
            u16 lsb;
            __builtin_memcpy(&lsb, reinterpret_cast<const unsigned char *>(from) + 16, sizeof(lsb));
            err |= __put_user(lsb, (u16 __user *)(base + 16));
        }
        break;
    case SICLASS_CHLD:
        err |= put(12) | put(16) | put(20) | put(24) | put(28);
        break;
    case SICLASS_RT:
    case SICLASS_MESGQ:
    case SICLASS_SYS:
        err |= put(12) | put(16) | put(20);
        break;
    default: // kill, and a class nobody knows: the sender
        err |= put(12) | put(16);
        break;
    }
    return err ? -EFAULT : 0;
}

} // extern "C"
