// The DR7 arithmetic of breakpoint events: slot encoding and decoding,
// x86 codes back to the generic attribute values, and the check of a
// breakpoint's attributes into its x86 form.  Pure computation over the
// attribute words, shared with the host tests.
#include <tovix/errno.h>
#include <tovix/hw_breakpoint.h>

extern "C" {

unsigned long encode_dr7(int drnum, unsigned int len, unsigned int type)
{
    unsigned long bp_info = ((len | type) & 0xf) << (DR_CONTROL_SHIFT + drnum * DR_CONTROL_SIZE);
    return bp_info | (DR_GLOBAL_ENABLE << (drnum * DR_ENABLE_SIZE)) | DR_GLOBAL_SLOWDOWN;
}

int decode_dr7(unsigned long dr7, int bpnum, unsigned int *len, unsigned int *type)
{
    unsigned int nibble = (unsigned int)(dr7 >> (DR_CONTROL_SHIFT + bpnum * DR_CONTROL_SIZE));
    *len = (nibble & 0xc) | 0x40;
    *type = (nibble & 0x3) | 0x80;
    return (int)((dr7 >> (bpnum * DR_ENABLE_SIZE)) & 0x3);
}

int arch_bp_generic_fields(int x86_len, int x86_type, int *gen_len, int *gen_type)
{
    // An execute breakpoint is one instruction long whatever it covers.
    if (x86_type == X86_BREAKPOINT_EXECUTE) {
        if (x86_len != X86_BREAKPOINT_LEN_X)
            return -EINVAL;
        *gen_type = HW_BREAKPOINT_X;
        *gen_len = HW_BREAKPOINT_LEN_4;
        return 0;
    }
    switch (x86_type) {
    case X86_BREAKPOINT_WRITE:
        *gen_type = HW_BREAKPOINT_W;
        break;
    case X86_BREAKPOINT_RW:
        *gen_type = HW_BREAKPOINT_W | HW_BREAKPOINT_R;
        break;
    default:
        return -EINVAL;
    }
    switch (x86_len) {
    case X86_BREAKPOINT_LEN_1:
        *gen_len = HW_BREAKPOINT_LEN_1;
        break;
    case X86_BREAKPOINT_LEN_2:
        *gen_len = HW_BREAKPOINT_LEN_2;
        break;
    case X86_BREAKPOINT_LEN_4:
        *gen_len = HW_BREAKPOINT_LEN_4;
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

int hw_breakpoint_x86_form(u32 bp_type, u64 bp_addr, u64 bp_len, struct arch_hw_breakpoint *info)
{
    unsigned int align;
    info->address = (unsigned long)bp_addr;
    switch (bp_type) {
    case HW_BREAKPOINT_W:
        info->type = X86_BREAKPOINT_WRITE;
        break;
    case HW_BREAKPOINT_W | HW_BREAKPOINT_R:
        info->type = X86_BREAKPOINT_RW;
        break;
    case HW_BREAKPOINT_X:
        info->type = X86_BREAKPOINT_EXECUTE;
        // The instruction's own length is what the processor wants; the
        // caller says a word, and any address is an instruction start.
        if (bp_len != HW_BREAKPOINT_LEN_4)
            return -EINVAL;
        info->len = X86_BREAKPOINT_LEN_X;
        return 0;
    default:
        return -EINVAL;
    }
    switch (bp_len) {
    case HW_BREAKPOINT_LEN_1:
        info->len = X86_BREAKPOINT_LEN_1;
        align = 0;
        break;
    case HW_BREAKPOINT_LEN_2:
        info->len = X86_BREAKPOINT_LEN_2;
        align = 1;
        break;
    case HW_BREAKPOINT_LEN_4:
        info->len = X86_BREAKPOINT_LEN_4;
        align = 3;
        break;
    default:
        return -EINVAL;
    }
    // The processor ignores the low address bits a length covers: a
    // misaligned watch would silently watch other bytes.
    if (info->address & align)
        return -EINVAL;
    return 0;
}

bool hw_breakpoint_in_kernelspace(const struct arch_hw_breakpoint *info)
{
    unsigned long len = info->len == X86_BREAKPOINT_LEN_4 ? 4 : info->len == X86_BREAKPOINT_LEN_2 ? 2 : 1;
    unsigned long va = info->address;
    return va >= HW_BREAKPOINT_KERNEL_START && va + len - 1 >= HW_BREAKPOINT_KERNEL_START;
}

} // extern "C"
