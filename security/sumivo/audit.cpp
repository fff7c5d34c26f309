// Sumivo: the audit records.  A record is three lines of text: a header
// with the time, the profile and mode, the task's ids and the attributes
// of the objects, then the domain name, then the request in policy
// syntax.  Records wait in an in-memory queue, oldest first, until the
// "audit" file hands them out one per read; the queue is bounded by the
// profile's max_audit_log and by the audit memory quota.
//
// The text is built outside sumivo_log_lock (it allocates and may read the
// new program's pages); the lock only covers the queue, its count and the
// audit memory counter.  A record that cannot be built is dropped: the
// request's outcome never depends on its logging.
#include "audit.h"

#include "control.h"
#include "domain.h"
#include "policy.h"
#include "util.h"

#include <tovix/binfmts.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kdev_t.h>
#include <tovix/pid.h>
#include <tovix/pid_namespace.h>
#include <tovix/poll.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/user_namespace.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/stat.h>

// The queue shares its name with the record type: a file-scope object, so
// that it hides the type here rather than clashing with it.
static LIST_HEAD(sumivo_log);

namespace {

DEFINE_SPINLOCK(sumivo_log_lock);
unsigned int sumivo_log_count; // records queued, under sumivo_log_lock
DECLARE_WAIT_QUEUE_HEAD(sumivo_log_wait);

constexpr int SUMIVO_HEADER_SIZE = 4096; // room for 4095 bytes
constexpr int SUMIVO_BPRM_SIZE = 8192;

const char *sumivo_filetype(umode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
    case 0:
        return "file";
    case S_IFDIR:
        return "directory";
    case S_IFLNK:
        return "symlink";
    case S_IFIFO:
        return "fifo";
    case S_IFSOCK:
        return "socket";
    case S_IFBLK:
        return "block";
    case S_IFCHR:
        return "char";
    default:
        return "unknown";
    }
}

// Whether r's outcome is to be recorded.
bool sumivo_get_audit(const struct sumivo_request_info *r)
{
    if (!sumivo_policy_loaded)
        return false;
    const struct sumivo_profile *p = sumivo_profile(r->domain->ns, r->profile);
    if (READ_ONCE(sumivo_log_count) >= p->pref[SUMIVO_PREF_MAX_AUDIT_LOG])
        return false;
    const bool is_granted = r->granted;
    if (is_granted && r->matched_acl && r->matched_acl->cond) {
        switch (r->matched_acl->cond->grant_log) {
        case SUMIVO_GRANTLOG_YES:
            return true;
        case SUMIVO_GRANTLOG_NO:
            return false;
        default:
            break;
        }
    }
    const u8 index = r->type;
    u8 config = p->config[index];
    if (config == SUMIVO_CONFIG_USE_DEFAULT && index < SUMIVO_MAX_MAC_INDEX)
        config = p->config[SUMIVO_MAX_MAC_INDEX + sumivo_index2category[index]];
    if (config == SUMIVO_CONFIG_USE_DEFAULT)
        config = p->default_config;
    return config & (is_granted ? SUMIVO_CONFIG_WANT_GRANT_LOG : SUMIVO_CONFIG_WANT_REJECT_LOG);
}

// Appends to the header at *pos while it has room; false once it is full.
__printf(3, 4) bool sumivo_header_printf(char *buffer, int *pos, const char *fmt, ...)
{
    if (*pos >= SUMIVO_HEADER_SIZE - 1)
        return false;
    va_list args;
    va_start(args, fmt);
    *pos += vsnprintf(buffer + *pos, SUMIVO_HEADER_SIZE - *pos, fmt, args);
    va_end(args);
    return *pos < SUMIVO_HEADER_SIZE - 1;
}

