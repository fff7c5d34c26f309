// The SMBIOS/DMI structure table: the walk over its structures, the
// decoder that copies the machine's identity out of them, and the queries
// the rest of the system asks of that copy.  Nothing here touches the
// hardware: dmi_scan.cpp finds and maps the table, and host tests feed
// the walk fabricated tables.
//
// Firmware tables are not to be trusted.  The walk never reads past the
// table's stated length, a structure whose string set does not end inside
// the table is skipped, and the decoder takes a field only when its bytes
// lie inside the structure's formatted area: a structure of an older
// revision is shorter, and what follows its formatted area is text.
#include <tovix/bug.h>
#include <tovix/ctype.h>
#include <tovix/dmi.h>
#include <tovix/kstrtox.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

extern "C" {

const char *dmi_ident[DMI_STRING_MAX];
LIST_HEAD(dmi_devices);
struct dmi_memdev_info *dmi_memdev;
int dmi_memdev_nr;
u32 dmi_base;
u16 dmi_len;
u16 dmi_num;
u16 dmi_ver;
int dmi_available;
int dmi_initialized;
const char dmi_empty_string[] = "        ";

} // extern "C"

namespace {

const u8 *bytes_of(const dmi_header *dm) { return reinterpret_cast<const u8 *>(dm); }

// Whether width bytes at offset off belong to the formatted area.
bool has_field(const dmi_header *dm, unsigned int off, unsigned int width)
{
    return off + width <= dm->length;
}

u16 get_u16(const u8 *p) { return (u16)(p[0] | (p[1] << 8)); }

const char *dmi_string(const dmi_header *dm, u8 s)
{
    const char *bp = dmi_string_nosave(dm, s);
    if (bp == dmi_empty_string)
        return dmi_empty_string;
    size_t len = strlen(bp) + 1;
    char *str = static_cast<char *>(dmi_alloc(len));
    if (str)
        memcpy(str, bp, len);
    return str;
}

void dmi_save_ident(const dmi_header *dm, int slot, unsigned int off)
{
    if (dmi_ident[slot] || !has_field(dm, off, 1))
        return;
    const char *p = dmi_string(dm, bytes_of(dm)[off]);
    if (p)
        dmi_ident[slot] = p;
}

void dmi_save_uuid(const dmi_header *dm, int slot, unsigned int off)
{
    if (dmi_ident[slot] || !has_field(dm, off, 16))
        return;
    const u8 *d = bytes_of(dm) + off;
    bool is_ff = true, is_00 = true;
    for (int i = 0; i < 16 && (is_ff || is_00); i++) {
        is_00 = is_00 && d[i] == 0x00;
        is_ff = is_ff && d[i] == 0xFF;
    }
    if (is_ff || is_00)
        return;
    char *s = static_cast<char *>(dmi_alloc(16 * 2 + 4 + 1));
    if (!s)
        return;
    // From 2.6 on the first three fields are little-endian.
    if (dmi_ver >= 0x0206)
        sprintf(s, "%pUL", d);
    else
        sprintf(s, "%pUB", d);
    dmi_ident[slot] = s;
}

void dmi_save_type(const dmi_header *dm, int slot, unsigned int off)
{
    if (dmi_ident[slot] || !has_field(dm, off, 1))
        return;
    char *s = static_cast<char *>(dmi_alloc(4));
    if (!s)
        return;
    sprintf(s, "%u", bytes_of(dm)[off] & 0x7F);
    dmi_ident[slot] = s;
}

// One allocation holds the record and a copy of the name.
void dmi_save_one_device(int type, const char *name)
{
    if (dmi_find_device(type, name, nullptr))
        return;
    size_t len = strlen(name) + 1;
    auto *dev = static_cast<dmi_device *>(dmi_alloc(sizeof(dmi_device) + len));
    if (!dev)
        return;
    char *copy = reinterpret_cast<char *>(dev + 1);
    memcpy(copy, name, len);
    dev->type = type;
    dev->name = copy;
    dev->device_data = nullptr;
    list_add(&dev->list, &dmi_devices);
}

void dmi_save_devices(const dmi_header *dm)
{
    int count = (dm->length - 4) / 2;
    for (int i = 0; i < count; i++) {
        const u8 *d = bytes_of(dm) + 4 + 2 * i;
        // Bit 7 clear: the device is disabled.
        if ((d[0] & 0x80) == 0)
            continue;
        dmi_save_one_device(d[0] & 0x7f, dmi_string_nosave(dm, d[1]));
    }
}

void dmi_save_oem_strings_devices(const dmi_header *dm)
{
    if (!has_field(dm, 4, 1))
        return;
    int count = bytes_of(dm)[4];
    for (int i = 1; i <= count; i++) {
        const char *devname = dmi_string(dm, (u8)i);
        if (devname == dmi_empty_string)
            continue;
        auto *dev = static_cast<dmi_device *>(dmi_alloc(sizeof(dmi_device)));
        if (!dev || !devname)
            break;
        dev->type = DMI_DEV_TYPE_OEM_STRING;
        dev->name = devname;
        dev->device_data = nullptr;
        list_add(&dev->list, &dmi_devices);
    }
}

void dmi_save_ipmi_device(const dmi_header *dm)
{
    void *data = dmi_alloc(dm->length);
    if (!data)
        return;
    memcpy(data, dm, dm->length);
    auto *dev = static_cast<dmi_device *>(dmi_alloc(sizeof(dmi_device)));
    if (!dev)
        return;
    dev->type = DMI_DEV_TYPE_IPMI;
    dev->name = "IPMI controller";
    dev->device_data = data;
    list_add_tail(&dev->list, &dmi_devices);
}

void dmi_save_extended_devices(const dmi_header *dm)
{
    // Name (4), type (5), instance (6), segment (7-8), bus (9), devfn (10).
    if (!has_field(dm, 4, 7))
        return;
    const u8 *d = bytes_of(dm);
    if ((d[5] & 0x80) == 0)
        return;
    const char *name = dmi_string_nosave(dm, d[4]);
    size_t len = strlen(name) + 1;
    auto *dev = static_cast<dmi_dev_onboard *>(dmi_alloc(sizeof(dmi_dev_onboard) + len));
    if (!dev)
        return;
    char *copy = reinterpret_cast<char *>(dev + 1);
    memcpy(copy, name, len);
    dev->instance = d[6];
    dev->segment = get_u16(d + 7);
    dev->bus = d[9];
    dev->devfn = d[10];
    dev->dev.type = DMI_DEV_TYPE_DEV_ONBOARD;
    dev->dev.name = copy;
    dev->dev.device_data = dev;
    list_add(&dev->dev.list, &dmi_devices);

    dmi_save_one_device(d[5] & 0x7f, name);
}

bool dmi_matches(const dmi_system_id *dmi)
{
    WARN(!dmi_initialized, KERN_ERR "dmi check: not initialized yet.\n");
    for (const dmi_strmatch &m : dmi->matches) {
        int s = m.slot;
        if (s == DMI_NONE)
            break;
        const char *v = s < DMI_STRING_MAX ? dmi_ident[s] : nullptr;
        if (!v)
            return false;
        if (m.exact_match ? strcmp(v, m.substr) != 0 : !strstr(v, m.substr))
            return false;
    }
    return true;
}

bool dmi_is_end_of_table(const dmi_system_id *dmi) { return dmi->matches[0].slot == DMI_NONE; }

// The value's printable characters, anything else as \xNN.
int print_filtered(char *buf, size_t len, const char *info)
{
    if (!info || len == 0)
        return 0;
    int c = 0;
    for (const char *p = info; *p; p++) {
        if (isprint((unsigned char)*p))
            c += scnprintf(buf + c, len - c, "%c", *p);
        else
            c += scnprintf(buf + c, len - c, "\\x%02x", *p & 0xff);
    }
    return c;
}

struct alias_field {
    const char *prefix;
    int field;
};

// Serials, the UUID and the asset tags identify one machine, not a model:
// they never make an alias.
constexpr alias_field alias_fields[] = {
    {"bvn", DMI_BIOS_VENDOR},    {"bvr", DMI_BIOS_VERSION},    {"bd", DMI_BIOS_DATE},
    {"svn", DMI_SYS_VENDOR},     {"pn", DMI_PRODUCT_NAME},     {"pvr", DMI_PRODUCT_VERSION},
    {"rvn", DMI_BOARD_VENDOR},   {"rn", DMI_BOARD_NAME},       {"rvr", DMI_BOARD_VERSION},
    {"cvn", DMI_CHASSIS_VENDOR}, {"ct", DMI_CHASSIS_TYPE},     {"cvr", DMI_CHASSIS_VERSION},
};

// Alias text keeps visible ASCII only, and no colon: the colon separates
// the pieces.
bool alias_char(char c) { return c > ' ' && c < 0x7f && c != ':'; }

} // namespace

