// Conversions between the FXSAVE image and the FNSAVE-style view of the
// x87 state.  The FXSAVE image keeps only one "not empty" bit per register
// and its registers in 16-byte slots; the view wants the full two-bit tag
// and the registers packed.  Nothing here touches the processor.
#include <tovix/string.h>
#include <tovix/x86/i387.h>

namespace {

// Tag values of the full tag word.
constexpr u32 kTagValid = 0;
constexpr u32 kTagZero = 1;
constexpr u32 kTagSpecial = 2;
constexpr u32 kTagEmpty = 3;

constexpr unsigned int kRegBytes = 10;
constexpr unsigned int kSlotBytes = 16;

u16 reg_word(const u8 *reg, unsigned int byte)
{
    return (u16)(reg[byte] | reg[byte + 1] << 8);
}

// What a stored register holds: its exponent and the top significand bit
// tell valid numbers from zeros and the rest (denormals, infinities,
// NaNs, unnormals).
u32 classify(const u8 *reg)
{
    u16 exponent = reg_word(reg, 8) & 0x7fff;
    if (exponent == 0x7fff)
        return kTagSpecial;
    if (exponent == 0) {
        bool zero = !reg_word(reg, 0) && !reg_word(reg, 2) && !reg_word(reg, 4) && !reg_word(reg, 6);
        return zero ? kTagZero : kTagSpecial;
    }
    return (reg_word(reg, 6) & 0x8000) ? kTagValid : kTagSpecial;
}

} // namespace

extern "C" {

// Folds each two-bit tag to one bit: set unless the tag was 3 (empty).
unsigned short twd_i387_to_fxsr(unsigned short twd)
{
    unsigned int t = (unsigned short)~twd;
    t = (t | (t >> 1)) & 0x5555;
    t = (t | (t >> 1)) & 0x3333;
    t = (t | (t >> 2)) & 0x0f0f;
    t = (t | (t >> 4)) & 0x00ff;
    return (unsigned short)t;
}

// The abridged tag is by physical register, the stored registers by stack
// position: physical register i is slot (i - top) mod 8.
u32 twd_fxsr_to_i387(const struct i387_fxsave_struct *fxsave)
{
    const u8 *st = reinterpret_cast<const u8 *>(fxsave->st_space);
    unsigned int tos = (fxsave->swd >> 11) & 7;
    u32 ret = 0xffff0000u;
    for (unsigned int i = 0; i < 8; i++) {
        u32 tag = kTagEmpty;
        if (fxsave->twd & (1u << i))
            tag = classify(st + ((i - tos) & 7) * kSlotBytes);
        ret |= tag << (2 * i);
    }
    return ret;
}

void fxsave_to_user_i387(struct user_i387_struct *env, const struct i387_fxsave_struct *fxsave)
{
    env->cwd = fxsave->cwd | 0xffff0000u;
    env->swd = fxsave->swd | 0xffff0000u;
    env->twd = twd_fxsr_to_i387(fxsave);
    env->fip = fxsave->fip;
    env->fcs = ((u32)fxsave->fop << 16) | (fxsave->fcs & 0xffff);
    env->foo = fxsave->foo;
    env->fos = fxsave->fos;

    u8 *to = reinterpret_cast<u8 *>(env->st_space);
    const u8 *from = reinterpret_cast<const u8 *>(fxsave->st_space);
    for (unsigned int i = 0; i < 8; i++)
        memcpy(to + i * kRegBytes, from + i * kSlotBytes, kRegBytes);
}

void user_i387_to_fxsave(struct i387_fxsave_struct *fxsave, const struct user_i387_struct *env)
{
    fxsave->cwd = (u16)env->cwd;
    fxsave->swd = (u16)env->swd;
    fxsave->twd = twd_i387_to_fxsr((unsigned short)env->twd);
    fxsave->fop = (u16)(env->fcs >> 16);
    fxsave->fip = env->fip;
    fxsave->fcs = env->fcs & 0xffff;
    fxsave->foo = env->foo;
    fxsave->fos = env->fos;

    u8 *to = reinterpret_cast<u8 *>(fxsave->st_space);
    const u8 *from = reinterpret_cast<const u8 *>(env->st_space);
    for (unsigned int i = 0; i < 8; i++)
        memcpy(to + i * kSlotBytes, from + i * kRegBytes, kRegBytes);
}

} // extern "C"
