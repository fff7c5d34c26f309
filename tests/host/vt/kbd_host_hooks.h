// What the key translation and the table back ends reached, as the host
// tests' stand-ins for consoles, terminals and character maps saw it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tovix/keyboard.h>

struct kbd_host_record {
    int foreground = 0;
    std::string bytes[63];     // per console, in order (breaks as "<BRK>")
    std::vector<int> specials; // special-function values that left the keyboard
    std::vector<int> switches; // console switch requests
    std::vector<unsigned long> events; // notifier events
    bool repeat_blocked = false;
    int stop_event = 0; // notifier event answered with the stop value (0: none)
    unsigned long now_ms = 0;
    int led_schedules = 0;
};

kbd_host_record &kbd_host();
void kbd_host_reset();

// The user translation table's keyboard conversions in these tests:
// Latin-1 one to one, except that byte 0xA4 is the euro sign, as a loaded
// map would make it.
constexpr uint32_t KBD_HOST_EURO = 0x20AC;
