// DMA engines: controllers, their channels and the transfers clients put on them.
//
// A controller driver fills a `dma_device` (its channels on `channels`, its
// capabilities in `cap_mask`, its operations) and registers it; every
// channel becomes a class device "dma%dchan%d" of class "dma".  Clients get
// channels in two ways:
// - public channels, shared: a client calls dmaengine_get() once, then asks
//   dma_find_channel() for this CPU's channel of an operation type; the
//   core spreads the channels over the CPUs and rebalances whenever a
//   controller comes or goes;
// - private channels, exclusive: dma_request_channel() by capability mask
//   and filter, or dma_request_slave_channel() by the name a device's
//   firmware description gives ("tx", "rx"); the requester owns the channel
//   until dma_release_channel().
// A transfer is prepared on a channel (a descriptor), submitted (which gives
// it a cookie, an increasing number per channel) and started with
// dma_async_issue_pending(); completion is seen through the callback or by
// asking the channel for the cookie's status.
//
// The registry functions sleep (they take one mutex); dma_find_channel()
// and the per-channel operations may be called from any context the
// controller driver allows.
#pragma once

#include <tovix/atomic.h>
#include <tovix/bitops.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/kref.h>
#include <tovix/list.h>
#include <tovix/scatterlist.h>
#include <tovix/types.h>

struct page;
struct mempool_s;
struct kmem_cache;

