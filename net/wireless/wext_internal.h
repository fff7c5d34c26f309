// Shared by the wireless-extension files.
#pragma once

struct net_device;
struct iw_statistics;

extern "C" {
// The driver's statistics for `dev`, or none.
struct iw_statistics *get_wireless_stats(struct net_device *dev);
}
