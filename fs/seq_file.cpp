// Sequential record files: a readable, seekable file made from an
// iterator (start, next, stop, show) that regenerates its records on
// demand, so that owners never handle partial reads or file positions.
// The output helpers are in seq_file_output.cpp.
//
// One mutex per open file serialises read and seek; the iterator runs
// under it and may sleep.  The record buffer starts at one page and
// doubles whenever one record does not fit.
#include <tovix/bug.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/percpu-alloc.h>
#include <tovix/cpumask.h>
#include <tovix/rculist.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>

namespace {

constexpr size_t SEQ_FIRST_BUF = PAGE_SIZE;

void *seq_buf_alloc(size_t size)
{
    void *buf = kmalloc(size, GFP_KERNEL_CTX | GFP_QUIET);
    if (!buf && size > PAGE_SIZE)
        buf = vmalloc(size);
    return buf;
}

// Rebuilds the buffer state for file position `offset` by generating the
// records before it.  -EAGAIN: the buffer grew, try again.
int traverse(struct seq_file *m, loff_t offset)
{
    loff_t pos = 0, index;
    int error = 0;
    void *p;

    m->version = 0;
    index = 0;
    m->count = m->from = 0;
    if (!offset) {
        m->index = index;
        return 0;
    }
    if (!m->buf) {
        m->buf = static_cast<char *>(seq_buf_alloc(m->size = SEQ_FIRST_BUF));
        if (!m->buf)
            return -ENOMEM;
    }
    p = m->op->start(m, &index);
    while (p) {
        error = static_cast<int>(PTR_ERR(p));
        if (IS_ERR(p))
            break;
        error = m->op->show(m, p);
        if (error < 0)
            break;
        if (error) {
            error = 0;
            m->count = 0;
        }
        if (m->count == m->size)
            goto Eoverflow;
        if (pos + static_cast<loff_t>(m->count) > offset) {
            m->from = static_cast<size_t>(offset - pos);
            m->count -= m->from;
            m->index = index;
            break;
        }
        pos += m->count;
        m->count = 0;
        if (pos == offset) {
            index++;
            m->index = index;
            break;
        }
        p = m->op->next(m, p, &index);
    }
    m->op->stop(m, p);
    m->index = index;
    return error;

Eoverflow:
    m->op->stop(m, p);
    kvfree(m->buf);
    m->count = 0;
    m->buf = static_cast<char *>(seq_buf_alloc(m->size <<= 1));
    return !m->buf ? -ENOMEM : -EAGAIN;
}

// The free part of the buffer, for helpers that build text in place
// (zero bytes when the record has overflowed already).
size_t seq_get_buf(struct seq_file *m, char **bufp)
{
    BUG_ON(m->count > m->size);
    if (m->count < m->size)
        *bufp = m->buf + m->count;
    else
        *bufp = nullptr;
    return m->size - m->count;
}

// Takes `num` bytes built in place into the record; negative: overflow.
void seq_commit(struct seq_file *m, int num)
{
    if (num < 0) {
        m->count = m->size;
    } else {
        BUG_ON(m->count + num > m->size);
        m->count += num;
    }
}

void *single_start(struct seq_file *, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }

void *single_next(struct seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return nullptr;
}

void single_stop(struct seq_file *, void *) {}

// seq_path and seq_dentry differ only in how the name is built; any
// failure (no room, a build error, no room to escape) is an overflow.
template <typename Build> int seq_built_path(struct seq_file *m, const char *esc, Build build)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    int res = -1;
    if (size) {
        char *p = build(buf, static_cast<int>(size));
        if (!IS_ERR(p)) {
            char *end = mangle_path(buf, p, esc);
            if (end)
                res = static_cast<int>(end - buf);
        }
    }
    seq_commit(m, res);
    return res;
}

} // namespace

