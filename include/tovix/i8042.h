// The PC keyboard controller (Intel 8042 and compatibles): the services
// it offers to the PS/2 library and to platform code.
//
// Controller commands are 16-bit values: the low byte goes to the command
// port, bits 12-15 count the parameter bytes written to the data port,
// bits 8-11 the result bytes read back.  Every port access is made under
// `i8042_lock` (interrupts off); `i8042_mutex` is the chip lock that keeps
// one PS/2 exchange on a port from interleaving with another's.
#pragma once

#include <tovix/serio.h>
#include <tovix/types.h>

// Status register (command port, read).
constexpr unsigned char I8042_STR_PARITY = 0x80;
constexpr unsigned char I8042_STR_TIMEOUT = 0x40;
constexpr unsigned char I8042_STR_AUXDATA = 0x20;
constexpr unsigned char I8042_STR_KEYLOCK = 0x10;
constexpr unsigned char I8042_STR_MUXERR = 0x04;
constexpr unsigned char I8042_STR_IBF = 0x02;
constexpr unsigned char I8042_STR_OBF = 0x01;

// Command byte ("CTR").
constexpr unsigned char I8042_CTR_KBDINT = 0x01;
constexpr unsigned char I8042_CTR_AUXINT = 0x02;
constexpr unsigned char I8042_CTR_IGNKEYLOCK = 0x08;
constexpr unsigned char I8042_CTR_KBDDIS = 0x10;
constexpr unsigned char I8042_CTR_AUXDIS = 0x20;
constexpr unsigned char I8042_CTR_XLATE = 0x40;

// Controller commands.
constexpr int I8042_CMD_CTL_RCTR = 0x0120;
constexpr int I8042_CMD_CTL_WCTR = 0x1060;
constexpr int I8042_CMD_CTL_TEST = 0x01aa;
constexpr int I8042_CMD_KBD_DISABLE = 0x00ad;
constexpr int I8042_CMD_KBD_ENABLE = 0x00ae;
constexpr int I8042_CMD_KBD_TEST = 0x01ab;
constexpr int I8042_CMD_KBD_LOOP = 0x11d2;
constexpr int I8042_CMD_AUX_DISABLE = 0x00a7;
constexpr int I8042_CMD_AUX_ENABLE = 0x00a8;
constexpr int I8042_CMD_AUX_TEST = 0x01a9;
constexpr int I8042_CMD_AUX_SEND = 0x10d4;
constexpr int I8042_CMD_AUX_LOOP = 0x11d3;
constexpr int I8042_CMD_AUX_LOOP_NOREAD = 0x10d3;
constexpr int I8042_CMD_MUX_PFX = 0x0090;
constexpr int I8042_CMD_MUX_SEND = 0x1090;
constexpr int I8042_CMD_DRITEK = 0x1059;
constexpr int I8042_CMD_WRITE_OUTPUT = 0x10d1;
constexpr int I8042_CMD_NULL = 0x00ff;

constexpr unsigned char I8042_RET_CTL_TEST = 0x55;

constexpr int I8042_KBD_PHYS_DESC = 0; // (port numbers in i8042_ports)
constexpr int I8042_NUM_MUX_PORTS = 4;
constexpr int I8042_NUM_PORTS = I8042_NUM_MUX_PORTS + 2;

extern "C" {
void i8042_lock_chip(void);
void i8042_unlock_chip(void);
int i8042_command(unsigned char *param, int command);
bool i8042_check_port_owner(const struct serio *serio);
int i8042_install_filter(bool (*filter)(unsigned char data, unsigned char str, struct serio *serio));
int i8042_remove_filter(bool (*filter)(unsigned char data, unsigned char str, struct serio *serio));
long i8042_panic_blink(int state);
}
