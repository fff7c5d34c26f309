// Recording doubles of the event core's entry points and of the kernel
// services the x86 PMU drivers call, for a host program that links the
// drivers without the core (see pmu_fake.h).
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pmu_fake.h"

#include "arch/x86/events/perf_event.h"
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/hrtimer.h>
#include <tovix/sched_clock.h>
#include <tovix/x86/tsc.h>
#include <tovix/notifier.h>
#include <tovix/smp.h>
#include <tovix/uaccess.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/topology.h>

namespace {

struct pmu_core_state {
    std::vector<pmu_fake_registration> pmus;
    int register_result = 0;
    int next_type = PERF_TYPE_MAX;
    std::vector<pmu_fake_overflow> overflows;
    int overflow_answer = 0;
    unsigned userpage_updates = 0;
    std::vector<pmu_fake_migration> migrations;
    std::vector<u64> took;
    std::map<const struct hrtimer *, s64> timers;
    std::map<struct pmu *, int> disable_count;
    u64 clock = 0;
    s64 now = 0;
    std::vector<std::pair<uintptr_t, size_t>> user_faults;
    struct user_window {
        uintptr_t uaddr;
        const void *host;
        size_t len;
    };
    std::vector<user_window> user_windows;
    bool user_only_mapped = false;
    std::vector<user_window> kernel_windows;
    std::function<void(struct perf_event *)> overflow_hook;
    std::vector<pmu_fake_output> outputs;
    unsigned output_begin_size = 0;
    int output_begin_answer = 0;
};

// Registered CPU notifiers: kept across resets, as the drivers register
// theirs once.
std::vector<struct notifier_block *> &notifiers()
{
    static std::vector<struct notifier_block *> v;
    return v;
}

pmu_core_state &cs()
{
    static pmu_core_state s;
    return s;
}

} // namespace

void pmu_fake_core_reset()
{
    cs() = pmu_core_state{};
    cpumask_clear(&__cpu_online_mask);
    cpumask_set_cpu(0, &__cpu_online_mask);
    smp_num_siblings = 1;
    cpumask_clear(&cpu_sibling_map);
}

const std::vector<pmu_fake_registration> &pmu_fake_pmus() { return cs().pmus; }
void pmu_fake_register_answer(int result) { cs().register_result = result; }
const std::vector<pmu_fake_overflow> &pmu_fake_overflows() { return cs().overflows; }
void pmu_fake_clear_overflows() { cs().overflows.clear(); }
void pmu_fake_overflow_answer(int stop) { cs().overflow_answer = stop; }
void pmu_fake_overflow_hook(std::function<void(struct perf_event *)> hook) { cs().overflow_hook = std::move(hook); }
const std::vector<pmu_fake_output> &pmu_fake_outputs() { return cs().outputs; }
void pmu_fake_clear_outputs() { cs().outputs.clear(); }
unsigned pmu_fake_output_begin_size() { return cs().output_begin_size; }
void pmu_fake_output_begin_answer(int result) { cs().output_begin_answer = result; }
unsigned pmu_fake_userpage_updates() { return cs().userpage_updates; }
const std::vector<pmu_fake_migration> &pmu_fake_migrations() { return cs().migrations; }
const std::vector<u64> &pmu_fake_took() { return cs().took; }

void pmu_fake_set_online(unsigned cpu, bool on)
{
    if (on)
        cpumask_set_cpu(cpu, &__cpu_online_mask);
    else
        cpumask_clear_cpu(cpu, &__cpu_online_mask);
}

bool pmu_fake_hrtimer_active(const struct hrtimer *t) { return cs().timers.count(t) != 0; }
void pmu_fake_set_time(s64 now) { cs().now = now; }

void pmu_fake_user_fault(const void *start, size_t len) { cs().user_faults.push_back({(uintptr_t)start, len}); }

void pmu_fake_user_map(uintptr_t uaddr, const void *host, size_t len) { cs().user_windows.push_back({uaddr, host, len}); }
void pmu_fake_user_only_mapped() { cs().user_only_mapped = true; }
void pmu_fake_kernel_map(uintptr_t kaddr, const void *host, size_t len)
{
    cs().kernel_windows.push_back({kaddr, host, len});
}

