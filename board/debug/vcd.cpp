/*
 * Records the board's LEDs, inputs, display, interrupt services and serial lines as a value change
 * dump. The constructor registers the signals, writes the header with their present levels, then
 * hangs callbacks on the board's devices. Callbacks queue changes by time in pending_, and flush()
 * writes those that have come due. The queue is needed because a serial frame's edges can lie
 * ahead of the clock. finish() writes what is left, closes the stream and reports write errors.
 */
#include "debug/vcd.h"

#include "s3cev40/image_loader.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace velora {

namespace {

// VCD identifiers: short codes of printable characters.
std::string identifier(size_t n)
{
    // Writes n in base 94, low digit first, with digits from ! to ~, so each number gets its own
    // code: 93 gives ~ and 94 needs two characters.
    std::string id;
    do {
        id.push_back(char('!' + n % 94));
        n /= 94;
    } while (n);
    return id;
}

} // namespace

VcdWriter::VcdWriter(Board& board, FILE* out) : board_(board), out_(out)
{
    IoPorts& ports = board.ports();
    txd_id_[0] = add("TXD0", 1, 1);
    txd_id_[1] = add("TXD1", 1, 1);
    led_left_ = add("LED_LEFT", 1, board.led_left());
    led_right_ = add("LED_RIGHT", 1, board.led_right());
    pb_left_ = add("PB_LEFT", 1, ports.input_level(IoPorts::G, PushButtons::kPins[PushButtons::Left]));
    pb_right_ = add("PB_RIGHT", 1, ports.input_level(IoPorts::G, PushButtons::kPins[PushButtons::Right]));
    keypad_ = add("KEYPAD", 1, ports.input_level(IoPorts::G, Keypad::kKeyLinePin));
    // The byte as eight wires (sigrok reads single-bit signals only).
    for (unsigned b = 0; b < Segs::kSegments; ++b) {
        const int id = add(std::string("SEGS_") + Segs::kSegmentNames[b], 1, board.segs().value() >> b & 1);
        // Only the first wire's index is kept and the callback adds the bit number, so the eight
        // must be added without a gap. The interrupt sources below follow the same rule.
        if (b == 0)
            segs_ = id;
    }
    envid_ = add("LCD_ENVID", 1, board.lcd_on());
    for (unsigned b = 0; b < InterruptController::kSources; ++b) {
        const int id = add(InterruptController::source_name(b), 1, board.intc().in_service() >> b & 1);
        if (b == 0)
            first_source_ = id;
    }

    std::fprintf(out_, "$version velora-board $end\n$timescale 1ns $end\n$scope module s3cev40 $end\n");
    for (const Signal& s : signals_)
        std::fprintf(out_, "$var wire %u %s %s $end\n", s.width, s.id.c_str(), s.name.c_str());
    // The $dumpvars block gives every signal a starting value, since flush() later writes only
    // differences. written_ns_ takes the same time, so a change within this nanosecond gets no
    // second stamp.
    std::fprintf(out_, "$upscope $end\n$enddefinitions $end\n#%llu\n$dumpvars\n",
                 (unsigned long long)(board.clock().now() / kPicosPerNs));
    written_ns_ = board.clock().now() / kPicosPerNs;
    for (const Signal& s : signals_)
        write_value(s, s.value);
    std::fprintf(out_, "$end\n");
    txd_until_ = board.clock().now();

    for (unsigned port = 0; port < 2; ++port)
        (port ? board.uart1() : board.uart()).on_tx_frame.push_back([this, port](const Uart::TxFrame& f) {
            // Start bit, data bits from bit 0, parity, stop bits (a break
            // low all through); the line stays high after the last stop bit.
            Picos t = f.start;
            // Samples once per bit time and queues only the edges. The loop runs one step past the
            // last bit, so a break also gets its closing edge: ten frame bits give eleven samples.
            for (unsigned i = 0; i <= f.frame_bits(); ++i, t += f.bit_time) {
                const bool b = f.level_at(t);
                if (b != txd_[port])
                    change(txd_id_[port], b, t);
                txd_[port] = b;
            }
            txd_until_ = std::max(txd_until_, f.end());
            flush(board_.clock().now());
        });
    ports.on_output_change.push_back([this](IoPorts::Port port, uint32_t, uint32_t) {
        if (port != IoPorts::B)
            return;
        change_now(led_left_, board_.led_left());
        change_now(led_right_, board_.led_right());
    });
    ports.on_input_change.push_back([this](IoPorts::Port port, unsigned pin, bool level) {
        if (port != IoPorts::G)
            return;
        if (pin == PushButtons::kPins[PushButtons::Left])
            change_now(pb_left_, level);
        else if (pin == PushButtons::kPins[PushButtons::Right])
            change_now(pb_right_, level);
        else if (pin == Keypad::kKeyLinePin)
            change_now(keypad_, level);
    });
    board.segs().on_write.push_back([this](uint8_t v) {
        for (unsigned b = 0; b < Segs::kSegments; ++b)
            change_now(segs_ + int(b), v >> b & 1);
    });
    board.lcd().on_video_change.push_back([this](bool on) { change_now(envid_, on); });
    board.intc().on_service_change.push_back([this](uint32_t old, uint32_t now) {
        for (unsigned b = 0; b < InterruptController::kSources; ++b)
            if ((old ^ now) >> b & 1)
                change_now(first_source_ + int(b), now >> b & 1);
    });
}

