// The spy monitor: a driver that exposes `iw_spy_data` gets these ready
// handlers for the spy commands and calls wireless_spy_update for each
// frame it receives.
//
// Updates run without locks, often in interrupt context: setting a new
// address list first turns monitoring off (`spy_number` 0), then writes,
// then publishes the count, so an update never sees a half-written list.
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/export.h>
#include <tovix/iw_handler.h>
#include <tovix/netdevice.h>
#include <tovix/string.h>

namespace {

struct iw_spy_data *get_spydata(struct net_device *dev)
{
    return dev->wireless_data ? dev->wireless_data->spy_data : nullptr;
}

void iw_send_thrspy_event(struct net_device *dev, struct iw_spy_data *spydata, const unsigned char *address,
                          const struct iw_quality *wstats)
{
    union iwreq_data wrqu;
    struct iw_thrspy threshold;
    memset(&wrqu, 0, sizeof(wrqu));
    memset(&threshold, 0, sizeof(threshold));
    wrqu.data.length = 1;
    wrqu.data.flags = 0;
    threshold.addr.sa_family = ARPHRD_ETHER;
    memcpy(threshold.addr.sa_data, address, ETH_ALEN);
    threshold.qual = *wstats;
    threshold.low = spydata->spy_thr_low;
    threshold.high = spydata->spy_thr_high;
    wireless_send_event(dev, SIOCGIWTHRSPY, &wrqu, (const char *)&threshold);
}

} // namespace

extern "C" {

int iw_handler_set_spy(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
    struct iw_spy_data *spydata = get_spydata(dev);
    if (!spydata)
        return -EOPNOTSUPP;
    const struct sockaddr *address = (const struct sockaddr *)extra;
    __atomic_store_n(&spydata->spy_number, 0, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    unsigned int n = wrqu->data.length;
    if (n > IW_MAX_SPY)
        n = IW_MAX_SPY;
    for (unsigned int i = 0; i < n; i++)
        memcpy(spydata->spy_address[i], address[i].sa_data, ETH_ALEN);
    memset(spydata->spy_stat, 0, sizeof(spydata->spy_stat));
    // The list is whole before monitoring resumes.
    __atomic_store_n(&spydata->spy_number, (int)n, __ATOMIC_RELEASE);
    return 0;
}
EXPORT_SYMBOL(iw_handler_set_spy);

int iw_handler_get_spy(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
    struct iw_spy_data *spydata = get_spydata(dev);
    if (!spydata)
        return -EOPNOTSUPP;
    struct sockaddr *address = (struct sockaddr *)extra;
    int n = __atomic_load_n(&spydata->spy_number, __ATOMIC_ACQUIRE);
    wrqu->data.length = (u16)n;
    for (int i = 0; i < n; i++) {
        memcpy(address[i].sa_data, spydata->spy_address[i], ETH_ALEN);
        address[i].sa_family = ARPHRD_ETHER;
    }
    // The qualities follow the addresses.
    if (n > 0)
        memcpy(extra + sizeof(struct sockaddr) * n, spydata->spy_stat, sizeof(struct iw_quality) * n);
    for (int i = 0; i < n; i++)
        spydata->spy_stat[i].updated &= (u8)~IW_QUAL_ALL_UPDATED;
    return 0;
}
EXPORT_SYMBOL(iw_handler_get_spy);

int iw_handler_set_thrspy(struct net_device *dev, struct iw_request_info *, union iwreq_data *, char *extra)
{
    struct iw_spy_data *spydata = get_spydata(dev);
    if (!spydata)
        return -EOPNOTSUPP;
    const struct iw_thrspy *threshold = (const struct iw_thrspy *)extra;
    spydata->spy_thr_low = threshold->low;
    spydata->spy_thr_high = threshold->high;
    memset(spydata->spy_thr_under, 0, sizeof(spydata->spy_thr_under));
    return 0;
}
EXPORT_SYMBOL(iw_handler_set_thrspy);

int iw_handler_get_thrspy(struct net_device *dev, struct iw_request_info *, union iwreq_data *, char *extra)
{
    struct iw_spy_data *spydata = get_spydata(dev);
    if (!spydata)
        return -EOPNOTSUPP;
    struct iw_thrspy *threshold = (struct iw_thrspy *)extra;
    threshold->low = spydata->spy_thr_low;
    threshold->high = spydata->spy_thr_high;
    return 0;
}
EXPORT_SYMBOL(iw_handler_get_thrspy);

void wireless_spy_update(struct net_device *dev, const unsigned char *address, const struct iw_quality *wstats)
{
    struct iw_spy_data *spydata = get_spydata(dev);
    if (!spydata)
        return;
    int n = __atomic_load_n(&spydata->spy_number, __ATOMIC_ACQUIRE);
    int match = -1;
    for (int i = 0; i < n; i++) {
        if (ether_addr_equal(address, spydata->spy_address[i])) {
            spydata->spy_stat[i] = *wstats;
            match = i;
        }
    }
    if (match < 0)
        return;
    // Hysteresis: the event fires on crossing below the low mark, and
    // again only after rising back above the high one.
    if (spydata->spy_thr_under[match]) {
        if (wstats->level > spydata->spy_thr_high.level) {
            spydata->spy_thr_under[match] = 0;
            iw_send_thrspy_event(dev, spydata, address, wstats);
        }
    } else if (wstats->level < spydata->spy_thr_low.level) {
        spydata->spy_thr_under[match] = 1;
        iw_send_thrspy_event(dev, spydata, address, wstats);
    }
}
EXPORT_SYMBOL(wireless_spy_update);

} // extern "C"
