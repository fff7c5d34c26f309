// What the serial I/O bus, PS/2, i8042 and AT keyboard host tests put
// behind the kernel services those files call: a counted event-work kick,
// a sender that never sleeps (the scripted devices answer inside the
// write), a recorded input event stream and a scripted i8042 register
// file.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace serio_fakes {

// serio_schedule_event_work() calls.
extern int event_work_kicks;

// serio_reconnect() calls, by port.
extern std::vector<void *> reconnects;

struct recorded_event {
    unsigned int type, code;
    int value;
    bool operator==(const recorded_event &o) const { return type == o.type && code == o.code && value == o.value; }
};
extern std::vector<recorded_event> events;

// The tick the AT keyboard reads.
extern unsigned long ticks;

// The i8042's registers: what the host writes, what it reads.
struct fake_i8042 {
    struct out_byte {
        unsigned char data;
        unsigned char str_bits;  // added to the status while this byte waits (aux, errors, mux port)
    };
    std::deque<out_byte> out;
    std::vector<unsigned char> commands;  // bytes written to the command port
    std::vector<unsigned char> data_writes;  // bytes written to the data port
    unsigned char status_extra = 0x10;    // key lock off
    bool stuck_busy = false;              // input buffer never empties
    unsigned long ticks = 0;
    unsigned long delay_us = 0;
    // Called after each command-port write and each data-port write.
    std::function<void(fake_i8042 &, bool is_command, unsigned char byte)> on_write;

    unsigned char status() const
    {
        unsigned char s = status_extra;
        if (stuck_busy)
            s |= 0x02;
        if (!out.empty())
            s |= 0x01 | out.front().str_bits;
        return s;
    }
    void queue(unsigned char data, unsigned char str_bits = 0) { out.push_back({data, str_bits}); }
};
extern fake_i8042 *i8042;

} // namespace serio_fakes
