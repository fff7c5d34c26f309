// Intel microcode: the update image, its checks, the choice of an update
// for a processor, the kept list for early loading.
#pragma once

#include <tovix/types.h>
#include <tovix/x86/microcode.h>

struct microcode_header_intel {
    u32 hdrver;
    u32 rev;
    u32 date;       // month 31..24, day 23..16, year 15..0, BCD digits
    u32 sig;
    u32 cksum;
    u32 ldrver;
    u32 pf;
    u32 datasize;   // 0: DEFAULT_UCODE_DATASIZE
    u32 totalsize;  // 0: DEFAULT_UCODE_TOTALSIZE
    u32 reserved[3];
};
static_assert(sizeof(microcode_header_intel) == 48);

struct microcode_intel {
    struct microcode_header_intel hdr;
    u32 bits[];
};

struct extended_signature {
    u32 sig;
    u32 pf;
    u32 cksum;
};
static_assert(sizeof(extended_signature) == 12);

struct extended_sigtable {
    u32 count;
    u32 cksum;
    u32 reserved[3];
    struct extended_signature sigs[];
};
static_assert(sizeof(extended_sigtable) == 20);

constexpr unsigned int MC_HEADER_SIZE = sizeof(microcode_header_intel);
constexpr unsigned int DEFAULT_UCODE_DATASIZE = 2000;
constexpr unsigned int DEFAULT_UCODE_TOTALSIZE = DEFAULT_UCODE_DATASIZE + MC_HEADER_SIZE;
constexpr unsigned int EXT_HEADER_SIZE = sizeof(extended_sigtable);
constexpr unsigned int EXT_SIGNATURE_SIZE = sizeof(extended_signature);
constexpr unsigned int MAX_UCODE_COUNT = 128;

constexpr u32 MSR_IA32_PLATFORM_ID = 0x17;
constexpr u32 MSR_IA32_UCODE_WRITE = 0x79;
constexpr u32 MSR_IA32_UCODE_REV = 0x8b;

static inline unsigned int get_datasize(const struct microcode_header_intel *hdr)
{
    return hdr->datasize ? hdr->datasize : DEFAULT_UCODE_DATASIZE;
}
static inline unsigned int get_totalsize(const struct microcode_header_intel *hdr)
{
    return hdr->totalsize ? hdr->totalsize : DEFAULT_UCODE_TOTALSIZE;
}

struct mc_saved_data {
    unsigned int mc_saved_count;
    struct microcode_intel **mc_saved;
};

// Copies `n` bytes of an image source (kernel or user memory) into `to`;
// 0 on success.
typedef int (*ucode_reader_t)(void *to, const void *from, size_t n);

extern "C" {

// ---- portable checks and choices (intel_early.cpp)

// 0, or -EINVAL / -EFAULT with the refusal logged when print_err.  `mc`
// must hold get_totalsize() bytes, which must be at least the header.
int microcode_sanity_check(void *mc, int print_err);
// Whether (sig, pf) is the processor's (csig, cpf): equal signatures and
// flags sharing a bit or both zero.
int update_match_cpu(unsigned int csig, unsigned int cpf, unsigned int sig, unsigned int pf);
// Whether the header pair or any extended pair of a checked image matches.
int get_matching_sig(unsigned int csig, int cpf, void *mc);
// A match whose revision is strictly above `rev`.
int get_matching_microcode(unsigned int csig, int cpf, void *mc, int rev);
// The scan of back-to-back images: *best gets the newest candidate above
// csig->rev (a kmalloc'd copy the caller owns) for UCODE_OK; UCODE_ERROR
// when any image is bad or the data ends inside one.
enum ucode_state scan_microcode_intel(const struct cpu_signature *csig, const u8 *data, size_t size,
                                      ucode_reader_t reader, struct microcode_intel **best);
// The keeping rule over a list of `count` (of at most `max`) images: the
// new count.  A covered older image's slot now points at `mc`.
unsigned int keep_microcode_image(struct microcode_intel **list, unsigned int count, unsigned int max,
                                  struct microcode_intel *mc);
// The early walk: keeps (pointers into `data`) the images whose header or
// extended signatures have the processor's family and model; -EINVAL and
// nothing kept when an image does not fit or is bad.
int scan_microcode_early(const u8 *data, size_t size, unsigned int sig, struct microcode_intel **kept,
                         unsigned int *count);
// Among kept images, the candidate of the highest revision, or NULL.
struct microcode_intel *pick_microcode_intel(struct microcode_intel *const *kept, unsigned int count,
                                             const struct cpu_signature *csig);

// ---- the processor side (intel.cpp, intel_early_bsp.cpp)

// Offsets in the initial archive of the images the early walk kept (their
// count in mc_saved_data), and the early update for one log line.
extern unsigned long mc_saved_in_initrd[MAX_UCODE_COUNT];
extern bool intel_early_updated;
extern u32 intel_early_date;

extern const struct microcode_ops microcode_intel_ops;
extern struct mc_saved_data mc_saved_data;
int collect_cpu_info(int cpu, struct cpu_signature *csig);
int apply_microcode(int cpu);
void microcode_fini_cpu(int cpu);
enum ucode_state generic_load_microcode(int cpu, void *data, size_t size, ucode_reader_t reader);
void load_ucode_intel_bsp(void);
void show_ucode_info_early(void);
int save_microcode_in_initrd_intel(void);

} // extern "C"

#ifndef TOVIX_HOST
#include <tovix/x86/processor.h>

#ifndef UCODE_CPUID_EAX1
#define UCODE_CPUID_EAX1
// The processor's signature.
static inline u32 ucode_cpuid_eax1()
{
    u32 a, b, c, d;
    cpuid(1, &a, &b, &c, &d);
    return a;
}
#endif

// The platform-flags mask of a processor with signature `sig`.
static inline unsigned int intel_platform_flags(unsigned int sig)
{
    unsigned int family = (sig >> 8) & 0xf, model = (sig >> 4) & 0xf;
    if (family == 0x6 || family == 0xf)
        model += ((sig >> 16) & 0xf) << 4;
    if (family == 0xf)
        family += (sig >> 20) & 0xff;
    if (model < 5 && family <= 6)
        return 0;
    return 1u << ((rdmsrl(MSR_IA32_PLATFORM_ID) >> 50) & 7);
}

// Loads `mc` into this processor: the revision it reports afterwards.
static inline u32 intel_write_update(const struct microcode_intel *mc)
{
    wrmsrl(MSR_IA32_UCODE_WRITE, u64(reinterpret_cast<unsigned long>(mc->bits)));
    wrmsrl(MSR_IA32_UCODE_REV, 0);
    ucode_cpuid_eax1();
    return u32(rdmsrl(MSR_IA32_UCODE_REV) >> 32);
}
#endif
