// The 8250 DMA path on the slave channels of the test engine dma_test
// (controller TVXD0001:00, eight channels whose device end this suite
// plays) and on a port whose registers are a register file with a receive
// FIFO.  The port has no interrupt: its polling timer runs the interrupt
// path, which the register file steers through IIR (data, time-out, line
// status, transmit holding empty).  The suite moves the bytes of each
// transfer itself: for transmit it copies what the channel was given onto
// a "wire", for receive it takes bytes from the FIFO into the channel's
// buffer, as the UART's DMA handshake would.
//
// Every case registers its port, opens it as a terminal, and closes and
// unregisters it again; the module stays loaded.
#include <tovix/delay.h>
#include <tovix/device.h>
#include <tovix/dmaengine.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/jiffies.h>
#include <tovix/kdev_t.h>
#include <tovix/kmod.h>
#include <tovix/ktest.h>
#include <tovix/module.h>
#include <tovix/namei.h>
#include <tovix/platform_device.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/tty.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/serial.h>
#include <uapi/tovix/stat.h>

#include "../capture.h"
#include "../../modules/dma_test.h"
#include "../../../drivers/tty/serial/8250/8250.h"
#include "../../../drivers/tty/serial/8250/8250_pci_quirks.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr unsigned long HUNG = 30 * HZ; // waits longer than this mean "hung"

// The port's register window: inside the DMA engine's memmap reserve, so
// no device of the machine claims it; nothing ever reads or writes there
// (the register file stands in), it only gives the channels an address.
constexpr u64 kMapbase = 0x0E1FF000;

// Waits for `cond`, sleeping a tick between looks; false if it hung.
template <typename C> bool wait_for(C cond)
{
    unsigned long end = jiffies + HUNG;
    while (!cond()) {
        if (time_after(jiffies, end))
            return false;
        msleep(1);
    }
    return true;
}

// ---- The register file

struct rx_entry {
    u8 ch;
    u8 err; // line-status error bits that come with it (0x1e)
};

constexpr unsigned int FIFO_DEPTH = 64;

struct regfile {
    spinlock_t lock;
    u8 ier, lcr, mcr, scr, dll, dlm;
    rx_entry fifo[FIFO_DEPTH];
    unsigned int head, count;
    bool timeout;   // the character time-out is due (cleared when the FIFO empties)
    bool hold;      // no interrupt is reported while set
    unsigned int iir_reads;
    char tx[256];   // what the interrupt path wrote to the transmit register
    unsigned int ntx;
};

regfile rf;

void rf_reset()
{
    memset(&rf, 0, sizeof(rf));
    spin_lock_init(&rf.lock);
}

u8 rf_iir_locked()
{
    const u8 fifo_on = 0xc0; // the high bits a 16550A with FIFOs shows
    if (rf.hold)
        return fifo_on | UART_IIR_NO_INT;
    if (rf.count && rf.fifo[rf.head].err && (rf.ier & UART_IER_RLSI))
        return fifo_on | 0x06;
    if (rf.count && rf.timeout && (rf.ier & UART_IER_RDI))
        return fifo_on | 0x0c;
    if (rf.count && (rf.ier & UART_IER_RDI))
        return fifo_on | 0x04;
    if (rf.ier & UART_IER_THRI)
        return fifo_on | 0x02;
    return fifo_on | UART_IIR_NO_INT;
}

u8 rf_pop_locked()
{
    if (!rf.count)
        return 0;
    u8 ch = rf.fifo[rf.head].ch;
    rf.head = (rf.head + 1) % FIFO_DEPTH;
    if (--rf.count == 0)
        rf.timeout = false;
    return ch;
}

unsigned int rf_in(uart_port *, int offset)
{
    unsigned long flags;
    spin_lock_irqsave(&rf.lock, flags);
    bool dlab = rf.lcr & UART_LCR_DLAB;
    unsigned int v = 0;
    switch (offset) {
    case UART_RX:
        v = dlab ? rf.dll : rf_pop_locked();
        break;
    case UART_IER:
        v = dlab ? rf.dlm : rf.ier;
        break;
    case UART_IIR:
        rf.iir_reads++;
        v = rf_iir_locked();
        break;
    case UART_LCR:
        v = rf.lcr;
        break;
    case UART_MCR:
        v = rf.mcr;
        break;
    case UART_LSR:
        // The transmitter drains at once; errors belong to the FIFO's head.
        v = UART_LSR_THRE | UART_LSR_TEMT;
        if (rf.count)
            v |= UART_LSR_DR | rf.fifo[rf.head].err;
        break;
    case UART_MSR:
        v = UART_MSR_DCD | UART_MSR_DSR | UART_MSR_CTS;
        break;
    case UART_SCR:
        v = rf.scr;
        break;
    }
    spin_unlock_irqrestore(&rf.lock, flags);
    return v;
}

