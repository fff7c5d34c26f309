// Sumivo's names of objects on the target, in a boot with
// "security=sumivo" and the policy unloaded: absolute names with the
// directory slash and the encoding, proc's "self", the local name of a
// mount no root reaches, sockets and pipes, and the encoder itself.
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/net.h>
#include <tovix/pid.h>
#include <tovix/pipe_fs_i.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/socket.h>

#include "../fs/path_ops.h"
#include "../fs/tree_util.h"

#include "../../../security/sumivo/util.h"

using namespace path_ops;

namespace {

constexpr const char *DIR = "/su_util";

// The name sumivo gives to a path looked up with the given flags, or "".
void expect_name(ktest *t, const char *lookup, unsigned int flags, const char *want)
{
    struct path p;
    int err = kern_path(lookup, flags, &p);
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        return;
    char *name = sumivo_realpath_from_path(&p);
    path_put(&p);
    KT_EXPECT(t, name != nullptr);
    if (name) {
        if (strcmp(name, want))
            ktest_fail(t, __FILE__, __LINE__, "%s named \"%s\", not \"%s\"", lookup, name, want);
        kfree(name);
    }
}

// A directory slash on every directory but the root, escapes for the
// blank and the backslash, and a symbolic link's own name without
// following it.
void absolute_names(ktest *t)
{
    kernel_ds_scope ds;
    KT_EXPECT_EQ(t, do_mkdir(DIR), 0);
    KT_EXPECT_EQ(t, do_mkdir("/su_util/sub"), 0);
    KT_EXPECT_EQ(t, do_mkfile("/su_util/a b\\c"), 0);
    KT_EXPECT_EQ(t, do_symlink("/su_util/a b\\c", "/su_util/link"), 0);
    struct {
        const char *lookup;
        unsigned int flags;
        const char *name;
    } cases[] = {
        {"/", 0, "/"},
        {"/su_util", 0, "/su_util/"},
        {"/su_util/sub", 0, "/su_util/sub/"},
        {"/su_util/sub/", 0, "/su_util/sub/"},
        {"/su_util/a b\\c", 0, "/su_util/a\\040b\\\\c"},
        {"/su_util/link", 0, "/su_util/link"},
        {"/su_util/link", LK_FOLLOW, "/su_util/a\\040b\\\\c"},
    };
    for (const auto &c : cases)
        expect_name(t, c.lookup, c.flags, c.name);

    char *name = sumivo_realpath_nofollow("/su_util/link");
    KT_EXPECT(t, name && !strcmp(name, "/su_util/link"));
    kfree(name);
    KT_EXPECT(t, sumivo_realpath_nofollow("/su_util/missing") == nullptr);
    KT_EXPECT(t, sumivo_realpath_nofollow(nullptr) == nullptr);

    // The facts come with the name; a directory slash is added once.
    struct path p;
    KT_EXPECT_EQ(t, kern_path("/su_util/a b\\c", 0, &p), 0);
    struct sumivo_path_info info = {};
    KT_EXPECT(t, sumivo_get_realpath(&info, &p));
    path_put(&p);
    if (info.name) {
        KT_EXPECT(t, !info.is_dir && !info.is_patterned);
        sumivo_add_slash(&info);
        KT_EXPECT_STREQ(t, info.name, "/su_util/a\\040b\\\\c/");
        KT_EXPECT(t, info.is_dir);
        const u32 hash = info.hash;
        sumivo_add_slash(&info);
        KT_EXPECT_STREQ(t, info.name, "/su_util/a\\040b\\\\c/");
        KT_EXPECT_EQ(t, info.hash, hash);
        kfree(info.name);
    }

    KT_EXPECT_EQ(t, do_unlink("/su_util/link"), 0);
    KT_EXPECT_EQ(t, do_unlink("/su_util/a b\\c"), 0);
    KT_EXPECT_EQ(t, do_rmdir("/su_util/sub"), 0);
    KT_EXPECT_EQ(t, do_rmdir(DIR), 0);
}

// Under proc the calling process's own number reads "self", another
// process keeps its number, and the prefix is the file system's name.
void proc_names(ktest *t)
{
    kernel_ds_scope ds;
    KT_EXPECT_EQ(t, do_mkdir(DIR), 0);
    KT_EXPECT_EQ(t, do_mkdir("/su_util/proc"), 0);
    long err = do_mount("proc", "/su_util/proc", "proc", 0);
    KT_EXPECT_EQ(t, err, 0);
    if (!err) {
        struct path p;
        KT_EXPECT_EQ(t, kern_path("/su_util/proc", 0, &p), 0);
        auto *ns = static_cast<struct pid_namespace *>(p.dentry->d_sb->s_fs_info);
        const int self = task_tgid_nr_ns(current, ns);
        path_put(&p);
        char buf[64];
        snprintf(buf, sizeof(buf), "/su_util/proc/%d/status", self);
        expect_name(t, buf, 0, "proc:/self/status");
        snprintf(buf, sizeof(buf), "/su_util/proc/%d", self);
        expect_name(t, buf, 0, "proc:/self/");
        expect_name(t, "/su_util/proc", 0, "proc:/");
        // Another process: the first other number that exists.
        bool found = false;
        for (int pid = 1; pid < 64 && !found; pid++) {
            if (pid == self)
                continue;
            snprintf(buf, sizeof(buf), "/su_util/proc/%d/status", pid);
            if (!exists(buf))
                continue;
            found = true;
            char want[32];
            snprintf(want, sizeof(want), "proc:/%d/status", pid);
            expect_name(t, buf, 0, want);
        }
        KT_EXPECT(t, found);
        KT_EXPECT_EQ(t, do_umount("/su_util/proc"), 0);
    }
    KT_EXPECT_EQ(t, do_rmdir("/su_util/proc"), 0);
    KT_EXPECT_EQ(t, do_rmdir(DIR), 0);
}

// A mount that no root reaches (an internal one) cannot be named from a
// root: its paths take the local name with the file system's prefix.
void local_name_fallback(ktest *t)
{
    struct ptree pt;
    if (ptree_begin(t, &pt))
        return;
    struct dentry *d = pt_mkdir(t, pt.root, "d", 0755);
    struct dentry *f = d ? pt_mkfile(t, d, "f x", 0644) : nullptr;
    if (f) {
        // The file system can rename, so only the failed absolute name
        // leads to the local one.
        KT_EXPECT(t, d_inode(pt.root)->i_op->rename != nullptr);
        char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL_CTX));
        struct path fp = {pt.mnt, f};
        KT_EXPECT(t, buf && d_absolute_path(&fp, buf, PAGE_SIZE) == ERR_PTR(-EINVAL));
        kfree(buf);
        struct {
            struct dentry *dentry;
            const char *name;
        } cases[] = {
            {pt.root, "ramfs:/"},
            {d, "ramfs:/d/"},
            {f, "ramfs:/d/f\\040x"},
        };
        for (const auto &c : cases) {
            struct path p = {pt.mnt, c.dentry};
            char *name = sumivo_realpath_from_path(&p);
            KT_EXPECT(t, name != nullptr);
            if (name) {
                KT_EXPECT_STREQ(t, name, c.name);
                kfree(name);
            }
        }
    }
    if (f)
        dput(f);
    if (d)
        dput(d);
    ptree_end(&pt);
}

