// Records: the sample an overflow writes, laid out by the event's
// `sample_type`, the `sample_id_all` trailer of every other record, and
// the side-band records (mappings, task names, forks and exits,
// throttling, reads) offered to every event that wants them.
//
// Sample preparation and output run in the overflow path, often in NMI
// context: nothing here sleeps, locks or allocates there.  The side-band
// emitters run in process context from the memory-mapping code, exec,
// prctl, fork and exit; only perf_event_mmap allocates (the path buffer),
// before any record is written.
#include <tovix/bug.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kdev_t.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/percpu.h>
#include <tovix/percpu-alloc.h>
#include <tovix/perf_event.h>
#include <tovix/pid.h>
#include <tovix/pid_namespace.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_clock.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/x86/perf_event.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/ptrace.h>
#include <uapi/tovix/limits.h>

#include "ring_calc.h"
#include "ring_output.h"

extern "C" unsigned int perf_output_copy_user(struct perf_output_handle *handle, const void __user *buf,
                                              unsigned int len);

namespace {

// Bytes that fit the current page before its end are stored here; the
// copy that crosses or reaches a page end goes the general way.
inline void output_bytes(struct perf_output_handle *handle, const void *buf, unsigned int len)
{
    if (len < handle->size) {
        memcpy(handle->addr, buf, len);
        handle->addr = static_cast<char *>(handle->addr) + len;
        handle->size -= len;
    } else {
        perf_output_copy(handle, buf, len);
    }
}

template <typename T> void output_put(struct perf_output_handle *handle, const T &value)
{
    if (sizeof(T) < handle->size) {
        __builtin_memcpy(handle->addr, &value, sizeof(T));
        handle->addr = static_cast<char *>(handle->addr) + sizeof(T);
        handle->size -= sizeof(T);
    } else {
        perf_output_copy(handle, &value, sizeof(value));
    }
}

// An 8-byte part of a record as the word it is stored as.
template <typename T> u64 as_word(const T &v)
{
    static_assert(sizeof(T) == 8);
    u64 w;
    __builtin_memcpy(&w, &v, 8);
    return w;
}

// Puts a run of fixed-size words: straight into the page when all of them
// fit before its end (records start 8-aligned), else one by one.  `emit`
// is called with a sink that takes each word.
constexpr unsigned int MAX_FIXED_WORDS = 12;
template <typename F> __always_inline void output_words(struct perf_output_handle *handle, F emit)
{
    if (handle->size > MAX_FIXED_WORDS * 8) {
        u64 *start = static_cast<u64 *>(handle->addr), *p = start;
        emit([&](u64 w) __attribute__((always_inline)) { *p++ = w; });
        unsigned int len = (unsigned int)(p - start) * 8;
        handle->addr = p;
        handle->size -= len;
    } else {
        emit([&](u64 w) __attribute__((always_inline)) { output_put(handle, w); });
    }
}

u64 primary_event_id(struct perf_event *event)
{
    return event->parent ? event->parent->id : event->id;
}

u32 event_pid(struct perf_event *event, struct task_struct *p)
{
    return (u32)task_tgid_nr_ns(p, event->ns);
}

u32 event_tid(struct perf_event *event, struct task_struct *p)
{
    return (u32)__task_pid_nr_ns(p, PIDTYPE_PID, event->ns);
}

// Every sample bit lies in the low word (the open refuses the others), and
// a 32-bit processor tests one word in one instruction.
static_assert(PERF_SAMPLE_MAX <= (1ULL << 32));
__always_inline u32 sample_bits(u64 sample_type) { return (u32)sample_type; }

// The sample's clock: the caller is almost always pinned already (an
// overflow runs with preemption or interrupts off), so the clock is read
// without a preemption pair of its own; a preemptible caller (side-band
// records from process context) takes the general read.
__always_inline u64 sample_clock()
{
    if (preempt_count() || irqs_disabled())
        return sched_clock_cpu_nopreempt(raw_smp_processor_id());
    return local_clock();
}

// The running task's pid and tid as the event's namespace sees them.
__always_inline decltype(perf_sample_data::tid_entry) tid_entry_of(struct perf_event *event)
{
    decltype(perf_sample_data::tid_entry) e;
    // The running task's numbers in the first namespace are its own.
    if (event->ns == &init_pid_ns) {
        e.pid = (u32)current->tgid;
        e.tid = (u32)current->pid;
    } else {
        e.pid = event_pid(event, current);
        e.tid = event_tid(event, current);
    }
    return e;
}

// With `time` given, the clock has been read already.
__always_inline void fill_id(struct perf_sample_data *data, struct perf_event *event, u64 time = ~0ULL)
{
    const u32 sample_type = sample_bits(event->attr.sample_type);
    data->type = event->attr.sample_type;
    if (sample_type & PERF_SAMPLE_TID)
        data->tid_entry = tid_entry_of(event);
    if (sample_type & PERF_SAMPLE_TIME)
        data->time = time != ~0ULL ? time : sample_clock();
    if (sample_type & (PERF_SAMPLE_ID | PERF_SAMPLE_IDENTIFIER))
        data->id = primary_event_id(event);
    if (sample_type & PERF_SAMPLE_STREAM_ID)
        data->stream_id = event->id;
    if (sample_type & PERF_SAMPLE_CPU) {
        data->cpu_entry.cpu = (u32)raw_smp_processor_id();
        data->cpu_entry.reserved = 0;
    }
}

void output_id(struct perf_output_handle *handle, struct perf_sample_data *data)
{
    const u32 sample_type = sample_bits(data->type);
    output_words(handle, [&](auto put) __attribute__((always_inline)) {
        if (sample_type & PERF_SAMPLE_TID)
            put(as_word(data->tid_entry));
        if (sample_type & PERF_SAMPLE_TIME)
            put(data->time);
        if (sample_type & PERF_SAMPLE_ID)
            put(data->id);
        if (sample_type & PERF_SAMPLE_STREAM_ID)
            put(data->stream_id);
        if (sample_type & PERF_SAMPLE_CPU)
            put(as_word(data->cpu_entry));
        if (sample_type & PERF_SAMPLE_IDENTIFIER)
            put(data->id);
    });
}

// The clocks a read value reports, from the clock alone: the output path
// may not take the context lock.
void read_times(struct perf_event *event, u64 *enabled, u64 *running)
{
    u64 ctx_time = local_clock() + event->shadow_ctx_time;
    *enabled = ctx_time - event->tstamp_enabled;
    *running = ctx_time - event->tstamp_running;
}

void output_read_one(struct perf_output_handle *handle, struct perf_event *event, u64 enabled, u64 running)
{
    u64 read_format = event->attr.read_format;
    output_put(handle, perf_event_count(event));
    if (read_format & PERF_FORMAT_TOTAL_TIME_ENABLED)
        output_put(handle, enabled + (u64)atomic64_read(&event->child_total_time_enabled));
    if (read_format & PERF_FORMAT_TOTAL_TIME_RUNNING)
        output_put(handle, running + (u64)atomic64_read(&event->child_total_time_running));
    if (read_format & PERF_FORMAT_ID)
        output_put(handle, primary_event_id(event));
}

void output_read_group(struct perf_output_handle *handle, struct perf_event *event, u64 enabled, u64 running)
{
    struct perf_event *leader = event->group_leader;
    u64 read_format = event->attr.read_format;
    output_put(handle, (u64)(1 + leader->nr_siblings));
    if (read_format & PERF_FORMAT_TOTAL_TIME_ENABLED)
        output_put(handle, enabled);
    if (read_format & PERF_FORMAT_TOTAL_TIME_RUNNING)
        output_put(handle, running);
    if (leader != event)
        leader->pmu->read(leader);
    output_put(handle, perf_event_count(leader));
    if (read_format & PERF_FORMAT_ID)
        output_put(handle, primary_event_id(leader));
    struct perf_event *sub;
    list_for_each_entry(sub, &leader->sibling_list, group_entry) {
        if (sub != event && sub->state == PERF_EVENT_STATE_ACTIVE)
            sub->pmu->read(sub);
        output_put(handle, perf_event_count(sub));
        if (read_format & PERF_FORMAT_ID)
            output_put(handle, primary_event_id(sub));
    }
}

void output_read(struct perf_output_handle *handle, struct perf_event *event)
{
    u64 enabled = 0, running = 0;
    if (event->attr.read_format & (PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING))
        read_times(event, &enabled, &running);
    if (event->attr.read_format & PERF_FORMAT_GROUP)
        output_read_group(handle, event, enabled, running);
    else
        output_read_one(handle, event, enabled, running);
}

// The user registers of a sample: the interrupted ones when they are user
// mode, else those the task entered the kernel with, if it has a user
// side at all.
void sample_regs_user(struct perf_regs_user *regs_user, struct pt_regs *regs)
{
    if (regs && user_mode(regs)) {
        regs_user->abi = perf_reg_abi(current);
        regs_user->regs = regs;
    } else if (current->mm) {
        regs_user->abi = perf_reg_abi(current);
        regs_user->regs = task_pt_regs(current);
    } else {
        regs_user->abi = PERF_SAMPLE_REGS_ABI_NONE;
        regs_user->regs = nullptr;
    }
}

// The parts of a sample after PERIOD; most samples have none of them.
constexpr u64 VARIABLE_PARTS = PERF_SAMPLE_READ | PERF_SAMPLE_CALLCHAIN | PERF_SAMPLE_RAW |
                               PERF_SAMPLE_BRANCH_STACK | PERF_SAMPLE_REGS_USER | PERF_SAMPLE_STACK_USER |
                               PERF_SAMPLE_WEIGHT | PERF_SAMPLE_DATA_SRC | PERF_SAMPLE_TRANSACTION;
void output_variable_parts(struct perf_output_handle *handle, struct perf_sample_data *data,
                           struct perf_event *event);

// ---- side-band delivery

// Offers a record to every enabled event of ctx that matches this CPU and
// cgroup.
template <typename F> void sideband_ctx(struct perf_event_context *ctx, F &output)
{
    struct perf_event *event;
    list_for_each_entry_rcu(event, &ctx->event_list, event_entry) {
        if (event->state < PERF_EVENT_STATE_INACTIVE)
            continue;
        if (!event_filter_match(event))
            continue;
        output(event);
    }
}

// Every CPU context of this CPU (a shared one once), and the current
// task's context of each PMU or, when given, task_ctx alone.
template <typename F> void sideband(F output, struct perf_event_context *task_ctx)
{
    rcu_read_lock();
    preempt_disable();
    struct pmu *pmu;
    list_for_each_entry_rcu(pmu, &pmus, entry) {
        struct perf_cpu_context *cpuctx = per_cpu_ptr(pmu->pmu_cpu_context, (unsigned int)raw_smp_processor_id());
        if (cpuctx->unique_pmu != pmu)
            continue;
        sideband_ctx(&cpuctx->ctx, output);
        if (task_ctx)
            continue;
        int ctxn = pmu->task_ctx_nr;
        if (ctxn < 0)
            continue;
        struct perf_event_context *ctx = rcu_dereference(current->perf_event_ctxp[ctxn]);
        if (ctx)
            sideband_ctx(ctx, output);
    }
    if (task_ctx)
        sideband_ctx(task_ctx, output);
    preempt_enable();
    rcu_read_unlock();
}

// Writes one side-band record: `body` of `size` bytes whose first 8 are
// the header, then the name (if any, `name_size` bytes of zero-padded
// name), then the trailer.
void output_sideband(struct perf_event *event, struct perf_event_header *header, const void *body, u32 size,
                     const char *name, u32 name_size)
{
    struct perf_sample_data sample;
    struct perf_output_handle handle;
    u16 plain = header->size;
    perf_event_header__init_id(header, &sample, event);
    if (perf_output_begin(&handle, event, header->size)) {
        header->size = plain;
        return;
    }
    perf_output_copy(&handle, header, sizeof(*header));
    perf_output_copy(&handle, static_cast<const char *>(body) + sizeof(*header), size - sizeof(*header));
    if (name)
        perf_output_copy(&handle, name, name_size);
    perf_event__output_id_sample(event, &handle, &sample);
    perf_output_end(&handle);
    header->size = plain;
}

} // namespace