void rf_out(uart_port *, int offset, int value)
{
    unsigned long flags;
    spin_lock_irqsave(&rf.lock, flags);
    bool dlab = rf.lcr & UART_LCR_DLAB;
    u8 v = (u8)value;
    switch (offset) {
    case UART_TX:
        if (dlab)
            rf.dll = v;
        else if (rf.ntx < sizeof(rf.tx))
            rf.tx[rf.ntx++] = (char)v;
        break;
    case UART_IER:
        if (dlab)
            rf.dlm = v;
        else
            rf.ier = v & 0x0f;
        break;
    case UART_FCR:
        if (v & UART_FCR_CLEAR_RCVR) {
            rf.count = 0;
            rf.timeout = false;
        }
        break;
    case UART_LCR:
        rf.lcr = v;
        break;
    case UART_MCR:
        rf.mcr = v;
        break;
    case UART_SCR:
        rf.scr = v;
        break;
    }
    spin_unlock_irqrestore(&rf.lock, flags);
}

// Bytes arriving on the line; `err` marks each of them.
void rf_push(const char *s, unsigned int n, u8 err = 0)
{
    unsigned long flags;
    spin_lock_irqsave(&rf.lock, flags);
    for (unsigned int i = 0; i < n && rf.count < FIFO_DEPTH; i++) {
        rf.fifo[(rf.head + rf.count) % FIFO_DEPTH] = rx_entry{(u8)s[i], err};
        rf.count++;
    }
    spin_unlock_irqrestore(&rf.lock, flags);
}

template <typename F> auto rf_locked(F f)
{
    unsigned long flags;
    spin_lock_irqsave(&rf.lock, flags);
    auto r = f();
    spin_unlock_irqrestore(&rf.lock, flags);
    return r;
}

// ---- The channels' device end

constexpr int CHANNELS = 8;

struct chan_state {
    bool configured;
    dma_slave_config cfg;
    bool running;
    dma_transfer_direction dir;
    u8 *buf;
    size_t len;
    size_t done;
    unsigned int starts, pauses, terminates;
};

struct started_xfer {
    int chan_id;
    u8 *buf;
    size_t len;
};

struct end_state {
    spinlock_t lock;
    chan_state ch[CHANNELS];
    started_xfer log[16];
    unsigned int nlog;
};

end_state es;

chan_state *chan_of(dma_chan *c) { return c->chan_id >= 0 && c->chan_id < CHANNELS ? &es.ch[c->chan_id] : nullptr; }

const dma_test_slave_end uart_end = {
    .config = [](dma_chan *c, const dma_slave_config *cfg, void *) {
        unsigned long flags;
        spin_lock_irqsave(&es.lock, flags);
        if (chan_state *s = chan_of(c)) {
            s->configured = true;
            s->cfg = *cfg;
        }
        spin_unlock_irqrestore(&es.lock, flags);
        return 0;
    },
    .start = [](dma_chan *c, dma_transfer_direction dir, void *buf, size_t len, void *) {
        unsigned long flags;
        spin_lock_irqsave(&es.lock, flags);
        if (chan_state *s = chan_of(c)) {
            s->running = true;
            s->dir = dir;
            s->buf = static_cast<u8 *>(buf);
            s->len = len;
            s->done = 0;
            s->starts++;
        }
        if (es.nlog < sizeof(es.log) / sizeof(es.log[0]))
            es.log[es.nlog++] = started_xfer{c->chan_id, static_cast<u8 *>(buf), len};
        spin_unlock_irqrestore(&es.lock, flags);
    },
    .pause = [](dma_chan *c, void *) {
        unsigned long flags;
        spin_lock_irqsave(&es.lock, flags);
        if (chan_state *s = chan_of(c))
            s->pauses++;
        spin_unlock_irqrestore(&es.lock, flags);
    },
    .resume = nullptr,
    .terminate = [](dma_chan *c, void *) {
        unsigned long flags;
        spin_lock_irqsave(&es.lock, flags);
        if (chan_state *s = chan_of(c)) {
            s->running = false;
            s->terminates++;
        }
        spin_unlock_irqrestore(&es.lock, flags);
    },
    .residue = nullptr,
};

template <typename F> auto es_locked(F f)
{
    unsigned long flags;
    spin_lock_irqsave(&es.lock, flags);
    auto r = f();
    spin_unlock_irqrestore(&es.lock, flags);
    return r;
}

// An export of the module, pinned while the object lives.
template <typename F> class module_fn {
public:
    explicit module_fn(const char *name) : name_(name), fn_(reinterpret_cast<F *>(__symbol_get(name))) {}
    ~module_fn()
    {
        if (fn_)
            __symbol_put(name_);
    }
    module_fn(const module_fn &) = delete;
    module_fn &operator=(const module_fn &) = delete;
    F *get() const { return fn_; }

private:
    const char *name_;
    F *fn_;
};

