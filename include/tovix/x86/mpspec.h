// The MultiProcessor configuration the firmware leaves in memory: the
// 16-byte floating pointer found by a scan of the low memory areas, and
// the configuration table it points to (a header followed by processor,
// bus, I/O APIC, interrupt-source and local-interrupt entries).  The
// layouts are the firmware's, byte for byte.
//
// The table reader (`mpc_parse`) is a function over a byte buffer: the
// start-up path registers what it finds through a sink of callbacks, and a
// test can run it over a copy with a sink of its own.
#pragma once

#include <tovix/bitmap.h>
#include <tovix/compiler.h>
#include <tovix/types.h>

#define MPF_SIGNATURE "_MP_"
#define MPC_SIGNATURE "PCMP"

// The floating pointer.  feature1 nonzero names a default configuration
// (there is no table); feature2 bit 7 says the machine starts in PIC mode
// with an interrupt mode configuration register.
struct mpf_intel {
    char signature[4];
    unsigned int physptr;
    unsigned char length; // in 16-byte units: 1
    unsigned char specification; // 1 or 4
    unsigned char checksum;
    unsigned char feature1;
    unsigned char feature2;
    unsigned char feature3;
    unsigned char feature4;
    unsigned char feature5;
} __packed;
static_assert(sizeof(struct mpf_intel) == 16);

// The configuration table header; `length` covers header and entries.
struct mpc_table {
    char signature[4];
    unsigned short length;
    char spec;
    char checksum;
    char oem[8];
    char productid[12];
    unsigned int oemptr;
    unsigned short oemsize;
    unsigned short oemcount; // number of entries
    unsigned int lapic;
    unsigned short extended_length;
    unsigned char extended_checksum;
    unsigned char reserved;
} __packed;
static_assert(sizeof(struct mpc_table) == 44);

// Entry types; a processor entry is 20 bytes, all others 8.
#define MP_PROCESSOR 0
#define MP_BUS 1
#define MP_IOAPIC 2
#define MP_INTSRC 3
#define MP_LINTSRC 4

#define CPU_ENABLED 1
#define CPU_BOOTPROCESSOR 2

struct mpc_cpu {
    unsigned char type;
    unsigned char apicid;
    unsigned char apicver;
    unsigned char cpuflag;
    unsigned int cpufeature; // family, model, stepping
    unsigned int featureflag;
    unsigned int reserved[2];
} __packed;
static_assert(sizeof(struct mpc_cpu) == 20);

struct mpc_bus {
    unsigned char type;
    unsigned char busid;
    unsigned char bustype[6]; // "ISA   ", "PCI   ", ... padded with blanks
} __packed;
static_assert(sizeof(struct mpc_bus) == 8);

#define MPC_APIC_USABLE 1

struct mpc_ioapic {
    unsigned char type;
    unsigned char apicid;
    unsigned char apicver;
    unsigned char flags;
    unsigned int apicaddr;
} __packed;
static_assert(sizeof(struct mpc_ioapic) == 8);

// An I/O APIC input: `irqflag` bits 0-1 polarity, bits 2-3 trigger.
struct mpc_intsrc {
    unsigned char type;
    unsigned char irqtype;
    unsigned short irqflag;
    unsigned char srcbus;
    unsigned char srcbusirq;
    unsigned char dstapic; // 0xff: every I/O APIC
    unsigned char dstirq;
} __packed;
static_assert(sizeof(struct mpc_intsrc) == 8);

// A local APIC input (LINT0/LINT1).
struct mpc_lintsrc {
    unsigned char type;
    unsigned char irqtype;
    unsigned short irqflag;
    unsigned char srcbusid;
    unsigned char srcbusirq;
    unsigned char destapic; // 0xff: every local APIC
    unsigned char destapiclint;
} __packed;
static_assert(sizeof(struct mpc_lintsrc) == 8);

enum mp_irq_source_types {
    mp_INT = 0,
    mp_NMI = 1,
    mp_SMI = 2,
    mp_ExtINT = 3,
};

#define MP_IRQPOL_DEFAULT 0x0
#define MP_IRQPOL_ACTIVE_HIGH 0x1
#define MP_IRQPOL_RESERVED 0x2
#define MP_IRQPOL_ACTIVE_LOW 0x3
#define MP_IRQPOL_MASK 0x3
#define MP_IRQTRIG_DEFAULT 0x0
#define MP_IRQTRIG_EDGE 0x4
#define MP_IRQTRIG_RESERVED 0x8
#define MP_IRQTRIG_LEVEL 0xc
#define MP_IRQTRIG_MASK 0xc