extern "C" {

void perf_event_header__init_id(struct perf_event_header *header, struct perf_sample_data *data,
                                struct perf_event *event)
{
    if (event->attr.sample_id_all) {
        header->size = (u16)(header->size + event->id_header_size);
        fill_id(data, event);
    }
}

void perf_event__output_id_sample(struct perf_event *event, struct perf_output_handle *handle,
                                  struct perf_sample_data *sample)
{
    if (event->attr.sample_id_all)
        output_id(handle, sample);
}

} // extern "C"

namespace {

__always_inline void prepare_sample(struct perf_event_header *header, struct perf_sample_data *data,
                                    struct perf_event *event, struct pt_regs *regs)
{
    const u32 sample_type = sample_bits(event->attr.sample_type);
    header->type = PERF_RECORD_SAMPLE;
    header->size = (u16)(sizeof(*header) + event->header_size);
    const bool flat = perf_frame_is_flat(regs);
    header->misc = (u16)(flat ? perf_flat_misc_flags(regs) : perf_misc_flags(regs));
    fill_id(data, event);
    u32 size = header->size + event->id_header_size;

    if (sample_type & PERF_SAMPLE_IP)
        data->ip = flat ? regs->ip : perf_instruction_pointer(regs);
    if (!(sample_type & VARIABLE_PARTS)) {
        header->size = (u16)size;
        return;
    }
    if (sample_type & PERF_SAMPLE_CALLCHAIN) {
        data->callchain = perf_callchain(event, regs);
        size += data->callchain ? (u32)(data->callchain->nr + 1) * 8 : 8;
    }
    if (sample_type & PERF_SAMPLE_RAW) {
        if (data->raw) {
            size += data->raw->size + 4;
            WARN_ON_ONCE((data->raw->size + 4) % 8);
        } else {
            size += 8;
        }
    }
    if (sample_type & PERF_SAMPLE_BRANCH_STACK)
        size += data->br_stack ? 8 + 24 * (u32)data->br_stack->nr : 8;
    if (sample_type & (PERF_SAMPLE_REGS_USER | PERF_SAMPLE_STACK_USER))
        sample_regs_user(&data->regs_user, regs);
    if (sample_type & PERF_SAMPLE_REGS_USER)
        size += data->regs_user.abi ? 8 + 8 * (u32)__builtin_popcountll(event->attr.sample_regs_user) : 8;
    // Last: the dump takes what the record's 16-bit size leaves.
    if (sample_type & PERF_SAMPLE_STACK_USER) {
        struct pt_regs *uregs = data->regs_user.regs;
        u32 dump = ring_calc::stack_user_dump_size(event->attr.sample_stack_user, uregs ? uregs->sp : 0,
                                                   TASK_SIZE, size, uregs != nullptr);
        data->stack_user_size = dump;
        size += ring_calc::stack_user_part_size(dump);
    }
    header->size = (u16)size;
}

// Count-based wakeups, unless the reader asked for byte-based ones.
__always_inline void count_wakeup(struct perf_output_handle *handle, struct perf_event *event)
{
    if (!event->attr.watermark && event->attr.wakeup_events) {
        struct ring_buffer *rb = handle->rb;
        int events = atomic_add_return(1, &rb->events);
        if (events >= (int)event->attr.wakeup_events) {
            atomic_sub_return((int)event->attr.wakeup_events, &rb->events);
            atomic_add_return(1, &rb->wakeup);
        }
    }
}

__always_inline void output_sample(struct perf_output_handle *handle, struct perf_event_header *header,
                                   struct perf_sample_data *data, struct perf_event *event)
{
    const u32 sample_type = sample_bits(data->type);
    // The fixed words up to PERIOD, stored in one run: this is every
    // overflow's path.
    output_words(handle, [&](auto put) __attribute__((always_inline)) {
        put(as_word(*header));
        if (sample_type & PERF_SAMPLE_IDENTIFIER)
            put(data->id);
        if (sample_type & PERF_SAMPLE_IP)
            put(data->ip);
        if (sample_type & PERF_SAMPLE_TID)
            put(as_word(data->tid_entry));
        if (sample_type & PERF_SAMPLE_TIME)
            put(data->time);
        if (sample_type & PERF_SAMPLE_ADDR)
            put(data->addr);
        if (sample_type & PERF_SAMPLE_ID)
            put(data->id);
        if (sample_type & PERF_SAMPLE_STREAM_ID)
            put(data->stream_id);
        if (sample_type & PERF_SAMPLE_CPU)
            put(as_word(data->cpu_entry));
        if (sample_type & PERF_SAMPLE_PERIOD)
            put(data->period);
    });
    if (sample_type & VARIABLE_PARTS)
        output_variable_parts(handle, data, event);

