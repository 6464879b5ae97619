// The chip's register names by address, for the tools that show registers
// to a person (the I/O trace, the debugger's `monitor regs`): each register
// of a modelled block with its name, width and named fields. The models
// keep their own offsets and fields; this table only names them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velora {

struct RegisterField {
    const char* name;
    unsigned shift, width;
};

struct RegisterName {
    uint32_t address;
    const char* name;
    std::span<const RegisterField> fields;
};

struct RegisterBlock {
    const char* device;   // the model's name ("uart0", "intc")
    std::span<const RegisterName> registers;
};

// Every block with named registers, in address order.
std::span<const RegisterBlock> register_blocks();
// The register at `address` (a narrow access inside it included), or nullptr.
const RegisterName* register_at(uint32_t address);
// The block of the model named `device`, or nullptr.
const RegisterBlock* register_block(const std::string& device);

} // namespace velora
