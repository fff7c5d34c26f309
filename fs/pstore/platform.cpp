// The persistent store's core: the one backend's registration, the
// kernel-log dumper that writes the log's end into the backend when the
// kernel oopses or panics, the zlib compression of those records, and the
// read-out that turns the backend's records into files.
//
// A dump runs in oops and panic context: it allocates nothing and never
// sleeps.  The staging buffer and the zlib workspace are allocated at
// registration; zlib takes its stream memory from that workspace through
// the stream's allocator, which hands out slices and is reset for every
// stream.  The stream is shared by dumps and the read-out's decompression,
// both under the backend's `buf_lock`; the read-out inflates into a buffer
// of its own, the staging buffer's size.
#define MODULE_PARAM_PREFIX "pstore."

#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/kmsg_dump.h>
#include <tovix/module.h>
#include <tovix/moduleparam.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>

#include "../../lib/decompress_internal.h"
#include "internal.h"

extern "C" {
struct pstore_info *psinfo;
size_t big_oops_buf_sz;
int oopscount;
}

namespace {

// Kernel-log records compress with a small window and little memory: the
// workspace must come out of one allocation made at registration.
constexpr int COMPR_LEVEL = 6;
constexpr int WINDOW_BITS = 12;
constexpr int MEM_LEVEL = 4;
// What deflate takes for its window, hash chains and pending output at
// these settings, and a bound on its state record.
constexpr size_t DEFLATE_BUFFERS = (1u << (WINDOW_BITS + 2)) + (1u << (MEM_LEVEL + 9));
constexpr size_t DEFLATE_STATE_BOUND = 8192;
// Inflate's state record and its window.
constexpr size_t INFLATE_STATE_BOUND = 8192;
constexpr size_t INFLATE_WORKSPACE = INFLATE_STATE_BOUND + (1u << WINDOW_BITS);
constexpr size_t DEFLATE_WORKSPACE = DEFLATE_BUFFERS + DEFLATE_STATE_BOUND;
constexpr size_t ZLIB_WORKSPACE = DEFLATE_WORKSPACE > INFLATE_WORKSPACE ? DEFLATE_WORKSPACE : INFLATE_WORKSPACE;

char *backend;
int pstore_update_ms = -1;

DEFINE_SPINLOCK(pstore_lock);

char *big_oops_buf;

struct zlib_workspace {
    char *base;
    size_t size;
    size_t used;
};
zlib_workspace workspace;
z_stream stream;

unsigned long kmsg_bytes = 10240;

// Set by an oops dump while the filesystem is mounted; the update timer
// then reads the records again.
int pstore_new_entry;

struct timer_list pstore_timer;

void *workspace_alloc(void *opaque, unsigned int items, unsigned int size)
{
    auto *ws = static_cast<zlib_workspace *>(opaque);
    unsigned int bytes;
    if (__builtin_mul_overflow(items, size, &bytes))
        return nullptr;
    const size_t need = (bytes + 15u) & ~size_t{15};
    if (need < bytes || ws->size - ws->used < need)
        return nullptr;
    void *p = ws->base + ws->used;
    ws->used += need;
    return p;
}

// Slices come back all at once, when the next stream resets the workspace.
void workspace_free(void *, void *) {}

// A new stream over the whole workspace, from in to out.
void stream_reset(const void *in, size_t inlen, void *out, size_t outlen)
{
    stream = z_stream{};
    workspace.used = 0;
    stream.zalloc = workspace_alloc;
    stream.zfree = workspace_free;
    stream.opaque = &workspace;
    stream.next_in = static_cast<const unsigned char *>(in);
    stream.avail_in = (unsigned int)inlen;
    stream.next_out = static_cast<unsigned char *>(out);
    stream.avail_out = (unsigned int)outlen;
}

// The compressed length, or -EIO when zlib fails or the result would not
// be smaller than the input.
int pstore_compress(const void *in, void *out, size_t inlen, size_t outlen)
{
    stream_reset(in, inlen, out, outlen);
    int err = deflateInit2_(&stream, COMPR_LEVEL, Z_DEFLATED, WINDOW_BITS, MEM_LEVEL, Z_DEFAULT_STRATEGY,
                            ZLIB_VERSION_TEXT, (int)sizeof(stream));
    if (err != Z_OK)
        return -EIO;
    err = deflate(&stream, Z_FINISH);
    const unsigned long total = stream.total_out;
    deflateEnd(&stream);
    if (err != Z_STREAM_END || total >= inlen)
        return -EIO;
    return (int)total;
}

// The decompressed length, or -EIO.
int pstore_decompress(const void *in, void *out, size_t inlen, size_t outlen)
{
    stream_reset(in, inlen, out, outlen);
    int err = inflateInit2_(&stream, WINDOW_BITS, ZLIB_VERSION_TEXT, (int)sizeof(stream));
    if (err != Z_OK)
        return -EIO;
    err = inflate(&stream, Z_FINISH);
    const unsigned long total = stream.total_out;
    inflateEnd(&stream);
    if (err != Z_STREAM_END)
        return -EIO;
    return (int)total;
}

// The expected compression ratio, in percent, by record size: larger
// records compress better.
unsigned int compression_ratio(size_t bufsize)
{
    if (bufsize >= 1000 && bufsize <= 2000)
        return 56;
    if (bufsize > 2000 && bufsize <= 3000)
        return 54;
    if (bufsize > 3000 && bufsize < 4000)
        return 52;
    if (bufsize >= 4000 && bufsize <= 10000)
        return 45;
    return 60;
}

void allocate_buf_for_compression(struct pstore_info *psi)
{
    const size_t size = psi->bufsize * 100 / compression_ratio(psi->bufsize);
    big_oops_buf = static_cast<char *>(kmalloc(size, GFP_KERNEL_CTX));
    if (!big_oops_buf) {
        pr_err("pstore: No memory for uncompressed data; skipping compression\n");
        return;
    }
    workspace.base = static_cast<char *>(kmalloc(ZLIB_WORKSPACE, GFP_KERNEL_CTX));
    if (!workspace.base) {
        pr_err("pstore: No memory for compression workspace; skipping compression\n");
        kfree(big_oops_buf);
        big_oops_buf = nullptr;
        return;
    }
    workspace.size = ZLIB_WORKSPACE;
    big_oops_buf_sz = size;
}

const char *get_reason_str(enum kmsg_dump_reason reason)
{
    switch (reason) {
    case KMSG_DUMP_PANIC: return "Panic";
    case KMSG_DUMP_OOPS: return "Oops";
    case KMSG_DUMP_EMERG: return "Emergency";
    case KMSG_DUMP_RESTART: return "Restart";
    case KMSG_DUMP_HALT: return "Halt";
    case KMSG_DUMP_POWEROFF: return "Poweroff";
    default: return "Unknown";
    }
}

// The text did not compress: the header, then as much of the newest text
// as the backend's buffer takes.
size_t copy_kmsg_to_buffer(size_t hsize, size_t len)
{
    const size_t bufsize = psinfo->bufsize;
    size_t total_len = hsize + len;
    if (total_len > bufsize) {
        memcpy(psinfo->buf, big_oops_buf, hsize);
        memcpy(psinfo->buf + hsize, big_oops_buf + total_len - (bufsize - hsize), bufsize - hsize);
        total_len = bufsize;
    } else {
        memcpy(psinfo->buf, big_oops_buf, total_len);
    }
    return total_len;
}

void pstore_dump(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason)
{
    const char *why = get_reason_str(reason);
    unsigned long flags = 0;
    bool locked;

    if (pstore_cannot_block_path(reason)) {
        local_irq_save(flags);
        locked = spin_trylock(&psinfo->buf_lock);
        if (!locked) {
            local_irq_restore(flags);
            pr_err("pstore: pstore dump routine blocked in %s path, may corrupt error record\n",
                   in_nmi() ? "NMI" : why);
        }
    } else {
        spin_lock_irqsave(&psinfo->buf_lock, flags);
        locked = true;
    }
    oopscount++;
    unsigned long total = 0;
    for (unsigned int part = 1; total < kmsg_bytes; part++) {
        char *dst;
        size_t size;
        if (big_oops_buf) {
            dst = big_oops_buf;
            size = big_oops_buf_sz;
        } else {
            dst = psinfo->buf;
            size = psinfo->bufsize;
        }
        const int hsize = snprintf(dst, size, "%s#%d Part%u\n", why, oopscount, part);
        size_t len;
        if (!kmsg_dump_get_buffer(dumper, true, dst + hsize, size - hsize, &len))
            break;
        size_t total_len;
        bool compressed = false;
        if (big_oops_buf) {
            const int zipped = pstore_compress(dst, psinfo->buf, hsize + len, psinfo->bufsize);
            if (zipped > 0) {
                compressed = true;
                total_len = (size_t)zipped;
            } else {
                total_len = copy_kmsg_to_buffer(hsize, len);
            }
        } else {
            total_len = hsize + len;
        }
        u64 id;
        const int ret = psinfo->write(PSTORE_TYPE_DMESG, reason, &id, part, oopscount, compressed, total_len, psinfo);
        if (ret == 0 && reason == KMSG_DUMP_OOPS && pstore_is_mounted())
            pstore_new_entry = 1;
        total += total_len;
    }
    if (locked)
        spin_unlock_irqrestore(&psinfo->buf_lock, flags);
}

// A compressed record's text in a new buffer (*text) and its length; -1
// without a staging buffer (compression was never set up), -EIO or
// -ENOMEM otherwise.  The stream is the dumps' too: inflate under the
// buffer lock, into a buffer the size of the staging one.
int pstore_unzip(const char *in, size_t inlen, char **text)
{
    if (!big_oops_buf)
        return -1;
    char *out = static_cast<char *>(kmalloc(big_oops_buf_sz, GFP_KERNEL_CTX));
    if (!out)
        return -ENOMEM;
    unsigned long flags;
    spin_lock_irqsave(&psinfo->buf_lock, flags);
    const int len = pstore_decompress(in, out, inlen, big_oops_buf_sz);
    spin_unlock_irqrestore(&psinfo->buf_lock, flags);
    if (len <= 0) {
        kfree(out);
        return len < 0 ? len : -EIO;
    }
    *text = out;
    return len;
}

struct kmsg_dumper pstore_dumper = {
    .list = LIST_HEAD_INIT(pstore_dumper.list),
    .dump = pstore_dump,
    .max_reason = KMSG_DUMP_UNDEF,
    .active = false,
    .registered = false,
    .cur_idx = 0,
    .next_idx = 0,
    .cur_seq = 0,
    .next_seq = 0,
};

// A backend that only offers write_buf gets this as its write.
int pstore_write_compat(enum pstore_type_id type, enum kmsg_dump_reason reason, u64 *id, unsigned int part,
                        int, bool compressed, size_t size, struct pstore_info *psi)
{
    return psi->write_buf(type, reason, id, part, psinfo->buf, compressed, size, psi);
}

void pstore_dowork(struct work_struct *) { pstore_get_records(1); }
DECLARE_WORK(pstore_work, pstore_dowork);

void pstore_timefunc(unsigned long)
{
    if (pstore_new_entry) {
        pstore_new_entry = 0;
        schedule_work(&pstore_work);
    }
    mod_timer(&pstore_timer, jiffies + msecs_to_jiffies((unsigned int)pstore_update_ms));
}

} // namespace