    count_wakeup(handle, event);
}

// A sample of fixed parts only, the usual kind: its values are taken as
// prepare_sample takes them (the clock before the reservation) and go
// from where they are read straight into the page, without the trip
// through the sample record.  Near a page's end the record is filled and
// written the general way.
__always_inline void output_fixed_sample(struct perf_event *event, struct perf_sample_data *data,
                                         struct pt_regs *regs)
{
    const u32 sample_type = sample_bits(event->attr.sample_type);
    struct perf_event_header header;
    header.type = PERF_RECORD_SAMPLE;
    const bool flat = perf_frame_is_flat(regs);
    header.misc = (u16)(flat ? perf_flat_misc_flags(regs) : perf_misc_flags(regs));
    header.size = (u16)(sizeof(header) + event->header_size + event->id_header_size);
    u64 time = 0;
    if (sample_type & PERF_SAMPLE_TIME)
        time = sample_clock();
    u64 ip = 0;
    if (sample_type & PERF_SAMPLE_IP)
        ip = flat ? regs->ip : perf_instruction_pointer(regs);

    struct perf_output_handle handle;
    if (ring_output::begin(&handle, event, header.size))
        return;
    if (handle.size > MAX_FIXED_WORDS * 8) {
        u64 *start = static_cast<u64 *>(handle.addr), *p = start;
        *p++ = as_word(header);
        if (sample_type & PERF_SAMPLE_IDENTIFIER)
            *p++ = primary_event_id(event);
        if (sample_type & PERF_SAMPLE_IP)
            *p++ = ip;
        if (sample_type & PERF_SAMPLE_TID)
            *p++ = as_word(tid_entry_of(event));
        if (sample_type & PERF_SAMPLE_TIME)
            *p++ = time;
        if (sample_type & PERF_SAMPLE_ADDR)
            *p++ = data->addr;
        if (sample_type & PERF_SAMPLE_ID)
            *p++ = primary_event_id(event);
        if (sample_type & PERF_SAMPLE_STREAM_ID)
            *p++ = event->id;
        if (sample_type & PERF_SAMPLE_CPU)
            *p++ = (u32)raw_smp_processor_id();
        if (sample_type & PERF_SAMPLE_PERIOD)
            *p++ = data->period;
        handle.addr = p;
        handle.size -= (unsigned long)(p - start) * 8;
        count_wakeup(&handle, event);
    } else {
        fill_id(data, event, time);
        data->ip = ip;
        perf_output_sample(&handle, &header, data, event);
    }
    ring_output::end(&handle);
}

} // namespace

