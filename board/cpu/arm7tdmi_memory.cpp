// The memory map of our ARM7TDMI: RAM, ROM and device ranges, the decode
// cache's slots and the pages that hold decoded code, clearing slots when
// code changes, the slow paths of loads and stores (devices, empty
// addresses, watchpoints, ROM) and the watchpoint and breakpoint
// bookkeeping.
#include "cpu/arm7tdmi_exec.h"
#include "cpu/jit.h"

#include "sim/device.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace velora {

namespace {
void check_mapping(uint32_t base, size_t size)
{
    if ((base & 0xfff) || (size & 0xfff) || !size || uint64_t(base) + size > (uint64_t(1) << 32))
        throw CpuFault(fmt::format("bad mapping of {} bytes at 0x{:08x}", size, base), base);
}
} // namespace

void Arm7tdmiCpu::map_memory(uint32_t base, uint8_t* host, size_t size, bool writable)
{
    check_mapping(base, size);
    // One slot per word (all undecoded: zero) and one past the end, where
    // straight-line code leaves the region.
    // Thumb state's slots likewise, one per halfword (untouched pages of
    // either cost no memory).
    Op* ops = static_cast<Op*>(std::calloc(size / 4 + 1, sizeof(Op)));
    Op* thumb_ops = static_cast<Op*>(std::calloc(size / 2 + 1, sizeof(Op)));
    if (!ops || !thumb_ops) {
        std::free(ops);
        std::free(thumb_ops);
        throw CpuFault("no memory for the decode cache", base);
    }
    ops[size / 4].kind = kRegionEnd;
    thumb_ops[size / 2].kind = kRegionEnd;
    regions_.push_back(
        {base, uint32_t(size), host, writable, ops, thumb_ops, std::vector<uint8_t>(size >> kPageShift)});
    update_fast_path();
    jit_.reset();   // made again for the new memory map
}

void Arm7tdmiCpu::map_ram(uint32_t base, uint8_t* host, size_t size) { map_memory(base, host, size, true); }
void Arm7tdmiCpu::map_rom(uint32_t base, uint8_t* host, size_t size) { map_memory(base, host, size, false); }

// The first RAM region is reached without a search: its fields are copied
// here. Data accesses take the slow path while a watchpoint is set (for RAM
// a short one: the access, and the watch only on a watched page).
void Arm7tdmiCpu::update_fast_path()
{
    fast_ = {};
    for (Region& r : regions_)
        if (r.writable) {
            fast_.base = r.base;
            fast_.code_size = r.size;
            fast_.data_size = any_watch_ ? 0 : r.size;
            fast_.host = r.host;
            fast_.code = r.code.data();
            fast_.ops = r.ops;
            fast_.thumb_ops = r.thumb_ops;
            return;
        }
}

void Arm7tdmiCpu::map_device(uint32_t base, size_t size, MmioDevice& device)
{
    check_mapping(base, size);
    devices_.push_back({base, uint32_t(size), &device});
    std::sort(devices_.begin(), devices_.end(),
              [](const DeviceRange& a, const DeviceRange& b) { return a.base < b.base; });
}

// --- Code changes and data accesses ---

void Arm7tdmiCpu::invalidate(Region& r, uint32_t offset, uint32_t size)
{
    if (jit_ && r.ops == fast_.ops)
        jit_->written(offset, size);
    const uint32_t first = offset & ~3u, last = std::min<uint64_t>(uint64_t(offset) + size, r.size);
    for (uint32_t page = first >> kPageShift; page <= ((last - 1) >> kPageShift); ++page)
        if (r.code[page]) {
            const uint32_t from = std::max(first, page << kPageShift) >> 2;
            const uint32_t to = std::min<uint32_t>(uint32_t(last), (page + 1) << kPageShift);
            for (uint32_t i = from; i < (to + 3) >> 2; ++i)
                forget(r.ops[i]);
            if (r.code[page] & kThumbCode)
                for (uint32_t i = from * 2; i < (to + 1) >> 1; ++i)
                    forget(r.thumb_ops[i]);
        }
}

void Arm7tdmiCpu::timing_changed()
{
    if (jit_)
        jit_->drop_all();   // the blocks hold the old costs
    for (Region& r : regions_)
        invalidate(r, 0, r.size);
}

void Arm7tdmiCpu::code_changed(uint32_t address, size_t size)
{
    while (size) {
        Region* r = region_at(address);
        if (!r)
            return;
        const uint32_t offset = address - r->base;
        const uint32_t chunk = uint32_t(std::min<uint64_t>(size, r->size - offset));
        invalidate(*r, offset, chunk);
        address += chunk;
        size -= chunk;
    }
}

void Arm7tdmiCpu::check_watch(uint32_t address, unsigned size, bool write)
{
    const uint32_t page = address >> kPageShift;
    if (!(watch_pages_[page >> 3] >> (page & 7) & 1))
        return;
    // The instruction's first access to a watched byte is the hit.
    if (stop_ == Stop::Watchpoint)
        return;
    WatchHit hit;
    if (!watch_matches(address, size, write, hit))
        return;
    if (stop_ == Stop::None || stop_ == Stop::Resync) {
        stop_ = Stop::Watchpoint;
        next_pc_ = r_[15] - ((cpsr_ & kCpsrT) ? 2 : 4);   // unless the instruction goes on to branch
    }
    watch_hit_ = hit;
}

// A single transfer's data outside RAM: its cost is the slot's (which
// assumed RAM) corrected, before the access reaches a device; the run loop
// takes the corrected count up again.
void Arm7tdmiCpu::add_data_cost(uint32_t address, unsigned size, bool write)
{
    const int64_t delta = int64_t(timing_.data(address, size, write)) - timing_.data(fast_.base, size, write);
    if (delta) {
        cycles_ += uint64_t(delta);
        request_resync();
    }
}