// A name longer than the largest buffer the allocator gives cannot be
// built: NULL, with the kernel going on (even with the policy unloaded);
// one a little longer than the first buffer is built in a larger one.
void names_that_cannot_be_built(ktest *t)
{
    struct ptree pt;
    if (ptree_begin(t, &pt))
        return;
    char component[251];
    for (int i = 0; i < 250; i++)
        component[i] = (char)('a' + i % 26);
    component[250] = '\0';
    struct dentry *dir = dget(pt.root);
    const size_t prefix = strlen("ramfs:");
    size_t len = prefix;
    bool built_larger = false;
    while (len <= KMALLOC_MAX_SIZE + (64 << 10)) {
        struct dentry *d = pt_mkdir(t, dir, component, 0755);
        if (!d)
            break;
        dput(dir);
        dir = d;
        len += 251;
        if (!built_larger && len > 6000) {
            // Past the first 4096-byte buffer.
            struct path p = {pt.mnt, dir};
            char *name = sumivo_realpath_from_path(&p);
            KT_EXPECT(t, name != nullptr);
            if (name) {
                KT_EXPECT_EQ(t, strlen(name), len + 1);
                KT_EXPECT(t, !strncmp(name, "ramfs:/abc", 10) && name[len] == '/');
                kfree(name);
            }
            built_larger = true;
        }
    }
    KT_EXPECT(t, len > KMALLOC_MAX_SIZE);
    struct path p = {pt.mnt, dir};
    KT_EXPECT(t, sumivo_realpath_from_path(&p) == nullptr);
    struct sumivo_path_info info = {};
    KT_EXPECT(t, !sumivo_get_realpath(&info, &p));
    KT_EXPECT(t, info.name == nullptr);
    dput(dir);
    ptree_end(&pt);
}

