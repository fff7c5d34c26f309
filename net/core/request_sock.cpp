// The container of a listener's pending connections: the hashed table of
// half-open requests and the accept FIFO, its sizing and its
// destruction, and the removal of a Fast Open request.  The requests and
// the handshake belong to the transport.
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/random.h>
#include <tovix/request_sock.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>

extern "C" {

// The static bound; TCP's start-up replaces it from its hash size.
int sysctl_max_syn_backlog = 256;

}

namespace {

size_t listen_sock_size(u32 nr_table_entries)
{
    return sizeof(struct listen_sock) + nr_table_entries * sizeof(struct request_sock *);
}

// Tables above a page come from the virtually contiguous allocator.
void free_listen_sock(struct listen_sock *lopt)
{
    if (listen_sock_size(lopt->nr_table_entries) > PAGE_SIZE)
        vfree(lopt);
    else
        kfree(lopt);
}

} // namespace

extern "C" {

int reqsk_queue_alloc(struct request_sock_queue *queue, unsigned int nr_table_entries)
{
    struct listen_sock *lopt;

    nr_table_entries = nr_table_entries < (unsigned)sysctl_max_syn_backlog ? nr_table_entries
                                                                            : (unsigned)sysctl_max_syn_backlog;
    nr_table_entries = nr_table_entries > 8 ? nr_table_entries : 8;
    // The next power of two strictly above: 8 gives 16.
    unsigned int pow = 1;
    while (pow < nr_table_entries + 1)
        pow <<= 1;
    nr_table_entries = pow;
    size_t lopt_size = listen_sock_size(nr_table_entries);

    if (lopt_size > PAGE_SIZE)
        lopt = static_cast<struct listen_sock *>(vzalloc(lopt_size));
    else
        lopt = static_cast<struct listen_sock *>(kzalloc(lopt_size, GFP_KERNEL_CTX));
    if (lopt == nullptr)
        return -ENOMEM;

    for (lopt->max_qlen_log = 3; (1U << lopt->max_qlen_log) < nr_table_entries; lopt->max_qlen_log++)
        ;
    get_random_bytes(&lopt->hash_rnd, sizeof(lopt->hash_rnd));
    rwlock_init(&queue->syn_wait_lock);
    queue->rskq_accept_head = nullptr;
    lopt->nr_table_entries = nr_table_entries;

    write_lock_bh(&queue->syn_wait_lock);
    queue->listen_opt = lopt;
    write_unlock_bh(&queue->syn_wait_lock);
    return 0;
}

void __reqsk_queue_destroy(struct request_sock_queue *queue)
{
    // Known to be empty: only the table goes.
    free_listen_sock(queue->listen_opt);
}

void reqsk_queue_destroy(struct request_sock_queue *queue)
{
    write_lock_bh(&queue->syn_wait_lock);
    struct listen_sock *lopt = queue->listen_opt;
    queue->listen_opt = nullptr;
    write_unlock_bh(&queue->syn_wait_lock);

    if (lopt->qlen != 0) {
        for (unsigned int i = 0; i < lopt->nr_table_entries; i++) {
            struct request_sock **reqp = &lopt->syn_table[i];
            struct request_sock *req;
            while ((req = *reqp) != nullptr) {
                *reqp = req->dl_next;
                lopt->qlen--;
                reqsk_free(req);
            }
        }
    }
    WARN_ON(lopt->qlen != 0);
    free_listen_sock(lopt);
}

// reqsk_fastopen_remove is TCP's, with its Fast Open server.

} // extern "C"
