// The control files in securityfs "sumivo" and the I/O buffer behind each
// open one.
//
// A buffer holds a queue of up to 64 strings waiting for the reader: the
// listing handlers format into read_buf (or point at policy words, which
// the collector keeps alive while queued) and the flush copies what fits
// into the caller's buffer, keeping the rest for the next read.  Writes
// are cut into lines in write_buf, which doubles when a line fills it; a
// line is handled only when its newline arrives.
//
// Every read and write holds the buffer's io_sem and runs inside an SRCU
// read section of sumivo_ss; the handlers take sumivo_policy_lock
// themselves when they change a list.
#include "control.h"

#include "audit.h"
#include "domain.h"
#include "policy.h"
#include "util.h"

#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/pid.h>
#include <tovix/pid_namespace.h>
#include <tovix/poll.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/securityfs.h>
#include <tovix/slab.h>
#include <tovix/stdarg.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>

// The file operation tables name only the operations they have.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Room of a read buffer by file kind.
constexpr size_t SUMIVO_STAT_READBUF_SIZE = 1024;
constexpr size_t SUMIVO_VERSION_READBUF_SIZE = 128;
// A "self_domain" write of this many bytes or more cannot be a domain name.
constexpr size_t SUMIVO_SELF_DOMAIN_MAX = SUMIVO_EXEC_TMPSIZE - 10;

// "version": the release, once.
void sumivo_read_version(struct sumivo_io_buffer *head)
{
    if (head->r.eof)
        return;
    sumivo_set_string(head, SUMIVO_VERSION);
    head->r.eof = true;
}

// ".process_status": a write only names the task (the line stays in
// write_buf); the next read reports it.
int sumivo_write_pid(struct sumivo_io_buffer *head)
{
    head->r.eof = false;
    return 0;
}

void sumivo_read_pid(struct sumivo_io_buffer *head)
{
    char *buf = head->write_buf;
    if (!buf || head->r.w_pos || head->r.eof)
        return;
    head->r.eof = true;
    const bool global = sumivo_str_starts(&buf, "global-pid ");
    const unsigned int pid = static_cast<unsigned int>(simple_strtoul(buf, nullptr, 10));
    struct sumivo_domain_info *domain = nullptr;
    rcu_read_lock();
    struct task_struct *task = global ? find_task_by_pid_ns(static_cast<int>(pid), &init_pid_ns)
                                      : find_task_by_vpid(static_cast<int>(pid));
    if (task)
        domain = sumivo_task_domain(task);
    rcu_read_unlock();
    // A domain stays allocated while this SRCU section lasts, even when
    // its last task exits meanwhile.
    if (!domain)
        return;
    sumivo_io_printf(head, "%u %u ", pid, domain->profile);
    sumivo_set_string(head, domain->domainname->name);
}

// The handlers of a file kind; poll files hand out their own strings.
void sumivo_set_handlers(struct sumivo_io_buffer *head, const u8 type)
{
    head->type = static_cast<enum sumivo_securityfs_interface_index>(type);
    switch (type) {
    case SUMIVO_DOMAINPOLICY:
        head->write = sumivo_write_domain;
        head->read = sumivo_read_domain;
        break;
    case SUMIVO_EXCEPTIONPOLICY:
        head->write = sumivo_write_exception;
        head->read = sumivo_read_exception;
        break;
    case SUMIVO_AUDIT:
        head->poll = sumivo_poll_log;
        head->read = sumivo_read_log;
        break;
    case SUMIVO_PROCESS_STATUS:
        head->write = sumivo_write_pid;
        head->read = sumivo_read_pid;
        break;
    case SUMIVO_VERSION_FILE:
        head->read = sumivo_read_version;
        head->readbuf_size = SUMIVO_VERSION_READBUF_SIZE;
        break;
    case SUMIVO_STAT:
        head->write = sumivo_write_stat;
        head->read = sumivo_read_stat;
        head->readbuf_size = SUMIVO_STAT_READBUF_SIZE;
        break;
    case SUMIVO_PROFILE:
        head->write = sumivo_write_profile;
        head->read = sumivo_read_profile;
        break;
    case SUMIVO_QUERY:
        head->poll = sumivo_poll_query;
        head->write = sumivo_write_answer;
        head->read = sumivo_read_query;
        break;
    case SUMIVO_MANAGER:
        head->write = sumivo_write_manager;
        head->read = sumivo_read_manager;
        break;
    }
}

