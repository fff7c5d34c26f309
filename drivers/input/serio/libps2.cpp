// The PS/2 command exchange.  The sender runs in process context and
// sleeps (libps2_wait.cpp); the driver's interrupt routine feeds each byte
// to ps2_handle_ack() / ps2_handle_response() under the port lock, which
// change `flags`, `cmdcnt`, `cmdbuf` and `nak` and wake the sender.  The
// sender touches those fields only under the same lock.
#include "libps2_internal.h"

#include <tovix/i8042.h>
#include <tovix/libps2.h>
#include <tovix/printk.h>
#include <tovix/serio.h>

namespace {

bool ps2_ack_done(const struct ps2dev *ps2dev) { return !(ps2dev->flags & PS2_FLAG_ACK); }
bool ps2_first_response_done(const struct ps2dev *ps2dev) { return !(ps2dev->flags & PS2_FLAG_CMD1); }
bool ps2_command_done(const struct ps2dev *ps2dev) { return !(ps2dev->flags & PS2_FLAG_CMD); }

} // namespace

extern "C" void ps2_init(struct ps2dev *ps2dev, struct serio *serio)
{
    mutex_init(&ps2dev->cmd_mutex);
    init_waitqueue_head(&ps2dev->wait);
    ps2dev->serio = serio;
}

extern "C" int ps2_sendbyte(struct ps2dev *ps2dev, unsigned char byte, unsigned int timeout_ms)
{
    serio_pause_rx(ps2dev->serio);
    ps2dev->nak = 1;
    ps2dev->flags |= PS2_FLAG_ACK;
    serio_continue_rx(ps2dev->serio);

    if (serio_write(ps2dev->serio, byte) == 0)
        ps2_wait_until(ps2dev, ps2_ack_done, timeout_ms);

    serio_pause_rx(ps2dev->serio);
    ps2dev->flags &= ~PS2_FLAG_ACK;
    serio_continue_rx(ps2dev->serio);
    return -ps2dev->nak;
}

extern "C" void ps2_begin_command(struct ps2dev *ps2dev)
{
    mutex_lock(&ps2dev->cmd_mutex);
    if (i8042_check_port_owner(ps2dev->serio))
        i8042_lock_chip();
}

extern "C" void ps2_end_command(struct ps2dev *ps2dev)
{
    if (i8042_check_port_owner(ps2dev->serio))
        i8042_unlock_chip();
    mutex_unlock(&ps2dev->cmd_mutex);
}

extern "C" void ps2_drain(struct ps2dev *ps2dev, int maxbytes, unsigned int timeout_ms)
{
    if (maxbytes > (int)sizeof(ps2dev->cmdbuf)) {
        pr_warn("ps2_drain: maxbytes %d too large, cut to %d\n", maxbytes, (int)sizeof(ps2dev->cmdbuf));
        maxbytes = sizeof(ps2dev->cmdbuf);
    }
    ps2_begin_command(ps2dev);
    serio_pause_rx(ps2dev->serio);
    ps2dev->flags = PS2_FLAG_CMD;
    ps2dev->cmdcnt = maxbytes;
    serio_continue_rx(ps2dev->serio);
    ps2_wait_until(ps2dev, ps2_command_done, timeout_ms);
    ps2_end_command(ps2dev);
}

extern "C" bool ps2_is_keyboard_id(char id_byte)
{
    switch ((unsigned char)id_byte) {
    case 0xab: case 0xac: case 0x2b: case 0x5d: case 0x60: case 0x47:
        return true;
    default:
        return false;
    }
}

