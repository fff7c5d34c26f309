// Sumivo policy text: the lines of "domain_policy" and "exception_policy"
// and the exact text both files read back, which written again recreates
// the same policy.
//
// Writers run under the control file's io_sem; the lists they change are
// changed under sumivo_policy_lock, here or in the core's update helpers.
// Listings take no lock: they walk inside the reader's SRCU section and
// keep their place in head->r (list cursors, step, and for a condition
// its step and element), and every unit of output starts only once the
// queue is empty, so the next read continues right after the last string
// the reader was given.
#include "policy.h"

#include "checks.h"
#include "control.h"
#include "domain.h"
#include "util.h"

#include <tovix/errno.h>
#include <tovix/rculist.h>
#include <tovix/string.h>

const char *const sumivo_dif[SUMIVO_MAX_DOMAIN_INFO_FLAGS] = {"quota_exceeded\n", "transition_failed\n"};
const char *const sumivo_transition_type[SUMIVO_MAX_TRANSITION_TYPE] = {
    "no_reset_domain ", "reset_domain ", "no_initialize_domain ", "initialize_domain ", "no_keep_domain ", "keep_domain ",
};
const char *const sumivo_group_name[SUMIVO_MAX_GROUP] = {"path_group ", "number_group ", "address_group "};

namespace {

bool set_lf(struct sumivo_io_buffer *head)
{
    sumivo_set_string(head, "\n");
    return !head->r.w_pos;
}

void set_space(struct sumivo_io_buffer *head) { sumivo_set_string(head, " "); }

// Deletes the first live domain of that name other than the kernel's.
int delete_domain(const char *domainname)
{
    struct sumivo_path_info name;
    name.name = domainname;
    sumivo_fill_path_info(&name);
    if (mutex_lock_interruptible(&sumivo_policy_lock))
        return -EINTR;
    struct sumivo_domain_info *domain;
    list_for_each_entry(domain, &sumivo_domain_list, list) {
        if (domain == &sumivo_kernel_domain || domain->is_deleted)
            continue;
        if (!sumivo_pathcmp_equal(domain->domainname, &name))
            continue;
        domain->is_deleted = true;
        break;
    }
    mutex_unlock(&sumivo_policy_lock);
    return 0;
}

// "KEYWORD" and a decimal number below 256 (what follows the digits is
// not looked at); false leaves the line to the next interpretation.  The
// value saturates, so no run of digits can wrap around into range.
bool keyword_number(const char *line, const char *keyword, unsigned int *value)
{
    const size_t len = strlen(keyword);
    if (strncmp(line, keyword, len))
        return false;
    const char *p = line + len;
    unsigned int v = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (v < 256)
            v = v * 10 + (unsigned int)(*p - '0');
        digits = true;
    }
    if (!digits || v >= 256)
        return false;
    *value = v;
    return true;
}

} // namespace

struct sumivo_domain_info *sumivo_find_domain(const char *domainname)
{
    struct sumivo_path_info name;
    name.name = domainname;
    sumivo_fill_path_info(&name);
    struct sumivo_domain_info *domain;
    list_for_each_entry_rcu(domain, &sumivo_domain_list, list) {
        if (!domain->is_deleted && sumivo_pathcmp_equal(&name, domain->domainname))
            return domain;
    }
    return nullptr;
}

int sumivo_write_domain2(struct sumivo_policy_namespace *ns, struct list_head *list, char *data,
                         const bool is_delete)
{
    static const struct {
        const char *keyword;
        int (*write)(struct sumivo_acl_param *);
    } sumivo_callback[] = {
        {"file ", sumivo_write_file},
        {"network inet ", sumivo_write_inet_network},
        {"network unix ", sumivo_write_unix_network},
        {"misc ", sumivo_write_misc},
        {"task ", sumivo_write_task},
    };
    struct sumivo_acl_param param = {};
    param.data = data;
    param.list = list;
    param.ns = ns;
    param.is_delete = is_delete;
    for (const auto &cb : sumivo_callback)
        if (sumivo_str_starts(&param.data, cb.keyword))
            return cb.write(&param);
    return -EINVAL;
}

