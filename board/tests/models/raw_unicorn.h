// Unicorn's ARMv4T model (TI925T) on its own, without the board's engine
// around it, over host memory at [base, base + size): the reference the
// random differential tests run instruction by instruction beside our core.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <unicorn/unicorn.h>

namespace velora::test {

struct RawUnicorn {
    RawUnicorn(uint8_t* memory, uint32_t base, uint32_t size)
    {
        EXPECT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc), UC_ERR_OK);
        uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T);
        EXPECT_EQ(uc_mem_map_ptr(uc, base, size, UC_PROT_ALL, memory), UC_ERR_OK);
    }
    ~RawUnicorn() { uc_close(uc); }
    RawUnicorn(const RawUnicorn&) = delete;
    RawUnicorn& operator=(const RawUnicorn&) = delete;
    uint32_t get(int r) const
    {
        uint32_t v = 0;
        uc_reg_read(uc, r, &v);
        return v;
    }
    void set(int r, uint32_t v) { uc_reg_write(uc, r, &v); }
    uc_engine* uc = nullptr;
};

// r0-r15 as Unicorn names them.
constexpr int kUnicornRegs[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                  UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                  UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                  UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

} // namespace velora::test
