// Asynchronous I/O: contexts whose completion ring is mapped into the
// submitting process, the requests submitted on them and the events that
// their completions write straight into that ring.
//
// Each context is reached from its address space's table (index in the
// ring header, checked against the ring's address).  Two per-CPU
// references keep it alive: `users` (the table's reference and every
// caller's) and `reqs` (one per request in flight, plus one while any user
// remains), so that submission and completion take and drop them without
// a shared write.  The kill drops the table's reference; once the users
// are gone the still cancellable requests are cancelled and `reqs` is
// killed in turn; the last request signals the destroyer and frees the
// context from a work item, after a grace period for table readers.
#include <tovix/aio.h>
#include <tovix/anon_inodes.h>
#include <tovix/atomic.h>
#include <tovix/bug.h>
#include <tovix/completion.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/eventfd.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/highmem.h>
#include <tovix/hrtimer.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/kernel.h>
#include <tovix/mm.h>
#include <tovix/mman.h>
#include <tovix/mount.h>
#include <tovix/mutex.h>
#include <tovix/namei.h>
#include <tovix/pagemap.h>
#include <tovix/panic.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu-refcount.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/radix-tree.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <tovix/vmstat.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/aio_abi.h>
#include <uapi/tovix/fcntl.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
unsigned long aio_nr;
unsigned long aio_max_nr = 0x10000;
}

namespace {

constexpr unsigned AIO_RING_PAGES = 8;
// iovecs on the stack for a vectored command.
constexpr unsigned long AIO_FASTIOV = 8;
constexpr unsigned AIO_EVENTS_PER_PAGE = PAGE_SIZE / sizeof(struct io_event);
// The header takes the place of slot 0 of the first page.
constexpr unsigned AIO_EVENTS_OFFSET = sizeof(struct aio_ring) / sizeof(struct io_event);
static_assert(AIO_EVENTS_OFFSET == 1);
// The most events whose request records fit in 256 MiB.
constexpr unsigned long long AIO_MAX_EVENTS = 0x10000000ULL / 52;

struct kioctx_table {
    struct callback_head rcu;
    unsigned nr;
    struct kioctx *table[];
};

struct kioctx_cpu {
    unsigned reqs_available;
};

} // namespace

struct kioctx {
    struct percpu_ref users;
    atomic_t dead;
    struct percpu_ref reqs;
    unsigned long user_id; // the ring's user address
    struct kioctx_cpu *cpu;
    unsigned req_batch; // free slots moved between the shared and per-CPU counts at once
    unsigned max_reqs;  // events charged to aio_nr
    unsigned nr_events; // ring slots
    unsigned long mmap_base;
    unsigned long mmap_size;
    struct page **ring_pages;
    long nr_pages;
    struct work_struct free_work;
    struct callback_head rcu;
    struct completion *requests_done;

    alignas(64) atomic_t reqs_available;

    alignas(64) spinlock_t ctx_lock; // interrupts off
    struct list_head active_reqs;

    alignas(64) struct mutex ring_lock; // the ring's head and pages
    wait_queue_head_t wait;

    alignas(64) unsigned tail;
    unsigned completed_events;
    spinlock_t completion_lock; // interrupts off: completions come from interrupts

    struct page *internal_pages[AIO_RING_PAGES];
    struct file *aio_ring_file;
    unsigned id;
};

namespace {

DEFINE_SPINLOCK(aio_nr_lock);
struct vfsmount *aio_mnt;
struct kmem_cache *kiocb_cachep;
struct kmem_cache *kioctx_cachep;

// The cancel word of a request already cancelled.
kiocb_cancel_fn *const KIOCB_CANCELLED = reinterpret_cast<kiocb_cancel_fn *>(~0UL);

// ---- The ring file on the internal filesystem

// The ring pages stay in the cache for the context's life: faults find
// them there, and nothing ever needs reading.
int aio_ring_mmap(struct file *file, struct vm_area_struct *vma)
{
    file_accessed(file);
    vma->vm_ops = &generic_file_vm_ops;
    return 0;
}

const struct file_operations aio_ring_fops = {
    .mmap = aio_ring_mmap,
};

// The ring pages are never written back: nothing to do.
int aio_set_page_dirty(struct page *) { return 0; }

const struct address_space_operations aio_ctx_aops = {
    .set_page_dirty = aio_set_page_dirty,
    .migratepage = aio_migratepage,
};

struct file *aio_private_file(struct kioctx *ctx, long nr_pages)
{
    struct inode *inode = alloc_anon_inode(aio_mnt->mnt_sb);
    if (IS_ERR(inode))
        return static_cast<struct file *>(static_cast<void *>(inode));
    inode->i_mapping->a_ops = &aio_ctx_aops;
    inode->i_mapping->private_data = ctx;
    inode->i_size = PAGE_SIZE * nr_pages;

