/*
 * Stands in for peripheral blocks with registers that only store what is written. The factory
 * functions build a table of offsets, names and reset values, and each access looks its register
 * up there by word offset. words_ and reported_ run parallel to that table, so one index serves
 * all three.
 */
#include "s3c44b0x/unmodelled.h"

#include <fmt/format.h>

namespace velora {

namespace {

// A DMA channel's seven registers from `at`, named after `unit` ("ZD", "BD")
// and the channel.
void dma_channel(std::vector<UnmodelledBlock::Register>& out, uint32_t at, unsigned channel, bool bridge)
{
    static constexpr const char* kNames[2][2][7] = {
        {{"ZDCON0", "ZDISRC0", "ZDIDES0", "ZDICNT0", "ZDCSRC0", "ZDCDES0", "ZDCCNT0"},
         {"ZDCON1", "ZDISRC1", "ZDIDES1", "ZDICNT1", "ZDCSRC1", "ZDCDES1", "ZDCCNT1"}},
        {{"BDCON0", "BDISRC0", "BDIDES0", "BDICNT0", "BDCSRC0", "BDCDES0", "BDCCNT0"},
         {"BDCON1", "BDISRC1", "BDIDES1", "BDICNT1", "BDCSRC1", "BDCDES1", "BDCCNT1"}},
    };
    // The names stand in address order, four bytes apart: entry 2 of the channel at 0x20 lies at
    // 0x28.
    for (unsigned i = 0; i < 7; ++i)
        out.push_back({at + 4 * i, kNames[bridge][channel][i], 0});
}

} // namespace

UnmodelledBlock UnmodelledBlock::zdma()
{
    std::vector<Register> r;
    dma_channel(r, 0x00, 0, false);
    // Channel 0 ends with the word at 0x18, so 0x1c belongs to no register and an access there is
    // a guest error.
    dma_channel(r, 0x20, 1, false);
    return {"zdma", std::move(r)};
}

UnmodelledBlock UnmodelledBlock::bdma()
{
    std::vector<Register> r;
    dma_channel(r, 0x00, 0, true);
    dma_channel(r, 0x20, 1, true);
    return {"bdma", std::move(r)};
}

UnmodelledBlock UnmodelledBlock::iic()
{
    return {"iic", {{0x0, "IICCON", 0}, {0x4, "IICSTAT", 0}, {0x8, "IICADD", 0}, {0xc, "IICDS", 0}}};
}

UnmodelledBlock UnmodelledBlock::iis()
{
    // IISCON is the one register here that resets to a value other than 0, so writing 0 to it is
    // reported and writing 0x100 is not.
    return {"iis",
            {{0x0, "IISCON", 0x100}, {0x4, "IISMOD", 0}, {0x8, "IISPSR", 0}, {0xc, "IISFIFCON", 0},
             {0x10, "IISFIF", 0}}};
}

UnmodelledBlock UnmodelledBlock::sio()
{
    return {"sio",
            {{0x0, "SIOCON", 0}, {0x4, "SIODAT", 0}, {0x8, "SBRDR", 0}, {0xc, "ITVCNT", 0}, {0x10, "DCNTZ", 0}}};
}

// The sizes come from the member registers_, as the parameter has been moved from. This needs
// registers_ to be declared before the two vectors.
UnmodelledBlock::UnmodelledBlock(const char* name, std::vector<Register> registers)
    : name_(name), registers_(std::move(registers)), words_(registers_.size()), reported_(registers_.size())
{
    reset();
}

void UnmodelledBlock::reset()
{
    // reported_ is kept, so a register already reported stays quiet after a reset.
    for (size_t i = 0; i < registers_.size(); ++i)
        words_[i] = registers_[i].reset;
}

int UnmodelledBlock::index(uint32_t offset) const
{
    // Masking the low two bits lets a byte or halfword access find the word it lies in.
    for (size_t i = 0; i < registers_.size(); ++i)
        if (registers_[i].offset == (offset & ~3u))
            return int(i);
    return -1;
}

uint32_t UnmodelledBlock::read(uint32_t offset, unsigned size)
{
    const int i = index(offset);
    if (i < 0) {
        guest_error("read of unknown register", offset);
        return 0;
    }
    return narrow_read(words_[size_t(i)], offset, size);
}

void UnmodelledBlock::write(uint32_t offset, unsigned size, uint32_t value)
{
    const int i = index(offset);
    if (i < 0) {
        guest_error("write of unknown register", offset, value);
        return;
    }
    uint32_t& w = words_[size_t(i)];
    w = merge_write(w, offset, size, value);
    // The whole merged word is compared, so a partial write that leaves the reset value is not
    // reported.
    if (w != registers_[size_t(i)].reset && !reported_[size_t(i)]) {
        reported_[size_t(i)] = true;
        const std::string what = fmt::format("{}: the {} block is not modelled", registers_[size_t(i)].name, name_);
        not_modelled(what.c_str(), offset, w);
    }
}

} // namespace velora
