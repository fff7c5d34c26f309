// A C2 target modelled at the pin level, for the host tests of the C2
// protocol and for the test module c2port_test.  It follows the frames
// the host clocks in (a frame starts with a strobe, then two instruction
// bits), keeps the address register, the status bits, a flash
// programming engine and a flash of its own.  Freestanding: no library.
//
// Knobs: `stuck` keeps the data line low whenever the target should raise
// it (every data wait fails); `bad_status` answers flash commands with 0x02
// in place of 0x0D.  Connecting the lines (access 1) resynchronises the
// frame decoder, as the target's reset would.
#pragma once

namespace c2sim {

constexpr int kFlashSize = 512;

struct target {
    // Lines and counters.
    int ck = 1, d_host = 0, d_target = 0, dir = 1, connected = 0;
    unsigned long pin_ops = 0;   // every pin operation counted
    unsigned long resets = 0;    // reset pulses recognised
    int stuck = 0, bad_status = 0;

    unsigned char dev_id = 0x16, rev_id = 0x02;
    unsigned char flash[kFlashSize];

    // Frame decoder.
    enum st { IDLE, START, INS, AW_ADDR, AW_STOP, AR_DATA, AR_STOP, DW_LEN, DW_DATA, DW_WAIT, DW_STOP,
              DR_LEN, DR_WAIT, DR_DATA, DR_STOP };
    st state = IDLE;
    int bits = 0, nbit = 0, ins = 0;
    unsigned char addr = 0, out_byte = 0;

    // Target side.
    int in_busy = 0;                 // address reads still answering busy
    unsigned char outq[160];
    int outq_head = 0, outq_len = 0;
    int fp_ctl_seq = 0, fp_enabled = 0;
    enum fpst { FP_CMD, FP_ERASE, FP_HDR, FP_WDATA };
    fpst fp = FP_CMD;
    int fp_cmd = 0, fp_hdr_n = 0, fp_off = 0, fp_len = 0, fp_done = 0;
    int erase_count = 0;

    target()
    {
        for (int i = 0; i < kFlashSize; i++)
            flash[i] = (unsigned char)(i * 7 + 3);
    }

    void push(unsigned char v)
    {
        if (outq_len < (int)sizeof(outq))
            outq[(outq_head + outq_len++) % sizeof(outq)] = v;
    }
    int pop()
    {
        if (!outq_len)
            return 0;
        unsigned char v = outq[outq_head];
        outq_head = (outq_head + 1) % sizeof(outq);
        outq_len--;
        return v;
    }
    unsigned char status() const { return (in_busy ? 0x02 : 0) | (outq_len ? 0x01 : 0); }

    void fpdat_write(unsigned char v)
    {
        switch (fp) {
        case FP_CMD:
            outq_len = 0;
            fp_cmd = v;
            if (!fp_enabled || (v != 0x03 && v != 0x06 && v != 0x07)) {
                push(0x00);
                return;
            }
            push(bad_status ? 0x02 : 0x0D);
            if (bad_status)
                return;
            if (v == 0x03) {
                fp = FP_ERASE;
                fp_hdr_n = 0;
            } else {
                fp = FP_HDR;
                fp_hdr_n = 0;
                fp_off = 0;
            }
            return;
        case FP_ERASE: {
            static const unsigned char arm[3] = {0xDE, 0xAD, 0xA5};
            if (v != arm[fp_hdr_n]) {
                fp = FP_CMD;
                return;
            }
            if (++fp_hdr_n == 3) {
                for (int i = 0; i < kFlashSize; i++)
                    flash[i] = 0xFF;
                erase_count++;
                push(0x0D);
                fp = FP_CMD;
            }
            return;
        }
        case FP_HDR:
            if (fp_hdr_n == 0)
                fp_off = v << 8;
            else if (fp_hdr_n == 1)
                fp_off |= v;
            else
                fp_len = v ? v : 256;
            if (++fp_hdr_n < 3)
                return;
            outq_len = 0;
            push(0x0D);
            if (fp_cmd == 0x06) {
                for (int i = 0; i < fp_len; i++)
                    push(fp_off + i < kFlashSize ? flash[fp_off + i] : 0xFF);
                fp = FP_CMD;
            } else {
                fp = FP_WDATA;
                fp_done = 0;
            }
            return;
        case FP_WDATA:
            if (fp_off + fp_done < kFlashSize)
                flash[fp_off + fp_done] = v;
            if (++fp_done == fp_len) {
                outq_len = 0;
                push(0x0D);
                fp = FP_CMD;
            }
            return;
        }
    }

