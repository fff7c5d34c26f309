// The ACPI kit's resource descriptors: _CRS/_PRS/_SRS buffers decoded to
// and encoded from typed records, and _PRT decoded to routing entries.
#pragma once

#include <tovix/acpi/kit.h>

// Descriptor types
#define ACPI_RESOURCE_TYPE_IRQ 0u
#define ACPI_RESOURCE_TYPE_DMA 1u
#define ACPI_RESOURCE_TYPE_START_DEPENDENT 2u
#define ACPI_RESOURCE_TYPE_END_DEPENDENT 3u
#define ACPI_RESOURCE_TYPE_IO 4u
#define ACPI_RESOURCE_TYPE_FIXED_IO 5u
#define ACPI_RESOURCE_TYPE_VENDOR 6u
#define ACPI_RESOURCE_TYPE_END_TAG 7u
#define ACPI_RESOURCE_TYPE_MEMORY24 8u
#define ACPI_RESOURCE_TYPE_MEMORY32 9u
#define ACPI_RESOURCE_TYPE_FIXED_MEMORY32 10u
#define ACPI_RESOURCE_TYPE_ADDRESS16 11u
#define ACPI_RESOURCE_TYPE_ADDRESS32 12u
#define ACPI_RESOURCE_TYPE_ADDRESS64 13u
#define ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64 14u
#define ACPI_RESOURCE_TYPE_EXTENDED_IRQ 15u
#define ACPI_RESOURCE_TYPE_GENERIC_REGISTER 16u
#define ACPI_RESOURCE_TYPE_GPIO 17u
#define ACPI_RESOURCE_TYPE_FIXED_DMA 18u
#define ACPI_RESOURCE_TYPE_SERIAL_BUS 19u
#define ACPI_RESOURCE_TYPE_MAX 19u

// Field values
// The architecture's header gives the same four values.
#ifndef ACPI_LEVEL_SENSITIVE
#define ACPI_LEVEL_SENSITIVE 0
#define ACPI_EDGE_SENSITIVE 1
#define ACPI_ACTIVE_HIGH 0
#define ACPI_ACTIVE_LOW 1
#endif
#define ACPI_ACTIVE_BOTH 2u
#define ACPI_EXCLUSIVE 0u
#define ACPI_SHARED 1u
#define ACPI_PRODUCER 0u
#define ACPI_CONSUMER 1u
#define ACPI_DECODE_10 0u
#define ACPI_DECODE_16 1u
#define ACPI_READ_ONLY_MEMORY 0u
#define ACPI_READ_WRITE_MEMORY 1u
#define ACPI_NON_CACHEABLE_MEMORY 0u
#define ACPI_CACHABLE_MEMORY 1u
#define ACPI_WRITE_COMBINING_MEMORY 2u
#define ACPI_PREFETCHABLE_MEMORY 3u
#define ACPI_MEMORY_RANGE 0u
#define ACPI_IO_RANGE 1u
#define ACPI_BUS_NUMBER_RANGE 2u
#define ACPI_POS_DECODE 0u
#define ACPI_SUB_DECODE 1u
#define ACPI_ADDRESS_FIXED 1u
#define ACPI_ADDRESS_NOT_FIXED 0u

struct acpi_resource_irq {
    u8 descriptor_length; // 2 or 3 bytes of body
    u8 triggering;
    u8 polarity;
    u8 shareable;
    u8 wake_capable;
    u8 interrupt_count;
    u8 interrupts[16];
};
struct acpi_resource_dma {
    u8 type;
    u8 bus_master;
    u8 transfer;
    u8 channel_count;
    u8 channels[8];
};
struct acpi_resource_start_dependent {
    u8 descriptor_length;
    u8 compatibility_priority;
    u8 performance_robustness;
};
struct acpi_resource_io {
    u8 io_decode;
    u8 alignment;
    u8 address_length;
    u16 minimum;
    u16 maximum;
};
struct acpi_resource_fixed_io {
    u16 address;
    u8 address_length;
};
struct acpi_resource_vendor {
    u16 byte_length;
    u8 byte_data[1]; // byte_length bytes: the record's length covers them
};
struct acpi_resource_end_tag {
    u8 checksum;
};
struct acpi_resource_memory24 {
    u8 write_protect;
    u16 minimum; // as stored: units of 256 bytes
    u16 maximum;
    u16 alignment;
    u16 address_length;
};
struct acpi_resource_memory32 {
    u8 write_protect;
    u32 minimum;
    u32 maximum;
    u32 alignment;
    u32 address_length;
};
struct acpi_resource_fixed_memory32 {
    u8 write_protect;
    u32 address;
    u32 address_length;
};
struct acpi_memory_attribute {
    u8 write_protect;
    u8 caching;
    u8 range_type;
    u8 translation;
};
struct acpi_io_attribute {
    u8 range_type;
    u8 translation;
    u8 translation_type;
    u8 reserved1;
};
union acpi_resource_attribute {
    struct acpi_memory_attribute mem;
    struct acpi_io_attribute io;
    u8 type_specific;
};
// A descriptor's optional resource source: string_length counts the
// terminating NUL, 0 (and string_ptr nullptr) when the descriptor has none.
struct acpi_resource_source {
    u8 index;
    u16 string_length;
    char *string_ptr; // points inside the same resource buffer
};
#define ACPI_RESOURCE_ADDRESS_COMMON                                                               \
    u8 resource_type;                                                                              \
    u8 producer_consumer;                                                                          \
    u8 decode;                                                                                     \
    u8 min_address_fixed;                                                                          \
    u8 max_address_fixed;                                                                          \
    union acpi_resource_attribute info;
