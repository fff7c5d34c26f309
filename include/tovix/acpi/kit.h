// The ACPI kit's public interface: namespace objects, evaluation, walks,
// object information, attached data and the _OSI interface list.
//
// The kit is portable code (drivers/acpi/kit/): it reaches the machine
// only through the acpi_os_* services (kit_os.h), so host tests link it
// against fakes.  Status values are the kit's own AE_* codes.
#pragma once

#include <tovix/acpi/acpi_tables.h>
#include <tovix/types.h>

using acpi_size = unsigned long;
using acpi_handle = void *;
using acpi_object_type = u32;
using acpi_io_address = unsigned long;
using acpi_integer = u64;
using acpi_owner_id = u16;

// ---- status codes beyond the table manager's ----------------------------
#define AE_NO_HANDLER 0x0006u
#define AE_NO_HARDWARE_RESPONSE 0x0008u
#define AE_STACK_OVERFLOW 0x000Bu
#define AE_STACK_UNDERFLOW 0x000Cu
#define AE_NOT_IMPLEMENTED 0x000Eu
#define AE_LIMIT 0x0010u
#define AE_TIME 0x0011u
#define AE_NOT_ACQUIRED 0x0014u
#define AE_ALREADY_ACQUIRED 0x0015u
#define AE_NO_GLOBAL_LOCK 0x0017u
#define AE_ABORT_METHOD 0x0018u
#define AE_SAME_HANDLER 0x0019u
#define AE_OWNER_ID_LIMIT 0x001Bu
#define AE_NOT_CONFIGURED 0x001Cu
#define AE_ACCESS 0x001Du
#define AE_IO_ERROR 0x001Eu
#define AE_BAD_CHARACTER 0x1002u
#define AE_BAD_PATHNAME 0x1003u
#define AE_BAD_DATA 0x1004u
#define AE_BAD_HEX_CONSTANT 0x1005u
#define AE_BAD_ADDRESS 0x1009u
#define AE_BAD_VALUE 0x2006u
#define AE_AML_BAD_OPCODE 0x3001u
#define AE_AML_NO_OPERAND 0x3002u
#define AE_AML_OPERAND_TYPE 0x3003u
#define AE_AML_OPERAND_VALUE 0x3004u
#define AE_AML_UNINITIALIZED_LOCAL 0x3005u
#define AE_AML_UNINITIALIZED_ARG 0x3006u
#define AE_AML_UNINITIALIZED_ELEMENT 0x3007u
#define AE_AML_NUMERIC_OVERFLOW 0x3008u
#define AE_AML_REGION_LIMIT 0x3009u
#define AE_AML_BUFFER_LIMIT 0x300Au
#define AE_AML_PACKAGE_LIMIT 0x300Bu
#define AE_AML_DIVIDE_BY_ZERO 0x300Cu
#define AE_AML_BAD_NAME 0x300Du
#define AE_AML_NAME_NOT_FOUND 0x300Eu
#define AE_AML_INTERNAL 0x300Fu
#define AE_AML_INVALID_SPACE_ID 0x3010u
#define AE_AML_STRING_LIMIT 0x3011u
#define AE_AML_NO_RETURN_VALUE 0x3012u
#define AE_AML_METHOD_LIMIT 0x3013u
#define AE_AML_NOT_OWNER 0x3014u
#define AE_AML_MUTEX_ORDER 0x3015u
#define AE_AML_MUTEX_NOT_ACQUIRED 0x3016u
#define AE_AML_INVALID_RESOURCE_TYPE 0x3017u
#define AE_AML_INVALID_INDEX 0x3018u
#define AE_AML_REGISTER_LIMIT 0x3019u
#define AE_AML_NO_WHILE 0x301Au
#define AE_AML_ALIGNMENT 0x301Bu
#define AE_AML_NO_RESOURCE_END_TAG 0x301Cu
#define AE_AML_BAD_RESOURCE_VALUE 0x301Du
#define AE_AML_CIRCULAR_REFERENCE 0x301Eu
#define AE_AML_BAD_RESOURCE_LENGTH 0x301Fu
#define AE_AML_ILLEGAL_ADDRESS 0x3020u
#define AE_AML_LOOP_TIMEOUT 0x3021u
#define AE_AML_UNINITIALIZED_NODE 0x3022u
#define AE_AML_TARGET_TYPE 0x3023u
#define AE_CTRL_RETURN_VALUE 0x4001u
#define AE_CTRL_PENDING 0x4002u
#define AE_CTRL_TERMINATE 0x4003u
#define AE_CTRL_TRUE 0x4004u
#define AE_CTRL_FALSE 0x4005u
#define AE_CTRL_DEPTH 0x4006u
#define AE_CTRL_END 0x4007u
#define AE_CTRL_TRANSFER 0x4008u
#define AE_CTRL_BREAK 0x4009u
#define AE_CTRL_CONTINUE 0x400Au
#define AE_CTRL_SKIP 0x400Bu
#define AE_CTRL_PARSE_CONTINUE 0x400Cu
#define AE_CTRL_PARSE_PENDING 0x400Du
// A package element that named nothing.
#define AE_NULL_ENTRY 0x000Au
#define AE_TYPE 0x000Du
// No such object or handler (a region without a handler for its space).
#define AE_NOT_EXIST 0x0009u
// An evaluation that gave no object where one was needed.
#define AE_NULL_OBJECT 0x0012u

