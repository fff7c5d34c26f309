// Sumivo program execution: the exec hooks, the domain a program runs in,
// the namespaces domains live in, and the transition controls and
// aggregators of the exception policy that steer the choice.
//
// A domain name is the namespace word followed by the programs executed
// since, one blank between each; the work buffer of an execution holds
// the next one.  Domains and namespaces are only ever added here (under
// sumivo_policy_lock); everything else reads the lists inside the SRCU
// read section its caller holds.
#include "domain.h"

#include "audit.h"
#include "checks.h"
#include "control.h"
#include "policy.h"
#include "util.h"

#include <tovix/binfmts.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/highmem.h>
#include <tovix/mm.h>
#include <tovix/namei.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>

// Names of this length or more are never domain or namespace names: they
// must fit the work buffer with room for what an execution appends.
constexpr unsigned int SUMIVO_NAME_LIMIT = SUMIVO_EXEC_TMPSIZE - 10;

// ---------------------------------------------------------------- exception policy

bool sumivo_same_transition_control(const struct sumivo_acl_head *a, const struct sumivo_acl_head *b)
{
    const auto *p1 = container_of(a, struct sumivo_transition_control, head);
    const auto *p2 = container_of(b, struct sumivo_transition_control, head);
    return p1->type == p2->type && p1->is_last_name == p2->is_last_name && p1->domainname == p2->domainname &&
           p1->program == p2->program;
}

int sumivo_write_transition_control(struct sumivo_acl_param *param, const u8 type)
{
    struct sumivo_transition_control e = {};
    e.type = type;
    int error = param->is_delete ? -ENOENT : -ENOMEM;
    char *program = param->data;
    char *domainname = strstr(program, " from ");
    if (domainname) {
        *domainname = '\0';
        domainname += 6;
    } else if (type == SUMIVO_TRANSITION_CONTROL_NO_KEEP || type == SUMIVO_TRANSITION_CONTROL_KEEP) {
        // "keep_domain <kernel> /bin/sh": the one field is the domain.
        domainname = program;
        program = nullptr;
    }
    if (program && strcmp(program, "any")) {
        if (!sumivo_correct_path(program))
            return -EINVAL;
        e.program = sumivo_get_name(program);
        if (!e.program)
            goto out;
    }
    if (domainname && strcmp(domainname, "any")) {
        if (!sumivo_correct_domain(domainname)) {
            // A program path names the last word of any domain.
            if (!sumivo_correct_path(domainname)) {
                error = -EINVAL;
                goto out;
            }
            e.is_last_name = true;
        }
        e.domainname = sumivo_get_name(domainname);
        if (!e.domainname)
            goto out;
    }
    param->list = &param->ns->policy_list[SUMIVO_ID_TRANSITION_CONTROL];
    error = sumivo_update_policy(&e.head, sizeof(e), param, sumivo_same_transition_control);
out:
    sumivo_put_name(e.domainname);
    sumivo_put_name(e.program);
    return error;
}

bool sumivo_same_aggregator(const struct sumivo_acl_head *a, const struct sumivo_acl_head *b)
{
    const auto *p1 = container_of(a, struct sumivo_aggregator, head);
    const auto *p2 = container_of(b, struct sumivo_aggregator, head);
    return p1->original_name == p2->original_name && p1->aggregated_name == p2->aggregated_name;
}

int sumivo_write_aggregator(struct sumivo_acl_param *param)
{
    struct sumivo_aggregator e = {};
    int error = param->is_delete ? -ENOENT : -ENOMEM;
    const char *original_name = sumivo_read_token(param);
    const char *aggregated_name = sumivo_read_token(param);
    if (!sumivo_correct_word(original_name) || !sumivo_correct_path(aggregated_name))
        return -EINVAL;
    e.original_name = sumivo_get_name(original_name);
    e.aggregated_name = sumivo_get_name(aggregated_name);
    if (!e.original_name || !e.aggregated_name)
        goto out;
    // The aggregated name becomes a word of domain names: no wildcard.
    if (e.aggregated_name->is_patterned) {
        error = -EINVAL;
        goto out;
    }
    param->list = &param->ns->policy_list[SUMIVO_ID_AGGREGATOR];
    error = sumivo_update_policy(&e.head, sizeof(e), param, sumivo_same_aggregator);
out:
    sumivo_put_name(e.original_name);
    sumivo_put_name(e.aggregated_name);
    return error;
}

