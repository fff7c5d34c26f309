// What firmware AML must not be able to do to the kit: keep using the
// names of a method call after the call has ended (through a queued
// Notify, a reference, a returned Device, a package element), nest
// packages until the walkers over them run out of stack, or sleep past
// the evaluation's deadline.  Each case names what went wrong when it
// failed; under the host build's address sanitizer a read or write of a
// freed node fails the case outright.
#include <algorithm>

#include "acpi_kit_support.h"

namespace acpi_kit_testing {
namespace {

using namespace aml;

bytes i(uint64_t v) { return integer(v); }
bytes s(const char *t) { return string(t); }

class KitLimits : public kit_test {
protected:
    static size_t lines(const std::string &log) { return (size_t)std::count(log.begin(), log.end(), '\n'); }
};

std::vector<std::pair<std::string, u32>> notified;
void on_notify(acpi_handle h, u32 v, void *) { notified.emplace_back(path_of(h), v); }

// A region whose every access runs the notify queue: the deferred calls
// then run while the method that queued them is still inside its call.
acpi_status queue_running_handler(u32 fn, acpi_physical_address, u32, u64 *value, void *, void *)
{
    acpi_os_fake::run_queue();
    if (fn == ACPI_READ)
        *value = 0;
    return AE_OK;
}

// ---- Notify of a per-call Device ---------------------------------------------------

TEST_F(KitLimits, NotifyOfAPerCallDeviceIsDroppedWhenItsCallHasEnded)
{
    notified.clear();
    ASSERT_EQ(load_dsdt(method("\\TEST", 0, false, body({device("TMPD", {}), notify(ref("TMPD"), i(0x80))}))),
              AE_OK);
    ASSERT_EQ(acpi_install_notify_handler(ACPI_ROOT_OBJECT, ACPI_ALL_NOTIFY, on_notify, nullptr), AE_OK);
    EXPECT_EQ(eval("\\TEST").status, AE_OK);
    ASSERT_EQ(acpi_os_fake::m().queue.size(), 1u);
    // The device went with the call; the queued notification finds it gone.
    acpi_os_fake::run_queue();
    EXPECT_TRUE(notified.empty());
    std::string log = kit_log();
    EXPECT_NE(log.find("\\TEST.TMPD: notification 0x80 dropped"), std::string::npos) << log;
    EXPECT_EQ(lines(log), 1u) << log;
    EXPECT_EQ(acpi_remove_notify_handler(ACPI_ROOT_OBJECT, ACPI_ALL_NOTIFY, on_notify), AE_OK);
}

TEST_F(KitLimits, NotifyOfAPerCallDeviceArrivesWhileItsCallRuns)
{
    notified.clear();
    ASSERT_EQ(load_dsdt(cat({scope("\\_SB", device("EC0_", body({name("_HID", eisa_id("PNP0C09")),
                                                                 op_region("ECR0", ACPI_ADR_SPACE_EC, i(0), i(1)),
                                                                 field("ECR0", 0x01, {{"BYT0", 8}})}))),
                             method("\\TEST", 0, false,
                                    body({device("TMPD", {}), notify(ref("TMPD"), i(0x80)),
                                          store(ref("\\_SB.EC0.BYT0"), local(0)), ret(one())}))})),
              AE_OK);
    acpi_handle ec;
    ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB.EC0", &ec), AE_OK);
    ASSERT_EQ(acpi_install_address_space_handler(ec, ACPI_ADR_SPACE_EC, queue_running_handler, nullptr, nullptr),
              AE_OK);
    ASSERT_EQ(acpi_install_notify_handler(ACPI_ROOT_OBJECT, ACPI_ALL_NOTIFY, on_notify, nullptr), AE_OK);
    EXPECT_EQ(eval("\\TEST").status, AE_OK) << kit_log();
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0], std::make_pair(std::string("\\TEST.TMPD"), 0x80u));
    EXPECT_EQ(kit_log(), "");
    EXPECT_EQ(acpi_remove_notify_handler(ACPI_ROOT_OBJECT, ACPI_ALL_NOTIFY, on_notify), AE_OK);
}

// ---- references to per-call names ------------------------------------------------------

// Methods that hand names of their own call to their caller.
const bytes percall_defs = cat({
    // RefOf a per-call Name.
    method("\\MKRF", 0, false, body({name("TMPV", i(5)), ret(ref_of(ref("TMPV")))})),
    // The same reference left in a global package.
    name("\\GREF", package_n(1, {})),
    method("\\KEEP", 0, false, body({name("TMPV", i(5)), store(ref_of(ref("TMPV")), index(ref("\\GREF"), zero()))})),
    method("\\SETA", 1, false, store(i(7), arg(0))),
    method("\\INCR", 1, false, increment(arg(0))),
    // A Device made by the call.
    method("\\MKDV", 0, false, body({device("TMPD", name("_HID", s("TOVX0001"))), ret(ref("TMPD"))})),
    // A package whose element is a name to look up from a per-call
    // method's scope (and from a per-call Device's method).
    name("\\TARG", i(0x1234)),
    method("\\OUTR", 0, false, body({method("INNR", 0, false, ret(package({ref("TARG")}))), ret(call("INNR"))})),
    method("\\OUTD", 0, false,
           body({device("TDEV", method("INNR", 0, false, ret(package({ref("TARG")})))), ret(call("TDEV.INNR"))})),
});