// ---- object types (the ObjectType operator's numbering) ----------------
#define ACPI_TYPE_ANY 0x00u
#define ACPI_TYPE_INTEGER 0x01u
#define ACPI_TYPE_STRING 0x02u
#define ACPI_TYPE_BUFFER 0x03u
#define ACPI_TYPE_PACKAGE 0x04u
#define ACPI_TYPE_FIELD_UNIT 0x05u
#define ACPI_TYPE_DEVICE 0x06u
#define ACPI_TYPE_EVENT 0x07u
#define ACPI_TYPE_METHOD 0x08u
#define ACPI_TYPE_MUTEX 0x09u
#define ACPI_TYPE_REGION 0x0Au
#define ACPI_TYPE_POWER 0x0Bu
#define ACPI_TYPE_PROCESSOR 0x0Cu
#define ACPI_TYPE_THERMAL 0x0Du
#define ACPI_TYPE_BUFFER_FIELD 0x0Eu
#define ACPI_TYPE_DDB_HANDLE 0x0Fu
#define ACPI_TYPE_DEBUG_OBJECT 0x10u
#define ACPI_TYPE_EXTERNAL_MAX 0x10u
// Kit-internal kinds that callers may still meet in results.
#define ACPI_TYPE_LOCAL_REFERENCE 0x14u
#define ACPI_TYPE_LOCAL_ALIAS 0x15u

// ---- objects passed in and out of evaluation ---------------------------
//
// A result buffer holds one acpi_object followed by everything it points
// to (strings, buffers, package elements), so freeing the buffer's
// pointer frees it all.
union acpi_object {
    acpi_object_type type;
    struct {
        acpi_object_type type;
        u64 value;
    } integer;
    struct {
        acpi_object_type type;
        u32 length; // bytes, without the terminating NUL
        char *pointer;
    } string;
    struct {
        acpi_object_type type;
        u32 length;
        u8 *pointer;
    } buffer;
    struct {
        acpi_object_type type;
        u32 count;
        union acpi_object *elements;
    } package;
    struct {
        acpi_object_type type;
        acpi_object_type actual_type; // type of the object referred to
        acpi_handle handle;
    } reference;
    struct {
        acpi_object_type type;
        u32 proc_id;
        acpi_io_address pblk_address;
        u32 pblk_length;
    } processor;
    struct {
        acpi_object_type type;
        u32 system_level;
        u32 resource_order;
    } power_resource;
};

struct acpi_object_list {
    u32 count;
    union acpi_object *pointer;
};

// length ACPI_ALLOCATE_BUFFER asks the kit to allocate (the caller frees
// the pointer with ACPI_FREE); otherwise the caller's pointer/length is
// filled, AE_BUFFER_OVERFLOW with the needed length when too small.
struct acpi_buffer {
    acpi_size length;
    void *pointer;
};
#define ACPI_ALLOCATE_BUFFER ((acpi_size)-1)
#define ACPI_ALLOCATE_LOCAL_BUFFER ((acpi_size)-2)
#define AE_BUFFER_OVERFLOW 0x1006u

// Name formats of acpi_get_name.
#define ACPI_FULL_PATHNAME 0
#define ACPI_SINGLE_NAME 1
#define ACPI_FULL_PATHNAME_NO_TRAILING 2