extern "C" {

// A transfer's number on its channel: positive once submitted, a negative
// error number when submission failed, -EBUSY while not yet submitted.
typedef s32 dma_cookie_t;
constexpr dma_cookie_t DMA_MIN_COOKIE = 1;

static inline int dma_submit_error(dma_cookie_t cookie) { return cookie < 0 ? cookie : 0; }

enum dma_status {
    DMA_COMPLETE = 0,
    DMA_IN_PROGRESS = 1,
    DMA_PAUSED = 2,
    DMA_ERROR = 3,
};

// Capability bit numbers of a `dma_cap_mask_t`.
enum dma_transaction_type {
    DMA_MEMCPY = 0,
    DMA_XOR = 1,
    DMA_PQ = 2,
    DMA_XOR_VAL = 3,
    DMA_PQ_VAL = 4,
    DMA_INTERRUPT = 5,
    DMA_SG = 6,
    DMA_PRIVATE = 7,
    DMA_ASYNC_TX = 8,
    DMA_SLAVE = 9,
    DMA_CYCLIC = 10,
    DMA_INTERLEAVE = 11,
    DMA_TX_TYPE_END = 12,
};

enum dma_transfer_direction {
    DMA_MEM_TO_MEM = 0,
    DMA_MEM_TO_DEV = 1,
    DMA_DEV_TO_MEM = 2,
    DMA_DEV_TO_DEV = 3,
    DMA_TRANS_NONE = 4,
};

enum dma_ctrl_flags {
    DMA_PREP_INTERRUPT = 1,
    DMA_CTRL_ACK = 2,
    DMA_PREP_PQ_DISABLE_P = 4,
    DMA_PREP_PQ_DISABLE_Q = 8,
    DMA_PREP_CONTINUE = 16,
    DMA_PREP_FENCE = 32,
};

// Commands of `device_control`.
enum dma_ctrl_cmd {
    DMA_TERMINATE_ALL = 0, // drop every transfer of the channel, running or queued
    DMA_PAUSE = 1,
    DMA_RESUME = 2,
    DMA_SLAVE_CONFIG = 3, // arg: a struct dma_slave_config *
};

// Result bits of the validate operations.
enum sum_check_flags {
    SUM_CHECK_P_RESULT = 1,
    SUM_CHECK_Q_RESULT = 2,
};

typedef struct {
    DECLARE_BITMAP(bits, DMA_TX_TYPE_END);
} dma_cap_mask_t;

// Width of one access at the device end of a slave transfer, in bytes.
enum dma_slave_buswidth {
    DMA_SLAVE_BUSWIDTH_UNDEFINED = 0,
    DMA_SLAVE_BUSWIDTH_1_BYTE = 1,
    DMA_SLAVE_BUSWIDTH_2_BYTES = 2,
    DMA_SLAVE_BUSWIDTH_4_BYTES = 4,
    DMA_SLAVE_BUSWIDTH_8_BYTES = 8,
};

// The device end of a slave channel: where its register is, how wide and
// in what bursts it is accessed, and which request line paces it.
struct dma_slave_config {
    enum dma_transfer_direction direction;
    dma_addr_t src_addr;
    dma_addr_t dst_addr;
    enum dma_slave_buswidth src_addr_width;
    enum dma_slave_buswidth dst_addr_width;
    u32 src_maxburst;
    u32 dst_maxburst;
    bool device_fc;
    unsigned int slave_id;
};

// How precisely a controller reports what is left of a transfer.
enum dma_residue_granularity {
    DMA_RESIDUE_GRANULARITY_DESCRIPTOR = 0,
    DMA_RESIDUE_GRANULARITY_SEGMENT = 1,
    DMA_RESIDUE_GRANULARITY_BURST = 2,
};

struct dma_slave_caps {
    u32 src_addr_widths; // bit n: a width of n bytes
    u32 dstn_addr_widths;
    u32 directions; // bit n: enum dma_transfer_direction n
    bool cmd_pause;
    bool cmd_terminate;
    enum dma_residue_granularity residue_granularity;
};

// What a status query fills: the channel's last submitted and last
// completed cookies, and the bytes the asked transfer still has to move.
struct dma_tx_state {
    dma_cookie_t last;
    dma_cookie_t used;
    u32 residue;
};

struct dma_chan_percpu {
    unsigned long memcpy_count;
    unsigned long bytes_transferred;
};

struct dma_chan;

// The class device of a channel; outlives the channel while sysfs holds it.
struct dma_chan_dev {
    struct dma_chan *chan; // null once the channel is gone
    struct device device;
    int dev_id;
    atomic_t *idr_ref; // channel devices sharing the controller's identifier
};

struct dma_device;

struct dma_chan {
    struct dma_device *device;
    dma_cookie_t cookie;           // last submitted
    dma_cookie_t completed_cookie; // last completed
    int chan_id;
    struct dma_chan_dev *dev;
    struct list_head device_node;
    struct dma_chan_percpu *local; // per-CPU
    int client_count;
    int table_count;
    void *private_;
};

// Mapped buffers of one transfer, unmapped when the last reference goes:
// first `to_cnt` to-device entries, then `from_cnt` from-device ones, then
// `bidi_cnt` bidirectional ones, each `len` bytes.
struct dmaengine_unmap_data {
    u8 map_cnt;
    u8 to_cnt;
    u8 from_cnt;
    u8 bidi_cnt;
    struct device *dev;
    struct kref kref;
    size_t len;
    dma_addr_t addr[];
};

struct dmaengine_unmap_pool {
    struct kmem_cache *cache;
    const char *name;
    struct mempool_s *pool;
    size_t size;
};

typedef void (*dma_async_tx_callback)(void *dma_async_param);
typedef bool (*dma_filter_fn)(struct dma_chan *chan, void *filter_param);

struct dma_async_tx_descriptor {
    dma_cookie_t cookie;
    enum dma_ctrl_flags flags;
    dma_addr_t phys;
    struct dma_chan *chan;
    dma_cookie_t (*tx_submit)(struct dma_async_tx_descriptor *tx);
    dma_async_tx_callback callback;
    void *callback_param;
    struct dmaengine_unmap_data *unmap;
};

// One chunk of an interleaved transfer and the frame it repeats in.
struct data_chunk {
    size_t size;
    size_t icg; // gap after the chunk
};

struct dma_interleaved_template {
    dma_addr_t src_start;
    dma_addr_t dst_start;
    enum dma_transfer_direction dir;
    bool src_inc;
    bool dst_inc;
    bool src_sgl;
    bool dst_sgl;
    size_t numf;
    size_t frame_size;
    struct data_chunk sgl[];
};

struct dma_device {
    unsigned int chancnt;
    unsigned int privatecnt;
    struct list_head channels;
    struct list_head global_node;
    dma_cap_mask_t cap_mask;
    unsigned short max_xor;
    unsigned short max_pq;
    u8 copy_align;
    u8 xor_align;
    u8 pq_align;
    u8 fill_align;
    int dev_id;
    struct device *dev;

    int (*device_alloc_chan_resources)(struct dma_chan *chan);
    void (*device_free_chan_resources)(struct dma_chan *chan);
    struct dma_async_tx_descriptor *(*device_prep_dma_memcpy)(struct dma_chan *chan, dma_addr_t dest,
                                                              dma_addr_t src, size_t len, unsigned long flags);
    struct dma_async_tx_descriptor *(*device_prep_dma_xor)(struct dma_chan *chan, dma_addr_t dest,
                                                           dma_addr_t *src, unsigned int src_cnt, size_t len,
                                                           unsigned long flags);
    struct dma_async_tx_descriptor *(*device_prep_dma_xor_val)(struct dma_chan *chan, dma_addr_t *src,
                                                               unsigned int src_cnt, size_t len,
                                                               enum sum_check_flags *result, unsigned long flags);
    struct dma_async_tx_descriptor *(*device_prep_dma_pq)(struct dma_chan *chan, dma_addr_t *dst,
                                                          dma_addr_t *src, unsigned int src_cnt,
                                                          const unsigned char *scf, size_t len,
                                                          unsigned long flags);
    struct dma_async_tx_descriptor *(*device_prep_dma_pq_val)(struct dma_chan *chan, dma_addr_t *pq,
                                                              dma_addr_t *src, unsigned int src_cnt,
                                                              const unsigned char *scf, size_t len,
                                                              enum sum_check_flags *pqres, unsigned long flags);
    struct dma_async_tx_descriptor *(*device_prep_dma_interrupt)(struct dma_chan *chan, unsigned long flags);
    struct dma_async_tx_descriptor *(*device_prep_dma_sg)(struct dma_chan *chan, struct scatterlist *dst_sg,
                                                          unsigned int dst_nents, struct scatterlist *src_sg,
                                                          unsigned int src_nents, unsigned long flags);
    struct dma_async_tx_descriptor *(*device_prep_slave_sg)(struct dma_chan *chan, struct scatterlist *sgl,
                                                            unsigned int sg_len,
                                                            enum dma_transfer_direction direction,
                                                            unsigned long flags, void *context);
    struct dma_async_tx_descriptor *(*device_prep_dma_cyclic)(struct dma_chan *chan, dma_addr_t buf_addr,
                                                              size_t buf_len, size_t period_len,
                                                              enum dma_transfer_direction direction,
                                                              unsigned long flags, void *context);
    struct dma_async_tx_descriptor *(*device_prep_interleaved_dma)(struct dma_chan *chan,
                                                                   struct dma_interleaved_template *xt,
                                                                   unsigned long flags);
    int (*device_control)(struct dma_chan *chan, enum dma_ctrl_cmd cmd, unsigned long arg);
    enum dma_status (*device_tx_status)(struct dma_chan *chan, dma_cookie_t cookie,
                                        struct dma_tx_state *txstate);
    void (*device_issue_pending)(struct dma_chan *chan);
    int (*device_slave_caps)(struct dma_chan *chan, struct dma_slave_caps *caps);
};

// ---- Controllers

int dma_async_device_register(struct dma_device *device);
void dma_async_device_unregister(struct dma_device *device);

// ---- Public channels

void dmaengine_get(void);
void dmaengine_put(void);
struct dma_chan *dma_find_channel(enum dma_transaction_type tx_type);
struct dma_chan *net_dma_find_channel(void);
void dma_issue_pending_all(void);

// ---- Private channels

struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param);
struct dma_chan *dma_request_slave_channel(struct device *dev, const char *name);
struct dma_chan *dma_request_slave_channel_reason(struct device *dev, const char *name);
struct dma_chan *dma_get_slave_channel(struct dma_chan *chan);
struct dma_chan *dma_get_any_slave_channel(struct dma_device *device);
void dma_release_channel(struct dma_chan *chan);