extern "C" {

int seq_open(struct file *file, const struct seq_operations *op)
{
    struct seq_file *p = static_cast<struct seq_file *>(file->private_data);
    if (!p) {
        p = static_cast<struct seq_file *>(kmalloc(sizeof(*p), GFP_KERNEL_CTX));
        if (!p)
            return -ENOMEM;
        file->private_data = p;
    }
    memset(p, 0, sizeof(*p));
    mutex_init(&p->lock);
    p->op = op;
    p->user_ns = file->f_cred->user_ns;
    // Iterators that resume from the version must not see a stale one;
    // a record file has no meaning for positional writes.
    file->f_version = 0;
    file->f_mode &= ~FM_PWRITE;
    return 0;
}

ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos)
{
    struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
    size_t copied = 0;
    loff_t pos;
    size_t n;
    void *p;
    int err = 0;

    mutex_lock(&m->lock);
    m->version = file->f_version;

    // A seek (or a pread) somewhere else: rebuild the state for it.
    if (unlikely(*ppos != m->read_pos)) {
        while ((err = traverse(m, *ppos)) == -EAGAIN)
            ;
        if (err) {
            m->read_pos = 0;
            m->version = 0;
            m->index = 0;
            m->count = 0;
            goto Done;
        }
        m->read_pos = *ppos;
    }

    if (!m->buf) {
        m->buf = static_cast<char *>(seq_buf_alloc(m->size = SEQ_FIRST_BUF));
        if (!m->buf)
            goto Enomem;
    }
    // What the last call generated and could not hand out yet.
    if (m->count) {
        n = (m->count < size ? m->count : size);
        err = static_cast<int>(copy_to_user(buf, m->buf + m->from, n));
        if (err)
            goto Efault;
        m->count -= n;
        m->from += n;
        size -= n;
        buf += n;
        copied += n;
        if (!m->count)
            m->index++;
        if (!size)
            goto Done;
    }
    // At least one record, growing the buffer until it fits.
    pos = m->index;
    p = m->op->start(m, &pos);
    while (1) {
        err = static_cast<int>(PTR_ERR(p));
        if (!p || IS_ERR(p))
            break;
        err = m->op->show(m, p);
        if (err < 0)
            break;
        if (unlikely(err))
            m->count = 0;
        if (unlikely(!m->count)) {
            p = m->op->next(m, p, &pos);
            m->index = pos;
            continue;
        }
        if (m->count < m->size)
            goto Fill;
        m->op->stop(m, p);
        kvfree(m->buf);
        m->count = 0;
        m->buf = static_cast<char *>(seq_buf_alloc(m->size <<= 1));
        if (!m->buf)
            goto Enomem;
        m->version = 0;
        pos = m->index;
        p = m->op->start(m, &pos);
    }
    m->op->stop(m, p);
    m->count = 0;
    goto Done;
Fill:
    // More records while they fit the request.
    while (m->count < size) {
        size_t offs = m->count;
        loff_t next = pos;
        p = m->op->next(m, p, &next);
        if (!p || IS_ERR(p)) {
            err = static_cast<int>(PTR_ERR(p));
            break;
        }
        err = m->op->show(m, p);
        if (m->count == m->size || err) {
            m->count = offs;
            if (likely(err <= 0))
                break;
        }
        pos = next;
    }
    m->op->stop(m, p);
    n = (m->count < size ? m->count : size);
    err = static_cast<int>(copy_to_user(buf, m->buf, n));
    if (err)
        goto Efault;
    copied += n;
    m->count -= n;
    if (m->count)
        m->from = n;
    else
        pos++;
    m->index = pos;
Done:
    if (!copied)
        copied = err;
    else {
        *ppos += copied;
        m->read_pos += copied;
    }
    file->f_version = m->version;
    mutex_unlock(&m->lock);
    return copied;
Enomem:
    err = -ENOMEM;
    goto Done;
Efault:
    err = -EFAULT;
    goto Done;
}

loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
    struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
    loff_t retval = -EINVAL;

    mutex_lock(&m->lock);
    m->version = file->f_version;
    switch (whence) {
    case SEEK_CUR:
        offset += file->f_pos;
        [[fallthrough]];
    case SEEK_SET:
        if (offset < 0)
            break;
        retval = offset;
        if (offset != m->read_pos) {
            while ((retval = traverse(m, offset)) == -EAGAIN)
                ;
            if (retval) {
                file->f_pos = 0;
                m->read_pos = 0;
                m->version = 0;
                m->index = 0;
                m->count = 0;
            } else {
                m->read_pos = offset;
                retval = file->f_pos = offset;
            }
        } else {
            file->f_pos = offset;
        }
    }
    file->f_version = m->version;
    mutex_unlock(&m->lock);
    return retval;
}

int seq_release(struct inode *, struct file *file)
{
    struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
    kvfree(m->buf);
    kfree(m);
    return 0;
}