// Sockets are named by family, type and protocol; pipes by their own
// file system's name operation.
void socket_and_pipe_names(ktest *t)
{
    struct {
        int family, type, protocol;
        const char *name;
    } cases[] = {
        {AF_UNIX, SOCK_STREAM, 0, "socket:[family=1:type=1:protocol=0]"},
        {AF_UNIX, SOCK_DGRAM, 0, "socket:[family=1:type=2:protocol=0]"},
        {AF_INET, SOCK_DGRAM, IPPROTO_UDP, "socket:[family=2:type=2:protocol=17]"},
    };
    for (const auto &c : cases) {
        struct socket *s;
        int err = sock_create_kern(c.family, c.type, c.protocol, &s);
        KT_EXPECT_EQ(t, err, 0);
        if (err)
            continue;
        struct file *file = sock_alloc_file(s, 0, nullptr);
        KT_EXPECT(t, !IS_ERR(file));
        if (IS_ERR(file)) {
            sock_release(s);
            continue;
        }
        char *name = sumivo_realpath_from_path(&file->f_path);
        KT_EXPECT(t, name != nullptr);
        if (name) {
            KT_EXPECT_STREQ(t, name, c.name);
            kfree(name);
        }
        fput(file);
    }

    struct file *files[2];
    KT_EXPECT_EQ(t, create_pipe_files(files, 0), 0);
    char *name = sumivo_realpath_from_path(&files[0]->f_path);
    KT_EXPECT(t, name != nullptr);
    if (name) {
        const size_t len = strlen(name);
        KT_EXPECT(t, !strncmp(name, "pipe:[", 6) && len > 7 && name[len - 1] == ']');
        kfree(name);
    }
    fput(files[0]);
    fput(files[1]);
}

// Every byte that does not stand for itself becomes three octal digits,
// with room for one more '/' behind the terminator.
void encoder(ktest *t)
{
    struct {
        const char *in;
        int len;
        const char *out;
    } cases[] = {
        {"/a", 2, "/a"},
        {"a b", 3, "a\\040b"},
        {"a\\b", 3, "a\\\\b"},
        {"\x7f\xff\n", 3, "\\177\\377\\012"},
        {"ab\0c", 4, "ab\\000c"},
        {"abc", 0, ""},
        {"abc", -1, ""},
    };
    for (const auto &c : cases) {
        char *e = sumivo_encode2(c.in, c.len);
        KT_EXPECT(t, e != nullptr);
        if (!e)
            continue;
        KT_EXPECT_STREQ(t, e, c.out);
        KT_EXPECT(t, ksize(e) >= strlen(e) + 1 + 10);
        kfree(e);
    }
    KT_EXPECT(t, sumivo_encode2(nullptr, 3) == nullptr);
    KT_EXPECT(t, sumivo_encode(nullptr) == nullptr);
    char *e = sumivo_encode("x y");
    KT_EXPECT(t, e && !strcmp(e, "x\\040y"));
    kfree(e);
    // A kernel thread has no executable.
    if (!current->mm)
        KT_EXPECT(t, sumivo_get_exe() == nullptr);
}