// ---- Descriptors and waiting

void dma_async_tx_descriptor_init(struct dma_async_tx_descriptor *tx, struct dma_chan *chan);
void dma_run_dependencies(struct dma_async_tx_descriptor *tx);
enum dma_status dma_sync_wait(struct dma_chan *chan, dma_cookie_t cookie);
enum dma_status dma_wait_for_async_tx(struct dma_async_tx_descriptor *tx);

// ---- Unmap records

struct dmaengine_unmap_data *dmaengine_get_unmap_data(struct device *dev, int nr, gfp_t flags);
void dmaengine_unmap_put(struct dmaengine_unmap_data *unmap);

// ---- Copies: a cookie, or -ENOMEM

dma_cookie_t dma_async_memcpy_pg_to_pg(struct dma_chan *chan, struct page *dest_pg, unsigned int dest_off,
                                       struct page *src_pg, unsigned int src_off, size_t len);
dma_cookie_t dma_async_memcpy_buf_to_buf(struct dma_chan *chan, void *dest, void *src, size_t len);
dma_cookie_t dma_async_memcpy_buf_to_pg(struct dma_chan *chan, struct page *page, unsigned int offset,
                                        void *kdata, size_t len);

} // extern "C"

// ---- Capability masks

static inline void dma_cap_set(enum dma_transaction_type tx_type, dma_cap_mask_t *mask)
{
    __set_bit(tx_type, mask->bits);
}
static inline void dma_cap_clear(enum dma_transaction_type tx_type, dma_cap_mask_t *mask)
{
    __clear_bit(tx_type, mask->bits);
}
static inline void dma_cap_zero(dma_cap_mask_t *mask)
{
    for (auto &w : mask->bits)
        w = 0;
}
static inline bool dma_cap_ismember(enum dma_transaction_type tx_type, const dma_cap_mask_t *mask)
{
    return test_bit(tx_type, mask->bits);
}
static inline bool dma_has_cap(enum dma_transaction_type tx_type, const dma_cap_mask_t *mask)
{
    return dma_cap_ismember(tx_type, mask);
}

