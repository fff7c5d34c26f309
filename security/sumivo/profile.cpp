// The "profile", "stat" and "manager" files: modes and limits per profile
// and namespace, the policy statistics with the memory counters and their
// quotas, and the programs and domains that may change policy.
//
// Profiles are created under sumivo_policy_lock and published behind a
// full barrier; their bytes and words are then changed without a lock,
// since a check reads each one with a single load.
#include "control.h"

#include "policy.h"
#include "util.h"

#include <tovix/ctype.h>
#include <tovix/errno.h>
#include <tovix/kstrtox.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/timekeeping.h>
#include <tovix/vsprintf.h>

unsigned int sumivo_stat_updated[SUMIVO_MAX_POLICY_STAT];
unsigned int sumivo_stat_modified[SUMIVO_MAX_POLICY_STAT];
bool sumivo_manage_by_non_root;
const char *const sumivo_pref_keywords[SUMIVO_MAX_PREF] = {"max_audit_log", "max_learning_entry"};
const char *const sumivo_policy_headers[SUMIVO_MAX_POLICY_STAT] = {
    "update:", "violation in learning mode:", "violation in permissive mode:", "violation in enforcing mode:"};

namespace {

// Defaults of a new profile: disabled with both logs wanted, every entry
// taking the default, the two limits.
constexpr u8 SUMIVO_NEW_PROFILE_CONFIG = SUMIVO_CONFIG_DISABLED | SUMIVO_CONFIG_WANT_GRANT_LOG |
                                         SUMIVO_CONFIG_WANT_REJECT_LOG;
constexpr unsigned int SUMIVO_DEFAULT_MAX_AUDIT_LOG = 1024;
constexpr unsigned int SUMIVO_DEFAULT_MAX_LEARNING_ENTRY = 2048;

// Serialises the swap of a profile's comment with its release.
DEFINE_SPINLOCK(sumivo_profile_comment_lock);

// The profile, created with the defaults if missing; NULL when memory is
// refused or the lock wait was interrupted.
struct sumivo_profile *sumivo_assign_profile(struct sumivo_policy_namespace *ns, const unsigned int profile)
{
    struct sumivo_profile *ptr = READ_ONCE(ns->profile_ptr[profile]);
    if (ptr)
        return ptr;
    auto *entry = static_cast<struct sumivo_profile *>(kzalloc(sizeof(struct sumivo_profile), GFP_NOFS_CTX));
    if (mutex_lock_interruptible(&sumivo_policy_lock)) {
        kfree(entry);
        return nullptr;
    }
    ptr = ns->profile_ptr[profile];
    if (!ptr && sumivo_memory_ok(entry)) {
        ptr = entry;
        ptr->default_config = SUMIVO_NEW_PROFILE_CONFIG;
        memset(ptr->config, SUMIVO_CONFIG_USE_DEFAULT, sizeof(ptr->config));
        ptr->pref[SUMIVO_PREF_MAX_AUDIT_LOG] = SUMIVO_DEFAULT_MAX_AUDIT_LOG;
        ptr->pref[SUMIVO_PREF_MAX_LEARNING_ENTRY] = SUMIVO_DEFAULT_MAX_LEARNING_ENTRY;
        // Checks read the pointer without the lock: the record must be
        // whole before they can see it.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        rcu_assign_pointer(ns->profile_ptr[profile], ptr);
        entry = nullptr;
    }
    mutex_unlock(&sumivo_policy_lock);
    kfree(entry);
    return ptr;
}

// "CONFIG", "CONFIG::CATEGORY" or "CONFIG::CATEGORY::OPERATION".
int sumivo_set_config(const char *key, const char *value, struct sumivo_profile *profile)
{
    if (!strcmp(key, "CONFIG")) {
        const u8 config = sumivo_set_mode(value, profile->default_config);
        if (config != SUMIVO_CONFIG_USE_DEFAULT)
            profile->default_config = config;
        return 0;
    }
    char *cp = const_cast<char *>(key);
    if (!sumivo_str_starts(&cp, "CONFIG::"))
        return -EINVAL;
    for (int i = 0; i < SUMIVO_MAX_MAC_ENTRIES; i++) {
        if (i < SUMIVO_MAX_MAC_INDEX) {
            const char *category = sumivo_category_keywords[sumivo_index2category[i]];
            const size_t len = strlen(category);
            if (strncmp(cp, category, len) || cp[len] != ':' || cp[len + 1] != ':' ||
                strcmp(cp + len + 2, sumivo_mac_keywords[i]))
                continue;
        } else if (strcmp(cp, sumivo_mac_keywords[i])) {
            continue;
        }
        profile->config[i] = sumivo_set_mode(value, profile->config[i]);
        return 0;
    }
    return -EINVAL;
}

// "keyword=yes" sets the bit, "keyword=no" clears it, else it stays.
u8 sumivo_set_log_bit(const char *value, const char *keyword, const u8 bit, const u8 config)
{
    switch (sumivo_find_yesno(value, keyword)) {
    case 1:
        return static_cast<u8>(config | bit);
    case 0:
        return static_cast<u8>(config & ~bit);
    }
    return config;
}

} // namespace