// The engine loaded and this suite registered as its channels' device end.
class engine {
public:
    explicit engine(ktest *t)
        : reg_("dma_test_slave_end_register"), unreg_("dma_test_slave_end_unregister"),
          advance_("dma_test_slave_advance")
    {
        memset(&es, 0, sizeof(es));
        spin_lock_init(&es.lock);
        ok_ = reg_.get() && unreg_.get() && advance_.get();
        KT_EXPECT(t, ok_);
        if (ok_) {
            int r = reg_.get()(&uart_end, nullptr);
            KT_EXPECT_EQ(t, r, 0);
            ok_ = r == 0;
        }
    }
    ~engine()
    {
        if (ok_)
            unreg_.get()(&uart_end);
    }
    bool ok() const { return ok_; }
    int advance(dma_chan *c, size_t n) { return advance_.get()(c, n); }

private:
    module_fn<int(const dma_test_slave_end *, void *)> reg_;
    module_fn<void(const dma_test_slave_end *)> unreg_;
    module_fn<int(dma_chan *, size_t)> advance_;
    bool ok_ = false;
};

// The module must be there before its exports are looked up.
struct engine_loaded {
    engine_loaded() { request_module("dma_test"); }
};

// ---- The descriptor, as the BayTrail set-up fills it (its filter too)

void byt_like_dma(uart_8250_dma *dma, int rx_id, int tx_id, size_t rx_size = 0)
{
    memset(dma, 0, sizeof(*dma));
    dma->fn = byt_dma_filter;
    dma->rx_chan_id = rx_id;
    dma->tx_chan_id = tx_id;
    dma->rx_param = &dma->rx_chan_id;
    dma->tx_param = &dma->tx_chan_id;
    dma->txconf.slave_id = (unsigned int)tx_id;
    dma->rxconf.slave_id = (unsigned int)tx_id + 1;
    dma->rxconf.src_maxburst = 16;
    dma->txconf.dst_maxburst = 16;
    dma->rx_size = rx_size;
}

// ---- The port and its terminal

struct term_opts {
    bool parmrk = false; // breaks and errors marked in the data
};

class dma_port {
public:
    // Registers the port (with `dma`, or none) and opens it raw at 115200.
    dma_port(ktest *t, uart_8250_dma *dma, device *parent = nullptr) : t_(t)
    {
        rf_reset();
        auto *up = static_cast<uart_8250_port *>(kzalloc(sizeof(uart_8250_port), GFP_KERNEL_CTX));
        if (!up) {
            ktest_fail(t, __FILE__, __LINE__, "no memory");
            return;
        }
        up->port.uartclk = 1843200;
        up->port.iotype = UPIO_MEM;
        up->port.mapbase = kMapbase;
        up->port.type = PORT_16550A;
        up->port.flags = UPF_FIXED_TYPE | UPF_SKIP_TEST;
        up->port.serial_in = rf_in;
        up->port.serial_out = rf_out;
        up->port.dev = parent;
        up->dma = dma;
        line_ = serial8250_register_8250_port(up);
        kfree(up);
        KT_EXPECT(t, line_ >= 0);
    }

    ~dma_port()
    {
        close();
        if (line_ >= 0) {
            serial8250_unregister_port(line_);
            // The slot must not keep a descriptor its bus driver may free.
            KT_EXPECT(t_, port()->dma == nullptr);
        }
    }

    bool registered() const { return line_ >= 0; }
    int line() const { return line_; }
    uart_8250_port *port() { return &serial8250_ports[line_]; }