// The last blank-separated word of a domain name (the whole name when it
// has one word).
static const char *sumivo_last_word(const char *name)
{
    const char *cp = strrchr(name, ' ');
    return cp ? cp + 1 : name;
}

// The transition-type function shares its name with the keyword table of
// the same types; its own namespace keeps both names.
namespace exec_rules {

// The transition control that decides a program's domain when executed
// from `domainname`: a reset, initialize or keep type, or
// SUMIVO_MAX_TRANSITION_TYPE for none.  A "no_" rule that matches hides
// the rule of its pair.
static u8 sumivo_transition_type(const struct sumivo_policy_namespace *ns,
                                 const struct sumivo_path_info *domainname,
                                 const struct sumivo_path_info *program)
{
    const char *last_name = sumivo_last_word(domainname->name);
    const struct list_head *list = &ns->policy_list[SUMIVO_ID_TRANSITION_CONTROL];
    u8 type = 0;
    while (type < SUMIVO_MAX_TRANSITION_TYPE) {
        bool found = false;
        struct sumivo_transition_control *ptr;
        list_for_each_entry_rcu(ptr, list, head.list) {
            if (ptr->head.is_deleted || ptr->type != type)
                continue;
            if (ptr->domainname) {
                if (ptr->is_last_name ? strcmp(ptr->domainname->name, last_name) : ptr->domainname != domainname)
                    continue;
            }
            if (ptr->program && !sumivo_pathcmp_equal(ptr->program, program))
                continue;
            found = true;
            break;
        }
        if (!found) {
            type++;
            continue;
        }
        switch (type) {
        case SUMIVO_TRANSITION_CONTROL_NO_RESET:
        case SUMIVO_TRANSITION_CONTROL_NO_INITIALIZE:
            type += 2; // the positive rule of the pair does not apply
            continue;
        case SUMIVO_TRANSITION_CONTROL_NO_KEEP:
            return SUMIVO_MAX_TRANSITION_TYPE;
        default:
            return type;
        }
    }
    return SUMIVO_MAX_TRANSITION_TYPE;
}

} // namespace exec_rules

// ---------------------------------------------------------------- namespaces and domains

struct sumivo_policy_namespace *sumivo_find_namespace(const char *name, const unsigned int len)
{
    if (name[len] && name[len] != ' ')
        return nullptr;
    struct sumivo_policy_namespace *ns;
    list_for_each_entry_rcu(ns, &sumivo_namespace_list, namespace_list) {
        // The whole namespace name, not a prefix of it.
        if (!strncmp(name, ns->name, len) && !ns->name[len])
            return ns;
    }
    return nullptr;
}

// Length of a domain name's first word.
static unsigned int sumivo_first_word_len(const char *name)
{
    const char *cp = strchr(name, ' ');
    return cp ? (unsigned int)(cp - name) : (unsigned int)strlen(name);
}

struct sumivo_policy_namespace *sumivo_assign_namespace(const char *domainname)
{
    const unsigned int len = sumivo_first_word_len(domainname);
    struct sumivo_policy_namespace *ptr = sumivo_find_namespace(domainname, len);
    if (ptr)
        return ptr;
    if (len >= SUMIVO_NAME_LIMIT || !sumivo_domain_def(domainname))
        return nullptr;
    auto *entry = static_cast<struct sumivo_policy_namespace *>(
        kzalloc(sizeof(struct sumivo_policy_namespace) + len + 1, GFP_NOFS_CTX));
    if (!entry)
        return nullptr;
    if (mutex_lock_interruptible(&sumivo_policy_lock))
        goto out;
    ptr = sumivo_find_namespace(domainname, len);
    if (!ptr && sumivo_memory_ok(entry)) {
        char *name = reinterpret_cast<char *>(entry + 1);
        memcpy(name, domainname, len);
        name[len] = '\0';
        entry->name = name;
        sumivo_init_policy_namespace(entry);
        ptr = entry;
        entry = nullptr;
    }
    mutex_unlock(&sumivo_policy_lock);
out:
    kfree(entry);
    return ptr;
}

