// Seccomp's rewrite of a checked classic program: its loads read the
// system-call record instead of a packet, and anything else a filter of
// system calls has no use for is refused.  Portable: the host tests run it.
#include <tovix/errno.h>
#include <tovix/filter.h>
#include <tovix/seccomp.h>

extern "C" int seccomp_check_filter(struct sock_filter *filter, unsigned int flen)
{
    for (unsigned int pc = 0; pc < flen; pc++) {
        struct sock_filter *f = &filter[pc];
        switch (f->code) {
        case BPF_LD | BPF_W | BPF_ABS:
            // Word loads only, whole words inside the record.
            if (f->k >= sizeof(struct seccomp_data) || (f->k & 3))
                return -EINVAL;
            f->code = BPF_LDX | BPF_W | BPF_ABS;
            break;
        case BPF_LD | BPF_W | BPF_LEN:
            f->code = BPF_LD | BPF_IMM;
            f->k = sizeof(struct seccomp_data);
            break;
        case BPF_LDX | BPF_W | BPF_LEN:
            f->code = BPF_LDX | BPF_IMM;
            f->k = sizeof(struct seccomp_data);
            break;
        case BPF_RET | BPF_K:
        case BPF_RET | BPF_A:
        case BPF_ALU | BPF_ADD | BPF_K:
        case BPF_ALU | BPF_ADD | BPF_X:
        case BPF_ALU | BPF_SUB | BPF_K:
        case BPF_ALU | BPF_SUB | BPF_X:
        case BPF_ALU | BPF_MUL | BPF_K:
        case BPF_ALU | BPF_MUL | BPF_X:
        case BPF_ALU | BPF_DIV | BPF_K:
        case BPF_ALU | BPF_DIV | BPF_X:
        case BPF_ALU | BPF_AND | BPF_K:
        case BPF_ALU | BPF_AND | BPF_X:
        case BPF_ALU | BPF_OR | BPF_K:
        case BPF_ALU | BPF_OR | BPF_X:
        case BPF_ALU | BPF_XOR | BPF_K:
        case BPF_ALU | BPF_XOR | BPF_X:
        case BPF_ALU | BPF_LSH | BPF_K:
        case BPF_ALU | BPF_LSH | BPF_X:
        case BPF_ALU | BPF_RSH | BPF_K:
        case BPF_ALU | BPF_RSH | BPF_X:
        case BPF_ALU | BPF_NEG:
        case BPF_LD | BPF_IMM:
        case BPF_LDX | BPF_IMM:
        case BPF_MISC | BPF_TAX:
        case BPF_MISC | BPF_TXA:
        case BPF_LD | BPF_MEM:
        case BPF_LDX | BPF_MEM:
        case BPF_ST:
        case BPF_STX:
        case BPF_JMP | BPF_JA:
        case BPF_JMP | BPF_JEQ | BPF_K:
        case BPF_JMP | BPF_JEQ | BPF_X:
        case BPF_JMP | BPF_JGE | BPF_K:
        case BPF_JMP | BPF_JGE | BPF_X:
        case BPF_JMP | BPF_JGT | BPF_K:
        case BPF_JMP | BPF_JGT | BPF_X:
        case BPF_JMP | BPF_JSET | BPF_K:
        case BPF_JMP | BPF_JSET | BPF_X:
            break;
        default:
            return -EINVAL;
        }
    }
    return 0;
}
