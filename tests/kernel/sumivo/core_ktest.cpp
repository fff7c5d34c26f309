// Sumivo core, policy memory and the garbage collector, in the boots with
// "security=sumivo" and no loader.  The cases build policy elements
// through the core's own update functions in the kernel domain and the
// kernel namespace, run collection passes in the test task itself (one at
// a time, as the collector allows) and leave nothing behind: every case
// ends with the policy memory counter where it began.
#include <tovix/atomic.h>
#include <tovix/completion.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/mutex.h>
#include <tovix/rcupdate.h>
#include <tovix/rculist.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/srcu.h>
#include <tovix/string.h>

#include "../../../security/sumivo/common.h"
#include "../../../security/sumivo/domain.h"
#include "../../../security/sumivo/policy.h"

namespace {

unsigned int policy_used()
{
    mutex_lock(&sumivo_policy_lock);
    unsigned int used = sumivo_memory_used[SUMIVO_MEMORY_POLICY];
    mutex_unlock(&sumivo_policy_lock);
    return used;
}

// One whole pass of our own: a pass already running (one a closed
// writer started) is waited out first.
void collect()
{
    while (sumivo_gc_thread(nullptr) == -EBUSY)
        schedule();
}

bool on_list(const struct list_head *element, const struct list_head *list)
{
    for (const struct list_head *p = list->next; p != list; p = p->next)
        if (p == element)
            return true;
    return false;
}

// The policy counts as loaded for the case's duration: refused memory is
// then reported, not fatal.  No profile is defined, so every domain stays
// disabled meanwhile.
struct loaded_for_case {
    bool was = READ_ONCE(sumivo_policy_loaded);
    loaded_for_case() { WRITE_ONCE(sumivo_policy_loaded, true); }
    ~loaded_for_case() { WRITE_ONCE(sumivo_policy_loaded, was); }
};

void module_in_force(ktest *t)
{
    KT_EXPECT_STREQ(t, security_ops->name, "sumivo");
    KT_EXPECT(t, sumivo_domain() == &sumivo_kernel_domain);
    KT_EXPECT_STREQ(t, sumivo_kernel_domain.domainname->name, "<kernel>");
    KT_EXPECT(t, sumivo_kernel_domain.list.prev == &sumivo_domain_list);
    KT_EXPECT(t, sumivo_kernel_namespace.namespace_list.prev == &sumivo_namespace_list);
    KT_EXPECT_EQ(t, sumivo_kernel_namespace.profile_version, 20110903);
    KT_EXPECT(t, !sumivo_namespace_enabled);
}

// Undefined profiles read as all-zero; a 255 byte falls back to the
// category, then to the default; only bits 0-1 are the mode; nothing but
// disabled until the policy is loaded.
void mode_lookup(ktest *t)
{
    static struct sumivo_policy_namespace ns;
    static struct sumivo_profile p;
    p.default_config = 0xC2; // permissive, both logs
    memset(p.config, SUMIVO_CONFIG_USE_DEFAULT, sizeof(p.config));
    p.config[SUMIVO_MAC_FILE_OPEN] = 0x43; // enforcing
    p.config[int(SUMIVO_MAX_MAC_INDEX) + int(SUMIVO_MAC_CATEGORY_NETWORK)] = 0x81; // learning
    ns.profile_ptr[7] = &p;
    struct {
        u8 profile, index;
        int loaded_mode;
    } const cases[] = {
        {7, SUMIVO_MAC_FILE_OPEN, SUMIVO_CONFIG_ENFORCING},
        {7, SUMIVO_MAC_FILE_EXECUTE, SUMIVO_CONFIG_PERMISSIVE},
        {7, SUMIVO_MAC_NETWORK_INET_STREAM_BIND, SUMIVO_CONFIG_LEARNING},
        {7, SUMIVO_MAC_ENVIRON, SUMIVO_CONFIG_PERMISSIVE},
        {8, SUMIVO_MAC_FILE_OPEN, SUMIVO_CONFIG_DISABLED},
    };
    for (const auto &c : cases)
        KT_EXPECT_EQ(t, sumivo_get_mode(&ns, c.profile, c.index), SUMIVO_CONFIG_DISABLED);
    {
        loaded_for_case loaded;
        for (const auto &c : cases)
            KT_EXPECT_EQ(t, sumivo_get_mode(&ns, c.profile, c.index), c.loaded_mode);
    }
    const struct sumivo_profile *none = sumivo_profile(&ns, 8);
    KT_EXPECT(t, none != &p);
    KT_EXPECT_EQ(t, none->default_config, 0);
    KT_EXPECT_EQ(t, none->pref[SUMIVO_PREF_MAX_AUDIT_LOG], 0);
    KT_EXPECT(t, sumivo_profile(&ns, 7) == &p);
}

// quota = used + one object's allocated size: accepted; one byte less:
// refused, with the counter as it was.
void quota_edge(ktest *t)
{
    loaded_for_case loaded;
    void *obj = kmalloc(100, GFP_KERNEL_CTX);
    KT_EXPECT(t, obj != nullptr);
    const unsigned int size = ksize(obj);
    mutex_lock(&sumivo_policy_lock);
    const unsigned int used = sumivo_memory_used[SUMIVO_MEMORY_POLICY];
    sumivo_memory_quota[SUMIVO_MEMORY_POLICY] = used + size;
    const bool at_quota = sumivo_memory_ok(obj);
    const unsigned int used_after_accept = sumivo_memory_used[SUMIVO_MEMORY_POLICY];
    sumivo_memory_used[SUMIVO_MEMORY_POLICY] = used;
    sumivo_memory_quota[SUMIVO_MEMORY_POLICY] = used + size - 1;
    const bool over_quota = sumivo_memory_ok(obj);
    const unsigned int used_after_refuse = sumivo_memory_used[SUMIVO_MEMORY_POLICY];
    sumivo_memory_quota[SUMIVO_MEMORY_POLICY] = 0;
    const bool no_object = sumivo_memory_ok(nullptr);
    mutex_unlock(&sumivo_policy_lock);
    kfree(obj);
    KT_EXPECT(t, at_quota);
    KT_EXPECT_EQ(t, used_after_accept, used + size);
    KT_EXPECT(t, !over_quota);
    KT_EXPECT_EQ(t, used_after_refuse, used);
    KT_EXPECT(t, !no_object);
}

unsigned int count_of(const char *text, const char *needle)
{
    unsigned int n = 0;
    for (const char *p = text; (p = strstr(p, needle)); p += strlen(needle))
        n++;
    return n;
}

struct warn_from_other {
    struct completion done;
};

// Not fatal: it also runs before the policy counts as loaded.
int warn_other_task(void *arg)
{
    sumivo_warn_oom("sumivo_memory_ok", false);
    complete(&static_cast<warn_from_other *>(arg)->done);
    return 0;
}

// A report from a task of its own (a new task id each time).
bool warn_from_kthread()
{
    warn_from_other other;
    init_completion(&other.done);
    struct task_struct *task = kthread_run(warn_other_task, &other, "sumivo_warn");
    if (IS_ERR(task))
        return false;
    wait_for_completion(&other.done);
    return true;
}

// Once in a row per task: two reports from this task print one line, one
// from another task prints, and this task's next prints again.  A name
// that cannot be built is no stop even before the policy is loaded.
void warn_oom_once_per_task(ktest *t)
{
    const char *line = "ERROR: Out of memory at sumivo_memory_ok.";
    const char *log;
    {
        loaded_for_case loaded;
        KT_EXPECT(t, warn_from_kthread()); // whoever reported last, it is not this task now
        ktest_capture_begin();
        sumivo_warn_oom("sumivo_memory_ok");
        sumivo_warn_oom("sumivo_memory_ok");
        log = ktest_capture_end();
        KT_EXPECT_EQ(t, count_of(log, line), 1);

        ktest_capture_begin();
        KT_EXPECT(t, warn_from_kthread());
        sumivo_warn_oom("sumivo_memory_ok");
        log = ktest_capture_end();
        KT_EXPECT_EQ(t, count_of(log, line), 2);
    }

    // Before activation: reported, and the kernel goes on.
    KT_EXPECT(t, !READ_ONCE(sumivo_policy_loaded));
    KT_EXPECT(t, warn_from_kthread());
    ktest_capture_begin();
    sumivo_warn_oom("sumivo_realpath_from_path", false);
    log = ktest_capture_end();
    KT_EXPECT_EQ(t, count_of(log, "ERROR: Out of memory at sumivo_realpath_from_path."), 1);
}

struct sumivo_name *name_record(const struct sumivo_path_info *name)
{
    return container_of(name, struct sumivo_name, entry);
}

// One record per string, counted; a record being reclaimed is never handed
// out again: a new one is made beside it.
void shared_names(ktest *t)
{
    collect();
    const unsigned int used = policy_used();
    const struct sumivo_path_info *a = sumivo_get_name("/sumivo/core/shared");
    const struct sumivo_path_info *b = sumivo_get_name("/sumivo/core/shared");
    KT_EXPECT(t, a != nullptr && a == b);
    if (!a)
        return;
    KT_EXPECT_EQ(t, atomic_read(&name_record(a)->head.users), 2);
    KT_EXPECT(t, policy_used() > used);
    KT_EXPECT_EQ(t, a->hash, full_name_hash(reinterpret_cast<const unsigned char *>(a->name), strlen(a->name)));
    KT_EXPECT(t, !a->is_dir && !a->is_patterned);
    sumivo_put_name(b);

    mutex_lock(&sumivo_policy_lock);
    atomic_set(&name_record(a)->head.users, -1);
    mutex_unlock(&sumivo_policy_lock);
    const struct sumivo_path_info *c = sumivo_get_name("/sumivo/core/shared");
    KT_EXPECT(t, c != nullptr && c != a);
    if (c) {
        KT_EXPECT_STREQ(t, c->name, a->name);
        KT_EXPECT_EQ(t, atomic_read(&name_record(c)->head.users), 1);
        KT_EXPECT_EQ(t, atomic_read(&name_record(a)->head.users), -1);
    }
    // The marked record and the new one both go in the next pass.
    sumivo_put_name(c);
    collect();
    KT_EXPECT_EQ(t, policy_used(), used);
}

// ---------------------------------------------------------------- ACL entries

// An environment ACL entry: the simplest kind to build by hand.
struct env_entry {
    struct sumivo_env_acl e = {};
    explicit env_entry(const char *name)
    {
        e.head.type = SUMIVO_TYPE_ENV_ACL;
        e.env = sumivo_get_name(name);
    }
    ~env_entry() { sumivo_put_name(e.env); } // left to us when nothing was committed
};

bool same_env(const struct sumivo_acl_info *a, const struct sumivo_acl_info *b)
{
    return container_of(a, struct sumivo_env_acl, head)->env == container_of(b, struct sumivo_env_acl, head)->env;
}

int update_env(const char *name, bool is_delete, struct list_head *list = &sumivo_kernel_domain.acl_info_list)
{
    env_entry entry(name);
    char empty[1] = "";
    struct sumivo_acl_param param = {empty, list, &sumivo_kernel_namespace, is_delete};
    return sumivo_update_domain(&entry.e.head, sizeof(entry.e), &param, same_env, nullptr);
}

struct sumivo_env_acl *find_env(const char *name, struct list_head *list = &sumivo_kernel_domain.acl_info_list)
{
    struct sumivo_acl_info *acl;
    list_for_each_entry(acl, list, list)
    {
        auto *e = container_of(acl, struct sumivo_env_acl, head);
        if (acl->type == SUMIVO_TYPE_ENV_ACL && !strcmp(e->env->name, name))
            return e;
    }
    return nullptr;
}

// A reader's buffer as an open control file registers it.
struct sumivo_io_buffer *open_buffer(bool for_write)
{
    auto *head = static_cast<struct sumivo_io_buffer *>(kzalloc(sizeof(struct sumivo_io_buffer), GFP_KERNEL_CTX));
    if (!head)
        return nullptr;
    mutex_init(&head->io_sem);
    head->type = SUMIVO_DOMAINPOLICY;
    head->read_buf = static_cast<char *>(kzalloc(64, GFP_KERNEL_CTX));
    if (for_write)
        head->write_buf = static_cast<char *>(kzalloc(64, GFP_KERNEL_CTX));
    sumivo_notify_gc(head, true);
    return head;
}

bool buffer_registered(const struct sumivo_io_buffer *head)
{
    spin_lock(&sumivo_io_buffer_list_lock);
    bool found = on_list(&head->list, &sumivo_io_buffer_list);
    spin_unlock(&sumivo_io_buffer_list_lock);
    return found;
}

// An entry deleted under a reader's cursor survives the pass (still
// marked, skipped by updates: a new add makes a new entry) and goes in a
// later pass once the reader moved on.
void entry_under_cursor_survives(ktest *t)
{
    collect();
    const unsigned int used = policy_used();
    KT_EXPECT_EQ(t, update_env("SUMIVO_GC_CURSOR", false), 0);
    struct sumivo_env_acl *e = find_env("SUMIVO_GC_CURSOR");
    KT_EXPECT(t, e != nullptr);
    if (!e)
        return;
    struct sumivo_io_buffer *reader = open_buffer(false);
    KT_EXPECT(t, reader != nullptr);
    if (!reader)
        return;
    mutex_lock(&reader->io_sem);
    reader->r.acl = &e->head.list;
    mutex_unlock(&reader->io_sem);

    KT_EXPECT_EQ(t, update_env("SUMIVO_GC_CURSOR", true), 0);
    KT_EXPECT_EQ(t, e->head.is_deleted, 1);
    collect();
    KT_EXPECT(t, on_list(&e->head.list, &sumivo_kernel_domain.acl_info_list));
    KT_EXPECT_EQ(t, e->head.is_deleted, -1);
    // Marked: a delete finds nothing, an add makes a new entry.
    KT_EXPECT_EQ(t, update_env("SUMIVO_GC_CURSOR", true), -ENOENT);

    mutex_lock(&reader->io_sem);
    reader->r.acl = nullptr;
    mutex_unlock(&reader->io_sem);
    collect();
    KT_EXPECT(t, !on_list(&e->head.list, &sumivo_kernel_domain.acl_info_list));
    KT_EXPECT(t, find_env("SUMIVO_GC_CURSOR") == nullptr);
    sumivo_notify_gc(reader, false);
    KT_EXPECT_EQ(t, policy_used(), used);
}

// Closing a read-only file frees its buffer and starts no pass; closing
// one opened for writing starts one.
void close_read_only_starts_no_pass(ktest *t)
{
    struct sumivo_io_buffer *reader = open_buffer(false);
    KT_EXPECT(t, reader != nullptr);
    if (!reader)
        return;
    KT_EXPECT(t, buffer_registered(reader));
    const int started = atomic_read(&sumivo_gc_threads_started);
    sumivo_notify_gc(reader, false);
    KT_EXPECT(t, !buffer_registered(reader));
    KT_EXPECT_EQ(t, atomic_read(&sumivo_gc_threads_started), started);

    struct sumivo_io_buffer *writer = open_buffer(true);
    KT_EXPECT(t, writer != nullptr);
    if (!writer)
        return;
    sumivo_notify_gc(writer, false);
    KT_EXPECT_EQ(t, atomic_read(&sumivo_gc_threads_started), started + 1);
}

// A group whose last member is deleted and whose last reference is dropped
// goes in the same pass, after its member.
void group_after_last_member(ktest *t)
{
    collect();
    const unsigned int used = policy_used();
    char group_name[] = "SUMIVO_GC_GROUP";
    struct sumivo_acl_param gparam = {group_name, nullptr, &sumivo_kernel_namespace, false};
    struct sumivo_group *group = sumivo_get_group(&gparam, SUMIVO_PATH_GROUP);
    KT_EXPECT(t, group != nullptr);
    if (!group)
        return;
    struct sumivo_path_group member = {};
    member.member_name = sumivo_get_name("/sumivo/gc/member");
    auto same_member = [](const struct sumivo_acl_head *a, const struct sumivo_acl_head *b) {
        return container_of(a, struct sumivo_path_group, head)->member_name ==
               container_of(b, struct sumivo_path_group, head)->member_name;
    };
    struct sumivo_acl_param mparam = {nullptr, &group->member_list, &sumivo_kernel_namespace, false};
    KT_EXPECT_EQ(t, sumivo_update_policy(&member.head, sizeof(member), &mparam, same_member), 0);
    KT_EXPECT(t, !list_empty(&group->member_list));

    // A pass with the member live and the reference held keeps both.
    collect();
    KT_EXPECT(t, on_list(&group->head.list, &sumivo_kernel_namespace.group_list[SUMIVO_PATH_GROUP]));

    struct sumivo_path_group gone = {};
    gone.member_name = sumivo_get_name("/sumivo/gc/member");
    mparam.is_delete = true;
    KT_EXPECT_EQ(t, sumivo_update_policy(&gone.head, sizeof(gone), &mparam, same_member), 0);
    sumivo_put_name(gone.member_name);
    sumivo_put_group(group);
    collect();
    KT_EXPECT(t, !on_list(&group->head.list, &sumivo_kernel_namespace.group_list[SUMIVO_PATH_GROUP]));
    // The names (group and member) go in the same pass: they come last.
    KT_EXPECT_EQ(t, policy_used(), used);
}

// ---------------------------------------------------------------- merging

struct path_entry {
    struct sumivo_path_acl e = {};
    path_entry(const char *name, u16 perm)
    {
        e.head.type = SUMIVO_TYPE_PATH_ACL;
        e.perm = perm;
        e.name.filename = sumivo_get_name(name);
    }
    ~path_entry() { sumivo_put_name(e.name.filename); }
};

bool same_path(const struct sumivo_acl_info *a, const struct sumivo_acl_info *b)
{
    return container_of(a, struct sumivo_path_acl, head)->name.filename ==
           container_of(b, struct sumivo_path_acl, head)->name.filename;
}

// Adds or takes away the new entry's bits; true when none is left.
bool merge_path(struct sumivo_acl_info *a, struct sumivo_acl_info *b, const bool is_delete)
{
    u16 &perm = container_of(a, struct sumivo_path_acl, head)->perm;
    const u16 bits = container_of(b, struct sumivo_path_acl, head)->perm;
    perm = is_delete ? perm & ~bits : perm | bits;
    return !perm;
}

// Lines on one name merge into one entry; deleting takes away only the
// named bits, the entry is deleted when none is left, and a later add
// revives the same entry.
void update_domain_merges(ktest *t)
{
    collect();
    const unsigned int used = policy_used();
    constexpr u16 read = 1 << SUMIVO_TYPE_READ, write = 1 << SUMIVO_TYPE_WRITE, exec = 1 << SUMIVO_TYPE_EXECUTE;
    struct sumivo_path_acl *first = nullptr;
    struct {
        u16 perm;
        bool is_delete;
        int rc;
        u16 perm_after;
        s8 deleted_after;
    } const steps[] = {
        {read, false, 0, read, 0},
        {write, false, 0, read | write, 0},
        {read, true, 0, write, 0},
        {exec, true, 0, write, 0},
        {write, true, 0, 0, 1},
        {read, false, 0, read, 0},
        {read, true, 0, 0, 1},
    };
    for (const auto &s : steps) {
        path_entry entry("/sumivo/core/merge", s.perm);
        char empty[1] = "";
        struct sumivo_acl_param param = {empty, &sumivo_kernel_domain.acl_info_list, &sumivo_kernel_namespace,
                                         s.is_delete};
        KT_EXPECT_EQ(t, sumivo_update_domain(&entry.e.head, sizeof(entry.e), &param, same_path, merge_path), s.rc);
        struct sumivo_acl_info *acl;
        struct sumivo_path_acl *found = nullptr;
        int count = 0;
        list_for_each_entry(acl, &sumivo_kernel_domain.acl_info_list, list)
        {
            auto *p = container_of(acl, struct sumivo_path_acl, head);
            if (acl->type == SUMIVO_TYPE_PATH_ACL && !strcmp(p->name.filename->name, "/sumivo/core/merge")) {
                found = p;
                count++;
            }
        }
        KT_EXPECT_EQ(t, count, 1);
        if (!found)
            return;
        if (!first)
            first = found;
        KT_EXPECT(t, found == first);
        KT_EXPECT_EQ(t, found->perm, s.perm_after);
        KT_EXPECT_EQ(t, found->head.is_deleted, s.deleted_after);
    }
    // Without a merge function an add or delete sets the flag only; a
    // delete that matches nothing says so.
    KT_EXPECT_EQ(t, update_env("SUMIVO_CORE_NONE", true), -ENOENT);
    collect();
    KT_EXPECT_EQ(t, policy_used(), used);
}

// A refused commit leaves the list and the counter as they were.
void refused_commit(ktest *t)
{
    collect();
    loaded_for_case loaded;
    const unsigned int used = policy_used();
    const struct sumivo_path_info *name = sumivo_get_name("SUMIVO_CORE_REFUSED");
    const unsigned int with_name = policy_used();
    mutex_lock(&sumivo_policy_lock);
    sumivo_memory_quota[SUMIVO_MEMORY_POLICY] = with_name;
    mutex_unlock(&sumivo_policy_lock);
    KT_EXPECT_EQ(t, update_env("SUMIVO_CORE_REFUSED", false), -ENOMEM);
    mutex_lock(&sumivo_policy_lock);
    sumivo_memory_quota[SUMIVO_MEMORY_POLICY] = 0;
    mutex_unlock(&sumivo_policy_lock);
    KT_EXPECT(t, find_env("SUMIVO_CORE_REFUSED") == nullptr);
    KT_EXPECT_EQ(t, policy_used(), with_name);
    sumivo_put_name(name);
    collect();
    KT_EXPECT_EQ(t, policy_used(), used);
}

// ---------------------------------------------------------------- credentials

// A credential counts the domain it points at: a copy adds one, freeing
// takes it back, and the deleted domain goes once no credential is left.
void credentials_count_their_domain(ktest *t)
{
    collect();
    const unsigned int used = policy_used();
    struct sumivo_domain_info *domain = sumivo_assign_domain("<kernel> /sumivo/core/cred", false);
    KT_EXPECT(t, domain != nullptr);
    if (!domain)
        return;
    KT_EXPECT_EQ(t, atomic_read(&domain->users), 0);
    struct cred *first = prepare_creds();
    KT_EXPECT(t, first != nullptr);
    if (!first)
        return;
    KT_EXPECT(t, first->security == sumivo_domain());
    sumivo_put_domain(sumivo_cred_domain(first));
    first->security = domain;
    sumivo_get_domain(domain);
    const struct cred *old = override_creds(first);
    struct cred *second = prepare_creds(); // copies the overriding credential
    revert_creds(old);
    KT_EXPECT(t, second != nullptr && second->security == domain);
    KT_EXPECT_EQ(t, atomic_read(&domain->users), 2);

    mutex_lock(&sumivo_policy_lock);
    domain->is_deleted = true;
    mutex_unlock(&sumivo_policy_lock);
    if (second)
        abort_creds(second);
    rcu_barrier();
    KT_EXPECT_EQ(t, atomic_read(&domain->users), 1);
    collect();
    KT_EXPECT(t, on_list(&domain->list, &sumivo_domain_list)); // still held

    abort_creds(first);
    rcu_barrier();
    collect();
    KT_EXPECT(t, !on_list(&domain->list, &sumivo_domain_list));
    KT_EXPECT_EQ(t, policy_used(), used);
}

// ---------------------------------------------------------------- under load

const char smp_domain[] = "<kernel> /sumivo/core/smp";

bool check_env(struct sumivo_request_info *r, const struct sumivo_acl_info *ptr)
{
    return container_of(ptr, struct sumivo_env_acl, head)->env == r->param.environ.name;
}

struct scanner {
    struct completion done;
    const struct sumivo_path_info *env;
    unsigned long scans;
};

bool scanners_stop;

// What a task in the domain does: finds it inside a read section, takes a
// credential's reference, matches a request against its ACLs and its ACL
// group, and drops the reference later, outside the section.
int scan_domain(void *arg)
{
    auto *s = static_cast<scanner *>(arg);
    do {
        int idx = srcu_read_lock(&sumivo_ss);
        struct sumivo_domain_info *domain = sumivo_find_domain(smp_domain);
        if (domain) {
            sumivo_get_domain(domain);
            struct sumivo_request_info r;
            sumivo_init_request_info(&r, domain, SUMIVO_MAC_ENVIRON);
            r.param_type = SUMIVO_TYPE_ENV_ACL;
            r.param.environ.name = s->env;
            sumivo_check_acl(&r, check_env);
        }
        srcu_read_unlock(&sumivo_ss, idx);
        s->scans++;
        cond_resched();
        sumivo_put_domain(domain);
    } while (!READ_ONCE(scanners_stop));
    complete(&s->done);
    return 0;
}

// Collection passes while three CPUs scan a domain that is deleted and
// made again with its entries, round after round: no oops, the scanners
// see entries granting, and once everything added is deleted and
// collected the policy memory counter is back where it was.
void collect_while_scanning(ktest *t)
{
    collect();
    const unsigned int used = policy_used();
    constexpr int nr = 3;
    static scanner scanners[nr];
    const struct sumivo_path_info *env = sumivo_get_name("SUMIVO_SMP");
    KT_EXPECT(t, env != nullptr);
    if (!env)
        return;
    WRITE_ONCE(scanners_stop, false);
    int started = 0;
    for (auto &s : scanners) {
        s = {};
        init_completion(&s.done);
        s.env = env;
        struct task_struct *task = kthread_run(scan_domain, &s, "sumivo_scan");
        KT_EXPECT(t, !IS_ERR(task));
        if (IS_ERR(task))
            break;
        started++;
    }
    int rounds_with_domain = 0;
    for (int round = 0; round < 200; round++) {
        struct sumivo_domain_info *domain = sumivo_assign_domain(smp_domain, false);
        if (!domain)
            continue;
        rounds_with_domain++;
        KT_EXPECT_EQ(t, update_env("SUMIVO_SMP", false, &domain->acl_info_list), 0);
        KT_EXPECT_EQ(t, update_env("SUMIVO_SMP_OTHER", false, &domain->acl_info_list), 0);
        KT_EXPECT_EQ(t, update_env("SUMIVO_SMP_OTHER", true, &domain->acl_info_list), 0);
        // The ACL group the domain selects is scanned too.
        KT_EXPECT_EQ(t, update_env("SUMIVO_SMP_GROUP", round & 1, &sumivo_kernel_namespace.acl_group[0]), 0);
        collect();
        mutex_lock(&sumivo_policy_lock);
        domain->is_deleted = true;
        mutex_unlock(&sumivo_policy_lock);
        collect();
    }
    WRITE_ONCE(scanners_stop, true);
    for (int i = 0; i < started; i++) {
        wait_for_completion(&scanners[i].done);
        KT_EXPECT(t, scanners[i].scans > 0);
    }
    KT_EXPECT_EQ(t, rounds_with_domain, 200);
    // The last round (an odd one) deleted the group's entry.
    sumivo_put_name(env);
    collect();
    KT_EXPECT(t, sumivo_find_domain(smp_domain) == nullptr);
    KT_EXPECT_EQ(t, policy_used(), used);
}

} // namespace

KTEST_SUITE(sumivo_core, KTEST_CASE(module_in_force), KTEST_CASE(mode_lookup), KTEST_CASE(quota_edge),
            KTEST_CASE(warn_oom_once_per_task), KTEST_CASE(shared_names), KTEST_CASE(entry_under_cursor_survives),
            KTEST_CASE(close_read_only_starts_no_pass), KTEST_CASE(group_after_last_member),
            KTEST_CASE(update_domain_merges), KTEST_CASE(refused_commit),
            KTEST_CASE(credentials_count_their_domain), KTEST_CASE(collect_while_scanning));