// The two files listed per namespace.
bool sumivo_per_namespace(const struct sumivo_io_buffer *head)
{
    return head->type == SUMIVO_EXCEPTIONPOLICY || head->type == SUMIVO_PROFILE;
}

// Whether the namespace at the read cursor is listed and another follows.
bool sumivo_has_more_namespace(const struct sumivo_io_buffer *head)
{
    return sumivo_per_namespace(head) && head->r.eof && head->r.ns &&
           READ_ONCE(head->r.ns->next) != &sumivo_namespace_list;
}

// Puts the namespace cursor of a per-namespace listing on its first
// namespace, or on the next one once the current one is listed.
void sumivo_set_namespace_cursor(struct sumivo_io_buffer *head)
{
    if (!sumivo_per_namespace(head))
        return;
    struct list_head *ns = head->r.ns;
    if (!ns || sumivo_has_more_namespace(head)) {
        memset(&head->r, 0, sizeof(head->r));
        head->r.ns = ns ? READ_ONCE(ns->next) : READ_ONCE(sumivo_namespace_list.next);
    }
}

// A "select " line of "domain_policy" that names its target: the write
// target and, for a reader, the only domain the next listing shows.
bool sumivo_select_domain(struct sumivo_io_buffer *head, const char *data)
{
    char *cp = const_cast<char *>(data);
    if (!sumivo_str_starts(&cp, "select "))
        return false;
    const char *target = cp;
    struct sumivo_domain_info *domain = nullptr;
    const bool global = sumivo_str_starts(&cp, "global-pid=");
    if (global || sumivo_str_starts(&cp, "pid=")) {
        const int pid = static_cast<int>(simple_strtoul(cp, nullptr, 10));
        rcu_read_lock();
        struct task_struct *task = global ? find_task_by_pid_ns(pid, &init_pid_ns) : find_task_by_vpid(pid);
        if (task)
            domain = sumivo_task_domain(task);
        rcu_read_unlock();
    } else if (sumivo_str_starts(&cp, "domain=")) {
        if (sumivo_domain_def(cp))
            domain = sumivo_find_domain(cp);
    } else if (sumivo_str_starts(&cp, "Q=")) {
        domain = sumivo_find_domain_by_qid(static_cast<unsigned int>(simple_strtoul(cp, nullptr, 10)));
    } else {
        return false;
    }
    head->w.domain = domain;
    if (!head->read)
        return true;
    memset(&head->r, 0, sizeof(head->r));
    head->r.print_this_domain_only = true;
    if (domain)
        head->r.domain = &domain->list;
    else
        head->r.eof = true;
    sumivo_io_printf(head, "# select %s\n", target);
    if (domain && domain->is_deleted)
        sumivo_set_string(head, "# This is a deleted domain.\n");
    return true;
}

// The files whose accepted lines count as policy updates.
bool sumivo_counts_updates(const u8 type)
{
    return type == SUMIVO_DOMAINPOLICY || type == SUMIVO_EXCEPTIONPOLICY || type == SUMIVO_STAT ||
           type == SUMIVO_PROFILE || type == SUMIVO_MANAGER;
}

// ---- securityfs glue.

int sumivo_open(struct inode *inode, struct file *file)
{
    return sumivo_open_control(static_cast<u8>(reinterpret_cast<uintptr_t>(inode->i_private)), file);
}

int sumivo_release(struct inode *, struct file *file)
{
    sumivo_close_control(static_cast<struct sumivo_io_buffer *>(file->private_data));
    return 0;
}

unsigned int sumivo_poll(struct file *file, struct poll_table_struct *wait)
{
    return sumivo_poll_control(file, wait);
}

ssize_t sumivo_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
    return sumivo_read_control(static_cast<struct sumivo_io_buffer *>(file->private_data), buf, count);
}

