// Message-signalled interrupts as the local APICs decode them: the address
// selects the destination and how it is read, the data the vector and
// delivery.  Portable: the composition is host-tested.
#pragma once

#include <tovix/types.h>

struct msi_msg {
    u32 address_lo;
    u32 address_hi;
    u32 data;
};

#define MSI_ADDR_BASE_HI 0u
#define MSI_ADDR_BASE_LO 0xfee00000u
#define MSI_ADDR_DEST_MODE_LOGICAL 0x4u
#define MSI_ADDR_REDIRECTION_LOWPRI 0x8u
#define MSI_ADDR_DEST_ID_SHIFT 12
#define MSI_ADDR_DEST_ID_MASK 0x000ff000u

#define MSI_DATA_VECTOR_MASK 0xffu
#define MSI_DATA_DELIVERY_LOWPRI 0x100u
#define MSI_DATA_LEVEL_ASSERT 0x4000u

// The message for a vector at destination dest: logical_dest and lowest_prio
// as the APIC driver in force delivers.  Edge, asserted: a message has no
// level to hold.
static inline void msi_compose(struct msi_msg *msg, unsigned int dest, unsigned int vector, bool logical_dest,
                               bool lowest_prio)
{
    msg->address_hi = MSI_ADDR_BASE_HI;
    msg->address_lo = MSI_ADDR_BASE_LO | (logical_dest ? MSI_ADDR_DEST_MODE_LOGICAL : 0u) |
                      (lowest_prio ? MSI_ADDR_REDIRECTION_LOWPRI : 0u) |
                      ((dest << MSI_ADDR_DEST_ID_SHIFT) & MSI_ADDR_DEST_ID_MASK);
    msg->data = MSI_DATA_LEVEL_ASSERT | (lowest_prio ? MSI_DATA_DELIVERY_LOWPRI : 0u) |
                (vector & MSI_DATA_VECTOR_MASK);
}