extern "C" int __ps2_command(struct ps2dev *ps2dev, unsigned char *param, int command)
{
    unsigned int send = (command >> 12) & 0xf;
    unsigned int receive = (command >> 8) & 0xf;
    int rc = -1;

    if (receive > sizeof(ps2dev->cmdbuf)) {
        pr_warn("__ps2_command: %#x expects %u response bytes, at most %u\n", command, receive,
                (unsigned int)sizeof(ps2dev->cmdbuf));
        return -1;
    }
    if (send && !param) {
        pr_warn("__ps2_command: %#x has parameters but no buffer\n", command);
        return -1;
    }

    serio_pause_rx(ps2dev->serio);
    ps2dev->flags = command == PS2_CMD_GETID ? PS2_FLAG_WAITID : 0;
    ps2dev->cmdcnt = receive;
    // Bytes that never arrive keep the caller's values.
    if (receive && param)
        for (unsigned int i = 0; i < receive; i++)
            ps2dev->cmdbuf[(receive - 1) - i] = param[i];
    serio_continue_rx(ps2dev->serio);

    do {
        // A device may reset before it acknowledges a reset.
        if (ps2_sendbyte(ps2dev, command & 0xff, command == PS2_CMD_RESET_BAT ? 1000 : 200))
            goto out;
        for (unsigned int i = 0; i < send; i++)
            if (ps2_sendbyte(ps2dev, param[i], 200))
                goto out;

        unsigned int timeout = ps2_wait_until(ps2dev, ps2_first_response_done,
                                              command == PS2_CMD_RESET_BAT ? 4000 : 500);

        if (ps2dev->cmdcnt && !(ps2dev->flags & PS2_FLAG_CMD1)) {
            if (command == PS2_CMD_RESET_BAT) {
                // The second byte comes soon from a keyboard, never from a mouse.
                if (timeout > 100)
                    timeout = 100;
            } else if (command == PS2_CMD_GETID && !ps2_is_keyboard_id(ps2dev->cmdbuf[1])) {
                // A mouse (or a keyboard answering 0xaa) sends one id byte.
                serio_pause_rx(ps2dev->serio);
                ps2dev->flags = ps2dev->cmdcnt = 0;
                serio_continue_rx(ps2dev->serio);
                timeout = 0;
            }
            if (timeout)
                ps2_wait_until(ps2dev, ps2_command_done, timeout);
        }

        if (param)
            for (unsigned int i = 0; i < receive; i++)
                param[i] = ps2dev->cmdbuf[(receive - 1) - i];

        if (ps2dev->cmdcnt && (command != PS2_CMD_RESET_BAT || ps2dev->cmdcnt != 1))
            goto out;
        rc = 0;
    } while (0);
out:
    serio_pause_rx(ps2dev->serio);
    ps2dev->flags = 0;
    serio_continue_rx(ps2dev->serio);
    return rc;
}

extern "C" int ps2_command(struct ps2dev *ps2dev, unsigned char *param, int command)
{
    ps2_begin_command(ps2dev);
    int rc = __ps2_command(ps2dev, param, command);
    ps2_end_command(ps2dev);
    return rc;
}

extern "C" int ps2_handle_ack(struct ps2dev *ps2dev, unsigned char data)
{
    switch (data) {
    case PS2_RET_ACK:
        ps2dev->nak = 0;
        break;
    case PS2_RET_NAK:
        ps2dev->flags |= PS2_FLAG_NAK;
        ps2dev->nak = PS2_RET_NAK;
        break;
    case PS2_RET_ERR:
        if (ps2dev->flags & PS2_FLAG_NAK) {
            ps2dev->flags &= ~PS2_FLAG_NAK;
            ps2dev->nak = PS2_RET_ERR;
            break;
        }
        [[fallthrough]];
    case 0x00:
    case 0x03:
    case 0x04:
        // Some mice send their id without acknowledging the get-id.
        if (ps2dev->flags & PS2_FLAG_WAITID) {
            ps2dev->nak = 0;
            break;
        }
        [[fallthrough]];
    default:
        return 0;
    }

    if (!ps2dev->nak) {
        ps2dev->flags &= ~PS2_FLAG_NAK;
        if (ps2dev->cmdcnt)
            ps2dev->flags |= PS2_FLAG_CMD | PS2_FLAG_CMD1;
    }
    ps2dev->flags &= ~PS2_FLAG_ACK;
    wake_up(&ps2dev->wait);
    if (data != PS2_RET_ACK)
        ps2_handle_response(ps2dev, data);
    return 1;
}

extern "C" int ps2_handle_response(struct ps2dev *ps2dev, unsigned char data)
{
    if (ps2dev->cmdcnt)
        ps2dev->cmdbuf[--ps2dev->cmdcnt] = data;
    if (ps2dev->flags & PS2_FLAG_CMD1) {
        ps2dev->flags &= ~PS2_FLAG_CMD1;
        if (ps2dev->cmdcnt)
            wake_up(&ps2dev->wait);
    }
    if (!ps2dev->cmdcnt) {
        ps2dev->flags &= ~PS2_FLAG_CMD;
        wake_up(&ps2dev->wait);
    }
    return 1;
}

extern "C" void ps2_cmd_aborted(struct ps2dev *ps2dev)
{
    if (ps2dev->flags & PS2_FLAG_ACK)
        ps2dev->nak = 1;
    if (ps2dev->flags & (PS2_FLAG_ACK | PS2_FLAG_CMD))
        wake_up(&ps2dev->wait);
    // Everything but the resend flag.
    ps2dev->flags &= PS2_FLAG_NAK;
}