// The header line of a record for r, or NULL (no memory, or too long).
char *sumivo_print_header(struct sumivo_request_info *r)
{
    char *buffer = static_cast<char *>(kzalloc(SUMIVO_HEADER_SIZE, GFP_NOFS_CTX));
    if (!buffer)
        return nullptr;
    struct sumivo_time stamp;
    sumivo_convert_time(get_seconds(), &stamp);
    struct task_struct *task = current;
    rcu_read_lock();
    const unsigned int ppid = task_tgid_nr_ns(rcu_dereference(task->real_parent), task_active_pid_ns(task));
    rcu_read_unlock();
    const struct cred *cred = current_cred();
    int pos = 0;
    bool ok = sumivo_header_printf(
        buffer, &pos,
        "#%04u/%02u/%02u %02u:%02u:%02u# profile=%u mode=%s granted=%s (global-pid=%u) task={ pid=%u ppid=%u "
        "uid=%u gid=%u euid=%u egid=%u suid=%u sgid=%u fsuid=%u fsgid=%u }",
        stamp.year, stamp.month, stamp.day, stamp.hour, stamp.min, stamp.sec, r->profile, sumivo_mode[r->mode & 3],
        sumivo_yesno(r->granted), (unsigned int)pid_nr(task_pid(task)), (unsigned int)task_tgid_vnr(task), ppid,
        from_kuid(&init_user_ns, cred->uid), from_kgid(&init_user_ns, cred->gid),
        from_kuid(&init_user_ns, cred->euid), from_kgid(&init_user_ns, cred->egid),
        from_kuid(&init_user_ns, cred->suid), from_kgid(&init_user_ns, cred->sgid),
        from_kuid(&init_user_ns, cred->fsuid), from_kgid(&init_user_ns, cred->fsgid));
    struct sumivo_obj_info *obj = r->obj;
    if (ok && obj) {
        if (!obj->validate_done) {
            sumivo_get_attributes(obj);
            obj->validate_done = true;
        }
        for (unsigned int i = 0; ok && i < SUMIVO_MAX_PATH_STAT; i++) {
            if (!obj->stat_valid[i])
                continue;
            const struct sumivo_mini_stat *stat = &obj->stat[i];
            const unsigned int slot = (i >> 1) + 1;
            const uid_t uid = from_kuid(&init_user_ns, stat->uid);
            const gid_t gid = from_kgid(&init_user_ns, stat->gid);
            if (i & 1) {
                ok = sumivo_header_printf(buffer, &pos, " path%u.parent={ uid=%u gid=%u ino=%lu perm=0%o }", slot,
                                          uid, gid, stat->ino, stat->mode & 07777);
                continue;
            }
            ok = sumivo_header_printf(buffer, &pos, " path%u={ uid=%u gid=%u ino=%lu major=%u minor=%u perm=0%o type=%s",
                                      slot, uid, gid, stat->ino, MAJOR(stat->dev), MINOR(stat->dev),
                                      stat->mode & 07777, sumivo_filetype(stat->mode));
            if (ok && (S_ISCHR(stat->mode) || S_ISBLK(stat->mode)))
                ok = sumivo_header_printf(buffer, &pos, " dev_major=%u dev_minor=%u", MAJOR(stat->rdev),
                                          MINOR(stat->rdev));
            if (ok)
                ok = sumivo_header_printf(buffer, &pos, " }");
        }
    }
    if (!ok) {
        kfree(buffer);
        return nullptr;
    }
    return buffer;
}

} // namespace

char *sumivo_print_bprm(struct tovix_binprm *bprm, struct sumivo_page_dump *dump)
{
    char *buffer = static_cast<char *>(kzalloc(SUMIVO_BPRM_SIZE, GFP_NOFS_CTX));
    if (!buffer)
        return nullptr;
    // Output stops this far before the end, which leaves room for the
    // closing texts and the "... " of a dropped tail.
    char *const limit = buffer + SUMIVO_BPRM_SIZE - 32;
    char *cp = buffer;
    auto put = [&cp](const char *text) {
        const size_t n = strlen(text);
        memcpy(cp, text, n);
        cp += n;
    };
    int argv_count = bprm->argc;
    int envp_count = bprm->envc;
    put("argv[]={ ");
    if (!argv_count)
        put("} envp[]={ ");
    unsigned long pos = bprm->p;
    unsigned int offset = pos % PAGE_SIZE;
    char *string_start = cp;    // where the string being written began
    char *dropped_at = nullptr; // the string from which the list's tail is dropped
    bool in_string = false;
    while (argv_count || envp_count) {
        if (!sumivo_dump_page(bprm, pos, dump)) {
            snprintf(buffer, SUMIVO_BPRM_SIZE - 1, "argv[]={ ... } envp[]= { ... }");
            return buffer;
        }
        pos += PAGE_SIZE - offset;
        for (; offset < PAGE_SIZE && (argv_count || envp_count); offset++) {
            const unsigned char c = dump->data[offset];
            if (!in_string) {
                in_string = true;
                string_start = cp;
            }
            if (!dropped_at && cp >= limit)
                dropped_at = string_start;
            if (dropped_at && c)
                continue;
            if (cp == string_start && !dropped_at)
                *cp++ = '"';
            if (c == '\\') {
                *cp++ = '\\';
                *cp++ = '\\';
            } else if (c > ' ' && c < 127) {
                *cp++ = c;
            } else if (c) {
                *cp++ = '\\';
                *cp++ = (char)('0' + (c >> 6));
                *cp++ = (char)('0' + ((c >> 3) & 7));
                *cp++ = (char)('0' + (c & 7));
            } else {
                // The end of one string, and perhaps of its list.
                in_string = false;
                if (!dropped_at) {
                    *cp++ = '"';
                    *cp++ = ' ';
                }
                const bool was_argv = argv_count > 0;
                int &count = was_argv ? argv_count : envp_count;
                if (--count)
                    continue;
                if (dropped_at) {
                    cp = dropped_at;
                    put("... ");
                    dropped_at = nullptr;
                }
                if (was_argv)
                    put("} envp[]={ ");
            }
        }
        offset = 0;
    }
    put("}");
    *cp = '\0';
    return buffer;
}

