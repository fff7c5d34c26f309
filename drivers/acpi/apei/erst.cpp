// The error record store: firmware keeps CPER records in non-volatile
// storage and exposes it as serialization actions plus a memory window
// records pass through.  This file checks the table, claims and maps the
// registers and the window, runs the store's own instruction set, and
// offers the record API: write, read, clear, count, and a walk over the
// record identifiers through a cache.
//
// The persistent store's one backend ("erst") sits on top of the record
// API: kernel-log dumps and machine-check records as CPER records of the
// store's own creator.
//
// Locks: `erst_lock` (a spinlock, taken with interrupts off) serialises
// every firmware operation and the window; the cache mutex serialises the
// cache.  Paths that need both take the mutex first.  A writer never
// waits for `erst_lock`: the panic and machine-check paths write, and they
// may have interrupted its holder.
#include <tovix/acpi.h>
#include <tovix/acpi/apei.h>
#include <tovix/acpi/kit.h>
#include <tovix/acpi/cper.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/irqflags.h>
#include <tovix/mutex.h>
#include <tovix/nmi.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/pstore.h>
#include <tovix/ratelimit.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/vmalloc.h>

extern "C" {
int erst_disable;
#ifdef CONFIG_KTEST
// The test image's stand-in for faulty firmware: sees the window after the
// firmware filled it for a read, and may change it (null: nothing).
void (*erst_ktest_read_hook)(void *window, u64 size);
#endif
}