void sumivo_update_stat(const u8 index)
{
    sumivo_stat_updated[index]++;
    sumivo_stat_modified[index] = static_cast<unsigned int>(get_seconds());
}

int sumivo_find_yesno(const char *string, const char *keyword)
{
    const char *cp = strstr(string, keyword);
    if (cp) {
        cp += strlen(keyword);
        if (!strncmp(cp, "=yes", 4))
            return 1;
        if (!strncmp(cp, "=no", 3))
            return 0;
    }
    return -1;
}

u8 sumivo_set_mode(const char *value, u8 config)
{
    if (strstr(value, "use_default"))
        return SUMIVO_CONFIG_USE_DEFAULT;
    // Mode words in their order: the last one present wins, and the upper
    // bits stay as they were.
    for (u8 mode = 0; mode < SUMIVO_CONFIG_MAX_MODE; mode++)
        if (strstr(value, sumivo_mode[mode]))
            config = static_cast<u8>((config & ~7) | mode);
    if (config != SUMIVO_CONFIG_USE_DEFAULT) {
        config = sumivo_set_log_bit(value, "grant_log", SUMIVO_CONFIG_WANT_GRANT_LOG, config);
        config = sumivo_set_log_bit(value, "reject_log", SUMIVO_CONFIG_WANT_REJECT_LOG, config);
    }
    return config;
}

void sumivo_print_config(struct sumivo_io_buffer *head, const u8 config)
{
    sumivo_io_printf(head, "={ mode=%s grant_log=%s reject_log=%s }\n", sumivo_mode[config & 3],
                     sumivo_yesno(config & SUMIVO_CONFIG_WANT_GRANT_LOG),
                     sumivo_yesno(config & SUMIVO_CONFIG_WANT_REJECT_LOG));
}

// ---------------------------------------------------------------- "profile"