extern "C" {

void perf_prepare_sample(struct perf_event_header *header, struct perf_sample_data *data,
                         struct perf_event *event, struct pt_regs *regs)
{
    prepare_sample(header, data, event, regs);
}

void perf_output_sample(struct perf_output_handle *handle, struct perf_event_header *header,
                        struct perf_sample_data *data, struct perf_event *event)
{
    output_sample(handle, header, data, event);
}

} // extern "C"

namespace {

// Everything of a sample after PERIOD, in its order.
void output_variable_parts(struct perf_output_handle *handle, struct perf_sample_data *data,
                           struct perf_event *event)
{
    const u32 sample_type = sample_bits(data->type);
    if (sample_type & PERF_SAMPLE_READ)
        output_read(handle, event);
    if (sample_type & PERF_SAMPLE_CALLCHAIN) {
        if (data->callchain) {
            u32 n = (u32)data->callchain->nr + 1;
            output_bytes(handle, data->callchain, n * 8);
        } else {
            output_put(handle, (u64)0);
        }
    }
    if (sample_type & PERF_SAMPLE_RAW) {
        if (data->raw) {
            output_put(handle, data->raw->size);
            perf_output_copy(handle, data->raw->data, data->raw->size);
        } else {
            struct {
                u32 size;
                u32 data;
            } raw = {4, 0};
            output_put(handle, raw);
        }
    }
    if (sample_type & PERF_SAMPLE_BRANCH_STACK) {
        if (data->br_stack) {
            output_put(handle, data->br_stack->nr);
            perf_output_copy(handle, data->br_stack->entries, (u32)data->br_stack->nr * 24);
        } else {
            output_put(handle, (u64)0);
        }
    }
    if (sample_type & PERF_SAMPLE_REGS_USER) {
        output_put(handle, data->regs_user.abi);
        if (data->regs_user.abi) {
            u64 mask = event->attr.sample_regs_user;
            for (int bit = 0; bit < 64; bit++)
                if (mask & (1ULL << bit))
                    output_put(handle, perf_reg_value(data->regs_user.regs, bit));
        }
    }
    if (sample_type & PERF_SAMPLE_STACK_USER) {
        u64 size = data->stack_user_size;
        output_put(handle, size);
        if (size) {
            const void __user *sp = reinterpret_cast<const void __user *>(data->regs_user.regs->sp);
            u64 copied = perf_output_copy_user(handle, sp, (unsigned int)size);
            output_put(handle, copied);
        }
    }
    if (sample_type & PERF_SAMPLE_WEIGHT)
        output_put(handle, data->weight);
    if (sample_type & PERF_SAMPLE_DATA_SRC)
        output_put(handle, data->data_src.val);
    if (sample_type & PERF_SAMPLE_TRANSACTION)
        output_put(handle, data->txn);
}

} // namespace

