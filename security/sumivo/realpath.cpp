// Sumivo's names of objects: a VFS path, a socket, a pseudo file or a
// string turned into one word of the policy encoding.
//
// A name that cannot be built fails only the check or the exec that
// asked for it: the buffer doubles from 4096 bytes up to the largest
// buffer the allocator gives and no further, and running out (of memory
// or of that limit) reports "sumivo_realpath_from_path" and returns NULL,
// which the callers turn into -ENOMEM.  Nothing here stops the kernel.
#include "util.h"

#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/kdev_t.h>
#include <tovix/kstrtox.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/namei.h>
#include <tovix/net.h>
#include <tovix/pid.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

constexpr unsigned long SOCKFS_MAGIC = 0x534F434B;
constexpr unsigned long PROC_SUPER_MAGIC = 0x9fa0;

// d_absolute_path and dentry_path_raw want this much room at least.
constexpr int MIN_NAME_BUFFER = 256;

bool encodes_as_itself(unsigned char c) { return c > ' ' && c < 127 && c != '\\'; }

// Puts "prefix" in front of the name at pos inside [buffer, ...):
// -ENOMEM when it does not fit.
char *prepend_prefix(char *buffer, char *pos, const char *prefix)
{
    const size_t len = strlen(prefix);
    if ((size_t)(pos - buffer) < len)
        return static_cast<char *>(ERR_PTR(-ENOMEM));
    pos -= len;
    memcpy(pos, prefix, len);
    return pos;
}

// Whether the file system can rename: names of one that cannot are
// never given from a root.
bool root_can_rename(const struct super_block *sb)
{
    const struct inode *root = d_inode(sb->s_root);
    return root && root->i_op && root->i_op->rename;
}

// A name built one byte short of the buffer's end (pos, from one of the
// path builders) gets a '/' there when it names a directory other than
// the top: its terminator turns into the slash in place.
char *end_directory_with_slash(char *pos, const struct dentry *dentry, char *const buffer,
                               const int buflen)
{
    if (!IS_ERR(pos) && *pos == '/' && pos[1]) {
        const struct inode *inode = d_backing_inode(dentry);
        if (inode && S_ISDIR(inode->i_mode)) {
            buffer[buflen - 2] = '/';
            buffer[buflen - 1] = '\0';
        }
    }
    return pos;
}

// The local name: the path inside the file system, prefixed so that names
// of different file systems never meet.
char *sumivo_get_local_path(struct dentry *dentry, char *const buffer, const int buflen)
{
    struct super_block *sb = dentry->d_sb;
    if (buflen < MIN_NAME_BUFFER)
        return static_cast<char *>(ERR_PTR(-ENOMEM));
    char *pos = end_directory_with_slash(dentry_path_raw(dentry, buffer, buflen - 1), dentry, buffer, buflen);
    if (IS_ERR(pos))
        return pos;
    if (sb->s_magic == PROC_SUPER_MAGIC && *pos == '/') {
        // "/<own thread group id>/..." reads "/self/...", so that one
        // rule names the calling process's own files.
        char *ep;
        const unsigned long pid = simple_strtoul(pos + 1, &ep, 10);
        auto *ns = static_cast<struct pid_namespace *>(sb->s_fs_info);
        if (ep != pos + 1 && *ep == '/' && pid &&
            pid == (unsigned long)task_tgid_nr_ns(current, ns)) {
            if (ep - buffer < 5)
                return static_cast<char *>(ERR_PTR(-ENOMEM));
            pos = ep - 5;
            memcpy(pos, "/self", 5);
        }
    } else if (MAJOR(sb->s_dev) && root_can_rename(sb)) {
        // A file system on a device that can rename: the device.
        char name[64];
        snprintf(name, sizeof(name), "dev(%u,%u):", MAJOR(sb->s_dev), MINOR(sb->s_dev));
        return prepend_prefix(buffer, pos, name);
    }
    // Proc, pseudo and virtual file systems: the type's name.
    pos = prepend_prefix(buffer, pos, ":");
    if (IS_ERR(pos))
        return pos;
    return prepend_prefix(buffer, pos, sb->s_type->name);
}

// The absolute name from the root of the mount tree; a directory other
// than the root ends in '/'.
char *sumivo_get_absolute_path(const struct path *path, char *const buffer, const int buflen)
{
    if (buflen < MIN_NAME_BUFFER)
        return static_cast<char *>(ERR_PTR(-ENOMEM));
    return end_directory_with_slash(d_absolute_path(path, buffer, buflen - 1), path->dentry, buffer, buflen);
}

