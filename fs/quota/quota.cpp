// quotactl: quota administration for the filesystem mounted on a block
// device.  The device's superblock is held (its umount semaphore read)
// for the whole command; commands that change state wait for a frozen
// filesystem to thaw first.
#include <tovix/quota.h>

#include <tovix/blkdev.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/group_info.h>
#include <tovix/namei.h>
#include <tovix/security.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/user_namespace.h>

namespace {

int check_quotactl_permission(struct super_block *sb, int type, int cmd, qid_t id)
{
    switch (cmd) {
    // Reading state is open to everybody.
    case Q_GETFMT:
    case Q_SYNC:
    case Q_GETINFO:
    case Q_XGETQSTAT:
    case Q_XGETQSTATV:
    case Q_XQUOTASYNC:
        break;
    // One's own quota and that of one's groups.
    case Q_GETQUOTA:
    case Q_XGETQUOTA:
        if ((type == USRQUOTA && uid_eq(current_euid(), make_kuid(current_user_ns(), id))) ||
            (type == GRPQUOTA && in_egroup_p(make_kgid(current_user_ns(), id))))
            break;
        [[fallthrough]];
    default:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
    }
    return security_quotactl(cmd, type, (int)id, sb);
}

void quota_sync_one(struct super_block *sb, void *arg)
{
    int type = *static_cast<int *>(arg);
    if (sb->s_qcop && sb->s_qcop->quota_sync)
        sb->s_qcop->quota_sync(sb, type);
}

int quota_sync_all(int type)
{
    if (type >= MAXQUOTAS)
        return -EINVAL;
    int ret = security_quotactl(Q_SYNC, type, 0, nullptr);
    if (!ret)
        iterate_supers(quota_sync_one, &type);
    return ret;
}

int quota_quotaon(struct super_block *sb, int type, qid_t id, struct path *path)
{
    if (!sb->s_qcop->quota_on && !sb->s_qcop->quota_on_meta)
        return -ENOSYS;
    if (sb->s_qcop->quota_on_meta)
        return sb->s_qcop->quota_on_meta(sb, type, (int)id);
    if (IS_ERR(path))
        return (int)PTR_ERR(path);
    return sb->s_qcop->quota_on(sb, type, (int)id, path);
}

int quota_getfmt(struct super_block *sb, int type, void __user *addr)
{
    down_read(&sb_dqopt(sb)->dqptr_sem);
    if (!sb_has_quota_active(sb, type)) {
        up_read(&sb_dqopt(sb)->dqptr_sem);
        return -ESRCH;
    }
    u32 fmt = (u32)sb_dqinfo(sb, type)->dqi_format->qf_fmt_id;
    up_read(&sb_dqopt(sb)->dqptr_sem);
    return copy_to_user(addr, &fmt, sizeof(fmt)) ? -EFAULT : 0;
}

int quota_getinfo(struct super_block *sb, int type, void __user *addr)
{
    if (!sb->s_qcop->get_info)
        return -ENOSYS;
    struct if_dqinfo info;
    memset(&info, 0, sizeof(info));
    int ret = sb->s_qcop->get_info(sb, type, &info);
    if (!ret && copy_to_user(addr, &info, sizeof(info)))
        return -EFAULT;
    return ret;
}

int quota_setinfo(struct super_block *sb, int type, void __user *addr)
{
    struct if_dqinfo info;
    if (copy_from_user(&info, addr, sizeof(info)))
        return -EFAULT;
    if (!sb->s_qcop->set_info)
        return -ENOSYS;
    return sb->s_qcop->set_info(sb, type, &info);
}

// The common-form record of id (mapped through the caller's namespace).
int get_common(struct super_block *sb, int type, qid_t id, struct fs_disk_quota *fdq)
{
    if (!sb->s_qcop->get_dqblk)
        return -ENOSYS;
    struct kqid qid = make_kqid(current_user_ns(), type, id);
    if (!qid_valid(qid))
        return -EINVAL;
    return sb->s_qcop->get_dqblk(sb, qid, fdq);
}

int set_common(struct super_block *sb, int type, qid_t id, struct fs_disk_quota *fdq)
{
    if (!sb->s_qcop->set_dqblk)
        return -ENOSYS;
    struct kqid qid = make_kqid(current_user_ns(), type, id);
    if (!qid_valid(qid))
        return -EINVAL;
    return sb->s_qcop->set_dqblk(sb, qid, fdq);
}

int quota_getquota(struct super_block *sb, int type, qid_t id, void __user *addr)
{
    struct fs_disk_quota fdq;
    int ret = get_common(sb, type, id, &fdq);
    if (ret)
        return ret;
    struct if_dqblk idq;
    memset(&idq, 0, sizeof(idq));
    copy_to_if_dqblk(&idq, &fdq);
    return copy_to_user(addr, &idq, sizeof(idq)) ? -EFAULT : 0;
}

int quota_setquota(struct super_block *sb, int type, qid_t id, void __user *addr)
{
    struct if_dqblk idq;
    if (copy_from_user(&idq, addr, sizeof(idq)))
        return -EFAULT;
    struct fs_disk_quota fdq;
    memset(&fdq, 0, sizeof(fdq));
    copy_from_if_dqblk(&fdq, &idq);
    return set_common(sb, type, id, &fdq);
}

int quota_setxstate(struct super_block *sb, int cmd, void __user *addr)
{
    u32 flags;
    if (copy_from_user(&flags, addr, sizeof(flags)))
        return -EFAULT;
    if (!sb->s_qcop->set_xstate)
        return -ENOSYS;
    return sb->s_qcop->set_xstate(sb, flags, cmd);
}

int quota_getxstate(struct super_block *sb, void __user *addr)
{
    if (!sb->s_qcop->get_xstate)
        return -ENOSYS;
    // Its padding (bytes 1 and 5 to 7) would otherwise carry our stack.
    struct fs_quota_stat fqs;
    memset(&fqs, 0, sizeof(fqs));
    int ret = sb->s_qcop->get_xstate(sb, &fqs);
    if (!ret && copy_to_user(addr, &fqs, sizeof(fqs)))
        return -EFAULT;
    return ret;
}

int quota_getxstatev(struct super_block *sb, void __user *addr)
{
    struct fs_quota_statv fqs;
    memset(&fqs, 0, sizeof(fqs));
    if (copy_from_user(&fqs, addr, 1))
        return -EFAULT;
    if (fqs.qs_version != FS_QSTATV_VERSION1)
        return -EINVAL;
    if (!sb->s_qcop->get_xstatev)
        return -ENOSYS;
    int ret = sb->s_qcop->get_xstatev(sb, &fqs);
    if (!ret && copy_to_user(addr, &fqs, sizeof(fqs)))
        return -EFAULT;
    return ret;
}

int quota_setxquota(struct super_block *sb, int type, qid_t id, void __user *addr)
{
    struct fs_disk_quota fdq;
    if (copy_from_user(&fdq, addr, sizeof(fdq)))
        return -EFAULT;
    return set_common(sb, type, id, &fdq);
}

int quota_getxquota(struct super_block *sb, int type, qid_t id, void __user *addr)
{
    struct fs_disk_quota fdq;
    int ret = get_common(sb, type, id, &fdq);
    if (!ret && copy_to_user(addr, &fdq, sizeof(fdq)))
        return -EFAULT;
    return ret;
}

int quota_rmxquota(struct super_block *sb, void __user *addr)
{
    u32 flags;
    if (copy_from_user(&flags, addr, sizeof(flags)))
        return -EFAULT;
    if (!sb->s_qcop->rm_xquota)
        return -ENOSYS;
    return sb->s_qcop->rm_xquota(sb, flags);
}

int do_quotactl(struct super_block *sb, int type, int cmd, qid_t id, void __user *addr, struct path *path)
{
    if (type >= (XQM_COMMAND(cmd) ? 3 : MAXQUOTAS))
        return -EINVAL;
    if (!sb->s_qcop)
        return -ENOSYS;
    int ret = check_quotactl_permission(sb, type, cmd, id);
    if (ret < 0)
        return ret;

    switch (cmd) {
    case Q_QUOTAON:
        return quota_quotaon(sb, type, id, path);
    case Q_QUOTAOFF:
        if (!sb->s_qcop->quota_off)
            return -ENOSYS;
        return sb->s_qcop->quota_off(sb, type);
    case Q_GETFMT:
        return quota_getfmt(sb, type, addr);
    case Q_GETINFO:
        return quota_getinfo(sb, type, addr);
    case Q_SETINFO:
        return quota_setinfo(sb, type, addr);
    case Q_GETQUOTA:
        return quota_getquota(sb, type, id, addr);
    case Q_SETQUOTA:
        return quota_setquota(sb, type, id, addr);
    case Q_SYNC:
        if (!sb->s_qcop->quota_sync)
            return -ENOSYS;
        return sb->s_qcop->quota_sync(sb, type);
    case Q_XQUOTAON:
    case Q_XQUOTAOFF:
        return quota_setxstate(sb, cmd, addr);
    case Q_XQUOTARM:
        return quota_rmxquota(sb, addr);
    case Q_XGETQSTAT:
        return quota_getxstate(sb, addr);
    case Q_XGETQSTATV:
        return quota_getxstatev(sb, addr);
    case Q_XSETQLIM:
        return quota_setxquota(sb, type, id, addr);
    case Q_XGETQUOTA:
        return quota_getxquota(sb, type, id, addr);
    case Q_XQUOTASYNC:
        return (sb->s_flags & MOUNT_RDONLY) ? -EROFS : 0;
    default:
        return -EINVAL;
    }
}

// Commands that read state need no thawed filesystem.
bool quotactl_cmd_write(int cmd)
{
    switch (cmd) {
    case Q_GETFMT:
    case Q_GETINFO:
    case Q_SYNC:
    case Q_XGETQSTAT:
    case Q_XGETQSTATV:
    case Q_XGETQUOTA:
    case Q_XQUOTASYNC:
        return false;
    }
    return true;
}

// The superblock on the named block device, held for reading.
struct super_block *quotactl_block(const char __user *special, int cmd)
{
    struct filename *tmp = getname(special);
    if (IS_ERR(tmp))
        return static_cast<struct super_block *>(ERR_PTR(PTR_ERR(tmp)));
    struct block_device *bdev = lookup_bdev(tmp->name);
    putname(tmp);
    if (IS_ERR(bdev))
        return static_cast<struct super_block *>(ERR_PTR(PTR_ERR(bdev)));
    struct super_block *sb = quotactl_cmd_write(cmd) ? get_super_thawed(bdev) : get_super(bdev);
    bdput(bdev);
    if (!sb)
        return static_cast<struct super_block *>(ERR_PTR(-ENODEV));
    return sb;
}

} // namespace

extern "C" long sys_quotactl(unsigned int cmd, const char __user *special, qid_t id, void __user *addr)
{
    unsigned int cmds = cmd >> SUBCMDSHIFT;
    int type = (int)(cmd & SUBCMDMASK);

    // Without a device only a sync of everything makes sense.
    if (!special) {
        if (cmds == Q_SYNC)
            return quota_sync_all(type);
        return -ENODEV;
    }

    // The file to turn quota on is looked up before the superblock is
    // held; its error counts only if the file is needed.
    struct path path, *pathp = nullptr;
    if (cmds == Q_QUOTAON) {
        int ret = user_path_at(AT_FDCWD, static_cast<const char __user *>(addr), LK_FOLLOW | LK_AUTOMOUNT, &path);
        if (ret)
            pathp = static_cast<struct path *>(ERR_PTR(ret));
        else
            pathp = &path;
    }

    long ret;
    struct super_block *sb = quotactl_block(special, (int)cmds);
    if (IS_ERR(sb)) {
        ret = PTR_ERR(sb);
    } else {
        ret = do_quotactl(sb, type, (int)cmds, id, addr, pathp);
        drop_super(sb);
    }
    if (pathp && !IS_ERR(pathp))
        path_put(pathp);
    return ret;
}