struct acpi_resource_address {
    ACPI_RESOURCE_ADDRESS_COMMON
};
struct acpi_resource_address16 {
    ACPI_RESOURCE_ADDRESS_COMMON
    u16 granularity;
    u16 minimum;
    u16 maximum;
    u16 translation_offset;
    u16 address_length;
    struct acpi_resource_source resource_source;
};
struct acpi_resource_address32 {
    ACPI_RESOURCE_ADDRESS_COMMON
    u32 granularity;
    u32 minimum;
    u32 maximum;
    u32 translation_offset;
    u32 address_length;
    struct acpi_resource_source resource_source;
};
struct acpi_resource_address64 {
    ACPI_RESOURCE_ADDRESS_COMMON
    u64 granularity;
    u64 minimum;
    u64 maximum;
    u64 translation_offset;
    u64 address_length;
    struct acpi_resource_source resource_source;
};
struct acpi_resource_extended_address64 {
    ACPI_RESOURCE_ADDRESS_COMMON
    u8 revision_id;
    u64 granularity;
    u64 minimum;
    u64 maximum;
    u64 translation_offset;
    u64 address_length;
    u64 type_specific;
};
struct acpi_resource_extended_irq {
    u8 producer_consumer;
    u8 triggering;
    u8 polarity;
    u8 shareable;
    u8 wake_capable;
    u8 interrupt_count;
    struct acpi_resource_source resource_source;
    u32 interrupts[1]; // interrupt_count entries: the record's length covers them
};
struct acpi_resource_generic_register {
    u8 space_id;
    u8 bit_width;
    u8 bit_offset;
    u8 access_size;
    u64 address;
};
// FixedDMA: one request line on one channel.
#define ACPI_DMA_WIDTH8 0u
#define ACPI_DMA_WIDTH16 1u
#define ACPI_DMA_WIDTH32 2u
#define ACPI_DMA_WIDTH64 3u
#define ACPI_DMA_WIDTH128 4u
#define ACPI_DMA_WIDTH256 5u
struct acpi_resource_fixed_dma {
    u16 request_lines; // the request line (a single one, despite the name)
    u16 channels;      // the channel
    u8 width;          // ACPI_DMA_WIDTH*
};
// GPIO connections (GpioInt, GpioIo).  The pin table, the resource
// source and the vendor bytes live after the record, inside it.
#define ACPI_RESOURCE_GPIO_TYPE_INT 0u
#define ACPI_RESOURCE_GPIO_TYPE_IO 1u
#define ACPI_PIN_CONFIG_DEFAULT 0u
#define ACPI_PIN_CONFIG_PULLUP 1u
#define ACPI_PIN_CONFIG_PULLDOWN 2u
#define ACPI_PIN_CONFIG_NOPULL 3u
#define ACPI_IO_RESTRICT_NONE 0u
#define ACPI_IO_RESTRICT_INPUT 1u
#define ACPI_IO_RESTRICT_OUTPUT 2u
#define ACPI_IO_RESTRICT_NONE_PRESERVE 3u
struct acpi_resource_gpio {
    u8 revision_id;
    u8 connection_type;   // ACPI_RESOURCE_GPIO_TYPE_*
    u8 producer_consumer; // ACPI_CONSUMER / ACPI_PRODUCER
    u8 pin_config;        // ACPI_PIN_CONFIG_*, larger values are the vendor's
    u8 shareable;         // ACPI_EXCLUSIVE / ACPI_SHARED
    u8 wake_capable;      // interrupt connections only
    u8 io_restriction;    // I/O connections only: ACPI_IO_RESTRICT_*
    u8 triggering;        // interrupt connections only: level 0, edge 1
    u8 polarity;          // interrupt connections only: high 0, low 1, both 2
    u16 drive_strength;   // hundredths of a milliampere
    u16 debounce_timeout; // hundredths of a millisecond
    u16 pin_table_length; // entries of pin_table
    u16 vendor_length;
    struct acpi_resource_source resource_source; // the controller's path
    u16 *pin_table;
    u8 *vendor_data; // nullptr when vendor_length is 0
};

