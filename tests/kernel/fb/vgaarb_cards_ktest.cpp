// The VGA arbiter's kernel calls on two cards (QEMU's std VGA at 00:02.0,
// the boot device, and a Cirrus at 00:03.0, both on the root bus): the
// first lock asks the drivers' decode hooks, a lock moves the legacy
// decoding (the command-register enables of the card that is not alone on
// its bus, with its interrupt hook around it), a conflicting lock is
// refused or waited for until the holder lets go, and a card that stops
// decoding loses its locks.  Runs in a boot of its own (two cards).
#include <tovix/errno.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/completion.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vgaarb.h>
#include <tovix/vsprintf.h>

namespace {

constexpr unsigned int LEGACY = VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM;
constexpr u16 DECODING = PCI_COMMAND_IO | PCI_COMMAND_MEMORY;

struct cards {
    struct pci_dev *vga = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(2, 0));
    struct pci_dev *cirrus = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(3, 0));
    ~cards()
    {
        pci_dev_put(vga);
        pci_dev_put(cirrus);
    }
    bool there(ktest *t)
    {
        KT_EXPECT(t, vga && cirrus);
        return vga && cirrus && (cirrus->class_ >> 8) == 0x0300;
    }
};

u16 command(struct pci_dev *pdev)
{
    u16 cmd = 0;
    pci_read_config_word(pdev, PCI_COMMAND, &cmd);
    return cmd;
}

// What the drivers' hooks were asked, in order.
char hook_log[256];
void hook_note(const char *what)
{
    size_t n = strlen(hook_log);
    snprintf(hook_log + n, sizeof hook_log - n, "%s;", what);
}
void irq_hook(void *cookie, bool state)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%s irq %s", static_cast<const char *>(cookie), state ? "on" : "off");
    hook_note(buf);
}
unsigned int decode_hook(void *cookie, bool single)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%s decode %s", static_cast<const char *>(cookie), single ? "single" : "shared");
    hook_note(buf);
    return LEGACY | VGA_RSRC_NORMAL_IO | VGA_RSRC_NORMAL_MEM;
}

char vga_name[] = "vga", cirrus_name[] = "cirrus";

// Before any lock in this boot: the first one asks both drivers which
// ranges they still decode, telling them the card is not alone; later
// locks do not ask again.
void first_lock_asks_decode_hooks(ktest *t)
{
    cards c;
    if (!c.there(t))
        return;
    hook_log[0] = '\0';
    KT_EXPECT_EQ(t, vga_client_register(c.vga, vga_name, nullptr, decode_hook), 0);
    KT_EXPECT_EQ(t, vga_client_register(c.cirrus, cirrus_name, nullptr, decode_hook), 0);
    ktest_capture_begin();
    KT_EXPECT_EQ(t, vga_tryget(c.vga, LEGACY), 0);
    const char *log = ktest_capture_end();
    vga_put(c.vga, LEGACY);
    KT_EXPECT_STREQ(t, hook_log, "cirrus decode shared;vga decode shared;");
    KT_EXPECT(t, strstr(log, "vgaarb: device changed decodes: PCI:0000:00:03.0,olddecodes=io+mem,decodes=io+mem:owns="));
    KT_EXPECT(t, strstr(log, "vgaarb: device changed decodes: PCI:0000:00:02.0,olddecodes=io+mem,decodes=io+mem:owns=io+mem"));
    KT_EXPECT_EQ(t, vga_tryget(c.cirrus, LEGACY), 0);
    vga_put(c.cirrus, LEGACY);
    KT_EXPECT_STREQ(t, hook_log, "cirrus decode shared;vga decode shared;");
    vga_client_register(c.vga, nullptr, nullptr, nullptr);
    vga_client_register(c.cirrus, nullptr, nullptr, nullptr);
}

