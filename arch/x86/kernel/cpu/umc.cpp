// UMC's 486 clones: nothing to set up, only names for the two models.
#include "cpu.h"

namespace {

constexpr struct cpu_dev umc_cpu_dev = {
    .c_vendor = "UMC",
    .c_ident = {"UMC UMC UMC", nullptr},
    .c_early_init = nullptr,
    .c_bsp_init = nullptr,
    .c_init = nullptr,
    .c_identify = nullptr,
    .c_detect_tlb = nullptr,
    .c_x86_vendor = X86_VENDOR_UMC,
    .legacy_cache_size = nullptr,
    .legacy_models =
        {
            {4,
             {nullptr, "U5D", "U5S", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr, nullptr, nullptr, nullptr, nullptr}},
            {0, {}},
        },
};

} // namespace

cpu_dev_register(umc_cpu_dev);