// What only the target's 32-bit words show: an unsigned long of 32 bits
// refuses a 33rd, and the matcher's sets span 32-bit bitmap words.
void words_on_the_target(ktest *t)
{
    struct {
        const char *text;
        u8 type;
        unsigned long value;
    } numbers[] = {
        {"4294967295", SUMIVO_VALUE_TYPE_DECIMAL, 4294967295UL},
        {"0xFFFFFFFF", SUMIVO_VALUE_TYPE_HEXADECIMAL, 0xFFFFFFFFUL},
        {"037777777777", SUMIVO_VALUE_TYPE_OCTAL, 0xFFFFFFFFUL},
        {"4294967296", SUMIVO_VALUE_TYPE_INVALID, 0},
        {"0x100000000", SUMIVO_VALUE_TYPE_INVALID, 0},
        {"040000000000", SUMIVO_VALUE_TYPE_INVALID, 0},
    };
    for (const auto &c : numbers) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%s", c.text);
        char *p = buf;
        unsigned long v = 0;
        KT_EXPECT_EQ(t, sumivo_parse_ulong(&v, &p), c.type);
        if (c.type != SUMIVO_VALUE_TYPE_INVALID) {
            KT_EXPECT_EQ(t, v, c.value);
            char out[32];
            sumivo_print_ulong(out, sizeof(out), v, c.type);
            KT_EXPECT_STREQ(t, out, c.text);
        } else {
            KT_EXPECT(t, p == buf);
        }
    }

    // "a\*" k times then "b" against j a's then "b"; k repetitions of
    // "\{a\}/" against j components "a/": a match exactly when j >= k.
    char *pattern = static_cast<char *>(kmalloc(1024, GFP_KERNEL_CTX));
    char *name = static_cast<char *>(kmalloc(1024, GFP_KERNEL_CTX));
    KT_EXPECT(t, pattern && name);
    for (int reps = 0; pattern && name && reps < 2; reps++) {
        for (int k = 1; k <= 70; k += 23) {
            char *pp = pattern;
            *pp++ = '/';
            for (int i = 0; i < k; i++)
                pp += snprintf(pp, 16, reps ? "\\{a\\}/" : "a\\*");
            strcpy(pp, "b");
            struct sumivo_path_info pi = {};
            pi.name = pattern;
            sumivo_fill_path_info(&pi);
            for (int j = k - 1; j <= k + 1; j++) {
                char *np = name;
                *np++ = '/';
                for (int i = 0; i < j; i++)
                    np += snprintf(np, 4, reps ? "a/" : "a");
                strcpy(np, "b");
                struct sumivo_path_info ni = {};
                ni.name = name;
                sumivo_fill_path_info(&ni);
                if (sumivo_path_matches_pattern(&ni, &pi) != (j >= k))
                    ktest_fail(t, __FILE__, __LINE__, "%s against %s", name, pattern);
            }
        }
    }
    kfree(pattern);
    kfree(name);
}

} // namespace

KTEST_SUITE(sumivo_util, KTEST_CASE(absolute_names), KTEST_CASE(proc_names), KTEST_CASE(local_name_fallback),
            KTEST_CASE(names_that_cannot_be_built),
            KTEST_CASE(socket_and_pipe_names), KTEST_CASE(encoder),
            KTEST_CASE(words_on_the_target));