    bool open(const term_opts &o = term_opts())
    {
        if (line_ < 0)
            return false;
        snprintf(node_, sizeof(node_), "/dev/ktest-dmaS%d", line_);
        sys_mkdir("/dev", 0755);
        long r = sys_mknod(node_, S_IFCHR | 0600, new_encode_dev(MKDEV(4, 64 + line_)));
        if (r != 0 && r != -EEXIST) {
            ktest_fail(t_, __FILE__, __LINE__, "mknod %s: %ld", node_, r);
            return false;
        }
        f_ = filp_open(node_, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
        if (IS_ERR(f_)) {
            ktest_fail(t_, __FILE__, __LINE__, "open %s: %ld", node_, PTR_ERR(f_));
            f_ = nullptr;
            return false;
        }
        ktermios k;
        memset(&k, 0, sizeof(k));
        KT_EXPECT_EQ(t_, ioctl(TTY_GET_SETTINGS, &k), 0);
        k.c_iflag = o.parmrk ? (PARMRK | INPCK) : 0;
        k.c_oflag = 0;
        k.c_lflag = 0;
        k.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
        k.c_cc[VMIN] = 1;
        k.c_cc[VTIME] = 0;
        KT_EXPECT_EQ(t_, ioctl(TTY_SET_SETTINGS, &k), 0);
        return true;
    }

    void close()
    {
        if (f_) {
            filp_close(f_, nullptr);
            // A kernel thread's last reference goes from a work item: the
            // line must be closed before the port is unregistered.
            flush_delayed_fput();
            f_ = nullptr;
        }
    }

    long ioctl(unsigned int cmd, void *arg) { return vfs_ioctl(f_, cmd, reinterpret_cast<unsigned long>(arg)); }
    long ioctl_value(unsigned int cmd, unsigned long arg) { return vfs_ioctl(f_, cmd, arg); }

    void write(const char *s, size_t n)
    {
        loff_t pos = 0;
        ssize_t w = vfs_write(f_, s, n, &pos);
        KT_EXPECT_EQ(t_, w, (ssize_t)n);
    }

    // Reads until `n` bytes came (or it hung); the count read.
    size_t read(char *buf, size_t n)
    {
        size_t got = 0;
        loff_t pos = 0;
        wait_for([&] {
            ssize_t r = vfs_read(f_, buf + got, n - got, &pos);
            if (r > 0)
                got += (size_t)r;
            return got >= n;
        });
        return got;
    }

    // Reads `n` bytes, which must be `want`.
    void expect_read(const char *want, size_t n)
    {
        char buf[64] = {};
        if (n > sizeof(buf)) {
            ktest_fail(t_, __FILE__, __LINE__, "read of %u bytes", (unsigned int)n);
            return;
        }
        size_t got = read(buf, n);
        KT_EXPECT_EQ(t_, got, n);
        if (got == n && memcmp(buf, want, n) != 0)
            ktest_fail(t_, __FILE__, __LINE__, "read other bytes than those sent (first %02x, want %02x)",
                       (u8)buf[0], (u8)want[0]);
    }

    char *xmit_page() { return port()->port.state->xmit.buf; }

private:
    ktest *t_;
    int line_ = -1;
    file *f_ = nullptr;
    char node_[32] = {};
};

// The transmit transfer running on `c`: copied onto `wire` at `*wired`,
// then all its bytes reported moved (the completion runs here).
void move_tx(ktest *t, engine &e, dma_chan *c, char *wire, size_t cap, size_t *wired)
{
    chan_state s = es_locked([&] { return es.ch[c->chan_id]; });
    KT_EXPECT(t, s.running && s.dir == DMA_MEM_TO_DEV);
    if (!s.running || *wired + s.len > cap)
        return;
    memcpy(wire + *wired, s.buf, s.len);
    *wired += s.len;
    es_locked([&] {
        es.ch[c->chan_id].running = false;
        return 0;
    });
    KT_EXPECT_EQ(t, e.advance(c, s.len), 0);
}

// `n` bytes from the FIFO's head into the receive transfer on `c`.
void move_rx(ktest *t, engine &e, dma_chan *c, size_t n)
{
    chan_state s = es_locked([&] { return es.ch[c->chan_id]; });
    KT_EXPECT(t, s.running && s.dir == DMA_DEV_TO_MEM && s.done + n <= s.len);
    if (!s.running || s.done + n > s.len)
        return;
    rf_locked([&] {
        for (size_t i = 0; i < n; i++)
            s.buf[s.done + i] = rf_pop_locked();
        return 0;
    });
    es_locked([&] {
        chan_state &cs = es.ch[c->chan_id];
        cs.done += n;
        if (cs.done == cs.len)
            cs.running = false;
        return 0;
    });
    KT_EXPECT_EQ(t, e.advance(c, n), 0);
}

unsigned int rx_starts(dma_chan *c)
{
    return es_locked([&] { return es.ch[c->chan_id].starts; });
}

// Lets the polling timer run the interrupt path a few more times.
bool polls_pass(unsigned int n)
{
    unsigned int from = rf_locked([] { return rf.iir_reads; });
    return wait_for([&] { return rf_locked([] { return rf.iir_reads; }) >= from + n; });
}

platform_device *find_pdev(const char *name)
{
    device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, name);
    return dev ? to_platform_device(dev) : nullptr;
}

// A channel the port gave back can be taken again (and is given back).
bool channel_free(int chan_id)
{
    dma_cap_mask_t mask;
    dma_cap_zero(&mask);
    dma_cap_set(DMA_SLAVE, &mask);
    dma_chan *c = dma_request_channel(mask, byt_dma_filter, &chan_id);
    if (c)
        dma_release_channel(c);
    return c != nullptr;
}

// ---- Cases

