// Classic packet-filter programs: the checker, the conversion into the
// internal form, and the interpreter of that form.  Portable: the host
// tests run the same code.
//
// Packet loads and the ancillary loads reach the packet only through the
// packet side of <tovix/filter.h> (field offsets for the converter, byte
// access for the interpreter and the helpers): the kernel's socket buffers
// supply it, the host tests a record of their own.  Seccomp's rewrite
// removes packet loads before conversion, so its programs never reach it.
#include <tovix/atomic64.h>
#include <tovix/errno.h>
#include <tovix/filter.h>
#include <tovix/nlattr.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/random.h>
#include <tovix/ratelimit.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

// The classic codes the checker accepts.
constexpr bool accepted_code(u16 code)
{
    switch (code) {
    case BPF_LD | BPF_IMM:
    case BPF_LD | BPF_W | BPF_ABS:
    case BPF_LD | BPF_H | BPF_ABS:
    case BPF_LD | BPF_B | BPF_ABS:
    case BPF_LD | BPF_W | BPF_IND:
    case BPF_LD | BPF_H | BPF_IND:
    case BPF_LD | BPF_B | BPF_IND:
    case BPF_LD | BPF_MEM:
    case BPF_LD | BPF_W | BPF_LEN:
    case BPF_LDX | BPF_IMM:
    case BPF_LDX | BPF_MEM:
    case BPF_LDX | BPF_W | BPF_LEN:
    case BPF_LDX | BPF_B | BPF_MSH:
    case BPF_ST:
    case BPF_STX:
    case BPF_ALU | BPF_NEG:
    case BPF_JMP | BPF_JA:
    case BPF_RET | BPF_K:
    case BPF_RET | BPF_A:
    case BPF_MISC | BPF_TAX:
    case BPF_MISC | BPF_TXA:
        return true;
    default:
        break;
    }
    u16 op = BPF_OP(code);
    if (BPF_CLASS(code) == BPF_ALU && (code & ~(0xf0 | BPF_X)) == BPF_ALU)
        return op <= BPF_RSH || op == BPF_MOD || op == BPF_XOR;
    if (BPF_CLASS(code) == BPF_JMP && (code & ~(0xf0 | BPF_X)) == BPF_JMP)
        return op == BPF_JEQ || op == BPF_JGT || op == BPF_JGE || op == BPF_JSET;
    return false;
}

constexpr bool is_conditional_jump(u16 code)
{
    return BPF_CLASS(code) == BPF_JMP && BPF_OP(code) != BPF_JA;
}

constexpr bool is_abs_load(u16 code)
{
    return code == (BPF_LD | BPF_W | BPF_ABS) || code == (BPF_LD | BPF_H | BPF_ABS) ||
           code == (BPF_LD | BPF_B | BPF_ABS);
}

// Every M[] word a load reads is written on every path that reaches it.
int check_memory_init(const sock_filter *filter, unsigned int flen)
{
    u16 *masks = static_cast<u16 *>(kmalloc(flen * sizeof(u16), GFP_KERNEL_CTX));
    if (!masks)
        return -ENOMEM;
    memset(masks, 0xff, flen * sizeof(u16));
    int ret = 0;
    u16 valid = 0;
    for (unsigned int pc = 0; pc < flen; pc++) {
        const sock_filter &f = filter[pc];
        valid &= masks[pc];
        switch (f.code) {
        case BPF_ST:
        case BPF_STX:
            valid |= (u16)(1u << f.k);
            break;
        case BPF_LD | BPF_MEM:
        case BPF_LDX | BPF_MEM:
            if (!(valid & (1u << f.k))) {
                ret = -EINVAL;
                goto out;
            }
            break;
        case BPF_JMP | BPF_JA:
            masks[pc + 1 + f.k] &= valid;
            valid = 0xffff;
            break;
        default:
            if (is_conditional_jump(f.code)) {
                masks[pc + 1 + f.jt] &= valid;
                masks[pc + 1 + f.jf] &= valid;
                valid = 0xffff;
            }
            break;
        }
    }
out:
    kfree(masks);
    return ret;
}