int sumivo_write_domain(struct sumivo_io_buffer *head)
{
    char *data = head->write_buf;
    const bool is_delete = head->w.is_delete;
    // "select " counts only before a domain name: any other "select " line
    // is no ACL line either, and must not become one.
    bool is_select = false;
    if (!is_delete && !strncmp(data, "select <", 8)) {
        data += 7;
        is_select = true;
    }
    if (*data == '<') {
        int ret = 0;
        struct sumivo_domain_info *domain = nullptr;
        if (is_delete)
            ret = delete_domain(data);
        else if (is_select)
            domain = sumivo_find_domain(data);
        else
            domain = sumivo_assign_domain(data, false);
        head->w.domain = domain;
        return ret;
    }
    struct sumivo_domain_info *domain = head->w.domain;
    if (!domain)
        return -EINVAL;
    unsigned int value;
    if (keyword_number(data, "use_profile ", &value)) {
        // Before activation a profile may be named before it is defined.
        if (!sumivo_policy_loaded || domain->ns->profile_ptr[value])
            WRITE_ONCE(domain->profile, (u8)value);
        return 0;
    }
    if (keyword_number(data, "use_group ", &value)) {
        if (!is_delete)
            WRITE_ONCE(domain->group, (u8)value);
        return 0;
    }
    for (int i = 0; i < SUMIVO_MAX_DOMAIN_INFO_FLAGS; i++) {
        const char *flag = sumivo_dif[i];
        if (!strncmp(data, flag, strlen(flag) - 1)) {
            WRITE_ONCE(domain->flags[i], !is_delete);
            return 0;
        }
    }
    return sumivo_write_domain2(domain->ns, &domain->acl_info_list, data, is_delete);
}

int sumivo_write_exception(struct sumivo_io_buffer *head)
{
    const bool is_delete = head->w.is_delete;
    struct sumivo_acl_param param = {};
    param.data = head->write_buf;
    param.ns = head->w.ns;
    param.is_delete = is_delete;
    if (sumivo_str_starts(&param.data, "aggregator "))
        return sumivo_write_aggregator(&param);
    for (u8 i = 0; i < SUMIVO_MAX_TRANSITION_TYPE; i++)
        if (sumivo_str_starts(&param.data, sumivo_transition_type[i]))
            return sumivo_write_transition_control(&param, i);
    for (u8 i = 0; i < SUMIVO_MAX_GROUP; i++)
        if (sumivo_str_starts(&param.data, sumivo_group_name[i]))
            return sumivo_write_group(&param, i);
    if (sumivo_str_starts(&param.data, "acl_group ")) {
        // At most three digits, so a long run of digits cannot wrap below 256.
        const char *p = param.data;
        unsigned int group = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) {
            group = group * 10 + (unsigned int)(*p++ - '0');
            digits++;
        }
        if (digits && group < SUMIVO_MAX_ACL_GROUPS && *p == ' ')
            return sumivo_write_domain2(param.ns, &param.ns->acl_group[group], const_cast<char *>(p + 1),
                                        is_delete);
    }
    return -EINVAL;
}

// ---------------------------------------------------------------- printing

void sumivo_print_namespace(struct sumivo_io_buffer *head)
{
    if (!sumivo_namespace_enabled || !head->r.ns)
        return;
    const auto *ns = list_entry(head->r.ns, struct sumivo_policy_namespace, namespace_list);
    sumivo_set_string(head, ns->name);
    set_space(head);
}

void sumivo_print_number_union(struct sumivo_io_buffer *head, const struct sumivo_number_union *ptr)
{
    if (ptr->group) {
        sumivo_set_string(head, "@");
        sumivo_set_string(head, ptr->group->group_name->name);
        return;
    }
    char buffer[72];
    sumivo_print_ulong(buffer, sizeof(buffer), ptr->values[0], ptr->value_type[0]);
    if (ptr->values[0] != ptr->values[1] || ptr->value_type[0] != ptr->value_type[1]) {
        const size_t len = strlen(buffer);
        buffer[len] = '-';
        sumivo_print_ulong(buffer + len + 1, sizeof(buffer) - len - 1, ptr->values[1], ptr->value_type[1]);
    }
    sumivo_io_printf(head, "%s", buffer);
}