void *__seq_open_private(struct file *f, const struct seq_operations *ops, int psize)
{
    void *priv = kzalloc(psize, GFP_KERNEL_CTX);
    if (!priv)
        return nullptr;
    if (seq_open(f, ops)) {
        kfree(priv);
        return nullptr;
    }
    static_cast<struct seq_file *>(f->private_data)->private_data = priv;
    return priv;
}

int seq_open_private(struct file *filp, const struct seq_operations *ops, int psize)
{
    return __seq_open_private(filp, ops, psize) ? 0 : -ENOMEM;
}

int seq_release_private(struct inode *inode, struct file *file)
{
    struct seq_file *seq = static_cast<struct seq_file *>(file->private_data);
    kfree(seq->private_data);
    seq->private_data = nullptr;
    return seq_release(inode, file);
}

int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
    auto *op = static_cast<struct seq_operations *>(kmalloc(sizeof(struct seq_operations), GFP_KERNEL_CTX));
    int res = -ENOMEM;
    if (op) {
        op->start = single_start;
        op->next = single_next;
        op->stop = single_stop;
        op->show = show;
        res = seq_open(file, op);
        if (!res)
            static_cast<struct seq_file *>(file->private_data)->private_data = data;
        else
            kfree(op);
    }
    return res;
}

int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data, size_t size)
{
    char *buf = static_cast<char *>(seq_buf_alloc(size));
    if (!buf)
        return -ENOMEM;
    int ret = single_open(file, show, data);
    if (ret) {
        kvfree(buf);
        return ret;
    }
    struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
    m->buf = buf;
    m->size = size;
    return 0;
}

int single_release(struct inode *inode, struct file *file)
{
    const struct seq_operations *op = static_cast<struct seq_file *>(file->private_data)->op;
    int res = seq_release(inode, file);
    kfree(op);
    return res;
}

// Paths: built in the free part of the buffer, then escaped in place
// toward its start.
int seq_path(struct seq_file *m, const struct path *path, const char *esc)
{
    return seq_built_path(m, esc, [path](char *buf, int size) { return d_path(path, buf, size); });
}

int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root, const char *esc)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    int res = -ENAMETOOLONG;
    if (size) {
        char *p = __d_path(path, root, buf, static_cast<int>(size));
        if (!p)
            return SEQ_SKIP;
        res = static_cast<int>(PTR_ERR(p));
        if (!IS_ERR(p)) {
            char *end = mangle_path(buf, p, esc);
            if (end)
                res = static_cast<int>(end - buf);
            else
                res = -ENAMETOOLONG;
        }
    }
    seq_commit(m, res);
    return res < 0 && res != -ENAMETOOLONG ? res : 0;
}

int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc)
{
    return seq_built_path(m, esc, [dentry](char *buf, int size) { return dentry_path(dentry, buf, size); });
}

struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos)
{
    for (struct hlist_node *node = rcu_dereference(head->first); node;
         node = rcu_dereference(node->next))
        if (pos-- == 0)
            return node;
    return nullptr;
}

struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos)
{
    if (!pos)
        return static_cast<struct hlist_node *>(SEQ_START_TOKEN);
    return seq_hlist_start_rcu(head, pos - 1);
}

struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos)
{
    struct hlist_node *node = static_cast<struct hlist_node *>(v);
    ++*ppos;
    if (v == SEQ_START_TOKEN)
        return rcu_dereference(head->first);
    return rcu_dereference(node->next);
}

struct hlist_node *seq_hlist_start_percpu(struct hlist_head *head, int *cpu, loff_t pos)
{
    for (*cpu = cpumask_next(-1, cpu_possible_mask); *cpu < (int)nr_cpu_ids;
         *cpu = cpumask_next(*cpu, cpu_possible_mask)) {
        for (struct hlist_node *node = per_cpu_ptr(head, *cpu)->first; node; node = node->next)
            if (pos-- == 0)
                return node;
    }
    return nullptr;
}

struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *head, int *cpu, loff_t *pos)
{
    struct hlist_node *node = static_cast<struct hlist_node *>(v);
    ++*pos;
    if (node->next)
        return node->next;
    for (*cpu = cpumask_next(*cpu, cpu_possible_mask); *cpu < (int)nr_cpu_ids;
         *cpu = cpumask_next(*cpu, cpu_possible_mask)) {
        struct hlist_head *bucket = per_cpu_ptr(head, *cpu);
        if (bucket->first)
            return bucket->first;
    }
    return nullptr;
}

} // extern "C"
