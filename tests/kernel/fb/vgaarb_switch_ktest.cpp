// GPU switching with a test handler and two test clients on QEMU's two
// cards (std VGA at 00:02.0 as the integrated GPU and the boot device, the
// Cirrus at 00:03.0 as the discrete one): enabling once the handler and
// both clients are there, debugfs vgaswitcheroo/switch read and written,
// the order in which the service calls the handler and the clients for
// each command, the delayed switch, an audio client and a client that
// powers its GPU itself.  Runs in the two-card boot.
#include <tovix/console.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fb.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/pci.h>
#include <tovix/pm.h>
#include <tovix/string.h>
#include <tovix/vga_switcheroo.h>
#include <tovix/vgaarb.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>

#include "../fs/fs_fixture.h"
#include "tfb.h"

namespace {

// ---- what the handler and the clients were asked, in order

char calls[512];
int switchto_result;
bool refuses[2]; // [0] the integrated client, [1] the discrete one
struct pci_dev *igd_pdev, *dis_pdev, *audio_pdev;

void note(const char *fmt, const char *a, long b = 0)
{
    size_t n = strlen(calls);
    snprintf(calls + n, sizeof calls - n, fmt, a, b);
}

const char *name_of(struct pci_dev *pdev)
{
    return pdev == igd_pdev ? "igd" : pdev == dis_pdev ? "dis" : pdev == audio_pdev ? "audio" : "?";
}
const char *state_word(int state) { return state == VGA_SWITCHEROO_ON ? "on" : "off"; }

int h_switchto(enum vga_switcheroo_client_id id)
{
    note("switchto %s%ld;", "", id);
    return switchto_result;
}
int h_power_state(enum vga_switcheroo_client_id id, enum vga_switcheroo_state state)
{
    note("power %s %ld;", state_word(state), id);
    return 0;
}
int h_init(void)
{
    note("init%s;", "");
    return 0;
}
int h_get_client_id(struct pci_dev *pdev)
{
    note("id %s;", name_of(pdev));
    return pdev == igd_pdev ? VGA_SWITCHEROO_IGD : pdev == dis_pdev ? VGA_SWITCHEROO_DIS : -ENODEV;
}

struct vga_switcheroo_handler handler = {h_switchto, h_power_state, h_init, h_get_client_id};

void c_set_gpu_state(struct pci_dev *pdev, enum vga_switcheroo_state state)
{
    note("gpu %s ", name_of(pdev));
    note("%s;", state_word(state));
}
void c_reprobe(struct pci_dev *pdev) { note("reprobe %s;", name_of(pdev)); }
bool c_can_switch(struct pci_dev *pdev) { return !refuses[pdev == dis_pdev]; }

const struct vga_switcheroo_client_ops client_ops = {c_set_gpu_state, c_reprobe, c_can_switch};

// ---- the switch file through a private debugfs mount

struct debugfs_mount {
    struct vfsmount *mnt = nullptr;
    debugfs_mount()
    {
        struct file_system_type *type = get_fs_type("debugfs");
        if (type) {
            mnt = kern_mount(type);
            put_filesystem(type);
            if (IS_ERR(mnt))
                mnt = nullptr;
        }
    }
    ~debugfs_mount()
    {
        if (mnt)
            kern_unmount(mnt);
    }
    struct file *open(int flags)
    {
        struct path path;
        int err = vfs_path_lookup(mnt->mnt_root, mnt, "vgaswitcheroo/switch", 0, &path);
        if (err)
            return static_cast<struct file *>(ERR_PTR(err));
        struct fs_fixture f = {mnt, mnt->mnt_root, mnt->mnt_sb};
        struct file *file = fsfix_open(&f, path.dentry, flags);
        path_put(&path);
        return file;
    }
    bool exists()
    {
        struct path path;
        if (vfs_path_lookup(mnt->mnt_root, mnt, "vgaswitcheroo/switch", 0, &path))
            return false;
        path_put(&path);
        return true;
    }
    const char *read()
    {
        static char buf[256];
        buf[0] = '\0';
        struct file *file = open(O_RDONLY);
        if (IS_ERR(file))
            return "(no file)";
        ssize_t n = fsfix_read_all(file, buf, sizeof buf - 1, 64);
        fsfix_close(file);
        buf[n > 0 ? n : 0] = '\0';
        return buf;
    }
    ssize_t write(const char *text, size_t len = 0)
    {
        struct file *file = open(O_WRONLY);
        if (IS_ERR(file))
            return PTR_ERR(file);
        loff_t pos = 0;
        ssize_t n = fsfix_write(file, text, len ? len : strlen(text), &pos);
        fsfix_close(file);
        return n;
    }
};

constexpr const char kBoth[] = "0:IGD:+:Pwr:0000:00:02.0\n1:DIS: :Pwr:0000:00:03.0\n";

// The handler and both clients registered, the service active and the
// call record empty; undone, and the boot card made the default again,
// at the end of the case.
struct service {
    ktest *t;
    bool ok = false;
    explicit service(ktest *kt, bool dis_powers_itself = false) : t(kt)
    {
        igd_pdev = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(2, 0));
        dis_pdev = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(3, 0));
        KT_EXPECT(t, igd_pdev && dis_pdev);
        if (!igd_pdev || !dis_pdev)
            return;
        KT_EXPECT(t, vga_default_device() == igd_pdev);
        switchto_result = 0;
        refuses[0] = refuses[1] = false;
        KT_EXPECT_EQ(t, vga_switcheroo_register_handler(&handler), 0);
        KT_EXPECT_EQ(t, vga_switcheroo_register_client(igd_pdev, &client_ops, false), 0);
        KT_EXPECT_EQ(t, vga_switcheroo_register_client(dis_pdev, &client_ops, dis_powers_itself), 0);
        KT_EXPECT_EQ(t, vga_switcheroo_get_client_state(igd_pdev), VGA_SWITCHEROO_ON);
        calls[0] = '\0';
        ok = true;
    }
    ~service()
    {
        if (audio_pdev) {
            vga_switcheroo_unregister_client(audio_pdev);
            pci_dev_put(audio_pdev);
            audio_pdev = nullptr;
        }
        vga_switcheroo_unregister_client(dis_pdev);
        vga_switcheroo_unregister_client(igd_pdev);
        vga_switcheroo_unregister_handler();
        vga_set_default_device(igd_pdev);
        pci_dev_put(igd_pdev);
        pci_dev_put(dis_pdev);
        igd_pdev = dis_pdev = nullptr;
    }
};