    struct qstr this_name = QSTR_INIT("[aio]", 5);
    struct path path;
    path.dentry = d_alloc_pseudo(aio_mnt->mnt_sb, &this_name);
    if (!path.dentry) {
        iput(inode);
        return static_cast<struct file *>(ERR_PTR(-ENOMEM));
    }
    path.mnt = mntget(aio_mnt);
    d_instantiate(path.dentry, inode);
    struct file *file = alloc_file(&path, FM_READ | FM_WRITE, &aio_ring_fops);
    if (IS_ERR(file)) {
        path_put(&path);
        return file;
    }
    file->f_flags = O_RDWR;
    return file;
}

char *aio_dname(struct dentry *dentry, char *buffer, int buflen)
{
    return dynamic_dname(dentry, buffer, buflen, "%s", dentry->d_name.name);
}

const struct dentry_operations aio_dentry_ops = {
    .d_dname = aio_dname,
};

struct dentry *aio_mount(struct file_system_type *fs_type, int, const char *, void *)
{
    return mount_pseudo(fs_type, "aio:", nullptr, &aio_dentry_ops, AIO_RING_MAGIC);
}

struct file_system_type aio_fs = {
    .name = "aio",
    .mount = aio_mount,
    .kill_sb = kill_anon_super,
};

int aio_setup(void)
{
    aio_mnt = kern_mount(&aio_fs);
    if (IS_ERR(aio_mnt))
        panic("Failed to create aio fs mount.");
    kiocb_cachep = kmem_cache_create("kiocb", sizeof(struct kiocb), 0, SLAB_ALIGN_CACHELINE | SLAB_PANIC_ON_FAILURE,
                                     nullptr);
    kioctx_cachep = kmem_cache_create("kioctx", sizeof(struct kioctx), 64,
                                      SLAB_ALIGN_CACHELINE | SLAB_PANIC_ON_FAILURE, nullptr);
    return 0;
}

void put_aio_ring_file(struct kioctx *ctx)
{
    struct file *file = ctx->aio_ring_file;
    if (!file)
        return;
    struct inode *inode = file_inode(file);
    truncate_setsize(inode, 0);
    // Migration must no longer find the context through the mapping.
    spin_lock(&inode->i_mapping->private_lock);
    inode->i_mapping->private_data = nullptr;
    ctx->aio_ring_file = nullptr;
    spin_unlock(&inode->i_mapping->private_lock);
    fput(file);
}

void aio_free_ring(struct kioctx *ctx)
{
    put_aio_ring_file(ctx);
    for (long i = 0; i < ctx->nr_pages; i++) {
        if (ctx->ring_pages[i]) {
            put_page(ctx->ring_pages[i]);
            ctx->ring_pages[i] = nullptr;
        }
    }
    if (ctx->ring_pages && ctx->ring_pages != ctx->internal_pages)
        kfree(ctx->ring_pages);
    ctx->ring_pages = nullptr;
    ctx->nr_pages = 0;
}

int aio_setup_ring(struct kioctx *ctx)
{
    unsigned nr_events = ctx->max_reqs + 2;
    unsigned long size = sizeof(struct aio_ring) + sizeof(struct io_event) * (unsigned long)nr_events;
    long nr_pages = (long)((size + PAGE_SIZE - 1) / PAGE_SIZE);

    struct file *file = aio_private_file(ctx, nr_pages);
    if (IS_ERR(file))
        return -ENOMEM;
    ctx->aio_ring_file = file;
    nr_events = (unsigned)((PAGE_SIZE * nr_pages - sizeof(struct aio_ring)) / sizeof(struct io_event));

    ctx->ring_pages = ctx->internal_pages;
    if (nr_pages > (long)AIO_RING_PAGES) {
        ctx->ring_pages = static_cast<struct page **>(kzalloc(nr_pages * sizeof(struct page *), GFP_KERNEL_CTX));
        if (!ctx->ring_pages) {
            put_aio_ring_file(ctx);
            return -ENOMEM;
        }
    }
    long i;
    for (i = 0; i < nr_pages; i++) {
        struct page *page = find_or_create_page(file->f_mapping, (pgoff_t)i, GFP_HIGHUSER_CTX);
        if (!page)
            break;
        clear_highpage(page);
        SetPageUptodate(page);
        unlock_page(page);
        ctx->ring_pages[i] = page;
    }
    ctx->nr_pages = i;
    if (i != nr_pages) {
        aio_free_ring(ctx);
        return -ENOMEM;
    }

    ctx->mmap_size = (unsigned long)nr_pages * PAGE_SIZE;
    pr_debug("%s: attempting mmap of %lu bytes\n", __func__, ctx->mmap_size);
    unsigned long addr = vm_mmap(file, 0, ctx->mmap_size, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    if (IS_ERR_VALUE(addr)) {
        ctx->mmap_size = 0;
        aio_free_ring(ctx);
        return -EAGAIN;
    }
    ctx->mmap_base = addr;
    pr_debug("%s: mmap address: 0x%08lx\n", __func__, addr);
    ctx->user_id = addr;
    ctx->nr_events = nr_events;

    auto *ring = static_cast<struct aio_ring *>(kmap_atomic(ctx->ring_pages[0]));
    ring->nr = nr_events;
    ring->id = ~0U;
    ring->head = ring->tail = 0;
    ring->magic = AIO_RING_MAGIC;
    ring->compat_features = AIO_RING_COMPAT_FEATURES;
    ring->incompat_features = AIO_RING_INCOMPAT_FEATURES;
    ring->header_length = sizeof(struct aio_ring);
    kunmap_atomic(ring);
    return 0;
}

// ---- Context lifetime

void free_ioctx_rcu(struct callback_head *head)
{
    struct kioctx *ctx = container_of(head, struct kioctx, rcu);
    kmem_cache_free(kioctx_cachep, ctx);
}

void free_ioctx(struct work_struct *work)
{
    struct kioctx *ctx = container_of(work, struct kioctx, free_work);
    pr_debug("%s: freeing %p\n", __func__, static_cast<void *>(ctx));
    aio_free_ring(ctx);
    free_percpu(ctx->cpu);
    // Table readers may still hold the pointer they found.
    call_rcu(&ctx->rcu, free_ioctx_rcu);
}

// The last request reference: the context is done with.
void free_ioctx_reqs(struct percpu_ref *ref)
{
    struct kioctx *ctx = container_of(ref, struct kioctx, reqs);
    if (ctx->requests_done)
        complete(ctx->requests_done);
    INIT_WORK(&ctx->free_work, free_ioctx);
    schedule_work(&ctx->free_work);
}

int kiocb_cancel(struct kiocb *kiocb)
{
    void *cancel = READ_ONCE(kiocb->ki_cancel);
    void *old;
    do {
        if (!cancel || cancel == reinterpret_cast<void *>(KIOCB_CANCELLED))
            return -EINVAL;
        old = cancel;
        cancel = __sync_val_compare_and_swap(&kiocb->ki_cancel, old, reinterpret_cast<void *>(KIOCB_CANCELLED));
    } while (cancel != old);
    return reinterpret_cast<kiocb_cancel_fn *>(old)(kiocb);
}

// The last user reference (the kill's grace-period callback, or a
// caller's put after it): what can be cancelled is, and the users'
// request reference goes with the kill of `reqs`.
void free_ioctx_users(struct percpu_ref *ref)
{
    struct kioctx *ctx = container_of(ref, struct kioctx, users);
    unsigned long flags;
    spin_lock_irqsave(&ctx->ctx_lock, flags);
    while (!list_empty(&ctx->active_reqs)) {
        struct kiocb *req = list_first_entry(&ctx->active_reqs, struct kiocb, ki_list);
        list_del_init(&req->ki_list);
        kiocb_cancel(req);
    }
    spin_unlock_irqrestore(&ctx->ctx_lock, flags);
    percpu_ref_kill(&ctx->reqs);
    percpu_ref_put(&ctx->reqs);
}

void free_table_rcu(struct callback_head *head) { kfree(container_of(head, struct kioctx_table, rcu)); }

int ioctx_add_table(struct kioctx *ctx, struct mm_struct *mm)
{
    spin_lock(&mm->ioctx_lock);
    auto *table = static_cast<struct kioctx_table *>(mm->ioctx_table);
    for (;;) {
        if (table) {
            for (unsigned i = 0; i < table->nr; i++) {
                if (table->table[i])
                    continue;
                ctx->id = i;
                // The caller's user reference and the users' request
                // reference, taken as the context becomes reachable: a
                // racing destroy cannot drop the last of either before
                // they exist, and a failure before this point leaves
                // both unused.
                percpu_ref_get(&ctx->users);
                percpu_ref_get(&ctx->reqs);
                rcu_assign_pointer(table->table[i], ctx);
                spin_unlock(&mm->ioctx_lock);
                auto *ring = static_cast<struct aio_ring *>(kmap_atomic(ctx->ring_pages[0]));
                ring->id = ctx->id;
                kunmap_atomic(ring);
                return 0;
            }
        }
        unsigned new_nr = table ? table->nr * 4 : 4;
        spin_unlock(&mm->ioctx_lock);
        table = static_cast<struct kioctx_table *>(
            kzalloc(sizeof(*table) + sizeof(struct kioctx *) * new_nr, GFP_KERNEL_CTX));
        if (!table)
            return -ENOMEM;
        table->nr = new_nr;
        spin_lock(&mm->ioctx_lock);
        auto *old = static_cast<struct kioctx_table *>(mm->ioctx_table);
        if (!old) {
            rcu_assign_pointer(mm->ioctx_table, static_cast<void *>(table));
        } else if (table->nr > old->nr) {
            memcpy(table->table, old->table, old->nr * sizeof(struct kioctx *));
            rcu_assign_pointer(mm->ioctx_table, static_cast<void *>(table));
            call_rcu(&old->rcu, free_table_rcu);
        } else {
            kfree(table);
            table = old;
        }
    }
}

void aio_nr_sub(unsigned nr)
{
    spin_lock(&aio_nr_lock);
    if (WARN_ON(aio_nr - nr > aio_nr))
        aio_nr = 0;
    else
        aio_nr -= nr;
    spin_unlock(&aio_nr_lock);
}

struct kioctx *ioctx_alloc(unsigned nr_events)
{
    // Half the free slots may sit in other CPUs' caches: twice the ring.
    unsigned long long events = nr_events;
    if (events < 4ULL * num_possible_cpus())
        events = 4ULL * num_possible_cpus();
    events *= 2;
    if (events > AIO_MAX_EVENTS) {
        pr_debug("%s: ENOMEM: nr_events too high\n", __func__);
        return static_cast<struct kioctx *>(ERR_PTR(-EINVAL));
    }
    if (events > 2ULL * aio_max_nr)
        return static_cast<struct kioctx *>(ERR_PTR(-EAGAIN));

    auto *ctx = static_cast<struct kioctx *>(kmem_cache_zalloc(kioctx_cachep, GFP_KERNEL_CTX));
    if (!ctx)
        return static_cast<struct kioctx *>(ERR_PTR(-ENOMEM));
    ctx->max_reqs = (unsigned)events;
    spin_lock_init(&ctx->ctx_lock);
    spin_lock_init(&ctx->completion_lock);
    mutex_init(&ctx->ring_lock);
    // Migration must not see a half-built ring.
    mutex_lock(&ctx->ring_lock);
    init_waitqueue_head(&ctx->wait);
    INIT_LIST_HEAD(&ctx->active_reqs);
    // The table's reference; the table's insertion adds the caller's and
    // the users' request reference.
    int err = -ENOMEM;
    if (percpu_ref_init(&ctx->users, free_ioctx_users) || percpu_ref_init(&ctx->reqs, free_ioctx_reqs))
        goto err;
    ctx->cpu = alloc_percpu(struct kioctx_cpu);
    if (!ctx->cpu)
        goto err;
    err = aio_setup_ring(ctx);
    if (err < 0)
        goto err_cpu;

    atomic_set(&ctx->reqs_available, (int)ctx->nr_events - 1);
    ctx->req_batch = (ctx->nr_events - 1) / (num_possible_cpus() * 4);
    if (ctx->req_batch < 1)
        ctx->req_batch = 1;

    spin_lock(&aio_nr_lock);
    if (aio_nr + ctx->max_reqs > 2 * aio_max_nr || aio_nr + ctx->max_reqs < aio_nr) {
        spin_unlock(&aio_nr_lock);
        err = -EAGAIN;
        goto err_ring;
    }
    aio_nr += ctx->max_reqs;
    spin_unlock(&aio_nr_lock);

    err = ioctx_add_table(ctx, current->mm);
    if (err)
        goto err_nr;
    mutex_unlock(&ctx->ring_lock);
    pr_debug("%s: allocated ioctx %p[%ld]: mm=%p mask=0x%x\n", __func__, static_cast<void *>(ctx), ctx->user_id,
             static_cast<void *>(current->mm), ctx->nr_events);
    return ctx;

err_nr:
    aio_nr_sub(ctx->max_reqs);
err_ring:
    if (ctx->mmap_size)
        vm_munmap(ctx->mmap_base, ctx->mmap_size);
    aio_free_ring(ctx);
err_cpu:
    free_percpu(ctx->cpu);
err:
    percpu_ref_cancel_init(&ctx->reqs);
    percpu_ref_cancel_init(&ctx->users);
    mutex_unlock(&ctx->ring_lock);
    kmem_cache_free(kioctx_cachep, ctx);
    pr_debug("%s: error allocating ioctx %d\n", __func__, err);
    return static_cast<struct kioctx *>(ERR_PTR(err));
}

// The first kill wins: out of the table, readers woken, the charge given
// back, the ring unmapped, the table's reference dropped.
int kill_ioctx(struct mm_struct *mm, struct kioctx *ctx, struct completion *requests_done)
{
    if (__atomic_exchange_n(&ctx->dead.counter, 1, __ATOMIC_SEQ_CST))
        return -EINVAL;
    spin_lock(&mm->ioctx_lock);
    auto *table = static_cast<struct kioctx_table *>(mm->ioctx_table);
    WARN_ON(!table || ctx->id >= table->nr || table->table[ctx->id] != ctx);
    if (table && ctx->id < table->nr && table->table[ctx->id] == ctx)
        table->table[ctx->id] = nullptr;
    spin_unlock(&mm->ioctx_lock);

    wake_up_all(&ctx->wait);
    aio_nr_sub(ctx->max_reqs);
    if (ctx->mmap_size)
        vm_munmap(ctx->mmap_base, ctx->mmap_size);
    ctx->requests_done = requests_done;
    percpu_ref_kill(&ctx->users);
    return 0;
}

struct kioctx *lookup_ioctx(unsigned long ctx_id)
{
    struct mm_struct *mm = current->mm;
    if (!mm)
        return nullptr;
    auto __user *ring = reinterpret_cast<struct aio_ring __user *>(ctx_id);
    unsigned id;
    if (get_user(id, &ring->id))
        return nullptr;
    struct kioctx *ret = nullptr;
    rcu_read_lock();
    auto *table = static_cast<struct kioctx_table *>(rcu_dereference(mm->ioctx_table));
    if (table && id < table->nr) {
        struct kioctx *ctx = rcu_dereference(table->table[id]);
        // Found before a kill took it out of the table, the context may
        // have lost its last user since (this reader's section is not
        // the kill's grace period): never bring a count back from zero.
        if (ctx && ctx->user_id == ctx_id && percpu_ref_tryget(&ctx->users))
            ret = ctx;
    }
    rcu_read_unlock();
    return ret;
}

// ---- Free ring slots

void put_reqs_available(struct kioctx *ctx, unsigned nr)
{
    unsigned long flags;
    local_irq_save(flags);
    struct kioctx_cpu *kcpu = this_cpu_ptr(ctx->cpu);
    kcpu->reqs_available += nr;
    while (kcpu->reqs_available >= ctx->req_batch * 2) {
        kcpu->reqs_available -= ctx->req_batch;
        (void)atomic_add_return((int)ctx->req_batch, &ctx->reqs_available);
    }
    local_irq_restore(flags);
}

bool get_reqs_available(struct kioctx *ctx)
{
    bool ret = false;
    unsigned long flags;
    local_irq_save(flags);
    struct kioctx_cpu *kcpu = this_cpu_ptr(ctx->cpu);
    if (!kcpu->reqs_available) {
        int avail = atomic_read(&ctx->reqs_available);
        int old;
        do {
            if (avail < (int)ctx->req_batch)
                goto out;
            old = avail;
            avail = atomic_cmpxchg(&ctx->reqs_available, avail, avail - (int)ctx->req_batch);
        } while (avail != old);
        kcpu->reqs_available += ctx->req_batch;
    }
    ret = true;
    kcpu->reqs_available--;
out:
    local_irq_restore(flags);
    return ret;
}

// Under completion_lock: completed events that user space has consumed
// go back to the free count.  `head` comes from user memory.
void refill_reqs_available(struct kioctx *ctx, unsigned head, unsigned tail)
{
    head %= ctx->nr_events;
    unsigned events_in_ring = head <= tail ? tail - head : ctx->nr_events - (head - tail);
    unsigned completed = ctx->completed_events;
    completed = events_in_ring < completed ? completed - events_in_ring : 0;
    if (!completed)
        return;
    ctx->completed_events -= completed;
    put_reqs_available(ctx, completed);
}

void user_refill_reqs_available(struct kioctx *ctx)
{
    spin_lock_irq(&ctx->completion_lock);
    if (ctx->completed_events) {
        auto *ring = static_cast<struct aio_ring *>(kmap_atomic(ctx->ring_pages[0]));
        unsigned head = READ_ONCE(ring->head);
        kunmap_atomic(ring);
        refill_reqs_available(ctx, head, ctx->tail);
    }
    spin_unlock_irq(&ctx->completion_lock);
}

struct kiocb *aio_get_req(struct kioctx *ctx)
{
    if (!get_reqs_available(ctx)) {
        user_refill_reqs_available(ctx);
        if (!get_reqs_available(ctx))
            return nullptr;
    }
    auto *req = static_cast<struct kiocb *>(kmem_cache_zalloc(kiocb_cachep, GFP_KERNEL_CTX));
    if (!req) {
        put_reqs_available(ctx, 1);
        return nullptr;
    }
    percpu_ref_get(&ctx->reqs);
    req->ki_ctx = ctx;
    return req;
}

void kiocb_free(struct kiocb *req)
{
    if (req->ki_filp)
        fput(req->ki_filp);
    if (req->ki_eventfd)
        eventfd_ctx_put(static_cast<struct eventfd_ctx *>(req->ki_eventfd));
    kmem_cache_free(kiocb_cachep, req);
}

// ---- Reading events

long aio_read_events_ring(struct kioctx *ctx, struct io_event __user *event, long nr)
{
    long ret = 0;
    mutex_lock(&ctx->ring_lock);
    auto *ring = static_cast<struct aio_ring *>(kmap_atomic(ctx->ring_pages[0]));
    unsigned head = READ_ONCE(ring->head);
    unsigned tail = READ_ONCE(ring->tail);
    kunmap_atomic(ring);
    // The events before the published tail are written.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (head == tail)
        goto out;
    pr_debug("%s: h%u t%u m%u\n", __func__, head, tail, ctx->nr_events);
    head %= ctx->nr_events;
    tail %= ctx->nr_events;
    while (ret < nr) {
        if (head == tail)
            break;
        long avail = (long)((head <= tail ? tail : ctx->nr_events) - head);
        if (avail > nr - ret)
            avail = nr - ret;
        unsigned pos = head + AIO_EVENTS_OFFSET;
        long in_page = (long)(AIO_EVENTS_PER_PAGE - pos % AIO_EVENTS_PER_PAGE);
        if (avail > in_page)
            avail = in_page;
        struct page *page = ctx->ring_pages[pos / AIO_EVENTS_PER_PAGE];
        auto *ev = static_cast<struct io_event *>(kmap(page));
        unsigned long left = copy_to_user(event + ret, ev + pos % AIO_EVENTS_PER_PAGE, sizeof(*ev) * avail);
        kunmap(page);
        if (left) {
            ret = -EFAULT;
            goto out;
        }
        ret += avail;
        head = (head + (unsigned)avail) % ctx->nr_events;
    }
    ring = static_cast<struct aio_ring *>(kmap_atomic(ctx->ring_pages[0]));
    WRITE_ONCE(ring->head, head);
    kunmap_atomic(ring);
out:
    mutex_unlock(&ctx->ring_lock);
    return ret;
}

// One attempt; true when the caller is done (an error, or `min_nr`
// reached).  *i counts what was copied, or holds the first error.
bool aio_read_events(struct kioctx *ctx, long min_nr, long nr, struct io_event __user *event, long *i)
{
    long ret = aio_read_events_ring(ctx, event + *i, nr - *i);
    if (ret > 0)
        *i += ret;
    if (atomic_read(&ctx->dead))
        ret = -EINVAL;
    if (!*i)
        *i = ret;
    return ret < 0 || *i >= min_nr;
}

long read_events(struct kioctx *ctx, long min_nr, long nr, struct io_event __user *event,
                 struct timespec __user *timeout)
{
    ktime_t until = KTIME_MAX;
    long ret = 0;
    if (timeout) {
        struct timespec ts;
        if (copy_from_user(&ts, timeout, sizeof(ts)))
            return -EFAULT;
        until = timespec_to_ktime(ts);
    }
    if (until == 0) {
        aio_read_events(ctx, min_nr, nr, event, &ret);
        return ret;
    }

    struct hrtimer_sleeper t;
    hrtimer_init(&t.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    hrtimer_init_sleeper(&t, current);
    if (until != KTIME_MAX)
        hrtimer_start_range_ns(&t.timer, until, current->timer_slack_ns, HRTIMER_MODE_REL);
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    for (;;) {
        prepare_to_wait(&ctx->wait, &wait, TASK_INTERRUPTIBLE);
        // A sleep inside (the ring lock, a fault) leaves us running: the
        // schedule below then returns at once and the ring is read again.
        if (aio_read_events(ctx, min_nr, nr, event, &ret))
            break;
        if (!READ_ONCE(t.task) || signal_pending(current))
            break;
        schedule();
    }
    finish_wait(&ctx->wait, &wait);
    hrtimer_cancel(&t.timer);
    if (!ret && signal_pending(current))
        ret = -EINTR;
    return ret;
}

// ---- Submission

long aio_setup_vectored_rw(int rw, const char __user *buf, unsigned long nr_segs, struct iovec **iovec)
{
    return rw_copy_check_uvector(rw, reinterpret_cast<const struct iovec __user *>(buf), nr_segs, AIO_FASTIOV,
                                 *iovec, iovec);
}

long aio_setup_single_vector(struct kiocb *kiocb, char __user *buf, struct iovec *iovec)
{
    if (!access_ok(buf, kiocb->ki_nbytes))
        return -EFAULT;
    iovec->iov_base = buf;
    iovec->iov_len = kiocb->ki_nbytes;
    return (long)kiocb->ki_nbytes;
}

long complete_result(long ret)
{
    if (ret == -ERESTARTSYS || ret == -ERESTARTNOINTR || ret == -ERESTARTNOHAND || ret == -ERESTART_RESTARTBLOCK)
        return -EINTR;
    return ret;
}

// The command's set-up errors are returned (the request is not
// submitted); once the operation ran, its result completes the request.
long aio_run_iocb(struct kiocb *req, unsigned opcode, char __user *buf)
{
    struct file *file = req->ki_filp;
    struct iovec inline_vecs[AIO_FASTIOV];
    struct iovec *iovec = inline_vecs;
    unsigned long nr_segs = 1;
    fmode_t mode;
    int rw;
    bool vectored = false;
    ssize_t (*iter_op)(struct kiocb *, struct iov_iter *);
    ssize_t (*rw_op)(struct kiocb *, const struct iovec *, unsigned long, loff_t);
    long ret;

    switch (opcode) {
    case IOCB_CMD_PREADV:
        vectored = true;
        [[fallthrough]];
    case IOCB_CMD_PREAD:
        mode = FM_READ;
        rw = READ;
        iter_op = file->f_op->read_iter;
        rw_op = file->f_op->aio_read;
        break;
    case IOCB_CMD_PWRITEV:
        vectored = true;
        [[fallthrough]];
    case IOCB_CMD_PWRITE:
        mode = FM_WRITE;
        rw = WRITE;
        iter_op = file->f_op->write_iter;
        rw_op = file->f_op->aio_write;
        break;
    case IOCB_CMD_FDSYNC:
    case IOCB_CMD_FSYNC:
        if (!file->f_op->aio_fsync)
            return -EINVAL;
        ret = file->f_op->aio_fsync(req, opcode == IOCB_CMD_FDSYNC);
        goto done;
    default:
        pr_debug("%s: EINVAL: no operation provided\n", __func__);
        return -EINVAL;
    }

    if (!(file->f_mode & mode))
        return -EBADF;
    if (!iter_op && !rw_op)
        return -EINVAL;
    ret = vectored ? aio_setup_vectored_rw(rw, buf, (unsigned long)req->ki_nbytes, &iovec)
                   : aio_setup_single_vector(req, buf, iovec);
    if (ret < 0) {
        if (iovec != inline_vecs)
            kfree(iovec);
        return ret;
    }
    if (vectored)
        nr_segs = (unsigned long)req->ki_nbytes;
    req->ki_nbytes = (size_t)ret;

    if (req->ki_pos < 0) {
        ret = -EINVAL;
    } else {
        ret = rw_verify_area(rw, file, &req->ki_pos, req->ki_nbytes);
        if (ret < 0) {
            if (iovec != inline_vecs)
                kfree(iovec);
            return ret;
        }
        req->ki_nbytes = (size_t)ret;
        if (rw == WRITE)
            file_start_write(file);
        if (iter_op) {
            struct iov_iter iter;
            iov_iter_init(&iter, rw, iovec, nr_segs, req->ki_nbytes);
            ret = iter_op(req, &iter);
        } else {
            ret = rw_op(req, iovec, nr_segs, req->ki_pos);
        }
        if (rw == WRITE)
            file_end_write(file);
    }
    if (iovec != inline_vecs)
        kfree(iovec);
done:
    if (ret != -EIOCBQUEUED)
        aio_complete(req, complete_result(ret), 0);
    return 0;
}

long io_submit_one(struct kioctx *ctx, struct iocb __user *user_iocb, const struct iocb *iocb)
{
    if (iocb->aio_reserved1 || iocb->aio_reserved2) {
        pr_debug("%s: EINVAL: reserve field set\n", __func__);
        return -EINVAL;
    }
    if (iocb->aio_buf != (unsigned long)iocb->aio_buf || iocb->aio_nbytes != (size_t)iocb->aio_nbytes ||
        (ssize_t)iocb->aio_nbytes < 0) {
        pr_debug("%s: EINVAL: io_submit: overflow check\n", __func__);
        return -EINVAL;
    }

    struct kiocb *req = aio_get_req(ctx);
    if (!req)
        return -EAGAIN;
    long ret;
    req->ki_filp = fget(iocb->aio_fildes);
    if (!req->ki_filp) {
        ret = -EBADF;
        goto out_put_req;
    }
    if (iocb->aio_flags & IOCB_FLAG_RESFD) {
        struct eventfd_ctx *ev = eventfd_ctx_fdget((int)iocb->aio_resfd);
        if (IS_ERR(ev)) {
            ret = PTR_ERR(ev);
            goto out_put_req;
        }
        req->ki_eventfd = ev;
    }
    if (put_user(0U, &user_iocb->aio_key)) {
        pr_debug("%s: EFAULT: aio_key\n", __func__);
        ret = -EFAULT;
        goto out_put_req;
    }
    req->ki_obj.user = user_iocb;
    req->ki_user_data = iocb->aio_data;
    req->ki_pos = iocb->aio_offset;
    req->ki_nbytes = (size_t)iocb->aio_nbytes;

    ret = aio_run_iocb(req, iocb->aio_lio_opcode, reinterpret_cast<char __user *>((unsigned long)iocb->aio_buf));
    if (ret)
        goto out_put_req;
    return 0;

out_put_req:
    put_reqs_available(ctx, 1);
    percpu_ref_put(&ctx->reqs);
    kiocb_free(req);
    return ret;
}

// The cache slot of ring page `idx` moves from `page` to `newpage` in
// place: no tree node is freed or needed, so nothing is allocated under
// the caller's locks.
int move_ring_page(struct address_space *mapping, struct page *newpage, struct page *page, pgoff_t idx)
{
    spin_lock_irq(&mapping->tree_lock);
    void **slot = radix_tree_lookup_slot(&mapping->page_tree, (u32)idx);
    if (!slot || *slot != page) {
        spin_unlock_irq(&mapping->tree_lock);
        return -EAGAIN;
    }
    get_page(newpage); // the cache's reference
    newpage->mapping = mapping;
    newpage->index = idx;
    rcu_assign_pointer(*slot, static_cast<void *>(newpage));
    page->mapping = nullptr;
    __dec_zone_page_state(page, NR_FILE_PAGES);
    __inc_zone_page_state(newpage, NR_FILE_PAGES);
    spin_unlock_irq(&mapping->tree_lock);
    put_page(page); // the cache's reference
    return 0;
}

} // namespace

extern "C" {

void kiocb_set_cancel_fn(struct kiocb *req, kiocb_cancel_fn *cancel)
{
    auto *ctx = static_cast<struct kioctx *>(req->ki_ctx);
    unsigned long flags;
    spin_lock_irqsave(&ctx->ctx_lock, flags);
    if (!req->ki_list.next)
        list_add(&req->ki_list, &ctx->active_reqs);
    req->ki_cancel = reinterpret_cast<void *>(cancel);
    spin_unlock_irqrestore(&ctx->ctx_lock, flags);
}

void aio_complete(struct kiocb *iocb, long res, long res2)
{
    if (is_sync_kiocb(iocb)) {
        struct task_struct *tsk = iocb->ki_obj.tsk;
        iocb->ki_user_data = (u64)res;
        // The waiter returns as soon as it sees the marker: touch nothing after.
        __atomic_store_n(&iocb->ki_ctx, ERR_PTR(-EXDEV), __ATOMIC_RELEASE);
        wake_up_process(tsk);
        return;
    }
    auto *ctx = static_cast<struct kioctx *>(iocb->ki_ctx);
    unsigned long flags;
    if (iocb->ki_list.next) {
        spin_lock_irqsave(&ctx->ctx_lock, flags);
        list_del(&iocb->ki_list);
        spin_unlock_irqrestore(&ctx->ctx_lock, flags);
    }

    spin_lock_irqsave(&ctx->completion_lock, flags);
    unsigned tail = ctx->tail;
    unsigned pos = tail + AIO_EVENTS_OFFSET;
    if (++tail >= ctx->nr_events)
        tail = 0;
    auto *ev_page = static_cast<struct io_event *>(kmap_atomic(ctx->ring_pages[pos / AIO_EVENTS_PER_PAGE]));
    struct io_event *event = ev_page + pos % AIO_EVENTS_PER_PAGE;
    event->obj = (u64)(unsigned long)iocb->ki_obj.user;
    event->data = iocb->ki_user_data;
    event->res = res;
    event->res2 = res2;
    kunmap_atomic(ev_page);
    // The event before the tail that publishes it.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    ctx->tail = tail;
    auto *ring = static_cast<struct aio_ring *>(kmap_atomic(ctx->ring_pages[0]));
    unsigned head = READ_ONCE(ring->head);
    WRITE_ONCE(ring->tail, tail);
    kunmap_atomic(ring);
    ctx->completed_events++;
    if (ctx->completed_events > 1)
        refill_reqs_available(ctx, head, tail);
    spin_unlock_irqrestore(&ctx->completion_lock, flags);
    pr_debug("%s: added to ring %p at [%u]\n", __func__, static_cast<void *>(iocb), pos);

    if (iocb->ki_eventfd)
        eventfd_signal(static_cast<struct eventfd_ctx *>(iocb->ki_eventfd), 1);
    kiocb_free(iocb);
    // Pairs with the reader's queueing before its ring check.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (waitqueue_active(&ctx->wait))
        wake_up(&ctx->wait);
    percpu_ref_put(&ctx->reqs);
}

ssize_t wait_on_sync_kiocb(struct kiocb *req)
{
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (__atomic_load_n(&req->ki_ctx, __ATOMIC_ACQUIRE))
            break;
        io_schedule();
    }
    __set_current_state(TASK_RUNNING);
    return (ssize_t)req->ki_user_data;
}

void exit_aio(struct mm_struct *mm)
{
    auto *table = static_cast<struct kioctx_table *>(mm->ioctx_table);
    if (!table)
        return;
    for (unsigned i = 0; i < table->nr; i++) {
        struct kioctx *ctx = table->table[i];
        if (!ctx)
            continue;
        // The address space goes with its mappings anyway.
        ctx->mmap_size = 0;
        struct completion requests_done;
        init_completion(&requests_done);
        if (!kill_ioctx(mm, ctx, &requests_done))
            wait_for_completion(&requests_done);
    }
    mm->ioctx_table = nullptr;
    kfree(table);
}

int aio_migratepage(struct address_space *mapping, struct page *newpage, struct page *page, enum migrate_mode)
{
    int rc = 0;
    spin_lock(&mapping->private_lock);
    auto *ctx = static_cast<struct kioctx *>(mapping->private_data);
    if (!ctx) {
        rc = -EINVAL;
        goto out;
    }
    // A ring being set up or read: let migration try again later.
    if (!mutex_trylock(&ctx->ring_lock)) {
        rc = -EAGAIN;
        goto out;
    }
    {
        pgoff_t idx = page->index;
        if (idx >= (pgoff_t)ctx->nr_pages)
            rc = -EINVAL;
        else if (ctx->ring_pages[idx] != page)
            rc = -EAGAIN;
        if (!rc)
            rc = move_ring_page(mapping, newpage, page, idx);
        if (!rc) {
            get_page(newpage); // the context's reference
            unsigned long flags;
            spin_lock_irqsave(&ctx->completion_lock, flags);
            copy_highpage(newpage, page);
            SetPageUptodate(newpage);
            ctx->ring_pages[idx] = newpage;
            spin_unlock_irqrestore(&ctx->completion_lock, flags);
            put_page(page);
        }
    }
    mutex_unlock(&ctx->ring_lock);
out:
    spin_unlock(&mapping->private_lock);
    return rc;
}

long sys_io_setup(unsigned nr_events, aio_context_t __user *ctxp)
{
    unsigned long ctx;
    long ret = get_user(ctx, ctxp);
    if (ret)
        return ret;
    if (ctx || nr_events == 0) {
        pr_debug("%s: EINVAL: io_setup: ctx %lu nr_events %u\n", __func__, ctx, nr_events);
        return -EINVAL;
    }
    struct kioctx *ioctx = ioctx_alloc(nr_events);
    if (IS_ERR(ioctx))
        return PTR_ERR(ioctx);
    ret = put_user(ioctx->user_id, ctxp);
    if (ret)
        kill_ioctx(current->mm, ioctx, nullptr);
    percpu_ref_put(&ioctx->users);
    return ret;
}

long sys_io_destroy(aio_context_t ctx_id)
{
    struct kioctx *ioctx = lookup_ioctx(ctx_id);
    if (!ioctx) {
        pr_debug("%s: EINVAL: io_destroy: invalid context id\n", __func__);
        return -EINVAL;
    }
    struct completion requests_done;
    init_completion(&requests_done);
    int ret = kill_ioctx(current->mm, ioctx, &requests_done);
    percpu_ref_put(&ioctx->users);
    // Only the kill that took the context out waits for its requests.
    if (!ret)
        wait_for_completion(&requests_done);
    return ret;
}

long sys_io_submit(aio_context_t ctx_id, long nr, struct iocb __user *__user *iocbpp)
{
    if (nr < 0)
        return -EINVAL;
    if (nr > 0x1FFFFFFF)
        nr = 0x1FFFFFFF;
    if (!access_ok(iocbpp, (unsigned long)nr * sizeof(*iocbpp)))
        return -EFAULT;
    struct kioctx *ctx = lookup_ioctx(ctx_id);
    if (!ctx) {
        pr_debug("%s: EINVAL: invalid context id\n", __func__);
        return -EINVAL;
    }
    long i, ret = 0;
    for (i = 0; i < nr; i++) {
        struct iocb __user *user_iocb;
        struct iocb tmp;
        if (get_user(user_iocb, iocbpp + i) || copy_from_user(&tmp, user_iocb, sizeof(tmp))) {
            ret = -EFAULT;
            break;
        }
        ret = io_submit_one(ctx, user_iocb, &tmp);
        if (ret)
            break;
    }
    percpu_ref_put(&ctx->users);
    return i ? i : ret;
}

long sys_io_cancel(aio_context_t ctx_id, struct iocb __user *iocb, struct io_event __user *)
{
    u32 key;
    if (get_user(key, &iocb->aio_key))
        return -EFAULT;
    struct kioctx *ctx = lookup_ioctx(ctx_id);
    if (!ctx)
        return -EINVAL;
    long ret = -EINVAL;
    spin_lock_irq(&ctx->ctx_lock);
    if (key == 0) {
        struct kiocb *kiocb;
        list_for_each_entry(kiocb, &ctx->active_reqs, ki_list)
        {
            if (kiocb->ki_obj.user == iocb) {
                ret = kiocb_cancel(kiocb);
                break;
            }
        }
    }
    spin_unlock_irq(&ctx->ctx_lock);
    percpu_ref_put(&ctx->users);
    // The result itself always arrives through the ring.
    return ret ? ret : -EINPROGRESS;
}

long sys_io_getevents(aio_context_t ctx_id, long min_nr, long nr, struct io_event __user *events,
                      struct timespec __user *timeout)
{
    struct kioctx *ioctx = lookup_ioctx(ctx_id);
    if (!ioctx)
        return -EINVAL;
    long ret = -EINVAL;
    if (min_nr <= nr && min_nr >= 0)
        ret = read_events(ioctx, min_nr, nr, events, timeout);
    percpu_ref_put(&ioctx->users);
    return ret;
}

} // extern "C"

device_initcall(aio_setup);
