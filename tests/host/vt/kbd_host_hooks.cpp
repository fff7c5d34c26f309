// Stand-ins for what the keyboard reaches outside itself, recording it.
#include "kbd_host_hooks.h"

#include <tovix/consolemap.h>
#include <tovix/notifier.h>

#include "../../../drivers/tty/vt/kbd_internal.h"

namespace {
kbd_host_record g_record;
}

kbd_host_record &kbd_host() { return g_record; }
void kbd_host_reset() { g_record = kbd_host_record{}; }

extern "C" {

void kbd_hook_put(int console, const unsigned char *bytes, size_t n)
{
    g_record.bytes[console].append(reinterpret_cast<const char *>(bytes), n);
}
void kbd_hook_put_break(int console) { g_record.bytes[console] += "<BRK>"; }
int kbd_hook_foreground(void) { return g_record.foreground; }
bool kbd_hook_repeat_blocked(int) { return g_record.repeat_blocked; }
int kbd_hook_notify(unsigned long event, struct keyboard_notifier_param *param)
{
    param->vc = nullptr;
    g_record.events.push_back(event);
    return (int)event == g_record.stop_event ? NOTIFY_STOP : NOTIFY_DONE;
}
void kbd_hook_special(int, int fn) { g_record.specials.push_back(fn); }
void kbd_hook_set_console(int nr) { g_record.switches.push_back(nr); }
unsigned long kbd_hook_now_ms(void) { return g_record.now_ms; }
void kbd_schedule_leds(void) { g_record.led_schedules++; }

u32 conv_8bit_to_uni(unsigned char c) { return c == 0xA4 ? KBD_HOST_EURO : c; }
int conv_uni_to_8bit(u32 uni)
{
    if (uni == KBD_HOST_EURO)
        return 0xA4;
    if (uni == 0xA4)
        return -1;
    return uni < 0x100 ? (int)uni : -1;
}

} // extern "C"
