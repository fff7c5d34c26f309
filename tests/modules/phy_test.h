// What the test PHY provider (phy_test) keeps per PHY, in the PHY's driver
// data, for the test suite to read and steer.
#pragma once

struct phy_test_counts {
    int init;
    int exit;
    int power_on;
    int power_off;
    int fail_exit;     // the next this many exit calls fail with -EIO
    int fail_power_on; // likewise for power_on
};