ssize_t sumivo_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
    return sumivo_write_control(static_cast<struct sumivo_io_buffer *>(file->private_data), buf, count);
}

const struct file_operations sumivo_operations = {
    .llseek = no_llseek,
    .read = sumivo_read,
    .write = sumivo_write,
    .poll = sumivo_poll,
    .open = sumivo_open,
    .release = sumivo_release,
};

// ---- "self_domain".

// A manual-transition entry grants a move to exactly its domain.
bool sumivo_check_task_acl(struct sumivo_request_info *r, const struct sumivo_acl_info *ptr)
{
    const struct sumivo_task_acl *acl = container_of(ptr, struct sumivo_task_acl, head);
    return sumivo_pathcmp_equal(r->param.task.domainname, acl->domainname);
}

bool sumivo_same_task_acl(const struct sumivo_acl_info *a, const struct sumivo_acl_info *b)
{
    return container_of(a, struct sumivo_task_acl, head)->domainname ==
           container_of(b, struct sumivo_task_acl, head)->domainname;
}

ssize_t sumivo_read_self(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
    const char *domain = sumivo_domain()->domainname->name;
    const loff_t len = static_cast<loff_t>(strlen(domain));
    const loff_t pos = *ppos;
    if (pos >= len || !count)
        return 0;
    size_t n = static_cast<size_t>(len - pos);
    if (count < n)
        n = count;
    if (copy_to_user(buf, domain + pos, n))
        return -EFAULT;
    *ppos += static_cast<loff_t>(n);
    return static_cast<ssize_t>(n);
}

// Moves the current task into the domain `name`, if one of its entries
// grants it: 0, -EPERM, -ENOENT, -ENOMEM.
int sumivo_move_self(const char *name)
{
    struct sumivo_path_info target = {};
    target.name = name;
    sumivo_fill_path_info(&target);
    struct sumivo_request_info r;
    sumivo_init_request_info(&r, nullptr, SUMIVO_MAC_FILE_EXECUTE);
    r.param_type = SUMIVO_TYPE_MANUAL_TASK_ACL;
    r.param.task.domainname = &target;
    sumivo_check_acl(&r, sumivo_check_task_acl);
    if (!r.granted)
        return -EPERM;
    struct sumivo_domain_info *new_domain = sumivo_assign_domain(name, true);
    if (!new_domain)
        return -ENOENT;
    struct cred *cred = prepare_creds();
    if (!cred)
        return -ENOMEM;
    struct sumivo_domain_info *old_domain = sumivo_cred_domain(cred);
    cred->security = new_domain;
    sumivo_get_domain(new_domain);
    sumivo_put_domain(old_domain);
    commit_creds(cred);
    return 0;
}

ssize_t sumivo_write_self(struct file *, const char __user *buf, size_t count, loff_t *)
{
    if (!count || count >= SUMIVO_SELF_DOMAIN_MAX)
        return -ENOMEM;
    char *data = static_cast<char *>(kzalloc(count + 1, GFP_NOFS_CTX));
    if (!data)
        return -ENOMEM;
    int error;
    if (copy_from_user(data, buf, count)) {
        error = -EFAULT;
    } else {
        sumivo_normalize_line(data);
        if (!sumivo_correct_domain(data)) {
            error = -EINVAL;
        } else {
            const int idx = srcu_read_lock(&sumivo_ss);
            error = sumivo_move_self(data);
            srcu_read_unlock(&sumivo_ss, idx);
        }
    }
    kfree(data);
    return error ? error : static_cast<ssize_t>(count);
}

const struct file_operations sumivo_self_operations = {
    .llseek = no_llseek,
    .read = sumivo_read_self,
    .write = sumivo_write_self,
};

