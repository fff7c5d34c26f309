// Host stand-ins for what the DMA mapping, scatterlist and pool code calls
// in the device model and the high-memory layer: device messages go to the
// host log with the device's name, managed resources live on a plain list
// per device (released newest first, as the device model does), and the
// sleeping page mapping hands out the same frame contents as the atomic one.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "host_support.h"
#include "mm_host.h"

#include <tovix/device.h>
#include <tovix/highmem.h>
#include <tovix/vsprintf.h>

namespace {

struct host_devres {
    dr_release_t release;
    std::vector<unsigned char> data;
};

std::map<const struct device *, std::vector<host_devres *>> g_devres;

int dev_vlog(const char *level, const struct device *dev, const char *fmt, va_list ap)
{
    char msg[512];
    vsnprintf(msg, sizeof(msg), fmt, ap);
    const char *name = dev ? dev_name(dev) : "(NULL device *)";
    std::string line = std::string(level) + (name ? name : "") + ": " + msg;
    host_printk_log() += line;
    return static_cast<int>(line.size());
}

// Resources not yet added are kept aside, keyed by their data.
std::vector<host_devres *> g_unattached;

} // namespace

extern "C" {

int dev_err(const struct device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = dev_vlog("\0013", dev, fmt, ap);
    va_end(ap);
    return n;
}

int dev_warn(const struct device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = dev_vlog("\0014", dev, fmt, ap);
    va_end(ap);
    return n;
}

int _dev_info(const struct device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = dev_vlog("\0016", dev, fmt, ap);
    va_end(ap);
    return n;
}

void device_remove_file(struct device *, const struct device_attribute *) {}

void *kmap(struct page *page) { return host_frame(page_to_pfn(page)); }
void kunmap(struct page *) {}

void *devres_alloc(dr_release_t release, size_t size, gfp_t)
{
    auto *dr = new host_devres{release, std::vector<unsigned char>(size ? size : 1)};
    g_unattached.push_back(dr);
    return dr->data.data();
}

void devres_free(void *res)
{
    for (auto it = g_unattached.begin(); it != g_unattached.end(); ++it) {
        if ((*it)->data.data() == res) {
            delete *it;
            g_unattached.erase(it);
            return;
        }
    }
}

void devres_add(struct device *dev, void *res)
{
    for (auto it = g_unattached.begin(); it != g_unattached.end(); ++it) {
        if ((*it)->data.data() == res) {
            g_devres[dev].push_back(*it);
            g_unattached.erase(it);
            return;
        }
    }
}

void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    auto &list = g_devres[dev];
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        host_devres *dr = *it;
        if (dr->release == release && (!match || match(dev, dr->data.data(), match_data)))
            return dr->data.data();
    }
    return nullptr;
}

int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    auto &list = g_devres[dev];
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        host_devres *dr = *it;
        if (dr->release != release || (match && !match(dev, dr->data.data(), match_data)))
            continue;
        list.erase(std::next(it).base());
        dr->release(dev, dr->data.data());
        delete dr;
        return 0;
    }
    return -2; // -ENOENT
}

int devres_release_all(struct device *dev)
{
    auto &list = g_devres[dev];
    int n = 0;
    while (!list.empty()) {
        host_devres *dr = list.back();
        list.pop_back();
        dr->release(dev, dr->data.data());
        delete dr;
        n++;
    }
    return n;
}

} // extern "C"
