// The three sysfs files of every PnP device: "id", "options" and
// "resources" (which also takes a small command language to reconfigure an
// inactive device).  Reads format into a page-sized info buffer that stops
// at the last piece that fits whole.
#include <tovix/bitops.h>
#include <tovix/ctype.h>
#include <tovix/errno.h>
#include <tovix/kstrtox.h>
#include <tovix/mutex.h>
#include <tovix/pnp.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/stdarg.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

constexpr size_t kInfoSize = 4096;

struct pnp_info_buffer {
    char *buffer;
    char *curr;
    unsigned long size;
    unsigned long len;
    int stop;
    int error;
};

__printf(2, 3) void pnp_printf(pnp_info_buffer *buffer, const char *fmt, ...)
{
    if (buffer->stop || buffer->error)
        return;
    va_list args;
    va_start(args, fmt);
    int res = vsnprintf(buffer->curr, buffer->len - buffer->size, fmt, args);
    va_end(args);
    // A piece that would fill the buffer is dropped whole.
    if (buffer->size + res >= buffer->len) {
        buffer->stop = 1;
        *buffer->curr = '\0';
        return;
    }
    buffer->curr += res;
    buffer->size += res;
}

pnp_info_buffer *new_buffer(char *out)
{
    auto *buffer = static_cast<pnp_info_buffer *>(kzalloc(sizeof(pnp_info_buffer), GFP_KERNEL_CTX));
    if (!buffer)
        return nullptr;
    buffer->buffer = out;
    buffer->curr = out;
    buffer->len = kInfoSize;
    return buffer;
}

void pnp_print_port(pnp_info_buffer *buffer, const char *space, struct pnp_port *port)
{
    pnp_printf(buffer, "%sport %#llx-%#llx, align %#llx, size %#llx, %i-bit address decoding\n", space,
               (unsigned long long)port->min, (unsigned long long)port->max,
               port->align ? ((unsigned long long)port->align - 1) : 0, (unsigned long long)port->size,
               port->flags & IORESOURCE_IO_16BIT_ADDR ? 16 : 10);
}

void pnp_print_irq(pnp_info_buffer *buffer, const char *space, struct pnp_irq *irq)
{
    int first = 1;
    pnp_printf(buffer, "%sirq ", space);
    for (int i = 0; i < PNP_IRQ_NR; i++) {
        if (test_bit(i, irq->map.bits)) {
            if (!first)
                pnp_printf(buffer, ",");
            else
                first = 0;
            if (i == 2 || i == 9)
                pnp_printf(buffer, "2/9");
            else
                pnp_printf(buffer, "%i", i);
        }
    }
    if (bitmap_empty(irq->map.bits, PNP_IRQ_NR))
        pnp_printf(buffer, "<none>");
    if (irq->flags & IORESOURCE_IRQ_HIGHEDGE)
        pnp_printf(buffer, " High-Edge");
    if (irq->flags & IORESOURCE_IRQ_LOWEDGE)
        pnp_printf(buffer, " Low-Edge");
    if (irq->flags & IORESOURCE_IRQ_HIGHLEVEL)
        pnp_printf(buffer, " High-Level");
    if (irq->flags & IORESOURCE_IRQ_LOWLEVEL)
        pnp_printf(buffer, " Low-Level");
    if (irq->flags & IORESOURCE_IRQ_OPTIONAL)
        pnp_printf(buffer, " (optional)");
    pnp_printf(buffer, "\n");
}

