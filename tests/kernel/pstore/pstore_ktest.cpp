// The persistent store over a backend of this suite that keeps its
// records in memory ("ktest", 4000-byte buffer), in boots without the
// error record store so that it is the one backend:
//   "pstore"          dumps (three uncompressed parts, compressed ones),
//                     the files of a mount, a record that does not
//                     decompress, a second read-out, unlinking;
//   "pstore_update"   with "pstore.update_ms", an oops dump shows up in
//                     the mounted instance without a remount;
//   "pstore_backend_choice" with "pstore.backend=" naming another backend:
//                     registration is refused, silently.
#include <tovix/binfmts.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kmsg_dump.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/pstore.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>

#include "../../../fs/pstore/internal.h"
#include "../capture.h"
#include "../fs/path_ops.h"

namespace {

using namespace path_ops;

constexpr const char *MNT = "/ktest-pstore";
constexpr size_t BUFSIZE = 4000;
constexpr int MAX_RECORDS = 24;

struct ram_record {
    bool used;
    u64 id;
    enum pstore_type_id type;
    int count;
    unsigned int part;
    bool compressed;
    size_t size;
    char data[BUFSIZE];
};

struct ram_store {
    ram_record rec[MAX_RECORDS];
    u64 next_id;
    int read_pos;
    int erased;
    int dropped; // writes that found the store full
};
ram_store *store;
char ram_buf[BUFSIZE];

ram_record *free_slot()
{
    for (auto &r : store->rec)
        if (!r.used)
            return &r;
    return nullptr;
}

int ram_write(enum pstore_type_id type, enum kmsg_dump_reason, u64 *id, unsigned int part, int count,
              bool compressed, size_t size, struct pstore_info *psi)
{
    ram_record *r = free_slot();
    if (!r) {
        store->dropped++;
        return -ENOSPC;
    }
    r->used = true;
    r->id = store->next_id++;
    r->type = type;
    r->count = count;
    r->part = part;
    r->compressed = compressed;
    r->size = size;
    memcpy(r->data, psi->buf, size);
    *id = r->id;
    return 0;
}

int ram_open(struct pstore_info *)
{
    store->read_pos = 0;
    return 0;
}

ssize_t ram_read(u64 *id, enum pstore_type_id *type, int *count, struct timespec *time, char **buf,
                 bool *compressed, struct pstore_info *)
{
    for (; store->read_pos < MAX_RECORDS; store->read_pos++) {
        ram_record &r = store->rec[store->read_pos];
        if (!r.used)
            continue;
        store->read_pos++;
        *buf = static_cast<char *>(kmalloc(r.size, GFP_KERNEL_CTX));
        if (!*buf)
            return -ENOMEM;
        memcpy(*buf, r.data, r.size);
        *id = r.id;
        *type = r.type;
        *count = r.count;
        *compressed = r.compressed;
        time->tv_sec = 0;
        time->tv_nsec = 0;
        return (ssize_t)r.size;
    }
    return 0;
}

int ram_erase(enum pstore_type_id, u64 id, int, struct timespec, struct pstore_info *)
{
    for (auto &r : store->rec)
        if (r.used && r.id == id) {
            r.used = false;
            store->erased++;
            return 0;
        }
    return -ENOENT;
}

struct pstore_info ram_info = {
    .owner = nullptr,
    .name = "ktest",
    .buf_lock = __SPIN_LOCK_UNLOCKED(ram_info.buf_lock),
    .buf = ram_buf,
    .bufsize = BUFSIZE,
    .read_mutex = __MUTEX_INITIALIZER(ram_info.read_mutex),
    .flags = 0,
    .open = ram_open,
    .close = nullptr,
    .read = ram_read,
    .write = ram_write,
    .write_buf = nullptr,
    .erase = ram_erase,
    .data = nullptr,
};

void clear_store()
{
    for (auto &r : store->rec)
        r.used = false;
    store->dropped = 0;
}

// The records of one dump, by part; the number found.
int records_of_dump(int count, ram_record **by_part, int max)
{
    int n = 0;
    for (auto &r : store->rec)
        if (r.used && r.count == count && r.part >= 1 && (int)r.part <= max) {
            by_part[r.part - 1] = &r;
            n++;
        }
    return n;
}

bool ensure_registered(ktest *t)
{
    if (!store)
        store = static_cast<ram_store *>(kzalloc(sizeof(ram_store), GFP_KERNEL_CTX));
    if (!store) {
        ktest_fail(t, __FILE__, __LINE__, "no memory for the store");
        return false;
    }
    if (psinfo == &ram_info)
        return true;
    const int rc = pstore_register(&ram_info);
    KT_EXPECT_EQ(t, rc, 0);
    return rc == 0;
}

// Lines of letters from a fixed sequence: deflate cannot bring a
// staging buffer of them under the backend's 4000 bytes.
void print_noise(int lines, u32 seed)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char line[81];
    for (int i = 0; i < lines; i++) {
        for (int j = 0; j < 80; j++) {
            seed = seed * 1103515245u + 12345u;
            line[j] = alphabet[(seed >> 16) & 63];
        }
        line[80] = 0;
        printk(KERN_DEBUG "%s\n", line);
    }
}