namespace {

// A blank, then "@group" or the name.
void print_name_union(struct sumivo_io_buffer *head, const struct sumivo_name_union *ptr)
{
    set_space(head);
    if (ptr->group) {
        sumivo_set_string(head, "@");
        sumivo_set_string(head, ptr->group->group_name->name);
    } else {
        sumivo_set_string(head, ptr->filename->name);
    }
}

void print_number_union_spaced(struct sumivo_io_buffer *head, const struct sumivo_number_union *ptr)
{
    set_space(head);
    sumivo_print_number_union(head, ptr);
}

// The category word, preceded in the exception policy by the namespace
// and the ACL group the entry belongs to.
void set_group(struct sumivo_io_buffer *head, const char *category)
{
    if (head->type == SUMIVO_EXCEPTIONPOLICY) {
        sumivo_print_namespace(head);
        sumivo_io_printf(head, "acl_group %u ", head->r.acl_group_index);
    }
    sumivo_set_string(head, category);
}

// The set keywords of perm joined by "/".
void join_perms(struct sumivo_io_buffer *head, unsigned int perm, const char *const *keywords, unsigned int count)
{
    bool first = true;
    for (unsigned int bit = 0; bit < count; bit++) {
        if (!(perm & (1u << bit)))
            continue;
        if (!first)
            sumivo_set_string(head, "/");
        sumivo_set_string(head, keywords[bit]);
        first = false;
    }
}

// "file " and the set permissions; false when none is left to print.
bool print_perms(struct sumivo_io_buffer *head, unsigned int perm, const char *const *keywords, unsigned int count)
{
    perm &= (1u << count) - 1;
    if (!perm)
        return false;
    set_group(head, "file ");
    join_perms(head, perm, keywords, count);
    return true;
}

// The number of number and name unions element i of a condition uses.
void element_unions(const struct sumivo_condition_element *el, unsigned int *numbers, unsigned int *names)
{
    if (el->left == SUMIVO_ARGV_ENTRY || el->left == SUMIVO_ENVP_ENTRY)
        return;
    if (el->left == SUMIVO_NUMBER_UNION)
        (*numbers)++;
    if (el->right == SUMIVO_NUMBER_UNION)
        (*numbers)++;
    else if (el->right == SUMIVO_NAME_UNION)
        (*names)++;
}

void print_operand(struct sumivo_io_buffer *head, u8 code, const struct sumivo_number_union **numbers)
{
    if (code == SUMIVO_NUMBER_UNION)
        sumivo_print_number_union(head, (*numbers)++);
    else if (code < SUMIVO_MAX_CONDITION_KEYWORD)
        sumivo_set_string(head, sumivo_condition_keyword[code]);
}

// The condition after an entry's own fields, from where the last read
// stopped: step 0 the target, 1 the elements (cond_index the next one),
// 2 the audit choice and the end of the line.
bool print_condition(struct sumivo_io_buffer *head, const struct sumivo_condition *cond)
{
    switch (head->r.cond_step) {
    case 0:
        head->r.cond_index = 0;
        head->r.cond_step++;
        if (cond->transit) {
            set_space(head);
            sumivo_set_string(head, cond->transit->name);
        }
        [[fallthrough]];
    case 1: {
        struct sumivo_cond_arrays v;
        sumivo_condition_arrays(cond, &v);
        // Skip the operands of the elements already delivered.
        unsigned int numbers_used = 0, names_used = 0, argv_used = 0, envp_used = 0;
        for (u16 i = 0; i < head->r.cond_index; i++) {
            element_unions(&v.condp[i], &numbers_used, &names_used);
            argv_used += v.condp[i].left == SUMIVO_ARGV_ENTRY;
            envp_used += v.condp[i].left == SUMIVO_ENVP_ENTRY;
        }
        const struct sumivo_number_union *numbers = v.numbers + numbers_used;
        const struct sumivo_name_union *names = v.names + names_used;
        const struct sumivo_argv *argv = v.argv + argv_used;
        const struct sumivo_envp *envp = v.envp + envp_used;
        for (; head->r.cond_index < cond->condc; head->r.cond_index++) {
            if (!sumivo_flush(head))
                return false;
            const struct sumivo_condition_element *el = &v.condp[head->r.cond_index];
            set_space(head);
            if (el->left == SUMIVO_ARGV_ENTRY) {
                sumivo_io_printf(head, "exec.argv[%lu]%s=\"", argv->index, argv->is_not ? "!" : "");
                sumivo_set_string(head, argv->value->name);
                sumivo_set_string(head, "\"");
                argv++;
                continue;
            }
            if (el->left == SUMIVO_ENVP_ENTRY) {
                sumivo_set_string(head, "exec.envp[\"");
                sumivo_set_string(head, envp->name->name);
                sumivo_set_string(head, envp->is_not ? "\"]!=" : "\"]=");
                if (envp->value) {
                    sumivo_set_string(head, "\"");
                    sumivo_set_string(head, envp->value->name);
                    sumivo_set_string(head, "\"");
                } else {
                    sumivo_set_string(head, "NULL");
                }
                envp++;
                continue;
            }
            print_operand(head, el->left, &numbers);
            sumivo_set_string(head, el->equals ? "=" : "!=");
            if (el->right == SUMIVO_NAME_UNION) {
                const struct sumivo_name_union *n = names++;
                if (n->group) {
                    sumivo_set_string(head, "@");
                    sumivo_set_string(head, n->group->group_name->name);
                } else {
                    sumivo_set_string(head, "\"");
                    sumivo_set_string(head, n->filename->name);
                    sumivo_set_string(head, "\"");
                }
            } else {
                print_operand(head, el->right, &numbers);
            }
        }
        head->r.cond_step++;
        [[fallthrough]];
    }
    case 2:
        if (!sumivo_flush(head))
            return false;
        head->r.cond_step++;
        [[fallthrough]];
    default:
        if (cond->grant_log != SUMIVO_GRANTLOG_AUTO)
            sumivo_io_printf(head, " grant_log=%s", sumivo_yesno(cond->grant_log == SUMIVO_GRANTLOG_YES));
        set_lf(head);
        return true;
    }
}

// An entry's own fields (everything before its condition); false when the
// entry prints nothing.
bool print_body(struct sumivo_io_buffer *head, const struct sumivo_acl_info *acl)
{
    const bool transition_only = head->r.print_transition_related_only;
    switch (acl->type) {
    case SUMIVO_TYPE_PATH_ACL: {
        const auto *ptr = container_of(acl, struct sumivo_path_acl, head);
        unsigned int perm = ptr->perm;
        if (transition_only)
            perm &= 1u << SUMIVO_TYPE_EXECUTE;
        if (!print_perms(head, perm, sumivo_path_keyword, SUMIVO_MAX_PATH_OPERATION))
            return false;
        print_name_union(head, &ptr->name);
        return true;
    }
    case SUMIVO_TYPE_MANUAL_TASK_ACL: {
        const auto *ptr = container_of(acl, struct sumivo_task_acl, head);
        set_group(head, "task ");
        sumivo_set_string(head, "manual_domain_transition ");
        sumivo_set_string(head, ptr->domainname->name);
        return true;
    }
    default:
        break;
    }
    if (transition_only)
        return false;
    switch (acl->type) {
    case SUMIVO_TYPE_PATH2_ACL: {
        const auto *ptr = container_of(acl, struct sumivo_path2_acl, head);
        if (!print_perms(head, ptr->perm, sumivo_mac_keywords_path2, SUMIVO_MAX_PATH2_OPERATION))
            return false;
        print_name_union(head, &ptr->name1);
        print_name_union(head, &ptr->name2);
        return true;
    }
    case SUMIVO_TYPE_PATH_NUMBER_ACL: {
        const auto *ptr = container_of(acl, struct sumivo_path_number_acl, head);
        if (!print_perms(head, ptr->perm, sumivo_mac_keywords_path_number,
                         SUMIVO_MAX_PATH_NUMBER_OPERATION))
            return false;
        print_name_union(head, &ptr->name);
        print_number_union_spaced(head, &ptr->number);
        return true;
    }
    case SUMIVO_TYPE_MKDEV_ACL: {
        const auto *ptr = container_of(acl, struct sumivo_mkdev_acl, head);
        if (!print_perms(head, ptr->perm, sumivo_mac_keywords_mkdev, SUMIVO_MAX_MKDEV_OPERATION))
            return false;
        print_name_union(head, &ptr->name);
        print_number_union_spaced(head, &ptr->mode);
        print_number_union_spaced(head, &ptr->major);
        print_number_union_spaced(head, &ptr->minor);
        return true;
    }
    case SUMIVO_TYPE_MOUNT_ACL: {
        const auto *ptr = container_of(acl, struct sumivo_mount_acl, head);
        set_group(head, "file mount");
        print_name_union(head, &ptr->dev_name);
        print_name_union(head, &ptr->dir_name);
        print_name_union(head, &ptr->fs_type);
        print_number_union_spaced(head, &ptr->flags);
        return true;
    }
    case SUMIVO_TYPE_INET_ACL: {
        const auto *ptr = container_of(acl, struct sumivo_inet_acl, head);
        if (!ptr->perm)
            return false;
        set_group(head, "network inet ");
        sumivo_set_string(head, sumivo_proto_keyword[ptr->protocol]);
        set_space(head);
        join_perms(head, ptr->perm, sumivo_socket_keyword, SUMIVO_MAX_NETWORK_OPERATION);
        set_space(head);
        if (ptr->address.group) {
            sumivo_set_string(head, "@");
            sumivo_set_string(head, ptr->address.group->group_name->name);
        } else {
            char buf[128];
            sumivo_print_ip(buf, sizeof(buf), &ptr->address);
            sumivo_io_printf(head, "%s", buf);
        }
        print_number_union_spaced(head, &ptr->port);
        return true;
    }
    case SUMIVO_TYPE_UNIX_ACL: {
        const auto *ptr = container_of(acl, struct sumivo_unix_acl, head);
        if (!ptr->perm)
            return false;
        set_group(head, "network unix ");
        sumivo_set_string(head, sumivo_proto_keyword[ptr->protocol]);
        set_space(head);
        join_perms(head, ptr->perm, sumivo_socket_keyword, SUMIVO_MAX_NETWORK_OPERATION);
        print_name_union(head, &ptr->name);
        return true;
    }
    case SUMIVO_TYPE_ENV_ACL: {
        const auto *ptr = container_of(acl, struct sumivo_env_acl, head);
        set_group(head, "misc env ");
        sumivo_set_string(head, ptr->env->name);
        return true;
    }
    default:
        return false;
    }
}

} // namespace