void pnp_print_dma(pnp_info_buffer *buffer, const char *space, struct pnp_dma *dma)
{
    int first = 1;
    pnp_printf(buffer, "%sdma ", space);
    for (int i = 0; i < 8; i++) {
        if (dma->map & (1 << i)) {
            if (!first)
                pnp_printf(buffer, ",");
            else
                first = 0;
            pnp_printf(buffer, "%i", i);
        }
    }
    if (!dma->map)
        pnp_printf(buffer, "<none>");
    const char *s;
    switch (dma->flags & IORESOURCE_DMA_TYPE_MASK) {
    case IORESOURCE_DMA_8BIT:
        s = "8-bit";
        break;
    case IORESOURCE_DMA_8AND16BIT:
        s = "8-bit&16-bit";
        break;
    default:
        s = "16-bit";
    }
    pnp_printf(buffer, " %s", s);
    if (dma->flags & IORESOURCE_DMA_MASTER)
        pnp_printf(buffer, " master");
    if (dma->flags & IORESOURCE_DMA_BYTE)
        pnp_printf(buffer, " byte-count");
    if (dma->flags & IORESOURCE_DMA_WORD)
        pnp_printf(buffer, " word-count");
    switch (dma->flags & IORESOURCE_DMA_SPEED_MASK) {
    case IORESOURCE_DMA_TYPEA:
        s = "type-A";
        break;
    case IORESOURCE_DMA_TYPEB:
        s = "type-B";
        break;
    case IORESOURCE_DMA_TYPEF:
        s = "type-F";
        break;
    default:
        s = "compatible";
        break;
    }
    pnp_printf(buffer, " %s\n", s);
}

void pnp_print_mem(pnp_info_buffer *buffer, const char *space, struct pnp_mem *mem)
{
    pnp_printf(buffer, "%sMemory %#llx-%#llx, align %#llx, size %#llx", space, (unsigned long long)mem->min,
               (unsigned long long)mem->max, (unsigned long long)mem->align, (unsigned long long)mem->size);
    if (mem->flags & IORESOURCE_MEM_WRITEABLE)
        pnp_printf(buffer, ", writeable");
    if (mem->flags & IORESOURCE_MEM_CACHEABLE)
        pnp_printf(buffer, ", cacheable");
    if (mem->flags & IORESOURCE_MEM_RANGELENGTH)
        pnp_printf(buffer, ", range-length");
    if (mem->flags & IORESOURCE_MEM_SHADOWABLE)
        pnp_printf(buffer, ", shadowable");
    if (mem->flags & IORESOURCE_MEM_EXPANSIONROM)
        pnp_printf(buffer, ", expansion ROM");
    const char *s;
    switch (mem->flags & IORESOURCE_MEM_TYPE_MASK) {
    case IORESOURCE_MEM_8BIT:
        s = "8-bit";
        break;
    case IORESOURCE_MEM_8AND16BIT:
        s = "8-bit&16-bit";
        break;
    case IORESOURCE_MEM_32BIT:
        s = "32-bit";
        break;
    default:
        s = "16-bit";
    }
    pnp_printf(buffer, ", %s\n", s);
}

void pnp_print_option(pnp_info_buffer *buffer, const char *space, struct pnp_option *option, int dep)
{
    const char *s = "";
    if (pnp_option_is_dependent(option) && dep)
        s = "  ";
    char indent[8];
    scnprintf(indent, sizeof(indent), "%s%s", space, s);
    switch (option->type) {
    case IORESOURCE_IO:
        pnp_print_port(buffer, indent, &option->u.port);
        break;
    case IORESOURCE_MEM:
        pnp_print_mem(buffer, indent, &option->u.mem);
        break;
    case IORESOURCE_IRQ:
        pnp_print_irq(buffer, indent, &option->u.irq);
        break;
    case IORESOURCE_DMA:
        pnp_print_dma(buffer, indent, &option->u.dma);
        break;
    }
}

const char *pnp_option_priority_name(unsigned int priority)
{
    switch (priority) {
    case PNP_RES_PRIORITY_PREFERRED:
        return "preferred";
    case PNP_RES_PRIORITY_ACCEPTABLE:
        return "acceptable";
    case PNP_RES_PRIORITY_FUNCTIONAL:
        return "functional";
    }
    return "invalid";
}

