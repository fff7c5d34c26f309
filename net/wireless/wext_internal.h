// Shared by the wireless-extension files.
#pragma once

struct net_device;
struct iw_statistics;
struct iw_request_info;
union iwreq_data;

extern "C" {
// The driver's statistics for `dev`, or none.
struct iw_statistics *get_wireless_stats(struct net_device *dev);
// After a set answered -EINPROGRESS: the driver's commit handler (the
// first standard entry) while the device runs, else 0.
int call_commit_handler(struct net_device *dev);
// The statistics command (SIOCGIWSTATS) and the private-command list
// (SIOCGIWPRIV), run through the standard marshalling.
int iw_handler_get_iwstats(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
                           char *extra);
int iw_handler_get_private(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
                           char *extra);
}