// A fresh store holding one oops dump of some lines of noise: its first
// part, or nullptr (the failure reported).
ram_record *fresh_dump(ktest *t, int lines, u32 seed)
{
    if (!ensure_registered(t))
        return nullptr;
    clear_store();
    print_noise(lines, seed);
    kmsg_dump(KMSG_DUMP_OOPS);
    ram_record *parts[MAX_RECORDS] = {};
    records_of_dump(oopscount, parts, MAX_RECORDS);
    if (!parts[0])
        ktest_fail(t, __FILE__, __LINE__, "the dump wrote no first part");
    return parts[0];
}

bool ends_with(const char *data, size_t size, const char *tail)
{
    const size_t n = strlen(tail);
    return size >= n && !memcmp(data + size - n, tail, n);
}

bool starts_with(const char *data, size_t size, const char *head)
{
    const size_t n = strlen(head);
    return size >= n && !memcmp(data, head, n);
}

bool contains(const char *data, size_t size, const char *needle)
{
    const size_t n = strlen(needle);
    for (size_t i = 0; i + n <= size; i++)
        if (!memcmp(data + i, needle, n))
            return true;
    return false;
}

// ---- the mounted instance

bool mount_store(ktest *t)
{
    long err = do_mkdir(MNT, 0755);
    if (err && err != -EEXIST) {
        ktest_fail(t, __FILE__, __LINE__, "mkdir %s: %ld", MNT, err);
        return false;
    }
    err = path_ops::do_mount("pstore", MNT, "pstore", 0);
    if (err) {
        ktest_fail(t, __FILE__, __LINE__, "mount -t pstore: %ld", err);
        return false;
    }
    return true;
}

// Files read in the case are released first, or the mount stays busy.
void unmount_store()
{
    settle();
    do_umount(MNT);
    do_rmdir(MNT);
}

struct name_list {
    struct dir_context ctx;
    int count;
    char names[MAX_RECORDS + 4][64];
};

int collect_name(void *buf, const char *name, int len, loff_t, u64, unsigned)
{
    auto *l = static_cast<name_list *>(buf);
    if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
        return 0;
    if (l->count < MAX_RECORDS + 4 && len < 64) {
        memcpy(l->names[l->count], name, (size_t)len);
        l->names[l->count][len] = 0;
    }
    l->count++;
    return 0;
}

// The names in the instance's root; nullptr when it cannot be read.
name_list *list_store(ktest *t)
{
    auto *l = static_cast<name_list *>(kzalloc(sizeof(name_list), GFP_KERNEL_CTX));
    if (!l)
        return nullptr;
    *const_cast<filldir_t *>(&l->ctx.actor) = collect_name;
    struct file *dir = filp_open(MNT, O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(dir)) {
        ktest_fail(t, __FILE__, __LINE__, "open %s: %ld", MNT, PTR_ERR(dir));
        kfree(l);
        return nullptr;
    }
    KT_EXPECT_EQ(t, iterate_dir(dir, &l->ctx), 0);
    filp_close(dir, nullptr);
    return l;
}

