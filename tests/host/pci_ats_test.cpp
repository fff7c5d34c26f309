// ATS, PRI and PASID on made-up functions whose configuration spaces live in
// memory: a plain function, and a PF with two VFs sharing one ATS record.
// Built as a program of its own: it supplies the configuration accessors the
// other PCI host tests supply differently.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "../../drivers/pci/iov.h"

#include <tovix/errno.h>
#include <tovix/mutex.h>
#include <tovix/pci.h>
#include <tovix/slab.h>

#include "support/pci_cfg_bytes.h"

namespace {

struct fake_fn {
    struct pci_dev dev {};
    u8 cfg[4096] {};
    std::map<int, int> ext_caps; // capability ID -> offset
};

std::map<const struct pci_dev *, fake_fn *> g_fns;
std::string g_log;

fake_fn *find(const struct pci_bus *bus, unsigned int devfn)
{
    for (auto &[dev, f] : g_fns)
        if (dev->bus == bus && dev->devfn == devfn)
            return f;
    return nullptr;
}

int cfg_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    fake_fn *f = find(bus, devfn);
    if (!f) {
        *val = ~0u;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    return cfg_bytes_read(f->cfg, where, size, val);
}

int cfg_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    fake_fn *f = find(bus, devfn);
    return f ? cfg_bytes_write(f->cfg, where, size, val) : PCIBIOS_DEVICE_NOT_FOUND;
}

} // namespace

#include "support/pci_bus_accessors.h"

extern "C" {


int pci_find_ext_capability(struct pci_dev *dev, int cap)
{
    auto it = g_fns.find(dev);
    if (it == g_fns.end())
        return 0;
    auto c = it->second->ext_caps.find(cap);
    return c == it->second->ext_caps.end() ? 0 : c->second;
}

// The format alone: the messages checked here have no arguments.
int dev_warn(const struct device *, const char *fmt, ...)
{
    g_log += fmt;
    return 0;
}

// The allocator and locks of one thread: the records are checked for
// leaks by the address sanitizer.
void *__kmalloc(size_t size, gfp_t flags)
{
    return (flags & GFP_ZEROED) ? std::calloc(1, size) : std::malloc(size);
}
void kfree(const void *p) { std::free(const_cast<void *>(p)); }
void __mutex_init(struct mutex *, const char *, struct lock_class_key *) {}
void mutex_lock(struct mutex *) {}
void mutex_unlock(struct mutex *) {}

} // extern "C"

namespace {

constexpr int ATS_POS = 0x100;
constexpr int PRI_POS = 0x140;
constexpr int PASID_POS = 0x180;

struct pci_bus g_bus;

class PciAts : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_fns.clear();
        g_log.clear();
    }
    void TearDown() override
    {
        for (auto &[dev, f] : g_fns)
            delete f;
        g_fns.clear();
    }
    fake_fn *add(unsigned int devfn, u16 ats_cap)
    {
        auto *f = new fake_fn;
        f->dev.bus = &g_bus;
        f->dev.devfn = devfn;
        f->ext_caps[PCI_EXT_CAP_ID_ATS] = ATS_POS;
        put16(f, ATS_POS + PCI_ATS_CAP, ats_cap);
        g_fns[&f->dev] = f;
        return f;
    }
    static void put16(fake_fn *f, int at, u16 v)
    {
        f->cfg[at] = (u8)v;
        f->cfg[at + 1] = (u8)(v >> 8);
    }
    static void put32(fake_fn *f, int at, u32 v)
    {
        put16(f, at, (u16)v);
        put16(f, at + 2, (u16)(v >> 16));
    }
    static u16 get16(fake_fn *f, int at) { return (u16)(f->cfg[at] | f->cfg[at + 1] << 8); }
    static u32 get32(fake_fn *f, int at) { return get16(f, at) | (u32)get16(f, at + 2) << 16; }
};