// Whether domainname lies in the namespace of the current task's domain.
static bool sumivo_in_current_namespace(const char *domainname)
{
    const char *ns_name = sumivo_domain()->ns->name;
    const size_t len = strlen(ns_name);
    return !strncmp(domainname, ns_name, len) && (!domainname[len] || domainname[len] == ' ');
}

struct sumivo_domain_info *sumivo_assign_domain(const char *domainname, const bool transit)
{
    struct sumivo_domain_info *entry = sumivo_find_domain(domainname);
    if (entry) {
        // A namespace can be created after the policy is loaded, before
        // its profiles are: no task may run under an undefined profile.
        if (transit && sumivo_policy_loaded && !entry->ns->profile_ptr[entry->profile])
            return nullptr;
        return entry;
    }
    if (strlen(domainname) >= SUMIVO_NAME_LIMIT || !sumivo_correct_domain(domainname))
        return nullptr;
    struct sumivo_domain_info e = {};
    if (transit) {
        const struct sumivo_domain_info *domain = sumivo_domain();
        e.profile = domain->profile;
        e.group = domain->group;
        // Domains of another namespace come only from its policy.
        if (!sumivo_in_current_namespace(domainname))
            return nullptr;
    }
    e.ns = sumivo_assign_namespace(domainname);
    if (!e.ns)
        return nullptr;
    e.domainname = sumivo_get_name(domainname);
    if (!e.domainname)
        return nullptr;
    bool created = false;
    if (mutex_lock_interruptible(&sumivo_policy_lock))
        goto out;
    entry = sumivo_find_domain(domainname);
    if (!entry) {
        entry = static_cast<struct sumivo_domain_info *>(sumivo_commit_ok(&e, sizeof(e)));
        if (entry) {
            INIT_LIST_HEAD(&entry->acl_info_list);
            list_add_tail_rcu(&entry->list, &sumivo_domain_list);
            created = true;
        }
    }
    mutex_unlock(&sumivo_policy_lock);
out:
    sumivo_put_name(e.domainname);
    if (entry && transit && created) {
        // The administrator learns from the log where the new domain's
        // profile and group came from.
        struct sumivo_request_info r;
        sumivo_init_request_info(&r, entry, SUMIVO_MAC_FILE_EXECUTE);
        r.granted = false;
        sumivo_write_log(&r, "use_profile %u\n", entry->profile);
        sumivo_write_log(&r, "use_group %u\n", entry->group);
        sumivo_update_stat(SUMIVO_STAT_POLICY_UPDATES);
    }
    return entry;
}

// ---------------------------------------------------------------- the new program's memory

bool sumivo_dump_page(struct tovix_binprm *bprm, unsigned long pos, struct sumivo_page_dump *dump)
{
    if (!dump->data) {
        dump->data = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_NOFS_CTX));
        if (!dump->data)
            return false;
    }
    struct page *page;
    down_read(&bprm->mm->mmap_sem);
    long got = get_user_pages(current, bprm->mm, pos, 1, 0, 1, &page, nullptr);
    up_read(&bprm->mm->mmap_sem);
    if (got <= 0)
        return false;
    if (page != dump->page) {
        const unsigned int offset = pos % PAGE_SIZE;
        // The strings are only read from their start onwards: the bytes
        // below pos are never looked at.
        char *kaddr = static_cast<char *>(kmap_atomic(page));
        dump->page = page;
        memcpy(dump->data + offset, kaddr + offset, PAGE_SIZE - offset);
        kunmap_atomic(kaddr);
    }
    put_page(page);
    return true;
}

// ---------------------------------------------------------------- the execute check and the transition

int sumivo_execute_permission(struct sumivo_request_info *r, const struct sumivo_path_info *filename)
{
    r->type = SUMIVO_MAC_FILE_EXECUTE;
    r->mode = sumivo_get_mode(r->domain->ns, r->profile, SUMIVO_MAC_FILE_EXECUTE);
    r->param_type = SUMIVO_TYPE_PATH_ACL;
    r->param.path.filename = filename;
    r->param.path.matched_path = nullptr;
    r->param.path.operation = SUMIVO_TYPE_EXECUTE;
    // Matched even when disabled: a granting entry's transition target
    // applies in every mode.
    sumivo_check_acl(r, sumivo_check_path_acl);
    r->ee->transition = r->granted && r->matched_acl->cond ? r->matched_acl->cond->transit : nullptr;
    if (r->mode == SUMIVO_CONFIG_DISABLED)
        return 0;
    return sumivo_supervisor(r, "file %s %s\n", sumivo_path_keyword[SUMIVO_TYPE_EXECUTE], filename->name);
}