int sumivo_write_profile(struct sumivo_io_buffer *head)
{
    char *data = head->write_buf;
    struct sumivo_policy_namespace *ns = head->w.ns;
    if (sumivo_str_starts(&data, "PROFILE_VERSION=")) {
        ns->profile_version = static_cast<unsigned int>(simple_strtoul(data, nullptr, 10));
        return 0;
    }
    char *cp;
    if (!isdigit(*data))
        return -EINVAL;
    const unsigned long index = simple_strtoul(data, &cp, 10);
    if (*cp != '-' || index >= SUMIVO_MAX_PROFILES)
        return -EINVAL;
    struct sumivo_profile *profile = sumivo_assign_profile(ns, static_cast<unsigned int>(index));
    if (!profile)
        return -EINVAL;
    char *key = cp + 1;
    char *value = strchr(key, '=');
    if (!value)
        return -EINVAL;
    *value++ = '\0';
    if (!strcmp(key, "COMMENT")) {
        const struct sumivo_path_info *comment = sumivo_get_name(value);
        if (!comment)
            return -ENOMEM;
        spin_lock(&sumivo_profile_comment_lock);
        const struct sumivo_path_info *old = profile->comment;
        profile->comment = comment;
        spin_unlock(&sumivo_profile_comment_lock);
        sumivo_put_name(old);
        return 0;
    }
    if (!strcmp(key, "PREFERENCE")) {
        for (int i = 0; i < SUMIVO_MAX_PREF; i++) {
            const char *pos = strstr(value, sumivo_pref_keywords[i]);
            if (!pos)
                continue;
            pos += strlen(sumivo_pref_keywords[i]);
            if (*pos == '=' && isdigit(pos[1]))
                profile->pref[i] = static_cast<unsigned int>(simple_strtoul(pos + 1, nullptr, 10));
        }
        return 0;
    }
    return sumivo_set_config(key, value, profile);
}

void sumivo_read_profile(struct sumivo_io_buffer *head)
{
    if (head->r.eof)
        return;
    const struct sumivo_policy_namespace *ns =
        container_of(head->r.ns, struct sumivo_policy_namespace, namespace_list);
    // Each step queues a bounded handful of strings; a step that could not
    // be delivered whole is finished by the flush of the next read.
    do {
        const u16 index = head->r.index;
        const struct sumivo_profile *profile = index < SUMIVO_MAX_PROFILES ? READ_ONCE(ns->profile_ptr[index]) : nullptr;
        switch (head->r.step) {
        case 0:
            sumivo_print_namespace(head);
            sumivo_io_printf(head, "PROFILE_VERSION=%u\n", ns->profile_version);
            head->r.step++;
            break;
        case 1:
            while (head->r.index < SUMIVO_MAX_PROFILES && !READ_ONCE(ns->profile_ptr[head->r.index]))
                head->r.index++;
            if (head->r.index == SUMIVO_MAX_PROFILES) {
                head->r.eof = true;
                return;
            }
            head->r.step++;
            break;
        case 2: {
            const struct sumivo_path_info *comment = profile->comment;
            sumivo_print_namespace(head);
            sumivo_io_printf(head, "%u-COMMENT=", index);
            sumivo_set_string(head, comment ? comment->name : "");
            sumivo_set_string(head, "\n");
            sumivo_print_namespace(head);
            sumivo_io_printf(head, "%u-PREFERENCE={ ", index);
            for (int i = 0; i < SUMIVO_MAX_PREF; i++)
                sumivo_io_printf(head, "%s=%u ", sumivo_pref_keywords[i], profile->pref[i]);
            sumivo_set_string(head, "}\n");
            head->r.step++;
            break;
        }
        case 3:
            sumivo_print_namespace(head);
            sumivo_io_printf(head, "%u-%s", index, "CONFIG");
            sumivo_print_config(head, profile->default_config);
            head->r.bit = 0;
            head->r.step++;
            break;
        case 4:
            while (head->r.bit < SUMIVO_MAX_MAC_ENTRIES && profile->config[head->r.bit] == SUMIVO_CONFIG_USE_DEFAULT)
                head->r.bit++;
            if (head->r.bit == SUMIVO_MAX_MAC_ENTRIES) {
                head->r.index++;
                head->r.step = 1;
                break;
            }
            {
                const u8 i = head->r.bit++;
                sumivo_print_namespace(head);
                if (i < SUMIVO_MAX_MAC_INDEX)
                    sumivo_io_printf(head, "%u-CONFIG::%s::%s", index,
                                     sumivo_category_keywords[sumivo_index2category[i]], sumivo_mac_keywords[i]);
                else
                    sumivo_io_printf(head, "%u-CONFIG::%s", index, sumivo_mac_keywords[i]);
                sumivo_print_config(head, profile->config[i]);
            }
            break;
        }
    } while (sumivo_flush(head));
}