TEST_F(PciAts, PlainFunctionQueueDepthAndTranslationUnit)
{
    // Queue depth 0 in the capability means 32.
    struct {
        u16 cap;
        int qdep;
    } cases[] = {{0x0000, 32}, {0x0001, 1}, {0x001f, 31}, {0x00e5, 5}};
    for (auto c : cases) {
        SCOPED_TRACE(c.cap);
        fake_fn *f = add(0x08, c.cap);
        EXPECT_EQ(pci_ats_queue_depth(&f->dev), c.qdep);
        ASSERT_EQ(pci_enable_ats(&f->dev, 14), 0);
        EXPECT_EQ(pci_ats_queue_depth(&f->dev), c.qdep);
        // Enable plus the unit as a power of two above 4 KiB.
        EXPECT_EQ(get16(f, ATS_POS + PCI_ATS_CTRL), 0x8000 | 2);
        pci_disable_ats(&f->dev);
        EXPECT_EQ(get16(f, ATS_POS + PCI_ATS_CTRL), 2);
        EXPECT_EQ(f->dev.ats, nullptr);
        g_fns.erase(&f->dev);
        delete f;
    }
}

TEST_F(PciAts, RefusalsLeaveNothingBehind)
{
    fake_fn *f = add(0x08, 0);
    EXPECT_EQ(pci_enable_ats(&f->dev, 11), -EINVAL);
    EXPECT_EQ(f->dev.ats, nullptr);
    f->ext_caps.clear();
    EXPECT_EQ(pci_enable_ats(&f->dev, 12), -ENODEV);
    EXPECT_EQ(f->dev.ats, nullptr);
    EXPECT_EQ(pci_ats_queue_depth(&f->dev), -ENODEV);
}

TEST_F(PciAts, RestoreWritesTheControlAgainOrSaysWhy)
{
    fake_fn *f = add(0x08, 0);
    ASSERT_EQ(pci_enable_ats(&f->dev, 12), 0);
    put16(f, ATS_POS + PCI_ATS_CTRL, 0); // a reset cleared it
    pci_restore_ats_state(&f->dev);
    EXPECT_EQ(get16(f, ATS_POS + PCI_ATS_CTRL), 0x8000);
    // The capability gone since: nothing written, the reason logged.
    put16(f, ATS_POS + PCI_ATS_CTRL, 0);
    f->ext_caps.clear();
    pci_restore_ats_state(&f->dev);
    EXPECT_EQ(get16(f, ATS_POS + PCI_ATS_CTRL), 0);
    EXPECT_NE(g_log.find("ATS capability gone"), std::string::npos);
    f->ext_caps[PCI_EXT_CAP_ID_ATS] = ATS_POS;
    pci_disable_ats(&f->dev);
}

TEST_F(PciAts, PfAndVfsShareOneRecord)
{
    fake_fn *pf = add(0x00, 0x0004);
    fake_fn *vf0 = add(0x80, 0);
    fake_fn *vf1 = add(0x81, 0);
    struct pci_sriov iov {};
    mutex_init(&iov.lock);
    iov.dev = &pf->dev;
    iov.self = &pf->dev;
    pf->dev.is_physfn = 1;
    pf->dev.sriov = &iov;
    for (fake_fn *vf : {vf0, vf1}) {
        vf->dev.is_virtfn = 1;
        vf->dev.physfn = &pf->dev;
    }

    // A VF first: the PF's shared record appears with the VF's unit; the
    // VF writes only the enable bit (its unit is the PF's).
    ASSERT_EQ(pci_enable_ats(&vf0->dev, 13), 0);
    ASSERT_NE(pf->dev.ats, nullptr);
    EXPECT_EQ(pf->dev.ats->ref_cnt, 1);
    EXPECT_EQ(pf->dev.ats->stu, 13);
    EXPECT_FALSE(pf->dev.ats->is_enabled);
    EXPECT_EQ(get16(vf0, ATS_POS + PCI_ATS_CTRL), 0x8000);
    // VFs report no queue depth of their own.
    EXPECT_EQ(pci_ats_queue_depth(&vf0->dev), 0);

    // Another unit than the shared one is refused and counts no user.
    EXPECT_EQ(pci_enable_ats(&vf1->dev, 12), -EINVAL);
    EXPECT_EQ(vf1->dev.ats, nullptr);
    EXPECT_EQ(pf->dev.ats->ref_cnt, 1);

    ASSERT_EQ(pci_enable_ats(&pf->dev, 13), 0);
    EXPECT_EQ(pf->dev.ats->ref_cnt, 2);
    EXPECT_TRUE(pf->dev.ats->is_enabled);
    EXPECT_EQ(get16(pf, ATS_POS + PCI_ATS_CTRL), 0x8000 | 1);
    EXPECT_EQ(pci_ats_queue_depth(&pf->dev), 4);

    // The PF off: the record stays for the VF still using it.
    pci_disable_ats(&pf->dev);
    ASSERT_NE(pf->dev.ats, nullptr);
    EXPECT_EQ(pf->dev.ats->ref_cnt, 1);
    EXPECT_EQ(get16(pf, ATS_POS + PCI_ATS_CTRL), 1);
    pci_disable_ats(&vf0->dev);
    EXPECT_EQ(pf->dev.ats, nullptr);
    EXPECT_EQ(vf0->dev.ats, nullptr);
    pf->dev.sriov = nullptr;
}