// The encoded name of the program as the exec named it, not following a
// final symbolic link: -ENOENT when it cannot be looked up, -ENOMEM when
// its name cannot be built (the exec fails, nothing else does).
static int sumivo_program_name(const char *filename, struct sumivo_path_info *out)
{
    struct path path;
    if (kern_path(filename, 0, &path))
        return -ENOENT;
    out->name = sumivo_realpath_from_path(&path);
    path_put(&path);
    if (!out->name)
        return -ENOMEM;
    sumivo_fill_path_info(out);
    return 0;
}

// The aggregated name of the first live aggregator of ns whose pattern
// matches the program, else the program.
static const struct sumivo_path_info *sumivo_aggregate(const struct sumivo_policy_namespace *ns,
                                                       const struct sumivo_path_info *program)
{
    struct sumivo_aggregator *ptr;
    list_for_each_entry_rcu(ptr, &ns->policy_list[SUMIVO_ID_AGGREGATOR], head.list) {
        if (ptr->head.is_deleted || !sumivo_path_matches_pattern(program, ptr->original_name))
            continue;
        return ptr->aggregated_name;
    }
    return program;
}

// Formats the next domain's name into ee->tmp for a transition target
// (the condition's "transit"): false for "keep", which stays.
static bool sumivo_name_by_target(struct sumivo_execve *ee, const struct sumivo_domain_info *old,
                                  const struct sumivo_path_info *candidate)
{
    const char *target = ee->transition->name;
    char *tmp = ee->tmp;
    const int size = SUMIVO_EXEC_TMPSIZE - 1;
    if (!strcmp(target, "keep"))
        return false;
    if (!strcmp(target, "child"))
        snprintf(tmp, size, "%s %s", old->domainname->name, candidate->name);
    else if (!strcmp(target, "reset"))
        snprintf(tmp, size, "<%s>", candidate->name);
    else if (!strcmp(target, "initialize"))
        snprintf(tmp, size, "%s %s", old->ns->name, candidate->name);
    else if (!strcmp(target, "parent")) {
        // A top-level domain is its own parent.
        snprintf(tmp, size, "%s", old->domainname->name);
        char *cp = strrchr(tmp, ' ');
        if (cp)
            *cp = '\0';
    } else if (*target == '<')
        snprintf(tmp, size, "%s", target);
    else
        snprintf(tmp, size, "%s %s", old->domainname->name, target);
    return true;
}

