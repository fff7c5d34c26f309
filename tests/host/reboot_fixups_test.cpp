// The board reset fix-ups against a recorded machine: which boards a
// device is looked up for, what each board's action writes where, in
// what order, and that interrupt context searches nothing.
#include <gtest/gtest.h>

#include <iomanip>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <tovix/x86/reboot_fixups.h>

namespace {

// The machine: the devices present, the dword port 0xcfc answers, and
// every access made, one line each.
struct machine {
    std::set<std::pair<unsigned, unsigned>> present;
    u32 cfc = 0x00000001;
    std::vector<std::string> log;
    int held = 0; // references handed out and not dropped
};
machine *m;

struct fake_dev {
    unsigned vendor, device;
};

std::string hex(unsigned v, int width)
{
    std::ostringstream o;
    o << std::hex << std::setw(width) << std::setfill('0') << v;
    return o.str();
}
std::string ids(const fake_dev *d) { return hex(d->vendor, 4) + ":" + hex(d->device, 4); }
void note(std::string line) { m->log.push_back(std::move(line)); }

void *get_device(unsigned vendor, unsigned device)
{
    if (!m->present.count({vendor, device}))
        return nullptr;
    m->held++;
    return new fake_dev{vendor, device};
}
void put_device(void *dev)
{
    auto *d = static_cast<fake_dev *>(dev);
    note("put " + ids(d));
    m->held--;
    delete d;
}
void write_config_byte(void *dev, int where, u8 val)
{
    auto *d = static_cast<fake_dev *>(dev);
    note("cfg " + ids(d));
    note("  [" + hex((unsigned)where, 2) + "] = " + hex(val, 2));
}
void wrmsr(u32 msr, u32 lo, u32 hi) { note("msr " + hex(msr, 8) + " = " + hex(hi, 8) + ":" + hex(lo, 8)); }
void outb(u8 val, u16 port) { note("outb " + hex(port, 0) + " <- " + hex(val, 2)); }
void outl(u32 val, u16 port) { note("outl " + hex(port, 0) + " <- " + hex(val, 8)); }
u32 inl(u16 port)
{
    note("inl " + hex(port, 0));
    return port == 0xcfc ? m->cfc : ~0u;
}
void udelay(unsigned long us) { note("udelay " + std::to_string(us)); }

const reboot_fixup_hw hw = {get_device, put_device, write_config_byte, wrmsr, outb, outl, inl, udelay};

std::vector<std::string> run(std::set<std::pair<unsigned, unsigned>> present, unsigned preempt_count = 0)
{
    machine mach;
    mach.present = std::move(present);
    m = &mach;
    apply_reboot_fixups(&hw, preempt_count);
    EXPECT_EQ(mach.held, 0) << "a reference is never dropped";
    m = nullptr;
    return mach.log;
}

using lines = std::vector<std::string>;

const lines cs5530a(const char *ids)
{
    return {std::string("cfg ") + ids, "  [44] = 01", "udelay 50", std::string("put ") + ids};
}

lines ce4100()
{
    lines l;
    for (int i = 0; i < 10; i++) {
        l.push_back("outb cf9 <- 02");
        l.push_back("udelay 50");
    }
    l.push_back("put 8086:0708");
    return l;
}

struct board_case {
    const char *name;
    unsigned vendor, device;
    lines want;
};

const board_case boards[] = {
    {"CS5530A", 0x1078, 0x0100, cs5530a("1078:0100")},
    {"CS5536", 0x1022, 0x2090, {"msr 51400017 = 00000000:00000001", "udelay 50", "put 1022:2090"}},
    {"SC1200", 0x100b, 0x0510, cs5530a("100b:0510")},
    {"RDC321x", 0x17f3, 0x6030,
     {"outl cf8 <- 80003840", "inl cfc", "outl cfc <- 00001601", "outb 92 <- 01", "put 17f3:6030"}},
    {"CE4100", 0x8086, 0x0708, ce4100()},
    // Near misses: the vendor of one row with the device of another.
    {"unknown 8086:0100", 0x8086, 0x0100, {}},
    {"unknown 1078:0708", 0x1078, 0x0708, {}},
};

TEST(RebootFixups, EachBoardGetsItsOwnAction)
{
    for (const board_case &c : boards)
        EXPECT_EQ(run({{c.vendor, c.device}}), c.want) << c.name;
}

TEST(RebootFixups, NoBoardDeviceWritesNothing) { EXPECT_TRUE(run({}).empty()); }

TEST(RebootFixups, SeveralBoardsApplyInTableOrder)
{
    lines want = {"msr 51400017 = 00000000:00000001", "udelay 50", "put 1022:2090"};
    for (const std::string &l : ce4100())
        want.push_back(l);
    EXPECT_EQ(run({{0x8086, 0x0708}, {0x1022, 0x2090}}), want);
}

// Soft-interrupt, hard-interrupt and NMI counts each keep PCI unsearched;
// a raised preemption count alone does not.
TEST(RebootFixups, InterruptContextSearchesNothing)
{
    const struct {
        unsigned count;
        bool runs;
    } counts[] = {{0, true}, {0x1, true}, {0xff, true}, {0x100, false}, {0x200, false},
                  {0x10000, false}, {0x100000, false}, {0x200000, true}};
    for (auto c : counts) {
        lines got = run({{0x1078, 0x0100}}, c.count);
        EXPECT_EQ(!got.empty(), c.runs) << "preempt count 0x" << std::hex << c.count;
    }
}

} // namespace