extern "C" {

void perf_event_output(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
    struct perf_output_handle handle;
    struct perf_event_header header;
    // A fixed-parts sample reads nothing under RCU before the ring's own
    // section begins; the variable parts (the call chain's buffers) do.
    if (!(sample_bits(event->attr.sample_type) & VARIABLE_PARTS)) {
        output_fixed_sample(event, data, regs);
        return;
    }
    rcu_read_lock();
    prepare_sample(&header, data, event, regs);
    if (!ring_output::begin(&handle, event, header.size)) {
        output_sample(&handle, &header, data, event);
        ring_output::end(&handle);
    }
    rcu_read_unlock();
}

void perf_event_read_event(struct perf_event *event, struct task_struct *task)
{
    struct perf_output_handle handle;
    struct perf_sample_data sample;
    struct {
        struct perf_event_header header;
        u32 pid;
        u32 tid;
    } read_event = {
        .header = {.type = PERF_RECORD_READ, .misc = 0, .size = (u16)(sizeof(read_event) + event->read_size)},
        .pid = event_pid(event, task),
        .tid = event_tid(event, task),
    };
    perf_event_header__init_id(&read_event.header, &sample, event);
    if (perf_output_begin(&handle, event, read_event.header.size))
        return;
    output_put(&handle, read_event);
    output_read(&handle, event);
    perf_event__output_id_sample(event, &handle, &sample);
    perf_output_end(&handle);
}

void perf_log_throttle(struct perf_event *event, int enable)
{
    struct perf_output_handle handle;
    struct perf_sample_data sample;
    struct {
        struct perf_event_header header;
        u64 time;
        u64 id;
        u64 stream_id;
    } throttle_event = {
        .header = {.type = (u32)(enable ? PERF_RECORD_UNTHROTTLE : PERF_RECORD_THROTTLE), .misc = 0,
                   .size = sizeof(throttle_event)},
        .time = local_clock(),
        .id = primary_event_id(event),
        .stream_id = event->id,
    };
    perf_event_header__init_id(&throttle_event.header, &sample, event);
    if (perf_output_begin(&handle, event, throttle_event.header.size))
        return;
    output_put(&handle, throttle_event);
    perf_event__output_id_sample(event, &handle, &sample);
    perf_output_end(&handle);
}

void perf_event_task(struct task_struct *task, struct perf_event_context *task_ctx, int new_)
{
    if (!atomic_read(&nr_comm_events) && !atomic_read(&nr_mmap_events) && !atomic_read(&nr_task_events))
        return;
    struct {
        struct perf_event_header header;
        u32 pid, ppid, tid, ptid;
        u64 time;
    } task_event;
    task_event.header = {.type = (u32)(new_ ? PERF_RECORD_FORK : PERF_RECORD_EXIT), .misc = 0,
                         .size = sizeof(task_event)};
    task_event.time = local_clock();
    sideband(
        [&](struct perf_event *event) {
            const perf_event_attr &a = event->attr;
            if (!a.comm && !a.mmap && !a.mmap2 && !a.mmap_data && !a.task)
                return;
            task_event.pid = event_pid(event, task);
            task_event.ppid = event_pid(event, current);
            task_event.tid = event_tid(event, task);
            task_event.ptid = event_tid(event, current);
            output_sideband(event, &task_event.header, &task_event, sizeof(task_event), nullptr, 0);
        },
        task_ctx);
}

void perf_event_fork(struct task_struct *task)
{
    perf_event_task(task, nullptr, 1);
}

void perf_event_comm(struct task_struct *task, bool exec)
{
    if (!atomic_read(&nr_comm_events))
        return;
    char comm[TASK_COMM_LEN];
    memset(comm, 0, sizeof(comm));
    strlcpy(comm, task->comm, sizeof(comm));
    u32 name_size = ring_calc::record_name_size((u32)strlen(comm));
    struct {
        struct perf_event_header header;
        u32 pid, tid;
    } comm_event;
    comm_event.header = {.type = PERF_RECORD_COMM, .misc = (u16)(exec ? PERF_RECORD_MISC_COMM_EXEC : 0),
                         .size = (u16)(sizeof(comm_event) + name_size)};
    sideband(
        [&](struct perf_event *event) {
            if (!event->attr.comm)
                return;
            comm_event.pid = event_pid(event, task);
            comm_event.tid = event_tid(event, task);
            output_sideband(event, &comm_event.header, &comm_event, sizeof(comm_event), comm, name_size);
        },
        nullptr);
}

void perf_event_mmap(struct vm_area_struct *vma)
{
    if (!atomic_read(&nr_mmap_events))
        return;
    // The name goes in whole words, zero-padded; the path buffer leaves
    // room for that padding.
    char tmp[16];
    char *buf = nullptr;
    const char *name;
    u32 maj = 0, min = 0, prot = 0, flags = 0;
    u64 ino = 0, gen = 0;
    struct file *file = vma->vm_file;

    if (vma->vm_flags & VMA_READ)
        prot |= PERF_MMAP2_PROT_READ;
    if (vma->vm_flags & VMA_WRITE)
        prot |= PERF_MMAP2_PROT_WRITE;
    if (vma->vm_flags & VMA_EXEC)
        prot |= PERF_MMAP2_PROT_EXEC;
    flags = (vma->vm_flags & VMA_SHARED) ? PERF_MMAP2_MAP_SHARED : PERF_MMAP2_MAP_PRIVATE;
    if (vma->vm_flags & VMA_DENY_WRITE)
        flags |= PERF_MMAP2_MAP_DENYWRITE;
    if (vma->vm_flags & VMA_LOCKED)
        flags |= PERF_MMAP2_MAP_LOCKED;
    if (vma->vm_flags & VMA_HUGE_POOL)
        flags |= PERF_MMAP2_MAP_HUGETLB;

    if (file) {
        struct inode *inode = file_inode(file);
        buf = static_cast<char *>(kzalloc(PATH_MAX, GFP_KERNEL_CTX));
        if (!buf) {
            name = "//enomem";
        } else {
            char *p = d_path(&file->f_path, buf, PATH_MAX - 8);
            name = IS_ERR(p) ? "//toolong" : p;
        }
        maj = MAJOR(inode->i_sb->s_dev);
        min = MINOR(inode->i_sb->s_dev);
        ino = inode->i_ino;
        gen = inode->i_generation;
    } else {
        struct mm_struct *mm = vma->vm_mm;
        const char *special = vma->vm_ops && vma->vm_ops->name ? vma->vm_ops->name(vma) : nullptr;
        if (special)
            name = special;
        else if (!mm)
            name = "//anon";
        else if (vma->vm_start <= mm->start_brk && vma->vm_end >= mm->brk)
            name = "[heap]";
        else if (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack)
            name = "[stack]";
        else
            name = "//anon";
        memset(tmp, 0, sizeof(tmp));
        strlcpy(tmp, name, sizeof(tmp));
        name = tmp;
    }

    u32 len = (u32)strlen(name);
    u32 name_size = ring_calc::record_name_size(len);
    // The padded name: the path sits inside buf, so pad a copy of it.
    char *padded = buf;
    if (padded) {
        memmove(padded, name, len);
        memset(padded + len, 0, name_size - len);
    } else {
        padded = tmp;
        if (name != tmp) {
            memset(tmp, 0, sizeof(tmp));
            memcpy(tmp, name, len);
        }
    }

    bool executable = vma->vm_flags & VMA_EXEC;
    struct {
        struct perf_event_header header;
        u32 pid, tid;
        u64 start, len, pgoff;
        u32 maj, min;
        u64 ino, ino_generation;
        u32 prot, flags;
    } mmap_event;
    static_assert(sizeof(mmap_event) == 72);

    u16 misc = (u16)(PERF_RECORD_MISC_USER | (executable ? 0 : PERF_RECORD_MISC_MMAP_DATA));
    mmap_event.start = vma->vm_start;
    mmap_event.len = vma->vm_end - vma->vm_start;
    mmap_event.pgoff = (u64)vma->vm_pgoff << PAGE_SHIFT;
    mmap_event.maj = maj;
    mmap_event.min = min;
    mmap_event.ino = ino;
    mmap_event.ino_generation = gen;
    mmap_event.prot = prot;
    mmap_event.flags = flags;

    sideband(
        [&](struct perf_event *event) {
            const perf_event_attr &a = event->attr;
            if (executable ? !(a.mmap || a.mmap2) : !a.mmap_data)
                return;
            mmap_event.pid = event_pid(event, current);
            mmap_event.tid = event_tid(event, current);
            // MMAP stops after pgoff; MMAP2 carries the 32 bytes after it.
            u32 body = a.mmap2 ? (u32)sizeof(mmap_event) : 40;
            mmap_event.header = {.type = (u32)(a.mmap2 ? PERF_RECORD_MMAP2 : PERF_RECORD_MMAP), .misc = misc,
                                 .size = (u16)(body + name_size)};
            output_sideband(event, &mmap_event.header, &mmap_event, body, padded, name_size);
        },
        nullptr);
    kfree(buf);
}

// ---- user registers of x86-32 samples

u64 perf_reg_value(struct pt_regs *regs, int idx)
{
    switch (idx) {
    case PERF_REG_X86_AX: return regs->ax;
    case PERF_REG_X86_BX: return regs->bx;
    case PERF_REG_X86_CX: return regs->cx;
    case PERF_REG_X86_DX: return regs->dx;
    case PERF_REG_X86_SI: return regs->si;
    case PERF_REG_X86_DI: return regs->di;
    case PERF_REG_X86_BP: return regs->bp;
    case PERF_REG_X86_SP: return user_mode(regs) ? regs->sp : kernel_stack_pointer(regs);
    case PERF_REG_X86_IP: return regs->ip;
    case PERF_REG_X86_FLAGS: return regs->flags;
    case PERF_REG_X86_CS: return regs->cs;
    case PERF_REG_X86_SS: return user_mode(regs) ? regs->ss : 0;
    case PERF_REG_X86_DS: return regs->ds;
    case PERF_REG_X86_ES: return regs->es;
    case PERF_REG_X86_FS: return regs->fs;
    case PERF_REG_X86_GS: return regs->gs;
    default: break;
    }
    WARN_ON_ONCE(1);
    return 0;
}

int perf_reg_validate(u64 mask)
{
    if (!mask || (mask >> PERF_REG_X86_32_MAX))
        return -EINVAL;
    return 0;
}

u64 perf_reg_abi(struct task_struct *)
{
    return PERF_SAMPLE_REGS_ABI_32;
}

} // extern "C"