    void data_written(unsigned char v)
    {
        in_busy = 1;
        if (addr == 0xB4) {
            fpdat_write(v);
        } else if (addr == 0x02) {
            if (v == 0x02)
                fp_ctl_seq = 1;
            else if (v == 0x01 && fp_ctl_seq)
                fp_enabled = 1;
            else
                fp_ctl_seq = 0;
        }
    }

    unsigned char data_read()
    {
        if (addr == 0x00)
            return dev_id;
        if (addr == 0x01)
            return rev_id;
        if (addr == 0xB4)
            return (unsigned char)pop();
        return 0;
    }

    // One rising clock edge: the host strobed.  `d` is what the host drives.
    void edge(int d)
    {
        switch (state) {
        case IDLE:
            state = START;
            break;
        case START:
            // A frame's start strobe is followed by the host driving the
            // data line; two edges without it mean the first was a reset
            // pulse and this one starts the frame.
            resets++;
            reset_target();
            break;
        case INS:
            ins |= d << nbit;
            if (++nbit < 2)
                break;
            nbit = 0;
            bits = 0;
            // First bit sent is bit 0: 11 address write, 01 (0 then 1) address read.
            if (ins == 3)
                state = AW_ADDR;
            else if (ins == 2) {
                state = AR_DATA;
                out_byte = status();
                if (in_busy)
                    in_busy--;
            } else if (ins == 1)
                state = DW_LEN;
            else
                state = DR_LEN;
            break;
        case AW_ADDR:
            bits |= d << nbit;
            if (++nbit == 8) {
                addr = (unsigned char)bits;
                state = AW_STOP;
            }
            break;
        case AR_DATA:
            d_target = (out_byte >> nbit) & 1;
            if (++nbit == 8)
                state = AR_STOP;
            break;
        case DW_LEN:
            if (++nbit == 2) {
                nbit = 0;
                state = DW_DATA;
            }
            break;
        case DW_DATA:
            bits |= d << nbit;
            if (++nbit == 8)
                state = DW_WAIT;
            break;
        case DW_WAIT:
            d_target = stuck ? 0 : 1;
            if (!stuck) {
                data_written((unsigned char)bits);
                state = DW_STOP;
            }
            break;
        case DR_LEN:
            if (++nbit == 2) {
                nbit = 0;
                state = DR_WAIT;
            }
            break;
        case DR_WAIT:
            d_target = stuck ? 0 : 1;
            if (!stuck) {
                out_byte = data_read();
                nbit = 0;
                state = DR_DATA;
            }
            break;
        case DR_DATA:
            d_target = (out_byte >> nbit) & 1;
            if (++nbit == 8)
                state = DR_STOP;
            break;
        case AW_STOP:
        case AR_STOP:
        case DW_STOP:
        case DR_STOP:
            state = IDLE;
            break;
        }
    }

    // Pin operations.
    void set_access(int on)
    {
        pin_ops++;
        connected = on;
        if (on) {
            state = IDLE;
            d_target = 0;
        }
    }
    void set_dir(int in)
    {
        pin_ops++;
        dir = in;
        if (!in && state == START) {
            state = INS;
            nbit = 0;
            ins = 0;
        }
    }
    void reset_target()
    {
        fp_enabled = fp_ctl_seq = 0;
        fp = FP_CMD;
        outq_len = 0;
        in_busy = 0;
    }
    void set_d(int v) { pin_ops++; d_host = v ? 1 : 0; }
    int get_d()
    {
        pin_ops++;
        if (!connected)
            return 1;
        return dir ? d_target : d_host;
    }
    void set_ck(int v)
    {
        pin_ops++;
        int was = ck;
        ck = v ? 1 : 0;
        if (connected && !was && ck)
            edge(d_host);
    }
};

} // namespace c2sim