// The control files, made when the module is the chosen one (its
// start-up gave the init task the kernel domain); errors leave a file out.
int sumivo_interface_init(void)
{
    if (sumivo_cred_domain(current_cred()) != &sumivo_kernel_domain)
        return 0;
    struct dentry *dir = securityfs_create_dir("sumivo", nullptr);
    if (IS_ERR(dir))
        return 0;
    static constexpr struct {
        const char *name;
        umode_t mode;
        u8 type;
    } files[] = {
        {"query", 0600, SUMIVO_QUERY},
        {"domain_policy", 0600, SUMIVO_DOMAINPOLICY},
        {"exception_policy", 0600, SUMIVO_EXCEPTIONPOLICY},
        {"audit", 0400, SUMIVO_AUDIT},
        {".process_status", 0600, SUMIVO_PROCESS_STATUS},
        {"stat", 0644, SUMIVO_STAT},
        {"profile", 0600, SUMIVO_PROFILE},
        {"manager", 0600, SUMIVO_MANAGER},
        {"version", 0400, SUMIVO_VERSION_FILE},
    };
    for (const auto &f : files)
        securityfs_create_file(f.name, f.mode, dir, reinterpret_cast<void *>(static_cast<uintptr_t>(f.type)),
                               &sumivo_operations);
    securityfs_create_file("self_domain", 0666, dir, nullptr, &sumivo_self_operations);
    sumivo_load_builtin_policy();
    return 0;
}

} // namespace

fs_initcall(sumivo_interface_init);

// ---------------------------------------------------------------- output queue

bool sumivo_flush(struct sumivo_io_buffer *head)
{
    while (head->r.w_pos) {
        const char *w = head->r.w[0];
        size_t len = strlen(w);
        if (len) {
            if (!head->read_user_buf_avail)
                return false;
            if (len > head->read_user_buf_avail)
                len = head->read_user_buf_avail;
            if (copy_to_user(head->read_user_buf, w, len))
                return false;
            head->read_user_buf_avail -= len;
            head->read_user_buf += len;
            w += len;
        }
        head->r.w[0] = w;
        if (*w)
            return false;
        // The poll files end every string with a NUL byte, so a reader
        // can tell records apart whatever its buffer size.
        if (head->poll) {
            if (!head->read_user_buf_avail || copy_to_user(head->read_user_buf, "", 1))
                return false;
            head->read_user_buf_avail--;
            head->read_user_buf++;
        }
        head->r.w_pos--;
        for (u8 i = 0; i < head->r.w_pos; i++)
            head->r.w[i] = head->r.w[i + 1];
    }
    head->r.avail = 0;
    return true;
}

void sumivo_set_string(struct sumivo_io_buffer *head, const char *string)
{
    if (head->r.w_pos >= SUMIVO_MAX_IO_READ_QUEUE) {
        if (printk_ratelimit())
            pr_warn("Sumivo: too many strings queued for a reader; one dropped\n");
        return;
    }
    head->r.w[head->r.w_pos++] = string;
    sumivo_flush(head);
}

void sumivo_io_printf(struct sumivo_io_buffer *head, const char *fmt, ...)
{
    const size_t pos = head->r.avail;
    if (!head->read_buf || pos >= head->readbuf_size)
        return;
    const size_t size = head->readbuf_size - pos;
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(head->read_buf + pos, size, fmt, args);
    va_end(args);
    // A selection echoes text of the writer's choosing, so an oversized
    // result is a message, not a stack dump.
    if (n < 0 || static_cast<size_t>(n) + 1 > size) {
        if (printk_ratelimit())
            pr_warn("Sumivo: a line too long for the read buffer was dropped\n");
        return;
    }
    head->r.avail += static_cast<size_t>(n) + 1;
    sumivo_set_string(head, head->read_buf + pos);
}

// ---------------------------------------------------------------- open, read, write, poll, close