// The root of the namespace, for calls that take a starting handle.
#define ACPI_ROOT_OBJECT ((acpi_handle)(uintptr_t)-1)
#define ACPI_UINT32_MAX 0xFFFFFFFFu

// ---- device identification ---------------------------------------------
struct acpi_pnp_device_id {
    u32 length; // including the NUL
    char *string;
};
struct acpi_pnp_device_id_list {
    u32 count;
    u32 list_size; // bytes of the whole list
    struct acpi_pnp_device_id ids[];
};

// Which fields of acpi_device_info are valid.
#define ACPI_VALID_STA 0x0001u
#define ACPI_VALID_ADR 0x0002u
#define ACPI_VALID_HID 0x0004u
#define ACPI_VALID_UID 0x0008u
#define ACPI_VALID_CID 0x0020u
#define ACPI_VALID_CLS 0x0040u
#define ACPI_VALID_SXDS 0x0100u
#define ACPI_VALID_SXWS 0x0200u
// flags
#define ACPI_PCI_ROOT_BRIDGE 0x01u

// _STA bits
#define ACPI_STA_DEVICE_PRESENT 0x01u
#define ACPI_STA_DEVICE_ENABLED 0x02u
#define ACPI_STA_DEVICE_UI 0x04u
#define ACPI_STA_DEVICE_FUNCTIONING 0x08u
#define ACPI_STA_DEFAULT 0x0Fu

// One allocation (free with ACPI_FREE); strings live after the record.
struct acpi_device_info {
    u32 info_size;
    u32 name; // four characters, little-endian
    acpi_object_type type;
    u8 param_count;
    u16 valid;
    u8 flags;
    u8 highest_dstates[4]; // _SxD, 0xFF when absent
    u8 lowest_dstates[5];  // _SxW, 0xFF when absent
    u32 current_status;    // _STA, ACPI_STA_DEFAULT when absent
    u64 address;           // _ADR
    struct acpi_pnp_device_id hardware_id;
    struct acpi_pnp_device_id unique_id;
    struct acpi_pnp_device_id class_code;
    struct acpi_pnp_device_id_list compatible_id_list; // last: variable
};