// The boot card shares the root bus with one listed before it, so its
// own enables route the ranges; the Cirrus counts as alone there (no
// bridge above either), so its enables are never touched.
void lock_moves_decoding(ktest *t)
{
    cards c;
    if (!c.there(t))
        return;
    KT_EXPECT_EQ(t, vga_client_register(c.vga, vga_name, irq_hook, nullptr), 0);
    KT_EXPECT_EQ(t, vga_client_register(c.cirrus, cirrus_name, irq_hook, nullptr), 0);
    // Start from the boot card owning the ranges.
    KT_EXPECT_EQ(t, vga_tryget(c.vga, LEGACY), 0);
    vga_put(c.vga, LEGACY);
    hook_log[0] = '\0';
    const struct {
        const char *what;
        int (*step)(cards &);
        int result;
        u16 vga_cmd, cirrus_cmd;
        const char *hooks;
    } table[] = {
        {"cirrus takes them", [](cards &k) { return vga_tryget(k.cirrus, LEGACY); }, 0, 0, DECODING, "vga irq off;"},
        {"vga is refused", [](cards &k) { return vga_tryget(k.vga, VGA_RSRC_LEGACY_IO); }, -EBUSY, 0, DECODING,
         "vga irq off;"},
        {"cirrus nests", [](cards &k) { return vga_tryget(k.cirrus, VGA_RSRC_LEGACY_MEM); }, 0, 0, DECODING,
         "vga irq off;"},
        {"one put keeps the lock",
         [](cards &k) {
             vga_put(k.cirrus, LEGACY);
             return vga_tryget(k.vga, LEGACY);
         },
         -EBUSY, 0, DECODING, "vga irq off;"},
        {"vga takes them back",
         [](cards &k) {
             vga_put(k.cirrus, VGA_RSRC_LEGACY_MEM);
             return vga_tryget(k.vga, LEGACY);
         },
         0, DECODING, DECODING, "vga irq off;vga irq on;"},
        {"normal memory alone asks for legacy memory too",
         [](cards &k) {
             vga_put(k.vga, LEGACY);
             return vga_tryget(k.cirrus, VGA_RSRC_NORMAL_MEM);
         },
         0, PCI_COMMAND_IO, DECODING, "vga irq off;vga irq on;vga irq off;"},
        {"and gives it back with it",
         [](cards &k) {
             vga_put(k.cirrus, VGA_RSRC_NORMAL_MEM);
             return vga_tryget(k.vga, LEGACY);
         },
         0, DECODING, DECODING, "vga irq off;vga irq on;vga irq off;vga irq on;"},
    };
    for (const auto &s : table) {
        int r = s.step(c);
        if (r != s.result || (command(c.vga) & DECODING) != s.vga_cmd ||
            (command(c.cirrus) & DECODING) != s.cirrus_cmd || strcmp(hook_log, s.hooks) != 0)
            ktest_fail(t, __FILE__, __LINE__, "%s: result %d, commands %#x %#x, hooks \"%s\"", s.what, r,
                       command(c.vga), command(c.cirrus), hook_log);
    }
    vga_put(c.vga, LEGACY);
    vga_client_register(c.vga, nullptr, nullptr, nullptr);
    vga_client_register(c.cirrus, nullptr, nullptr, nullptr);
}

struct waiter {
    struct pci_dev *pdev;
    volatile int stage;
    int result;
    struct completion done;
};

int waiter_fn(void *arg)
{
    auto *w = static_cast<waiter *>(arg);
    w->stage = 1;
    w->result = vga_get(w->pdev, LEGACY, 0);
    w->stage = 2;
    if (w->result == 0)
        vga_put(w->pdev, LEGACY);
    complete(&w->done);
    return 0;
}

// A get that conflicts sleeps until the holder's put, then has the
// ranges.
void get_waits_for_the_put(ktest *t)
{
    cards c;
    if (!c.there(t))
        return;
    KT_EXPECT_EQ(t, vga_tryget(c.cirrus, LEGACY), 0);
    waiter w = {c.vga, 0, -1, {}};
    init_completion(&w.done);
    struct task_struct *task = kthread_run(waiter_fn, &w, "vgaarb-waiter");
    KT_EXPECT(t, !IS_ERR(task));
    if (IS_ERR(task)) {
        vga_put(c.cirrus, LEGACY);
        return;
    }
    // Until it sleeps in the wait (a bound only a hang reaches).
    for (int i = 0; i < 60000 && !(w.stage == 1 && READ_ONCE(task->state) == TASK_UNINTERRUPTIBLE); i++)
        msleep(1);
    KT_EXPECT_EQ(t, w.stage, 1);
    KT_EXPECT_EQ(t, READ_ONCE(task->state), TASK_UNINTERRUPTIBLE);
    vga_put(c.cirrus, LEGACY);
    wait_for_completion(&w.done);
    KT_EXPECT_EQ(t, w.result, 0);
    KT_EXPECT_EQ(t, w.stage, 2);
    KT_EXPECT_EQ(t, command(c.vga) & DECODING, DECODING);
}

// A card that stops decoding loses its locks with the decoding, so the
// other card's lock goes through; decoding again, it is counted again.
void decoding_off_drops_locks(ktest *t)
{
    cards c;
    if (!c.there(t))
        return;
    KT_EXPECT_EQ(t, vga_tryget(c.cirrus, LEGACY), 0);
    KT_EXPECT_EQ(t, vga_tryget(c.cirrus, LEGACY), 0);
    ktest_capture_begin();
    vga_set_legacy_decoding(c.cirrus, VGA_RSRC_NONE);
    const char *log = ktest_capture_end();
    KT_EXPECT(t, strstr(log, "vgaarb: device changed decodes: PCI:0000:00:03.0,olddecodes=io+mem,decodes=none:owns=none\n"));
    KT_EXPECT_EQ(t, vga_tryget(c.vga, LEGACY), 0);
    vga_put(c.vga, LEGACY);
    ktest_capture_begin();
    vga_set_legacy_decoding(c.cirrus, LEGACY);
    log = ktest_capture_end();
    KT_EXPECT(t, strstr(log, "vgaarb: device changed decodes: PCI:0000:00:03.0,olddecodes=none,decodes=io+mem:owns=none\n"));
    // Its lock counts went with the decoding: one lock, one put.
    KT_EXPECT_EQ(t, vga_tryget(c.cirrus, LEGACY), 0);
    vga_put(c.cirrus, LEGACY);
    KT_EXPECT_EQ(t, vga_tryget(c.vga, LEGACY), 0);
    vga_put(c.vga, LEGACY);
}

} // namespace

KTEST_SUITE(vgaarb_cards, KTEST_CASE(first_lock_asks_decode_hooks), KTEST_CASE(lock_moves_decoding),
            KTEST_CASE(get_waits_for_the_put), KTEST_CASE(decoding_off_drops_locks));
