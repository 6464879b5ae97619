// Registers the board stores and reports without further behaviour: the
// bus controller (SBUSCON) and, until a device models them, any other named
// register block. Each 32-bit word reads back what was
// last written; narrow accesses merge into it.
#pragma once

#include "sim/device.h"

#include <map>
#include <string>

namespace velora {

class RegisterFile : public MmioDevice {
public:
    RegisterFile(std::string name, std::map<uint32_t, uint32_t> reset_values = {})
        : name_(std::move(name)), reset_values_(std::move(reset_values)), words_(reset_values_) {}
    const char* name() const override { return name_.c_str(); }
    uint32_t read(uint32_t offset, unsigned size) override
    {
        auto it = words_.find(offset & ~3u);
        return narrow_read(it == words_.end() ? 0 : it->second, offset, size);
    }
    void write(uint32_t offset, unsigned size, uint32_t value) override
    {
        uint32_t& w = words_[offset & ~3u];
        w = merge_write(w, offset, size, value);
    }
    void reset() override { words_ = reset_values_; }

private:
    std::string name_;
    std::map<uint32_t, uint32_t> reset_values_;
    std::map<uint32_t, uint32_t> words_;
};

// Chip register space where the chip has no registers (the gaps between its
// blocks): reads 0, ignores writes and reports both as not modelled, naming
// the absolute address.
class Unassigned : public MmioDevice {
public:
    explicit Unassigned(uint32_t base) : base_(base) {}
    const char* name() const override { return "chip registers"; }
    void reset() override {}
    uint32_t read(uint32_t offset, unsigned) override
    {
        not_modelled("read of unmodelled register", base_ + offset);
        return 0;
    }
    void write(uint32_t offset, unsigned, uint32_t value) override
    {
        not_modelled("write of unmodelled register", base_ + offset, value);
    }

private:
    uint32_t base_;
};

} // namespace velora
