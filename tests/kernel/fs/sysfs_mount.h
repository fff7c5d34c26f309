// A private sysfs mount through which a kernel suite reads and writes
// sysfs files as user space does.
#pragma once

#include <tovix/err.h>
#include <tovix/fs.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/string.h>

#include "fs_fixture.h"

struct sysfs_mount {
    struct vfsmount *mnt = nullptr;
    sysfs_mount()
    {
        struct file_system_type *type = get_fs_type("sysfs");
        if (type) {
            mnt = kern_mount(type);
            put_filesystem(type);
            if (IS_ERR(mnt))
                mnt = nullptr;
        }
    }
    ~sysfs_mount()
    {
        if (mnt)
            kern_unmount(mnt);
    }
    // The file's text (NUL-ended) and its mode, or the lookup's, open's
    // or read's error.
    ssize_t read(const char *name, char *buf, size_t size, umode_t *mode = nullptr)
    {
        struct path path;
        int err = vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &path);
        if (err)
            return err;
        if (mode)
            *mode = path.dentry->d_inode->i_mode & 07777;
        struct fs_fixture f = {mnt, mnt->mnt_root, mnt->mnt_sb};
        struct file *file = fsfix_open(&f, path.dentry, O_RDONLY);
        path_put(&path);
        if (IS_ERR(file))
            return PTR_ERR(file);
        ssize_t n = fsfix_read_all(file, buf, size - 1, 4096);
        fsfix_close(file);
        buf[n > 0 ? n : 0] = 0;
        return n;
    }
    // One write of the whole text at position 0: its count or error.
    ssize_t write(const char *name, const char *text)
    {
        struct path path;
        int err = vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &path);
        if (err)
            return err;
        struct fs_fixture f = {mnt, mnt->mnt_root, mnt->mnt_sb};
        struct file *file = fsfix_open(&f, path.dentry, O_WRONLY);
        path_put(&path);
        if (IS_ERR(file))
            return PTR_ERR(file);
        loff_t pos = 0;
        ssize_t n = fsfix_write(file, text, strlen(text), &pos);
        fsfix_close(file);
        return n;
    }
    bool exists(const char *name)
    {
        struct path path;
        if (vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &path))
            return false;
        path_put(&path);
        return true;
    }
};