bool sumivo_print_entry(struct sumivo_io_buffer *head, struct sumivo_acl_info *acl)
{
    if (!head->r.print_cond_part) {
        if (acl->is_deleted)
            return true;
        if (!sumivo_flush(head))
            return false;
        if (!print_body(head, acl))
            return true;
        if (!acl->cond) {
            set_lf(head);
            return true;
        }
        head->r.print_cond_part = true;
        head->r.cond_step = 0;
        if (!sumivo_flush(head))
            return false;
    }
    if (!print_condition(head, acl->cond))
        return false;
    head->r.print_cond_part = false;
    return true;
}

namespace {

// Every entry of an ACL list from the cursor on.
bool read_acl_list(struct sumivo_io_buffer *head, struct list_head *list)
{
    list_for_each_cookie(head->r.acl, list) {
        auto *acl = list_entry(head->r.acl, struct sumivo_acl_info, list);
        if (!sumivo_print_entry(head, acl))
            return false;
    }
    head->r.acl = nullptr;
    return true;
}

const char *name_or_any(const struct sumivo_path_info *name) { return name ? name->name : "any"; }

// Policy list `id` of the namespace (transition controls, aggregators).
bool read_policy_list(struct sumivo_io_buffer *head, struct sumivo_policy_namespace *ns, int id)
{
    struct list_head *list = &ns->policy_list[id];
    list_for_each_cookie(head->r.acl, list) {
        auto *acl = list_entry(head->r.acl, struct sumivo_acl_head, list);
        if (acl->is_deleted)
            continue;
        if (!sumivo_flush(head))
            return false;
        sumivo_print_namespace(head);
        if (id == SUMIVO_ID_TRANSITION_CONTROL) {
            const auto *ptr = container_of(acl, struct sumivo_transition_control, head);
            sumivo_set_string(head, sumivo_transition_type[ptr->type]);
            sumivo_set_string(head, name_or_any(ptr->program));
            sumivo_set_string(head, " from ");
            sumivo_set_string(head, name_or_any(ptr->domainname));
        } else {
            const auto *ptr = container_of(acl, struct sumivo_aggregator, head);
            sumivo_set_string(head, "aggregator ");
            sumivo_set_string(head, ptr->original_name->name);
            set_space(head);
            sumivo_set_string(head, ptr->aggregated_name->name);
        }
        set_lf(head);
    }
    head->r.acl = nullptr;
    return true;
}

// The members of every group of kind idx.
bool read_group_list(struct sumivo_io_buffer *head, struct sumivo_policy_namespace *ns, int idx)
{
    struct list_head *list = &ns->group_list[idx];
    list_for_each_cookie(head->r.group, list) {
        auto *group = list_entry(head->r.group, struct sumivo_group, head.list);
        list_for_each_cookie(head->r.acl, &group->member_list) {
            auto *member = list_entry(head->r.acl, struct sumivo_acl_head, list);
            if (member->is_deleted)
                continue;
            if (!sumivo_flush(head))
                return false;
            sumivo_print_namespace(head);
            sumivo_set_string(head, sumivo_group_name[idx]);
            sumivo_set_string(head, group->group_name->name);
            if (idx == SUMIVO_PATH_GROUP) {
                set_space(head);
                sumivo_set_string(head, container_of(member, struct sumivo_path_group, head)->member_name->name);
            } else if (idx == SUMIVO_NUMBER_GROUP) {
                print_number_union_spaced(head, &container_of(member, struct sumivo_number_group, head)->number);
            } else {
                char buf[128];
                sumivo_print_ip(buf, sizeof(buf), &container_of(member, struct sumivo_address_group, head)->address);
                sumivo_io_printf(head, " %s", buf);
            }
            set_lf(head);
        }
        head->r.acl = nullptr;
    }
    head->r.group = nullptr;
    return true;
}

// Steps of one namespace's exception listing.
enum : unsigned int {
    STEP_TRANSITION = 0,
    STEP_AGGREGATOR = 1,
    STEP_GROUPS = 2, // 2, 3, 4: path, number, address groups
    STEP_ACL_GROUPS = STEP_GROUPS + SUMIVO_MAX_GROUP,
    STEP_DONE = STEP_ACL_GROUPS + SUMIVO_MAX_ACL_GROUPS,
};

} // namespace