// Serial bus connections.  Every type keeps the common fields, the
// resource source (the controller's path) and the vendor bytes; SPI also
// keeps its own fields.  Only SPI records are encoded back.
#define ACPI_RESOURCE_SERIAL_TYPE_I2C 1u
#define ACPI_RESOURCE_SERIAL_TYPE_SPI 2u
#define ACPI_RESOURCE_SERIAL_TYPE_UART 3u
#define ACPI_CONTROLLER_INITIATED 0u
#define ACPI_DEVICE_INITIATED 1u
#define ACPI_SPI_4WIRE_MODE 0u
#define ACPI_SPI_3WIRE_MODE 1u
#define ACPI_SPI_ACTIVE_LOW 0u
#define ACPI_SPI_ACTIVE_HIGH 1u
#define ACPI_SPI_FIRST_PHASE 0u
#define ACPI_SPI_SECOND_PHASE 1u
#define ACPI_SPI_START_LOW 0u
#define ACPI_SPI_START_HIGH 1u
#define ACPI_RESOURCE_SERIAL_COMMON                                                                \
    u8 revision_id;                                                                                \
    u8 type;                                                                                       \
    u8 producer_consumer;                                                                          \
    u8 slave_mode;                                                                                 \
    u8 type_revision_id;                                                                           \
    u16 type_data_length;                                                                          \
    u16 vendor_length;                                                                             \
    struct acpi_resource_source resource_source;                                                   \
    u8 *vendor_data;
struct acpi_resource_common_serialbus {
    ACPI_RESOURCE_SERIAL_COMMON
};
struct acpi_resource_spi_serialbus {
    ACPI_RESOURCE_SERIAL_COMMON
    u8 wire_mode;        // ACPI_SPI_4WIRE_MODE / ACPI_SPI_3WIRE_MODE
    u8 device_polarity;  // chip select: ACPI_SPI_ACTIVE_LOW / _HIGH
    u8 data_bit_length;
    u8 clock_phase;      // ACPI_SPI_FIRST_PHASE / _SECOND_PHASE
    u8 clock_polarity;   // ACPI_SPI_START_LOW / _HIGH
    u16 device_selection; // the chip select
    u32 connection_speed; // Hz
};

union acpi_resource_data {
    struct acpi_resource_irq irq;
    struct acpi_resource_dma dma;
    struct acpi_resource_start_dependent start_dpf;
    struct acpi_resource_io io;
    struct acpi_resource_fixed_io fixed_io;
    struct acpi_resource_vendor vendor;
    struct acpi_resource_end_tag end_tag;
    struct acpi_resource_memory24 memory24;
    struct acpi_resource_memory32 memory32;
    struct acpi_resource_fixed_memory32 fixed_memory32;
    struct acpi_resource_address address;
    struct acpi_resource_address16 address16;
    struct acpi_resource_address32 address32;
    struct acpi_resource_address64 address64;
    struct acpi_resource_extended_address64 ext_address64;
    struct acpi_resource_extended_irq extended_irq;
    struct acpi_resource_generic_register generic_reg;
    struct acpi_resource_gpio gpio;
    struct acpi_resource_common_serialbus common_serial_bus;
    struct acpi_resource_spi_serialbus spi_serial_bus;
    struct acpi_resource_fixed_dma fixed_dma;
};

