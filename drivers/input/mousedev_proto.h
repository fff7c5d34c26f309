// The PS/2 side of the mouse device: queueing motion into a reader's
// packet ring, building 3- and 4-byte packets from it, and answering the
// command bytes a PS/2 mouse driver writes.
//
// Pure state changes on one reader's record, so that the host tests run
// the same code.  The kernel calls them under the reader's packet_lock;
// they never sleep, allocate or print.  `Client` is any record with the
// fields named below (the kernel's mousedev_client has them all).
#pragma once

constexpr int MOUSEDEV_PACKET_QUEUE_LEN = 16;

enum mousedev_emul {
    MOUSEDEV_EMUL_PS2 = 0,
    MOUSEDEV_EMUL_IMPS = 1,
    MOUSEDEV_EMUL_EXPS = 2,
};

// Motion gathered between two synchronisation reports of one device.
struct mousedev_hw_data {
    int dx, dy, dz;
    int x, y;
    int abs_event;
    unsigned int buttons;  // bit 0 left, 1 right, 2 middle, 3 side, 4 extra
};

struct mousedev_motion {
    int dx, dy, dz;
    unsigned int buttons;
};

// Bytes that switch a stream to the wheel protocols.
constexpr unsigned char mousedev_imps_seq[] = {0xf3, 200, 0xf3, 100, 0xf3, 80};
constexpr unsigned char mousedev_imex_seq[] = {0xf3, 200, 0xf3, 200, 0xf3, 80};

namespace mousedev_detail {
constexpr int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
}

// Adds one device frame to the reader's ring.  `buttons` is the button
// state of the device whose readers are told.  Returns whether the reader
// has a packet ready.
template <typename Client>
bool mousedev_queue_motion(Client *client, const struct mousedev_hw_data *packet, unsigned int buttons,
                           int xres, int yres)
{
    struct mousedev_motion *p = &client->packets[client->head];

    if (client->ready && p->buttons != buttons) {
        unsigned int new_head = (client->head + 1) % MOUSEDEV_PACKET_QUEUE_LEN;
        // A full ring merges the change into the newest packet.
        if (new_head != client->tail) {
            client->head = new_head;
            p = &client->packets[new_head];
            *p = {};
        }
    }

    if (packet->abs_event) {
        p->dx += packet->x - client->pos_x;
        p->dy += packet->y - client->pos_y;
        client->pos_x = packet->x;
        client->pos_y = packet->y;
    }

    client->pos_x = mousedev_detail::clamp(client->pos_x + packet->dx, 0, xres);
    client->pos_y = mousedev_detail::clamp(client->pos_y + packet->dy, 0, yres);

    p->dx += packet->dx;
    p->dy += packet->dy;
    p->dz += packet->dz;
    p->buttons = buttons;

    if (p->dx || p->dy || p->dz || p->buttons != client->last_buttons)
        client->ready = 1;
    return client->ready;
}

// Builds the next packet from the oldest queued motion into ps2_data and
// sets bufsiz to its length.  Motion too large for one report stays queued.
template <typename Client> void mousedev_packet(Client *client, unsigned char *ps2_data)
{
    using mousedev_detail::clamp;
    struct mousedev_motion *p = &client->packets[client->tail];

    ps2_data[0] = (unsigned char)(0x08 | ((p->dx < 0) << 4) | ((p->dy < 0) << 5) | (p->buttons & 0x07));
    int sx = clamp(p->dx, -127, 127);
    int sy = clamp(p->dy, -127, 127);
    ps2_data[1] = (unsigned char)sx;
    ps2_data[2] = (unsigned char)sy;
    p->dx -= sx;
    p->dy -= sy;

    switch (client->mode) {
    case MOUSEDEV_EMUL_EXPS: {
        int sz = clamp(p->dz, -7, 7);
        ps2_data[3] = (unsigned char)((sz & 0x0f) | ((p->buttons & 0x18) << 1));
        p->dz -= sz;
        client->bufsiz = 4;
        break;
    }
    case MOUSEDEV_EMUL_IMPS: {
        ps2_data[0] |= (unsigned char)(((p->buttons & 0x10) >> 3) | ((p->buttons & 0x08) >> 1));
        int sz = clamp(p->dz, -127, 127);
        ps2_data[3] = (unsigned char)sz;
        p->dz -= sz;
        client->bufsiz = 4;
        break;
    }
    case MOUSEDEV_EMUL_PS2:
    default:
        ps2_data[0] |= (unsigned char)(((p->buttons & 0x10) >> 3) | ((p->buttons & 0x08) >> 1));
        p->dz = 0;
        client->bufsiz = 3;
        break;
    }

    if (!p->dx && !p->dy && !p->dz) {
        if (client->tail == client->head) {
            client->ready = 0;
            client->last_buttons = p->buttons;
        } else {
            client->tail = (client->tail + 1) % MOUSEDEV_PACKET_QUEUE_LEN;
        }
    }
}

// One command byte written by the reader: follows the switch sequences
// and makes the answer (which replaces unread bytes) readable.
template <typename Client> void mousedev_command(Client *client, unsigned char c)
{
    if (c == mousedev_imex_seq[client->imexseq]) {
        if (++client->imexseq == (int)sizeof(mousedev_imex_seq)) {
            client->imexseq = 0;
            client->mode = MOUSEDEV_EMUL_EXPS;
        }
    } else {
        client->imexseq = 0;
    }

    if (c == mousedev_imps_seq[client->impsseq]) {
        if (++client->impsseq == (int)sizeof(mousedev_imps_seq)) {
            client->impsseq = 0;
            client->mode = MOUSEDEV_EMUL_IMPS;
        }
    } else {
        client->impsseq = 0;
    }

    client->ps2[0] = 0xfa;
    switch (c) {
    case 0xeb:  // read data: a fresh packet after the acknowledgement
        mousedev_packet(client, &client->ps2[1]);
        client->bufsiz++;
        break;
    case 0xf2:  // get id
        switch (client->mode) {
        case MOUSEDEV_EMUL_PS2:
            client->ps2[1] = 0;
            break;
        case MOUSEDEV_EMUL_IMPS:
            client->ps2[1] = 3;
            break;
        case MOUSEDEV_EMUL_EXPS:
            client->ps2[1] = 4;
            break;
        }
        client->bufsiz = 2;
        break;
    case 0xe9:  // status request
        client->ps2[1] = 0x60;
        client->ps2[2] = 3;
        client->ps2[3] = 200;
        client->bufsiz = 4;
        break;
    case 0xff:  // reset
        client->impsseq = 0;
        client->imexseq = 0;
        client->mode = MOUSEDEV_EMUL_PS2;
        client->ps2[1] = 0xaa;
        client->ps2[2] = 0x00;
        client->bufsiz = 3;
        break;
    default:
        client->bufsiz = 1;
        break;
    }
    client->buffer = client->bufsiz;
}

// Takes up to `count` readable bytes into `out`, building a packet first
// when none is unread; returns how many.
template <typename Client> unsigned int mousedev_take(Client *client, unsigned char *out, unsigned int count)
{
    if (!client->buffer && client->ready) {
        mousedev_packet(client, client->ps2);
        client->buffer = client->bufsiz;
    }
    if (count > (unsigned int)client->buffer)
        count = (unsigned int)client->buffer;
    for (unsigned int i = 0; i < count; i++)
        out[i] = client->ps2[client->bufsiz - client->buffer + (int)i];
    client->buffer -= (int)count;
    return count;
}
