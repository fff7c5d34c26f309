// The interpreter on definition blocks built with the AML builder.
#include "acpi_kit_support.h"

namespace acpi_kit_testing {
namespace {

using namespace aml;

class Kit : public kit_test {};

TEST_F(Kit, Smoke)
{
    ASSERT_EQ(load_dsdt(method("\\TEST", 0, false, ret(add(integer(2), integer(3))))), AE_OK);
    EXPECT_EQ(eval("\\TEST").integer, 5u);
}

} // namespace
} // namespace acpi_kit_testing
