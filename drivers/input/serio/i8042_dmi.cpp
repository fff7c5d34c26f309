// The machines whose controllers need an option set: each table sets one
// option when any of its rows matches the machine's DMI identity.  A row
// matches when every field it lists contains the given text; chassis
// types match exactly (type 8 must not match 18).
#include "i8042_internal.h"

#include <tovix/dmi.h>

namespace {

#define SYS(v, p) {DMI_MATCH(DMI_SYS_VENDOR, v), DMI_MATCH(DMI_PRODUCT_NAME, p)}
#define SYSV(v, p, ver) {DMI_MATCH(DMI_SYS_VENDOR, v), DMI_MATCH(DMI_PRODUCT_NAME, p), DMI_MATCH(DMI_PRODUCT_VERSION, ver)}
#define BOARD(v, n) {DMI_MATCH(DMI_BOARD_VENDOR, v), DMI_MATCH(DMI_BOARD_NAME, n)}
#define BOARDV(v, n, ver) {DMI_MATCH(DMI_BOARD_VENDOR, v), DMI_MATCH(DMI_BOARD_NAME, n), DMI_MATCH(DMI_BOARD_VERSION, ver)}
#define ROW(m) {nullptr, nullptr, m, nullptr}

const struct dmi_system_id i8042_dmi_nopnp_table[] = {
    ROW(BOARD("Intel Corporation", "D845PESV")),
    ROW(BOARD("MICRO-STAR INTERNATIONAL CO., LTD", "U-100")),
    {},
};

const struct dmi_system_id i8042_dmi_laptop_table[] = {
    ROW({DMI_EXACT_MATCH(DMI_CHASSIS_TYPE, "8")}),
    ROW({DMI_EXACT_MATCH(DMI_CHASSIS_TYPE, "9")}),
    ROW({DMI_EXACT_MATCH(DMI_CHASSIS_TYPE, "10")}),
    ROW({DMI_EXACT_MATCH(DMI_CHASSIS_TYPE, "14")}),
    {},
};

const struct dmi_system_id i8042_dmi_reset_table[] = {
    ROW(BOARD("MICRO-STAR INTERNATIONAL CO., LTD", "U-100")),
    ROW(BOARD("LG Electronics Inc.", "X110")),
    ROW(SYS("Acer", "AOA150")),
    ROW(SYS("DIXONSXP", "Advent 4211")),
    ROW(SYS("MEDION", "E1210")),
    ROW(SYS("MEDION", "E122X")),
    ROW(SYS("VIOOO", "N10")),
    ROW(SYS("Dell Inc.", "Vostro 1320")),
    ROW(SYS("Dell Inc.", "Vostro 1520")),
    ROW(SYS("Dell Inc.", "Vostro 1720")),
    ROW(SYS("LENOVO", "20046")),
    {},
};

const struct dmi_system_id i8042_dmi_noloop_table[] = {
    ROW(BOARDV("RIOWORKS", "HDAMB", "Rev E")),
    ROW(BOARDV("ASUSTeK Computer Inc.", "G1S", "1.0")),
    ROW(BOARDV("ASUSTeK Computer INC.", "P/I-P65UP5", "REV 2.X")),
    ROW(SYSV("Compaq", "ProLiant", "8500")),
    ROW(SYSV("Compaq", "ProLiant", "DL760")),
    ROW(SYSV("OQO", "ZEPTO", "00")),
    ROW(SYSV("ULI", "EV4873", "5a")),
    ROW(SYSV("Microsoft Corporation", "Virtual Machine", "VS2005R2")),
    ROW(SYSV("Notebook", "MAM 2070", "5a")),
    ROW(SYSV("blue", "FB5601", "M606")),
    ROW(SYSV("GIGABYTE", "M912", "01")),
    ROW(BOARDV("Gigabyte Technology Co.,Ltd.", "M1022E", "1.02")),
    ROW(SYS("GIGABYTE", "Spring Peak")),
    ROW(SYS("GIGABYTE", "T1005")),
    ROW(SYS("GIGABYTE", "T1005M/P")),
    ROW(SYSV("Hewlett-Packard", "HP Pavilion dv9700", "Rev 1")),
    {},
};

const struct dmi_system_id i8042_dmi_nomux_table[] = {
    ROW(SYS("FUJITSU", "P7010")),
    ROW(SYS("FUJITSU", "LifeBook P Series")),
    ROW(SYS("FUJITSU", "LifeBook S Series")),
    ROW(SYS("FUJITSU", "LifeBook S6230")),
    ROW(SYS("FUJITSU", "FMVLT70H")),
    ROW(SYS("FUJITSU SIEMENS", "0000000000")),
    ROW(SYS("FUJITSU SIEMENS", "LIFEBOOK T3010")),
    ROW(SYS("FUJITSU SIEMENS", "LIFEBOOK E4010")),
    ROW(SYS("FUJITSU SIEMENS", "AMILO Pro V2010")),
    ROW(SYS("FUJITSU SIEMENS", "AMILO PRO V2030")),
    ROW(SYS("Matsushita", "CF-29")),
    ROW(SYS("Hewlett-Packard", "Pavilion dv4000 (EA032EA#ABF)")),
    ROW(SYSV("Hewlett-Packard", "HP Pavilion Notebook PC", "HP Pavilion Notebook ZT1000")),
    ROW(SYS("Hewlett-Packard", "Pavilion dv4000 (EH476UA#ABL)")),
    ROW(SYS("Hewlett-Packard", "HP Pavilion dv4 Notebook PC")),
    ROW(SYS("TOSHIBA", "Satellite P10")),
    ROW(SYS("TOSHIBA", "EQUIUM A110")),
    ROW(SYS("TOSHIBA", "SATELLITE C850D")),
    ROW(SYS("ALIENWARE", "Sentia")),
    ROW(SYS("SHARP", "PC-MM20 Series")),
    ROW(SYS("Sony Corporation", "VGN-FS115B")),
    ROW(SYS("Sony Corporation", "VGN-FZ240E")),
    ROW(BOARD("Sony Corporation", "VAIO")),
    ROW(SYS("Amoi Electronics CO.,LTD.", "M636/A737 platform")),
    ROW(SYS("LENOVO", "076804U")),
    ROW(SYS("Acer", "Aspire 1360")),
    ROW(SYS("Acer", "Aspire 5710")),
    ROW(SYSV("Acer", "Aspire 5536", "0100")),
    ROW(SYS("Gericom", "N34AS6")),
    ROW(SYS("IBM", "2656")),
    ROW(SYS("Dell Inc.", "XPS M1530")),
    ROW(SYS("Dell Inc.", "Vostro1510")),
    ROW(SYS("Dell Inc.", "Vostro V13")),
    ROW(SYS("COMPAL", "HEL80I")),
    ROW(SYS("Intel", "IC4I")),
    {},
};

const struct dmi_system_id i8042_dmi_notimeout_table[] = {
    ROW(SYS("Dell Inc.", "Vostro V13")),
    ROW(SYS("Hewlett-Packard", "HP Pavilion dv4 Notebook PC")),
    ROW(SYS("FUJITSU", "LIFEBOOK U574")),
    {},
};

const struct dmi_system_id i8042_dmi_dritek_table[] = {
    ROW(SYS("Acer", "Aspire 5100")),      ROW(SYS("Acer", "Aspire 5610")), ROW(SYS("Acer", "Aspire 5630")),
    ROW(SYS("Acer", "Aspire 5650")),      ROW(SYS("Acer", "Aspire 5680")), ROW(SYS("Acer", "Aspire 5720")),
    ROW(SYS("Acer", "Aspire 9110")),      ROW(SYS("Acer", "TravelMate 660")),
    ROW(SYS("Acer", "TravelMate 2490")), ROW(SYS("Acer", "TravelMate 4280")),
    {},
};

#undef SYS
#undef SYSV
#undef BOARD
#undef BOARDV
#undef ROW

} // namespace

extern "C" bool i8042_dmi_nopnp(void) { return dmi_check_system(i8042_dmi_nopnp_table) > 0; }

extern "C" bool i8042_dmi_laptop(void) { return dmi_check_system(i8042_dmi_laptop_table) > 0; }

extern "C" void i8042_apply_dmi_quirks(void)
{
    if (dmi_check_system(i8042_dmi_reset_table))
        i8042_reset = true;
    if (dmi_check_system(i8042_dmi_noloop_table))
        i8042_noloop = true;
    if (dmi_check_system(i8042_dmi_nomux_table))
        i8042_nomux = true;
    if (dmi_check_system(i8042_dmi_notimeout_table))
        i8042_notimeout = true;
    if (dmi_check_system(i8042_dmi_dritek_table))
        i8042_dritek = true;
}