char *sumivo_get_socket_name(const struct path *path, char *const buffer, const int buflen)
{
    struct inode *inode = d_inode(path->dentry);
    struct socket *sock = inode ? SOCKET_I(inode) : nullptr;
    struct sock *sk = sock ? sock->sk : nullptr;
    if (sk)
        snprintf(buffer, buflen, "socket:[family=%u:type=%u:protocol=%u]", (unsigned int)sk->sk_family,
                 (unsigned int)sk->sk_type, (unsigned int)sk->sk_protocol);
    else
        snprintf(buffer, buflen, "socket:[unknown]");
    return buffer;
}

// One attempt at a name in a buffer of buf_len bytes; an error pointer
// when the buffer is too small.
char *build_name(const struct path *path, char *buf, int buf_len)
{
    struct dentry *dentry = path->dentry;
    struct inode *inode = d_inode(dentry);
    // The last byte stays a terminator whatever the builders leave.
    buf[buf_len - 1] = '\0';
    buf_len--;
    if (inode && inode->i_sb && inode->i_sb->s_magic == SOCKFS_MAGIC)
        return sumivo_get_socket_name(path, buf, buf_len);
    if (dentry->d_op && dentry->d_op->d_dname)
        return dentry->d_op->d_dname(dentry, buf, buf_len);
    if (!path->mnt || !root_can_rename(dentry->d_sb))
        return sumivo_get_local_path(dentry, buf, buf_len);
    char *pos = sumivo_get_absolute_path(path, buf, buf_len);
    // Not reachable from any root: the name inside its file system.
    if (pos == ERR_PTR(-EINVAL))
        pos = sumivo_get_local_path(dentry, buf, buf_len);
    return pos;
}

} // namespace

char *sumivo_encode2(const char *str, int str_len)
{
    if (!str)
        return nullptr;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(str);
    const int n = str_len > 0 ? str_len : 0;
    size_t len = 0;
    for (int i = 0; i < n; i++) {
        if (p[i] == '\\')
            len += 2;
        else if (encodes_as_itself(p[i]))
            len += 1;
        else
            len += 4;
    }
    // Ten spare bytes: sumivo_add_slash appends in place.
    char *buf = static_cast<char *>(kzalloc(len + 1 + 10, GFP_NOFS_CTX));
    if (!buf)
        return nullptr;
    char *cp = buf;
    for (int i = 0; i < n; i++) {
        const unsigned char c = p[i];
        if (c == '\\') {
            *cp++ = '\\';
            *cp++ = '\\';
        } else if (encodes_as_itself(c)) {
            *cp++ = (char)c;
        } else {
            *cp++ = '\\';
            *cp++ = (char)((c >> 6) + '0');
            *cp++ = (char)(((c >> 3) & 7) + '0');
            *cp++ = (char)((c & 7) + '0');
        }
    }
    return buf;
}

char *sumivo_encode(const char *str) { return str ? sumivo_encode2(str, (int)strlen(str)) : nullptr; }

char *sumivo_realpath_from_path(const struct path *path)
{
    if (!path->dentry)
        return nullptr;
    char *name = nullptr;
    for (size_t buf_len = PAGE_SIZE; buf_len <= KMALLOC_MAX_SIZE; buf_len <<= 1) {
        char *buf = static_cast<char *>(kmalloc(buf_len, buf_len > PAGE_SIZE ? GFP_NOFS_CTX | GFP_QUIET : GFP_NOFS_CTX));
        if (!buf)
            break;
        char *pos = build_name(path, buf, (int)buf_len);
        if (!IS_ERR(pos))
            name = sumivo_encode(pos);
        kfree(buf);
        if (!IS_ERR(pos))
            break;
    }
    if (!name)
        sumivo_warn_oom("sumivo_realpath_from_path", false);
    return name;
}

char *sumivo_realpath_nofollow(const char *pathname)
{
    struct path path;
    if (!pathname || kern_path(pathname, 0, &path))
        return nullptr;
    char *buf = sumivo_realpath_from_path(&path);
    path_put(&path);
    return buf;
}

bool sumivo_get_realpath(struct sumivo_path_info *buf, const struct path *path)
{
    buf->name = sumivo_realpath_from_path(path);
    if (buf->name) {
        sumivo_fill_path_info(buf);
        return true;
    }
    return false;
}

void sumivo_add_slash(struct sumivo_path_info *buf)
{
    if (buf->is_dir)
        return;
    // The name came from sumivo_encode2, which leaves room for this.
    strcat(const_cast<char *>(buf->name), "/");
    sumivo_fill_path_info(buf);
}

char *sumivo_get_exe(void)
{
    struct mm_struct *mm = current->mm;
    if (!mm)
        return nullptr;
    struct file *exe_file = get_mm_exe_file(mm);
    if (!exe_file)
        return nullptr;
    char *cp = sumivo_realpath_from_path(&exe_file->f_path);
    fput(exe_file);
    return cp;
}

