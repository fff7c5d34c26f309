// The deadline scheduler: per direction a sector-sorted tree and an
// arrival-ordered list with expiry times.  Requests go out in ascending
// sector batches; a batch starts at the oldest request once that has
// expired, and reads may pass waiting writes only `writes_starved` times.
#include <tovix/bug.h>
#include <tovix/elevator.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kstrtox.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

constexpr int read_expire = HZ / 2;   // 500 ms
constexpr int write_expire = 5 * HZ;  // 5 s
constexpr int writes_starved = 2;
constexpr int fifo_batch = 16;

struct deadline_data {
    struct rb_root sort_list[2];
    struct list_head fifo_list[2];
    struct request *next_rq[2];
    unsigned int batching;
    sector_t last_sector;
    unsigned int starved;
    int fifo_expire[2];
    int fifo_batch;
    int writes_starved;
    int front_merges;
};

inline struct deadline_data *dd_of(struct request_queue *q)
{
    return (struct deadline_data *)q->elevator->elevator_data;
}

inline struct rb_root *deadline_rb_root(struct deadline_data *dd, struct request *rq)
{
    return &dd->sort_list[rq_data_dir(rq)];
}

inline struct request *deadline_latter_request(struct request *rq)
{
    return rb_entry_rq(rb_next(&rq->rb_node));
}

void deadline_add_rq_rb(struct deadline_data *dd, struct request *rq)
{
    elv_rb_add(deadline_rb_root(dd, rq), rq);
}

void deadline_del_rq_rb(struct deadline_data *dd, struct request *rq)
{
    const int dir = rq_data_dir(rq);
    if (dd->next_rq[dir] == rq)
        dd->next_rq[dir] = deadline_latter_request(rq);
    elv_rb_del(deadline_rb_root(dd, rq), rq);
}

void deadline_add_request(struct request_queue *q, struct request *rq)
{
    struct deadline_data *dd = dd_of(q);
    const int dir = rq_data_dir(rq);
    deadline_add_rq_rb(dd, rq);
    rq->fifo_time = jiffies + (unsigned long)dd->fifo_expire[dir];
    list_add_tail(&rq->queuelist, &dd->fifo_list[dir]);
}

void deadline_remove_request(struct request_queue *q, struct request *rq)
{
    struct deadline_data *dd = dd_of(q);
    list_del_init(&rq->queuelist);
    deadline_del_rq_rb(dd, rq);
}

int deadline_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
    struct deadline_data *dd = dd_of(q);
    if (dd->front_merges) {
        sector_t sector = bio_end_sector(bio);
        struct request *__rq = elv_rb_find(&dd->sort_list[bio_data_dir(bio)], sector);
        if (__rq) {
            BUG_ON(sector != blk_rq_pos(__rq));
            if (elv_rq_merge_ok(__rq, bio)) {
                *req = __rq;
                return ELV_FRONT_MERGE;
            }
        }
    }
    return ELV_NO_MERGE;
}

void deadline_merged_request(struct request_queue *q, struct request *req, int type)
{
    struct deadline_data *dd = dd_of(q);
    // Its start moved: it takes a new place in the tree.
    if (type == ELV_FRONT_MERGE) {
        elv_rb_del(deadline_rb_root(dd, req), req);
        deadline_add_rq_rb(dd, req);
    }
}

void deadline_merged_requests(struct request_queue *q, struct request *req, struct request *next)
{
    // The survivor keeps the earlier deadline and that place in the list.
    if (!list_empty(&req->queuelist) && !list_empty(&next->queuelist)) {
        if (time_before(next->fifo_time, req->fifo_time)) {
            list_move(&req->queuelist, &next->queuelist);
            req->fifo_time = next->fifo_time;
        }
    }
    deadline_remove_request(q, next);
}

void deadline_move_request(struct deadline_data *dd, struct request *rq)
{
    const int dir = rq_data_dir(rq);
    struct request_queue *q = rq->q;

    dd->next_rq[READ] = nullptr;
    dd->next_rq[WRITE] = nullptr;
    dd->next_rq[dir] = deadline_latter_request(rq);
    dd->last_sector = rq_end_sector(rq);

    deadline_remove_request(q, rq);
    elv_dispatch_add_tail(q, rq);
}

bool deadline_check_fifo(struct deadline_data *dd, int dir)
{
    struct request *rq = rq_entry(dd->fifo_list[dir].next);
    return time_after_eq(jiffies, rq->fifo_time);
}

int deadline_dispatch_requests(struct request_queue *q, int)
{
    struct deadline_data *dd = dd_of(q);
    const bool reads = !list_empty(&dd->fifo_list[READ]);
    const bool writes = !list_empty(&dd->fifo_list[WRITE]);
    struct request *rq;
    int data_dir;

    // A batch goes on in sector order while it has room.
    rq = dd->next_rq[WRITE] ? dd->next_rq[WRITE] : dd->next_rq[READ];
    if (rq && dd->batching < (unsigned int)dd->fifo_batch)
        goto dispatch_request;

    if (reads) {
        BUG_ON(RB_EMPTY_ROOT(&dd->sort_list[READ]));
        if (writes && (dd->starved++ >= (unsigned int)dd->writes_starved))
            goto dispatch_writes;
        data_dir = READ;
        goto dispatch_find_request;
    }

    if (writes) {
dispatch_writes:
        BUG_ON(RB_EMPTY_ROOT(&dd->sort_list[WRITE]));
        dd->starved = 0;
        data_dir = WRITE;
        goto dispatch_find_request;
    }
    return 0;

dispatch_find_request:
    if (deadline_check_fifo(dd, data_dir) || !dd->next_rq[data_dir])
        rq = rq_entry(dd->fifo_list[data_dir].next);
    else
        rq = dd->next_rq[data_dir];
    dd->batching = 0;

dispatch_request:
    dd->batching++;
    deadline_move_request(dd, rq);
    return 1;
}