int sumivo_open_control(const u8 type, struct file *file)
{
    auto *head = static_cast<struct sumivo_io_buffer *>(kzalloc(sizeof(struct sumivo_io_buffer), GFP_NOFS_CTX));
    if (!head)
        return -ENOMEM;
    mutex_init(&head->io_sem);
    sumivo_set_handlers(head, type);
    if (!(file->f_mode & FM_READ)) {
        head->read = nullptr;
        head->poll = nullptr;
    } else if (!head->poll) {
        if (!head->readbuf_size)
            head->readbuf_size = SUMIVO_IO_BUFFER_SIZE;
        head->read_buf = static_cast<char *>(kzalloc(head->readbuf_size, GFP_NOFS_CTX));
        if (!head->read_buf) {
            kfree(head);
            return -ENOMEM;
        }
    }
    if (!(file->f_mode & FM_WRITE)) {
        head->write = nullptr;
    } else if (head->write) {
        head->writebuf_size = SUMIVO_IO_BUFFER_SIZE;
        head->write_buf = static_cast<char *>(kzalloc(head->writebuf_size, GFP_NOFS_CTX));
        if (!head->write_buf) {
            kfree(head->read_buf);
            kfree(head);
            return -ENOMEM;
        }
    }
    if (type == SUMIVO_QUERY)
        atomic_inc(&sumivo_query_observers);
    file->private_data = head;
    sumivo_notify_gc(head, true);
    return 0;
}

ssize_t sumivo_read_control(struct sumivo_io_buffer *head, char __user *buffer, const size_t buffer_len)
{
    if (!head->read)
        return -ENOSYS;
    if (mutex_lock_interruptible(&head->io_sem))
        return -EINTR;
    head->read_user_buf = buffer;
    head->read_user_buf_avail = buffer_len;
    const int idx = srcu_read_lock(&sumivo_ss);
    if (sumivo_flush(head)) {
        do {
            sumivo_set_namespace_cursor(head);
            head->read(head);
        } while (sumivo_flush(head) && sumivo_has_more_namespace(head));
    }
    srcu_read_unlock(&sumivo_ss, idx);
    const size_t done = buffer_len - head->read_user_buf_avail;
    mutex_unlock(&head->io_sem);
    return static_cast<ssize_t>(done);
}

int sumivo_parse_policy(struct sumivo_io_buffer *head, char *line)
{
    head->w.is_delete = sumivo_str_starts(&line, "delete ");
    if (sumivo_per_namespace(head)) {
        if (*line == '<') {
            char *cp = strchr(line, ' ');
            if (cp) {
                *cp++ = '\0';
                head->w.ns = sumivo_assign_namespace(line);
                line = cp;
            } else {
                head->w.ns = nullptr;
            }
        } else {
            head->w.ns = &sumivo_kernel_namespace;
        }
        if (!head->w.ns)
            return -ENOENT;
    }
    // The handlers read their line from the start of write_buf.
    memmove(head->write_buf, line, strlen(line) + 1);
    return head->write(head);
}

ssize_t sumivo_write_control(struct sumivo_io_buffer *head, const char __user *buffer, const size_t buffer_len)
{
    if (!head->write)
        return -ENOSYS;
    if (!access_ok(buffer, buffer_len))
        return -EFAULT;
    if (mutex_lock_interruptible(&head->io_sem))
        return -EINTR;
    ssize_t error = static_cast<ssize_t>(buffer_len);
    head->read_user_buf_avail = 0;
    const int idx = srcu_read_lock(&sumivo_ss);
    for (size_t done = 0; done < buffer_len; done++) {
        char *cp0 = head->write_buf;
        if (head->w.avail >= head->writebuf_size - 1) {
            const size_t len = head->writebuf_size * 2;
            char *cp = static_cast<char *>(kzalloc(len, GFP_NOFS_CTX));
            if (!cp) {
                error = -ENOMEM;
                break;
            }
            memcpy(cp, cp0, head->w.avail);
            kfree(cp0);
            head->write_buf = cp0 = cp;
            head->writebuf_size = len;
        }
        char c;
        if (get_user(c, buffer + done)) {
            error = -EFAULT;
            break;
        }
        cp0[head->w.avail++] = c;
        if (c != '\n')
            continue;
        cp0[head->w.avail - 1] = '\0';
        head->w.avail = 0;
        sumivo_normalize_line(cp0);
        if (!strcmp(cp0, "reset")) {
            head->w.ns = &sumivo_kernel_namespace;
            head->w.domain = nullptr;
            memset(&head->r, 0, sizeof(head->r));
            continue;
        }
        bool needs_manager = true;
        switch (head->type) {
        case SUMIVO_PROCESS_STATUS:
            needs_manager = false;
            break;
        case SUMIVO_DOMAINPOLICY:
            if (sumivo_select_domain(head, cp0))
                continue;
            [[fallthrough]];
        case SUMIVO_EXCEPTIONPOLICY:
            if (!strcmp(cp0, "select transition_only")) {
                head->r.print_transition_related_only = true;
                continue;
            }
            break;
        default:
            break;
        }
        if (needs_manager && !sumivo_manager()) {
            error = -EPERM;
            break;
        }
        const int ret = sumivo_parse_policy(head, cp0);
        if (ret == -EPERM) {
            error = -EPERM;
            break;
        }
        if (!ret && sumivo_counts_updates(head->type))
            sumivo_update_stat(SUMIVO_STAT_POLICY_UPDATES);
    }
    srcu_read_unlock(&sumivo_ss, idx);
    mutex_unlock(&head->io_sem);
    return error;
}