char *sumivo_init_log(struct sumivo_request_info *r, int len, const char *fmt, va_list args)
{
    const char *domainname = r->domain->domainname->name;
    char *header = sumivo_print_header(r);
    if (!header)
        return nullptr;
    char *buf = nullptr;
    char *realpath = nullptr;
    char *bprm_info = nullptr;
    const char *symlink = nullptr;
    size_t size = len + strlen(domainname) + strlen(header) + 10;
    if (r->ee) {
        realpath = sumivo_realpath_from_path(&r->ee->bprm->file->f_path);
        bprm_info = sumivo_print_bprm(r->ee->bprm, &r->ee->dump);
        if (!realpath || !bprm_info)
            goto out;
        size += strlen(realpath) + 80 + strlen(bprm_info);
    } else if (r->obj && r->obj->symlink_target) {
        symlink = r->obj->symlink_target->name;
        size += 18 + strlen(symlink);
    }
    size = sumivo_round2(size);
    buf = static_cast<char *>(kzalloc(size, GFP_NOFS_CTX));
    if (!buf)
        goto out;
    {
        int pos = scnprintf(buf, size, "%s", header);
        if (realpath) {
            const struct tovix_binprm *bprm = r->ee->bprm;
            pos += scnprintf(buf + pos, size - pos, " exec={ realpath=\"%s\" argc=%d envc=%d %s }", realpath,
                             bprm->argc, bprm->envc, bprm_info);
        } else if (symlink) {
            pos += scnprintf(buf + pos, size - pos, " symlink.target=\"%s\"", symlink);
        }
        pos += scnprintf(buf + pos, size - pos, "\n%s\n", domainname);
        vscnprintf(buf + pos, size - pos, fmt, args);
    }
out:
    kfree(realpath);
    kfree(bprm_info);
    kfree(header);
    return buf;
}

void sumivo_write_log2(struct sumivo_request_info *r, int len, const char *fmt, va_list args)
{
    if (!sumivo_get_audit(r))
        return;
    char *buf = sumivo_init_log(r, len, fmt, args);
    if (!buf)
        return;
    struct sumivo_log *entry = static_cast<struct sumivo_log *>(kzalloc(sizeof(*entry), GFP_NOFS_CTX));
    if (!entry) {
        kfree(buf);
        return;
    }
    entry->log = buf;
    entry->size = sumivo_round2(strlen(buf) + 1) + 32;
    bool queued = false;
    spin_lock(&sumivo_log_lock);
    const unsigned int quota = sumivo_memory_quota[SUMIVO_MEMORY_AUDIT];
    if (!quota || sumivo_memory_used[SUMIVO_MEMORY_AUDIT] + entry->size < quota) {
        sumivo_memory_used[SUMIVO_MEMORY_AUDIT] += entry->size;
        list_add_tail(&entry->list, &sumivo_log);
        sumivo_log_count++;
        queued = true;
    }
    spin_unlock(&sumivo_log_lock);
    if (!queued) {
        kfree(buf);
        kfree(entry);
    }
    wake_up(&sumivo_log_wait);
}

int sumivo_vwrite_log(struct sumivo_request_info *r, const char *fmt, va_list args)
{
    va_list measure;
    va_copy(measure, args);
    const int len = vsnprintf(nullptr, 0, fmt, measure) + 1;
    va_end(measure);
    sumivo_write_log2(r, len, fmt, args);
    return len;
}

void sumivo_write_log(struct sumivo_request_info *r, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    sumivo_vwrite_log(r, fmt, args);
    va_end(args);
}

void sumivo_read_log(struct sumivo_io_buffer *head)
{
    if (head->r.w_pos || sumivo_finished_tail(head))
        return;
    kfree(head->read_buf);
    head->read_buf = nullptr;
    struct sumivo_log *ptr = nullptr;
    spin_lock(&sumivo_log_lock);
    if (!list_empty(&sumivo_log)) {
        ptr = list_first_entry(&sumivo_log, struct sumivo_log, list);
        list_del(&ptr->list);
        sumivo_log_count--;
        sumivo_memory_used[SUMIVO_MEMORY_AUDIT] -= ptr->size;
    }
    spin_unlock(&sumivo_log_lock);
    if (!ptr)
        return;
    head->read_buf = ptr->log;
    kfree(ptr);
    sumivo_set_string(head, head->read_buf);
    sumivo_mark_tail(head);
}

unsigned int sumivo_poll_log(struct file *file, struct poll_table_struct *wait)
{
    if (READ_ONCE(sumivo_log_count))
        return POLLIN | POLLRDNORM;
    poll_wait(file, &sumivo_log_wait, wait);
    if (READ_ONCE(sumivo_log_count))
        return POLLIN | POLLRDNORM;
    return 0;
}