int deadline_init_queue(struct request_queue *q, struct elevator_type *e)
{
    struct elevator_queue *eq = elevator_alloc(q, e);
    if (!eq)
        return -ENOMEM;
    auto *dd = (struct deadline_data *)kzalloc(sizeof(struct deadline_data), GFP_KERNEL_CTX);
    if (!dd) {
        kobject_put(&eq->kobj);
        return -ENOMEM;
    }
    eq->elevator_data = dd;

    for (int dir = 0; dir < 2; dir++) {
        INIT_LIST_HEAD(&dd->fifo_list[dir]);
        dd->sort_list[dir] = RB_ROOT;
    }
    dd->fifo_expire[READ] = read_expire;
    dd->fifo_expire[WRITE] = write_expire;
    dd->writes_starved = writes_starved;
    dd->front_merges = 1;
    dd->fifo_batch = fifo_batch;

    spin_lock_irq(q->queue_lock);
    q->elevator = eq;
    spin_unlock_irq(q->queue_lock);
    return 0;
}

void deadline_exit_queue(struct elevator_queue *e)
{
    auto *dd = (struct deadline_data *)e->elevator_data;
    BUG_ON(!list_empty(&dd->fifo_list[READ]));
    BUG_ON(!list_empty(&dd->fifo_list[WRITE]));
    kfree(dd);
}

// ---- Tunables.
ssize_t dd_show_int(int v, char *page) { return snprintf(page, 4095, "%d\n", v); }

int dd_parse(const char *page, int lo, int hi)
{
    long v = simple_strtol(page, nullptr, 10);
    if (v < lo)
        v = lo;
    if (v > hi)
        v = hi;
    return (int)v;
}

constexpr int INT_MAX_ = 0x7fffffff;

#define DD_ATTR(name, field, is_ms, lo, hi)                                                      \
    ssize_t deadline_##name##_show(struct elevator_queue *e, char *page)                        \
    {                                                                                            \
        auto *dd = (struct deadline_data *)e->elevator_data;                                     \
        int v = dd->field;                                                                       \
        return dd_show_int(is_ms ? (int)elv_ticks_to_ms((unsigned long)v) : v, page);            \
    }                                                                                            \
    ssize_t deadline_##name##_store(struct elevator_queue *e, const char *page, size_t count)   \
    {                                                                                            \
        auto *dd = (struct deadline_data *)e->elevator_data;                                     \
        int v = dd_parse(page, lo, hi);                                                          \
        dd->field = is_ms ? (int)elv_ms_to_ticks((unsigned long)v) : v;                          \
        return (ssize_t)count;                                                                   \
    }

DD_ATTR(read_expire, fifo_expire[READ], true, 0, INT_MAX_ / HZ)
DD_ATTR(write_expire, fifo_expire[WRITE], true, 0, INT_MAX_ / HZ)
DD_ATTR(writes_starved, writes_starved, false, -INT_MAX_ - 1, INT_MAX_)
DD_ATTR(front_merges, front_merges, false, 0, 1)
DD_ATTR(fifo_batch, fifo_batch, false, 0, INT_MAX_)

#define DD_ENTRY(name) {{#name, 0644}, deadline_##name##_show, deadline_##name##_store}

struct elv_fs_entry deadline_attrs[] = {
    DD_ENTRY(read_expire),
    DD_ENTRY(write_expire),
    DD_ENTRY(writes_starved),
    DD_ENTRY(front_merges),
    DD_ENTRY(fifo_batch),
    {{nullptr, 0}, nullptr, nullptr},
};

struct elevator_type iosched_deadline;

int deadline_init(void)
{
    iosched_deadline.ops.elevator_merge_fn = deadline_merge;
    iosched_deadline.ops.elevator_merged_fn = deadline_merged_request;
    iosched_deadline.ops.elevator_merge_req_fn = deadline_merged_requests;
    iosched_deadline.ops.elevator_dispatch_fn = deadline_dispatch_requests;
    iosched_deadline.ops.elevator_add_req_fn = deadline_add_request;
    iosched_deadline.ops.elevator_former_req_fn = elv_rb_former_request;
    iosched_deadline.ops.elevator_latter_req_fn = elv_rb_latter_request;
    iosched_deadline.ops.elevator_init_fn = deadline_init_queue;
    iosched_deadline.ops.elevator_exit_fn = deadline_exit_queue;
    iosched_deadline.elevator_attrs = deadline_attrs;
    strlcpy(iosched_deadline.elevator_name, "deadline", sizeof(iosched_deadline.elevator_name));
    return elv_register(&iosched_deadline);
}
device_initcall(deadline_init);

} // namespace