// Emits internal instructions, or only counts them when there is no
// buffer.
struct emitter {
    sock_filter_int *buf;
    int pos = 0;

    void put(u8 code, int dst, int src, s16 off, s32 imm)
    {
        if (buf) {
            sock_filter_int &i = buf[pos];
            i.code = code;
            i.dst_reg = (u8)dst;
            i.src_reg = (u8)src;
            i.off = off;
            i.imm = imm;
        }
        pos++;
    }
};

// Scratch word k of the classic program lies in the stack's top 64 bytes.
constexpr s16 mem_off(u32 k) { return (s16)((int)k * 4 - BPF_MEMWORDS * 4); }

// A pointer-sized load of the internal form.
constexpr u8 BPF_PTR_SIZE = sizeof(void *) == 8 ? BPF_DW : BPF_W;

// A helper's CALL operand: its distance from the base function.
s32 call_imm(u64 (*fn)(u64, u64, u64, u64, u64))
{
    return (s32)((intptr_t)reinterpret_cast<uintptr_t>(fn) - (intptr_t)reinterpret_cast<uintptr_t>(&__bpf_call_base));
}

void warn_pkt_type_unknown(const char *fn)
{
    static bool warned;
    if (!__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
        pr_err("Please fix %s, as pkt_type couldn't be found!\n", fn);
}

// An absolute load at k >= SKF_AD_OFF reads packet metadata.  False leaves
// it to the caller as a packet load (which fails when run).
bool convert_ancillary(emitter &e, const sock_filter &fp, const bpf_packet_layout &l)
{
    auto helper = [&e](u64 (*fn)(u64, u64, u64, u64, u64)) {
        e.put(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_1, BPF_REG_CTX, 0, 0);
        e.put(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_2, BPF_REG_A, 0, 0);
        e.put(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_3, BPF_REG_X, 0, 0);
        e.put(BPF_JMP | BPF_CALL, 0, 0, 0, call_imm(fn));
    };
    auto load = [&e](u8 size, int dst, int src, s16 off) { e.put(BPF_LDX | BPF_MEM | size, dst, src, off, 0); };

    switch ((s32)(fp.k - (u32)SKF_AD_OFF)) {
    case SKF_AD_PROTOCOL:
        load(BPF_H, BPF_REG_A, BPF_REG_CTX, l.protocol);
        e.put(BPF_ALU | BPF_END | BPF_TO_BE, BPF_REG_A, 0, 0, 16);
        return true;
    case SKF_AD_PKTTYPE:
        if (l.pkt_type < 0) {
            warn_pkt_type_unknown(__func__);
            return false;
        }
        load(BPF_B, BPF_REG_A, BPF_REG_CTX, l.pkt_type);
        e.put(BPF_ALU | BPF_AND | BPF_K, BPF_REG_A, 0, 0, 7);
        return true;
    case SKF_AD_IFINDEX:
    case SKF_AD_HATYPE:
        // No device: the program ends with the A it has.
        load(BPF_PTR_SIZE, BPF_REG_TMP, BPF_REG_CTX, l.dev);
        e.put(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_TMP, 0, 1, 0);
        e.put(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
        if ((s32)(fp.k - (u32)SKF_AD_OFF) == SKF_AD_IFINDEX)
            load(BPF_W, BPF_REG_A, BPF_REG_TMP, l.dev_ifindex);
        else
            load(BPF_H, BPF_REG_A, BPF_REG_TMP, l.dev_type);
        return true;
    case SKF_AD_MARK:
        load(BPF_W, BPF_REG_A, BPF_REG_CTX, l.mark);
        return true;
    case SKF_AD_QUEUE:
        load(BPF_H, BPF_REG_A, BPF_REG_CTX, l.queue_mapping);
        return true;
    case SKF_AD_RXHASH:
        load(BPF_W, BPF_REG_A, BPF_REG_CTX, l.hash);
        return true;
    case SKF_AD_VLAN_TAG:
        load(BPF_H, BPF_REG_A, BPF_REG_CTX, l.vlan_tci);
        e.put(BPF_ALU | BPF_AND | BPF_K, BPF_REG_A, 0, 0, ~0x1000);
        return true;
    case SKF_AD_VLAN_TAG_PRESENT:
        load(BPF_H, BPF_REG_A, BPF_REG_CTX, l.vlan_tci);
        e.put(BPF_ALU | BPF_RSH | BPF_K, BPF_REG_A, 0, 0, 12);
        e.put(BPF_ALU | BPF_AND | BPF_K, BPF_REG_A, 0, 0, 1);
        return true;
    case SKF_AD_ALU_XOR_X:
        e.put(BPF_ALU | BPF_XOR | BPF_X, BPF_REG_A, BPF_REG_X, 0, 0);
        return true;
    case SKF_AD_NLATTR:
        helper(__skb_get_nlattr);
        return true;
    case SKF_AD_NLATTR_NEST:
        helper(__skb_get_nlattr_nest);
        return true;
    case SKF_AD_CPU:
        helper(__get_raw_cpu_id);
        return true;
    case SKF_AD_PAY_OFFSET:
        helper(__skb_get_pay_offset);
        return true;
    case SKF_AD_RANDOM:
        helper(__get_random_u32);
        return true;
    default:
        return false;
    }
}

// Where a packet load reads: the packet's own bytes for offsets from 0,
// the headers below.
inline const void *load_pointer(const void *ctx, int k, unsigned int size, void *buf)
{
    if (k >= 0)
        return bpf_packet_pointer(ctx, k, size, buf);
    return bpf_internal_load_pointer_neg_helper(ctx, k, size);
}

} // namespace

extern "C" {

int sk_chk_filter(const struct sock_filter *filter, unsigned int flen)
{
    if (flen == 0 || flen > BPF_MAXINSNS)
        return -EINVAL;

    for (unsigned int pc = 0; pc < flen; pc++) {
        const sock_filter &f = filter[pc];
        if (!accepted_code(f.code))
            return -EINVAL;
        switch (f.code) {
        case BPF_ALU | BPF_DIV | BPF_K:
        case BPF_ALU | BPF_MOD | BPF_K:
            if (f.k == 0)
                return -EINVAL;
            break;
        case BPF_LD | BPF_MEM:
        case BPF_LDX | BPF_MEM:
        case BPF_ST:
        case BPF_STX:
            if (f.k >= BPF_MEMWORDS)
                return -EINVAL;
            break;
        case BPF_JMP | BPF_JA:
            // Forward only, and inside the program.
            if (f.k >= flen - pc - 1)
                return -EINVAL;
            break;
        default:
            if (is_conditional_jump(f.code)) {
                if (pc + 1 + f.jt >= flen || pc + 1 + f.jf >= flen)
                    return -EINVAL;
            } else if (is_abs_load(f.code) && f.k >= (u32)SKF_AD_OFF) {
                u32 ad = f.k - (u32)SKF_AD_OFF;
                if (ad >= SKF_AD_MAX || ad % 4)
                    return -EINVAL;
            }
            break;
        }
    }

    u16 last = filter[flen - 1].code;
    if (last != (BPF_RET | BPF_K) && last != (BPF_RET | BPF_A))
        return -EINVAL;
    return check_memory_init(filter, flen);
}

int sk_convert_filter(const struct sock_filter *prog, int len, struct sock_filter_int *new_prog, int *new_len)
{
    if (len <= 0 || len > BPF_MAXINSNS)
        return -EINVAL;

    int *addrs = nullptr;
    if (new_prog) {
        addrs = static_cast<int *>(kzalloc((size_t)len * sizeof(int), GFP_KERNEL_CTX));
        if (!addrs)
            return -ENOMEM;
    }

    bpf_packet_layout layout;
    bpf_get_packet_layout(&layout);

    // Jumps need the positions of later instructions: with a buffer the
    // first pass records them and the next writes the offsets, until the
    // length no longer changes.
    int ret = 0;
    int prev_len = -1;
    for (int pass = 1;; pass++) {
        emitter e{new_prog};
        e.put(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_CTX, BPF_REG_1, 0, 0);

        // Offset of a jump emitted next, to classic instruction `target`.
        auto jump_off = [&](int target, int after) -> int {
            return addrs ? addrs[target] - after : 0;
        };

        for (int i = 0; i < len; i++) {
            const sock_filter &fp = prog[i];
            if (addrs)
                addrs[i] = e.pos;

            switch (fp.code) {
            case BPF_LD | BPF_IMM:
            case BPF_LDX | BPF_IMM:
                e.put(BPF_ALU | BPF_MOV | BPF_K, BPF_CLASS(fp.code) == BPF_LD ? BPF_REG_A : BPF_REG_X, 0, 0,
                      (s32)fp.k);
                break;

            case BPF_JMP | BPF_JA: {
                int target = i + 1 + (int)fp.k;
                if (fp.k >= (u32)len || target >= len) {
                    ret = -EINVAL;
                    goto out;
                }
                e.put(BPF_JMP | BPF_JA, 0, 0, (s16)jump_off(target, e.pos + 1), 0);
                break;
            }

            case BPF_RET | BPF_K:
                e.put(BPF_ALU | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, (s32)fp.k);
                e.put(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
                break;
            case BPF_RET | BPF_A:
                e.put(BPF_ALU | BPF_MOV | BPF_X, BPF_REG_0, BPF_REG_A, 0, 0);
                e.put(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
                break;

            case BPF_ST:
            case BPF_STX:
                e.put(BPF_STX | BPF_MEM | BPF_W, BPF_REG_FP, fp.code == BPF_ST ? BPF_REG_A : BPF_REG_X,
                      mem_off(fp.k), 0);
                break;
            case BPF_LD | BPF_MEM:
            case BPF_LDX | BPF_MEM:
                e.put(BPF_LDX | BPF_MEM | BPF_W, BPF_CLASS(fp.code) == BPF_LD ? BPF_REG_A : BPF_REG_X,
                      BPF_REG_FP, mem_off(fp.k), 0);
                break;

            case BPF_MISC | BPF_TAX:
                e.put(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_X, BPF_REG_A, 0, 0);
                break;
            case BPF_MISC | BPF_TXA:
                e.put(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_A, BPF_REG_X, 0, 0);
                break;

            // Seccomp's word load from its system-call record.
            case BPF_LDX | BPF_W | BPF_ABS:
                e.put(BPF_LDX | BPF_MEM | BPF_W, BPF_REG_A, BPF_REG_CTX, (s16)fp.k, 0);
                break;

            case BPF_LD | BPF_W | BPF_ABS:
            case BPF_LD | BPF_H | BPF_ABS:
            case BPF_LD | BPF_B | BPF_ABS:
                if (fp.k >= (u32)SKF_AD_OFF && convert_ancillary(e, fp, layout))
                    break;
                [[fallthrough]];
            case BPF_LD | BPF_W | BPF_IND:
            case BPF_LD | BPF_H | BPF_IND:
            case BPF_LD | BPF_B | BPF_IND:
                // Packet loads keep their code: A is R0 and X, the index, R7.
                e.put((u8)fp.code, BPF_REG_A, BPF_REG_X, 0, (s32)fp.k);
                break;

            case BPF_LD | BPF_W | BPF_LEN:
            case BPF_LDX | BPF_W | BPF_LEN:
                e.put(BPF_LDX | BPF_MEM | BPF_W, BPF_CLASS(fp.code) == BPF_LD ? BPF_REG_A : BPF_REG_X, BPF_REG_CTX,
                      layout.len, 0);
                break;

            // X = 4 * (P[k] & 0xf), the IPv4 header length, with A kept.
            case BPF_LDX | BPF_B | BPF_MSH:
                e.put(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_TMP, BPF_REG_A, 0, 0);
                e.put(BPF_LD | BPF_ABS | BPF_B, BPF_REG_A, BPF_REG_X, 0, (s32)fp.k);
                e.put(BPF_ALU | BPF_AND | BPF_K, BPF_REG_A, 0, 0, 0xf);
                e.put(BPF_ALU | BPF_LSH | BPF_K, BPF_REG_A, 0, 0, 2);
                e.put(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_X, BPF_REG_A, 0, 0);
                e.put(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_A, BPF_REG_TMP, 0, 0);
                break;

            default:
                if (BPF_CLASS(fp.code) == BPF_ALU && accepted_code(fp.code)) {
                    e.put((u8)fp.code, BPF_REG_A, BPF_REG_X, 0, (s32)fp.k);
                    break;
                }
                if (is_conditional_jump(fp.code) && accepted_code(fp.code)) {
                    int t = i + 1 + fp.jt, f = i + 1 + fp.jf;
                    if (t >= len || f >= len) {
                        ret = -EINVAL;
                        goto out;
                    }
                    u8 op = (u8)BPF_OP(fp.code);
                    int src = BPF_REG_X;
                    u8 srcbit = (u8)BPF_SRC(fp.code);
                    // The interpreter sign-extends a jump's immediate:
                    // a constant with its top bit set goes through the
                    // scratch register, zero-extended.
                    if (srcbit == BPF_K && (s32)fp.k < 0) {
                        e.put(BPF_ALU | BPF_MOV | BPF_K, BPF_REG_TMP, 0, 0, (s32)fp.k);
                        src = BPF_REG_TMP;
                        srcbit = BPF_X;
                    }
                    if (fp.jf == 0) {
                        e.put(BPF_JMP | op | srcbit, BPF_REG_A, src, (s16)jump_off(t, e.pos + 1), (s32)fp.k);
                    } else if (fp.jt == 0 && op == BPF_JEQ) {
                        e.put(BPF_JMP | BPF_JNE | srcbit, BPF_REG_A, src, (s16)jump_off(f, e.pos + 1),
                              (s32)fp.k);
                    } else {
                        e.put(BPF_JMP | op | srcbit, BPF_REG_A, src, (s16)jump_off(t, e.pos + 1), (s32)fp.k);
                        e.put(BPF_JMP | BPF_JA, 0, 0, (s16)jump_off(f, e.pos + 1), 0);
                    }
                    break;
                }
                ret = -EINVAL;
                goto out;
            }
        }

        if (!new_prog) {
            *new_len = e.pos;
            return 0;
        }
        if (e.pos == prev_len)
            break;
        if (pass >= 3) {
            ret = -EINVAL;
            goto out;
        }
        // The first pass wrote offsets from a half-filled position table.
        prev_len = e.pos;
    }
    // The caller sized the buffer from the counting run; both agree by
    // construction, and a difference would be a converter fault.
    if (prev_len != *new_len)
        ret = -EINVAL;
out:
    kfree(addrs);
    return ret;
}

u64 __bpf_call_base(u64, u64, u64, u64, u64) { return 0; }

const void *bpf_internal_load_pointer_neg_helper(const void *ctx, int k, unsigned int size)
{
    bpf_packet_view v;
    bpf_get_packet_view(ctx, &v);
    // Compared as addresses: an offset far past either header must fail,
    // not wrap.
    uintptr_t p;
    if (k >= SKF_NET_OFF)
        p = (uintptr_t)v.network + (uintptr_t)(k - SKF_NET_OFF);
    else if (k >= SKF_LL_OFF)
        p = (uintptr_t)v.mac + (uintptr_t)(k - SKF_LL_OFF);
    else
        return nullptr;
    if (p >= (uintptr_t)v.head && p + size >= p && p + size <= (uintptr_t)v.tail)
        return (const void *)p;
    return nullptr;
}

// The attribute searches need the whole packet in the linear bytes.
static bool linear_attrs(const void *ctx, u64 a, bpf_packet_view *v)
{
    bpf_get_packet_view(ctx, v);
    if ((u32)(v->tail - v->data) != v->len)
        return false;
    return v->len >= sizeof(struct nlattr) && a <= v->len - sizeof(struct nlattr);
}

u64 __skb_get_nlattr(u64 ctx, u64 a, u64 x, u64, u64)
{
    bpf_packet_view v;
    if (!linear_attrs((const void *)(uintptr_t)ctx, a, &v))
        return 0;
    const struct nlattr *nla = nla_find((const struct nlattr *)(v.data + a), (int)(v.len - a), (int)x);
    return nla ? (u64)((const u8 *)nla - v.data) : 0;
}

u64 __skb_get_nlattr_nest(u64 ctx, u64 a, u64 x, u64, u64)
{
    bpf_packet_view v;
    if (!linear_attrs((const void *)(uintptr_t)ctx, a, &v))
        return 0;
    const struct nlattr *outer = (const struct nlattr *)(v.data + a);
    if (outer->nla_len > v.len - a)
        return 0;
    const struct nlattr *nla = nla_find_nested(outer, (int)x);
    return nla ? (u64)((const u8 *)nla - v.data) : 0;
}

u64 __skb_get_pay_offset(u64 ctx, u64, u64, u64, u64) { return bpf_packet_pay_offset((const void *)(uintptr_t)ctx); }

u64 __get_raw_cpu_id(u64, u64, u64, u64, u64) { return (u64)(u32)raw_smp_processor_id(); }

u64 __get_random_u32(u64, u64, u64, u64, u64) { return prandom_u32(); }

unsigned int __sk_run_filter(const void *ctx, const struct sock_filter_int *insn)
{
    u64 stack[MAX_BPF_STACK / sizeof(u64)];
    u64 regs[MAX_BPF_REG];
    regs[BPF_REG_FP] = (u64)(uintptr_t)&stack[MAX_BPF_STACK / sizeof(u64)];
    regs[BPF_REG_1] = (u64)(uintptr_t)ctx;
    regs[BPF_REG_A] = 0;
    regs[BPF_REG_X] = 0;

#define DST regs[insn->dst_reg]
#define SRC regs[insn->src_reg]
#define IMM ((s64)insn->imm)
#define PTR(base) ((uintptr_t)(base) + insn->off)
    for (;; insn++) {
        switch (insn->code) {
#define ALU_OP(op, name)                                           \
    case BPF_ALU64 | name | BPF_X:                                 \
        DST = DST op SRC;                                          \
        break;                                                     \
    case BPF_ALU64 | name | BPF_K:                                 \
        DST = DST op (u64)IMM;                                     \
        break;                                                     \
    case BPF_ALU | name | BPF_X:                                   \
        DST = (u32)DST op (u32)SRC;                                \
        break;                                                     \
    case BPF_ALU | name | BPF_K:                                   \
        DST = (u32)DST op (u32)insn->imm;                          \
        break;
            ALU_OP(+, BPF_ADD)
            ALU_OP(-, BPF_SUB)
            ALU_OP(*, BPF_MUL)
            ALU_OP(|, BPF_OR)
            ALU_OP(&, BPF_AND)
            ALU_OP(^, BPF_XOR)
#undef ALU_OP

        case BPF_ALU64 | BPF_LSH | BPF_X:
            DST <<= (SRC & 63);
            break;
        case BPF_ALU64 | BPF_LSH | BPF_K:
            DST <<= (insn->imm & 63);
            break;
        case BPF_ALU | BPF_LSH | BPF_X:
            DST = (u32)((u32)DST << (SRC & 31));
            break;
        case BPF_ALU | BPF_LSH | BPF_K:
            DST = (u32)((u32)DST << (insn->imm & 31));
            break;
        case BPF_ALU64 | BPF_RSH | BPF_X:
            DST >>= (SRC & 63);
            break;
        case BPF_ALU64 | BPF_RSH | BPF_K:
            DST >>= (insn->imm & 63);
            break;
        case BPF_ALU | BPF_RSH | BPF_X:
            DST = (u32)DST >> (SRC & 31);
            break;
        case BPF_ALU | BPF_RSH | BPF_K:
            DST = (u32)DST >> (insn->imm & 31);
            break;
        case BPF_ALU64 | BPF_ARSH | BPF_X:
            DST = (u64)((s64)DST >> (SRC & 63));
            break;
        case BPF_ALU64 | BPF_ARSH | BPF_K:
            DST = (u64)((s64)DST >> (insn->imm & 63));
            break;
        case BPF_ALU64 | BPF_NEG:
            DST = (u64)-(s64)DST;
            break;
        case BPF_ALU | BPF_NEG:
            DST = (u32)-(s32)DST;
            break;
        case BPF_ALU64 | BPF_MOV | BPF_X:
            DST = SRC;
            break;
        case BPF_ALU64 | BPF_MOV | BPF_K:
            DST = (u64)IMM;
            break;
        case BPF_ALU | BPF_MOV | BPF_X:
            DST = (u32)SRC;
            break;
        case BPF_ALU | BPF_MOV | BPF_K:
            DST = (u32)insn->imm;
            break;

        // Unsigned, by the divisor's low 32 bits; a zero divisor ends the
        // program with 0 (so does an upper-half-only one: no fault).
        case BPF_ALU64 | BPF_DIV | BPF_X:
        case BPF_ALU64 | BPF_MOD | BPF_X:
        case BPF_ALU | BPF_DIV | BPF_X:
        case BPF_ALU | BPF_MOD | BPF_X:
        case BPF_ALU64 | BPF_DIV | BPF_K:
        case BPF_ALU64 | BPF_MOD | BPF_K:
        case BPF_ALU | BPF_DIV | BPF_K:
        case BPF_ALU | BPF_MOD | BPF_K: {
            u64 full = BPF_SRC(insn->code) == BPF_X ? SRC : (u64)(u32)insn->imm;
            u32 divisor = (u32)full;
            if (full == 0 || divisor == 0)
                return 0;
            bool mod = BPF_OP(insn->code) == BPF_MOD;
            if (BPF_CLASS(insn->code) == BPF_ALU64)
                DST = mod ? DST % divisor : DST / divisor;
            else
                DST = mod ? (u32)DST % divisor : (u32)DST / divisor;
            break;
        }

        case BPF_ALU | BPF_END | BPF_TO_LE:
            if (insn->imm == 16)
                DST = (u16)DST;
            else if (insn->imm == 32)
                DST = (u32)DST;
            break;
        case BPF_ALU | BPF_END | BPF_TO_BE:
            if (insn->imm == 16)
                DST = __builtin_bswap16((u16)DST);
            else if (insn->imm == 32)
                DST = __builtin_bswap32((u32)DST);
            else if (insn->imm == 64)
                DST = __builtin_bswap64(DST);
            break;

        case BPF_JMP | BPF_CALL: {
            auto fn = reinterpret_cast<u64 (*)(u64, u64, u64, u64, u64)>(
                reinterpret_cast<uintptr_t>(&__bpf_call_base) + (intptr_t)insn->imm);
            regs[BPF_REG_0] =
                fn(regs[BPF_REG_1], regs[BPF_REG_2], regs[BPF_REG_3], regs[BPF_REG_4], regs[BPF_REG_5]);
            break;
        }
        case BPF_JMP | BPF_EXIT:
            return (u32)regs[BPF_REG_0];
        case BPF_JMP | BPF_JA:
            insn += insn->off;
            break;

#define JMP_OP(name, cond_x, cond_k)     \
    case BPF_JMP | name | BPF_X:         \
        if (cond_x)                      \
            insn += insn->off;           \
        break;                           \
    case BPF_JMP | name | BPF_K:         \
        if (cond_k)                      \
            insn += insn->off;           \
        break;
            JMP_OP(BPF_JEQ, DST == SRC, DST == (u64)IMM)
            JMP_OP(BPF_JNE, DST != SRC, DST != (u64)IMM)
            JMP_OP(BPF_JGT, DST > SRC, DST > (u64)IMM)
            JMP_OP(BPF_JGE, DST >= SRC, DST >= (u64)IMM)
            JMP_OP(BPF_JSGT, (s64)DST > (s64)SRC, (s64)DST > IMM)
            JMP_OP(BPF_JSGE, (s64)DST >= (s64)SRC, (s64)DST >= IMM)
            JMP_OP(BPF_JSET, (DST & SRC) != 0, (DST & (u64)IMM) != 0)
#undef JMP_OP

        case BPF_STX | BPF_MEM | BPF_B:
            *(u8 *)PTR(DST) = (u8)SRC;
            break;
        case BPF_STX | BPF_MEM | BPF_H:
            *(u16 *)PTR(DST) = (u16)SRC;
            break;
        case BPF_STX | BPF_MEM | BPF_W:
            *(u32 *)PTR(DST) = (u32)SRC;
            break;
        case BPF_STX | BPF_MEM | BPF_DW:
            *(u64 *)PTR(DST) = SRC;
            break;
        case BPF_ST | BPF_MEM | BPF_B:
            *(u8 *)PTR(DST) = (u8)insn->imm;
            break;
        case BPF_ST | BPF_MEM | BPF_H:
            *(u16 *)PTR(DST) = (u16)insn->imm;
            break;
        case BPF_ST | BPF_MEM | BPF_W:
            *(u32 *)PTR(DST) = (u32)insn->imm;
            break;
        case BPF_ST | BPF_MEM | BPF_DW:
            *(u64 *)PTR(DST) = (u64)IMM;
            break;
        case BPF_LDX | BPF_MEM | BPF_B:
            DST = *(const u8 *)PTR(SRC);
            break;
        case BPF_LDX | BPF_MEM | BPF_H:
            DST = *(const u16 *)PTR(SRC);
            break;
        case BPF_LDX | BPF_MEM | BPF_W:
            DST = *(const u32 *)PTR(SRC);
            break;
        case BPF_LDX | BPF_MEM | BPF_DW:
            DST = *(const u64 *)PTR(SRC);
            break;
        case BPF_STX | BPF_XADD | BPF_W:
            __atomic_fetch_add((u32 *)PTR(DST), (u32)SRC, __ATOMIC_SEQ_CST);
            break;
        case BPF_STX | BPF_XADD | BPF_DW:
            atomic64_add((s64)SRC, (atomic64_t *)PTR(DST));
            break;

        // Packet loads into R0, in network order; a load outside the
        // packet ends the program with 0.
        case BPF_LD | BPF_ABS | BPF_W:
        case BPF_LD | BPF_ABS | BPF_H:
        case BPF_LD | BPF_ABS | BPF_B:
        case BPF_LD | BPF_IND | BPF_W:
        case BPF_LD | BPF_IND | BPF_H:
        case BPF_LD | BPF_IND | BPF_B: {
            int off = BPF_MODE(insn->code) == BPF_IND ? (int)(u32)((u64)IMM + SRC) : insn->imm;
            const void *pkt = (const void *)(uintptr_t)regs[BPF_REG_CTX];
            u32 tmp;
            const void *p;
            switch (BPF_SIZE(insn->code)) {
            case BPF_W:
                p = load_pointer(pkt, off, 4, &tmp);
                if (!p)
                    return 0;
                regs[BPF_REG_0] = get_unaligned_be32(p);
                break;
            case BPF_H:
                p = load_pointer(pkt, off, 2, &tmp);
                if (!p)
                    return 0;
                regs[BPF_REG_0] = get_unaligned_be16(p);
                break;
            default:
                p = load_pointer(pkt, off, 1, &tmp);
                if (!p)
                    return 0;
                regs[BPF_REG_0] = *(const u8 *)p;
                break;
            }
            break;
        }

        default: {
            static DEFINE_RATELIMIT_STATE(unknown_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
            if (__ratelimit(&unknown_rs))
                pr_warn("unknown opcode %02x\n", insn->code);
            return 0;
        }
        }
    }
#undef DST
#undef SRC
#undef IMM
#undef PTR
}

void sk_filter_select_runtime(struct sk_filter *fp) { fp->bpf_func = __sk_run_filter; }

void sk_filter_free(struct sk_filter *fp)
{
    if (!fp)
        return;
    if (fp->orig_prog) {
        kfree(fp->orig_prog->filter);
        kfree(fp->orig_prog);
    }
    kfree(fp);
}

static void sk_filter_release_rcu(struct rcu_head *rcu)
{
    sk_filter_free(container_of(rcu, struct sk_filter, rcu));
}

void sk_filter_release(struct sk_filter *fp)
{
    if (atomic_dec_and_test(&fp->refcnt))
        call_rcu(&fp->rcu, sk_filter_release_rcu);
}

} // extern "C"