namespace {

// Per operation, in ns; busy polls step by 100 ns; stalls are capped.
constexpr u64 FIRMWARE_TIMEOUT = 1000000;
constexpr u64 SPIN_UNIT = 100;
constexpr u64 FIRMWARE_MAX_STALL = 50; // us

acpi_table_erst *erst_tab;

struct erst_erange {
    u64 base;
    u64 size;
    void *vaddr;
    u32 attr;
};
erst_erange erst_erange;

DEFINE_RAW_SPINLOCK(erst_lock);

struct erst_record_id_cache {
    struct mutex lock;
    u64 *entries;
    int len;
    int size;
    int refcount;
};
erst_record_id_cache erst_record_id_cache = {
    .lock = __MUTEX_INITIALIZER(erst_record_id_cache.lock),
    .entries = nullptr,
    .len = 0,
    .size = 0,
    .refcount = 0,
};
constexpr int ERST_RECORD_ID_CACHE_SIZE_MIN = 16;
constexpr int ERST_RECORD_ID_CACHE_SIZE_MAX = 1024;

DEFINE_RATELIMIT_STATE(erst_nvram_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
DEFINE_RATELIMIT_STATE(erst_ids_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// Holds erst_lock with interrupts off for the scope.
class erst_guard {
public:
    erst_guard() { flags_ = _raw_spin_lock_irqsave(&erst_lock); }
    ~erst_guard() { _raw_spin_unlock_irqrestore(&erst_lock, flags_); }
    erst_guard(const erst_guard &) = delete;
    erst_guard &operator=(const erst_guard &) = delete;

private:
    unsigned long flags_;
};

int erst_errno(int command_status)
{
    switch (command_status) {
    case ERST_STATUS_SUCCESS: return 0;
    case ERST_STATUS_NOT_ENOUGH_SPACE: return -ENOSPC;
    case ERST_STATUS_HARDWARE_NOT_AVAILABLE: return -ENODEV;
    case ERST_STATUS_RECORD_STORE_EMPTY:
    case ERST_STATUS_RECORD_NOT_FOUND: return -ENOENT;
    case ERST_STATUS_FAILED:
    default: return -EINVAL;
    }
}

bool erst_timedout(u64 *t, u64 spin_unit)
{
    if (*t < spin_unit) {
        pr_warn("ERST: [Firmware Warn]: Firmware does not respond in time.\n");
        return true;
    }
    *t -= spin_unit;
    ndelay(spin_unit);
    touch_nmi_watchdog();
    return false;
}

// ---- the store's instructions ------------------------------------------

// LOAD_VAR1, LOAD_VAR2 and the two address bases: a context field = the
// register.
template <u64 apei_exec_context::*field> int erst_exec_load(apei_exec_context *ctx, acpi_whea_header *entry)
{
    return __apei_exec_read_register(entry, &(ctx->*field));
}

int erst_exec_store_var1(apei_exec_context *ctx, acpi_whea_header *entry)
{
    return __apei_exec_write_register(entry, ctx->var1);
}

int erst_exec_add(apei_exec_context *ctx, acpi_whea_header *)
{
    ctx->var1 += ctx->var2;
    return 0;
}

int erst_exec_subtract(apei_exec_context *ctx, acpi_whea_header *)
{
    ctx->var1 -= ctx->var2;
    return 0;
}

// ADD_VALUE and SUBTRACT_VALUE: register = register +/- the context value.
template <bool add> int erst_exec_change_value(apei_exec_context *ctx, acpi_whea_header *entry)
{
    u64 val;
    int rc = __apei_exec_read_register(entry, &val);
    if (rc)
        return rc;
    return __apei_exec_write_register(entry, add ? val + ctx->value : val - ctx->value);
}

// Firmware may ask for long stalls; they are capped, and said so unless an
// NMI is running (printing there could deadlock).
u64 erst_capped_stall(u64 stall_time, bool while_true)
{
    if (stall_time <= FIRMWARE_MAX_STALL)
        return stall_time;
    if (!in_nmi()) {
        if (while_true)
            pr_warn("ERST: [Firmware Warn]: Too long stall time for stall while true instruction: 0x%llx.\n",
                    (unsigned long long)stall_time);
        else
            pr_warn("ERST: [Firmware Warn]: Too long stall time for stall instruction: 0x%llx.\n",
                    (unsigned long long)stall_time);
    }
    return FIRMWARE_MAX_STALL;
}

int erst_exec_stall(apei_exec_context *ctx, acpi_whea_header *)
{
    udelay((unsigned long)erst_capped_stall(ctx->value, false));
    return 0;
}

int erst_exec_stall_while_true(apei_exec_context *ctx, acpi_whea_header *entry)
{
    const u64 stall_time = erst_capped_stall(ctx->var1, true);
    u64 timeout = FIRMWARE_TIMEOUT;
    for (;;) {
        u64 val;
        int rc = __apei_exec_read_register(entry, &val);
        if (rc)
            return rc;
        if (val != ctx->value)
            break;
        if (erst_timedout(&timeout, stall_time * 1000))
            return -EIO;
    }
    return 0;
}

int erst_exec_skip_next_instruction_if_true(apei_exec_context *ctx, acpi_whea_header *entry)
{
    u64 val;
    int rc = __apei_exec_read_register(entry, &val);
    if (rc)
        return rc;
    if (val == ctx->value) {
        ctx->ip += 2;
        return APEI_EXEC_SET_IP;
    }
    return 0;
}

int erst_exec_goto(apei_exec_context *ctx, acpi_whea_header *)
{
    ctx->ip = (u32)ctx->value;
    return APEI_EXEC_SET_IP;
}

int erst_exec_move_data(apei_exec_context *ctx, acpi_whea_header *entry)
{
    // Mapping may sleep: not from an interrupt.
    if (in_interrupt()) {
        pr_warn("ERST: MOVE_DATA can not be used in interrupt context.\n");
        return -EBUSY;
    }
    u64 offset;
    int rc = __apei_exec_read_register(entry, &offset);
    if (rc)
        return rc;
    void *src = (void *)ioremap(ctx->src_base + offset, (unsigned long)ctx->var2);
    if (!src)
        return -ENOMEM;
    void *dst = (void *)ioremap(ctx->dst_base + offset, (unsigned long)ctx->var2);
    if (!dst) {
        iounmap(src);
        return -ENOMEM;
    }
    memmove(dst, src, (size_t)ctx->var2);
    iounmap(src);
    iounmap(dst);
    return 0;
}

apei_exec_ins_type erst_ins_type[] = {
    [ACPI_ERST_READ_REGISTER] = {APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_read_register},
    [ACPI_ERST_READ_REGISTER_VALUE] = {APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_read_register_value},
    [ACPI_ERST_WRITE_REGISTER] = {APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_write_register},
    [ACPI_ERST_WRITE_REGISTER_VALUE] = {APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_write_register_value},
    [ACPI_ERST_NOOP] = {0, apei_exec_noop},
    [ACPI_ERST_LOAD_VAR1] = {APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_load<&apei_exec_context::var1>},
    [ACPI_ERST_LOAD_VAR2] = {APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_load<&apei_exec_context::var2>},
    [ACPI_ERST_STORE_VAR1] = {APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_store_var1},
    [ACPI_ERST_ADD] = {0, erst_exec_add},
    [ACPI_ERST_SUBTRACT] = {0, erst_exec_subtract},
    [ACPI_ERST_ADD_VALUE] = {APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_change_value<true>},
    [ACPI_ERST_SUBTRACT_VALUE] = {APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_change_value<false>},
    [ACPI_ERST_STALL] = {0, erst_exec_stall},
    [ACPI_ERST_STALL_WHILE_TRUE] = {APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_stall_while_true},
    [ACPI_ERST_SKIP_NEXT_IF_TRUE] = {APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_skip_next_instruction_if_true},
    [ACPI_ERST_GOTO] = {0, erst_exec_goto},
    [ACPI_ERST_SET_SRC_ADDRESS_BASE] = {APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_load<&apei_exec_context::src_base>},
    [ACPI_ERST_SET_DST_ADDRESS_BASE] = {APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_load<&apei_exec_context::dst_base>},
    [ACPI_ERST_MOVE_DATA] = {APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_move_data},
};
static_assert(sizeof(erst_ins_type) / sizeof(erst_ins_type[0]) == ACPI_ERST_INSTRUCTION_RESERVED);

void erst_exec_ctx_init(apei_exec_context *ctx)
{
    *ctx = apei_exec_context{};
    apei_exec_ctx_init(ctx, erst_ins_type, ACPI_ERST_INSTRUCTION_RESERVED,
                       reinterpret_cast<acpi_whea_header *>(erst_tab + 1), erst_tab->entries);
}

// The value one GET action reads.
int erst_get_value(u8 action, u64 *value)
{
    apei_exec_context ctx;
    erst_exec_ctx_init(&ctx);
    int rc = apei_exec_run(&ctx, action);
    if (!rc)
        *value = ctx.value;
    return rc;
}

int erst_get_erange(struct erst_erange *range)
{
    u64 attr = 0;
    int rc = erst_get_value(ACPI_ERST_GET_ERROR_RANGE, &range->base);
    if (!rc)
        rc = erst_get_value(ACPI_ERST_GET_ERROR_LENGTH, &range->size);
    if (!rc)
        rc = erst_get_value(ACPI_ERST_GET_ERROR_ATTRIBUTES, &attr);
    if (!rc)
        range->attr = (u32)attr;
    return rc;
}

ssize_t __erst_get_record_count(void)
{
    u64 count = 0;
    int rc = erst_get_value(ACPI_ERST_GET_RECORD_COUNT, &count);
    return rc ? rc : (ssize_t)count;
}

int __erst_get_next_record_id(u64 *record_id) { return erst_get_value(ACPI_ERST_GET_RECORD_ID, record_id); }

// EXECUTE_OPERATION, the busy poll and the command status: the common
// tail of write, read and clear.
int erst_execute_and_wait(apei_exec_context *ctx)
{
    int rc = apei_exec_run(ctx, ACPI_ERST_EXECUTE_OPERATION);
    if (rc)
        return rc;
    u64 timeout = FIRMWARE_TIMEOUT;
    for (;;) {
        rc = apei_exec_run(ctx, ACPI_ERST_CHECK_BUSY_STATUS);
        if (rc)
            return rc;
        if (!ctx->value)
            break;
        if (erst_timedout(&timeout, SPIN_UNIT))
            return -EIO;
    }
    rc = apei_exec_run(ctx, ACPI_ERST_GET_COMMAND_STATUS);
    if (rc)
        return rc;
    const u64 status = ctx->value;
    rc = apei_exec_run_optional(ctx, ACPI_ERST_END);
    if (rc)
        return rc;
    return erst_errno((int)status);
}

// One storage operation: its begin action (optional), the record offset
// and identifier where it takes them, then the execute-and-wait steps.
int erst_storage_op(u8 begin, const u64 *offset, const u64 *record_id)
{
    apei_exec_context ctx;
    erst_exec_ctx_init(&ctx);
    int rc = apei_exec_run_optional(&ctx, begin);
    if (rc)
        return rc;
    auto set = [&ctx](u8 action, const u64 *value) {
        if (!value)
            return 0;
        ctx.value = *value;
        return apei_exec_run(&ctx, action);
    };
    rc = set(ACPI_ERST_SET_RECORD_OFFSET, offset);
    if (!rc)
        rc = set(ACPI_ERST_SET_RECORD_ID, record_id);
    return rc ? rc : erst_execute_and_wait(&ctx);
}

int __erst_write_to_storage(u64 offset) { return erst_storage_op(ACPI_ERST_BEGIN_WRITE, &offset, nullptr); }

int __erst_read_from_storage(u64 record_id, u64 offset)
{
    return erst_storage_op(ACPI_ERST_BEGIN_READ, &offset, &record_id);
}

int __erst_clear_from_storage(u64 record_id) { return erst_storage_op(ACPI_ERST_BEGIN_CLEAR, nullptr, &record_id); }

void pr_unimpl_nvram()
{
    if (__ratelimit(&erst_nvram_rs))
        pr_warn("ERST: NVRAM ERST Log Address Range not implemented yet.\n");
}

// ---- the record-identifier cache (under its mutex) ---------------------

// Small arrays from the slab, larger ones from vmalloc, by byte size.
void *cache_alloc(size_t bytes)
{
    return bytes < PAGE_SIZE ? kmalloc(bytes, GFP_KERNEL_CTX) : vmalloc(bytes);
}

void cache_free(void *p, size_t bytes)
{
    if (bytes < PAGE_SIZE)
        kfree(p);
    else
        vfree(p);
}

int __erst_record_id_cache_add_one(void)
{
    u64 id, prev_id, first_id;
    int rc;
    {
        erst_guard guard;
        rc = __erst_get_next_record_id(&id);
    }
    if (rc == -ENOENT)
        return 0;
    if (rc)
        return rc;
    if (id == APEI_ERST_INVALID_RECORD_ID)
        return 0;
    first_id = prev_id = id;
retry:
    u64 *entries = erst_record_id_cache.entries;
    int i;
    for (i = 0; i < erst_record_id_cache.len; i++) {
        if (entries[i] == id)
            break;
    }
    if (i < erst_record_id_cache.len) {
        // Known already: ask for the next one, unless the firmware wrapped.
        {
            erst_guard guard;
            rc = __erst_get_next_record_id(&id);
        }
        if (rc == -ENOENT)
            return 0;
        if (rc)
            return rc;
        if (id == APEI_ERST_INVALID_RECORD_ID || id == prev_id || id == first_id)
            return 0;
        prev_id = id;
        goto retry;
    }
    if (erst_record_id_cache.len >= erst_record_id_cache.size) {
        int new_size = erst_record_id_cache.size * 2;
        if (new_size < ERST_RECORD_ID_CACHE_SIZE_MIN)
            new_size = ERST_RECORD_ID_CACHE_SIZE_MIN;
        if (new_size > ERST_RECORD_ID_CACHE_SIZE_MAX)
            new_size = ERST_RECORD_ID_CACHE_SIZE_MAX;
        if (new_size <= erst_record_id_cache.size) {
            if (__ratelimit(&erst_ids_rs))
                pr_warn("ERST: [Firmware Warn]: too many record IDs!\n");
            return 0;
        }
        auto *new_entries = static_cast<u64 *>(cache_alloc(new_size * sizeof(u64)));
        if (!new_entries)
            return -ENOMEM;
        if (entries) {
            memcpy(new_entries, entries, erst_record_id_cache.len * sizeof(u64));
            cache_free(entries, erst_record_id_cache.size * sizeof(u64));
        }
        erst_record_id_cache.entries = entries = new_entries;
        erst_record_id_cache.size = new_size;
    }
    entries[i] = id;
    erst_record_id_cache.len++;
    return 1;
}

void __erst_record_id_cache_compact(void)
{
    u64 *entries = erst_record_id_cache.entries;
    int wpos = 0;
    for (int i = 0; i < erst_record_id_cache.len; i++) {
        if (entries[i] == APEI_ERST_INVALID_RECORD_ID)
            continue;
        if (wpos != i)
            entries[wpos] = entries[i];
        wpos++;
    }
    erst_record_id_cache.len = wpos;
}

int erst_init_steps(void);

} // namespace

extern "C" {

ssize_t erst_get_record_count(void)
{
    if (erst_disable)
        return -ENODEV;
    erst_guard guard;
    return __erst_get_record_count();
}

int erst_get_record_id_begin(int *pos)
{
    if (erst_disable)
        return -ENODEV;
    int rc = mutex_lock_interruptible(&erst_record_id_cache.lock);
    if (rc)
        return rc;
    erst_record_id_cache.refcount++;
    mutex_unlock(&erst_record_id_cache.lock);
    *pos = 0;
    return 0;
}

int erst_get_record_id_next(int *pos, u64 *record_id)
{
    if (erst_disable)
        return -ENODEV;
    // *pos == -1 means the walk already ended.
    if (*pos < 0) {
        *record_id = APEI_ERST_INVALID_RECORD_ID;
        return 0;
    }
    mutex_lock(&erst_record_id_cache.lock);
    int rc = 0;
    u64 *entries = erst_record_id_cache.entries;
    for (; *pos < erst_record_id_cache.len; (*pos)++)
        if (entries[*pos] != APEI_ERST_INVALID_RECORD_ID)
            break;
    if (*pos < erst_record_id_cache.len) {
        *record_id = entries[*pos];
        (*pos)++;
        goto out_unlock;
    }
    rc = __erst_record_id_cache_add_one();
    if (rc < 0)
        goto out_unlock;
    if (rc == 1) {
        *record_id = erst_record_id_cache.entries[*pos];
        (*pos)++;
    } else {
        *pos = -1;
        *record_id = APEI_ERST_INVALID_RECORD_ID;
    }
    rc = 0;
out_unlock:
    mutex_unlock(&erst_record_id_cache.lock);
    return rc;
}

void erst_get_record_id_end(void)
{
    // A walk that was begun must end, even when it was interrupted.
    mutex_lock(&erst_record_id_cache.lock);
    erst_record_id_cache.refcount--;
    if (!erst_record_id_cache.refcount)
        __erst_record_id_cache_compact();
    mutex_unlock(&erst_record_id_cache.lock);
}

int erst_write(const struct cper_record_header *record)
{
    if (erst_disable)
        return -ENODEV;
    if (memcmp(record->signature, CPER_SIG_RECORD, CPER_SIG_SIZE))
        return -EINVAL;

    unsigned long flags;
    if (erst_erange.attr & ERST_RANGE_NVRAM) {
        local_irq_save(flags);
        if (!raw_spin_trylock(&erst_lock)) {
            local_irq_restore(flags);
            return -EBUSY;
        }
        raw_spin_unlock(&erst_lock);
        local_irq_restore(flags);
        return -ENOSYS;
    }
    // A length that does not even cover the header would leave the
    // window's header half stale and the persistence mark past the copy.
    if (record->record_length > erst_erange.size || record->record_length < sizeof(cper_record_header))
        return -EINVAL;

    local_irq_save(flags);
    if (!raw_spin_trylock(&erst_lock)) {
        local_irq_restore(flags);
        return -EBUSY;
    }
    memcpy(erst_erange.vaddr, record, record->record_length);
    auto *rcd_erange = static_cast<cper_record_header *>(erst_erange.vaddr);
    // "ER" in the first two bytes: written through the error record store.
    auto *persistence = reinterpret_cast<u8 *>(&rcd_erange->persistence_information);
    persistence[0] = 'E';
    persistence[1] = 'R';
    int rc = __erst_write_to_storage(0);
    raw_spin_unlock(&erst_lock);
    local_irq_restore(flags);
    return rc;
}

ssize_t erst_read(u64 record_id, struct cper_record_header *record, size_t buflen)
{
    if (erst_disable)
        return -ENODEV;
    erst_guard guard;
    if (erst_erange.attr & ERST_RANGE_NVRAM) {
        pr_unimpl_nvram();
        return -ENOSYS;
    }
    int rc = __erst_read_from_storage(record_id, 0);
    if (rc)
        return rc;
#ifdef CONFIG_KTEST
    if (erst_ktest_read_hook)
        erst_ktest_read_hook(erst_erange.vaddr, erst_erange.size);
#endif
    const auto *rcd_tmp = static_cast<const cper_record_header *>(erst_erange.vaddr);
    const u32 len = rcd_tmp->record_length;
    // The window holds what firmware put there: never copy more than it.
    if (len > erst_erange.size)
        return -EIO;
    if (len <= buflen)
        memcpy(record, rcd_tmp, len);
    return len;
}

int erst_clear(u64 record_id)
{
    if (erst_disable)
        return -ENODEV;
    int rc = mutex_lock_interruptible(&erst_record_id_cache.lock);
    if (rc)
        return rc;
    {
        erst_guard guard;
        if (erst_erange.attr & ERST_RANGE_NVRAM) {
            pr_unimpl_nvram();
            rc = -ENOSYS;
        } else {
            rc = __erst_clear_from_storage(record_id);
        }
    }
    if (!rc) {
        u64 *entries = erst_record_id_cache.entries;
        for (int i = 0; i < erst_record_id_cache.len; i++)
            if (entries[i] == record_id)
                entries[i] = APEI_ERST_INVALID_RECORD_ID;
        if (!erst_record_id_cache.refcount)
            __erst_record_id_cache_compact();
    }
    mutex_unlock(&erst_record_id_cache.lock);
    return rc;
}

} // extern "C"

// ---- the persistent store's backend -------------------------------------

namespace {

// Records the store writes: a CPER header, one section, the data.
struct __attribute__((packed)) cper_pstore_record {
    cper_record_header hdr;
    cper_section_descriptor sec_hdr;
    char data[];
};
static_assert(sizeof(cper_pstore_record) == 200);

#define CPER_CREATOR_PSTORE \
    GUID_LE(0x75a574e3, 0x5052, 0x4b29, 0x8a, 0x8e, 0xbe, 0x2c, 0x64, 0x90, 0xb8, 0x9d)
#define CPER_NOTIFY_MCE GUID_LE(0xE8F56FFE, 0x919C, 0x4cc5, 0xBA, 0x88, 0x65, 0xAB, 0xE1, 0x49, 0x13, 0xBB)
#define CPER_SECTION_TYPE_DMESG \
    GUID_LE(0xc197e04e, 0xd545, 0x4a70, 0x9c, 0x17, 0xa5, 0x54, 0x94, 0x19, 0xeb, 0x12)
#define CPER_SECTION_TYPE_DMESG_Z \
    GUID_LE(0x4f118707, 0x04dd, 0x4055, 0xb5, 0xdd, 0x95, 0x6d, 0x34, 0xdd, 0xfa, 0xc6)
#define CPER_SECTION_TYPE_MCE GUID_LE(0xfe08ffbe, 0x95e4, 0x4be7, 0xbc, 0x73, 0x40, 0x96, 0x04, 0x4a, 0x38, 0xfc)

constexpr u16 CPER_RECORD_REV = 0x0100;
constexpr u16 CPER_SEC_REV = 0x0100;
constexpr u32 CPER_HW_ERROR_FLAGS_PREVERR = 2;

bool guid_equal(const guid_le &a, const guid_le &b) { return !memcmp(&a, &b, sizeof(a)); }

int reader_pos;

int erst_open_pstore(struct pstore_info *)
{
    if (erst_disable)
        return -ENODEV;
    return erst_get_record_id_begin(&reader_pos);
}

int erst_close_pstore(struct pstore_info *)
{
    erst_get_record_id_end();
    return 0;
}

ssize_t erst_reader(u64 *id, enum pstore_type_id *type, int *, struct timespec *time, char **buf,
                    bool *compressed, struct pstore_info *psi)
{
    const size_t rcd_len = psi->bufsize + sizeof(cper_pstore_record);
    auto *rcd = static_cast<cper_pstore_record *>(kmalloc(rcd_len, GFP_KERNEL_CTX));
    if (!rcd)
        return -ENOMEM;
    ssize_t len;
    int rc;
    u64 record_id;
    for (;;) {
        rc = erst_get_record_id_next(&reader_pos, &record_id);
        if (rc)
            goto out;
        // The walk's end.
        if (record_id == APEI_ERST_INVALID_RECORD_ID) {
            rc = -EINVAL;
            goto out;
        }
        len = erst_read(record_id, &rcd->hdr, rcd_len);
        // Cleared since the walk saw it.
        if (len == -ENOENT)
            continue;
        // Nothing was copied: the buffer still holds the record before.
        if (len > (ssize_t)rcd_len)
            continue;
        if (len < (ssize_t)sizeof(cper_pstore_record)) {
            rc = len < 0 ? (int)len : -EIO;
            goto out;
        }
        if (guid_equal(rcd->hdr.creator_id, CPER_CREATOR_PSTORE))
            break;
    }
    len -= sizeof(cper_pstore_record);
    *buf = static_cast<char *>(kmalloc((size_t)len, GFP_KERNEL_CTX));
    if (!*buf) {
        rc = -ENOMEM;
        goto out;
    }
    memcpy(*buf, rcd->data, (size_t)len);
    *id = record_id;
    *compressed = false;
    if (guid_equal(rcd->sec_hdr.section_type, CPER_SECTION_TYPE_DMESG_Z)) {
        *type = PSTORE_TYPE_DMESG;
        *compressed = true;
    } else if (guid_equal(rcd->sec_hdr.section_type, CPER_SECTION_TYPE_DMESG)) {
        *type = PSTORE_TYPE_DMESG;
    } else if (guid_equal(rcd->sec_hdr.section_type, CPER_SECTION_TYPE_MCE)) {
        *type = PSTORE_TYPE_MCE;
    } else {
        *type = PSTORE_TYPE_UNKNOWN;
    }
    time->tv_sec = (rcd->hdr.validation_bits & CPER_VALID_TIMESTAMP) ? (time_t)rcd->hdr.timestamp : 0;
    time->tv_nsec = 0;
out:
    kfree(rcd);
    return rc ? rc : len;
}

// The headers go in the 200 bytes in front of the data, which the store
// put in the buffer it was offered.
int erst_writer(enum pstore_type_id type, enum kmsg_dump_reason, u64 *id, unsigned int, int, bool compressed,
                size_t size, struct pstore_info *psi)
{
    guid_le section_type;
    switch (type) {
    case PSTORE_TYPE_DMESG: section_type = compressed ? CPER_SECTION_TYPE_DMESG_Z : CPER_SECTION_TYPE_DMESG; break;
    case PSTORE_TYPE_MCE: section_type = CPER_SECTION_TYPE_MCE; break;
    default: return -EINVAL;
    }
    auto *rcd = reinterpret_cast<cper_pstore_record *>(psi->buf - sizeof(cper_pstore_record));
    memset(rcd, 0, sizeof(*rcd));
    memcpy(rcd->hdr.signature, CPER_SIG_RECORD, CPER_SIG_SIZE);
    rcd->hdr.revision = CPER_RECORD_REV;
    rcd->hdr.signature_end = CPER_SIG_END;
    rcd->hdr.section_count = 1;
    rcd->hdr.error_severity = CPER_SEV_FATAL;
    rcd->hdr.validation_bits = CPER_VALID_TIMESTAMP;
    rcd->hdr.record_length = (u32)(sizeof(*rcd) + size);
    rcd->hdr.timestamp = get_seconds();
    rcd->hdr.creator_id = CPER_CREATOR_PSTORE;
    rcd->hdr.notification_type = CPER_NOTIFY_MCE;
    rcd->hdr.record_id = cper_next_record_id();
    rcd->hdr.flags = CPER_HW_ERROR_FLAGS_PREVERR;

    rcd->sec_hdr.section_offset = sizeof(*rcd);
    rcd->sec_hdr.section_length = (u32)size;
    rcd->sec_hdr.revision = CPER_SEC_REV;
    rcd->sec_hdr.validation_bits = 0;
    rcd->sec_hdr.flags = CPER_SEC_PRIMARY;
    rcd->sec_hdr.section_type = section_type;
    rcd->sec_hdr.section_severity = CPER_SEV_FATAL;

    *id = rcd->hdr.record_id;
    return erst_write(&rcd->hdr);
}

int erst_clearer(enum pstore_type_id, u64 id, int, struct timespec, struct pstore_info *) { return erst_clear(id); }

struct pstore_info erst_info = {
    .owner = nullptr,
    .name = "erst",
    .buf_lock = __SPIN_LOCK_UNLOCKED(erst_info.buf_lock),
    .buf = nullptr,
    .bufsize = 0,
    .read_mutex = __MUTEX_INITIALIZER(erst_info.read_mutex),
    .flags = PSTORE_FLAGS_FRAGILE,
    .open = erst_open_pstore,
    .close = erst_close_pstore,
    .read = erst_reader,
    .write = erst_writer,
    .write_buf = nullptr,
    .erase = erst_clearer,
    .data = nullptr,
};

// The whole window's size, so that the headers fit in front of the data.
void __init erst_register_pstore(void)
{
    char *buf = static_cast<char *>(kmalloc((size_t)erst_erange.size, GFP_KERNEL_CTX));
    if (!buf) {
        pr_err("ERST: Failed to allocate %lld bytes for persistent store error log.\n",
               (long long)erst_erange.size);
        return;
    }
    erst_info.buf = buf + sizeof(cper_pstore_record);
    erst_info.bufsize = (size_t)erst_erange.size - sizeof(cper_pstore_record);
    const int rc = pstore_register(&erst_info);
    if (rc) {
        if (rc != -EPERM)
            pr_info("ERST: Could not register with persistent store.\n");
        erst_info.buf = nullptr;
        erst_info.bufsize = 0;
        kfree(buf);
    }
}

} // namespace

namespace {

int __init erst_init(void)
{
    if (acpi_disabled) {
        erst_disable = 1;
        return 0;
    }
    if (erst_disable) {
        pr_info("ERST: Error Record Serialization Table (ERST) support is disabled.\n");
        return 0;
    }
    int rc = erst_init_steps();
    if (rc)
        erst_disable = 1;
    return rc;
}

int __init erst_init_steps(void)
{
    acpi_table_header *table = nullptr;
    acpi_status status = acpi_get_table(ACPI_SIG_ERST, 0, &table);
    if (status == AE_NOT_FOUND) {
        erst_disable = 1;
        return 0;
    }
    if (ACPI_FAILURE(status)) {
        pr_err("ERST: Failed to get table, %s\n", acpi_format_exception(status));
        return -EINVAL;
    }
    erst_tab = reinterpret_cast<acpi_table_erst *>(table);
    if (erst_check_table(erst_tab)) {
        pr_err("ERST: [Firmware Bug]: ERST table is invalid.\n");
        acpi_put_table(table);
        erst_tab = nullptr;
        return -EINVAL;
    }

    apei_exec_context ctx;
    erst_exec_ctx_init(&ctx);
    apei_resources erst_resources;
    apei_resources_init(&erst_resources);
    int rc = apei_exec_collect_resources(&ctx, &erst_resources);
    if (rc)
        goto err_fini;
    rc = apei_resources_request(&erst_resources, "APEI ERST");
    if (rc)
        goto err_fini;
    rc = apei_exec_pre_map_gars(&ctx);
    if (rc)
        goto err_release;
    rc = erst_get_erange(&erst_erange);
    if (rc) {
        if (rc == -ENODEV)
            pr_info("ERST: The corresponding hardware device or firmware implementation is not available.\n");
        else
            pr_err("ERST: Failed to get Error Log Address Range.\n");
        goto err_unmap_reg;
    }
    if (!erst_erange.size || erst_erange.base + erst_erange.size > 0x100000000ull ||
        !request_mem_region((resource_size_t)erst_erange.base, (resource_size_t)erst_erange.size, "APEI ERST")) {
        pr_err("ERST: Can not request [mem %#010llx-%#010llx] for ERST.\n", (unsigned long long)erst_erange.base,
               (unsigned long long)(erst_erange.base + erst_erange.size - 1));
        rc = -EIO;
        goto err_unmap_reg;
    }
    erst_erange.vaddr = (void *)ioremap_cache((resource_size_t)erst_erange.base, (unsigned long)erst_erange.size);
    if (!erst_erange.vaddr) {
        rc = -ENOMEM;
        goto err_release_erange;
    }
    pr_info("ERST: Error Record Serialization Table (ERST) support is initialized.\n");

    apei_resources_fini(&erst_resources);
    erst_register_pstore();
    return 0;

err_release_erange:
    release_mem_region((resource_size_t)erst_erange.base, (resource_size_t)erst_erange.size);
err_unmap_reg:
    apei_exec_post_unmap_gars(&ctx);
err_release:
    apei_resources_release(&erst_resources);
err_fini:
    apei_resources_fini(&erst_resources);
    return rc;
}

int __init setup_erst_disable(char *)
{
    erst_disable = 1;
    return 1;
}

} // namespace

__setup("erst_disable", setup_erst_disable);
device_initcall(erst_init);