// The channels the filter picks (or the device's named ones, which win),
// with the port's direction, width and register address added to the bus
// driver's request lines and bursts; a one-page receive buffer when the
// descriptor gives no size; everything given back at close.
void channels_by_filter(ktest *t)
{
    engine_loaded loaded;
    engine e(t);
    if (!e.ok())
        return;
    platform_device *consumer = find_pdev("TVXD0002:00");
    KT_EXPECT(t, consumer != nullptr);

    struct row {
        const char *what;
        int rx_id, tx_id;   // the filter's parameters
        bool named;         // the port's device names "rx" and "tx"
        int want_rx, want_tx;
    } rows[] = {
        {"0x0f0a", 3, 2, false, 3, 2},
        {"0x0f0c", 5, 4, false, 5, 4},
        {"named channels first", 5, 4, true, 3, 2},
    };
    for (const row &r : rows) {
        if (r.named && !consumer)
            continue;
        memset(&es.ch, 0, sizeof(es.ch));
        static uart_8250_dma dma;
        byt_like_dma(&dma, r.rx_id, r.tx_id);
        {
            dma_port p(t, &dma, r.named ? &consumer->dev : nullptr);
            if (!p.registered() || !p.open())
                continue;
            KT_EXPECT(t, p.port()->dma == &dma);
            KT_EXPECT(t, dma.rxchan && dma.txchan);
            if (!dma.rxchan || !dma.txchan) {
                ktest_fail(t, __FILE__, __LINE__, "%s: no channels", r.what);
                continue;
            }
            KT_EXPECT_EQ(t, dma.rxchan->chan_id, r.want_rx);
            KT_EXPECT_EQ(t, dma.txchan->chan_id, r.want_tx);
            KT_EXPECT_STREQ(t, dev_name(dma.rxchan->device->dev), "TVXD0001:00");
            KT_EXPECT_STREQ(t, dev_name(dma.txchan->device->dev), "TVXD0001:00");
            KT_EXPECT_EQ(t, dma.rx_size, 4096);
            KT_EXPECT(t, dma.rx_buf != nullptr);
            KT_EXPECT_EQ(t, dma.tx_running, 0);

            chan_state rx = es_locked([&] { return es.ch[r.want_rx]; });
            chan_state tx = es_locked([&] { return es.ch[r.want_tx]; });
            KT_EXPECT(t, rx.configured && tx.configured);
            KT_EXPECT_EQ(t, rx.cfg.direction, DMA_DEV_TO_MEM);
            KT_EXPECT_EQ(t, rx.cfg.src_addr, kMapbase + UART_RX);
            KT_EXPECT_EQ(t, rx.cfg.src_addr_width, DMA_SLAVE_BUSWIDTH_1_BYTE);
            KT_EXPECT_EQ(t, rx.cfg.src_maxburst, 16);
            KT_EXPECT_EQ(t, rx.cfg.slave_id, (unsigned int)r.tx_id + 1);
            KT_EXPECT_EQ(t, tx.cfg.direction, DMA_MEM_TO_DEV);
            KT_EXPECT_EQ(t, tx.cfg.dst_addr, kMapbase + UART_TX);
            KT_EXPECT_EQ(t, tx.cfg.dst_addr_width, DMA_SLAVE_BUSWIDTH_1_BYTE);
            KT_EXPECT_EQ(t, tx.cfg.dst_maxburst, 16);
            KT_EXPECT_EQ(t, tx.cfg.slave_id, (unsigned int)r.tx_id);
            // Held by the port: nobody else gets them.
            KT_EXPECT(t, !channel_free(r.want_rx));
            KT_EXPECT(t, !channel_free(r.want_tx));

            p.close();
            KT_EXPECT(t, dma.rxchan == nullptr && dma.txchan == nullptr);
            KT_EXPECT(t, dma.rx_buf == nullptr);
            KT_EXPECT(t, es_locked([&] { return es.ch[r.want_rx].terminates; }) >= 1);
            KT_EXPECT(t, es_locked([&] { return es.ch[r.want_tx].terminates; }) >= 1);
            KT_EXPECT(t, channel_free(r.want_rx));
            KT_EXPECT(t, channel_free(r.want_tx));
        }
    }
    if (consumer)
        put_device(&consumer->dev);
}