struct percall_case {
    const char *name;
    bytes body;          // of \TEST
    acpi_status status;  // of evaluating \TEST
    u64 result;          // its integer when it succeeds
    const char *report;  // the one line, or null for none
};

TEST_F(KitLimits, ReferencesToPerCallNamesAfterTheCall)
{
    const char *gone = "a name of a method call that has ended (AE_NOT_EXIST)";
    const percall_case cases[] = {
        {"DerefOf a returned RefOf", ret(deref_of(call("\\MKRF"))), AE_NOT_EXIST, 0, gone},
        {"Store through a returned RefOf", store(i(9), deref_of(call("\\MKRF"))), AE_NOT_EXIST, 0, gone},
        {"Store through an argument holding it", call("\\SETA", {call("\\MKRF")}), AE_NOT_EXIST, 0, gone},
        {"Increment through an argument holding it", call("\\INCR", {call("\\MKRF")}), AE_NOT_EXIST, 0, gone},
        {"DerefOf one kept in a global package",
         body({call("\\KEEP"), ret(deref_of(deref_of(index(ref("\\GREF"), zero()))))}), AE_NOT_EXIST, 0, gone},
        {"Store through one kept in a global package",
         body({call("\\KEEP"), store(i(9), deref_of(deref_of(index(ref("\\GREF"), zero())))), ret(one())}),
         AE_NOT_EXIST, 0, gone},
        {"Notify of a returned per-call Device", notify(call("\\MKDV"), i(0x80)), AE_NOT_EXIST, 0, gone},
        {"ObjectType of a returned per-call Device", ret(object_type(call("\\MKDV"))), AE_NOT_EXIST, 0, gone},
        // The name in the package is looked up from the ended call's
        // scope outwards and finds what lies outside it.
        {"A package element from a per-call method", ret(deref_of(index(call("\\OUTR"), zero()))), AE_OK, 0x1234,
         nullptr},
        {"A package element from a per-call Device's method", ret(deref_of(index(call("\\OUTD"), zero()))), AE_OK,
         0x1234, nullptr},
        // While the call runs its names may be handed on.
        {"RefOf a per-call Name passed down", body({name("CNT_", one()), call("\\INCR", {ref_of(ref("CNT_"))}),
                                                   call("\\INCR", {ref_of(ref("CNT_"))}), ret(ref("CNT_"))}),
         AE_OK, 3, nullptr},
        // A per-call package that holds a reference to its own name is
        // still freed with the call (the leak checker sees it otherwise).
        {"A per-call package referring to itself",
         body({name("PKGS", package_n(1, {})), store(ref_of(ref("PKGS")), index(ref("PKGS"), zero())), ret(one())}),
         AE_OK, 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(load_dsdt(cat({percall_defs, method("\\TEST", 0, false, c.body)})), AE_OK);
        value r = eval("\\TEST");
        EXPECT_EQ(r.status, c.status) << acpi_format_exception(r.status) << "\n" << kit_log();
        if (r.status == AE_OK && c.status == AE_OK) {
            EXPECT_EQ(r.integer, c.result);
        }
        std::string log = kit_log();
        if (c.report) {
            EXPECT_NE(log.find(c.report), std::string::npos) << log;
            EXPECT_EQ(lines(log), 1u) << log;
        } else {
            EXPECT_EQ(log, "");
        }
        TearDown();
        SetUp();
    }
}

// What an evaluation from outside gets: never a handle to a per-call
// object, which would be freed under its holder.
TEST_F(KitLimits, ResultsNamingPerCallObjectsFromOutside)
{
    ASSERT_EQ(load_dsdt(percall_defs), AE_OK);
    value r = eval("\\MKDV");
    EXPECT_EQ(r.status, AE_NOT_EXIST);
    r = eval("\\MKRF");
    EXPECT_EQ(r.status, AE_NOT_EXIST);
    std::string log = kit_log();
    EXPECT_NE(log.find("\\MKDV.TMPD: a name of a method call that has ended (AE_NOT_EXIST)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("\\MKRF.TMPV: a name of a method call that has ended (AE_NOT_EXIST)"), std::string::npos)
        << log;
    EXPECT_EQ(lines(log), 2u) << log;
    // A package element names what the lookup from the ended call found.
    acpi_handle targ;
    ASSERT_EQ(acpi_get_handle(nullptr, "\\TARG", &targ), AE_OK);
    for (const char *m : {"\\OUTR", "\\OUTD"}) {
        SCOPED_TRACE(m);
        r = eval(m);
        ASSERT_EQ(r.status, AE_OK);
        ASSERT_EQ(r.elems.size(), 1u);
        EXPECT_EQ(r.elems[0].type, ACPI_TYPE_LOCAL_REFERENCE);
        EXPECT_EQ(r.elems[0].handle, targ);
    }
}

// ---- nested packages ----------------------------------------------------------------

// Local0 = Package () { Local0 }, `n` times: one level more each time.
bytes nest(bytes count)
{
    return body({store(zero(), local(1)), store(package({zero()}), local(0)),
                 while_(lless(local(1), count), body({store(package({local(0)}), local(0)), increment(local(1))}))});
}

u32 depth_of(const value &v)
{
    u32 d = 0;
    for (const auto &e : v.elems)
        d = std::max(d, depth_of(e));
    return v.type == ACPI_TYPE_PACKAGE ? d + 1 : 0;
}

TEST_F(KitLimits, PackagesNestAtMostToTheLimit)
{
    const char *deep = "packages nested deeper than 32 (AE_AML_PACKAGE_LIMIT)";
    struct {
        const char *name;
        bytes body;
        acpi_status status;
        u32 depth; // of the result
    } cases[] = {
        // The copy a Store makes of the 33rd level is refused.
        {"nesting by Store stops at the limit", body({nest(i(100)), ret(local(1))}), AE_AML_PACKAGE_LIMIT, 0},
        {"nesting up to the limit is kept whole", body({nest(i(31)), ret(local(0))}), AE_OK, 32},
        // One level more made without a copy is not handed out.
        {"a result past the limit is not exported", body({nest(i(31)), ret(package({local(0)}))}),
         AE_AML_PACKAGE_LIMIT, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(load_dsdt(method("\\TEST", 0, false, c.body)), AE_OK);
        value r = eval("\\TEST");
        EXPECT_EQ(r.status, c.status) << acpi_format_exception(r.status) << "\n" << kit_log();
        if (c.status == AE_OK) {
            EXPECT_EQ(depth_of(r), c.depth);
            EXPECT_EQ(kit_log(), "");
        } else {
            EXPECT_NE(kit_log().find(deep), std::string::npos) << kit_log();
            EXPECT_EQ(lines(kit_log()), 1u) << kit_log();
        }
        TearDown();
        SetUp();
    }
}

// Local0 = Index (Package () { Local0 }, 0), 200000 times: references
// and packages alternate in a chain no copy ever walks, but freeing it
// must not recurse once per link.
TEST_F(KitLimits, AChainOfReferencesThroughPackagesIsFreed)
{
    bytes link = store(index(package({local(0)}), zero()), local(0));
    ASSERT_EQ(load_dsdt(method("\\TEST", 0, false,
                               body({store(zero(), local(0)), store(zero(), local(2)),
                                     while_(lless(local(2), i(4)),
                                            body({store(zero(), local(1)),
                                                  while_(lless(local(1), i(50000)), body({link, increment(local(1))})),
                                                  increment(local(2))})),
                                     ret(one())}))),
              AE_OK);
    value r = eval("\\TEST");
    EXPECT_EQ(r.status, AE_OK) << kit_log();
    EXPECT_EQ(r.integer, 1u);
}

// ---- sleeping past the deadline ----------------------------------------------------------

TEST_F(KitLimits, SleepAndStallEndAtTheEvaluationDeadline)
{
    const u64 deadline = (u64)ACPI_MAX_EVALUATION_MS * 10000; // in the timer's 100-ns units
    const char *stopped = "evaluation stopped after 5000 ms (AE_TIME)";
    struct {
        const char *name;
        bytes body;
    } cases[] = {
        {"Sleep (0xFFFFFFFF)", body({sleep(i(0xFFFFFFFF)), ret(one())})},
        {"Sleep of Ones", body({sleep(ones()), ret(one())})},
        {"sleeps that add up past it", body({sleep(i(3000)), sleep(i(3000)), ret(one())})},
        {"a loop of stalls", while_(one(), stall(i(100)))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(load_dsdt(method("\\TEST", 0, false, c.body)), AE_OK);
        auto &m = acpi_os_fake::m();
        u64 start = m.now;
        value r = eval("\\TEST");
        EXPECT_EQ(r.status, AE_TIME);
        // Cut at the deadline: past it by no more than the clock's own steps.
        EXPECT_LE(m.now - start, deadline + 20000) << "slept " << m.slept_ms << " ms";
        EXPECT_NE(kit_log().find(stopped), std::string::npos) << kit_log();
        EXPECT_EQ(lines(kit_log()), 1u) << kit_log();
        TearDown();
        SetUp();
    }
    // At table level the load's own deadline cuts it; the table goes on.
    ASSERT_EQ(load_dsdt(cat({sleep(i(0xFFFFFFFF)), name("\\AFTR", one())})), AE_OK);
    EXPECT_LE(acpi_os_fake::m().slept_ms, (u64)ACPI_MAX_EVALUATION_MS + 1);
    EXPECT_EQ(eval("\\AFTR").integer, 1u);
    EXPECT_NE(kit_log().find("[DSDT]: evaluation stopped after 5000 ms"), std::string::npos) << kit_log();
}

} // namespace
} // namespace acpi_kit_testing
