// Packet-filter programs inside the kernel: the classic program's checker,
// its conversion into the internal register-machine form and the
// interpreter that runs that form (there is no native compiler).  Seccomp
// uses all three on its system-call record; socket filters and the kernel's
// own programs (the PTP classifier) run them on socket buffers.
//
// Attaching, detaching and reading back a socket's filter take the owner
// lock; the receive path runs the filter under RCU only, reading
// `sk_filter` once.  A replaced filter is freed after a grace period.
#pragma once

#include <tovix/atomic.h>
#include <tovix/rcupdate.h>
#include <tovix/types.h>
#include <uapi/tovix/filter.h>

// Internal instruction classes and operations beyond the classic ones.
#define BPF_ALU64 0x07 // 64-bit arithmetic
#define BPF_DW 0x18    // double word
#define BPF_XADD 0xc0  // atomic add (store class)
#define BPF_MOV 0xb0
#define BPF_ARSH 0xc0
#define BPF_END 0xd0 // byte order: BPF_TO_LE keeps, BPF_TO_BE swaps
#define BPF_TO_LE 0x00
#define BPF_TO_BE 0x08
#define BPF_JNE 0x50
#define BPF_JSGT 0x60
#define BPF_JSGE 0x70
#define BPF_CALL 0x80
#define BPF_EXIT 0x90

// Internal registers: R0 is the classic A and the result, R1 the context
// on entry, R6 keeps the context, R7 is the classic X, R8 the converter's
// scratch, R10 the read-only frame pointer above a 512-byte stack.
enum {
    BPF_REG_0,
    BPF_REG_1,
    BPF_REG_2,
    BPF_REG_3,
    BPF_REG_4,
    BPF_REG_5,
    BPF_REG_6,
    BPF_REG_7,
    BPF_REG_8,
    BPF_REG_9,
    BPF_REG_10,
    MAX_BPF_REG,
};
#define BPF_REG_A BPF_REG_0
#define BPF_REG_X BPF_REG_7
#define BPF_REG_TMP BPF_REG_8
#define BPF_REG_CTX BPF_REG_6
#define BPF_REG_FP BPF_REG_10
#define MAX_BPF_STACK 512

struct sock_filter_int {
    u8 code;
    u8 dst_reg : 4;
    u8 src_reg : 4;
    s16 off;
    s32 imm;
};
static_assert(sizeof(struct sock_filter_int) == 8);

// The user's classic program kept for reading back.
struct sock_fprog_kern {
    u16 len;
    struct sock_filter *filter;
};

struct sk_filter {
    atomic_t refcnt;
    u32 jited : 1; // always 0: no native compiler
    u32 len : 31;  // instructions of the current form
    struct sock_fprog_kern *orig_prog;
    struct rcu_head rcu;
    unsigned int (*bpf_func)(const void *ctx, const struct sock_filter_int *insn);
    union {
        struct sock_filter insns[0];
        struct sock_filter_int insnsi[0];
    };
};

// Bytes of a record holding `proglen` instructions of either form.
static inline unsigned int sk_filter_size(unsigned int proglen)
{
    unsigned int size = __builtin_offsetof(struct sk_filter, insns) + proglen * 8;
    return size > sizeof(struct sk_filter) ? size : sizeof(struct sk_filter);
}

#define SK_RUN_FILTER(filter, ctx) (*(filter)->bpf_func)(ctx, (filter)->insnsi)

extern "C" {
int sk_chk_filter(const struct sock_filter *filter, unsigned int flen);
int sk_convert_filter(const struct sock_filter *prog, int len, struct sock_filter_int *new_prog, int *new_len);
unsigned int __sk_run_filter(const void *ctx, const struct sock_filter_int *insn);
void sk_filter_select_runtime(struct sk_filter *fp);
// Frees a record nobody can be running any more (seccomp's chain).
void sk_filter_free(struct sk_filter *fp);
// Drops a reference; the last frees the record after a grace period.
void sk_filter_release(struct sk_filter *fp);
// Helpers a converted program calls are addressed relative to this one.
u64 __bpf_call_base(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);

// The helpers behind the ancillary loads a converted program calls, each
// with R1 = the packet, R2 = A and R3 = X.
u64 __skb_get_nlattr(u64 ctx, u64 a, u64 x, u64 r4, u64 r5);
u64 __skb_get_nlattr_nest(u64 ctx, u64 a, u64 x, u64 r4, u64 r5);
u64 __skb_get_pay_offset(u64 ctx, u64 a, u64 x, u64 r4, u64 r5);
u64 __get_raw_cpu_id(u64 ctx, u64 a, u64 x, u64 r4, u64 r5);
u64 __get_random_u32(u64 ctx, u64 a, u64 x, u64 r4, u64 r5);

// `size` bytes at a negative (header-relative) offset: SKF_NET_OFF and up
// from the network header, SKF_LL_OFF and up from the link-layer header;
// none unless they lie between the buffer's head and its tail.
const void *bpf_internal_load_pointer_neg_helper(const void *ctx, int k, unsigned int size);
}

// ---- The packet a socket filter runs on
//
// The converter turns metadata loads into plain loads from the context
// record at the offsets of `bpf_packet_layout`; the interpreter and the
// helpers reach the packet's bytes through the functions below.  The owner
// of the packet record supplies both: the kernel's socket buffers
// (net/core/filter.cpp), and a record of their own in the host tests.
struct bpf_packet_layout {
    s16 len;           // u32: bytes in the packet, paged ones included
    s16 protocol;      // be16: link-layer protocol
    s16 pkt_type;      // the byte whose low 3 bits are the packet type; -1 unknown
    s16 dev;           // pointer: the receiving device, or none
    s16 dev_ifindex;   // int in the device
    s16 dev_type;      // u16 in the device: its hardware type
    s16 mark;          // u32
    s16 queue_mapping; // u16
    s16 hash;          // u32: the flow hash
    s16 vlan_tci;      // u16: the VLAN tag control field, bit 12 = present
};

// The linear bytes and where the headers start.
struct bpf_packet_view {
    const u8 *head;    // first byte of the buffer
    const u8 *data;    // packet offset 0
    const u8 *tail;    // end of the linear bytes
    const u8 *network; // network header
    const u8 *mac;     // link-layer header
    u32 len;           // bytes in the packet, paged ones included
};

extern "C" {
void bpf_get_packet_layout(struct bpf_packet_layout *layout);
void bpf_get_packet_view(const void *ctx, struct bpf_packet_view *view);
// `size` bytes at `offset` (not negative): in place when linear, else
// copied into buf; none when they run past the packet's end.
const void *bpf_packet_pointer(const void *ctx, int offset, unsigned int size, void *buf);
// Offset of the transport payload by the flow dissector; 0 when unknown.
u32 bpf_packet_pay_offset(const void *ctx);
}

// ---- Socket filters
struct sock;
struct sk_buff;

extern "C" {
// Takes a reference for sk and charges the record to its option memory
// (a listener's filter shared by a clone).
void sk_filter_charge(struct sock *sk, struct sk_filter *fp);
// Returns the charge and drops sk's reference.
void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp);
// A program made inside the kernel, with no socket and no kept copy.
int sk_unattached_filter_create(struct sk_filter **pfp, struct sock_fprog_kern *fprog);
void sk_unattached_filter_destroy(struct sk_filter *fp);
}