module_param(backend, charp, 0444);
module_param_named(update_ms, pstore_update_ms, int, 0600);

extern "C" {

bool pstore_cannot_block_path(enum kmsg_dump_reason reason)
{
    if (in_nmi())
        return true;
    return reason == KMSG_DUMP_PANIC || reason == KMSG_DUMP_EMERG;
}

void pstore_set_kmsg_bytes(int bytes) { kmsg_bytes = (unsigned long)bytes; }

int pstore_register(struct pstore_info *psi)
{
    if (backend && strcmp(backend, psi->name))
        return -EPERM;

    spin_lock(&pstore_lock);
    if (psinfo) {
        spin_unlock(&pstore_lock);
        return -EBUSY;
    }
    if (!psi->write)
        psi->write = pstore_write_compat;
    psinfo = psi;
    mutex_init(&psi->read_mutex);
    spin_unlock(&pstore_lock);

    if (!try_module_get(psi->owner)) {
        spin_lock(&pstore_lock);
        psinfo = nullptr;
        spin_unlock(&pstore_lock);
        return -EINVAL;
    }

    allocate_buf_for_compression(psi);
    if (pstore_is_mounted())
        pstore_get_records(0);
    kmsg_dump_register(&pstore_dumper);
    if (pstore_update_ms >= 0) {
        setup_timer(&pstore_timer, pstore_timefunc, 0);
        mod_timer(&pstore_timer, jiffies + msecs_to_jiffies((unsigned int)pstore_update_ms));
    }
    pr_info("pstore: Registered %s as persistent store backend\n", psi->name);
    return 0;
}

void pstore_get_records(int quiet)
{
    struct pstore_info *psi = psinfo;
    // Files need a mounted instance: the update work may run after the
    // last unmount.
    if (!psi || !pstore_is_mounted())
        return;

    int failed = 0;
    mutex_lock(&psi->read_mutex);
    if (!psi->open || !psi->open(psi)) {
        for (;;) {
            u64 id = 0;
            enum pstore_type_id type = PSTORE_TYPE_UNKNOWN;
            int count = 0;
            struct timespec time = {};
            char *buf = nullptr;
            bool compressed = false;
            const ssize_t size = psi->read(&id, &type, &count, &time, &buf, &compressed, psi);
            if (size <= 0)
                break;
            const char *data = buf;
            size_t data_size = (size_t)size;
            char *text = nullptr;
            if (compressed && type == PSTORE_TYPE_DMESG) {
                const int unzipped = pstore_unzip(buf, (size_t)size, &text);
                if (unzipped > 0) {
                    data = text;
                    data_size = (size_t)unzipped;
                    compressed = false;
                } else {
                    pr_err("pstore: decompression failed;returned %d\n", unzipped);
                }
            }
            const int rc = pstore_mkfile(type, psi->name, id, count, data, compressed, data_size, time, psi);
            kfree(text);
            kfree(buf);
            if (rc && (rc != -EEXIST || !quiet))
                failed++;
        }
        if (psi->close)
            psi->close(psi);
    }
    mutex_unlock(&psi->read_mutex);
    if (failed)
        pr_warn("pstore: failed to load %d record(s) from '%s'\n", failed, psi->name);
}

} // extern "C"
