// The PS/2 device protocol's command exchange, for serio drivers.
//
// A command byte and each parameter byte are sent and acknowledged, then
// the device's response bytes are collected.  The driver's `interrupt`
// offers every received byte to ps2_handle_ack() / ps2_handle_response()
// first (port lock held); they consume the bytes of the command in
// progress and leave everything else to the driver.  The sender sleeps,
// so commands are sent from process context only; `cmd_mutex` allows one
// command per device, and on i8042 ports the controller's chip lock is
// held for the whole exchange.
#pragma once

#include <tovix/mutex.h>
#include <tovix/serio.h>
#include <tovix/types.h>
#include <tovix/wait.h>

// Commands: low byte the command, bits 8-11 response bytes (at most 8),
// bits 12-15 parameter bytes.
constexpr int PS2_CMD_GETID = 0x02f2;
constexpr int PS2_CMD_RESET_BAT = 0x02ff;

// Device answers.
constexpr unsigned char PS2_RET_BAT = 0xaa;
constexpr unsigned char PS2_RET_ID = 0x00;
constexpr unsigned char PS2_RET_ACK = 0xfa;
constexpr unsigned char PS2_RET_NAK = 0xfe;
constexpr unsigned char PS2_RET_ERR = 0xfc;

// `flags`
constexpr unsigned long PS2_FLAG_ACK = 1;       // waiting for an acknowledgement
constexpr unsigned long PS2_FLAG_CMD = 2;       // collecting responses
constexpr unsigned long PS2_FLAG_CMD1 = 4;      // waiting for the first response
constexpr unsigned long PS2_FLAG_WAITID = 8;    // get id: some mice answer without acknowledging
constexpr unsigned long PS2_FLAG_NAK = 16;      // a resend (0xfe) was received

struct ps2dev {
    struct serio *serio;
    struct mutex cmd_mutex;
    wait_queue_head_t wait;
    unsigned long flags;
    unsigned char cmdbuf[8];
    unsigned char cmdcnt;
    unsigned char nak;  // 0 acknowledged, 0xfe / 0xfc refused, 1 no answer
};

extern "C" {
void ps2_init(struct ps2dev *ps2dev, struct serio *serio);
int ps2_sendbyte(struct ps2dev *ps2dev, unsigned char byte, unsigned int timeout_ms);
void ps2_drain(struct ps2dev *ps2dev, int maxbytes, unsigned int timeout_ms);
void ps2_begin_command(struct ps2dev *ps2dev);
void ps2_end_command(struct ps2dev *ps2dev);
int __ps2_command(struct ps2dev *ps2dev, unsigned char *param, int command);
int ps2_command(struct ps2dev *ps2dev, unsigned char *param, int command);
int ps2_handle_ack(struct ps2dev *ps2dev, unsigned char data);
int ps2_handle_response(struct ps2dev *ps2dev, unsigned char data);
void ps2_cmd_aborted(struct ps2dev *ps2dev);
bool ps2_is_keyboard_id(char id);
}
