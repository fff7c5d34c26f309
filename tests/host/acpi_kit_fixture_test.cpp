// The kit on QEMU's own pc and q35 tables (captured firmware memory):
// every device's identification and resource methods evaluate, against a
// fake machine that models the PIIX/ICH9 interrupt routers and QEMU's
// CPU hot-plug register block.
#include "acpi_kit_support.h"

#include <map>
#include <set>

#include "hostile_ssdts.h"

namespace acpi_kit_testing {
namespace {

// QEMU's CPU hot-plug block: a selector at +0 (DWord), flags at +4
// (bit 0: enabled), a command at +5 and data at +8.  `cpus` exist.
void model_cpu_hotplug(u32 base, u32 cpus)
{
    auto sel = std::make_shared<u32>(0);
    auto &m = acpi_os_fake::m();
    m.port_write_hook = [=](u32 port, u32, u32 value) {
        if (port == base)
            *sel = value;
        return false;
    };
    m.port_read_hook = [=](u32 port, u32 width, u32 *value) {
        if (port == base + 4 && width == 8) {
            *value = *sel < cpus ? 1 : 0;
            return true;
        }
        return false;
    };
}

void model_routers()
{
    // PIIX3 00:01.0 and ICH9 LPC 00:1f.0: PIRQ A-D at 0x60, E-H at 0x68,
    // routed to 10, 10, 11, 11 (QEMU's firmware leaves them like that).
    for (auto [dev, fn] : {std::pair<u16, u16>{1, 0}, {0x1f, 0}}) {
        auto &cfg = acpi_os_fake::pci_space(0, dev, fn);
        u8 irqs[8] = {10, 10, 11, 11, 10, 10, 11, 11};
        for (int i = 0; i < 4; i++) {
            cfg[0x60 + i] = irqs[i];
            cfg[0x68 + i] = irqs[4 + i];
        }
    }
}

// IRQ numbers listed by a resource template (small IRQ and extended
// interrupt descriptors).
std::set<u32> irqs_of(const std::vector<u8> &b)
{
    std::set<u32> out;
    for (size_t i = 0; i < b.size();) {
        u8 tag = b[i];
        if (!(tag & 0x80)) {
            u32 len = tag & 7;
            if ((tag >> 3) == 0x04 && i + 2 < b.size()) {
                u16 mask = (u16)(b[i + 1] | b[i + 2] << 8);
                for (u32 k = 0; k < 16; k++)
                    if (mask >> k & 1)
                        out.insert(k);
            }
            if ((tag >> 3) == 0x0F)
                break;
            i += 1 + len;
        } else {
            if (i + 2 >= b.size())
                break;
            u32 len = (u32)(b[i + 1] | b[i + 2] << 8);
            if (tag == 0x89 && i + 4 < b.size()) {
                u32 n = b[i + 4];
                for (u32 k = 0; k < n && i + 5 + 4 * k + 3 < b.size(); k++)
                    out.insert((u32)b[i + 5 + 4 * k] | (u32)b[i + 6 + 4 * k] << 8 |
                               (u32)b[i + 7 + 4 * k] << 16 | (u32)b[i + 8 + 4 * k] << 24);
            }
            i += 3 + len;
        }
    }
    return out;
}

struct walked {
    std::vector<acpi_handle> devices;
    std::vector<acpi_handle> processors;
};

acpi_status collect(acpi_handle h, u32, void *ctx, void **)
{
    auto *w = static_cast<walked *>(ctx);
    acpi_object_type t;
    acpi_get_type(h, &t);
    if (t == ACPI_TYPE_DEVICE)
        w->devices.push_back(h);
    if (t == ACPI_TYPE_PROCESSOR)
        w->processors.push_back(h);
    return AE_OK;
}

class KitFixture : public kit_test {
protected:
    void boot(const std::string &machine)
    {
        load_machine(machine);
        model_routers();
        // PIIX4 has the block at 0xAF00, ICH9 at 0x0CD8.
        model_cpu_hotplug(machine.rfind("pc", 0) == 0 ? 0xAF00 : 0x0CD8, 4);
        ASSERT_EQ(acpi_initialize_objects(ACPI_FULL_INITIALIZATION), AE_OK);
    }
    walked walk()
    {
        walked w;
        EXPECT_EQ(acpi_walk_namespace(ACPI_TYPE_ANY, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, collect, nullptr, &w,
                                      nullptr),
                  AE_OK);
        return w;
    }
    // Evaluates each named object of every device that has it; returns
    // the results by "path.NAME".
    std::map<std::string, value> evaluate_all(const walked &w)
    {
        std::map<std::string, value> out;
        for (acpi_handle d : w.devices)
            for (const char *m : {"_STA", "_HID", "_CID", "_UID", "_ADR", "_CRS", "_PRS", "_PRT"}) {
                acpi_handle h;
                if (ACPI_FAILURE(acpi_get_handle(d, m, &h)))
                    continue;
                out[path_of(d) + "." + m] = eval(d, m);
            }
        return out;
    }
};

// The captured machines: bare, and with four CPUs and bridges / root ports.
const char *const machines[] = {"pc", "q35", "pc-smp4-bridge", "q35-smp4-ports"};

TEST_F(KitFixture, EveryDeviceMethodOfEveryMachineEvaluates)
{
    for (const char *machine : machines) {
        SCOPED_TRACE(machine);
        boot(machine);
        walked w = walk();
        EXPECT_GT(w.devices.size(), 10u);
        auto results = evaluate_all(w);
        EXPECT_GT(results.size(), 20u);
        for (auto &[name, v] : results)
            EXPECT_EQ(v.status, AE_OK) << name << ": " << acpi_format_exception(v.status);
        // Nothing the interpreter refused or failed on.
        EXPECT_EQ(kit_log(), "");
        value s5 = eval("\\_S5_");
        ASSERT_EQ(s5.status, AE_OK);
        ASSERT_EQ(s5.type, ACPI_TYPE_PACKAGE);
        ASSERT_EQ(s5.elems.size(), 4u);
        for (auto &e : s5.elems)
            EXPECT_EQ(e.integer, 0u);
        // The PCI root is there with its id.
        value hid = eval("\\_SB.PCI0._HID");
        EXPECT_EQ(hid.status, AE_OK);
        TearDown();
        SetUp();
    }
}

TEST_F(KitFixture, PcLinksOfferFiveTenEleven)
{
    boot("pc");
    for (const char *link : {"\\_SB.LNKA", "\\_SB.LNKB", "\\_SB.LNKC", "\\_SB.LNKD"}) {
        SCOPED_TRACE(link);
        acpi_handle h;
        ASSERT_EQ(acpi_get_handle(nullptr, link, &h), AE_OK);
        value prs = eval(h, "_PRS");
        ASSERT_EQ(prs.status, AE_OK);
        EXPECT_EQ(irqs_of(prs.buf), (std::set<u32>{5, 10, 11}));
        value crs = eval(h, "_CRS");
        ASSERT_EQ(crs.status, AE_OK);
        auto cur = irqs_of(crs.buf);
        EXPECT_EQ(cur.size(), 1u);
    }
    // _PRT: a package of {address, pin, link, 0} naming the links.
    value prt = eval("\\_SB.PCI0._PRT");
    ASSERT_EQ(prt.status, AE_OK);
    ASSERT_EQ(prt.type, ACPI_TYPE_PACKAGE);
    EXPECT_GE(prt.elems.size(), 4u);
    std::set<std::string> links;
    for (auto &e : prt.elems) {
        ASSERT_EQ(e.type, ACPI_TYPE_PACKAGE);
        ASSERT_EQ(e.elems.size(), 4u);
        EXPECT_EQ(e.elems[0].integer & 0xFFFF, 0xFFFFu);
        EXPECT_LE(e.elems[1].integer, 3u);
        ASSERT_EQ(e.elems[2].type, ACPI_TYPE_LOCAL_REFERENCE);
        ASSERT_NE(e.elems[2].handle, nullptr);
        links.insert(path_of(e.elems[2].handle));
    }
    EXPECT_TRUE(links.count("\\_SB_.LNKA") && links.count("\\_SB_.LNKD")) << links.size();
}

TEST_F(KitFixture, Q35GsiLinksGiveSixteenToTwentyThree)
{
    boot("q35");
    std::set<u32> all;
    for (char c = 'A'; c <= 'H'; c++) {
        std::string p = std::string("\\_SB.GSI") + c;
        value prs = eval(p.c_str());
        acpi_handle h;
        ASSERT_EQ(acpi_get_handle(nullptr, p.c_str(), &h), AE_OK);
        prs = eval(h, "_PRS");
        ASSERT_EQ(prs.status, AE_OK) << p;
        auto irqs = irqs_of(prs.buf);
        ASSERT_EQ(irqs.size(), 1u) << p;
        all.insert(*irqs.begin());
    }
    EXPECT_EQ(all, (std::set<u32>{16, 17, 18, 19, 20, 21, 22, 23}));
    // _PRT follows \_PIC: links (LNKx) in PIC mode, GSIx with the I/O APIC.
    for (u64 pic : {0, 1}) {
        ASSERT_EQ(eval("\\_PIC", {int_arg(pic)}).status, AE_OK);
        value prt = eval("\\_SB.PCI0._PRT");
        ASSERT_EQ(prt.status, AE_OK);
        ASSERT_FALSE(prt.elems.empty());
        std::string first = path_of(prt.elems[0].elems[2].handle);
        EXPECT_EQ(first.substr(0, 9), pic ? "\\_SB_.GSI" : "\\_SB_.LNK") << first;
    }
}

TEST_F(KitFixture, ProcessorsAndOscAndDsm)
{
    for (const char *machine : machines) {
        SCOPED_TRACE(machine);
        boot(machine);
        walked w = walk();
        // CPU objects (Processor objects on these machines, ACPI0007
        // devices elsewhere): each present one says so and gives its
        // local APIC entry.
        std::vector<acpi_handle> cpus = w.processors;
        for (acpi_handle d : w.devices) {
            acpi_device_info *info = nullptr;
            ASSERT_EQ(acpi_get_object_info(d, &info), AE_OK);
            if ((info->valid & ACPI_VALID_HID) && !strcmp(info->hardware_id.string, "ACPI0007"))
                cpus.push_back(d);
            ACPI_FREE(info);
        }
        ASSERT_EQ(cpus.size(), strstr(machine, "smp4") ? 4u : 1u);
        u32 present = 0;
        for (acpi_handle d : cpus) {
            value sta = eval(d, "_STA");
            ASSERT_EQ(sta.status, AE_OK);
            if (sta.integer & ACPI_STA_DEVICE_PRESENT)
                present++;
            value mat = eval(d, "_MAT");
            ASSERT_EQ(mat.status, AE_OK);
            ASSERT_EQ(mat.type, ACPI_TYPE_BUFFER);
            ASSERT_GE(mat.buf.size(), 8u);
            EXPECT_EQ(mat.buf[0], 0); // a local APIC entry
            EXPECT_EQ(mat.buf[4] & 1, 1); // enabled
        }
        EXPECT_EQ(present, (u32)cpus.size());
        acpi_handle osc;
        if (ACPI_SUCCESS(acpi_get_handle(nullptr, "\\_SB.PCI0._OSC", &osc))) {
            // A query of the PCI Express capabilities.
            static const u8 uuid[16] = {0x5b, 0x4d, 0xdb, 0x33, 0xf7, 0x1f, 0x1c, 0x40,
                                        0x96, 0x57, 0x74, 0x41, 0xc0, 0x3d, 0xd7, 0x66};
            u32 caps[3] = {1, 0x1F, 0x1D};
            value r = eval(osc, nullptr,
                           {buffer_arg(uuid, 16), int_arg(1), int_arg(3),
                            buffer_arg(reinterpret_cast<const u8 *>(caps), sizeof(caps))});
            ASSERT_EQ(r.status, AE_OK);
            ASSERT_EQ(r.type, ACPI_TYPE_BUFFER);
            EXPECT_EQ(r.buf.size(), 12u);
        }
        // Every _DSM answers function 0 (the supported-function mask).
        for (acpi_handle d : w.devices) {
            acpi_handle dsm;
            if (ACPI_FAILURE(acpi_get_handle(d, "_DSM", &dsm)))
                continue;
            static const u8 uuid[16] = {0xd0, 0x37, 0xc9, 0xe5, 0x53, 0x35, 0x7a, 0x4d,
                                        0x91, 0x17, 0xea, 0x4d, 0x19, 0xc3, 0x43, 0x4d};
            acpi_object empty{};
            empty.package.type = ACPI_TYPE_PACKAGE;
            value r = eval(dsm, nullptr, {buffer_arg(uuid, 16), int_arg(2), int_arg(0), empty});
            EXPECT_EQ(r.status, AE_OK) << path_of(d);
            EXPECT_EQ(r.type, ACPI_TYPE_BUFFER) << path_of(d);
        }
        EXPECT_EQ(kit_log(), "");
        TearDown();
        SetUp();
    }
}

// Each hostile SSDT beside each machine's own tables: its one line, its
// marker object loaded, and the machine's namespace intact.
TEST_F(KitFixture, HostileTablesBesideStockOnesReportOnceEach)
{
    for (const char *machine : {"pc", "q35"})
        for (const auto &h : aml::hostile_ssdts()) {
            SCOPED_TRACE(std::string(machine) + " " + h.name);
            load_machine(machine);
            model_routers();
            load(h.table);
            ASSERT_EQ(acpi_initialize_objects(ACPI_FULL_INITIALIZATION), AE_OK);
            // What the methods queued runs too, after they have ended.
            acpi_os_fake::run_queue();
            std::string log = kit_log();
            EXPECT_NE(log.find(h.report), std::string::npos) << log;
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
            acpi_handle hd;
            EXPECT_EQ(acpi_get_handle(nullptr, h.marker, &hd), AE_OK);
            EXPECT_EQ(eval("\\_SB.PCI0._HID").status, AE_OK);
            value s5 = eval("\\_S5_");
            EXPECT_EQ(s5.elems.size(), 4u);
            TearDown();
            SetUp();
        }
}

} // namespace
} // namespace acpi_kit_testing