// The bus reads 0 where nothing answers: in ARM state `andeq r0, r0, r0`,
// which changes nothing whatever the flags; in Thumb state `lsls r0, r0,
// #0`, which sets N and Z from r0. It runs as one instruction, charged and
// counted, and is reported; the report may end the slice.
uint32_t Arm7tdmiCpu::run_empty_fetch(uint32_t here)
{
    const bool thumb = cpsr_ & kCpsrT;
    ++instructions_;
    r_[15] = here + (thumb ? 4 : 8);
    cycles_ += thumb ? timing_.thumb(0, here, nzcv_, NoRegisters{}) : timing_.arm(0, here, nzcv_, NoRegisters{});
    empty_access("fetch outside memory", here, 0);
    stop_ = Stop::None;
    if (thumb)
        nzcv_ = (nzcv_ & 3u) | (r_[0] >> 31) << 3 | uint32_t(r_[0] == 0) << 2;
    return here + (thumb ? 2 : 4);
}

uint32_t Arm7tdmiCpu::load_slow(uint32_t address, unsigned size)
{
    uint32_t value = 0;
    // RAM while a watchpoint is set (the fast path is closed): the same
    // access, then the watch, which only a watched page can hit.
    if (const uint32_t offset = address - fast_.base; offset < fast_.code_size) {
        std::memcpy(&value, fast_.host + offset, size);
        if (watched_page(address))
            check_watch(address, size, false);
        return value;
    }
    if (correct_single_ && dynamic_costs_)
        add_data_cost(address, size, false);
    if (const Region* r = region_at(address)) {
        std::memcpy(&value, r->host + (address - r->base), size);
    } else {
        auto it = std::upper_bound(devices_.begin(), devices_.end(), address,
                                   [](uint32_t a, const DeviceRange& d) { return a < d.base; });
        if (it == devices_.begin() || address - (it - 1)->base >= (it - 1)->size) {
            empty_access("load from an empty address", address, 0);
            value = kEmptyRead;
            if (any_watch_)
                check_watch(address, size, false);
            return value;
        }
        --it;
        charge_clock();
        value = it->device->read(address - it->base, size);
        request_resync();   // the device may have moved the slice end
        if (io_observer_) [[unlikely]]
            io_observer_->access(address, size, value, false);
    }
    if (any_watch_)
        check_watch(address, size, false);
    return value;
}

void Arm7tdmiCpu::store_slow(uint32_t address, unsigned size, uint32_t value)
{
    if (correct_single_ && dynamic_costs_)
        add_data_cost(address, size, true);
    if (size < 4)
        value &= size == 1 ? 0xffu : 0xffffu;
    if (const uint32_t offset = address - fast_.base; offset < fast_.code_size) {
        // RAM while a watchpoint is set, as in load_slow.
        std::memcpy(fast_.host + offset, &value, size);
        if (const uint8_t code = fast_.code[offset >> kPageShift])
            forget_stored(fast_.ops, fast_.thumb_ops, code, offset, size);
        if (watched_page(address))
            check_watch(address, size, true);
        return;
    }
    if (Region* r = region_at(address)) {
        if (!r->writable) {
            empty_access("store to read-only memory", address, value);
            if (any_watch_)
                check_watch(address, size, true);
            return;
        }
        const uint32_t offset = address - r->base;
        std::memcpy(r->host + offset, &value, size);
        if (const uint8_t code = r->code[offset >> kPageShift])
            forget_stored(r->ops, r->thumb_ops, code, offset, size);
    } else {
        auto it = std::upper_bound(devices_.begin(), devices_.end(), address,
                                   [](uint32_t a, const DeviceRange& d) { return a < d.base; });
        if (it == devices_.begin() || address - (it - 1)->base >= (it - 1)->size) {
            empty_access("store to an empty address", address, value);
            if (any_watch_)
                check_watch(address, size, true);
            return;
        }
        --it;
        charge_clock();
        it->device->write(address - it->base, size, value);
        request_resync();
        if (io_observer_) [[unlikely]]
            io_observer_->access(address, size, value, true);
    }
    if (any_watch_)
        check_watch(address, size, true);
}

void Arm7tdmiCpu::breakpoint_changed(uint32_t address)
{
    address &= ~1u;
    // The slot itself, and a wait loop's head that may hold it.
    for (uint32_t back = 0; back <= 16 && back <= address; back += 4)
        if (Op* op = op_at(address - back))
            forget(*op);
    if (Op* op = thumb_op_at(address))
        forget(*op);
    if (jit_)
        jit_->written(address - fast_.base, 4);
}

void Arm7tdmiCpu::watchpoints_changed()
{
    watch_pages_.assign((1u << (32 - kPageShift)) / 8, 0);
    for (const Watch& w : watches_) {
        const uint64_t last = std::min<uint64_t>(uint64_t(w.address) + w.length - 1, 0xffffffffu);
        // An access up to 4 bytes below the range may reach into it.
        for (uint64_t page = (w.address >= 3 ? w.address - 3 : 0) >> kPageShift; page <= last >> kPageShift; ++page)
            watch_pages_[page >> 3] |= uint8_t(1u << (page & 7));
    }
    any_watch_ = !watches_.empty();
    update_fast_path();
    if (jit_)
        jit_->drop_all();   // translated again with the watched pages' checks
}

// A store into a page with translated code: the blocks holding the stored
// bytes are dropped, and one running now stops after the store.
void Arm7tdmiCpu::forget_translated(const Op* ops, uint32_t offset, unsigned size)
{
    if (jit_ && ops == fast_.ops && jit_->written(offset, size) && in_run_)
        request_resync();
}

} // namespace velora
