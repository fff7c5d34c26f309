// The disk geometry a driver reports (legacy cylinders, heads, sectors).
#pragma once

struct hd_geometry {
    unsigned char heads;
    unsigned char sectors;
    unsigned short cylinders;
    unsigned long start;
};