// A file's whole contents (kmalloc'd, *size set), or nullptr.
char *read_file(const char *name, size_t *size)
{
    char path[96];
    snprintf(path, sizeof(path), "%s/%s", MNT, name);
    struct file *f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return nullptr;
    constexpr size_t cap = 32768;
    char *text = static_cast<char *>(kzalloc(cap, GFP_KERNEL_CTX));
    size_t at = 0;
    while (text && at < cap) {
        const int n = kernel_read(f, (loff_t)at, text + at, (unsigned long)(cap - at));
        if (n <= 0)
            break;
        at += (size_t)n;
    }
    filp_close(f, nullptr);
    *size = at;
    return text;
}

void dmesg_name(char *name, size_t size, u64 id, bool compressed)
{
    snprintf(name, size, "dmesg-ktest-%lld%s", (long long)id, compressed ? ".enc.z" : "");
}

// ---- "pstore"

void registration_sizes_the_staging_buffer(ktest *t)
{
    {
        ktest_util::capture cap;
        if (!ensure_registered(t))
            return;
        KT_EXPECT(t, strstr(cap.finish(), "pstore: Registered ktest as persistent store backend") != nullptr);
    }
    // 4000 bytes compress to about 45 per cent.
    KT_EXPECT_EQ(t, big_oops_buf_sz, 4000 * 100 / 45);
    KT_EXPECT_EQ(t, big_oops_buf_sz, 8888);

    // Another backend, whole in itself: still only one may register.
    static struct pstore_info second;
    second = ram_info;
    second.name = "ktest2";
    spin_lock_init(&second.buf_lock);
    KT_EXPECT_EQ(t, pstore_register(&second), -EBUSY);
    KT_EXPECT(t, psinfo == &ram_info);
}

// 10240 bytes of log in 4000-byte records that do not compress: three
// parts of one dump, each the header and the newest text that fits.
void uncompressible_dump_writes_three_parts(ktest *t)
{
    if (!ensure_registered(t))
        return;
    clear_store();
    print_noise(450, 0x1234567);
    printk(KERN_DEBUG "pstore-ktest: newest line\n");
    const int before = oopscount;
    kmsg_dump(KMSG_DUMP_OOPS);
    KT_EXPECT_EQ(t, oopscount, before + 1);

    ram_record *parts[4] = {};
    KT_EXPECT_EQ(t, records_of_dump(oopscount, parts, 4), 3);
    KT_EXPECT_EQ(t, store->dropped, 0);
    for (int p = 0; p < 3; p++) {
        if (!parts[p]) {
            ktest_fail(t, __FILE__, __LINE__, "part %d missing", p + 1);
            continue;
        }
        char header[32];
        snprintf(header, sizeof(header), "Oops#%d Part%d\n", oopscount, p + 1);
        KT_EXPECT(t, !parts[p]->compressed);
        KT_EXPECT_EQ(t, parts[p]->size, BUFSIZE);
        KT_EXPECT(t, starts_with(parts[p]->data, parts[p]->size, header));
        KT_EXPECT_EQ(t, parts[p]->type, PSTORE_TYPE_DMESG);
    }
    // Part 1 holds the newest text, up to the last line.
    if (parts[0])
        KT_EXPECT(t, ends_with(parts[0]->data, parts[0]->size, "pstore-ktest: newest line\n"));
    // After the header comes text, not a second header.
    char header[32];
    const size_t hlen = (size_t)snprintf(header, sizeof(header), "Oops#%d Part1\n", oopscount);
    if (parts[0])
        KT_EXPECT(t, !contains(parts[0]->data + hlen, parts[0]->size - hlen, "Oops#"));
}

