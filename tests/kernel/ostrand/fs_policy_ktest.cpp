// Policy through the control files, as user space loads it: ".load",
// ".replace" and ".remove" with compiled profiles (built with the image),
// the directories and files each load makes, -EEXIST from ".load", a
// "mode" file opened before ".replace" showing the new mode and, after
// ".remove", the namespace's unconfined profile; the numbering of
// directory names per namespace; the "profiles" listing with a child
// namespace; one request per write.
#include <tovix/cred.h>
#include <tovix/crypto.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/securityfs.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>

#include "../../../security/ostrand/include/context.h"
#include "../../../security/ostrand/include/ostrandfs.h"
#include "../../../security/ostrand/include/policy.h"
#include "../fs/path_ops.h"
#include "ostrandfs_ktest.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
extern const u8 ostrand_fs_blob_fsbox_start[], ostrand_fs_blob_fsbox_end[];
extern const u8 ostrand_fs_blob_fsbox_complain_start[], ostrand_fs_blob_fsbox_complain_end[];
extern const u8 ostrand_fs_blob_odd_start[], ostrand_fs_blob_odd_end[];
extern const u8 ostrand_fs_blob_nsprog_start[], ostrand_fs_blob_nsprog_end[];
extern const u8 ostrand_fs_blob_nsprog2_start[], ostrand_fs_blob_nsprog2_end[];
extern const u8 ostrand_fs_blob_nsfree_start[], ostrand_fs_blob_nsfree_end[];
}