// One decoded descriptor; `length` is the whole record's size (aligned),
// the step to the next record.  A decoded list ends with an END_TAG record.
// Decoded records are never shorter than sizeof(struct acpi_resource), so
// a record may be copied whole; a list built by hand may use that size for
// every record too (a link's _SRS list is two records and the end tag).
struct acpi_resource {
    u32 type;
    u32 length;
    union acpi_resource_data data;
};
#define ACPI_RS_SIZE_NO_DATA 8u
#define ACPI_RS_SIZE(type) ((u32)(ACPI_RS_SIZE_NO_DATA + sizeof(type)))
#define ACPI_NEXT_RESOURCE(res) ((struct acpi_resource *)((u8 *)(res) + (res)->length))
#define ACPI_RS_ALIGN 8u

// One _PRT entry; `length` is the record's size, 0 ends the table.
struct acpi_pci_routing_table {
    u32 length;
    u32 pin;         // 0 = INTA
    u64 address;     // device << 16 | 0xFFFF
    u32 source_index;
    char source[4];  // link's path, NUL-terminated, or "" for a GSI in source_index
};

// Connection fields.  A handler of the GPIO (8) or generic serial bus (9)
// space installed with a context whose first member is this record gets
// it filled before every access through a field that follows a Connection
// term: `connection` points at that term's descriptor bytes (valid for
// the access only; acpi_buffer_to_resource makes a record of them),
// `length` is their count and `access_length` the field's AccessAs
// length (0 without one).  An access through a field without a
// connection leaves connection nullptr and length 0.
struct acpi_connection_info {
    u8 *connection;
    u16 length;
    u8 access_length;
};

extern "C" {

using acpi_walk_resource_callback = acpi_status (*)(struct acpi_resource *resource, void *context);
// Decodes `name` ("_CRS", "_PRS", "_AEI") of the device and calls back once
// per descriptor, the end tag excluded.  A callback's AE_CTRL_TERMINATE
// ends the walk with AE_OK.
acpi_status acpi_walk_resources(acpi_handle device, const char *name,
                                acpi_walk_resource_callback user_function, void *context);
// The same over a decoded buffer the caller holds.
acpi_status acpi_walk_resource_buffer(struct acpi_buffer *buffer,
                                      acpi_walk_resource_callback user_function, void *context);
acpi_status acpi_get_current_resources(acpi_handle device, struct acpi_buffer *ret_buffer);
acpi_status acpi_get_possible_resources(acpi_handle device, struct acpi_buffer *ret_buffer);
// Encodes the decoded list (ending in an END_TAG record) and calls _SRS.
acpi_status acpi_set_current_resources(acpi_handle device, struct acpi_buffer *in_buffer);
// address16/32/64 to the 64-bit form; AE_BAD_PARAMETER for other types.
acpi_status acpi_resource_to_address64(struct acpi_resource *resource,
                                       struct acpi_resource_address64 *out);
// The device's _PRT as a sequence of routing records ending in length 0.
acpi_status acpi_get_irq_routing_table(acpi_handle device, struct acpi_buffer *ret_buffer);

// Byte-level conversions, for the kit and host tests.  Malformed input
// (a descriptor running past the end, a length its type does not allow,
// an unknown type, no end tag) fails with an AE_AML_* status and nothing
// is written.  `out` follows the acpi_buffer rules (ACPI_ALLOCATE_BUFFER,
// or AE_BUFFER_OVERFLOW with the length needed).
acpi_status acpi_rs_decode(const u8 *aml, u32 aml_length, struct acpi_buffer *out);
// `list` runs to its END_TAG record; the AML written ends with an end tag.
acpi_status acpi_rs_encode(struct acpi_resource *list, struct acpi_buffer *out_aml);
// One descriptor's bytes (a GPIO or serial bus connection, as a Connection
// term of a field list gives it; an end tag may follow but is not needed)
// to one record in a new allocation, which the caller frees with
// ACPI_FREE.  Malformed bytes: an AE_AML_* status and *resource_ptr
// untouched.
acpi_status acpi_buffer_to_resource(u8 *aml_buffer, u16 aml_buffer_length,
                                    struct acpi_resource **resource_ptr);
// The same for a list of at most `list_length` bytes.
acpi_status acpi_rs_encode_bounded(struct acpi_resource *list, acpi_size list_length,
                                   struct acpi_buffer *out_aml);
// A _PRT value (a package of {address, pin, source, source index}
// packages) to routing records.  `resolve` turns a reference element into
// its full path (nullptr: references are refused).
using acpi_rs_path_resolver = acpi_status (*)(union acpi_object *reference, char *path,
                                              u32 path_size);
acpi_status acpi_rs_create_pci_routing_table(union acpi_object *package,
                                             acpi_rs_path_resolver resolve,
                                             struct acpi_buffer *ret_buffer);

} // extern "C"