int sumivo_find_next_domain(struct tovix_binprm *bprm)
{
    struct sumivo_domain_info *old_domain = sumivo_domain();
    struct sumivo_domain_info *domain = nullptr;
    struct sumivo_path_info program = {};
    const struct sumivo_path_info *candidate;
    bool reject_on_transition_failure = false;
    int retval;

    auto *ee = static_cast<struct sumivo_execve *>(kzalloc(sizeof(struct sumivo_execve), GFP_NOFS_CTX));
    if (ee)
        ee->tmp = static_cast<char *>(kzalloc(SUMIVO_EXEC_TMPSIZE, GFP_NOFS_CTX));
    if (!ee || !ee->tmp) {
        kfree(ee);
        // The new credential holds a domain whatever the outcome.
        sumivo_get_domain(old_domain);
        bprm->cred->security = old_domain;
        return -ENOMEM;
    }
    sumivo_init_request_info(&ee->r, nullptr, SUMIVO_MAC_FILE_EXECUTE);
    ee->r.ee = ee;
    ee->bprm = bprm;
    ee->r.obj = &ee->obj;
    ee->obj.path1 = bprm->file->f_path;

    retval = sumivo_program_name(bprm->filename, &program);
    if (retval)
        goto out;

    do {
        candidate = sumivo_aggregate(old_domain->ns, &program);
        retval = sumivo_execute_permission(&ee->r, candidate);
    } while (retval == SUMIVO_RETRY_REQUEST);
    if (retval < 0)
        goto out;
    // The domain carries the policy's word (a pattern or group member),
    // so one domain serves every program it matched.
    if (ee->r.granted && ee->r.param.path.matched_path)
        candidate = ee->r.param.path.matched_path;

    ee->tmp[0] = '\0';
    if (ee->transition) {
        reject_on_transition_failure = true;
        if (!sumivo_name_by_target(ee, old_domain, candidate))
            domain = old_domain;
    } else {
        const int size = SUMIVO_EXEC_TMPSIZE - 1;
        switch (exec_rules::sumivo_transition_type(old_domain->ns, old_domain->domainname, candidate)) {
        case SUMIVO_TRANSITION_CONTROL_RESET:
            snprintf(ee->tmp, size, "<%s>", candidate->name);
            reject_on_transition_failure = true;
            break;
        case SUMIVO_TRANSITION_CONTROL_INITIALIZE:
            snprintf(ee->tmp, size, "%s %s", old_domain->ns->name, candidate->name);
            break;
        case SUMIVO_TRANSITION_CONTROL_KEEP:
            domain = old_domain;
            break;
        default:
            // Until the loader has run, the programs of start-up stay in
            // the kernel's domain.
            if (old_domain == &sumivo_kernel_domain && !sumivo_policy_loaded)
                domain = old_domain;
            else
                snprintf(ee->tmp, size, "%s %s", old_domain->domainname->name, candidate->name);
            break;
        }
    }
    if (!domain && ee->tmp[0])
        domain = sumivo_assign_domain(ee->tmp, true);

    if (domain)
        retval = 0;
    else if (reject_on_transition_failure) {
        pr_warn("ERROR: Domain '%s' not ready.\n", ee->tmp);
        retval = -ENOMEM;
    } else if (ee->r.mode == SUMIVO_CONFIG_ENFORCING)
        retval = -ENOMEM;
    else {
        retval = 0;
        // Reported once per domain, also when several CPUs fail at once.
        if (!__atomic_exchange_n(&old_domain->flags[SUMIVO_DIF_TRANSITION_FAILED], true, __ATOMIC_RELAXED)) {
            ee->r.granted = false;
            sumivo_write_log(&ee->r, "%s", sumivo_dif[SUMIVO_DIF_TRANSITION_FAILED]);
            pr_warn("ERROR: Domain '%s' not defined.\n", ee->tmp);
        }
    }
out:
    if (!domain)
        domain = old_domain;
    // The new credential holds the domain from here on, whatever the outcome.
    sumivo_get_domain(domain);
    bprm->cred->security = domain;
    kfree(program.name);
    if (!retval) {
        ee->r.domain = domain;
        retval = sumivo_environ(ee);
    }
    kfree(ee->tmp);
    kfree(ee->dump.data);
    kfree(ee);
    return retval;
}

// ---------------------------------------------------------------- the hooks

static int sumivo_bprm_set_creds(struct tovix_binprm *bprm)
{
    int rc = cap_bprm_set_creds(bprm);
    if (rc)
        return rc;
    // An interpreter's pass keeps what the script's pass decided.
    if (bprm->cred_prepared)
        return 0;
    if (!sumivo_policy_loaded)
        sumivo_load_policy(bprm->filename);
    // The transition of bprm_check_security chooses the new domain.
    sumivo_put_domain(sumivo_cred_domain(bprm->cred));
    bprm->cred->security = nullptr;
    return 0;
}

static int sumivo_bprm_check_security(struct tovix_binprm *bprm)
{
    struct sumivo_domain_info *domain = sumivo_cred_domain(bprm->cred);
    int idx = srcu_read_lock(&sumivo_ss);
    int err;
    if (!domain)
        err = sumivo_find_next_domain(bprm);
    else
        // An interpreter (or a later format's file) is read in the domain
        // the program moves into.
        err = sumivo_check_open_permission(domain, &bprm->file->f_path, O_RDONLY);
    srcu_read_unlock(&sumivo_ss, idx);
    return err;
}

void sumivo_install_exec_hooks(struct security_operations *ops)
{
    ops->bprm_set_creds = sumivo_bprm_set_creds;
    ops->bprm_check_security = sumivo_bprm_check_security;
}