// The service starts with the second graphics client, stops when one
// leaves or the handler does, and refuses commands while stopped.
void enables_with_two_clients(ktest *t)
{
    debugfs_mount dbg;
    KT_EXPECT(t, dbg.mnt);
    if (!dbg.mnt)
        return;
    igd_pdev = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(2, 0));
    dis_pdev = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(3, 0));
    struct pci_dev *host = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(0, 0));
    KT_EXPECT(t, igd_pdev && dis_pdev && host);
    if (!igd_pdev || !dis_pdev || !host)
        return;
    calls[0] = '\0';
    KT_EXPECT_EQ(t, vga_switcheroo_register_handler(&handler), 0);
    KT_EXPECT_EQ(t, vga_switcheroo_register_handler(&handler), -EINVAL);
    KT_EXPECT_EQ(t, vga_switcheroo_register_client(igd_pdev, &client_ops, false), 0);
    KT_EXPECT_EQ(t, vga_switcheroo_get_client_state(igd_pdev), VGA_SWITCHEROO_INIT);
    KT_EXPECT_EQ(t, vga_switcheroo_get_client_state(host), VGA_SWITCHEROO_NOT_FOUND);
    KT_EXPECT(t, !dbg.exists());
    KT_EXPECT_STREQ(t, calls, "");

    ktest_capture_begin();
    KT_EXPECT_EQ(t, vga_switcheroo_register_client(dis_pdev, &client_ops, false), 0);
    const char *log = ktest_capture_end();
    KT_EXPECT(t, strstr(log, "vga_switcheroo: enabled\n"));
    KT_EXPECT_STREQ(t, calls, "init;id igd;id dis;");
    KT_EXPECT_EQ(t, vga_switcheroo_get_client_state(dis_pdev), VGA_SWITCHEROO_ON);
    KT_EXPECT_STREQ(t, dbg.read(), kBoth);

    // A file opened while active: its writes fail once the service stops.
    struct file *file = dbg.open(O_WRONLY);
    KT_EXPECT(t, !IS_ERR(file));
    ktest_capture_begin();
    vga_switcheroo_unregister_client(dis_pdev);
    log = ktest_capture_end();
    KT_EXPECT(t, strstr(log, "vga_switcheroo: disabled\n"));
    KT_EXPECT(t, !dbg.exists());
    KT_EXPECT_EQ(t, vga_switcheroo_get_client_state(igd_pdev), VGA_SWITCHEROO_INIT);
    if (!IS_ERR(file)) {
        loff_t pos = 0;
        KT_EXPECT_EQ(t, fsfix_write(file, "DIS", 3, &pos), -EINVAL);
        fsfix_close(file);
    }

    // Back with the second client (its id known from before: only the
    // handler's init runs); then the handler goes.
    calls[0] = '\0';
    KT_EXPECT_EQ(t, vga_switcheroo_register_client(dis_pdev, &client_ops, false), 0);
    KT_EXPECT_STREQ(t, calls, "init;id dis;");
    KT_EXPECT(t, dbg.exists());
    ktest_capture_begin();
    vga_switcheroo_unregister_handler();
    log = ktest_capture_end();
    KT_EXPECT(t, strstr(log, "vga_switcheroo: disabled\n"));
    KT_EXPECT(t, !dbg.exists());
    vga_switcheroo_unregister_client(dis_pdev);
    vga_switcheroo_unregister_client(igd_pdev);
    KT_EXPECT_EQ(t, vga_switcheroo_get_client_state(igd_pdev), VGA_SWITCHEROO_NOT_FOUND);
    pci_dev_put(host);
    pci_dev_put(igd_pdev);
    pci_dev_put(dis_pdev);
    igd_pdev = dis_pdev = nullptr;
}