static inline struct dma_chan *dma_request_channel(const dma_cap_mask_t &mask, dma_filter_fn fn, void *param)
{
    return __dma_request_channel(&mask, fn, param);
}

// ---- Per-channel operations of a client

static inline int dmaengine_device_control(struct dma_chan *chan, enum dma_ctrl_cmd cmd, unsigned long arg)
{
    if (chan->device->device_control)
        return chan->device->device_control(chan, cmd, arg);
    return -ENOSYS;
}

static inline int dmaengine_slave_config(struct dma_chan *chan, struct dma_slave_config *config)
{
    return dmaengine_device_control(chan, DMA_SLAVE_CONFIG, reinterpret_cast<unsigned long>(config));
}

static inline int dmaengine_terminate_all(struct dma_chan *chan)
{
    return dmaengine_device_control(chan, DMA_TERMINATE_ALL, 0);
}

static inline int dmaengine_pause(struct dma_chan *chan) { return dmaengine_device_control(chan, DMA_PAUSE, 0); }

static inline int dmaengine_resume(struct dma_chan *chan) { return dmaengine_device_control(chan, DMA_RESUME, 0); }

static inline int dma_get_slave_caps(struct dma_chan *chan, struct dma_slave_caps *caps)
{
    if (!chan || !caps)
        return -EINVAL;
    // Only slave channels can describe their device end.
    if (!test_bit(DMA_SLAVE, chan->device->cap_mask.bits))
        return -ENXIO;
    if (chan->device->device_slave_caps)
        return chan->device->device_slave_caps(chan, caps);
    return -ENXIO;
}

static inline struct dma_async_tx_descriptor *dmaengine_prep_slave_sg(struct dma_chan *chan, struct scatterlist *sgl,
                                                                      unsigned int sg_len,
                                                                      enum dma_transfer_direction dir,
                                                                      unsigned long flags)
{
    if (!chan->device->device_prep_slave_sg)
        return nullptr;
    return chan->device->device_prep_slave_sg(chan, sgl, sg_len, dir, flags, nullptr);
}

