// /proc/PID/fdinfo of listener descriptors: one line per mark.
#include "inotify/inotify.h"

#include <tovix/fs.h>
#include <tovix/printk.h>
#include <tovix/seq_file.h>

constexpr int MAX_HANDLE_WORDS = 32; // 128 bytes
constexpr int FILEID_INO32_GEN = 1;
constexpr int FILEID_INVALID = 255;

// No filesystem here supplies its own encoder: every inode takes the
// generic form, its number and generation.
static int encode_inode_fh(struct inode *inode, u32 *fh, int *max_words)
{
    if (*max_words < 2) {
        *max_words = 2;
        return FILEID_INVALID;
    }
    fh[0] = (u32)inode->i_ino;
    fh[1] = inode->i_generation;
    *max_words = 2;
    return FILEID_INO32_GEN;
}

int show_mark_fhandle(struct seq_file *m, struct inode *inode)
{
    u32 fh[MAX_HANDLE_WORDS];
    int words = MAX_HANDLE_WORDS;
    int type = encode_inode_fh(inode, fh, &words);
    int bytes = words * 4;
    if (type < 0 || type == FILEID_INVALID) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "Can't encode file handler for inotify: %d\n", type);
        }
        return 0;
    }
    int ret = seq_printf(m, "fhandle-bytes:%x fhandle-type:%x f_handle:", bytes, type);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(fh);
    for (int i = 0; !ret && i < bytes; i++)
        ret = seq_printf(m, "%02x", p[i]);
    return ret;
}

int inotify_show_fdinfo(struct seq_file *m, struct file *f)
{
    auto *group = static_cast<struct fsnotify_group *>(f->private_data);
    int ret = 0;
    mutex_lock(&group->mark_mutex);
    struct fsnotify_mark *mark;
    list_for_each_entry(mark, &group->marks_list, g_list) {
        if (!(mark->flags & (FSNOTIFY_MARK_FLAG_INODE | FSNOTIFY_MARK_FLAG_ALIVE)))
            continue;
        struct inode *inode = igrab(mark->i.inode);
        if (!inode)
            continue;
        auto *i_mark = container_of(mark, struct inotify_inode_mark, fsn_mark);
        ret = seq_printf(m, "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:%x ", i_mark->wd, inode->i_ino,
                         inode->i_sb->s_dev, mark->mask, mark->ignored_mask);
        if (!ret)
            ret = show_mark_fhandle(m, inode);
        if (!ret)
            ret = seq_puts(m, "\n");
        iput(inode);
        if (ret)
            break;
    }
    mutex_unlock(&group->mark_mutex);
    return ret;
}