// Every command of the switch file in turn, with the calls it made, the
// file's lines after it and the default VGA device.
void switch_commands(ktest *t)
{
    debugfs_mount dbg;
    KT_EXPECT(t, dbg.mnt);
    service s(t);
    if (!dbg.mnt || !s.ok)
        return;
    KT_EXPECT_STREQ(t, dbg.read(), kBoth);
    const struct {
        const char *text; // written to the file; null: complete the delayed switch
        bool igd_refuses, dis_refuses;
        long result;      // the write's (0: its length) or the completion's
        const char *calls;
        const char *log;  // a line the kernel log must show, if any
        const char *lines;
        bool dis_default;
    } table[] = {
        {"DIS\n", false, false, 0, "switchto 1;reprobe dis;gpu igd off;power off 0;", nullptr,
         "0:IGD: :Off:0000:00:02.0\n1:DIS:+:Pwr:0000:00:03.0\n", true},
        {"DIS", false, false, 0, "", nullptr, "0:IGD: :Off:0000:00:02.0\n1:DIS:+:Pwr:0000:00:03.0\n", true},
        {"ON", false, false, 0, "power on 0;gpu igd on;", nullptr, "0:IGD: :Pwr:0000:00:02.0\n1:DIS:+:Pwr:0000:00:03.0\n",
         true},
        {"OFF", false, false, 0, "gpu igd off;power off 0;", nullptr,
         "0:IGD: :Off:0000:00:02.0\n1:DIS:+:Pwr:0000:00:03.0\n", true},
        {"MIGD", false, false, 0, "switchto 0;", nullptr, "0:IGD: :Off:0000:00:02.0\n1:DIS:+:Pwr:0000:00:03.0\n",
         true},
        {"IGD", false, true, 0, "", "vga_switcheroo: client 1 refused switch\n",
         "0:IGD: :Off:0000:00:02.0\n1:DIS:+:Pwr:0000:00:03.0\n", true},
        // A refusal delays a D command after its first stage: the GPU
        // powered and the default device moved.
        {"DIGD", false, true, 0, "power on 0;gpu igd on;", "vga_switcheroo: setting delayed switch to client 0\n",
         "0:IGD: :Pwr:0000:00:02.0\n1:DIS:+:Pwr:0000:00:03.0\n", false},
        {nullptr, false, true, -EINVAL, "", "vga_switcheroo: processing delayed switch to 0\n",
         "0:IGD: :Pwr:0000:00:02.0\n1:DIS:+:Pwr:0000:00:03.0\n", false},
        {nullptr, false, false, 0, "switchto 0;reprobe igd;gpu dis off;power off 1;", nullptr,
         "0:IGD:+:Pwr:0000:00:02.0\n1:DIS: :Off:0000:00:03.0\n", false},
        {nullptr, false, false, -EINVAL, "", nullptr, "0:IGD:+:Pwr:0000:00:02.0\n1:DIS: :Off:0000:00:03.0\n", false},
        {"DDIS", true, false, 0, "power on 1;gpu dis on;", "vga_switcheroo: setting delayed switch to client 1\n",
         "0:IGD:+:Pwr:0000:00:02.0\n1:DIS: :Pwr:0000:00:03.0\n", true},
        // Any switch command cancels a pending one.
        {"DIS", true, false, 0, "", nullptr, "0:IGD:+:Pwr:0000:00:02.0\n1:DIS: :Pwr:0000:00:03.0\n", true},
        {nullptr, false, false, -EINVAL, "", nullptr, "0:IGD:+:Pwr:0000:00:02.0\n1:DIS: :Pwr:0000:00:03.0\n", true},
        {"DDIS", true, false, 0, "", "vga_switcheroo: setting delayed switch to client 1\n",
         "0:IGD:+:Pwr:0000:00:02.0\n1:DIS: :Pwr:0000:00:03.0\n", true},
        {nullptr, false, false, 0, "switchto 1;reprobe dis;gpu igd off;power off 0;", nullptr,
         "0:IGD: :Off:0000:00:02.0\n1:DIS:+:Pwr:0000:00:03.0\n", true},
        {"frobnicate", false, false, 0, "", nullptr, "0:IGD: :Off:0000:00:02.0\n1:DIS:+:Pwr:0000:00:03.0\n", true},
        // The multiplexer's error ends the second stage: no GPU is active.
        {"IGD", false, false, 0, "power on 0;gpu igd on;switchto 0;", "vga_switcheroo: switching failed stage 2 -5\n",
         "0:IGD: :Pwr:0000:00:02.0\n1:DIS: :Pwr:0000:00:03.0\n", false},
    };
    for (const auto &c : table) {
        refuses[0] = c.igd_refuses;
        refuses[1] = c.dis_refuses;
        switchto_result = c.log && strstr(c.log, "stage 2") ? -EIO : 0;
        calls[0] = '\0';
        ktest_capture_begin();
        long r = c.text ? dbg.write(c.text) : vga_switcheroo_process_delayed_switch();
        const char *log = ktest_capture_end();
        long want = c.result ? c.result : (c.text ? (long)strlen(c.text) : 0);
        const char *lines = dbg.read();
        bool dis_default = vga_default_device() == dis_pdev;
        if (r != want || strcmp(calls, c.calls) != 0 || (c.log && !strstr(log, c.log)) || strcmp(lines, c.lines) != 0 ||
            dis_default != c.dis_default)
            ktest_fail(t, __FILE__, __LINE__, "%s: result %ld, calls \"%s\", lines \"%s\", default %s",
                       c.text ? c.text : "(delayed)", r, calls, lines, dis_default ? "dis" : "igd");
    }
    // At most 63 bytes of a write are taken.
    char long_text[100];
    memset(long_text, 'x', sizeof long_text);
    KT_EXPECT_EQ(t, dbg.write(long_text, sizeof long_text), 63);
}