VcdWriter::~VcdWriter()
{
    // Without finish(), queued changes stay unwritten and write errors unreported, as a destructor
    // should not throw.
    if (!finished_ && out_) {
        finished_ = true;
        std::fclose(out_);
    }
}

int VcdWriter::add(const std::string& name, unsigned width, uint32_t value)
{
    // The identifier is made from the size before the push, so it encodes the same index that is
    // returned.
    signals_.push_back({name, width, identifier(signals_.size()), value});
    return int(signals_.size() - 1);
}

void VcdWriter::change(int signal, uint32_t value, Picos at)
{
    // finish() has closed the stream, so later callbacks must queue nothing.
    if (finished_)
        return;
    pending_.emplace(at, std::make_pair(signal, value));
}

void VcdWriter::change_now(int signal, uint32_t value)
{
    const Picos now = board_.clock().now();
    // Older changes go out first; this one waits for the next flush().
    flush(now);
    change(signal, value, now);
}

void VcdWriter::write_value(const Signal& s, uint32_t value)
{
    if (s.width == 1) {
        std::fprintf(out_, "%u%s\n", value & 1, s.id.c_str());
        return;
    }
    std::string bits;
    for (int i = int(s.width) - 1; i >= 0; --i)
        bits.push_back(value >> i & 1 ? '1' : '0');
    std::fprintf(out_, "b%s %s\n", bits.c_str(), s.id.c_str());
}

// Writes the changes due at or before `upto`, in time order; a signal that
// changes more than once within a nanosecond shows its last value.
void VcdWriter::flush(Picos upto)
{
    while (!pending_.empty() && pending_.begin()->first <= upto) {
        const uint64_t ns = pending_.begin()->first / kPicosPerNs;
        std::map<int, uint32_t> values;
        // Stops at upto even inside a nanosecond: with changes at 1200 and 1800 ps and upto at
        // 1500, the second waits, then needs no new stamp if the first was written.
        while (!pending_.empty() && pending_.begin()->first / kPicosPerNs == ns &&
               pending_.begin()->first <= upto) {
            values[pending_.begin()->second.first] = pending_.begin()->second.second;
            pending_.erase(pending_.begin());
        }
        bool stamped = false;
        for (auto [id, v] : values) {
            Signal& s = signals_[size_t(id)];
            // A pulse that returns to the old value within one nanosecond leaves no trace, not
            // even a time stamp.
            if (s.value == v)
                continue;
            if (!stamped && ns != written_ns_)
                std::fprintf(out_, "#%llu\n", (unsigned long long)ns);
            stamped = true;
            written_ns_ = ns;
            s.value = v;
            write_value(s, v);
        }
    }
}

void VcdWriter::finish()
{
    if (finished_)
        return;
    const Picos end = std::max(board_.clock().now(), txd_until_);
    flush(end);
    const uint64_t end_ns = end / kPicosPerNs;
    // The dump ends at the end of the run (or of the last character).
    if (end_ns > written_ns_)
        std::fprintf(out_, "#%llu\n", (unsigned long long)end_ns);
    // Set before the throw below, so that the destructor does not close the stream again.
    finished_ = true;
    // The error flag must be read before fclose() ends the stream; fclose() can itself fail while
    // writing buffered data, so both count.
    const bool failed = std::ferror(out_) != 0;
    const bool closed = std::fclose(out_) == 0;
    if (failed || !closed)
        throw FileError(fmt::format("cannot write the VCD file: {}", std::strerror(errno)));
}

} // namespace velora
