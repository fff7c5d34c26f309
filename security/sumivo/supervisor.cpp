// Sumivo: what a check answers once its ACL match is done.  A granted
// request only gets its record; a refused one is counted and, by mode,
// allowed (permissive), learnt into the domain (learning, up to the
// profile's limit) or refused (enforcing) after a question to the
// supervising program that reads "query", if one does.
//
// A question lives on the asking task's stack; the list only refers to
// it.  The asker unlinks it before returning and an answer other than 0
// unlinks it at once, so both unlink with list_del_init: the second one
// finds the entry pointing at itself and changes nothing.
#include "audit.h"

#include "control.h"
#include "policy.h"
#include "util.h"

#include <tovix/bitops.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/poll.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

atomic_t sumivo_query_observers = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(sumivo_query_wait);
DECLARE_WAIT_QUEUE_HEAD(sumivo_answer_wait);

namespace {

// Answers of a supervising program; any other non-zero value rejects.
constexpr u8 SUMIVO_ANSWER_ALLOW = 1;
constexpr u8 SUMIVO_ANSWER_RETRY = 3;
// Seconds an asker waits without a write to "query".
constexpr u8 SUMIVO_QUERY_SECONDS = 10;

DEFINE_SPINLOCK(sumivo_query_list_lock);
LIST_HEAD(sumivo_query_list);
unsigned int sumivo_query_serial; // under sumivo_query_list_lock; never reset

// The length of the text of `from` up to its first blank or control byte.
size_t sumivo_word_len(const char *from)
{
    size_t n = 0;
    while (from[n] && (unsigned char)from[n] > ' ')
        n++;
    return n;
}

// Finds `key` in the header line [header, end) and returns the text after
// it, or NULL.
const char *sumivo_find_in_header(const char *header, const char *end, const char *key)
{
    const char *cp = strstr(header, key);
    return cp && cp < end ? cp + strlen(key) : nullptr;
}

// Learns the request line of `message` (header, domain, request line)
// into the domain's own list, with the conditions of the observed
// execution or symbolic link.
void sumivo_add_entry(struct sumivo_domain_info *domain, const char *message)
{
    const char *nl = strchr(message, '\n');
    const char *line = nl ? strchr(nl + 1, '\n') : nullptr;
    if (!line)
        return;
    line++;
    const char *header_end = nl;
    const char *realpath = nullptr;
    const char *argv0 = nullptr;
    const char *symlink = nullptr;
    if (*line == 'f') {
        argv0 = sumivo_find_in_header(message, header_end, " argv[]={ ");
        if (argv0 && *argv0 != '"') // no arguments
            argv0 = nullptr;
        const char *exec = sumivo_find_in_header(message, header_end, " exec={ ");
        if (exec)
            realpath = sumivo_find_in_header(exec, header_end, "realpath=");
        if (realpath)
            realpath -= strlen("realpath=");
        symlink = sumivo_find_in_header(message, header_end, " symlink.target=");
        if (symlink)
            symlink -= strlen(" symlink.target=");
    }
    size_t line_len = strlen(line);
    size_t realpath_len = realpath ? sumivo_word_len(realpath) : 0;
    size_t argv0_len = argv0 ? sumivo_word_len(argv0) : 0;
    // The symbolic link's part keeps its leading blank.
    size_t symlink_len = symlink ? 1 + sumivo_word_len(symlink + 1) : 0;
    size_t size = line_len + realpath_len + argv0_len + symlink_len + 32;
    char *buffer = static_cast<char *>(kzalloc(size, GFP_NOFS_CTX));
    if (!buffer)
        return;
    char *cp = buffer;
    memcpy(cp, line, line_len);
    cp += line_len;
    if (cp > buffer && cp[-1] == '\n')
        *--cp = '\0';
    if (realpath_len) {
        memcpy(cp, " exec.", 6);
        cp += 6;
        memcpy(cp, realpath, realpath_len);
        cp += realpath_len;
    }
    if (argv0_len) {
        memcpy(cp, " exec.argv[0]=", 14);
        cp += 14;
        memcpy(cp, argv0, argv0_len);
        cp += argv0_len;
    }
    if (symlink_len) {
        memcpy(cp, symlink, symlink_len);
        cp += symlink_len;
    }
    *cp = '\0';
    sumivo_normalize_line(buffer);
    if (!sumivo_write_domain2(domain->ns, &domain->acl_info_list, buffer, false))
        sumivo_update_stat(SUMIVO_STAT_POLICY_UPDATES);
    kfree(buffer);
}

// One period of an asker's wait: > 0 when the question has its answer or
// no "query" file is open, 0 after a second without either, < 0 on a
// signal.
long sumivo_wait_one_period(const struct sumivo_query *entry)
{
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    long timeout = HZ;
    long ret;
    for (;;) {
        long intr = prepare_to_wait_event(&sumivo_answer_wait, &wait, TASK_INTERRUPTIBLE);
        if (READ_ONCE(entry->answer) || !atomic_read(&sumivo_query_observers)) {
            ret = 1;
            break;
        }
        if (intr) {
            ret = intr;
            break;
        }
        if (!timeout) {
            ret = 0;
            break;
        }
        timeout = schedule_timeout(timeout);
    }
    finish_wait(&sumivo_answer_wait, &wait);
    return ret;
}

// Asks the supervising program about the refused request r whose message
// is `message`: 0 allow, 1 retry, -EPERM otherwise.
int sumivo_ask(struct sumivo_request_info *r, char *message)
{
    struct sumivo_query entry = {};
    INIT_LIST_HEAD(&entry.list);
    entry.domain = r->domain;
    entry.query = message;
    entry.query_len = strlen(message) + 1;
    entry.retry = r->retry;
    const unsigned int size = sumivo_round2(entry.query_len);

    spin_lock(&sumivo_query_list_lock);
    const unsigned int quota = sumivo_memory_quota[SUMIVO_MEMORY_QUERY];
    if (quota && sumivo_memory_used[SUMIVO_MEMORY_QUERY] + size >= quota) {
        spin_unlock(&sumivo_query_list_lock);
        return -EPERM;
    }
    entry.serial = sumivo_query_serial++;
    sumivo_memory_used[SUMIVO_MEMORY_QUERY] += size;
    list_add_tail(&entry.list, &sumivo_query_list);
    spin_unlock(&sumivo_query_list_lock);

    for (;;) {
        spin_lock(&sumivo_query_list_lock);
        const bool expired = entry.timer >= SUMIVO_QUERY_SECONDS;
        spin_unlock(&sumivo_query_list_lock);
        if (expired)
            break;
        wake_up_all(&sumivo_query_wait);
        if (sumivo_wait_one_period(&entry))
            break;
        spin_lock(&sumivo_query_list_lock);
        entry.timer++;
        spin_unlock(&sumivo_query_list_lock);
    }

    spin_lock(&sumivo_query_list_lock);
    list_del_init(&entry.list);
    sumivo_memory_used[SUMIVO_MEMORY_QUERY] -= size;
    const u8 answer = entry.answer;
    spin_unlock(&sumivo_query_list_lock);

    switch (answer) {
    case SUMIVO_ANSWER_ALLOW:
        return 0;
    case SUMIVO_ANSWER_RETRY:
        r->retry++;
        return 1;
    default:
        return -EPERM;
    }
}

// The bits a learnt entry holds towards the domain's limit.
unsigned int sumivo_acl_weight(const struct sumivo_acl_info *ptr)
{
    switch (ptr->type) {
    case SUMIVO_TYPE_PATH_ACL:
        return hweight16(container_of(ptr, struct sumivo_path_acl, head)->perm);
    case SUMIVO_TYPE_PATH2_ACL:
        return hweight8(container_of(ptr, struct sumivo_path2_acl, head)->perm);
    case SUMIVO_TYPE_PATH_NUMBER_ACL:
        return hweight8(container_of(ptr, struct sumivo_path_number_acl, head)->perm);
    case SUMIVO_TYPE_MKDEV_ACL:
        return hweight8(container_of(ptr, struct sumivo_mkdev_acl, head)->perm);
    case SUMIVO_TYPE_INET_ACL:
        return hweight8(container_of(ptr, struct sumivo_inet_acl, head)->perm);
    case SUMIVO_TYPE_UNIX_ACL:
        return hweight8(container_of(ptr, struct sumivo_unix_acl, head)->perm);
    case SUMIVO_TYPE_MANUAL_TASK_ACL:
        return 0;
    default: // mount, env
        return 1;
    }
}

} // namespace