// A client that powers its GPU itself shows "Dyn", is left alone by the
// power commands and reports its state, which its audio client follows;
// the audio client's line and its power on a switch; run-time power
// operations installed over the bus's.
void driver_power_and_audio(ktest *t)
{
    debugfs_mount dbg;
    KT_EXPECT(t, dbg.mnt);
    service s(t, true);
    if (!dbg.mnt || !s.ok)
        return;
    audio_pdev = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(1, 0));
    KT_EXPECT(t, audio_pdev);
    if (!audio_pdev)
        return;
    KT_EXPECT_EQ(t, vga_switcheroo_register_audio_client(audio_pdev, &client_ops, VGA_SWITCHEROO_DIS, false), 0);
    KT_EXPECT_STREQ(t, dbg.read(),
                    "0:IGD:+:Pwr:0000:00:02.0\n1:DIS: :DynPwr:0000:00:03.0\n2:DIS-Audio: :Pwr:0000:00:01.0\n");
    vga_switcheroo_set_dynamic_switch(dis_pdev, VGA_SWITCHEROO_OFF);
    KT_EXPECT_STREQ(t, calls, "gpu audio off;");
    KT_EXPECT_EQ(t, vga_switcheroo_get_client_state(dis_pdev), VGA_SWITCHEROO_OFF);
    calls[0] = '\0';
    KT_EXPECT_EQ(t, dbg.write("ON"), 2);
    KT_EXPECT_STREQ(t, calls, "");
    KT_EXPECT_EQ(t, dbg.write("DIS"), 3);
    KT_EXPECT_STREQ(t, calls, "switchto 1;reprobe dis;gpu igd off;power off 0;gpu audio on;");
    KT_EXPECT_STREQ(t, dbg.read(),
                    "0:IGD: :Off:0000:00:02.0\n1:DIS:+:DynOff:0000:00:03.0\n2:DIS-Audio: :Pwr:0000:00:01.0\n");

    struct dev_pm_domain domain = {};
    struct device *dev = &dis_pdev->dev;
    KT_EXPECT(t, dev->bus && dev->bus->pm);
    if (dev->bus && dev->bus->pm) {
        KT_EXPECT_EQ(t, vga_switcheroo_init_domain_pm_ops(dev, &domain), 0);
        KT_EXPECT(t, dev->pm_domain == &domain);
        KT_EXPECT(t, domain.ops.suspend == dev->bus->pm->suspend);
        KT_EXPECT(t, domain.ops.runtime_suspend && domain.ops.runtime_suspend != dev->bus->pm->runtime_suspend);
        KT_EXPECT(t, domain.ops.runtime_resume && domain.ops.runtime_resume != dev->bus->pm->runtime_resume);
        vga_switcheroo_fini_domain_pm_ops(dev);
        KT_EXPECT(t, !dev->pm_domain);
        struct dev_pm_domain audio_domain = {};
        KT_EXPECT_EQ(t, vga_switcheroo_init_domain_pm_optimus_hdmi_audio(dev, &audio_domain), 0);
        KT_EXPECT(t, audio_domain.ops.runtime_suspend == dev->bus->pm->runtime_suspend);
        KT_EXPECT(t, audio_domain.ops.runtime_resume != dev->bus->pm->runtime_resume);
        vga_switcheroo_fini_domain_pm_ops(dev);
    }
    struct device busless = {};
    busless.pm_domain = &domain;
    KT_EXPECT_EQ(t, vga_switcheroo_init_domain_pm_ops(&busless, &domain), -EINVAL);
    KT_EXPECT(t, !busless.pm_domain);
}

