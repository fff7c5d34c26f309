// The C2 protocol and the port operations behind the sysfs files of the
// module "core"; kept apart from the class and attribute glue so that the
// protocol runs on the host against a simulated target.
#pragma once

#include <tovix/c2port.h>

// Target registers and flash programming codes.
#define C2PORT_DEVICEID   0x00
#define C2PORT_REVID      0x01
#define C2PORT_FPCTL      0x02
#define C2PORT_FPDAT      0xB4
#define C2PORT_INBUSY     0x02
#define C2PORT_OUTREADY   0x01
#define C2PORT_DEVICE_ERASE 0x03
#define C2PORT_BLOCK_READ   0x06
#define C2PORT_BLOCK_WRITE  0x07
#define C2PORT_COMMAND_OK   0x0D

// The size of one flash transfer; callers split larger ones.
#define C2PORT_XFER_MAX 128

// Each store returns the written length or a negative error; each read of
// an identifier stores the value.  All take the port's mutex.
ssize_t c2port_store_access(struct c2port_device *c2dev, const char *buf, size_t count);
ssize_t c2port_store_flash_access(struct c2port_device *c2dev, const char *buf, size_t count);
ssize_t c2port_store_reset(struct c2port_device *c2dev, size_t count);
ssize_t c2port_store_flash_erase(struct c2port_device *c2dev, size_t count);
int c2port_read_id(struct c2port_device *c2dev, u8 reg, u8 *val);
ssize_t c2port_flash_read(struct c2port_device *c2dev, char *buf, loff_t offset, size_t count);
ssize_t c2port_flash_write(struct c2port_device *c2dev, const char *buf, loff_t offset, size_t count);
// Sets up the fields of a new port and disconnects it; no allocation.
void c2port_init_port(struct c2port_device *c2dev, const char *name, struct c2port_ops *ops);
bool c2port_ops_valid(const struct c2port_ops *ops);
