// The firmware loader: direct loads from the search path (the image of
// the test RAM disk, and files the cases make under /lib/firmware), the
// user-space helper protocol driven through the loader device's files
// under an internal sysfs mount, shared buffers and the time limit.
#include <tovix/completion.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/firmware.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>

#include "../capture.h"
#include "../fs/path_ops.h"
#include "../sched/ktask.h"

namespace {

using namespace path_ops;

constexpr const char *SYSFS = "/ktest-fw-sys";
// usr/firmware/tovix-test.bin, on the RAM disk of kernel.firmware.
constexpr const char TEST_IMAGE[] = "Tovix test firmware image: 0123456789abcdef\n";

bool have_archive() { return ktest_cmdline_has("ktest.firmware_archive"); }

long write_path(const char *path, const void *data, size_t len)
{
    long fd = do_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    // Binary files take a page per call: go on like cat would.
    long ret = 0;
    for (size_t done = 0; done < len;) {
        long n;
        {
            kernel_ds_scope ds;
            n = sys_write(static_cast<unsigned int>(fd), static_cast<const char *>(data) + done, len - done);
        }
        if (n <= 0) {
            ret = done ? static_cast<long>(done) : n;
            break;
        }
        done += static_cast<size_t>(n);
        ret = static_cast<long>(done);
    }
    do_close(fd);
    return ret;
}

long write_text(const char *path, const char *text) { return write_path(path, text, strlen(text)); }

// The text read in one call, NUL-terminated.
long read_path(const char *path, char *buf, size_t size)
{
    long fd = do_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long ret;
    {
        kernel_ds_scope ds;
        ret = sys_read(static_cast<unsigned int>(fd), buf, size - 1);
    }
    do_close(fd);
    buf[ret > 0 ? ret : 0] = '\0';
    return ret;
}

long make_file(const char *path, const char *text)
{
    long fd = do_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return fd;
    long ret = 0;
    if (text[0]) {
        kernel_ds_scope ds;
        ret = sys_write(static_cast<unsigned int>(fd), text, strlen(text));
    }
    do_close(fd);
    return ret < 0 ? ret : 0;
}

bool mount_sysfs(ktest *t)
{
    long err = do_mkdir(SYSFS, 0755);
    if (err && err != -EEXIST) {
        ktest_fail(t, __FILE__, __LINE__, "mkdir %s: %ld", SYSFS, err);
        return false;
    }
    err = do_mount("sysfs", SYSFS, "sysfs", 0);
    if (err) {
        ktest_fail(t, __FILE__, __LINE__, "mount sysfs: %ld", err);
        return false;
    }
    return true;
}

void unmount_sysfs()
{
    // Descriptors closed by this kernel thread are released late.
    settle();
    do_umount(SYSFS);
    do_rmdir(SYSFS);
}

void loader_path(char *buf, size_t size, const char *image, const char *file)
{
    snprintf(buf, size, "%s/class/firmware/%s/%s", SYSFS, image, file);
}

// Only a failing kernel keeps a case waiting here: the loops end as soon
// as the awaited state is there.
bool wait_for_path(const char *path)
{
    for (int i = 0; i < 60000; i++) {
        if (exists(path))
            return true;
        msleep(1);
    }
    return false;
}

bool wait_for_sleep(struct task_struct *task)
{
    for (int i = 0; i < 60000; i++) {
        if (READ_ONCE(task->state) != TASK_RUNNING)
            return true;
        msleep(1);
    }
    return false;
}

// A request in a task of its own, so that the case can answer it.
struct requester {
    const char *name;
    const struct firmware *fw;
    int ret;
};

int request_fn(void *arg)
{
    auto *r = static_cast<requester *>(arg);
    r->ret = request_firmware(&r->fw, r->name, nullptr);
    return 0;
}

// ---- direct loads

void direct_load(ktest *t)
{
    long err = do_mkdir("/lib", 0755);
    err = err == -EEXIST ? 0 : err;
    if (!err)
        err = do_mkdir("/lib/firmware", 0755);
    err = err == -EEXIST ? 0 : err;
    if (!err)
        err = do_mkdir("/lib/firmware/updates", 0755);
    if (err && err != -EEXIST) {
        ktest_fail(t, __FILE__, __LINE__, "mkdir /lib/firmware/updates: %ld", err);
        return;
    }
    // What the cases put where; a null text makes a directory.
    static const struct {
        const char *path;
        const char *text;
    } files[] = {
        {"/lib/firmware/ktest-empty.bin", ""},
        {"/lib/firmware/updates/ktest-dir.bin", nullptr},
        {"/lib/firmware/ktest-dir.bin", "later directory"},
        {"/lib/firmware/updates/ktest-upd.bin", "from updates"},
        {"/lib/firmware/ktest-upd.bin", "from the plain directory"},
        {"/lib/firmware/updates/ktest-empty-first.bin", ""},
        {"/lib/firmware/ktest-empty-first.bin", "later file"},
    };
    for (const auto &f : files) {
        err = f.text ? make_file(f.path, f.text) : do_mkdir(f.path, 0755);
        if (err)
            ktest_fail(t, __FILE__, __LINE__, "make %s: %ld", f.path, err);
    }

    static const struct {
        const char *name;
        bool needs_archive;
        int ret;
        const char *data;
    } cases[] = {
        {"tovix-test.bin", true, 0, TEST_IMAGE},
        {"ktest-upd.bin", false, 0, "from updates"},
        {"ktest-empty.bin", false, -EINVAL, nullptr},
        // A found name ends the search, even when it cannot be loaded.
        {"ktest-dir.bin", false, -ENOTTY, nullptr},
        {"ktest-empty-first.bin", false, -EINVAL, nullptr},
        {"ktest-missing.bin", false, -ENOENT, nullptr},
        {"", false, -EINVAL, nullptr},
    };
    for (const auto &c : cases) {
        if (c.needs_archive && !have_archive())
            continue;
        const struct firmware *fw = reinterpret_cast<const struct firmware *>(1);
        ktest_util::capture cap;
        const int ret = request_firmware_direct(&fw, c.name, nullptr);
        const char *log = cap.finish();
        if (ret != c.ret) {
            ktest_fail(t, __FILE__, __LINE__, "\"%s\": %d, want %d", c.name, ret, c.ret);
        } else if (ret) {
            if (fw)
                ktest_fail(t, __FILE__, __LINE__, "\"%s\": failed with a record", c.name);
            char want[96];
            snprintf(want, sizeof(want), "firmware: failed to load %s (%d)\n", c.name, c.ret);
            if (c.name[0] && !strstr(log, want))
                ktest_fail(t, __FILE__, __LINE__, "\"%s\": no \"%s\" in: %s", c.name, want, log);
            if (strstr(log, "Falling back"))
                ktest_fail(t, __FILE__, __LINE__, "\"%s\": the direct request fell back", c.name);
        } else {
            const size_t len = strlen(c.data);
            if (!fw || fw->size != len || memcmp(fw->data, c.data, len) != 0)
                ktest_fail(t, __FILE__, __LINE__, "\"%s\": size %zu, want %zu \"%s\"", c.name, fw ? fw->size : 0,
                           len, c.data);
            char want[96];
            snprintf(want, sizeof(want), "firmware: direct-loading firmware %s\n", c.name);
            if (!strstr(log, want))
                ktest_fail(t, __FILE__, __LINE__, "\"%s\": no \"%s\" in: %s", c.name, want, log);
        }
        if (!ret)
            release_firmware(fw);
    }

    for (int i = static_cast<int>(sizeof(files) / sizeof(files[0])) - 1; i >= 0; i--)
        (files[i].text ? do_unlink(files[i].path) : do_rmdir(files[i].path));
    do_rmdir("/lib/firmware/updates");
}

// ---- the helper protocol

enum step_kind { LOADING, DATA };

struct step {
    step_kind kind;
    const char *text;   // what is written
    size_t pattern_len; // DATA without text: this many pattern bytes
};

u8 pattern_byte(size_t i) { return static_cast<u8>(i * 7 + (i >> 8)); }

bool data_matches(const struct firmware *fw, const char *text, size_t pattern_len)
{
    if (text)
        return fw->size == strlen(text) && memcmp(fw->data, text, fw->size) == 0;
    if (fw->size != pattern_len)
        return false;
    for (size_t i = 0; i < pattern_len; i++)
        if (fw->data[i] != pattern_byte(i))
            return false;
    return true;
}

void helper_protocol(ktest *t)
{
    static const struct {
        const char *what;
        step steps[5];
        int ret;
        const char *data;
        size_t pattern_len;
        const char *log;
    } cases[] = {
        {"1, data, 0", {{LOADING, "1", 0}, {DATA, "abc", 0}, {LOADING, "0", 0}}, 0, "abc", 0, nullptr},
        {"1, data, 1 drops the data",
         {{LOADING, "1", 0}, {DATA, "a longer first image", 0}, {LOADING, "1\n", 0}, {DATA, "xy", 0}, {LOADING, "0", 0}},
         0,
         "xy",
         0,
         nullptr},
        {"an image over two pages",
         {{LOADING, "1", 0}, {DATA, nullptr, 6000}, {LOADING, "0", 0}},
         0,
         nullptr,
         6000,
         nullptr},
        {"7 aborts",
         {{LOADING, "1", 0}, {DATA, "abc", 0}, {LOADING, "7", 0}},
         -ENOENT,
         nullptr,
         0,
         "firmware_loading_store: unexpected value (7)\n"},
        {"-1 aborts", {{LOADING, "1", 0}, {LOADING, "-1", 0}}, -ENOENT, nullptr, 0, nullptr},
        {"0 before 1 aborts", {{LOADING, "0", 0}}, -ENOENT, nullptr, 0,
         "firmware_loading_store: unexpected value (0)\n"},
    };
    if (!mount_sysfs(t))
        return;
    u8 *pattern = static_cast<u8 *>(kmalloc(6000, GFP_KERNEL_CTX));
    if (!pattern) {
        ktest_fail(t, __FILE__, __LINE__, "no memory");
        unmount_sysfs();
        return;
    }
    for (size_t i = 0; i < 6000; i++)
        pattern[i] = pattern_byte(i);

    for (const auto &c : cases) {
        // No image of this name anywhere: the request falls back to us.
        requester r = {"ktest-helper.bin", nullptr, 1};
        char loading[96], data[96], uevent[96], dir[96];
        loader_path(loading, sizeof(loading), r.name, "loading");
        loader_path(data, sizeof(data), r.name, "data");
        loader_path(uevent, sizeof(uevent), r.name, "uevent");
        loader_path(dir, sizeof(dir), r.name, "");

        ktest_util::capture cap;
        struct task_struct *task = ktask_start(request_fn, &r, "ktest_fw_req");
        if (!wait_for_path(loading)) {
            ktest_fail(t, __FILE__, __LINE__, "%s: no loader device", c.what);
            ktask_wait_dead(task);
            continue;
        }
        char text[256];
        if (read_path(uevent, text, sizeof(text)) < 0 || !strstr(text, "FIRMWARE=ktest-helper.bin\n") ||
            !strstr(text, "TIMEOUT=60\n") || !strstr(text, "ASYNC=0\n"))
            ktest_fail(t, __FILE__, __LINE__, "%s: uevent variables: %s", c.what, text);

        // A descriptor of "data" from before the end of the request.
        long data_fd = do_open(data, O_RDONLY);
        for (const step &s : c.steps) {
            if (!s.text && !s.pattern_len)
                break;
            long ret;
            if (s.kind == LOADING) {
                ret = write_text(loading, s.text);
                if (ret == static_cast<long>(strlen(s.text)) && !strcmp(s.text, "1")) {
                    read_path(loading, text, sizeof(text));
                    if (strcmp(text, "1\n"))
                        ktest_fail(t, __FILE__, __LINE__, "%s: loading reads \"%s\" after 1", c.what, text);
                }
            } else if (s.text) {
                ret = write_path(data, s.text, strlen(s.text));
            } else {
                ret = write_path(data, pattern, s.pattern_len);
            }
            const long want = s.text ? static_cast<long>(strlen(s.text)) : static_cast<long>(s.pattern_len);
            if (ret != want && !(s.kind == LOADING && ret == -ENOENT))
                ktest_fail(t, __FILE__, __LINE__, "%s: write of %s: %ld", c.what, s.kind == LOADING ? "loading" : "data",
                           ret);
        }
        ktask_wait_dead(task);
        const char *log = cap.finish();

        if (r.ret != c.ret)
            ktest_fail(t, __FILE__, __LINE__, "%s: request %d, want %d", c.what, r.ret, c.ret);
        else if (!r.ret && !data_matches(r.fw, c.data, c.pattern_len))
            ktest_fail(t, __FILE__, __LINE__, "%s: image of %zu bytes differs", c.what, r.fw->size);
        else if (r.ret && r.fw)
            ktest_fail(t, __FILE__, __LINE__, "%s: failed with a record", c.what);
        if (!strstr(log, "Falling back to user helper\n"))
            ktest_fail(t, __FILE__, __LINE__, "%s: no fallback message", c.what);
        if (c.log && !strstr(log, c.log))
            ktest_fail(t, __FILE__, __LINE__, "%s: no \"%s\"", c.what, c.log);
        // The request is over: the old descriptor reads nothing more.
        if (data_fd >= 0) {
            kernel_ds_scope ds;
            long ret = sys_read(static_cast<unsigned int>(data_fd), text, sizeof(text));
            if (ret != -ENODEV)
                ktest_fail(t, __FILE__, __LINE__, "%s: data read after the end: %ld", c.what, ret);
        }
        do_close(data_fd);
        if (exists(dir))
            ktest_fail(t, __FILE__, __LINE__, "%s: loader device left", c.what);
        if (!r.ret)
            release_firmware(r.fw);
    }
    kfree(pattern);
    unmount_sysfs();
}

// Two requests for one name at once: one loader device, one buffer.
void requests_share_one_buffer(ktest *t)
{
    if (!mount_sysfs(t))
        return;
    requester a = {"ktest-shared.bin", nullptr, 1};
    requester b = {"ktest-shared.bin", nullptr, 1};
    char loading[96], data[96];
    loader_path(loading, sizeof(loading), a.name, "loading");
    loader_path(data, sizeof(data), a.name, "data");

    ktest_util::capture cap;
    struct task_struct *ta = ktask_start(request_fn, &a, "ktest_fw_a");
    struct task_struct *tb = nullptr;
    if (wait_for_path(loading)) {
        tb = ktask_start(request_fn, &b, "ktest_fw_b");
        if (!wait_for_sleep(tb))
            ktest_fail(t, __FILE__, __LINE__, "the second request never waits");
        write_text(loading, "1");
        write_text(data, "shared image");
        write_text(loading, "0");
    } else {
        ktest_fail(t, __FILE__, __LINE__, "no loader device");
    }
    ktask_wait_dead(ta);
    if (tb)
        ktask_wait_dead(tb);
    const char *log = cap.finish();

    KT_EXPECT_EQ(t, a.ret, 0);
    KT_EXPECT_EQ(t, b.ret, 0);
    if (!a.ret && !b.ret) {
        KT_EXPECT(t, a.fw != b.fw);
        KT_EXPECT(t, a.fw->data == b.fw->data);
        KT_EXPECT(t, data_matches(b.fw, "shared image", 0));
    }
    const char *first = strstr(log, "Falling back to user helper");
    if (!first || strstr(first + 1, "Falling back to user helper"))
        ktest_fail(t, __FILE__, __LINE__, "want one fallback: %s", log);
    if (strstr(log, "duplicate"))
        ktest_fail(t, __FILE__, __LINE__, "a second loader device: %s", log);
    // The buffer lives while either holds it.
    if (!a.ret)
        release_firmware(a.fw);
    if (!b.ret) {
        KT_EXPECT(t, data_matches(b.fw, "shared image", 0));
        release_firmware(b.fw);
    }
    unmount_sysfs();
}

// Queued requests answer through their callback: with the image when the
// file is there, with null when user space aborts the fallback (which,
// without a uevent, has no time limit and tells the helper ASYNC=1).
struct async_result {
    struct completion done;
    const struct firmware *fw;
};

void async_cont(const struct firmware *fw, void *context)
{
    auto *r = static_cast<async_result *>(context);
    r->fw = fw;
    complete(&r->done);
}

void queued_requests(ktest *t)
{
    long err = do_mkdir("/lib", 0755);
    err = err == -EEXIST ? 0 : err;
    if (!err)
        err = do_mkdir("/lib/firmware", 0755);
    if ((err && err != -EEXIST) || make_file("/lib/firmware/ktest-async.bin", "queued image")) {
        ktest_fail(t, __FILE__, __LINE__, "set-up: %ld", err);
        return;
    }
    static const struct {
        const char *name;
        bool uevent;
        const char *data; // null: answered by "-1" through the loader device
    } cases[] = {
        {"ktest-async.bin", true, "queued image"},
        {"ktest-async-missing.bin", false, nullptr},
    };
    if (!mount_sysfs(t)) {
        do_unlink("/lib/firmware/ktest-async.bin");
        return;
    }
    for (const auto &c : cases) {
        async_result r;
        init_completion(&r.done);
        r.fw = reinterpret_cast<const struct firmware *>(1);
        int ret = request_firmware_nowait(nullptr, c.uevent, c.name, nullptr, GFP_KERNEL_CTX, &r, async_cont);
        if (ret) {
            ktest_fail(t, __FILE__, __LINE__, "%s: queued %d", c.name, ret);
            continue;
        }
        if (!c.data) {
            char loading[96], uevent[96], text[256];
            loader_path(loading, sizeof(loading), c.name, "loading");
            loader_path(uevent, sizeof(uevent), c.name, "uevent");
            if (!wait_for_path(loading)) {
                ktest_fail(t, __FILE__, __LINE__, "%s: no loader device", c.name);
                continue;
            }
            if (read_path(uevent, text, sizeof(text)) < 0 || !strstr(text, "ASYNC=1\n"))
                ktest_fail(t, __FILE__, __LINE__, "%s: uevent variables: %s", c.name, text);
            write_text(loading, "-1");
        }
        wait_for_completion(&r.done);
        if (c.data) {
            if (!r.fw || !data_matches(r.fw, c.data, 0))
                ktest_fail(t, __FILE__, __LINE__, "%s: no image", c.name);
            else
                release_firmware(r.fw);
        } else if (r.fw) {
            ktest_fail(t, __FILE__, __LINE__, "%s: an image from an aborted load", c.name);
        }
    }
    unmount_sysfs();
    do_unlink("/lib/firmware/ktest-async.bin");
}

// The class's "timeout": negative values store 0.
void timeout_attribute(ktest *t)
{
    if (!mount_sysfs(t))
        return;
    char path[64];
    snprintf(path, sizeof(path), "%s/class/firmware/timeout", SYSFS);
    static const struct {
        const char *write;
        const char *read;
    } cases[] = {
        {"-5", "0\n"},
        {"17\n", "17\n"},
        {"0", "0\n"},
        {"60", "60\n"},
    };
    for (const auto &c : cases) {
        const long ret = write_text(path, c.write);
        char text[32];
        read_path(path, text, sizeof(text));
        if (ret != static_cast<long>(strlen(c.write)) || strcmp(text, c.read))
            ktest_fail(t, __FILE__, __LINE__, "write \"%s\": %ld, reads \"%s\", want \"%s\"", c.write, ret, text,
                       c.read);
    }
    unmount_sysfs();
}

} // namespace

KTEST_SUITE(firmware, KTEST_CASE(direct_load), KTEST_CASE(helper_protocol), KTEST_CASE(requests_share_one_buffer),
            KTEST_CASE(queued_requests),
            KTEST_CASE(timeout_attribute));