// The console asked for tty1's frame buffer, as FBIO_GET_CON_MAP asks.
int console_map(struct fb_info *info)
{
    struct fb_con2fbmap map = {1, 0xffffffffu};
    struct fb_event event = {info, &map};
    if (!lock_fb_info(info))
        return -1;
    fb_notifier_call_chain(FB_EV_GET_CONSOLE_MAP, &event);
    unlock_fb_info(info);
    return static_cast<int>(map.framebuffer);
}

// The consoles follow the switch: the boot frame buffer (fb0, on the
// integrated GPU) and a test frame buffer standing for the discrete GPU's.
void switch_remaps_consoles(ktest *t)
{
    debugfs_mount dbg;
    KT_EXPECT(t, dbg.mnt);
    service s(t);
    struct fb_info *fb0 = num_registered_fb > 0 ? registered_fb[0] : nullptr;
    KT_EXPECT(t, fb0);
    if (!dbg.mnt || !s.ok || !fb0)
        return;
    tfb_options opt;
    opt.xres = 640;
    opt.yres = 480;
    opt.bits_per_pixel = 32;
    struct fb_info *dis_fb = tfb_create(&opt);
    KT_EXPECT(t, !IS_ERR(dis_fb));
    if (IS_ERR(dis_fb))
        return;
    vga_switcheroo_client_fb_set(igd_pdev, fb0);
    vga_switcheroo_client_fb_set(dis_pdev, dis_fb);
    KT_EXPECT_EQ(t, console_map(fb0), 0);

    char want[64];
    ktest_capture_begin();
    KT_EXPECT_EQ(t, dbg.write("DIS"), 3);
    const char *log = ktest_capture_end();
    snprintf(want, sizeof want, "fbcon: Remapping primary device, fb%d, to tty 1-63\n", dis_fb->node);
    KT_EXPECT(t, strstr(log, want));
    KT_EXPECT_EQ(t, console_map(fb0), dis_fb->node);

    ktest_capture_begin();
    KT_EXPECT_EQ(t, dbg.write("IGD"), 3);
    log = ktest_capture_end();
    KT_EXPECT(t, strstr(log, "fbcon: Remapping primary device, fb0, to tty 1-63\n"));
    KT_EXPECT_EQ(t, console_map(fb0), 0);

    // Without a frame buffer the switch moves no console.
    vga_switcheroo_client_fb_set(dis_pdev, nullptr);
    ktest_capture_begin();
    KT_EXPECT_EQ(t, dbg.write("DIS"), 3);
    log = ktest_capture_end();
    KT_EXPECT(t, !strstr(log, "fbcon: Remapping"));
    KT_EXPECT_EQ(t, console_map(fb0), 0);
    KT_EXPECT_EQ(t, tfb_destroy(dis_fb), 0);
}

} // namespace

KTEST_SUITE(vgaswitch, KTEST_CASE(enables_with_two_clients), KTEST_CASE(switch_commands),
            KTEST_CASE(driver_power_and_audio), KTEST_CASE(switch_remaps_consoles));