TEST_F(PciAts, PageRequestInterface)
{
    fake_fn *f = add(0x08, 0);
    EXPECT_EQ(pci_enable_pri(&f->dev, 8), -EINVAL);
    EXPECT_EQ(pci_reset_pri(&f->dev), -EINVAL);
    pci_disable_pri(&f->dev); // nothing to do without the capability

    f->ext_caps[PCI_EXT_CAP_ID_PRI] = PRI_POS;
    put32(f, PRI_POS + PCI_PRI_MAX_REQ, 16);
    // Not stopped: busy.
    EXPECT_EQ(pci_enable_pri(&f->dev, 8), -EBUSY);
    put16(f, PRI_POS + PCI_PRI_STATUS, PCI_PRI_STATUS_STOPPED);
    // The allocation is capped at the capacity.
    struct {
        u32 reqs, alloc;
    } cases[] = {{8, 8}, {16, 16}, {100, 16}};
    for (auto c : cases) {
        SCOPED_TRACE(c.reqs);
        ASSERT_EQ(pci_enable_pri(&f->dev, c.reqs), 0);
        EXPECT_EQ(get32(f, PRI_POS + PCI_PRI_ALLOC_REQ), c.alloc);
        EXPECT_EQ(get16(f, PRI_POS + PCI_PRI_CTRL) & PCI_PRI_CTRL_ENABLE, PCI_PRI_CTRL_ENABLE);
        // Enabled: neither a second enable nor a reset.
        EXPECT_EQ(pci_enable_pri(&f->dev, 1), -EBUSY);
        EXPECT_EQ(pci_reset_pri(&f->dev), -EBUSY);
        pci_disable_pri(&f->dev);
        EXPECT_EQ(get16(f, PRI_POS + PCI_PRI_CTRL) & PCI_PRI_CTRL_ENABLE, 0);
    }
    EXPECT_EQ(pci_reset_pri(&f->dev), 0);
    EXPECT_EQ(get16(f, PRI_POS + PCI_PRI_CTRL), PCI_PRI_CTRL_RESET);
}

TEST_F(PciAts, ProcessAddressSpaceIds)
{
    fake_fn *f = add(0x08, 0);
    EXPECT_EQ(pci_enable_pasid(&f->dev, 0), -EINVAL);
    EXPECT_EQ(pci_pasid_features(&f->dev), -EINVAL);
    EXPECT_EQ(pci_max_pasids(&f->dev), -EINVAL);

    f->ext_caps[PCI_EXT_CAP_ID_PASID] = PASID_POS;
    // Execute supported, privileged not; 20 bits of PASID (plus stray bits
    // around the fields that must not leak through).
    put16(f, PASID_POS + PCI_PASID_CAP, (u16)(PCI_PASID_CAP_EXEC | 0x1 | (20 << 8) | 0x8000));
    EXPECT_EQ(pci_pasid_features(&f->dev), PCI_PASID_CAP_EXEC);
    EXPECT_EQ(pci_max_pasids(&f->dev), 1 << 20);

    struct {
        int features;
        int result;
        u16 ctrl;
    } cases[] = {
        {0, 0, 0x1},
        {PCI_PASID_CAP_EXEC, 0, 0x3},
        {PCI_PASID_CAP_PRIV, -EINVAL, 0},
        {PCI_PASID_CAP_EXEC | PCI_PASID_CAP_PRIV, -EINVAL, 0},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.features);
        EXPECT_EQ(pci_enable_pasid(&f->dev, c.features), c.result);
        EXPECT_EQ(get16(f, PASID_POS + PCI_PASID_CTRL), c.ctrl);
        if (c.result == 0) {
            // Already on: refused.
            EXPECT_EQ(pci_enable_pasid(&f->dev, 0), -EINVAL);
            pci_disable_pasid(&f->dev);
            EXPECT_EQ(get16(f, PASID_POS + PCI_PASID_CTRL), 0);
        }
    }
}

} // namespace