// One contiguous buffer at bus address `buf`.
static inline struct dma_async_tx_descriptor *dmaengine_prep_slave_single(struct dma_chan *chan, dma_addr_t buf,
                                                                          size_t len,
                                                                          enum dma_transfer_direction dir,
                                                                          unsigned long flags)
{
    struct scatterlist sg;
    sg_init_table(&sg, 1);
    sg.dma_address = buf;
    sg.dma_length = static_cast<unsigned int>(len);
    return dmaengine_prep_slave_sg(chan, &sg, 1, dir, flags);
}

static inline struct dma_async_tx_descriptor *dmaengine_prep_dma_cyclic(struct dma_chan *chan, dma_addr_t buf_addr,
                                                                        size_t buf_len, size_t period_len,
                                                                        enum dma_transfer_direction dir,
                                                                        unsigned long flags)
{
    if (!chan->device->device_prep_dma_cyclic)
        return nullptr;
    return chan->device->device_prep_dma_cyclic(chan, buf_addr, buf_len, period_len, dir, flags, nullptr);
}

static inline dma_cookie_t dmaengine_submit(struct dma_async_tx_descriptor *desc) { return desc->tx_submit(desc); }

static inline void dma_async_issue_pending(struct dma_chan *chan) { chan->device->device_issue_pending(chan); }

static inline enum dma_status dmaengine_tx_status(struct dma_chan *chan, dma_cookie_t cookie,
                                                  struct dma_tx_state *state)
{
    return chan->device->device_tx_status(chan, cookie, state);
}

// Where `cookie` stands between the last completed and the last submitted
// cookie, wrap-around included.
static inline enum dma_status dma_async_is_complete(dma_cookie_t cookie, dma_cookie_t last_complete,
                                                    dma_cookie_t last_used)
{
    if (last_complete <= last_used) {
        if (cookie <= last_complete || cookie > last_used)
            return DMA_COMPLETE;
    } else if (cookie <= last_complete && cookie > last_used) {
        return DMA_COMPLETE;
    }
    return DMA_IN_PROGRESS;
}

static inline enum dma_status dma_async_is_tx_complete(struct dma_chan *chan, dma_cookie_t cookie,
                                                       dma_cookie_t *last, dma_cookie_t *used)
{
    struct dma_tx_state state;
    enum dma_status status = chan->device->device_tx_status(chan, cookie, &state);
    if (last)
        *last = state.last;
    if (used)
        *used = state.used;
    return status;
}

static inline void dma_set_tx_state(struct dma_tx_state *st, dma_cookie_t last, dma_cookie_t used, u32 residue)
{
    if (st) {
        st->last = last;
        st->used = used;
        st->residue = residue;
    }
}

// ---- Descriptor acknowledgement and unmap records

static inline void async_tx_ack(struct dma_async_tx_descriptor *tx)
{
    tx->flags = static_cast<enum dma_ctrl_flags>(tx->flags | DMA_CTRL_ACK);
}
static inline void async_tx_clear_ack(struct dma_async_tx_descriptor *tx)
{
    tx->flags = static_cast<enum dma_ctrl_flags>(tx->flags & ~DMA_CTRL_ACK);
}
static inline bool async_tx_test_ack(struct dma_async_tx_descriptor *tx) { return tx->flags & DMA_CTRL_ACK; }

// The descriptor holds its own reference to the record.
static inline void dma_set_unmap(struct dma_async_tx_descriptor *tx, struct dmaengine_unmap_data *unmap)
{
    kref_get(&unmap->kref);
    tx->unmap = unmap;
}

// A controller calls this when the transfer is done with its buffers.
static inline void dma_descriptor_unmap(struct dma_async_tx_descriptor *tx)
{
    if (tx->unmap) {
        dmaengine_unmap_put(tx->unmap);
        tx->unmap = nullptr;
    }
}

// Controllers whose copies need aligned addresses and lengths.
static inline bool is_dma_copy_aligned(struct dma_device *dev, size_t off1, size_t off2, size_t len)
{
    size_t mask = dev->copy_align ? (size_t(1) << dev->copy_align) - 1 : 0;
    return !((off1 | off2 | len) & mask);
}

static inline const char *dma_chan_name(struct dma_chan *chan) { return dev_name(&chan->dev->device); }