// Queued data that runs over the end of the transmit page goes as two
// transfers, the first up to the page's end, the second from its start;
// data written while a transfer runs waits for its completion.  The
// interrupt path writes nothing to the transmit register meanwhile.
void transmit_wraps_page(ktest *t)
{
    engine_loaded loaded;
    engine e(t);
    if (!e.ok())
        return;
    static uart_8250_dma dma;
    byt_like_dma(&dma, 3, 2);
    dma_port p(t, &dma);
    if (!p.registered() || !p.open() || !dma.txchan)
        return;
    dma_chan *tx = dma.txchan;

    // Two writes of 2000 (the terminal layer hands over at most 2048 at a
    // time) bring the queue's start to 4000.
    constexpr size_t half = 2000, first = 2 * half, second = 200, third = 50;
    static char out[first + second + third], wire[sizeof(out)];
    for (size_t i = 0; i < sizeof(out); i++)
        out[i] = (char)(i * 7 + (i >> 8));
    size_t wired = 0;
    u32 tx_before = p.port()->port.icount.tx;

    for (unsigned int i = 0; i < 2; i++) {
        p.write(out + i * half, half);
        KT_EXPECT_EQ(t, es.nlog, i + 1);
        KT_EXPECT(t, es.log[i].buf == (u8 *)p.xmit_page() + i * half && es.log[i].len == half);
        move_tx(t, e, tx, wire, sizeof(wire), &wired);
        KT_EXPECT_EQ(t, es.nlog, i + 1); // nothing left: no further transfer
    }

    p.write(out + first, second);
    KT_EXPECT_EQ(t, es.nlog, 3);
    KT_EXPECT(t, es.log[2].buf == (u8 *)p.xmit_page() + first && es.log[2].len == 4096 - first);
    // A transfer runs: the new data waits.
    p.write(out + first + second, third);
    KT_EXPECT_EQ(t, es.nlog, 3);
    move_tx(t, e, tx, wire, sizeof(wire), &wired);
    // The completion starts the rest, from the page's start.
    KT_EXPECT_EQ(t, es.nlog, 4);
    KT_EXPECT(t, es.log[3].buf == (u8 *)p.xmit_page() && es.log[3].len == first + second + third - 4096);
    move_tx(t, e, tx, wire, sizeof(wire), &wired);
    KT_EXPECT_EQ(t, es.nlog, 4);

    KT_EXPECT_EQ(t, wired, sizeof(out));
    KT_EXPECT(t, memcmp(wire, out, sizeof(out)) == 0);
    KT_EXPECT_EQ(t, p.port()->port.icount.tx - tx_before, sizeof(out));
    KT_EXPECT_EQ(t, dma.tx_running, 0);
    KT_EXPECT_EQ(t, rf_locked([] { return rf.ntx; }), 0);
}

// A time-out while a receive transfer runs delivers the bytes the channel
// moved so far, then the interrupt path reads the rest from the FIFO; the
// next data starts a new transfer.  A transfer that fills its buffer
// delivers it from its completion.
void receive_timeout_mid_transfer(ktest *t)
{
    engine_loaded loaded;
    engine e(t);
    if (!e.ok())
        return;

    struct row {
        const char *data;
        unsigned int by_dma; // bytes the channel moves before the time-out
        size_t rx_size;
    } rows[] = {
        {"0123456789", 6, 0},        // part of the data by the channel
        {"abc", 0, 0},               // nothing moved yet: all from the FIFO
        {"ABCDEFGHIJKLMNOPQRST", 16, 16}, // a full buffer completes, then the time-out
    };
    for (const row &r : rows) {
        memset(&es.ch, 0, sizeof(es.ch));
        static uart_8250_dma dma;
        byt_like_dma(&dma, 3, 2, r.rx_size);
        dma_port p(t, &dma);
        if (!p.registered() || !p.open() || !dma.rxchan)
            continue;
        dma_chan *rx = dma.rxchan;
        unsigned int n = (unsigned int)strlen(r.data);
        u32 rx_before = p.port()->port.icount.rx; // the slot's counts go on from earlier ports

        for (int round = 0; round < 2; round++) {
            unsigned int starts = rx_starts(rx);
            rf_push(r.data, n);
            // The data interrupt starts a transfer; the FIFO keeps the bytes.
            KT_EXPECT(t, wait_for([&] { return rx_starts(rx) > starts; }));
            KT_EXPECT_EQ(t, rf_locked([] { return rf.count; }), n);
            if (r.by_dma == dma.rx_size) {
                // No interrupt meanwhile: the completion alone delivers.
                rf_locked([] { return rf.hold = true; });
                move_rx(t, e, rx, r.by_dma);
                char got[32] = {};
                KT_EXPECT_EQ(t, p.read(got, r.by_dma), r.by_dma);
                KT_EXPECT(t, memcmp(got, r.data, r.by_dma) == 0);
                starts = rx_starts(rx);
                rf_locked([] { return rf.hold = false; });
                // The bytes left start the next transfer.
                KT_EXPECT(t, wait_for([&] { return rx_starts(rx) > starts; }));
            } else if (r.by_dma) {
                move_rx(t, e, rx, r.by_dma);
            }
            unsigned int pauses = es_locked([&] { return es.ch[rx->chan_id].pauses; });
            rf_locked([] { return rf.timeout = true; });
            if (r.by_dma == dma.rx_size)
                p.expect_read(r.data + r.by_dma, n - r.by_dma);
            else
                p.expect_read(r.data, n);
            // The transfer in flight was paused and ended.
            KT_EXPECT_EQ(t, es_locked([&] { return es.ch[rx->chan_id].pauses; }), pauses + 1);
            KT_EXPECT(t, !es_locked([&] { return es.ch[rx->chan_id].running; }));
            KT_EXPECT_EQ(t, p.port()->port.icount.rx - rx_before, (round + 1) * n);
        }
    }
}

