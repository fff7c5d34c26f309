// The ACPI embedded controller: a two-port byte protocol (command/status
// and data) that AML reaches through the EmbeddedControl address space,
// and the controller's events, run as _Qxx methods or callbacks.
//
// Contract:
// - One transaction at a time per controller: `mutex` serialises whole
//   transactions and queries and is taken in process context only.
// - `lock` guards `curr` and the engine, which both the GPE handler and the
//   waiting owner advance; it is taken with the root stage stalled.
// - `flags` bits change atomically; the query-pending bit lets at most one
//   query be queued or running.
// - The engine touches the ports, waits and reads the clock only through
//   the controller's `ops`, so the same engine runs against the ports or
//   against a model of a controller.
#pragma once

#include <tovix/acpi/kit.h>
#include <tovix/bitops.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>
#include <tovix/wait.h>

// Commands (written to the command port).
enum ec_command : u8 {
    ACPI_EC_COMMAND_READ = 0x80,
    ACPI_EC_COMMAND_WRITE = 0x81,
    ACPI_EC_BURST_ENABLE = 0x82,
    ACPI_EC_BURST_DISABLE = 0x83,
    ACPI_EC_COMMAND_QUERY = 0x84,
};

// Status register bits.
constexpr u8 ACPI_EC_FLAG_OBF = 0x01;   // output buffer full
constexpr u8 ACPI_EC_FLAG_IBF = 0x02;   // input buffer full
constexpr u8 ACPI_EC_FLAG_CMD = 0x08;   // last byte written was a command
constexpr u8 ACPI_EC_FLAG_BURST = 0x10; // burst mode
constexpr u8 ACPI_EC_FLAG_SCI = 0x20;   // an event waits to be queried

// `acpi_ec.flags` bit numbers.
enum {
    EC_FLAGS_QUERY_PENDING = 0,
    EC_FLAGS_GPE_STORM = 1,
    EC_FLAGS_HANDLERS_INSTALLED = 2,
    EC_FLAGS_BLOCKED = 3,
};

// `transaction.flags` bits.
constexpr u8 ACPI_EC_COMMAND_POLL = 0x01;     // command written
constexpr u8 ACPI_EC_COMMAND_COMPLETE = 0x02; // nothing left to do

struct acpi_ec;

// How the engine reaches one controller.  `wait_step` waits one step of a
// transaction: with `busy` it spins 550 µs, otherwise it sleeps on the
// controller's `wait` for up to 1 ms or until the transaction completes.
// `pause` waits the given time (the storm mode's pause, the MSI quirk's
// delay), `clock_ms` is a monotonic millisecond count and `irqs_off` tells
// whether the caller cannot sleep (root-domain interrupts disabled).
struct acpi_ec_ops {
    u8 (*read_status)(struct acpi_ec *ec);
    u8 (*read_data)(struct acpi_ec *ec);
    void (*write_cmd)(struct acpi_ec *ec, u8 command);
    void (*write_data)(struct acpi_ec *ec, u8 data);
    void (*wait_step)(struct acpi_ec *ec, bool busy);
    void (*pause)(struct acpi_ec *ec, unsigned int us);
    unsigned long (*clock_ms)(void);
    bool (*irqs_off)(void);
};

struct acpi_ec {
    acpi_handle handle;
    unsigned long gpe;
    unsigned long command_addr;
    unsigned long data_addr;
    unsigned long global_lock;
    bitmap_word flags;
    struct mutex mutex;
    wait_queue_head_t wait;
    struct list_head list; // acpi_ec_query_handler.node
    struct transaction *curr;
    spinlock_t lock;
    const struct acpi_ec_ops *ops;
    // Whether the driver holds the port regions (and must give them back).
    bool data_claimed;
    bool cmd_claimed;
};

// One transaction, on its caller's stack.
struct transaction {
    const u8 *wdata;
    u8 *rdata;
    unsigned short irq_count;
    u8 command;
    u8 wi;
    u8 ri;
    u8 wlen;
    u8 rlen;
    u8 flags;
};

using acpi_ec_query_func = int (*)(void *data);

struct acpi_ec_query_handler {
    struct list_head node;
    acpi_ec_query_func func;
    acpi_handle handle;
    void *data;
    u8 query_bit;
};

extern "C" {
// The EC found before the namespace scan, and the one the byte functions use.
extern struct acpi_ec *boot_ec;
extern struct acpi_ec *first_ec;
// Milliseconds one attempt of a transaction may take ("acpi.ec_delay").
extern unsigned int ec_delay;
// GPEs without progress in one transaction beyond which the EC is polled.
extern unsigned int ec_storm_threshold;
// The operations every new EC gets: the ports through the OS layer.
extern const struct acpi_ec_ops *acpi_ec_new_ops;
extern const struct acpi_ec_ops acpi_ec_port_ops;

// Byte access on first_ec; -ENODEV when there is none.
int ec_read(u8 addr, u8 *val);
int ec_write(u8 addr, u8 val);
int ec_transaction(u8 command, const u8 *wdata, unsigned int wdata_len, u8 *rdata,
                   unsigned int rdata_len);
acpi_handle ec_get_handle(void);

int acpi_ec_add_query_handler(struct acpi_ec *ec, u8 query_bit, acpi_handle handle,
                              acpi_ec_query_func func, void *data);
void acpi_ec_remove_query_handler(struct acpi_ec *ec, u8 query_bit);

// System sleep: transactions are refused (-EINVAL) while blocked.
void acpi_ec_block_transactions(void);
void acpi_ec_unblock_transactions(void);
void acpi_ec_unblock_transactions_early(void);

// acpi_init's steps: the EC from the ECDT before the objects are
// initialised, its handlers after, and the "ec" driver after the scan.
int acpi_ec_ecdt_probe(void);
int acpi_boot_ec_enable(void);
int acpi_ec_init(void);

// What the kit and the driver core call.
acpi_status acpi_ec_space_handler(u32 function, acpi_physical_address address, u32 bits,
                                  u64 *value, void *handler_context, void *region_context);
u32 acpi_ec_gpe_handler(acpi_handle gpe_device, u32 gpe_number, void *data);
struct acpi_device;
int acpi_ec_add(struct acpi_device *device);
int acpi_ec_remove(struct acpi_device *device);

// One whole transaction: locks, the global lock, storm handling and an
// immediate query when an event is pending.
int acpi_ec_transaction(struct acpi_ec *ec, struct transaction *t);
// Queries one event and queues its handler; caller holds ec->mutex.
int acpi_ec_sync_query(struct acpi_ec *ec, u8 *data);
// Clears the DMI quirk switches (host tests start each machine afresh).
void acpi_ec_quirks_reset(void);
// Whether the controller's current transaction has completed (under lock).
bool ec_transaction_completed(struct acpi_ec *ec);
} // extern "C"