#define MP_APIC_ALL 0xff

enum mp_bustype {
    MP_BUS_ISA = 1,
    MP_BUS_EISA,
    MP_BUS_PCI,
};

#define MAX_MP_BUSSES 260
#define MAX_IRQ_SOURCES 256

// The outcome of reading a configuration table.
enum mpc_parse_result {
    MPC_OK = 0,
    MPC_BAD_SIGNATURE = -1,
    MPC_BAD_LENGTH = -2,    // below the header, or beyond the buffer
    MPC_BAD_CHECKSUM = -3,
    MPC_BAD_VERSION = -4,   // revision neither 1 nor 4
    MPC_NO_LAPIC = -5,      // local APIC address 0
    MPC_BAD_ENTRY = -6,     // an entry running past the table's end
    MPC_UNKNOWN_ENTRY = -7, // an entry type the format does not define
    MPC_NO_ROOM = -8,       // the updated table does not fit where it must go
};

// Where the reader reports each entry, in table order.  Any callback may
// be null.  `ctx` is passed through.
struct mpc_sink {
    void *ctx;
    void (*cpu)(void *ctx, const struct mpc_cpu *m);
    void (*bus)(void *ctx, const struct mpc_bus *m);
    void (*ioapic)(void *ctx, const struct mpc_ioapic *m);
    void (*intsrc)(void *ctx, const struct mpc_intsrc *m);
    void (*lintsrc)(void *ctx, const struct mpc_lintsrc *m);
};

extern "C" {

// Checks the header of the table in buf (size bytes available) and, with
// a sink, walks its entries.  The header is checked whole (signature,
// length, checksum, revision, local APIC address) before any entry is
// reported; the walk stops at the first entry that does not fit or is of
// an unknown type, with the entries before it already reported.
int mpc_parse(const void *buf, unsigned long size, const struct mpc_sink *sink);
// Writes to out (room bytes) the table in buf (size bytes available) with
// its interrupt-source entries for the buses it calls PCI replaced by the
// n entries of pci: every other entry stays, in order; the new ones go
// where the first replaced one was (else after the last interrupt source,
// else before the first local interrupt, else at the end).  Length, entry
// count and checksum are recomputed; an extended table follows unchanged.
// Answers the bytes written, or a negative mpc_parse_result.
long mpc_update_pci_intsrc(const void *buf, unsigned long size, void *out, unsigned long room,
                           const struct mpc_intsrc *pci, int n);
// Reports one of the standard default configurations (1-7) to the sink
// as if a table had listed it.
void mpc_default_configuration(const struct mpc_sink *sink, int type);
// True for a valid floating pointer at p (16 bytes readable).
bool mpf_valid(const struct mpf_intel *p);
// Sum of len bytes, modulo 256 (0 for a valid structure).
unsigned char mpf_checksum(const void *p, unsigned long len);

// Start-up state of the MP configuration.
// Set when a floating pointer was found (the MP table or a default).
extern const struct mpf_intel *mpf_found;
// Its physical address; 0 when none.
extern unsigned long mpf_base;
// Set once the firmware tables (MP or ACPI) described the processors.
extern int smp_found_config;
// The machine starts in PIC mode (IMCR present).
extern int pic_mode;
// Bus types by bus ID (mp_bustype) and the ISA-like buses.
extern int mp_bus_id_to_type[MAX_MP_BUSSES];
extern bitmap_word mp_bus_not_pci[BITS_TO_LONGS(MAX_MP_BUSSES)];
// "update_mptable", "alloc_mptable=": keep a corrected MP table copy.
extern int enable_update_mptable;
// The PCI functions' interrupt entries recorded for that update, in the
// table's own terms (source bus = the PCI bus number).
extern struct mpc_intsrc mp_pci_irqs[MAX_IRQ_SOURCES];
extern int mp_pci_irq_entries;
// Records one (once; further ones past the array are dropped).
void mp_save_pci_irq(const struct mpc_intsrc *m);

// The mpparse defaults of x86_init.
void default_find_smp_config(void);
void default_get_smp_config(unsigned int early);
int default_mpc_apic_id(struct mpc_cpu *m);
void default_smp_read_mpc_oem(struct mpc_table *mpc);
void default_mpc_oem_bus_info(struct mpc_bus *m, char *name);
// Reserves the area a corrected copy of the MP table will be written to,
// with "update_mptable" in effect.
void early_reserve_e820_mpc_new(void);

} // extern "C"