extern "C" {

void dmi_table_walk(const u8 *buf, u32 len, u16 num, void (*decode)(const dmi_header *, void *),
                    void *private_data)
{
    // Signed positions: a table of 0 or 1 byte has no room for a double NUL.
    const long end = (long)len;
    long pos = 0;
    for (int i = 0; i < num && pos + (long)sizeof(dmi_header) <= end; i++) {
        const auto *dm = reinterpret_cast<const dmi_header *>(buf + pos);
        // The string set follows the formatted area and ends in two NULs.
        pos += dm->length;
        while (pos < end - 1 && (buf[pos] || buf[pos + 1]))
            pos++;
        if (pos < end - 1)
            decode(dm, private_data);
        pos += 2;
    }
}

const char *dmi_string_nosave(const dmi_header *dm, u8 s)
{
    if (s == 0)
        return "";
    const char *bp = reinterpret_cast<const char *>(dm) + dm->length;
    while (s > 1 && *bp) {
        bp += strlen(bp) + 1;
        s--;
    }
    if (!*bp)
        return "";
    size_t len = strlen(bp) + 1;
    size_t cmp_len = len < 8 ? len : 8;
    if (!memcmp(bp, dmi_empty_string, cmp_len))
        return dmi_empty_string;
    return bp;
}

void dmi_decode(const dmi_header *dm, void *)
{
    switch (dm->type) {
    case 0: // BIOS
        dmi_save_ident(dm, DMI_BIOS_VENDOR, 4);
        dmi_save_ident(dm, DMI_BIOS_VERSION, 5);
        dmi_save_ident(dm, DMI_BIOS_DATE, 8);
        break;
    case 1: // system
        dmi_save_ident(dm, DMI_SYS_VENDOR, 4);
        dmi_save_ident(dm, DMI_PRODUCT_NAME, 5);
        dmi_save_ident(dm, DMI_PRODUCT_VERSION, 6);
        dmi_save_ident(dm, DMI_PRODUCT_SERIAL, 7);
        dmi_save_uuid(dm, DMI_PRODUCT_UUID, 8);
        break;
    case 2: // baseboard
        dmi_save_ident(dm, DMI_BOARD_VENDOR, 4);
        dmi_save_ident(dm, DMI_BOARD_NAME, 5);
        dmi_save_ident(dm, DMI_BOARD_VERSION, 6);
        dmi_save_ident(dm, DMI_BOARD_SERIAL, 7);
        dmi_save_ident(dm, DMI_BOARD_ASSET_TAG, 8);
        break;
    case 3: // chassis
        dmi_save_ident(dm, DMI_CHASSIS_VENDOR, 4);
        dmi_save_type(dm, DMI_CHASSIS_TYPE, 5);
        dmi_save_ident(dm, DMI_CHASSIS_VERSION, 6);
        dmi_save_ident(dm, DMI_CHASSIS_SERIAL, 7);
        dmi_save_ident(dm, DMI_CHASSIS_ASSET_TAG, 8);
        break;
    case 10:
        dmi_save_devices(dm);
        break;
    case 11:
        dmi_save_oem_strings_devices(dm);
        break;
    case 38:
        dmi_save_ipmi_device(dm);
        break;
    case 41:
        dmi_save_extended_devices(dm);
        break;
    default:
        break;
    }
}

void dmi_memdev_count(const dmi_header *dm, void *count)
{
    if (dm->type == DMI_ENTRY_MEM_DEVICE)
        (*static_cast<int *>(count))++;
}

void dmi_memdev_save(const dmi_header *dm, void *nrp)
{
    if (dm->type != DMI_ENTRY_MEM_DEVICE)
        return;
    // The array was sized by the counting walk; a table that changed
    // between the walks gets no more entries than that.
    int &nr = *static_cast<int *>(nrp);
    if (nr >= dmi_memdev_nr) {
        pr_warn("[Firmware Bug]: Too many DIMM entries in SMBIOS table\n");
        return;
    }
    dmi_memdev_info &info = dmi_memdev[nr++];
    info.handle = dm->handle;
    // Device locator at 0x10, bank locator at 0x11.
    info.device = has_field(dm, 0x10, 1) ? dmi_string_nosave(dm, bytes_of(dm)[0x10]) : nullptr;
    info.bank = has_field(dm, 0x11, 1) ? dmi_string_nosave(dm, bytes_of(dm)[0x11]) : nullptr;
}

void dmi_format_ids(char *buf, size_t len)
{
    int c = 0;
    c += print_filtered(buf + c, len - c, dmi_ident[DMI_SYS_VENDOR]);
    c += scnprintf(buf + c, len - c, " ");
    c += print_filtered(buf + c, len - c, dmi_ident[DMI_PRODUCT_NAME]);
    if (const char *board = dmi_ident[DMI_BOARD_NAME]) {
        c += scnprintf(buf + c, len - c, "/");
        c += print_filtered(buf + c, len - c, board);
    }
    c += scnprintf(buf + c, len - c, ", BIOS ");
    c += print_filtered(buf + c, len - c, dmi_ident[DMI_BIOS_VERSION]);
    c += scnprintf(buf + c, len - c, " ");
    c += print_filtered(buf + c, len - c, dmi_ident[DMI_BIOS_DATE]);
}

int dmi_format_modalias(char *buf, size_t len)
{
    // "dmi", ":" and the terminator at the least.
    if (len < 5) {
        if (len)
            buf[0] = '\0';
        return 0;
    }
    char *p = buf;
    memcpy(p, "dmi", 3);
    p += 3;
    // Room for the pieces; the closing ":" and NUL are kept aside.
    long left = (long)len - 4;
    for (const alias_field &f : alias_fields) {
        if (left <= 1)
            break;
        const char *c = dmi_ident[f.field];
        if (!c)
            continue;
        // Each piece is cut to the room left, its terminator counted.
        long room = left - 1;
        long l = 0;
        for (const char *q = ":"; *q && l < room; q++)
            p[l++] = *q;
        for (const char *q = f.prefix; *q && l < room; q++)
            p[l++] = *q;
        for (const char *q = c; *q && l < room; q++)
            if (alias_char(*q))
                p[l++] = *q;
        p += l;
        left -= l;
    }
    p[0] = ':';
    p[1] = '\0';
    return (int)(p - buf + 1);
}

void dmi_reset(void)
{
    for (const char *&s : dmi_ident)
        s = nullptr;
    INIT_LIST_HEAD(&dmi_devices);
    dmi_memdev = nullptr;
    dmi_memdev_nr = 0;
    dmi_base = 0;
    dmi_len = 0;
    dmi_num = 0;
    dmi_ver = 0;
    dmi_available = 0;
    dmi_initialized = 0;
}

// ---------------------------------------------------------------- queries

int dmi_check_system(const dmi_system_id *list)
{
    int count = 0;
    for (const dmi_system_id *d = list; !dmi_is_end_of_table(d); d++) {
        if (!dmi_matches(d))
            continue;
        count++;
        if (d->callback && d->callback(d))
            break;
    }
    return count;
}

const dmi_system_id *dmi_first_match(const dmi_system_id *list)
{
    for (const dmi_system_id *d = list; !dmi_is_end_of_table(d); d++)
        if (dmi_matches(d))
            return d;
    return nullptr;
}

const char *dmi_get_system_info(int field)
{
    if (field < 0 || field >= DMI_STRING_MAX)
        return nullptr;
    return dmi_ident[field];
}

int dmi_name_in_vendors(const char *str)
{
    static constexpr int fields[] = {DMI_SYS_VENDOR, DMI_BOARD_VENDOR};
    for (int f : fields) {
        const char *s = dmi_ident[f];
        if (s && str && strstr(s, str))
            return 1;
    }
    return 0;
}

int dmi_name_in_serial(const char *str)
{
    const char *s = dmi_ident[DMI_PRODUCT_SERIAL];
    return s && str && strstr(s, str) ? 1 : 0;
}

bool dmi_match(enum dmi_field f, const char *str)
{
    const char *info = dmi_get_system_info(f);
    if (!info || !str)
        return info == str;
    return !strcmp(info, str);
}

const dmi_device *dmi_find_device(int type, const char *name, const dmi_device *from)
{
    const list_head *head = from ? &from->list : &dmi_devices;
    for (const list_head *d = head->next; d != &dmi_devices; d = d->next) {
        const dmi_device *dev = list_entry(d, dmi_device, list);
        if ((type == DMI_DEV_TYPE_ANY || dev->type == type) && (!name || !strcmp(dev->name, name)))
            return dev;
    }
    return nullptr;
}

bool dmi_get_date(int field, int *yearp, int *monthp, int *dayp)
{
    int year = 0, month = 0, day = 0;
    const char *s = dmi_get_system_info(field);
    const bool exists = s != nullptr;
    if (s) {
        // The year follows the last '/'; two-digit years are 1996..2095.
        const char *y = strrchr(s, '/');
        if (y) {
            y++;
            char *e;
            unsigned long yv = simple_strtoul(y, &e, 10);
            if (y != e && yv < 100) {
                yv += 1900;
                if (yv < 1996)
                    yv += 100;
            }
            year = yv > 9999 ? 0 : (int)yv;

            unsigned long mv = simple_strtoul(s, &e, 10);
            if (s != e && *e == '/' && mv >= 1 && mv <= 12) {
                month = (int)mv;
                const char *d = e + 1;
                unsigned long dv = simple_strtoul(d, &e, 10);
                if (d != y && d != e && *e == '/' && dv < 32)
                    day = (int)dv;
            }
        }
    }
    if (yearp)
        *yearp = year;
    if (monthp)
        *monthp = month;
    if (dayp)
        *dayp = day;
    return exists;
}

void dmi_memdev_name(u16 handle, const char **bank, const char **device)
{
    if (!dmi_memdev)
        return;
    for (int n = 0; n < dmi_memdev_nr; n++) {
        if (handle == dmi_memdev[n].handle) {
            *bank = dmi_memdev[n].bank;
            *device = dmi_memdev[n].device;
            break;
        }
    }
}

} // extern "C"