// Repetitive log compresses: the record is flagged, and a mount shows
// it decompressed, header first.
void compressed_dump_reads_back_as_text(ktest *t)
{
    if (!ensure_registered(t))
        return;
    clear_store();
    for (int i = 0; i < 120; i++)
        printk(KERN_DEBUG "pstore-ktest: compressible line %d of the same words\n", i);
    kmsg_dump(KMSG_DUMP_OOPS);
    ram_record *parts[24] = {};
    const int n = records_of_dump(oopscount, parts, 24);
    KT_EXPECT(t, n >= 1);
    if (!parts[0])
        return;
    KT_EXPECT(t, parts[0]->compressed);
    KT_EXPECT(t, parts[0]->size < BUFSIZE);

    if (!mount_store(t))
        return;
    char name[64];
    dmesg_name(name, sizeof(name), parts[0]->id, false);
    size_t size = 0;
    char *text = read_file(name, &size);
    KT_EXPECT(t, text != nullptr);
    if (text) {
        char header[32];
        snprintf(header, sizeof(header), "Oops#%d Part1\n", oopscount);
        KT_EXPECT(t, starts_with(text, size, header));
        KT_EXPECT(t, contains(text, size, "pstore-ktest: compressible line 119 of the same words"));
        KT_EXPECT(t, size > parts[0]->size);
        KT_EXPECT(t, size <= big_oops_buf_sz);
    }
    kfree(text);
    unmount_store();
}

// A record flagged compressed that is not a zlib stream stays as it came,
// under a name that says so.
void bad_compressed_record_keeps_its_bytes(ktest *t)
{
    if (!ensure_registered(t))
        return;
    clear_store();
    ram_record *r = free_slot();
    r->used = true;
    r->id = 777;
    r->type = PSTORE_TYPE_DMESG;
    r->count = 1;
    r->part = 1;
    r->compressed = true;
    r->size = 64;
    memset(r->data, 0x5a, r->size);

    ktest_util::capture cap;
    if (!mount_store(t))
        return;
    KT_EXPECT(t, strstr(cap.finish(), "pstore: decompression failed;returned -5") != nullptr);
    size_t size = 0;
    char *text = read_file("dmesg-ktest-777.enc.z", &size);
    KT_EXPECT(t, text != nullptr);
    KT_EXPECT_EQ(t, size, 64);
    if (text)
        KT_EXPECT_EQ(t, text[0], 0x5a);
    kfree(text);
    unmount_store();
}

// A function-trace record file prints its 12-byte records one a line,
// passing over the partial record in front.
void ftrace_records_print_by_line(ktest *t)
{
    if (!ensure_registered(t))
        return;
    clear_store();
    ram_record *r = free_slot();
    r->used = true;
    r->id = 5;
    r->type = PSTORE_TYPE_FTRACE;
    r->count = 0;
    r->part = 0;
    r->compressed = false;
    const struct pstore_ftrace_record recs[2] = {
        {(u32)(unsigned long)&pstore_register, (u32)(unsigned long)&pstore_get_records, 1},
        {(u32)(unsigned long)&pstore_mkfile, (u32)(unsigned long)&pstore_register, 3},
    };
    memset(r->data, 0x11, 4);
    memcpy(r->data + 4, recs, sizeof(recs));
    r->size = 4 + sizeof(recs);

    if (!mount_store(t))
        return;
    size_t size = 0;
    char *text = read_file("ftrace-ktest", &size);
    KT_EXPECT(t, text != nullptr);
    if (text) {
        char want[160];
        snprintf(want, sizeof(want), "1 %08lx  %08lx  pstore_register <- pstore_get_records+0x0/",
                 (unsigned long)recs[0].ip, (unsigned long)recs[0].parent_ip);
        KT_EXPECT(t, starts_with(text, size, want));
        snprintf(want, sizeof(want), "\n3 %08lx  %08lx  pstore_mkfile <- pstore_register+0x0/",
                 (unsigned long)recs[1].ip, (unsigned long)recs[1].parent_ip);
        KT_EXPECT(t, contains(text, size, want));
        KT_EXPECT(t, ends_with(text, size, "\n"));
        int lines = 0;
        for (size_t i = 0; i < size; i++)
            lines += text[i] == '\n';
        KT_EXPECT_EQ(t, lines, 2);
        if (!starts_with(text, size, "1 "))
            printk(KERN_INFO "pstore-ktest: ftrace file: %.*s\n", (int)size, text);
    }
    kfree(text);
    unmount_store();
}

