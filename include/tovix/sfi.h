// Simple Firmware Interface: on machines that describe themselves with SFI
// instead of ACPI, the system table SYST in the BIOS area lists every other
// table.  sfi_init finds and verifies them at boot (only when ACPI is not in
// use); users map a table for the duration of a handler call.  A failed
// verification disables SFI for good.  Single-threaded: boot and the
// tables' users run in the init thread.
#pragma once

#include <tovix/types.h>

#define SFI_SIG_SIZE 4
#define SFI_OEM_ID_SIZE 6
#define SFI_OEM_TABLE_ID_SIZE 8
#define SFI_SYST_SEARCH_BEGIN 0x000e0000
#define SFI_SYST_SEARCH_END 0x000fffff
#define SFI_SIG_SYST "SYST"
#define SFI_SIG_XSDT "XSDT"

struct sfi_table_header {
    char sig[SFI_SIG_SIZE];
    u32 len;
    u8 rev;
    u8 csum;
    char oem_id[SFI_OEM_ID_SIZE];
    char oem_table_id[SFI_OEM_TABLE_ID_SIZE];
} __attribute__((packed));
static_assert(sizeof(sfi_table_header) == 24);

struct sfi_table_simple {
    struct sfi_table_header header;
    u64 pentry[1];
} __attribute__((packed));

struct sfi_table_key {
    const char *sig;
    const char *oem_id;
    const char *oem_table_id;
};

#define SFI_GET_NUM_ENTRIES(ptable, entry_type) \
    ((ptable->header.len - sizeof(struct sfi_table_header)) / (sizeof(entry_type)))

using sfi_table_handler = int (*)(struct sfi_table_header *table);

extern "C" {
extern int sfi_disabled;
extern u64 syst_pa;

void sfi_init(void);
void sfi_init_late(void);
int sfi_table_parse(const char *signature, const char *oem_id, const char *oem_table_id,
                    sfi_table_handler handler);
int sfi_acpi_table_parse(const char *signature, const char *oem_id, const char *oem_table_id,
                         sfi_table_handler handler);

// The platform's part: reading the CPU and interrupt-controller tables.
int sfi_platform_init(void);

// Mapping physical memory: early mappings until sfi_use_ioremap is set.
void *sfi_map_memory(u64 phys, u32 size);
void sfi_unmap_memory(void *virt, u32 size);
extern int sfi_use_ioremap;

// Internal to the core, visible for its tests.
struct sfi_table_header *sfi_map_table(u64 pa);
void sfi_unmap_table(struct sfi_table_header *th);
int sfi_verify_table(struct sfi_table_header *table);
struct sfi_table_header *sfi_check_table(u64 pa, struct sfi_table_key *key);
struct sfi_table_header *sfi_get_table(struct sfi_table_key *key);
void sfi_put_table(struct sfi_table_header *table);
} // extern "C"
