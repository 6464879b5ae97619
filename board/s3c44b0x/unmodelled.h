// The S3C44B0X's blocks the board does not model: the zero-wait and bridge
// DMA channels (ZDMA0/1, BDMA0/1), the IIC bus, the IIS bus and the SIO.
// Each register is named and holds what was last written (its reset value
// until then), so a program that sets a block up and reads it back sees its
// own settings; nothing happens on the bus. A write that would have an
// effect on the chip (any value other than the register's reset value) is
// reported once per register as not modelled; reads and writes of the
// reset value (a program putting the block to rest) are not.
#pragma once

#include "sim/device.h"

#include <string>
#include <vector>

namespace velora {

class UnmodelledBlock : public MmioDevice {
public:
    struct Register {
        uint32_t offset;
        const char* name;
        uint32_t reset;
    };
    static constexpr uint32_t kZdmaBase = 0x01e80000, kBdmaBase = 0x01f80000, kIicBase = 0x01d60000,
                              kIisBase = 0x01d18000, kSioBase = 0x01d14000;
    // The five blocks, each at its base.
    static UnmodelledBlock zdma();
    static UnmodelledBlock bdma();
    static UnmodelledBlock iic();
    static UnmodelledBlock iis();
    static UnmodelledBlock sio();

    UnmodelledBlock(const char* name, std::vector<Register> registers);
    const char* name() const override { return name_; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;
    const std::vector<Register>& registers() const { return registers_; }

private:
    int index(uint32_t offset) const;

    const char* name_;
    std::vector<Register> registers_;
    std::vector<uint32_t> words_;
    std::vector<bool> reported_;
};

} // namespace velora