char *pnp_get_resource_value(char *buf, unsigned long type, resource_size_t *start, resource_size_t *end,
                             unsigned long *flags)
{
    if (start)
        *start = 0;
    if (end)
        *end = 0;
    if (flags)
        *flags = 0;

    buf = skip_spaces(buf);
    *start = simple_strtoull(buf, &buf, 0);
    if (end) {
        buf = skip_spaces(buf);
        if (*buf == '-') {
            buf = skip_spaces(buf + 1);
            *end = simple_strtoull(buf, &buf, 0);
        } else {
            *end = *start;
        }
    }
    (void)type;
    return buf;
}

} // namespace

ssize_t pnp_show_options(struct pnp_dev *dev, char *buf)
{
    pnp_info_buffer *buffer = new_buffer(buf);
    if (!buffer)
        return -ENOMEM;

    unsigned int set, dep = 0, last_set = 0xffffffffu;
    int last_was_dependent = 0;
    struct pnp_option *option;
    pnp_for_each_option(option, dev)
    {
        if (pnp_option_is_dependent(option)) {
            set = pnp_option_set(option);
            if (!last_was_dependent || set != last_set) {
                pnp_printf(buffer, "Dependent: %02i - Priority %s\n", set,
                           pnp_option_priority_name(pnp_option_priority(option)));
                last_set = set;
            }
            last_was_dependent = 1;
            dep = 1;
        } else {
            last_was_dependent = 0;
            dep = 0;
        }
        pnp_print_option(buffer, "", option, dep);
    }

    ssize_t ret = buffer->size;
    kfree(buffer);
    return ret;
}

ssize_t pnp_show_resources(struct pnp_dev *dev, char *buf)
{
    if (!dev)
        return -EINVAL;
    pnp_info_buffer *buffer = new_buffer(buf);
    if (!buffer)
        return -ENOMEM;

    pnp_printf(buffer, "state = %s\n", dev->active ? "active" : "disabled");

    struct pnp_resource *pnp_res;
    pnp_for_each_res(pnp_res, dev)
    {
        struct resource *res = &pnp_res->res;
        pnp_printf(buffer, "%s", pnp_resource_type_name(res));
        if (res->flags & IORESOURCE_DISABLED) {
            pnp_printf(buffer, " disabled\n");
            continue;
        }
        switch (resource_type(res)) {
        case IORESOURCE_IO:
        case IORESOURCE_MEM:
        case IORESOURCE_BUS:
            pnp_printf(buffer, " %#llx-%#llx%s\n", (unsigned long long)res->start, (unsigned long long)res->end,
                       res->flags & IORESOURCE_WINDOW ? " window" : "");
            break;
        case IORESOURCE_IRQ:
        case IORESOURCE_DMA:
            pnp_printf(buffer, " %lld\n", (long long)res->start);
            break;
        }
    }

    ssize_t ret = buffer->size;
    kfree(buffer);
    return ret;
}