s64 pmu_fake_hrtimer_interval(const struct hrtimer *t)
{
    auto it = cs().timers.find(t);
    return it == cs().timers.end() ? -1 : it->second;
}

// Per-CPU data of the topology code (the host program has one copy).
int smp_num_siblings = 1;
DEFINE_PER_CPU(struct cpumask, cpu_sibling_map);
DEFINE_PER_CPU(struct cpuinfo_x86, cpu_info);

int pmu_fake_cpu_notify(unsigned long action, unsigned int cpu)
{
    int bad = 0;
    for (auto *nb : notifiers()) {
        int r = nb->notifier_call(nb, action, (void *)(unsigned long)cpu);
        if (r & NOTIFY_STOP_MASK)
            bad = r;
    }
    return bad;
}

extern "C" {

int __wrap_register_cpu_notifier(struct notifier_block *nb)
{
    auto &v = notifiers();
    auto it = v.begin();
    while (it != v.end() && (*it)->priority >= nb->priority)
        ++it;
    v.insert(it, nb);
    return 0;
}

struct perf_guest_info_callbacks *perf_guest_cbs;
int sysctl_perf_event_paranoid = 1;

int perf_pmu_register(struct pmu *pmu, const char *name, int type)
{
    auto &s = cs();
    if (s.register_result)
        return s.register_result;
    if (type < 0)
        type = s.next_type++;
    pmu->name = name;
    pmu->type = type;
    s.pmus.push_back({pmu, name, type});
    return 0;
}

// Nesting as the core does it: the driver sees only 0->1 and 1->0.
void perf_pmu_disable(struct pmu *pmu)
{
    if (cs().disable_count[pmu]++ == 0 && pmu->pmu_disable)
        pmu->pmu_disable(pmu);
}

void perf_pmu_enable(struct pmu *pmu)
{
    if (--cs().disable_count[pmu] == 0 && pmu->pmu_enable)
        pmu->pmu_enable(pmu);
}

void perf_pmu_migrate_context(struct pmu *pmu, int src_cpu, int dst_cpu)
{
    cs().migrations.push_back({pmu, src_cpu, dst_cpu});
}

void perf_event_update_userpage(struct perf_event *) { cs().userpage_updates++; }

int perf_event_overflow(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
    pmu_fake_overflow o{event, data->period, {}, {}, data->addr, data->weight, data->data_src.val, data->txn,
                        data->br_stack};
    if (regs)
        o.regs = *regs;
    if (data->raw && data->raw->data) {
        auto *bytes = static_cast<const unsigned char *>(data->raw->data);
        o.raw.assign(bytes, bytes + data->raw->size);
    }
    cs().overflows.push_back(o);
    if (cs().overflow_hook)
        cs().overflow_hook(event);
    return cs().overflow_answer;
}

// The ring side of a driver that writes its samples itself: every record
// is one sample of 32 bytes.
void perf_prepare_sample(struct perf_event_header *header, struct perf_sample_data *, struct perf_event *,
                         struct pt_regs *)
{
    header->type = PERF_RECORD_SAMPLE;
    header->size = 32;
}

int perf_output_begin(struct perf_output_handle *handle, struct perf_event *event, unsigned int size)
{
    handle->event = event;
    cs().output_begin_size = size;
    return cs().output_begin_answer;
}

void perf_output_sample(struct perf_output_handle *, struct perf_event_header *, struct perf_sample_data *data,
                        struct perf_event *)
{
    cs().outputs.push_back({data->ip, data->addr});
}

void perf_output_end(struct perf_output_handle *) {}

void perf_sample_event_took(u64 sample_len_ns) { cs().took.push_back(sample_len_ns); }

int is_sampling_event(struct perf_event *event) { return event->attr.sample_period != 0; }

unsigned long long sched_clock(void) { return cs().clock += 1000; }

// User memory is the host's own, but for the ranges the test made fault.
unsigned long copy_from_user_nmi(void *to, const void __user *from, unsigned long n)
{
    auto start = (uintptr_t)from;
    if (start < 0x1000) // the null page is never mapped
        return n;
    for (auto &f : cs().user_faults) {
        if (start < f.first + f.second && f.first < start + n)
            return n;
    }
    if (cs().user_windows.empty() && !cs().user_only_mapped) {
        memcpy(to, (const void *)from, n);
        return 0;
    }
    // Window by window, as far as they cover the range without a gap.
    unsigned long done = 0;
    while (done < n) {
        uintptr_t at = start + done;
        const pmu_core_state::user_window *in = nullptr;
        for (auto &w : cs().user_windows) {
            if (at >= w.uaddr && at - w.uaddr < w.len) {
                in = &w;
                break;
            }
        }
        if (!in)
            break;
        unsigned long chunk = std::min<unsigned long>(n - done, in->len - (at - in->uaddr));
        memcpy(static_cast<char *>(to) + done, static_cast<const char *>(in->host) + (at - in->uaddr), chunk);
        done += chunk;
    }
    return n - done;
}

int kernel_text_address(unsigned long addr)
{
    for (auto &w : cs().kernel_windows) {
        if (addr >= w.uaddr && addr - w.uaddr < w.len)
            return 1;
    }
    return 0;
}

// The whole range lies in one window, or nothing is read.
long probe_kernel_read(void *dst, const void *src, size_t size)
{
    auto start = (uintptr_t)src;
    for (auto &w : cs().kernel_windows) {
        if (start >= w.uaddr && size <= w.len && start - w.uaddr <= w.len - size) {
            memcpy(dst, static_cast<const char *>(w.host) + (start - w.uaddr), size);
            return 0;
        }
    }
    return -EFAULT;
}

// The hot-plug registration lock: the host program has no CPU coming or
// going behind the test's back.
void cpu_maps_update_begin(void) {}
void cpu_maps_update_done(void) {}

// A stable clock scaled as 1.5 ns per cycle, offset 1000 ns.
int sched_clock_stable(void) { return 1; }
struct cyc2ns_data *cyc2ns_read_begin(void)
{
    static struct cyc2ns_data data = {.cyc2ns_mul = 1536, .cyc2ns_shift = 10, .cyc2ns_offset = 1000};
    return &data;
}
void cyc2ns_read_end(struct cyc2ns_data *) {}

int on_each_cpu(smp_call_func_t func, void *info, int)
{
    int saved = pmu_fake_cpu();
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        pmu_fake_set_cpu((int)cpu);
        func(info);
    }
    pmu_fake_set_cpu(saved);
    return 0;
}

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int)
{
    if (!cpumask_test_cpu((unsigned int)cpu, cpu_online_mask))
        return -ENXIO;
    int saved = pmu_fake_cpu();
    pmu_fake_set_cpu(cpu);
    func(info);
    pmu_fake_set_cpu(saved);
    return 0;
}

// One clock base for every fake timer: hrtimer_forward_now reads it.
ktime_t fake_get_time(void) { return cs().now; }
struct hrtimer_clock_base fake_clock_base = {};

void hrtimer_init(struct hrtimer *timer, clockid_t, enum hrtimer_mode)
{
    *timer = {};
    fake_clock_base.get_time = fake_get_time;
    timer->base = &fake_clock_base;
    cs().timers.erase(timer);
}

int hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, unsigned long, const enum hrtimer_mode)
{
    cs().timers[timer] = tim;
    return 0;
}

int __hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, unsigned long, const enum hrtimer_mode, int)
{
    cs().timers[timer] = tim;
    return 0;
}

int __register_cpu_notifier(struct notifier_block *nb) { return __wrap_register_cpu_notifier(nb); }

int hrtimer_start(struct hrtimer *timer, ktime_t tim, const enum hrtimer_mode)
{
    cs().timers[timer] = tim;
    return 0;
}

int hrtimer_cancel(struct hrtimer *timer) { return cs().timers.erase(timer) ? 1 : 0; }

} // extern "C"