// Breaks and errors on a DMA port reach the terminal with their flags
// through the interrupt path (marked in the data), never the channel;
// plain data after them goes by DMA again.
void errors_by_interrupt_path(ktest *t)
{
    engine_loaded loaded;
    engine e(t);
    if (!e.ok())
        return;

    struct row {
        const char *what;
        char ch;
        u8 err;
        char marked[3]; // what the terminal reads
    } rows[] = {
        {"break", 0, UART_LSR_BI, {'\377', 0, 0}},
        {"parity", 'p', UART_LSR_PE, {'\377', 0, 'p'}},
        {"framing", 'f', UART_LSR_FE, {'\377', 0, 'f'}},
    };
    for (const row &r : rows) {
        memset(&es.ch, 0, sizeof(es.ch));
        static uart_8250_dma dma;
        byt_like_dma(&dma, 3, 2);
        dma_port p(t, &dma);
        term_opts o;
        o.parmrk = true;
        if (!p.registered() || !p.open(o) || !dma.rxchan)
            continue;
        dma_chan *rx = dma.rxchan;
        uart_icount before = p.port()->port.icount;

        rf_push(&r.ch, 1, r.err);
        p.expect_read(r.marked, 3);
        KT_EXPECT_EQ(t, rx_starts(rx), 0);
        uart_icount after = p.port()->port.icount;
        KT_EXPECT_EQ(t, after.brk - before.brk, r.err == UART_LSR_BI ? 1 : 0);
        KT_EXPECT_EQ(t, after.parity - before.parity, r.err == UART_LSR_PE ? 1 : 0);
        KT_EXPECT_EQ(t, after.frame - before.frame, r.err == UART_LSR_FE ? 1 : 0);

        rf_push("ok", 2);
        KT_EXPECT(t, wait_for([&] { return rx_starts(rx) == 1; }));
        move_rx(t, e, rx, 2);
        rf_push("!", 1);
        rf_locked([] { return rf.timeout = true; });
        p.expect_read("ok!", 3);
    }
}

// A descriptor whose channels cannot be had: the start-up says so, the
// port forgets the descriptor, and data goes both ways by interrupt.  A
// receive channel got before the transmit channel failed is given back.
void without_channels(ktest *t)
{
    engine_loaded loaded;
    engine e(t);
    if (!e.ok())
        return;

    struct row {
        const char *what;
        int rx_id, tx_id;
    } rows[] = {
        {"no receive channel", 9, 2},
        {"no transmit channel", 3, 9},
    };
    for (const row &r : rows) {
        memset(&es.ch, 0, sizeof(es.ch));
        static uart_8250_dma dma;
        byt_like_dma(&dma, r.rx_id, r.tx_id);
        dma_port p(t, &dma);
        if (!p.registered())
            continue;
        char want[48];
        snprintf(want, sizeof(want), "ttyS%d - failed to request DMA", p.line());
        {
            ktest_util::capture cap;
            if (!p.open())
                continue;
            const char *text = cap.finish();
            if (!strstr(text, want))
                ktest_fail(t, __FILE__, __LINE__, "%s: no \"%s\" in \"%s\"", r.what, want, text);
        }
        KT_EXPECT(t, p.port()->dma == nullptr);
        KT_EXPECT(t, dma.rxchan == nullptr && dma.txchan == nullptr);
        KT_EXPECT(t, channel_free(3));
        KT_EXPECT(t, channel_free(2));

        p.write("hello", 5);
        KT_EXPECT(t, wait_for([] { return rf_locked([] { return rf.ntx; }) == 5; }));
        KT_EXPECT(t, memcmp(rf.tx, "hello", 5) == 0);
        rf_push("world", 5);
        p.expect_read("world", 5);
        KT_EXPECT_EQ(t, es.nlog, 0);

        // Closed and opened again, the port has no descriptor to try.
        p.close();
        ktest_util::capture cap;
        if (p.open()) {
            const char *text = cap.finish();
            KT_EXPECT(t, strstr(text, "failed to request DMA") == nullptr);
        }
    }
}

// A preparation the controller refuses: the transmit call answers -EBUSY
// and the data stays queued (the interrupt path never sends it) until the
// next start, which takes it all; a refused receive preparation lets the
// interrupt path read the FIFO.
dma_async_tx_descriptor *(*saved_prep)(dma_chan *, scatterlist *, unsigned int, dma_transfer_direction,
                                       unsigned long, void *);
unsigned int refused;

dma_async_tx_descriptor *refuse_prep(dma_chan *, scatterlist *, unsigned int, dma_transfer_direction,
                                     unsigned long, void *)
{
    refused++;
    return nullptr;
}

