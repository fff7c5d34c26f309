// Filling rootfs from cpio archives at start-up: first the archive linked
// into the image, then the one the boot loader left in memory.  Archives
// are in the "newc" format, may be compressed and may follow each other,
// separated by NUL bytes.  Every object is made through the kernel's own
// system-call entry points, in the init thread, relative to its current
// directory (the root of rootfs).
//
// The state machine below takes its input in pieces of any size: a
// decompressor hands it whatever it has produced, so a header, a name or a
// body may be split anywhere.  What does not arrive whole in one piece is
// collected into a buffer first.  The first error stops the unpack; what was
// made before it stays.  An archive that ends inside a member is an error
// too ("truncated archive"), and the file it was writing is removed rather
// than left behind half written and still open.
//
// Nothing here outlives start-up: it all lies in the init sections.
#include <tovix/elevator.h>
#include <tovix/decompress/generic.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/initrd.h>
#include <tovix/kernel.h>
#include <tovix/list.h>
#include <tovix/namei.h>
#include <tovix/not_built.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/microcode.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>

extern "C" {
// The built-in archive and its length, in the init data
// (usr/initramfs_data.S.in).
extern char __initramfs_start[];
extern unsigned long __initramfs_size;
}

namespace {

constexpr unsigned long kPathMax = 4096;
constexpr unsigned long kHeaderLen = 110;

// A name of size n (with its NUL) and the header before it end on a 4-byte
// boundary: the name takes this many bytes.
constexpr unsigned long N_ALIGN(unsigned long n) { return ((n + 1) & ~3ul) + 2; }

enum unpack_state { Start, Collect, GotHeader, SkipIt, GotName, CopyFile, GotSymlink, Reset };

// ---- the unpacker's state (one unpack at a time)

__initdata const char *message;
__initdata char msg_buf[64];

__initdata unpack_state state, next_state;
__initdata char *victim;
__initdata unsigned long count;
__initdata loff_t this_header, next_header;

__initdata char *collect;
__initdata unsigned long remains;
__initdata char *collected;
__initdata char *header_buf, *symlink_buf, *name_buf;

// The member being handled.
__initdata unsigned long ino, major, minor, nlink;
__initdata umode_t mode;
__initdata unsigned long body_len, name_len;
__initdata uid_t uid;
__initdata gid_t gid;
__initdata unsigned int rdev;
__initdata time_t mtime;

// The regular file being written (-1: none) and its name.
__initdata int wfd = -1;
__initdata char *vcollected;

// Members that share an inode: the first name seen of each, until the
// archive's trailer.
struct hash {
    unsigned long ino, minor, major;
    umode_t mode;
    struct hash *next;
    char name[N_ALIGN(kPathMax)];
};
constexpr unsigned int kHashSize = 32;
__initdata struct hash *head[kHashSize];

// Directories whose times are set once the whole archive is in: members
// created inside them would change their modification time.
struct dir_entry {
    struct list_head list;
    char *name;
    time_t mtime;
};
__initdata LIST_HEAD(dir_list);

__init void error(const char *x)
{
    if (!message)
        message = x;
}

// A decompressor's own account of a failure: its nonzero result records
// the unpack's error ("decompressor failed"), this only explains it.
__init void decompress_error(const char *x)
{
    printk(KERN_DEBUG "initramfs: decompressor: %s\n", x);
}

// ---- objects in rootfs

__init long do_utime(const char *filename, time_t t)
{
    struct timespec times[2] = {{t, 0}, {t, 0}};
    return do_utimes(AT_FDCWD, filename, times, AT_SYMLINK_NOFOLLOW);
}

__init void dir_add(const char *name, time_t t)
{
    auto *de = static_cast<dir_entry *>(kmalloc(sizeof(dir_entry), GFP_KERNEL_CTX));
    if (!de)
        panic("can't allocate dir_entry buffer");
    de->name = kstrdup(name, GFP_KERNEL_CTX);
    if (!de->name)
        panic("can't allocate dir_entry buffer");
    de->mtime = t;
    list_add(&de->list, &dir_list);
}

// Newest first: a directory inside another is done before its parent.
__init void dir_utime()
{
    while (!list_empty(&dir_list)) {
        auto *de = list_entry(dir_list.next, dir_entry, list);
        list_del(&de->list);
        do_utime(de->name, de->mtime);
        kfree(de->name);
        kfree(de);
    }
}

__init unsigned int hash_bucket(unsigned long i, unsigned long mi, unsigned long ma)
{
    unsigned long h = i + mi + (ma << 3);
    return (unsigned int)((h + (h >> 5)) & (kHashSize - 1));
}

// The name an earlier member of this inode was given, or null when this
// is the first (then remembered under its identity).
__init char *find_link(const char *name)
{
    struct hash **p = &head[hash_bucket(ino, minor, major)];
    for (; *p; p = &(*p)->next) {
        struct hash *q = *p;
        if (q->ino == ino && q->minor == minor && q->major == major && ((q->mode ^ mode) & S_IFMT) == 0)
            return q->name;
    }
    auto *q = static_cast<struct hash *>(kmalloc(sizeof(struct hash), GFP_KERNEL_CTX));
    if (!q)
        panic("can't allocate link hash entry");
    q->ino = ino;
    q->minor = minor;
    q->major = major;
    q->mode = mode;
    q->next = nullptr;
    strcpy(q->name, name);
    *p = q;
    return nullptr;
}

__init void free_hash()
{
    for (unsigned int i = 0; i < kHashSize; i++) {
        while (head[i]) {
            struct hash *q = head[i];
            head[i] = q->next;
            kfree(q);
        }
    }
}

// For a member with several links: 1 when this name became a hard link to
// an earlier one, -1 when that link failed, 0 when it is the first name.
__init int maybe_link()
{
    if (nlink >= 2) {
        char *old = find_link(collected);
        if (old)
            return sys_link(old, collected) < 0 ? -1 : 1;
    }
    return 0;
}

// An object already at path whose type differs from fmode's goes first
// (fmode 0 differs from every type).
__init void clean_path(const char *path, umode_t fmode)
{
    struct path p;
    if (kern_path(path, 0, &p))
        return;
    const umode_t old = p.dentry->d_inode->i_mode;
    path_put(&p);
    if ((old ^ fmode) & S_IFMT) {
        if (S_ISDIR(old))
            sys_rmdir(path);
        else
            sys_unlink(path);
    }
}

// ---- input

__init void eat(unsigned long n)
{
    victim += n;
    this_header += n;
    count -= n;
}

// The next size bytes, straight from the input when they are all there,
// else gathered in buf; then state next.
__init void read_into(char *buf, unsigned long size, unpack_state next)
{
    if (count >= size) {
        collected = victim;
        eat(size);
        state = next;
    } else {
        collect = collected = buf;
        remains = size;
        next_state = next;
        state = Collect;
    }
}

__init unsigned long hex8(const char *s)
{
    unsigned long v = 0;
    for (int i = 0; i < 8; i++) {
        const char c = s[i];
        unsigned int d;
        if (c >= '0' && c <= '9')
            d = (unsigned int)(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = (unsigned int)(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = (unsigned int)(c - 'A' + 10);
        else
            break;
        v = (v << 4) | d;
    }
    return v;
}

__init void parse_header(const char *s)
{
    unsigned long parsed[12];
    for (int i = 0; i < 12; i++)
        parsed[i] = hex8(s + 6 + i * 8);
    ino = parsed[0];
    mode = (umode_t)parsed[1];
    uid = (uid_t)parsed[2];
    gid = (gid_t)parsed[3];
    nlink = parsed[4];
    mtime = (time_t)parsed[5];
    body_len = parsed[6];
    major = parsed[7];
    minor = parsed[8];
    rdev = (unsigned int)((parsed[10] & 0xff) | (parsed[9] << 8) | ((parsed[10] & ~0xfful) << 12));
    name_len = parsed[11];
}

// ---- the states: each returns 0 to go on, nonzero when it needs more input

__init int do_start()
{
    read_into(header_buf, kHeaderLen, GotHeader);
    return 0;
}

__init int do_collect()
{
    const unsigned long n = remains < count ? remains : count;
    memcpy(collect, victim, n);
    eat(n);
    collect += n;
    remains -= n;
    if (remains)
        return 1;
    state = next_state;
    return 0;
}

__init int do_header()
{
    if (memcmp(collected, "070707", 6) == 0) {
        error("incorrect cpio method used: use -H newc option");
        return 1;
    }
    if (memcmp(collected, "070701", 6) != 0) {
        error("no cpio magic");
        return 1;
    }
    parse_header(collected);
    next_header = (this_header + (loff_t)N_ALIGN(name_len) + (loff_t)body_len + 3) & ~(loff_t)3;
    state = SkipIt;
    // Whatever is skipped, the next member follows.
    next_state = Reset;
    if (name_len == 0 || name_len > kPathMax)
        return 0;
    if (S_ISLNK(mode)) {
        if (body_len > kPathMax)
            return 0;
        collect = collected = symlink_buf;
        remains = N_ALIGN(name_len) + body_len;
        next_state = GotSymlink;
        state = Collect;
        return 0;
    }
    if (S_ISREG(mode) || !body_len)
        read_into(name_buf, N_ALIGN(name_len), GotName);
    return 0;
}

__init int do_skip()
{
    if (this_header + (loff_t)count < next_header) {
        eat(count);
        return 1;
    }
    eat((unsigned long)(next_header - this_header));
    state = next_state;
    return 0;
}

__init int do_reset()
{
    while (count && *victim == '\0')
        eat(1);
    if (count && (this_header & 3))
        error("broken padding");
    return 1;
}

// The name is used as a C string: it must end where its size says.
__init bool name_is_terminated()
{
    if (collected[name_len - 1] == '\0')
        return true;
    error("broken name");
    return false;
}

__init int do_name()
{
    state = SkipIt;
    next_state = Reset;
    if (!name_is_terminated())
        return 1;
    if (strcmp(collected, "TRAILER!!!") == 0) {
        free_hash();
        return 0;
    }
    clean_path(collected, mode);
    if (S_ISREG(mode)) {
        const int ml = maybe_link();
        if (ml >= 0) {
            int openflags = O_WRONLY | O_CREAT;
            if (ml != 1)
                openflags |= O_TRUNC;
            const long fd = sys_open(collected, openflags, mode);
            if (fd >= 0) {
                wfd = (int)fd;
                sys_fchown((unsigned int)wfd, uid, gid);
                sys_fchmod((unsigned int)wfd, mode);
                if (body_len)
                    sys_ftruncate((unsigned int)wfd, body_len);
                vcollected = kstrdup(collected, GFP_KERNEL_CTX);
                state = CopyFile;
            }
        }
    } else if (S_ISDIR(mode)) {
        sys_mkdir(collected, mode);
        sys_chown(collected, uid, gid);
        sys_chmod(collected, mode);
        dir_add(collected, mtime);
    } else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
        if (maybe_link() == 0) {
            sys_mknod(collected, mode, rdev);
            sys_chown(collected, uid, gid);
            sys_chmod(collected, mode);
            do_utime(collected, mtime);
        }
    }
    return 0;
}

__init void close_wfd()
{
    sys_close((unsigned int)wfd);
    wfd = -1;
}

__init int do_copy()
{
    if (count >= body_len) {
        sys_write((unsigned int)wfd, victim, body_len);
        close_wfd();
        if (vcollected)
            do_utime(vcollected, mtime);
        kfree(vcollected);
        vcollected = nullptr;
        eat(body_len);
        state = SkipIt;
        return 0;
    }
    sys_write((unsigned int)wfd, victim, count);
    body_len -= count;
    eat(count);
    return 1;
}

__init int do_symlink()
{
    if (!name_is_terminated())
        return 1;
    char *target = collected + N_ALIGN(name_len);
    target[body_len] = '\0';
    clean_path(collected, 0);
    sys_symlink(target, collected);
    sys_lchown(collected, uid, gid);
    do_utime(collected, mtime);
    state = SkipIt;
    next_state = Reset;
    return 0;
}

// Indexed by unpack_state, in its order.
constexpr int (*actions[])() = {do_start, do_collect, do_header,  do_skip,
                                do_name,  do_copy,    do_symlink, do_reset};
static_assert(sizeof(actions) / sizeof(actions[0]) == Reset + 1);

// Runs the states over len bytes: the number consumed.
__init unsigned long write_buffer(char *buf, unsigned long len)
{
    count = len;
    victim = buf;
    while (!actions[state]())
        ;
    return len - count;
}

// A decompressor's output.  Where the state machine stops short, the next
// byte says why: another archive starts, padding follows, or junk.
__init long flush_buffer(void *bufv, unsigned long len)
{
    char *buf = static_cast<char *>(bufv);
    const long origlen = (long)len;
    if (message)
        return -1;
    unsigned long written;
    while ((written = write_buffer(buf, len)) < len && !message) {
        const char c = buf[written];
        if (c == '0') {
            buf += written;
            len -= written;
            state = Start;
        } else if (c == '\0') {
            buf += written;
            len -= written;
            state = Reset;
        } else {
            error("junk in compressed archive");
        }
    }
    return origlen;
}

// The end of an unpack, however it ended: the file being written is
// closed and, being incomplete, removed; the tables go.  Ending anywhere
// but between members is an error of its own.
__init void finish_unpack()
{
    if (state != Start && state != Reset)
        error("truncated archive");
    if (wfd >= 0) {
        // Names linked to it earlier go back to the empty file they were.
        sys_ftruncate((unsigned int)wfd, 0);
        close_wfd();
        if (vcollected)
            sys_unlink(vcollected);
    }
    kfree(vcollected);
    vcollected = nullptr;
    free_hash();
}

// ---- the boot options and the RAM disk

__initdata bool do_retain_initrd;

__init int retain_initrd_param(char *str)
{
    if (*str)
        return 0;
    do_retain_initrd = true;
    return 1;
}

// The crash kernel's area is never reserved here, so the RAM disk never
// overlaps it: the whole area goes back.
__init void free_initrd()
{
    if (!do_retain_initrd)
        free_initrd_mem(initrd_start, initrd_end);
    else
        // The archive stays, but nothing will find its microcode again:
        // the early loader keeps its images now, as it would before a
        // release, for the processors brought up and resumed later.
        save_microcode_in_initrd();
    initrd_start = 0;
    initrd_end = 0;
}

} // namespace

// Unpacks one buffer of archives: null, or the first error's text.
extern "C" __init const char *unpack_to_rootfs(char *buf, unsigned long len)
{
    header_buf = static_cast<char *>(kmalloc(kHeaderLen, GFP_KERNEL_CTX));
    symlink_buf = static_cast<char *>(kmalloc(kPathMax + N_ALIGN(kPathMax) + 1, GFP_KERNEL_CTX));
    name_buf = static_cast<char *>(kmalloc(N_ALIGN(kPathMax), GFP_KERNEL_CTX));
    if (!header_buf || !symlink_buf || !name_buf)
        panic("can't allocate buffers");

    state = Start;
    this_header = 0;
    message = nullptr;
    while (!message && len) {
        const loff_t saved_offset = this_header;
        if (*buf == '0' && !(this_header & 3)) {
            state = Start;
            const unsigned long written = write_buffer(buf, len);
            buf += written;
            len -= written;
            continue;
        }
        if (!*buf) {
            buf++;
            len--;
            this_header++;
            continue;
        }
        this_header = 0;
        long my_inptr = 0;
        const char *compress_name = nullptr;
        decompress_fn decompress =
            decompress_method(reinterpret_cast<const unsigned char *>(buf), (long)len, &compress_name);
        if (decompress) {
            printk(KERN_DEBUG "Detected %s compressed data\n", compress_name);
            const int res = decompress(reinterpret_cast<unsigned char *>(buf), (long)len, nullptr, flush_buffer,
                                       nullptr, &my_inptr, decompress_error);
            if (res)
                error("decompressor failed");
        } else if (compress_name) {
            if (!message) {
                snprintf(msg_buf, sizeof(msg_buf), "compression method %s not configured", compress_name);
                error(msg_buf);
            }
        } else {
            error("junk in compressed archive");
        }
        if (state != Reset)
            error("junk in compressed archive");
        this_header = saved_offset + my_inptr;
        buf += my_inptr;
        len -= (unsigned long)my_inptr;
    }
    finish_unpack();
    dir_utime();
    kfree(name_buf);
    kfree(symlink_buf);
    kfree(header_buf);
    return message;
}

extern "C" __init int populate_rootfs()
{
    const char *err = unpack_to_rootfs(__initramfs_start, __initramfs_size);
    if (err)
        panic("%s", err);
    if (initrd_start) {
        printk(KERN_INFO "Unpacking initramfs...\n");
        err = unpack_to_rootfs(reinterpret_cast<char *>(initrd_start), initrd_end - initrd_start);
        if (err)
            printk(KERN_EMERG "Initramfs unpacking failed: %s\n", err);
        free_initrd();
        // The archive may carry the chosen I/O scheduler as a module.
        load_default_elevator_module();
    }
    return 0;
}

__setup("retain_initrd", retain_initrd_param);
rootfs_initcall(populate_rootfs);