bool sumivo_domain_quota_is_ok(struct sumivo_request_info *r)
{
    if (r->mode != SUMIVO_CONFIG_LEARNING)
        return false;
    struct sumivo_domain_info *domain = r->domain;
    if (!domain)
        return true;
    unsigned int count = 0;
    struct sumivo_acl_info *ptr;
    list_for_each_entry_rcu(ptr, &domain->acl_info_list, list) {
        if (!ptr->is_deleted)
            count += sumivo_acl_weight(ptr);
    }
    if (count < sumivo_profile(domain->ns, domain->profile)->pref[SUMIVO_PREF_MAX_LEARNING_ENTRY])
        return true;
    // Tasks of one domain may reach the limit together: the one that sets
    // the flag writes the record and warns.
    if (__atomic_exchange_n(&domain->flags[SUMIVO_DIF_QUOTA_WARNED], true, __ATOMIC_RELAXED))
        return false;
    sumivo_write_log(r, "%s", sumivo_dif[SUMIVO_DIF_QUOTA_WARNED]);
    printk(KERN_WARNING "WARNING: Domain '%s' has too many ACLs to hold. Stopped learning mode.\n",
           domain->domainname->name);
    return false;
}

int sumivo_supervisor(struct sumivo_request_info *r, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int len = sumivo_vwrite_log(r, fmt, args);
    va_end(args);
    if (r->granted)
        return 0;
    if (r->mode)
        sumivo_update_stat(r->mode);
    int error;
    switch (r->mode) {
    case SUMIVO_CONFIG_ENFORCING:
        error = -EPERM;
        if (!atomic_read(&sumivo_query_observers))
            return error;
        break;
    case SUMIVO_CONFIG_LEARNING:
        error = 0;
        if (!sumivo_domain_quota_is_ok(r))
            return error;
        break;
    default:
        return 0;
    }
    va_start(args, fmt);
    char *message = sumivo_init_log(r, len, fmt, args);
    va_end(args);
    if (!message)
        return error;
    if (r->mode == SUMIVO_CONFIG_LEARNING) {
        sumivo_add_entry(r->domain, message);
        kfree(message);
        return 0;
    }
    error = sumivo_ask(r, message);
    kfree(message);
    return error;
}

