// bsg job queues: each request of a queue set up here reaches the
// transport driver's job function as a bsg_job.  The request function
// runs with the queue lock held and drops it around building and handing
// over each job; the driver reports completion with bsg_job_done from any
// context.
#include <tovix/blkdev.h>
#include <tovix/bsg.h>
#include <tovix/bug.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/scatterlist.h>
#include <tovix/scsi_ioctl.h>
#include <tovix/slab.h>

namespace {

void bsg_destroy_job(struct bsg_job *job)
{
    put_device(job->dev);
    kfree(job->request_payload.sg_list);
    kfree(job->reply_payload.sg_list);
    kfree(job);
}

void bsg_softirq_done(struct request *rq)
{
    auto *job = (struct bsg_job *)rq->special;
    blk_end_request_all(rq, rq->errors);
    bsg_destroy_job(job);
}

int bsg_map_buffer(struct bsg_buffer *buf, struct request *req)
{
    BUG_ON(!req->nr_phys_segments);
    buf->sg_list = (struct scatterlist *)kzalloc(sizeof(struct scatterlist) * req->nr_phys_segments,
                                                 GFP_KERNEL_CTX);
    if (!buf->sg_list)
        return -ENOMEM;
    sg_init_table(buf->sg_list, req->nr_phys_segments);
    buf->sg_cnt = blk_rq_map_sg(req->q, req, buf->sg_list);
    buf->payload_len = blk_rq_bytes(req);
    return 0;
}

int bsg_create_job(struct device *dev, struct request *req)
{
    struct request_queue *q = req->q;
    auto *job = (struct bsg_job *)kzalloc(sizeof(struct bsg_job) + (size_t)q->bsg_job_size, GFP_KERNEL_CTX);
    if (!job)
        return -ENOMEM;
    req->special = job;
    job->req = req;
    if (q->bsg_job_size)
        job->dd_data = job + 1;
    job->request = req->cmd;
    job->request_len = req->cmd_len;
    job->reply = req->sense;
    job->reply_len = SCSI_SENSE_BUFFERSIZE;
    int ret = 0;
    if (req->bio)
        ret = bsg_map_buffer(&job->request_payload, req);
    if (!ret && req->next_rq && req->next_rq->bio)
        ret = bsg_map_buffer(&job->reply_payload, req->next_rq);
    if (ret) {
        kfree(job->request_payload.sg_list);
        kfree(job);
        req->special = nullptr;
        return ret;
    }
    job->dev = get_device(dev);
    return 0;
}

} // namespace

extern "C" {

void bsg_job_done(struct bsg_job *job, int result, unsigned int reply_payload_rcv_len)
{
    struct request *req = job->req;
    struct request *rsp = req->next_rq;
    req->errors = result;
    req->sense_len = result < 0 ? sizeof(u32) : job->reply_len;
    req->resid_len = 0;
    if (rsp) {
        WARN_ON(reply_payload_rcv_len > rsp->resid_len);
        rsp->resid_len -= reply_payload_rcv_len < rsp->resid_len ? reply_payload_rcv_len : rsp->resid_len;
    }
    // The rest runs in the block soft interrupt (bsg_softirq_done).
    blk_complete_request(req);
}

void bsg_request_fn(struct request_queue *q)
{
    auto *dev = (struct device *)q->queuedata;
    if (!get_device(dev))
        return;
    for (;;) {
        struct request *req = blk_fetch_request(q);
        if (!req)
            break;
        spin_unlock_irq(q->queue_lock);
        int ret = bsg_create_job(dev, req);
        if (ret) {
            req->errors = ret;
            blk_end_request_all(req, ret);
            spin_lock_irq(q->queue_lock);
            continue;
        }
        ret = q->bsg_job_fn((struct bsg_job *)req->special);
        spin_lock_irq(q->queue_lock);
        if (ret)
            break;
    }
    spin_unlock_irq(q->queue_lock);
    put_device(dev);
    spin_lock_irq(q->queue_lock);
}

int bsg_setup_queue(struct device *dev, struct request_queue *q, char *name, int (*job_fn)(struct bsg_job *),
                    int dd_job_size)
{
    q->queuedata = dev;
    q->bsg_job_size = dd_job_size;
    q->bsg_job_fn = job_fn;
    queue_flag_set_unlocked(QF_BIDI, q);
    blk_queue_softirq_done(q, bsg_softirq_done);
    blk_queue_rq_timeout(q, BLK_DEFAULT_SG_TIMEOUT);
    int ret = bsg_register_queue(q, dev, name, nullptr);
    if (ret)
        pr_err("%s: bsg interface failed to initialize - register queue\n", dev_name(dev));
    return ret;
}

} // extern "C"
