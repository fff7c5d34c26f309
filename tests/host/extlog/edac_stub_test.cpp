// The error-detection stub: "edac_report=" compares only the words'
// leading characters, and the NMI path's answer follows the operating
// state and the drivers' count.
#include <gtest/gtest.h>

#include <string>

#include <tovix/edac.h>
#include <tovix/errno.h>

namespace {

struct saved_state {
    int op = edac_op_state, handlers = edac_handlers, report = edac_report_status;
    ~saved_state()
    {
        edac_op_state = op;
        edac_handlers = handlers;
        edac_report_status = report;
    }
};

TEST(EdacReport, ValuesByPrefix)
{
    saved_state keep;
    struct row {
        const char *value;
        int before, after;
    } rows[] = {
        {"on", 2, EDAC_REPORTING_ENABLED},        {"onward", 1, EDAC_REPORTING_ENABLED},
        {"off", 0, EDAC_REPORTING_DISABLED},      {"offline", 0, EDAC_REPORTING_DISABLED},
        {"force", 0, EDAC_REPORTING_FORCE},       {"forced", 1, EDAC_REPORTING_FORCE},
        {"o", 1, 1},                              {"of", 2, 2},
        {"forc", 1, 1},                           {"", 2, 2},
        {"ON", 1, 1},                             {"yes", 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.value);
        edac_report_status = r.before;
        std::string s = r.value;
        EXPECT_EQ(edac_report_setup(s.data()), 0);
        EXPECT_EQ(edac_report_status, r.after);
    }
    edac_report_status = 1;
    EXPECT_EQ(edac_report_setup(nullptr), -EINVAL);
    EXPECT_EQ(edac_report_status, 1);
}

TEST(EdacStub, NmiPathAnswer)
{
    saved_state keep;
    // Start-up values: no driver has counted itself in.
    EXPECT_EQ(keep.op, -1);
    EXPECT_EQ(keep.handlers, 0);
    EXPECT_EQ(edac_handler_set(), 0);
    struct row {
        int op, handlers, want;
    } rows[] = {{-1, 0, 0}, {-1, 3, 3}, {1, 2, 2}, {0, 5, 0}, {0, 0, 0}};
    for (const row &r : rows) {
        edac_op_state = r.op;
        edac_handlers = r.handlers;
        EXPECT_EQ(edac_handler_set(), r.want) << r.op << " " << r.handlers;
    }
    const int before = edac_err_assert;
    edac_atomic_assert_error();
    edac_atomic_assert_error();
    EXPECT_EQ(edac_err_assert, before + 2);
}

} // namespace
