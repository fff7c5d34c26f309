// Waits and wake-ups of connection-oriented (stream) sockets: for the
// connection, for send memory and for the close to finish; the stream
// write-space callback, the EPIPE/SIGPIPE rule and the queue purge.
// Every function runs with the socket owned; a wait releases the owner
// lock while it sleeps.
#include <tovix/errno.h>
#include <tovix/net.h>
#include <tovix/random.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/signal.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>

namespace {

// Connection states the stream helpers look at.
enum {
    TCP_ESTABLISHED = 1,
    TCP_SYN_SENT = 2,
    TCP_SYN_RECV = 3,
    TCP_FIN_WAIT1 = 4,
    TCP_CLOSE_WAIT = 8,
    TCP_LAST_ACK = 9,
    TCP_CLOSING = 11,
};

#define STREAM_WAIT(name) wait_queue_t name = {0, current, autoremove_wake_function, LIST_HEAD_INIT(name.task_list)}

bool sk_stream_memory_free(const struct sock *sk)
{
    if (sk->sk_wmem_queued >= sk->sk_sndbuf)
        return false;
    return sk->sk_prot->stream_memory_free ? sk->sk_prot->stream_memory_free(sk) : true;
}

int sk_stream_wspace(const struct sock *sk) { return sk->sk_sndbuf - sk->sk_wmem_queued; }
int sk_stream_min_wspace(const struct sock *sk) { return sk->sk_wmem_queued >> 1; }

bool sk_stream_closing(const struct sock *sk)
{
    return sk->sk_state == TCP_FIN_WAIT1 || sk->sk_state == TCP_CLOSING || sk->sk_state == TCP_LAST_ACK;
}

// Sleeps once on the socket's queue with the owner lock released, unless
// `done` already holds; the remaining time.
template <typename Cond> long sk_wait_event(struct sock *sk, long timeo, Cond done)
{
    release_sock(sk);
    if (!done())
        timeo = schedule_timeout(timeo);
    lock_sock(sk);
    return timeo;
}

} // namespace

extern "C" {

void sk_stream_write_space(struct sock *sk)
{
    struct socket *sock = sk->sk_socket;
    if (sk_stream_wspace(sk) >= sk_stream_min_wspace(sk) && sock && sk_stream_memory_free(sk)) {
        clear_bit(SOCKF_NOSPACE, &sock->flags);
        rcu_read_lock();
        struct socket_wq *wq = rcu_dereference(sk->sk_wq);
        if (wq && waitqueue_active(&wq->wait))
            __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, 1,
                               (void *)(unsigned long)(POLLOUT | POLLWRNORM | POLLWRBAND));
        if (wq && wq->fasync_list && !(sk->sk_shutdown & SEND_SHUTDOWN))
            sock_wake_async(sock, SOCK_WAKE_SPACE, POLL_OUT);
        rcu_read_unlock();
    }
}

int sk_stream_wait_connect(struct sock *sk, long *timeo_p)
{
    STREAM_WAIT(wait);
    int done;
    do {
        int err = sock_error(sk);
        if (err)
            return err;
        if (sk->sk_state != TCP_SYN_SENT && sk->sk_state != TCP_SYN_RECV)
            return -EPIPE;
        if (!*timeo_p)
            return -EAGAIN;
        if (signal_pending(current))
            return sock_intr_errno(*timeo_p);
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        sk->sk_write_pending++;
        auto connected = [sk] {
            return !sk->sk_err && (sk->sk_state == TCP_ESTABLISHED || sk->sk_state == TCP_CLOSE_WAIT);
        };
        *timeo_p = sk_wait_event(sk, *timeo_p, connected);
        done = connected();
        finish_wait(sk_sleep(sk), &wait);
        sk->sk_write_pending--;
    } while (!done);
    return 0;
}

void sk_stream_wait_close(struct sock *sk, long timeout)
{
    if (!timeout)
        return;
    STREAM_WAIT(wait);
    do {
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        auto left = [sk] { return !sk_stream_closing(sk); };
        timeout = sk_wait_event(sk, timeout, left);
        if (left())
            break;
    } while (!signal_pending(current) && timeout);
    finish_wait(sk_sleep(sk), &wait);
}

int sk_stream_wait_memory(struct sock *sk, long *timeo_p)
{
    int err = 0;
    long vm_wait = 0;
    long current_timeo = *timeo_p;
    STREAM_WAIT(wait);

    // Waiting for the protocol's memory, not for this buffer: a short
    // randomised pause.
    if (sk_stream_memory_free(sk))
        current_timeo = vm_wait = (long)(prandom_u32() % (HZ / 5)) + 2;

    while (true) {
        set_bit(SOCKF_ASYNC_NOSPACE, &sk->sk_socket->flags);
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);

        if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
            goto do_error;
        if (!*timeo_p)
            goto do_nonblock;
        if (signal_pending(current))
            goto do_interrupted;
        clear_bit(SOCKF_ASYNC_NOSPACE, &sk->sk_socket->flags);
        if (sk_stream_memory_free(sk) && !vm_wait)
            break;

        set_bit(SOCKF_NOSPACE, &sk->sk_socket->flags);
        sk->sk_write_pending++;
        current_timeo = sk_wait_event(sk, current_timeo, [&] {
            return sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN) || (sk_stream_memory_free(sk) && !vm_wait);
        });
        sk->sk_write_pending--;

        if (vm_wait) {
            vm_wait -= current_timeo;
            current_timeo = *timeo_p;
            if (current_timeo != MAX_SCHEDULE_TIMEOUT && (current_timeo -= vm_wait) < 0)
                current_timeo = 0;
            vm_wait = 0;
        }
        *timeo_p = current_timeo;
    }
out:
    finish_wait(sk_sleep(sk), &wait);
    return err;

do_error:
    err = -EPIPE;
    goto out;
do_nonblock:
    err = -EAGAIN;
    goto out;
do_interrupted:
    err = sock_intr_errno(*timeo_p);
    goto out;
}

int sk_stream_error(struct sock *sk, int flags, int err)
{
    if (err == -EPIPE)
        err = sock_error(sk) ?: -EPIPE;
    if (err == -EPIPE && !(flags & MSG_NOSIGNAL))
        send_sig(SIGPIPE, current, 0);
    return err;
}

void sk_stream_kill_queues(struct sock *sk)
{
    __skb_queue_purge(&sk->sk_receive_queue);
    __skb_queue_purge(&sk->sk_error_queue);
    WARN_ON(!skb_queue_empty(&sk->sk_write_queue));
    sk_mem_reclaim(sk);
    WARN_ON(sk->sk_wmem_queued);
    WARN_ON(sk->sk_forward_alloc);
}

} // extern "C"
