// AMD microcode: the container file, the patch cache, the early container.
#pragma once

#include <tovix/list.h>
#include <tovix/types.h>
#include <tovix/x86/microcode.h>

constexpr u32 UCODE_MAGIC = 0x00414d44;
constexpr u32 UCODE_EQUIV_CPU_TABLE_TYPE = 0;
constexpr u32 UCODE_UCODE_TYPE = 1;
constexpr unsigned int CONTAINER_HDR_SZ = 12;
constexpr unsigned int SECTION_HDR_SIZE = 8;
// A section the early loader takes as part of a container.
constexpr unsigned int PATCH_MAX_SIZE = 4096;

constexpr u32 MSR_AMD64_PATCH_LEVEL = 0x8b;
constexpr u32 MSR_AMD64_PATCH_LOADER = 0xc0010020;

struct equiv_cpu_entry {
    u32 installed_cpu;  // CPUID 1 EAX; 0 ends the table
    u32 fixed_errata_mask;
    u32 fixed_errata_compare;
    u16 equiv_cpu;
    u16 res;
} __attribute__((packed));
static_assert(sizeof(equiv_cpu_entry) == 16);

struct microcode_header_amd {
    u32 data_code;
    u32 patch_id;
    u16 mc_patch_data_id;
    u8 mc_patch_data_len;
    u8 init_flag;
    u32 mc_patch_data_checksum;
    u32 nb_dev_id;
    u32 sb_dev_id;
    u16 processor_rev_id;
    u8 nb_rev_id;
    u8 sb_rev_id;
    u8 bios_api_rev;
    u8 reserved1[3];
    u32 match_reg[8];
} __attribute__((packed));
static_assert(sizeof(microcode_header_amd) == 64);

struct microcode_amd {
    struct microcode_header_amd hdr;
    unsigned int mpb[];
};

struct ucode_patch {
    struct list_head plist;
    void *data;
    u32 patch_id;
    u16 equiv_cpu;
};

// Where the early loader found the boot processor's container.
struct amd_container {
    const u8 *data;
    size_t size;
    u16 eq_id;
};

extern "C" {

// ---- portable: table, cache, container walks (amd_early.cpp)

extern struct list_head pcache;
extern struct equiv_cpu_entry *equiv_cpu_table;
extern unsigned int equiv_cpu_table_entries;

// Family of a signature: base plus extended.
unsigned int amd_family(u32 sig);
// The largest patch a family takes.
unsigned int amd_patch_max_size(unsigned int family);
// Over `entries` records, stopping at a zero one: 0 when absent.
u16 find_equiv_id(const struct equiv_cpu_entry *table, unsigned int entries, u32 sig);
struct ucode_patch *cache_find_patch(u16 equiv_cpu);
void update_cache(struct ucode_patch *new_patch);
void free_cache(void);
void free_equiv_cpu_table(void);
// The cached patch for a signature through the table, or NULL.
struct ucode_patch *find_patch_sig(u32 sig);
// Checks and caches one section at `fw` with `leftover` container bytes:
// the section's length, 0 to end the walk, negative on allocation failure.
int verify_and_add_patch(u8 family, const u8 *fw, size_t leftover);
enum ucode_state load_microcode_amd(u8 family, const u8 *data, size_t size);
// The early walk over concatenated containers: false when none has `sig`.
bool find_amd_container(const u8 *data, size_t size, u32 sig, struct amd_container *out);
// The container's next patch, from byte *off on (0: the first section),
// for its equivalence ID and above `level`; *off moves past it.  NULL at
// the end.  (The early loader runs before paging, where a call through a
// pointer would go to a link address: so the caller applies, not a hook.)
const struct microcode_amd *next_amd_patch(const struct amd_container *c, size_t *off, u32 level);

// ---- the processor side (amd.cpp, amd_early_bsp.cpp)

// The early container as an offset into the initial archive and a size,
// and the patch level installed early (0: none).
extern unsigned long amd_container_offset;
extern size_t amd_container_size;
extern bool amd_have_container;
extern u32 amd_early_level;

extern const struct microcode_ops microcode_amd_ops;
enum ucode_state request_microcode_amd(int cpu, struct device *device, bool refresh_fw);
int collect_cpu_info_amd(int cpu, struct cpu_signature *csig);
int apply_microcode_amd(int cpu);
void microcode_fini_cpu_amd(int cpu);
void load_ucode_amd_bsp(void);
int save_microcode_in_initrd_amd(void);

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
#endif
