// The hypervisor console framework: a back end offers a character channel
// (get some bytes, put some bytes); the framework makes it a terminal
// /dev/hvcN (major 229, 8 lines) and the kernel console "hvc".
//
// Output is buffered per channel and pushed under the channel's lock, with
// interrupts off: put_chars and get_chars must not sleep.  One kernel
// thread, "khvcd", polls every channel with a back-off interval; a back end
// that has input interrupts sets irq_requested and calls hvc_poll or
// hvc_kick itself.  Lock order: hvc_structs_lock, then a channel's lock,
// then (hvc_remove only) console_lock.
#pragma once

#include <tovix/spinlock.h>
#include <tovix/tty.h>
#include <tovix/types.h>
#include <tovix/workqueue.h>

struct hvc_struct;

// Console indexes 0..15 can carry the kernel console.
constexpr int MAX_NR_HVC_CONSOLES = 16;
// The terminal driver's lines: channels with index 8 and up have none.
constexpr int HVC_ALLOC_TTY_ADAPTERS = 8;
constexpr int HVC_MAJOR = 229;
constexpr int HVC_MINOR = 0;
// Poll flags of hvc_poll.
constexpr int HVC_POLL_READ = 0x00000001;
constexpr int HVC_POLL_WRITE = 0x00000002;
// Poll interval bounds, in milliseconds.
constexpr int MIN_TIMEOUT = 10;
constexpr int MAX_TIMEOUT = 2000;
// Bytes read from a back end per call.
constexpr int N_INBUF = 16;
// Bytes staged per put_chars call of the console.
constexpr int N_OUTBUF = 16;

struct hv_ops {
    int (*get_chars)(u32 vtermno, char *buf, int count);
    int (*put_chars)(u32 vtermno, const char *buf, int count);
    // Optional hooks.
    int (*notifier_add)(struct hvc_struct *hp, int irq);
    void (*notifier_del)(struct hvc_struct *hp, int irq);
    void (*notifier_hangup)(struct hvc_struct *hp, int irq);
    int (*tiocmget)(struct hvc_struct *hp);
    int (*tiocmset)(struct hvc_struct *hp, unsigned int set, unsigned int clear);
    void (*dtr_rts)(struct hvc_struct *hp, int raise);
};

struct hvc_struct {
    struct tty_port port;
    spinlock_t lock; // outbuf, n_outbuf, do_wakeup, ws
    int index;
    int do_wakeup;
    char *outbuf;
    int outbuf_size;
    int n_outbuf;
    u32 vtermno;
    const struct hv_ops *ops;
    int irq_requested;
    int data;
    struct winsize ws;
    struct work_struct tty_resize;
    struct list_head next;
};

extern "C" {

int hvc_instantiate(u32 vtermno, int index, const struct hv_ops *ops);
struct hvc_struct *hvc_alloc(u32 vtermno, int data, const struct hv_ops *ops, int outbuf_size);
int hvc_remove(struct hvc_struct *hp);
int hvc_poll(struct hvc_struct *hp);
void hvc_kick(void);
// Caller holds hp->lock.
void __hvc_resize(struct hvc_struct *hp, struct winsize ws);

}

// The poller's back-off: the interval after an idle pass that had flags,
// from the current one (milliseconds).  Exposed for its host test.
constexpr int hvc_next_timeout(int timeout)
{
    return timeout < MAX_TIMEOUT ? timeout + (timeout >> 6) + 1 : timeout;
}
