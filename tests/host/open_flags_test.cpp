// Open-flag translation: what an open asks of the lookup for each kind of
// request (the flags kept for the open, the creation mode, the permission
// mask, the intent and the lookup flags), and the malformed requests that
// are refused before any lookup.
#include <gtest/gtest.h>

#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/namei.h>

namespace {

constexpr int R = PERM_READ, W = PERM_WRITE, OPEN = PERM_OPEN, APP = PERM_APPEND;
constexpr int FOLLOW = (int)LK_FOLLOW, DIR = (int)LK_DIRECTORY;
constexpr int I_OPEN = (int)LK_OPEN, I_CREATE = (int)LK_CREATE, I_EXCL = (int)LK_EXCL;

struct flags_case {
    const char *what;
    int flags;
    umode_t mode;
    int open_flag;
    umode_t op_mode;
    int acc_mode;
    int intent;
    int lookup_flags;
};

TEST(OpenFlags, Translation)
{
    const flags_case cases[] = {
        {"read only", O_RDONLY, 0644, O_RDONLY, 0, OPEN | R, I_OPEN, FOLLOW},
        {"write only", O_WRONLY, 0, O_WRONLY, 0, OPEN | W, I_OPEN, FOLLOW},
        {"read-write", O_RDWR, 0, O_RDWR, 0, OPEN | R | W, I_OPEN, FOLLOW},
        // Access mode 3 asks for both, as read-write does.
        {"access mode 3", 3, 0, 3, 0, OPEN | R | W, I_OPEN, FOLLOW},
        // The mode is used (and typed as a regular file) only when creating;
        // its bits above the permission and set-id bits are dropped.
        {"create", O_CREAT | O_WRONLY, 0170644, O_CREAT | O_WRONLY, S_IFREG | 0644, OPEN | W, I_OPEN | I_CREATE,
         FOLLOW},
        {"create exclusive", O_CREAT | O_EXCL | O_RDWR, 04755, O_CREAT | O_EXCL | O_RDWR, S_IFREG | 04755,
         OPEN | R | W, I_OPEN | I_CREATE | I_EXCL, FOLLOW},
        {"exclusive without create", O_EXCL, 0644, O_EXCL, 0, OPEN | R, I_OPEN, FOLLOW},
        {"creat()", O_CREAT | O_WRONLY | O_TRUNC, 0600, 0x241, S_IFREG | 0600, OPEN | W, I_OPEN | I_CREATE, FOLLOW},
        // Truncation needs write permission even on a read-only open.
        {"truncate read-only", O_RDONLY | O_TRUNC, 0, O_TRUNC, 0, OPEN | R | W, I_OPEN, FOLLOW},
        {"append", O_WRONLY | O_APPEND, 0, O_WRONLY | O_APPEND, 0, OPEN | W | APP, I_OPEN, FOLLOW},
        {"directory, no-follow", O_DIRECTORY | O_NOFOLLOW, 0, O_DIRECTORY | O_NOFOLLOW, 0, OPEN | R, I_OPEN, DIR},
        // O_SYNC given as its own bit still means data-synchronous.
        {"full-sync bit alone", __O_SYNC | O_WRONLY, 0, __O_SYNC | O_DSYNC | O_WRONLY, 0, OPEN | W, I_OPEN, FOLLOW},
        {"O_SYNC", O_SYNC, 0, O_SYNC, 0, OPEN | R, I_OPEN, FOLLOW},
        // Close-on-exec stays with the descriptor; the no-notify bit of
        // kernel-internal opens is never taken from a caller's flags.
        {"close-on-exec", O_RDONLY | O_CLOEXEC, 0, O_RDONLY, 0, OPEN | R, I_OPEN, FOLLOW},
        {"no-notify bit", O_RDONLY | (int)FM_NONOTIFY, 0, O_RDONLY, 0, OPEN | R, I_OPEN, FOLLOW},
        {"kept bits", O_NONBLOCK | O_NOCTTY | O_LARGEFILE | O_NOATIME | O_DIRECT | FASYNC, 0,
         O_NONBLOCK | O_NOCTTY | O_LARGEFILE | O_NOATIME | O_DIRECT | FASYNC, 0, OPEN | R, I_OPEN, FOLLOW},
        // Path-only opens keep only the directory, no-follow and path bits:
        // no permission, no open intent, whatever else was asked.
        {"path only", O_PATH | O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_APPEND, 0644, O_PATH, S_IFREG | 0644, 0, 0,
         FOLLOW},
        {"path, directory, no-follow", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0,
         O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, 0, 0, DIR},
        // Unnamed temporary files: typed as regular files, created by the
        // directory lookup without a create intent.
        {"tmpfile", O_TMPFILE | O_RDWR, 0600, O_TMPFILE | O_RDWR, S_IFREG | 0600, OPEN | R | W, I_OPEN, DIR | FOLLOW},
        {"tmpfile write-only excl", O_TMPFILE | O_WRONLY | O_EXCL, 0600, O_TMPFILE | O_WRONLY | O_EXCL,
         S_IFREG | 0600, OPEN | W, I_OPEN, DIR | FOLLOW},
    };
    for (const auto &c : cases) {
        open_flags op{};
        op.open_flag = -1;
        ASSERT_EQ(build_open_flags(c.flags, c.mode, &op), 0) << c.what;
        EXPECT_EQ(op.open_flag, c.open_flag) << c.what;
        EXPECT_EQ(op.mode, c.op_mode) << c.what;
        EXPECT_EQ(op.acc_mode, c.acc_mode) << c.what;
        EXPECT_EQ(op.intent, c.intent) << c.what;
        EXPECT_EQ(op.lookup_flags, c.lookup_flags) << c.what;
    }
}

TEST(OpenFlags, RefusedRequests)
{
    const struct {
        const char *what;
        int flags;
    } cases[] = {
        // An unnamed file no one may write, or one asked to be created by
        // name, or without its directory bit.
        {"tmpfile read-only", O_TMPFILE | O_RDONLY},
        {"tmpfile with create", O_TMPFILE | O_CREAT | O_RDWR},
        {"tmpfile bit without directory", __O_TMPFILE | O_RDWR},
        {"tmpfile bit with create only", __O_TMPFILE | O_CREAT | O_WRONLY},
    };
    for (const auto &c : cases) {
        open_flags op{};
        EXPECT_EQ(build_open_flags(c.flags, 0600, &op), -EINVAL) << c.what;
    }
}

} // namespace