void sumivo_read_exception(struct sumivo_io_buffer *head)
{
    if (head->r.eof)
        return;
    if (!head->r.ns) { // no namespace to list: nothing more will come
        head->r.eof = true;
        return;
    }
    auto *ns = list_entry(head->r.ns, struct sumivo_policy_namespace, namespace_list);
    while (head->r.step < STEP_DONE) {
        const unsigned int step = head->r.step;
        bool done;
        if (step == STEP_TRANSITION) {
            done = read_policy_list(head, ns, SUMIVO_ID_TRANSITION_CONTROL);
        } else if (step == STEP_AGGREGATOR) {
            done = read_policy_list(head, ns, SUMIVO_ID_AGGREGATOR);
        } else if (step < STEP_ACL_GROUPS) {
            done = read_group_list(head, ns, (int)(step - STEP_GROUPS));
        } else {
            head->r.acl_group_index = (u8)(step - STEP_ACL_GROUPS);
            done = read_acl_list(head, &ns->acl_group[head->r.acl_group_index]);
        }
        if (!done)
            return;
        head->r.step++;
    }
    head->r.eof = true;
}

void sumivo_read_domain(struct sumivo_io_buffer *head)
{
    if (head->r.eof)
        return;
    list_for_each_cookie(head->r.domain, &sumivo_domain_list) {
        auto *domain = list_entry(head->r.domain, struct sumivo_domain_info, list);
        switch (head->r.step) {
        case 0:
            if (domain->is_deleted && !head->r.print_this_domain_only)
                continue;
            sumivo_set_string(head, domain->domainname->name);
            sumivo_set_string(head, "\n");
            sumivo_io_printf(head, "use_profile %u\n", domain->profile);
            sumivo_io_printf(head, "use_group %u\n", domain->group);
            for (int i = 0; i < SUMIVO_MAX_DOMAIN_INFO_FLAGS; i++)
                if (domain->flags[i])
                    sumivo_set_string(head, sumivo_dif[i]);
            head->r.step++;
            if (!set_lf(head))
                return;
            [[fallthrough]];
        case 1:
            if (!read_acl_list(head, &domain->acl_info_list))
                return;
            head->r.step++;
            if (!set_lf(head))
                return;
            [[fallthrough]];
        case 2:
            head->r.step = 0;
            if (head->r.print_this_domain_only)
                goto done;
        }
    }
done:
    head->r.eof = true;
}