// The controller refuses every preparation while this lives.
class refusing {
public:
    explicit refusing(dma_device *d) : d_(d)
    {
        saved_prep = d->device_prep_slave_sg;
        refused = 0;
        d->device_prep_slave_sg = refuse_prep;
    }
    ~refusing() { restore(); }
    void restore()
    {
        if (d_) {
            d_->device_prep_slave_sg = saved_prep;
            d_ = nullptr;
        }
    }

private:
    dma_device *d_;
};

void refused_prepare(ktest *t)
{
    engine_loaded loaded;
    engine e(t);
    if (!e.ok())
        return;
    static uart_8250_dma dma;
    byt_like_dma(&dma, 3, 2);
    dma_port p(t, &dma);
    if (!p.registered() || !p.open() || !dma.txchan || !dma.rxchan)
        return;
    dma_chan *tx = dma.txchan;

    {
        refusing r(tx->device);
        p.write("first", 5);
        KT_EXPECT(t, refused >= 1);
        KT_EXPECT_EQ(t, es.nlog, 0);
        {
            uart_port *port = &p.port()->port;
            unsigned long flags;
            spin_lock_irqsave(&port->lock, flags);
            int ret = serial8250_tx_dma(p.port());
            // A data interrupt with no transfer running wants a new one.
            int rx_ret = serial8250_rx_dma(p.port(), 0xc4);
            spin_unlock_irqrestore(&port->lock, flags);
            KT_EXPECT_EQ(t, ret, -EBUSY);
            KT_EXPECT_EQ(t, rx_ret, -EBUSY);
        }
        // Receive: the interrupt path reads what the channel could not.
        rf_push("in", 2);
        p.expect_read("in", 2);
        KT_EXPECT(t, polls_pass(3));
        KT_EXPECT_EQ(t, rf_locked([] { return rf.ntx; }), 0);
        KT_EXPECT_EQ(t, es.nlog, 0);
        KT_EXPECT_EQ(t, dma.tx_running, 0);
    }
    p.write("second", 6);
    KT_EXPECT_EQ(t, es.nlog, 1);
    KT_EXPECT(t, es.log[0].chan_id == tx->chan_id && es.log[0].len == 11);
    char wire[16] = {};
    size_t wired = 0;
    move_tx(t, e, tx, wire, sizeof(wire), &wired);
    KT_EXPECT_EQ(t, wired, 11);
    KT_EXPECT(t, memcmp(wire, "firstsecond", 11) == 0);
    KT_EXPECT_EQ(t, rf_locked([] { return rf.ntx; }), 0);
}

// Output flushed while a transmit transfer runs: the transfer stops, its
// bytes never count as sent, and what is written next goes from the
// emptied queue's start, with nothing stale behind it.
void flush_stops_transfer(ktest *t)
{
    engine_loaded loaded;
    engine e(t);
    if (!e.ok())
        return;
    static uart_8250_dma dma;
    byt_like_dma(&dma, 3, 2);
    dma_port p(t, &dma);
    if (!p.registered() || !p.open() || !dma.txchan)
        return;
    dma_chan *tx = dma.txchan;
    u32 tx_before = p.port()->port.icount.tx;

    p.write("doomed", 6);
    KT_EXPECT_EQ(t, es.nlog, 1);
    KT_EXPECT_EQ(t, p.ioctl_value(TTY_FLUSH, TCOFLUSH), 0);
    KT_EXPECT_EQ(t, es_locked([&] { return es.ch[tx->chan_id].terminates; }), 1);
    KT_EXPECT_EQ(t, dma.tx_running, 0);
    KT_EXPECT_EQ(t, e.advance(tx, 6), -ENOENT);
    es_locked([&] { return es.ch[tx->chan_id].running = false; });

    p.write("fresh", 5);
    KT_EXPECT_EQ(t, es.nlog, 2);
    KT_EXPECT(t, es.log[1].buf == (u8 *)p.xmit_page() && es.log[1].len == 5);
    char wire[8] = {};
    size_t wired = 0;
    move_tx(t, e, tx, wire, sizeof(wire), &wired);
    KT_EXPECT(t, wired == 5 && memcmp(wire, "fresh", 5) == 0);
    KT_EXPECT_EQ(t, es.nlog, 2);
    KT_EXPECT_EQ(t, p.port()->port.icount.tx - tx_before, 5);
}

} // namespace

KTEST_SUITE(swb_8250_dma, KTEST_CASE(channels_by_filter), KTEST_CASE(transmit_wraps_page),
            KTEST_CASE(receive_timeout_mid_transfer), KTEST_CASE(errors_by_interrupt_path),
            KTEST_CASE(without_channels), KTEST_CASE(refused_prepare), KTEST_CASE(flush_stops_transfer));