extern "C" {

// The status's name ("AE_NOT_FOUND"), for messages; "AE_UNKNOWN_STATUS"
// for a value the kit does not know.
const char *acpi_format_exception(acpi_status status);

// ---- allocation (through the OS layer) --------------------------------
void *acpi_os_allocate(acpi_size size);
void *acpi_os_allocate_zeroed(acpi_size size);
void acpi_os_free(void *p);
#define ACPI_FREE(p) acpi_os_free(p)

// ---- start-up -----------------------------------------------------------
// Switches the kernel sets before start-up (boot options).
extern u8 acpi_gbl_create_osi_method;        // default 1
extern u8 acpi_gbl_auto_serialize_methods;   // default 1
extern u8 acpi_gbl_disable_ssdt_table_install;
extern u8 acpi_gbl_disable_auto_repair;
extern u8 acpi_gbl_enable_interpreter_slack;
extern u8 acpi_gbl_copy_dsdt_locally;
extern u8 acpi_gbl_reduced_hardware;
// Revision of the DSDT: below 2 integers are 32 bits wide.
extern u8 acpi_gbl_integer_bit_width;

// Kit state, the OS layer (acpi_os_initialize), the predefined names.
acpi_status acpi_initialize_subsystem(void);
// Loads the DSDT and every SSDT into the namespace.  A table whose AML
// cannot be parsed in part keeps what did load.
acpi_status acpi_load_tables(void);
// Loads one more definition block (tests; tables from the RAM disk).
acpi_status acpi_load_table(acpi_table_header *table);
// Flags of acpi_enable_subsystem / acpi_initialize_objects.
#define ACPI_FULL_INITIALIZATION 0x00u
#define ACPI_NO_ADDRESS_SPACE_INIT 0x01u
#define ACPI_NO_HARDWARE_INIT 0x02u
#define ACPI_NO_EVENT_INIT 0x04u
#define ACPI_NO_HANDLER_INIT 0x08u
#define ACPI_NO_ACPI_ENABLE 0x10u
#define ACPI_NO_DEVICE_INIT 0x20u
#define ACPI_NO_OBJECT_INIT 0x40u
// Hardware into ACPI mode, events and default region handlers.
acpi_status acpi_enable_subsystem(u32 flags);
// _REG for the default spaces, _INI of present devices.
acpi_status acpi_initialize_objects(u32 flags);
acpi_status acpi_terminate(void);

// ---- namespace ----------------------------------------------------------
// `pathname` is absolute ("\_SB.PCI0"), or relative to `parent` and
// looked up below it only (no search of the enclosing scopes, so asking
// a device for "_EJ0" never finds an ancestor's).
acpi_status acpi_get_handle(acpi_handle parent, const char *pathname, acpi_handle *ret_handle);
// ACPI_FULL_PATHNAME: "\_SB_.PCI0"; ACPI_SINGLE_NAME: "PCI0".
acpi_status acpi_get_name(acpi_handle handle, u32 name_type, struct acpi_buffer *ret_path_ptr);
acpi_status acpi_get_type(acpi_handle handle, acpi_object_type *ret_type);
acpi_status acpi_get_parent(acpi_handle handle, acpi_handle *ret_handle);
// Next child of `parent` after `child` (nullptr: first) of `type` (ANY).
acpi_status acpi_get_next_object(acpi_object_type type, acpi_handle parent, acpi_handle child,
                                 acpi_handle *ret_handle);

using acpi_walk_callback = acpi_status (*)(acpi_handle object, u32 nesting_level, void *context,
                                           void **return_value);
// Depth-first walk below `start_object`.  A callback returning
// AE_CTRL_DEPTH skips the object's children, AE_CTRL_TERMINATE ends the
// walk with AE_OK, any other failure ends it with that status.
acpi_status acpi_walk_namespace(acpi_object_type type, acpi_handle start_object, u32 max_depth,
                                acpi_walk_callback descending_callback,
                                acpi_walk_callback ascending_callback, void *context,
                                void **return_value);
// Devices whose _HID or _CID equals `hid` (nullptr: every device) and
// whose _STA says present or functioning.
acpi_status acpi_get_devices(const char *hid, acpi_walk_callback user_function, void *context,
                             void **return_value);
acpi_status acpi_get_object_info(acpi_handle handle, struct acpi_device_info **return_buffer);

// ---- evaluation ---------------------------------------------------------
// `pathname` nullptr evaluates `handle` itself.  A name that is not a
// method returns a copy of its value.  return_buffer may be nullptr.
acpi_status acpi_evaluate_object(acpi_handle handle, const char *pathname,
                                 struct acpi_object_list *parameter_objects,
                                 struct acpi_buffer *return_buffer);
// The same, failing with AE_TYPE when the result is not `return_type`.
acpi_status acpi_evaluate_object_typed(acpi_handle handle, const char *pathname,
                                       struct acpi_object_list *external_params,
                                       struct acpi_buffer *return_buffer,
                                       acpi_object_type return_type);

// ---- data attached to namespace objects --------------------------------
using acpi_object_handler = void (*)(acpi_handle object, void *data);
acpi_status acpi_attach_data(acpi_handle object, acpi_object_handler handler, void *data);
acpi_status acpi_detach_data(acpi_handle object, acpi_object_handler handler);
acpi_status acpi_get_data(acpi_handle object, acpi_object_handler handler, void **data);
// As acpi_get_data, calling `callback` on the data while the namespace is
// still locked (the caller takes its own reference there).
acpi_status acpi_get_data_full(acpi_handle object, acpi_object_handler handler, void **data,
                               void (*callback)(void *));

// ---- _OSI ---------------------------------------------------------------
acpi_status acpi_install_interface(const char *interface_name);
acpi_status acpi_remove_interface(const char *interface_name);
// Actions of acpi_update_interfaces: bits of which strings to touch.
#define ACPI_FEATURE_STRINGS 0x1u
#define ACPI_VENDOR_STRINGS 0x2u
#define ACPI_DISABLE_INTERFACES 0x4u
#define ACPI_ENABLE_INTERFACES 0x0u
#define ACPI_DISABLE_ALL_VENDOR_STRINGS (ACPI_DISABLE_INTERFACES | ACPI_VENDOR_STRINGS)
#define ACPI_DISABLE_ALL_FEATURE_STRINGS (ACPI_DISABLE_INTERFACES | ACPI_FEATURE_STRINGS)
#define ACPI_DISABLE_ALL_STRINGS (ACPI_DISABLE_INTERFACES | ACPI_VENDOR_STRINGS | ACPI_FEATURE_STRINGS)
acpi_status acpi_update_interfaces(u8 action);
using acpi_interface_handler = u32 (*)(const char *interface_name, u32 supported);
acpi_status acpi_install_interface_handler(acpi_interface_handler handler);

// ---- address spaces -----------------------------------------------------
// SYSTEM_MEMORY 0 and SYSTEM_IO 1 come with the table layouts.
#define ACPI_ADR_SPACE_PCI_CONFIG 2u
#define ACPI_ADR_SPACE_EC 3u
#define ACPI_ADR_SPACE_SMBUS 4u
#define ACPI_ADR_SPACE_CMOS 5u
#define ACPI_ADR_SPACE_PCI_BAR_TARGET 6u
#define ACPI_ADR_SPACE_IPMI 7u
#define ACPI_ADR_SPACE_GPIO 8u
#define ACPI_ADR_SPACE_GSBUS 9u
#define ACPI_ADR_SPACE_PLATFORM_COMM 10u
#define ACPI_ADR_SPACE_FIXED_HARDWARE 0x7Fu
#define ACPI_ADR_SPACE_DEFAULT_HANDLER ((acpi_adr_space_handler)nullptr)
#define ACPI_READ 0u
#define ACPI_WRITE 1u
using acpi_adr_space_type = u8;
using acpi_adr_space_handler = acpi_status (*)(u32 function, acpi_physical_address address,
                                               u32 bit_width, u64 *value, void *handler_context,
                                               void *region_context);
// Called when a region is attached (function ACPI_REGION_ACTIVATE) or
// detached; may replace *region_context.
using acpi_adr_space_setup = acpi_status (*)(acpi_handle region_handle, u32 function,
                                             void *handler_context, void **region_context);
#define ACPI_REGION_ACTIVATE 0u
#define ACPI_REGION_DEACTIVATE 1u
acpi_status acpi_install_address_space_handler(acpi_handle device, acpi_adr_space_type space_id,
                                               acpi_adr_space_handler handler,
                                               acpi_adr_space_setup setup, void *context);
acpi_status acpi_remove_address_space_handler(acpi_handle device, acpi_adr_space_type space_id,
                                              acpi_adr_space_handler handler);
// Whether [address, address + length) of `space_id` overlaps an operation
// region some AML declares.  Returns the number of overlapping regions;
// `warn` logs each one.
u32 acpi_check_address_range(acpi_adr_space_type space_id, acpi_physical_address address,
                             acpi_size length, u8 warn);

// ---- notifications ------------------------------------------------------
#define ACPI_SYSTEM_NOTIFY 0x1u
#define ACPI_DEVICE_NOTIFY 0x2u
#define ACPI_ALL_NOTIFY (ACPI_SYSTEM_NOTIFY | ACPI_DEVICE_NOTIFY)
#define ACPI_MAX_SYS_NOTIFY 0x7Fu
using acpi_notify_handler = void (*)(acpi_handle device, u32 value, void *context);
// Handlers on the root object (ACPI_ROOT_OBJECT) see every notification.
// Values up to 0x7F go to system handlers, above to device handlers.
// AML's Notify queues the calls through acpi_os_execute(OSL_NOTIFY_HANDLER).
acpi_status acpi_install_notify_handler(acpi_handle device, u32 handler_type,
                                        acpi_notify_handler handler, void *context);
acpi_status acpi_remove_notify_handler(acpi_handle device, u32 handler_type,
                                       acpi_notify_handler handler);

// ---- evaluation limits (ours) -------------------------------------------
// A While loop stops after this many iterations (AE_TIME)...
#define ACPI_MAX_LOOP_ITERATIONS 0xFFFFu
// ...or when one evaluation has run this long (AE_TIME).
#define ACPI_MAX_EVALUATION_MS 5000u
// Method calls nested deeper fail with AE_NO_MEMORY.  The interpreter
// recurses on the caller's (8 KiB) kernel stack, which bounds this.
#define ACPI_MAX_CALL_DEPTH 16u
// Packages nest at most this deep in what a Store copies and in what an
// evaluation hands out (AE_AML_PACKAGE_LIMIT past it).
#define ACPI_MAX_PACKAGE_DEPTH 32u

} // extern "C"
