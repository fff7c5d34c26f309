// The driver side of the wireless extensions: the handler tables a
// wireless device carries (`net_device.wireless_handlers`), the spy
// monitor's data it may expose (`net_device.wireless_data`), the event
// sender and the ready-made spy handlers.
//
// Handlers run under the RTNL mutex, in process context, with the
// argument already marshalled: `extra` is a kernel buffer of the
// command's tokens (or the request's own data for small private
// arguments).  Events and spy updates may come from any context.
#pragma once

#include <tovix/types.h>
#include <uapi/tovix/wireless.h>

struct net_device;

extern "C" {

struct iw_request_info {
    u16 cmd;   // the command being run
    u16 flags;
};

typedef int (*iw_handler)(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
                          char *extra);

struct iw_handler_def {
    const iw_handler *standard; // by command - SIOCIWFIRST
    u16 num_standard;
    u16 num_private;
    u16 num_private_args;
    const iw_handler *private_; // by command - SIOCIWFIRSTPRIV ("private" is a keyword here)
    const struct iw_priv_args *private_args;
    struct iw_statistics *(*get_wireless_stats)(struct net_device *dev);
};

// The spy monitor: addresses whose signal quality the driver records per
// received frame (wireless_spy_update), with a threshold event.
struct iw_spy_data {
    int spy_number;
    u8 spy_address[IW_MAX_SPY][6];
    struct iw_quality spy_stat[IW_MAX_SPY];
    struct iw_quality spy_thr_low;
    struct iw_quality spy_thr_high;
    u8 spy_thr_under[IW_MAX_SPY];
};

// What `net_device.wireless_data` points at.
struct iw_public_data {
    struct iw_spy_data *spy_data;
};

// Announces `cmd` with its data (and, for pointer commands, `extra`'s
// length tokens) to the routing-netlink link group.  Never sleeps.
void wireless_send_event(struct net_device *dev, unsigned int cmd, union iwreq_data *wrqu, const char *extra);

int iw_handler_set_spy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu, char *extra);
int iw_handler_get_spy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu, char *extra);
int iw_handler_set_thrspy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
                          char *extra);
int iw_handler_get_thrspy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
                          char *extra);
// A received frame from `address` with quality `wstats`; no lock taken.
void wireless_spy_update(struct net_device *dev, const unsigned char *address, const struct iw_quality *wstats);

} // extern "C"