namespace {

using path_ops::kernel_ds_scope;
using namespace ostrandfs_ktest;

struct blob {
    const u8 *start;
    const u8 *end;
    size_t size() const { return static_cast<size_t>(end - start); }
};

const blob fsbox = {ostrand_fs_blob_fsbox_start, ostrand_fs_blob_fsbox_end};
const blob fsbox_complain = {ostrand_fs_blob_fsbox_complain_start, ostrand_fs_blob_fsbox_complain_end};
const blob odd = {ostrand_fs_blob_odd_start, ostrand_fs_blob_odd_end};
const blob nsprog = {ostrand_fs_blob_nsprog_start, ostrand_fs_blob_nsprog_end};
const blob nsprog2 = {ostrand_fs_blob_nsprog2_start, ostrand_fs_blob_nsprog2_end};
const blob nsfree = {ostrand_fs_blob_nsfree_start, ostrand_fs_blob_nsfree_end};

// One write of the whole request on a fresh descriptor.
ssize_t write_file(struct vfsmount *mnt, struct dentry *top, const char *name, const void *data, size_t len)
{
    struct file *f = open_at(mnt, top, name, O_WRONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    kernel_ds_scope ds;
    loff_t pos = 0;
    ssize_t n = vfs_write(f, static_cast<const char *>(data), len, &pos);
    fput(f);
    return n;
}

ssize_t load(struct vfsmount *mnt, struct dentry *top, const char *file, const blob &b)
{
    return write_file(mnt, top, file, b.start, b.size());
}

ssize_t remove(struct vfsmount *mnt, struct dentry *top, const char *name)
{
    return write_file(mnt, top, ".remove", name, strlen(name));
}

// The digest "sha1" must show for a one-profile stream: SHA-1 over the
// version (5, four little-endian bytes) and the stream after its 16-byte
// header.  The host tests check the same rule against SHA-1 of their own.
bool expected_sha1(const blob &b, char *hex)
{
    struct crypto_shash *tfm = crypto_alloc_shash("sha1", 0, CRYPTO_ALG_ASYNC);
    if (IS_ERR(tfm))
        return false;
    auto *desc = static_cast<struct shash_desc *>(
        kzalloc(sizeof(struct shash_desc) + crypto_shash_descsize(tfm), GFP_KERNEL_CTX));
    u8 out[20];
    static const u8 version[4] = {5, 0, 0, 0};
    bool ok = desc && b.size() > 16;
    if (ok) {
        desc->tfm = tfm;
        ok = !crypto_shash_init(desc) && !crypto_shash_update(desc, version, 4) &&
             !crypto_shash_update(desc, b.start + 16, static_cast<unsigned int>(b.size() - 16)) &&
             !crypto_shash_final(desc, out);
    }
    kfree(desc);
    crypto_free_shash(tfm);
    for (int i = 0; ok && i < 20; i++)
        snprintf(hex + 2 * i, 3, "%.2x", out[i]);
    return ok;
}

void load_replace_remove(ktest *t)
{
    struct vfsmount *mnt = fs_mount();
    struct dentry *top = IS_ERR(mnt) ? nullptr : walk(mnt->mnt_root, "ostrand");
    if (!top)
        return ktest_fail(t, __FILE__, __LINE__, "no ostrand directory");
    const long first = root_ns->uniq_id;
    char dir[64], path[96], text[96];
    snprintf(dir, sizeof(dir), "policy/profiles/demo.fsbox.%ld", first);

    KT_EXPECT_EQ(t, load(mnt, top, ".load", fsbox), static_cast<ssize_t>(fsbox.size()));
    struct {
        const char *file;
        const char *text;
    } rows[] = {{"name", "/demo/fsbox\n"}, {"mode", "enforce\n"}, {"attach", "/demo/fsbox\n"}};
    for (const auto &row : rows) {
        snprintf(path, sizeof(path), "%s/%s", dir, row.file);
        expect_file(t, mnt, top, path, row.text, __LINE__);
    }
    char hex[48] = {};
    KT_EXPECT(t, expected_sha1(fsbox, hex));
    snprintf(text, sizeof(text), "%s\n", hex);
    snprintf(path, sizeof(path), "%s/sha1", dir);
    expect_file(t, mnt, top, path, text, __LINE__);

    snprintf(path, sizeof(path), "%s/mode", dir);
    struct file *mode = open_at(mnt, top, path, O_RDONLY);
    KT_EXPECT(t, !IS_ERR(mode));

    // Already there: ".load" refuses, ".replace" replaces in place.
    KT_EXPECT_EQ(t, load(mnt, top, ".load", fsbox_complain), -EEXIST);
    KT_EXPECT_EQ(t, load(mnt, top, ".replace", fsbox_complain), static_cast<ssize_t>(fsbox_complain.size()));
    char buf[64];
    if (!IS_ERR(mode)) {
        KT_EXPECT_EQ(t, read_all(mode, buf, sizeof(buf)), 9);
        KT_EXPECT_STREQ(t, buf, "complain\n");
    }
    snprintf(path, sizeof(path), "%s/mode", dir);
    expect_file(t, mnt, top, path, "complain\n", __LINE__);
    KT_EXPECT(t, expected_sha1(fsbox_complain, hex));
    snprintf(text, sizeof(text), "%s\n", hex);
    snprintf(path, sizeof(path), "%s/sha1", dir);
    expect_file(t, mnt, top, path, text, __LINE__);

    // The namespace's next number; a blank becomes '_', '+' goes.
    KT_EXPECT_EQ(t, load(mnt, top, ".load", odd), static_cast<ssize_t>(odd.size()));
    snprintf(path, sizeof(path), "policy/profiles/opt.a_bc.%ld/name", first + 1);
    expect_file(t, mnt, top, path, "/opt/a b+c\n", __LINE__);

    KT_EXPECT_EQ(t, remove(mnt, top, "/demo/fsbox"), 11);
    KT_EXPECT(t, !exists(top, dir));
    // The open file now reads the namespace's unconfined profile.
    if (!IS_ERR(mode)) {
        KT_EXPECT_EQ(t, read_all(mode, buf, sizeof(buf)), 11);
        KT_EXPECT_STREQ(t, buf, "unconfined\n");
        fput(mode);
    }
    KT_EXPECT_EQ(t, remove(mnt, top, "/opt/a b+c"), 10);
    snprintf(path, sizeof(path), "policy/profiles/opt.a_bc.%ld", first + 1);
    KT_EXPECT(t, !exists(top, path));
    dput(top);
    kern_unmount(mnt);
}

// A child namespace made by its first load numbers its own directories
// from 0; the listing names it relative to the reader; removing the
// namespace takes its directory away.
void namespace_directories(ktest *t)
{
    struct vfsmount *mnt = fs_mount();
    struct dentry *top = IS_ERR(mnt) ? nullptr : walk(mnt->mnt_root, "ostrand");
    if (!top)
        return ktest_fail(t, __FILE__, __LINE__, "no ostrand directory");
    KT_EXPECT_EQ(t, load(mnt, top, ".load", nsprog), static_cast<ssize_t>(nsprog.size()));
    KT_EXPECT_EQ(t, load(mnt, top, ".load", nsprog2), static_cast<ssize_t>(nsprog2.size()));
    expect_file(t, mnt, top, "policy/namespaces/fsns/profiles/bin.prog.0/name", "/bin/prog\n", __LINE__);
    expect_file(t, mnt, top, "policy/namespaces/fsns/profiles/bin.prog2.1/mode", "kill\n", __LINE__);
    KT_EXPECT(t, exists(top, "policy/namespaces/fsns/namespaces"));
    // (The order of a namespace's profiles is its list's, which the
    // policy layer keeps; both lines, each once, and nothing else.)
    static char listing[256];
    struct file *f = open_at(mnt, top, "profiles", O_RDONLY);
    KT_EXPECT(t, !IS_ERR(f));
    if (!IS_ERR(f)) {
        KT_EXPECT(t, read_all(f, listing, sizeof(listing)) >= 0);
        fput(f);
        KT_EXPECT(t, !strcmp(listing, ":fsns:///bin/prog (enforce)\n:fsns:///bin/prog2 (kill)\n") ||
                         !strcmp(listing, ":fsns:///bin/prog2 (kill)\n:fsns:///bin/prog (enforce)\n"));
    }

    KT_EXPECT_EQ(t, remove(mnt, top, ":fsns:"), 6);
    KT_EXPECT(t, !exists(top, "policy/namespaces/fsns"));
    expect_file(t, mnt, top, "profiles", "", __LINE__);
    dput(top);
    kern_unmount(mnt);
}

// Read from inside a child namespace (by a task its unconfined-mode
// profile holds, which mediates nothing), the listing shows that
// namespace alone, without prefixes.
void listing_from_child_namespace(ktest *t)
{
    struct vfsmount *mnt = fs_mount();
    struct dentry *top = IS_ERR(mnt) ? nullptr : walk(mnt->mnt_root, "ostrand");
    if (!top)
        return ktest_fail(t, __FILE__, __LINE__, "no ostrand directory");
    KT_EXPECT_EQ(t, load(mnt, top, ".load", fsbox), static_cast<ssize_t>(fsbox.size()));
    KT_EXPECT_EQ(t, load(mnt, top, ".load", nsfree), static_cast<ssize_t>(nsfree.size()));
    struct ozr_namespace *ns = ozr_find_namespace(root_ns, "fsns");
    struct ozr_profile *free_ = ns ? ozr_lookup_profile(ns, "/bin/free") : nullptr;
    KT_EXPECT(t, free_ != nullptr);
    if (free_) {
        struct ozr_profile *home = ozr_get_profile(__ozr_current_profile());
        KT_EXPECT_EQ(t, ozr_replace_current_profile(free_), 0);
        expect_file(t, mnt, top, "profiles", "/bin/free (unconfined)\n", __LINE__);
        KT_EXPECT_EQ(t, ozr_replace_current_profile(home), 0);
        ozr_put_profile(home);
    }
    expect_file(t, mnt, top, "profiles", "/demo/fsbox (enforce)\n:fsns:///bin/free (unconfined)\n", __LINE__);
    ozr_put_profile(free_);
    ozr_put_namespace(ns);
    KT_EXPECT_EQ(t, remove(mnt, top, ":fsns:"), 6);
    KT_EXPECT_EQ(t, remove(mnt, top, "/demo/fsbox"), 11);
    dput(top);
    kern_unmount(mnt);
}

// The request is taken whole from one write: the position moves past it,
// so a second write on the descriptor is refused.
void one_request_per_write(ktest *t)
{
    struct vfsmount *mnt = fs_mount();
    struct dentry *top = IS_ERR(mnt) ? nullptr : walk(mnt->mnt_root, "ostrand");
    if (!top)
        return ktest_fail(t, __FILE__, __LINE__, "no ostrand directory");
    struct file *f = open_at(mnt, top, ".replace", O_WRONLY);
    KT_EXPECT(t, !IS_ERR(f));
    if (!IS_ERR(f)) {
        kernel_ds_scope ds;
        const size_t half = fsbox.size() / 2;
        KT_EXPECT_EQ(t, vfs_write(f, reinterpret_cast<const char *>(fsbox.start), fsbox.size(), &f->f_pos),
                     static_cast<ssize_t>(fsbox.size()));
        KT_EXPECT_EQ(t, vfs_write(f, reinterpret_cast<const char *>(fsbox.start), half, &f->f_pos), -ESPIPE);
        fput(f);
    }
    KT_EXPECT_EQ(t, remove(mnt, top, "/demo/fsbox"), 11);
    dput(top);
    kern_unmount(mnt);
}

} // namespace

KTEST_SUITE(ostrand_fs_policy, KTEST_CASE(load_replace_remove), KTEST_CASE(namespace_directories),
            KTEST_CASE(listing_from_child_namespace),
            KTEST_CASE(one_request_per_write));