struct sumivo_domain_info *sumivo_find_domain_by_qid(unsigned int serial)
{
    struct sumivo_domain_info *domain = nullptr;
    struct sumivo_query *ptr;
    spin_lock(&sumivo_query_list_lock);
    list_for_each_entry(ptr, &sumivo_query_list, list) {
        if (ptr->serial == serial) {
            domain = ptr->domain;
            break;
        }
    }
    spin_unlock(&sumivo_query_list_lock);
    return domain;
}

void sumivo_wake_askers(void) { wake_up_all(&sumivo_answer_wait); }

unsigned int sumivo_poll_query(struct file *file, struct poll_table_struct *wait)
{
    if (!list_empty_careful(&sumivo_query_list))
        return POLLIN | POLLRDNORM;
    poll_wait(file, &sumivo_query_wait, wait);
    if (!list_empty_careful(&sumivo_query_list))
        return POLLIN | POLLRDNORM;
    return 0;
}

void sumivo_read_query(struct sumivo_io_buffer *head)
{
    if (head->r.w_pos || sumivo_finished_tail(head))
        return;
    kfree(head->read_buf);
    head->read_buf = nullptr;

    // The question at the reader's position, or its length 0.
    auto length_at = [](unsigned int index) -> size_t {
        unsigned int pos = 0;
        struct sumivo_query *ptr;
        list_for_each_entry(ptr, &sumivo_query_list, list) {
            if (pos++ == index)
                return ptr->query_len;
        }
        return 0;
    };

    spin_lock(&sumivo_query_list_lock);
    const size_t len = length_at(head->r.query_index);
    spin_unlock(&sumivo_query_list_lock);
    if (!len) {
        head->r.query_index = 0;
        return;
    }
    char *buf = static_cast<char *>(kzalloc(len + 32, GFP_NOFS_CTX));
    if (!buf)
        return;
    spin_lock(&sumivo_query_list_lock);
    unsigned int pos = 0;
    struct sumivo_query *ptr;
    list_for_each_entry(ptr, &sumivo_query_list, list) {
        if (pos++ != head->r.query_index)
            continue;
        // The question at this place may have changed meanwhile.
        if (ptr->query_len == len)
            snprintf(buf, len + 31, "Q%u-%hu\n%s", ptr->serial, (unsigned short)ptr->retry, ptr->query);
        break;
    }
    spin_unlock(&sumivo_query_list_lock);
    if (!buf[0]) {
        kfree(buf);
        return;
    }
    head->read_buf = buf;
    sumivo_set_string(head, buf);
    sumivo_mark_tail(head);
    head->r.query_index++;
}

int sumivo_write_answer(struct sumivo_io_buffer *head)
{
    const char *data = head->write_buf;
    struct sumivo_query *ptr;
    spin_lock(&sumivo_query_list_lock);
    list_for_each_entry(ptr, &sumivo_query_list, list)
        ptr->timer = 0;
    spin_unlock(&sumivo_query_list_lock);
    unsigned int serial;
    unsigned int answer;
    if (sscanf(data, "A%u=%u", &serial, &answer) != 2)
        return -EINVAL;
    // The answer is one byte: a larger value still rejects, so it must not
    // wrap to 0 (which would leave the question pending).
    const u8 stored = answer > 255 ? 255 : (u8)answer;
    spin_lock(&sumivo_query_list_lock);
    list_for_each_entry(ptr, &sumivo_query_list, list) {
        if (ptr->serial != serial)
            continue;
        ptr->answer = stored;
        if (stored)
            list_del_init(&ptr->list);
        break;
    }
    spin_unlock(&sumivo_query_list_lock);
    return 0;
}