// ---------------------------------------------------------------- "stat"

int sumivo_write_stat(struct sumivo_io_buffer *head)
{
    char *data = head->write_buf;
    if (!sumivo_str_starts(&data, "Memory used by "))
        return 0;
    for (int i = 0; i < SUMIVO_MAX_MEMORY_STAT; i++) {
        if (!sumivo_str_starts(&data, sumivo_memory_headers[i]))
            continue;
        unsigned int quota;
        if (sscanf(data, "%u", &quota) == 1)
            WRITE_ONCE(sumivo_memory_quota[i], quota);
        break;
    }
    return 0;
}

void sumivo_read_stat(struct sumivo_io_buffer *head)
{
    if (head->r.eof)
        return;
    for (int i = 0; i < SUMIVO_MAX_POLICY_STAT; i++) {
        sumivo_io_printf(head, "Policy %-30s %10u", sumivo_policy_headers[i], sumivo_stat_updated[i]);
        const unsigned int when = sumivo_stat_modified[i];
        if (when) {
            struct sumivo_time stamp;
            sumivo_convert_time(when, &stamp);
            sumivo_io_printf(head, " (Last: %04u/%02u/%02u %02u:%02u:%02u)", stamp.year, stamp.month, stamp.day,
                             stamp.hour, stamp.min, stamp.sec);
        }
        sumivo_set_string(head, "\n");
    }
    unsigned int total = 0;
    for (int i = 0; i < SUMIVO_MAX_MEMORY_STAT; i++) {
        const unsigned int used = READ_ONCE(sumivo_memory_used[i]);
        total += used;
        sumivo_io_printf(head, "Memory used by %-22s %10u", sumivo_memory_headers[i], used);
        const unsigned int quota = READ_ONCE(sumivo_memory_quota[i]);
        if (quota)
            sumivo_io_printf(head, " (Quota: %10u)", quota);
        sumivo_set_string(head, "\n");
    }
    sumivo_io_printf(head, "Total memory used:                    %10u\n", total);
    head->r.eof = true;
}

// ---------------------------------------------------------------- "manager"

namespace {

bool sumivo_same_manager(const struct sumivo_acl_head *a, const struct sumivo_acl_head *b)
{
    return container_of(a, struct sumivo_manager, head)->manager ==
           container_of(b, struct sumivo_manager, head)->manager;
}

} // namespace

int sumivo_write_manager(struct sumivo_io_buffer *head)
{
    char *data = head->write_buf;
    const bool is_delete = head->w.is_delete;
    if (!strcmp(data, "manage_by_non_root")) {
        sumivo_manage_by_non_root = !is_delete;
        return 0;
    }
    if (!sumivo_correct_domain(data) && !sumivo_correct_word(data))
        return -EINVAL;
    struct sumivo_manager e = {};
    e.manager = sumivo_get_name(data);
    if (!e.manager)
        return -ENOMEM;
    struct sumivo_acl_param param = {};
    param.data = data;
    param.list = &sumivo_kernel_namespace.policy_list[SUMIVO_ID_MANAGER];
    param.ns = &sumivo_kernel_namespace;
    param.is_delete = is_delete;
    const int error = sumivo_update_policy(&e.head, sizeof(e), &param, sumivo_same_manager);
    sumivo_put_name(e.manager);
    return error;
}

void sumivo_read_manager(struct sumivo_io_buffer *head)
{
    if (head->r.eof)
        return;
    list_for_each_cookie(head->r.acl, &sumivo_kernel_namespace.policy_list[SUMIVO_ID_MANAGER])
    {
        const struct sumivo_manager *ptr = list_entry(head->r.acl, struct sumivo_manager, head.list);
        if (ptr->head.is_deleted)
            continue;
        if (!sumivo_flush(head))
            return;
        sumivo_set_string(head, ptr->manager->name);
        sumivo_set_string(head, "\n");
    }
    head->r.eof = true;
}
