// File handles on the suite's filesystem (fhtest_fs.h), whose dentries and
// inodes can all be dropped: a directory decoded with nothing cached is
// joined to the tree again (its path prints, every level found by
// get_parent and get_name), a file handle with its parent finds a joined
// name for a caller that will not take a detached one, a removed file or a
// reused number gives -ESTALE, and renames or removals made in the middle
// of a reconnection leave a dentry whose path is the file's real one.
// Garbage handles give -ESTALE.  Beside it: the directory search that
// serves filesystems without get_name (ramfs), and tmpfs handles, whose
// names never leave the cache.
#include <initializer_list>

#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/exportfs.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/mutex.h>
#include <tovix/namei.h>
#include <tovix/string.h>

#include "fhtest_fs.h"
#include "fs_fixture.h"

namespace {

struct handle {
    struct fid fid;
    int len;
    int type;
};

handle encode(struct dentry *d, int room_words = EXPORTFS_MAX_HANDLE / 4, int connectable = 0)
{
    handle h = {};
    h.len = room_words;
    h.type = exportfs_encode_fh(d, &h.fid, &h.len, connectable);
    return h;
}

int accept_all(void *, struct dentry *) { return 1; }
// As a server that hands names to clients would: a detached dentry is no
// answer.
int accept_joined(void *, struct dentry *d) { return !(d->d_flags & DFL_DISCONNECTED) && !IS_ROOT(d); }

struct dentry *decode(struct fs_fixture &f, handle &h, int (*acceptable)(void *, struct dentry *) = accept_all)
{
    return exportfs_decode_fh(f.mnt, &h.fid, h.len, h.type, acceptable, nullptr);
}

// The dentry at `path` ("a/b") under root, referenced; an error pointer
// or a negative dentry when absent.
struct dentry *walk(struct dentry *root, const char *path)
{
    struct dentry *d = dget(root);
    char part[64];
    while (*path) {
        const char *slash = strchr(path, '/');
        size_t n = slash ? static_cast<size_t>(slash - path) : strlen(path);
        memcpy(part, path, n);
        part[n] = '\0';
        path += slash ? n + 1 : n;
        struct dentry *next = fsfix_lookup(d, part);
        dput(d);
        if (IS_ERR(next))
            return next;
        d = next;
    }
    return d;
}

// Renames dir/name to newdir/newname as rename(2) would, both parents
// locked: 0 or the error.
int rename_child(struct dentry *root, const char *dir, const char *name, const char *newdir, const char *newname)
{
    struct dentry *from = walk(root, dir);
    struct dentry *to = walk(root, newdir);
    int err = -ENOENT;
    if (!IS_ERR(from) && !IS_ERR(to) && from->d_inode && to->d_inode) {
        lock_rename(to, from);
        struct dentry *old = lookup_one_len(name, from, static_cast<int>(strlen(name)));
        struct dentry *nw = lookup_one_len(newname, to, static_cast<int>(strlen(newname)));
        if (IS_ERR(old) || IS_ERR(nw) || !old->d_inode)
            err = -ENOENT;
        else
            err = vfs_rename(from->d_inode, old, to->d_inode, nw, nullptr, 0);
        if (!IS_ERR(old))
            dput(old);
        if (!IS_ERR(nw))
            dput(nw);
        unlock_rename(to, from);
    }
    if (!IS_ERR(from))
        dput(from);
    if (!IS_ERR(to))
        dput(to);
    return err;
}

int remove_dir(struct dentry *root, const char *dir, const char *name)
{
    struct dentry *parent = walk(root, dir);
    if (IS_ERR(parent))
        return static_cast<int>(PTR_ERR(parent));
    struct dentry *child = fsfix_lookup(parent, name);
    int err = IS_ERR(child) ? static_cast<int>(PTR_ERR(child)) : fsfix_rmdir(parent, child);
    if (!IS_ERR(child))
        dput(child);
    dput(parent);
    return err;
}

// Makes the directories (each path's parent first) and the files.
bool build(ktest *t, struct fs_fixture &f, std::initializer_list<const char *> dirs,
           std::initializer_list<const char *> files = {})
{
    bool ok = true;
    for (bool dir : {true, false}) {
        for (const char *p : dir ? dirs : files) {
            const char *slash = strrchr(p, '/');
            char parent_path[64] = "";
            if (slash) {
                memcpy(parent_path, p, static_cast<size_t>(slash - p));
                parent_path[slash - p] = '\0';
            }
            struct dentry *parent = walk(f.root, parent_path);
            if (IS_ERR(parent) || !parent->d_inode) {
                ktest_fail(t, __FILE__, __LINE__, "no parent for %s", p);
                ok = false;
                continue;
            }
            const char *name = slash ? slash + 1 : p;
            struct dentry *d = dir ? fsfix_mkdir(parent, name, 0755) : fsfix_create(parent, name, 0644);
            dput(parent);
            if (IS_ERR(d)) {
                ktest_fail(t, __FILE__, __LINE__, "making %s: %ld", p, PTR_ERR(d));
                ok = false;
                continue;
            }
            dput(d);
        }
    }
    return ok;
}

// The dentry's path from the filesystem's root, into buf.
const char *path_of(struct dentry *d, char *buf, int len)
{
    char *p = dentry_path_raw(d, buf, len);
    return IS_ERR(p) ? "(error)" : p;
}

// Every level from d up is joined: no mark, no detached root below the
// filesystem's root.
bool joined(struct dentry *d)
{
    while (!IS_ROOT(d)) {
        if (d->d_flags & DFL_DISCONNECTED)
            return false;
        d = d->d_parent;
    }
    return d == d->d_sb->s_root;
}

// The decoded dentry is the one a path walk finds at `want`, and its path
// prints as `want`.
void expect_at(ktest *t, struct fs_fixture &f, struct dentry *got, const char *want)
{
    char buf[128];
    KT_EXPECT_STREQ(t, path_of(got, buf, sizeof(buf)), want);
    KT_EXPECT(t, joined(got));
    struct dentry *again = walk(f.root, want + 1);
    KT_EXPECT(t, !IS_ERR(again) && again == got);
    if (!IS_ERR(again))
        dput(again);
}

void directory_handle_reconnects_after_the_cache_is_dropped(ktest *t)
{
    struct fs_fixture f;
    if (fht_mount(t, &f))
        return;
    if (build(t, f, {"a", "a/b", "a/b/c"}, {"a/b/c/f"})) {
        struct dentry *c = walk(f.root, "a/b/c");
        struct dentry *file = walk(f.root, "a/b/c/f");
        handle hc = encode(c);
        handle hf = encode(file);
        handle hfp = encode(file, EXPORTFS_MAX_HANDLE / 4, 1);
        KT_EXPECT_EQ(t, hc.type, FILEID_INO32_GEN);
        KT_EXPECT_EQ(t, hc.len, 2);
        KT_EXPECT_EQ(t, hfp.type, FILEID_INO32_GEN_PARENT);
        KT_EXPECT_EQ(t, hfp.len, 4);
        KT_EXPECT_EQ(t, hfp.fid.i32.parent_ino, c->d_inode->i_ino);
        // Too little room: the words needed, and no handle.
        handle small = encode(file, 1);
        KT_EXPECT_EQ(t, small.type, FILEID_INVALID);
        KT_EXPECT_EQ(t, small.len, 2);
        handle small_parent = encode(file, 3, 1);
        KT_EXPECT_EQ(t, small_parent.type, FILEID_INVALID);
        KT_EXPECT_EQ(t, small_parent.len, 4);
        dput(file);
        dput(c);
        KT_EXPECT(t, fht_drop_caches(f.sb));

        struct fht_counts before = fht_counts(f.sb);
        struct dentry *got = decode(f, hc);
        KT_EXPECT(t, !IS_ERR(got));
        if (!IS_ERR(got)) {
            expect_at(t, f, got, "/a/b/c");
            struct fht_counts after = fht_counts(f.sb);
            // One step per level: c in b, b in a, a in the root.
            KT_EXPECT_EQ(t, after.get_parent - before.get_parent, 3);
            KT_EXPECT_EQ(t, after.get_name - before.get_name, 3);
            dput(got);
        }

        // A file alone may come back detached; one that must be joined
        // needs its parent in the handle.
        KT_EXPECT(t, fht_drop_caches(f.sb));
        got = decode(f, hf);
        KT_EXPECT(t, !IS_ERR(got) && IS_ROOT(got));
        if (!IS_ERR(got))
            dput(got);
        got = decode(f, hf, accept_joined);
        KT_EXPECT_EQ(t, PTR_ERR(got), -ESTALE);
        KT_EXPECT(t, fht_drop_caches(f.sb));
        before = fht_counts(f.sb);
        got = decode(f, hfp, accept_joined);
        KT_EXPECT(t, !IS_ERR(got));
        if (!IS_ERR(got)) {
            expect_at(t, f, got, "/a/b/c/f");
            KT_EXPECT_EQ(t, fht_counts(f.sb).fh_to_parent - before.fh_to_parent, 1);
            dput(got);
        }
    }
    fsfix_unmount(&f);
}

void removed_or_reused_gives_estale(ktest *t)
{
    struct fs_fixture f;
    if (fht_mount(t, &f))
        return;
    if (build(t, f, {"d", "d/sub"}, {"d/f"})) {
        struct dentry *d = walk(f.root, "d");
        struct dentry *file = walk(f.root, "d/f");
        struct dentry *sub = walk(f.root, "d/sub");
        handle hf = encode(file);
        handle hsub = encode(sub);
        KT_EXPECT_EQ(t, fsfix_unlink(d, file), 0);
        KT_EXPECT_EQ(t, fsfix_rmdir(d, sub), 0);
        dput(file);
        dput(sub);
        // Once evicted and while still cached alike.
        KT_EXPECT_EQ(t, PTR_ERR(decode(f, hf)), -ESTALE);
        KT_EXPECT_EQ(t, PTR_ERR(decode(f, hsub)), -ESTALE);
        // The freed slot's number comes back with a new generation: the
        // old handle still names nothing.
        struct dentry *again = fsfix_create(d, "g", 0644);
        KT_EXPECT(t, !IS_ERR(again));
        if (!IS_ERR(again)) {
            handle hg = encode(again);
            KT_EXPECT(t, hg.fid.i32.ino == hf.fid.i32.ino || hg.fid.i32.ino == hsub.fid.i32.ino);
            dput(again);
            fht_drop_caches(f.sb);
            KT_EXPECT_EQ(t, PTR_ERR(decode(f, hf)), -ESTALE);
            KT_EXPECT_EQ(t, PTR_ERR(decode(f, hsub)), -ESTALE);
            struct dentry *got = decode(f, hg);
            KT_EXPECT(t, !IS_ERR(got));
            if (!IS_ERR(got))
                dput(got);
        }
        dput(d);
    }
    fsfix_unmount(&f);
}

// ---- Races with a reconnection: the hook runs inside get_name, between
// get_parent's answer and the lookup that would join the dentry.

struct race_case {
    const char *what;
    int fire_on;     // which get_name call of the decode runs the change
    const char *dir; // the change: dir/name to newdir/newname, or removal
    const char *name;
    const char *newdir; // null: remove dir/name
    const char *newname;
    bool answer_old; // get_name then answers with the name read before the change
    const char *want; // the path the decoded dentry must have (null: removed)
};

struct race_state {
    const race_case *c;
    struct fs_fixture *f;
    int calls;
    int err;
};

const char *race_hook(void *data, struct dentry *, struct dentry *)
{
    auto *s = static_cast<race_state *>(data);
    if (++s->calls < s->c->fire_on) {
        fht_set_name_hook(s->f->sb, race_hook, s);
        return nullptr;
    }
    const race_case *c = s->c;
    s->err = c->newdir ? rename_child(s->f->root, c->dir, c->name, c->newdir, c->newname)
                       : remove_dir(s->f->root, c->dir, c->name);
    return c->answer_old ? c->name : nullptr;
}

void rename_during_reconnect_does_no_harm(ktest *t)
{
    static const race_case cases[] = {
        {"moved to another directory before the search", 1, "a/b", "c", "a/x", "c", false, "/a/x/c"},
        {"renamed in place before the search", 1, "a/b", "c", "a/b", "c2", false, "/a/b/c2"},
        {"renamed in place after its name was read", 1, "a/b", "c", "a/b", "c2", true, "/a/b/c2"},
        {"moved after its name was read", 1, "a/b", "c", "y", "c", true, "/y/c"},
        {"an ancestor moved while the climb is above the target", 2, "a", "b", "y", "b", false, "/y/b/c"},
        {"removed before the search", 1, "a/b", "c", nullptr, nullptr, false, nullptr},
    };
    for (const race_case &c : cases) {
        struct fs_fixture f;
        if (fht_mount(t, &f))
            return;
        if (build(t, f, {"a", "a/b", "a/b/c", "a/x", "y"})) {
            struct dentry *dir = walk(f.root, "a/b/c");
            handle h = encode(dir);
            dput(dir);
            KT_EXPECT(t, fht_drop_caches(f.sb));
            race_state s = {&c, &f, 0, 0};
            fht_set_name_hook(f.sb, race_hook, &s);
            struct dentry *got = decode(f, h);
            if (s.calls < c.fire_on || s.err)
                ktest_fail(t, __FILE__, __LINE__, "%s: the change ran %d calls in, error %d", c.what, s.calls, s.err);
            if (c.want) {
                if (IS_ERR(got)) {
                    ktest_fail(t, __FILE__, __LINE__, "%s: decode gave %ld", c.what, PTR_ERR(got));
                } else {
                    char buf[128];
                    const char *path = path_of(got, buf, sizeof(buf));
                    if (strcmp(path, c.want))
                        ktest_fail(t, __FILE__, __LINE__, "%s: path %s", c.what, path);
                    expect_at(t, f, got, c.want);
                }
            } else {
                // A directory removed meanwhile is either refused or
                // handed out dead, where every operation fails.
                if (!IS_ERR(got) && !IS_DEADDIR(got->d_inode))
                    ktest_fail(t, __FILE__, __LINE__, "%s: a live dentry came back", c.what);
                else if (IS_ERR(got) && PTR_ERR(got) != -ESTALE)
                    ktest_fail(t, __FILE__, __LINE__, "%s: decode gave %ld", c.what, PTR_ERR(got));
            }
            if (!IS_ERR(got))
                dput(got);
            fht_set_name_hook(f.sb, nullptr, nullptr);
        }
        fsfix_unmount(&f);
    }
}

void garbage_handles_are_stale(ktest *t)
{
    struct fs_fixture f;
    if (fht_mount(t, &f))
        return;
    if (build(t, f, {"d"}, {"d/f"})) {
        struct dentry *file = walk(f.root, "d/f");
        handle good = encode(file);
        dput(file);
        struct row {
            int len, type;
            u32 ino, gen;
        };
        const row rows[] = {
            {0, FILEID_INO32_GEN, good.fid.i32.ino, good.fid.i32.gen},
            {1, FILEID_INO32_GEN, good.fid.i32.ino, good.fid.i32.gen},
            {2, FILEID_ROOT, good.fid.i32.ino, good.fid.i32.gen},
            {2, 3, good.fid.i32.ino, good.fid.i32.gen},
            {2, FILEID_INVALID, good.fid.i32.ino, good.fid.i32.gen},
            {2, -1, good.fid.i32.ino, good.fid.i32.gen},
            {2, FILEID_INO32_GEN, 0, good.fid.i32.gen},
            {2, FILEID_INO32_GEN, 999, 0},
            {2, FILEID_INO32_GEN, 0xffffffff, 0xffffffff},
            {2, FILEID_INO32_GEN, good.fid.i32.ino, good.fid.i32.gen + 1},
            {2, FILEID_INO32_GEN, 20, 0}, // a free slot
        };
        for (const row &r : rows) {
            handle h = good;
            h.len = r.len;
            h.type = r.type;
            h.fid.i32.ino = r.ino;
            h.fid.i32.gen = r.gen;
            struct dentry *got = decode(f, h);
            if (PTR_ERR(got) != -ESTALE)
                ktest_fail(t, __FILE__, __LINE__, "len %d type %d ino %u gen %u: %ld", r.len, r.type, r.ino, r.gen,
                           IS_ERR(got) ? PTR_ERR(got) : 0L);
            if (!IS_ERR(got))
                dput(got);
        }
        // A parent-less handle for a caller that wants a joined file.
        handle h = good;
        h.type = FILEID_INO32_GEN_PARENT;
        h.fid.i32.parent_ino = 999;
        KT_EXPECT(t, fht_drop_caches(f.sb));
        h.len = 4;
        KT_EXPECT_EQ(t, PTR_ERR(decode(f, h, accept_joined)), -ESTALE);
    }
    fsfix_unmount(&f);
}

// ramfs has no get_name: the name comes from reading the directory.
void directory_search_finds_the_name(ktest *t)
{
    struct fs_fixture f;
    if (fsfix_mount_ramfs(t, &f))
        return;
    struct dentry *d = fsfix_mkdir(f.root, "dir", 0755);
    struct dentry *other = fsfix_mkdir(f.root, "other", 0755);
    struct dentry *names[3] = {};
    const char *const want[3] = {"first", "second", "a-name-of-forty-characters-exactly-xxxx"};
    for (int i = 0; i < 3; i++)
        names[i] = fsfix_create(d, want[i], 0644);
    struct dentry *stranger = fsfix_create(other, "stranger", 0644);
    for (int i = 0; i < 3; i++) {
        char buf[EXPORTFS_NAME_MAX];
        memset(buf, 'x', sizeof(buf));
        KT_EXPECT_EQ(t, exportfs_get_name(f.mnt, d, buf, names[i]), 0);
        KT_EXPECT_STREQ(t, buf, want[i]);
    }
    char buf[EXPORTFS_NAME_MAX];
    KT_EXPECT_EQ(t, exportfs_get_name(f.mnt, d, buf, stranger), -ENOENT);
    KT_EXPECT_EQ(t, exportfs_get_name(f.mnt, names[0], buf, names[1]), -ENOTDIR);
    // And ramfs hands out no handles to decode: no fh_to_dentry.
    handle h = encode(names[0]);
    KT_EXPECT_EQ(t, h.type, FILEID_INO32_GEN);
    KT_EXPECT_EQ(t, PTR_ERR(exportfs_decode_fh(f.mnt, &h.fid, h.len, h.type, accept_all, nullptr)), -ESTALE);
    for (struct dentry *n : names)
        dput(n);
    dput(stranger);
    dput(other);
    dput(d);
    fsfix_unmount(&f);
}

void tmpfs_handles_find_the_pinned_names(ktest *t)
{
    struct file_system_type *type = get_fs_type("tmpfs");
    KT_EXPECT(t, type != nullptr);
    if (!type)
        return;
    struct vfsmount *mnt = vfs_kern_mount(type, MOUNT_KERNMOUNT, "tmpfs", nullptr);
    put_filesystem(type);
    KT_EXPECT(t, !IS_ERR(mnt));
    if (IS_ERR(mnt))
        return;
    struct fs_fixture f = {mnt, mnt->mnt_root, mnt->mnt_sb};
    struct dentry *d = fsfix_mkdir(f.root, "d", 0755);
    struct dentry *file = fsfix_create(d, "f", 0644);
    KT_EXPECT(t, !IS_ERR(d) && !IS_ERR(file));
    if (!IS_ERR(d) && !IS_ERR(file)) {
        handle none = encode(file, 0);
        KT_EXPECT_EQ(t, none.type, FILEID_INVALID);
        KT_EXPECT_EQ(t, none.len, 3);
        handle h = encode(file);
        KT_EXPECT_EQ(t, h.type, FILEID_INO32_GEN);
        KT_EXPECT_EQ(t, h.len, 3);
        KT_EXPECT_EQ(t, h.fid.raw[0], file->d_inode->i_generation);
        KT_EXPECT_EQ(t, h.fid.raw[1], file->d_inode->i_ino);
        KT_EXPECT_EQ(t, h.fid.raw[2], 0);
        handle hd = encode(d);
        struct dentry *got = decode(f, h);
        KT_EXPECT(t, got == file);
        if (!IS_ERR(got))
            dput(got);
        got = decode(f, hd);
        KT_EXPECT(t, got == d);
        if (!IS_ERR(got))
            dput(got);
        handle wrong = h;
        wrong.fid.raw[0]++;
        KT_EXPECT_EQ(t, PTR_ERR(decode(f, wrong)), -ESTALE);
        wrong = h;
        wrong.len = 2;
        KT_EXPECT_EQ(t, PTR_ERR(decode(f, wrong)), -ESTALE);
        KT_EXPECT_EQ(t, fsfix_unlink(d, file), 0);
        dput(file);
        file = nullptr;
        KT_EXPECT_EQ(t, PTR_ERR(decode(f, h)), -ESTALE);
    }
    if (!IS_ERR_OR_NULL(file))
        dput(file);
    if (!IS_ERR(d))
        dput(d);
    kern_unmount(mnt);
}

} // namespace

KTEST_SUITE(exportfs, KTEST_CASE(directory_handle_reconnects_after_the_cache_is_dropped),
            KTEST_CASE(removed_or_reused_gives_estale), KTEST_CASE(rename_during_reconnect_does_no_harm),
            KTEST_CASE(garbage_handles_are_stale), KTEST_CASE(directory_search_finds_the_name),
            KTEST_CASE(tmpfs_handles_find_the_pinned_names));