unsigned int sumivo_poll_control(struct file *file, struct poll_table_struct *wait)
{
    auto *head = static_cast<struct sumivo_io_buffer *>(file->private_data);
    if (head->poll)
        return head->poll(file, wait) | POLLOUT | POLLWRNORM;
    return POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM;
}

void sumivo_close_control(struct sumivo_io_buffer *head)
{
    // The last reader of questions gone: nobody can answer, so every
    // asking task gives up now rather than after its ten seconds.
    if (head->type == SUMIVO_QUERY && atomic_dec_and_test(&sumivo_query_observers))
        sumivo_wake_askers();
    sumivo_notify_gc(head, false);
}

void sumivo_prepare_builtin(struct sumivo_io_buffer *head, const u8 type, char *line_buf, size_t size)
{
    memset(head, 0, sizeof(*head));
    sumivo_set_handlers(head, type);
    head->read = nullptr;
    head->poll = nullptr;
    head->write_buf = line_buf;
    head->writebuf_size = size;
    head->w.ns = &sumivo_kernel_namespace;
}

// ---------------------------------------------------------------- managers

bool sumivo_manager(void)
{
    if (!sumivo_policy_loaded)
        return true;
    const struct cred *cred = current_cred();
    const bool root = uid_eq(cred->uid, GLOBAL_ROOT_UID) && uid_eq(cred->euid, GLOBAL_ROOT_UID);
    if (!sumivo_manage_by_non_root && !root)
        return false;
    char *exe = sumivo_get_exe();
    if (!exe)
        return false;
    struct sumivo_domain_info *domain = sumivo_domain();
    bool found = false;
    struct sumivo_manager *ptr;
    list_for_each_entry_rcu(ptr, &sumivo_kernel_namespace.policy_list[SUMIVO_ID_MANAGER], head.list)
    {
        if (ptr->head.is_deleted)
            continue;
        if (ptr->manager == domain->domainname || !strcmp(exe, ptr->manager->name)) {
            found = true;
            break;
        }
    }
    if (!found) {
        // One line per offending task in a row, so a writer retrying in a
        // loop cannot flood the log.
        static pid_t last_pid;
        const pid_t pid = current->pid;
        if (READ_ONCE(last_pid) != pid) {
            pr_warn("%s ( %s ) is not permitted to update policies.\n", domain->domainname->name, exe);
            WRITE_ONCE(last_pid, pid);
        }
    }
    kfree(exe);
    return found;
}

// ---------------------------------------------------------------- "task manual_domain_transition "

int sumivo_write_task(struct sumivo_acl_param *param)
{
    if (!sumivo_str_starts(&param->data, "manual_domain_transition "))
        return -EINVAL;
    struct sumivo_task_acl e = {};
    e.head.type = SUMIVO_TYPE_MANUAL_TASK_ACL;
    e.domainname = sumivo_get_domainname(param);
    if (!e.domainname)
        return -EINVAL;
    const int error = sumivo_update_domain(&e.head, sizeof(e), param, sumivo_same_task_acl, nullptr);
    sumivo_put_name(e.domainname);
    return error;
}