ssize_t pnp_store_resources(struct pnp_dev *dev, const char *ubuf, size_t count)
{
    if (dev->status) {
        dev_info(&dev->dev, "in use; can't configure\n");
        return -EBUSY;
    }

    // The command parser advances through a writable, terminated copy.
    size_t n = count < kInfoSize ? count : kInfoSize;
    char *local = static_cast<char *>(kmalloc(n + 1, GFP_KERNEL_CTX));
    if (!local)
        return -ENOMEM;
    memcpy(local, ubuf, n);
    local[n] = '\0';
    char *buf = skip_spaces(local);
    int retval = 0;

    if (!strncasecmp(buf, "disable", 7)) {
        retval = pnp_disable_dev(dev);
        goto done;
    }
    if (!strncasecmp(buf, "activate", 8)) {
        retval = pnp_activate_dev(dev);
        goto done;
    }
    if (!strncasecmp(buf, "fill", 4)) {
        if (dev->active)
            goto done;
        retval = pnp_auto_config_dev(dev);
        goto done;
    }
    if (!strncasecmp(buf, "auto", 4)) {
        if (dev->active)
            goto done;
        pnp_init_resources(dev);
        retval = pnp_auto_config_dev(dev);
        goto done;
    }
    if (!strncasecmp(buf, "clear", 5)) {
        if (dev->active)
            goto done;
        pnp_init_resources(dev);
        goto done;
    }
    if (!strncasecmp(buf, "get", 3)) {
        mutex_lock(&pnp_res_mutex);
        if (pnp_can_read(dev))
            dev->protocol->get(dev);
        mutex_unlock(&pnp_res_mutex);
        goto done;
    }
    if (!strncasecmp(buf, "set", 3)) {
        if (dev->active)
            goto done;
        buf += 3;
        pnp_init_resources(dev);
        mutex_lock(&pnp_res_mutex);
        for (;;) {
            resource_size_t start, end;
            unsigned long flags;
            buf = skip_spaces(buf);
            if (!strncasecmp(buf, "io", 2)) {
                buf = pnp_get_resource_value(buf + 2, IORESOURCE_IO, &start, &end, &flags);
                pnp_add_io_resource(dev, start, end, 0);
            } else if (!strncasecmp(buf, "mem", 3)) {
                buf = pnp_get_resource_value(buf + 3, IORESOURCE_MEM, &start, &end, &flags);
                pnp_add_mem_resource(dev, start, end, 0);
            } else if (!strncasecmp(buf, "irq", 3)) {
                buf = pnp_get_resource_value(buf + 3, IORESOURCE_IRQ, &start, nullptr, &flags);
                pnp_add_irq_resource(dev, (int)start, 0);
            } else if (!strncasecmp(buf, "dma", 3)) {
                buf = pnp_get_resource_value(buf + 3, IORESOURCE_DMA, &start, nullptr, &flags);
                pnp_add_dma_resource(dev, (int)start, 0);
            } else if (!strncasecmp(buf, "bus", 3)) {
                buf = pnp_get_resource_value(buf + 3, IORESOURCE_BUS, &start, &end, nullptr);
                pnp_add_bus_resource(dev, start, end);
            } else {
                break;
            }
        }
        mutex_unlock(&pnp_res_mutex);
        goto done;
    }

done:
    kfree(local);
    if (retval < 0)
        return retval;
    return count;
}

namespace {

ssize_t options_show(struct device *dmdev, struct device_attribute *, char *buf)
{
    return pnp_show_options(to_pnp_dev(dmdev), buf);
}

ssize_t resources_show(struct device *dmdev, struct device_attribute *, char *buf)
{
    return pnp_show_resources(to_pnp_dev(dmdev), buf);
}

ssize_t resources_store(struct device *dmdev, struct device_attribute *, const char *buf, size_t count)
{
    return pnp_store_resources(to_pnp_dev(dmdev), buf, count);
}

ssize_t id_show(struct device *dmdev, struct device_attribute *, char *buf)
{
    struct pnp_dev *dev = to_pnp_dev(dmdev);
    char *str = buf;
    for (struct pnp_id *pos = dev->id; pos; pos = pos->next)
        str += sprintf(str, "%s\n", pos->id);
    return str - buf;
}

struct device_attribute dev_attr_resources = {
    .attr = {.name = "resources", .mode = 0644}, .show = resources_show, .store = resources_store};
struct device_attribute dev_attr_options = {
    .attr = {.name = "options", .mode = 0444}, .show = options_show, .store = nullptr};
struct device_attribute dev_attr_id = {.attr = {.name = "id", .mode = 0444}, .show = id_show, .store = nullptr};

struct attribute *pnp_dev_attrs[] = {
    &dev_attr_resources.attr,
    &dev_attr_options.attr,
    &dev_attr_id.attr,
    nullptr,
};

const struct attribute_group pnp_dev_group = {
    .name = nullptr, .is_visible = nullptr, .attrs = pnp_dev_attrs, .bin_attrs = nullptr};

} // namespace

const struct attribute_group *pnp_dev_groups[] = {&pnp_dev_group, nullptr};