// Reading the backend again, as the update timer does, makes no second
// file of a record.
void second_read_makes_no_duplicates(ktest *t)
{
    if (!fresh_dump(t, 10, 99))
        return;
    int records = 0;
    for (auto &r : store->rec)
        records += r.used;
    if (!mount_store(t))
        return;
    name_list *first = list_store(t);
    {
        ktest_util::capture cap;
        pstore_get_records(1);
        KT_EXPECT(t, strstr(cap.finish(), "pstore: failed to load") == nullptr);
    }
    name_list *second = list_store(t);
    if (first && second) {
        KT_EXPECT_EQ(t, first->count, records);
        KT_EXPECT_EQ(t, second->count, records);
    }
    kfree(first);
    kfree(second);
    unmount_store();
}

// Unlinking erases the record; a backend that cannot erase keeps it.
void unlink_erases_or_is_refused(ktest *t)
{
    ram_record *first = fresh_dump(t, 10, 7);
    if (!first)
        return;
    const u64 id = first->id;
    if (!mount_store(t))
        return;
    char name[64], path[96];
    dmesg_name(name, sizeof(name), id, false);
    snprintf(path, sizeof(path), "%s/%s", MNT, name);
    KT_EXPECT(t, exists(path));

    auto *erase = ram_info.erase;
    ram_info.erase = nullptr;
    KT_EXPECT_EQ(t, do_unlink(path), -EPERM);
    ram_info.erase = erase;
    KT_EXPECT(t, exists(path));
    KT_EXPECT(t, first->used);

    const int erased = store->erased;
    KT_EXPECT_EQ(t, do_unlink(path), 0);
    KT_EXPECT(t, !exists(path));
    KT_EXPECT_EQ(t, store->erased, erased + 1);
    KT_EXPECT(t, !first->used);
    unmount_store();

    // A new mount reads the backend again: the record stays gone.
    if (!mount_store(t))
        return;
    KT_EXPECT(t, !exists(path));
    unmount_store();
}

// ---- "pstore_update"

void oops_appears_while_mounted(ktest *t)
{
    if (!mount_store(t))
        return;
    ram_record *first = fresh_dump(t, 5, 3);
    if (!first) {
        unmount_store();
        return;
    }
    char name[64], path[96];
    dmesg_name(name, sizeof(name), first->id, false);
    snprintf(path, sizeof(path), "%s/%s", MNT, name);
    // The timer runs every 20 ms; the work after it on a busy emulator
    // may take long: wait for the file, a minute at most.
    bool seen = false;
    for (int i = 0; i < 3000 && !seen; i++) {
        seen = exists(path);
        if (!seen)
            msleep(20);
    }
    KT_EXPECT(t, seen);
    unmount_store();
}

// ---- "pstore_backend_choice"

void other_backend_is_refused_silently(ktest *t)
{
    if (!store)
        store = static_cast<ram_store *>(kzalloc(sizeof(ram_store), GFP_KERNEL_CTX));
    ktest_util::capture cap;
    KT_EXPECT_EQ(t, pstore_register(&ram_info), -EPERM);
    const char *text = cap.finish();
    KT_EXPECT(t, strstr(text, "pstore") == nullptr);
    KT_EXPECT(t, psinfo == nullptr);
}

} // namespace

KTEST_SUITE(pstore, KTEST_CASE(registration_sizes_the_staging_buffer),
            KTEST_CASE(uncompressible_dump_writes_three_parts), KTEST_CASE(compressed_dump_reads_back_as_text),
            KTEST_CASE(bad_compressed_record_keeps_its_bytes), KTEST_CASE(ftrace_records_print_by_line),
            KTEST_CASE(second_read_makes_no_duplicates),
            KTEST_CASE(unlink_erases_or_is_refused));
KTEST_SUITE(pstore_update, KTEST_CASE(oops_appears_while_mounted));
KTEST_SUITE(pstore_backend_choice, KTEST_CASE(other_backend_is_refused_silently));
