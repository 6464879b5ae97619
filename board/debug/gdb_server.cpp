/*
 * Speaks gdb's remote protocol over a loopback TCP socket, to one client at a time, and decides
 * whether the board may run. serve() polls the socket and lets receive() cut packets out of in_
 * for handle(); replies queue in out_ until the socket takes them. run_to() runs the board unless
 * holding_ is set and turns a debug stop or a halt into a stop reply. holding_ joins the two
 * halves: stopped() sets it, resume() and let_go() clear it. Neither serve() nor run_to() calls
 * the other, so the caller has to keep both going.
 */
#include "debug/gdb_server.h"

#include "debug/crash_report.h"
#include "debug/trace.h"
#include "s3c44b0x/register_names.h"

#include <algorithm>

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velora {

namespace {

// The registers gdb sees, in this order: r0..r12, sp, lr, pc, cpsr, and the
// current mode's spsr (0 in user and system mode, which have none).
constexpr unsigned kRegisters = 18;
// These numbers are the wire numbers in `g`, `G`, `p` and `P`, so they must agree with the order
// and the regnum in kTargetXml.
constexpr unsigned kCpsr = 16, kSpsr = 17;

// gdb numbers registers in the order listed, one up from the last unless regnum says otherwise: r0
// to pc are 0 to 15, cpsr 16, spsr 17. The text holds none of the characters the protocol escapes
// (`#`, `$`, `}`, `*`), so query() can send slices of it as they are.
const char kTargetXml[] = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.core">
    <reg name="r0" bitsize="32" type="uint32"/>
    <reg name="r1" bitsize="32" type="uint32"/>
    <reg name="r2" bitsize="32" type="uint32"/>
    <reg name="r3" bitsize="32" type="uint32"/>
    <reg name="r4" bitsize="32" type="uint32"/>
    <reg name="r5" bitsize="32" type="uint32"/>
    <reg name="r6" bitsize="32" type="uint32"/>
    <reg name="r7" bitsize="32" type="uint32"/>
    <reg name="r8" bitsize="32" type="uint32"/>
    <reg name="r9" bitsize="32" type="uint32"/>
    <reg name="r10" bitsize="32" type="uint32"/>
    <reg name="r11" bitsize="32" type="uint32"/>
    <reg name="r12" bitsize="32" type="uint32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="cpsr" bitsize="32"/>
  </feature>
  <feature name="org.velora.arm.spsr">
    <reg name="spsr" bitsize="32" regnum="17" group="general"/>
  </feature>
</target>
)";

std::string hex_bytes(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

// The protocol wants registers in target byte order, here little-endian, so the lowest byte goes
// first: 0x0c100000 becomes "0000100c".
std::string hex_word(uint32_t v)
{
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return hex_bytes(b, 4);
}

std::string hex_text(const std::string& text)
{
    return hex_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// A hexadecimal number of at most 8 digits, the whole of `s`.
std::optional<uint32_t> parse_hex(std::string_view s)
{
    uint32_t v = 0;
    // More than 8 digits would not fit 32 bits, and an empty field is an error, not zero. The end
    // check below also refuses trailing characters, so "12x" fails as a whole.
    if (s.empty() || s.size() > 8)
        return std::nullopt;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (error != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

// Two digits make one byte; an odd length or a bad digit fails the whole text, so a caller never
// gets half of it. Empty input gives an empty string, not a failure.
std::optional<std::string> unhex(std::string_view s)
{
    if (s.size() % 2)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < s.size(); i += 2) {
        const auto byte = parse_hex(s.substr(i, 2));
        if (!byte)
            return std::nullopt;
        out.push_back(char(*byte));
    }
    return out;
}

// "ADDR,LEN" (followed by `:` or the end).
bool parse_range(std::string_view s, uint32_t& address, uint32_t& length)
{
    const size_t comma = s.find(',');
    if (comma == std::string_view::npos)
        return false;
    // Stops the length at `:` (the data of `M` and `X`) or `;` (conditions after a breakpoint). In
    // "c000000,4:01020304" the length is "4". The outputs are written only once both numbers have
    // parsed.
    const size_t end = s.find_first_of(":;", comma);
    const auto a = parse_hex(s.substr(0, comma));
    const auto l = parse_hex(s.substr(comma + 1, end == std::string_view::npos ? end : end - comma - 1));
    if (!a || !l)
        return false;
    address = *a;
    length = *l;
    return true;
}

// User and system mode have no spsr, so register_value() shows 0 for it and set_register() ignores
// a write to it.
bool has_spsr(uint32_t cpsr)
{
    const auto mode = ArmMode(cpsr & kCpsrModeMask);
    return mode != ArmMode::USR && mode != ArmMode::SYS;
}

std::string interrupt_names(uint32_t bits)
{
    std::string s;
    for (unsigned b = 0; b < InterruptController::kSources; ++b)
        if (bits >> b & 1)
            s += std::string(s.empty() ? "" : " ") + InterruptController::source_name(b);
    return s.empty() ? "none" : s;
}

} // namespace

// Opens the listening socket and throws GdbError if that fails. With hold_at_start the board does
// not run until a debugger connects and resumes it; otherwise it runs at once and stops when one
// attaches.
GdbServer::GdbServer(Board& board, uint16_t port, bool hold_at_start) : board_(board), holding_(hold_at_start)
{
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0)
        throw GdbError(fmt::format("cannot open a socket: {}", std::strerror(errno)));
    // Lets a restarted server bind the port again while connections of the previous run are still
    // in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);   // this machine only
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(listen_, 1) < 0) {
        // errno is kept before close() can overwrite it. The socket is closed here because a
        // destructor does not run for an object whose constructor throws.
        const int err = errno;
        ::close(listen_);
        throw GdbError(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, std::strerror(err)));
    }
    // With port 0 the kernel picks a free port, so the real number is read back from the socket.
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

GdbServer::~GdbServer()
{
    drop_client();
    if (listen_ >= 0)
        ::close(listen_);
}

// Does at most one round of socket work and waits up to timeout_ms for it. One descriptor is
// polled, the client's if there is one, else the listener's, so a second debugger is not accepted
// while the first is connected.
void GdbServer::serve(int timeout_ms)
{
    // POLLOUT is asked for only while replies are queued: an idle socket is nearly always
    // writable, and poll would then return at once instead of waiting.
    const short out = client_ >= 0 && !out_.empty() ? POLLOUT : 0;
    pollfd fd{client_ >= 0 ? client_ : listen_, short(POLLIN | out), 0};
    if (::poll(&fd, 1, timeout_ms) <= 0)
        return;
    if (client_ < 0) {
        accept_client();
        return;
    }
    // A failed flush has already dropped the client and set client_ to -1, so receive() must not
    // run after it.
    if ((fd.revents & POLLOUT) && !flush_output())
        return;
    if (fd.revents & (POLLIN | POLLHUP | POLLERR))
        receive();
}

void GdbServer::accept_client()
{
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // Packets are small and each waits for its answer, so Nagle's delay would slow every exchange.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
    // Each connection starts with acknowledgements on, whatever the last client chose with
    // QStartNoAckMode, and without leftovers of the last client's input or output.
    ack_ = true;
    interrupt_pending_ = false;
    in_.clear();
    out_.clear();
    // A debugger that attaches finds the CPU stopped.
    if (!holding_) {
        // If the board is already held, last_stop_ keeps its earlier reason. Otherwise the attach
        // itself is the reason: signal 2, SIGINT, which `?` then returns.
        holding_ = true;
        last_stop_ = "T02";
    }
}

// Closes the connection and discards unsent replies, but leaves holding_ and the breakpoints
// alone. Where the board has to run on, let_go() must follow, as in client_lost() and the detach
// packet. A call without a client does no harm.
void GdbServer::drop_client()
{
    if (client_ >= 0)
        ::close(client_);
    client_ = -1;
    out_.clear();
}

// The debugger went away: the run goes on as after a detach.
void GdbServer::client_lost()
{
    drop_client();
    let_go();
}

// Queues `bytes` for the client and sends what its socket takes now. A
// client that leaves more than kMaxQueued untaken is not reading: dropped.
void GdbServer::send_raw(const std::string& bytes)
{
    if (client_ < 0)
        return;
    out_ += bytes;
    // A false return means the client is gone and its queue cleared, so there is nothing left to
    // measure.
    if (!flush_output())
        return;
    if (out_.size() > kMaxQueued) {
        std::fprintf(stderr, "velora-board: gdb: the debugger does not read its replies (%zu KiB waiting); "
                             "dropped it, the run goes on\n",
                     out_.size() >> 10);
        client_lost();
    }
}

// Sends what the socket takes without waiting; false when the client is
// gone (then dropped).
bool GdbServer::flush_output()
{
    size_t sent = 0;
    while (client_ >= 0 && sent < out_.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a
        // SIGPIPE that would end the process. MSG_DONTWAIT keeps a slow debugger from blocking the
        // simulation.
        const ssize_t n = ::send(client_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            client_lost();
            return false;
        }
        sent += size_t(n);
    }
    // Removes just the bytes sent; the rest waits for the next send_raw(), or for serve() to see
    // POLLOUT.
    out_.erase(0, sent);
    return client_ >= 0;
}

// Gives the queue up to timeout_ms of wall time to go out (the last reply
// before the server lets the client go).
void GdbServer::drain_output(int timeout_ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (client_ >= 0 && !out_.empty() && flush_output() && !out_.empty()) {
        // The time left is worked out anew each round, so partial sends and interrupted polls
        // cannot stretch the wait beyond the deadline by more than a round.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd fd{client_, POLLOUT, 0};
        if (::poll(&fd, 1, int(left.count())) < 0 && errno != EINTR)
            return;
    }
}

// Frames a body as `$body#xx`, where xx is the byte sum modulo 256: "OK" is 0x4f + 0x4b = 0x9a, so
// "$OK#9a". The body is not escaped, so callers pass text or hex digits.
void GdbServer::send_packet(const std::string& body)
{
    unsigned sum = 0;
    for (unsigned char c : body)
        sum += c;
    send_raw(fmt::format("${}#{:02x}", body, sum & 0xff));
}

// Reads what arrived: acknowledgements, the interrupt byte (Ctrl-C) and
// packets `$body#xx`. A packet longer than kMaxPacket is refused.
void GdbServer::receive()
{
    char buf[4096];
    const ssize_t n = ::recv(client_, buf, sizeof buf, MSG_DONTWAIT);
    // Zero bytes mean the peer closed the connection. An interrupted or empty read is no loss and
    // is tried again on the next serve().
    if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        client_lost();
        return;
    }
    in_.append(buf, size_t(n));
    // One read may hold several packets or part of one; what is incomplete stays in in_ for the
    // next call. client_ is checked each round because a packet or a failed send can drop the
    // client.
    while (!in_.empty() && client_ >= 0) {
        const char c = in_[0];
        if (c == '+' || c == '-') {
            in_.erase(0, 1);
            continue;
        }
        if (c == '\x03') {
            in_.erase(0, 1);
            // While the board runs, Ctrl-C stops it now. If it is already held, the request is
            // kept for resume(), which then reports the stop instead of running.
            if (!holding_)
                stopped("T02");
            else
                interrupt_pending_ = true;
            continue;
        }
        if (c != '$') {
            in_.erase(0, 1);
            continue;
        }
        // The first `#` ends the packet, as binary data carries a `#` escaped. For "$g#67" it is
        // at index 2: the body is "g", the two digits follow, and 5 bytes are consumed.
        const size_t hash = in_.find('#');
        if (hash == std::string::npos) {
            // A body that has outgrown the limit without an end is thrown away and refused, so in_
            // cannot grow without bound.
            if (in_.size() > kMaxPacket + 4) {
                in_.clear();
                send_raw("-");
            }
            return;
        }
        if (in_.size() < hash + 3)
            return;
        const std::string body = in_.substr(1, hash - 1);
        const auto sum = parse_hex(std::string_view(in_).substr(hash + 1, 2));
        in_.erase(0, hash + 3);
        unsigned computed = 0;
        for (unsigned char ch : body)
            computed += ch;
        // The packet has left in_ by now, so after a `-` the debugger's resend is read afresh.
        // Without acknowledgements there is no way to ask for a resend and the checksum is not
        // compared.
        if (ack_ && (!sum || *sum != (computed & 0xff))) {
            send_raw("-");
            continue;
        }
        // The acknowledgement goes out before handle() queues the reply, the order the debugger
        // expects.
        if (ack_)
            send_raw("+");
        if (body.size() > kMaxPacket) {
            send_packet("E01");
            continue;
        }
        handle(body);
    }
}

// Holds the board and tells the debugger why. holding_ is set before the send on purpose: if the
// send finds the client gone, let_go() clears it and the board runs on; set afterwards, it would
// hold the board with no one to resume it.
void GdbServer::stopped(const std::string& reply)
{
    holding_ = true;
    // Clears the limit a step left behind, which would otherwise end the next continue as well.
    board_.cpu().set_instruction_limit(Cpu::kNoLimit);
    last_stop_ = reply;
    send_packet(reply);
}

// Starts a continue or a single step. No reply is sent for the resume itself; the debugger's
// answer is the next stop reply, from run_to(), from Ctrl-C, or from here when nothing has to run.
void GdbServer::resume(bool step)
{
    // After gdb's `load` (the image written, pc set to its entry) the board
    // starts again from its reset, as a real board's debugger does: the boot
    // code sets the chip, the stacks and the handler table up and enters the
    // new image.
    if (image_loaded_ && board_.cpu().pc() == Board::kImageBase && !(board_.cpu().cpsr() & kCpsrT))
        board_.power_on();
    // Both flags hold for one resume only, so they are cleared even when the request ends below
    // without running.
    image_loaded_ = false;
    const bool done = step_done_;
    step_done_ = false;
    if (interrupt_pending_) {
        interrupt_pending_ = false;
        stopped("T02");
        return;
    }
    // After a watchpoint stop the first step is answered at once and runs nothing; run_to() sets
    // step_done_ for this. A continue just drops the flag.
    if (step && done) {
        stopped("T05");
        return;
    }
    holding_ = false;
    // The limit is a total, not a count from here: with 1000 instructions run, it becomes 1001 and
    // the run ends after one more.
    if (step)
        board_.cpu().set_instruction_limit(board_.cpu().instructions() + 1);
}

// n must be below kRegisters; handle() checks it, since a larger number would be taken for the
// spsr.
uint32_t GdbServer::register_value(unsigned n) const
{
    const Cpu& cpu = board_.cpu();
    if (n < 16)
        return cpu.reg(reg_r(n));
    return n == kCpsr ? cpu.cpsr() : has_spsr(cpu.cpsr()) ? cpu.reg(Reg::SPSR) : 0;
}

// Throws CpuFault for a cpsr value the CPU refuses, so callers catch it and answer E01.
void GdbServer::set_register(unsigned n, uint32_t value)
{
    if (n == kSpsr && !has_spsr(board_.cpu().cpsr()))
        return;
    board_.cpu().set_reg(n < 16 ? reg_r(n) : n == kCpsr ? Reg::CPSR : Reg::SPSR, value);
}

std::string GdbServer::read_registers() const
{
    std::string s;
    for (unsigned r = 0; r < kRegisters; ++r)
        s += hex_word(register_value(r));
    return s;
}

// RAM and ROM as they are, device registers as a read would return them
// without its side effects, in the widest aligned units the range allows.
std::string GdbServer::read_memory(uint32_t address, uint32_t length)
{
    std::string bytes;
    while (length) {
        uint32_t offset = 0;
        if (MmioDevice* device = board_.device_at(address, offset)) {
            // The unit follows both alignment and what is left: 6 bytes from an address ending in
            // 2 are read as 2 bytes, then 4. A register is thus seen whole where the range covers
            // it.
            const unsigned size = (address % 4 == 0 && length >= 4) ? 4 : (address % 2 == 0 && length >= 2) ? 2 : 1;
            const uint32_t v = device->peek(offset, size);
            for (unsigned i = 0; i < size; ++i)
                bytes.push_back(char(v >> (8 * i)));
            address += size;
            length -= size;
            continue;
        }
        // One unsigned comparison tests both ends: an address below the base wraps round to a huge
        // number and fails.
        const bool ram = address - Board::kRamBase < Board::kRamSize;
        const bool rom = address - Board::kRomBase < Board::kRomSize;
        // The read ends at the first unmapped byte and returns what came before it. Only a range
        // that starts unmapped is an error.
        if (!ram && !rom)
            break;
        const uint32_t w = board_.word_at(address & ~3u);
        // Picks one byte out of the little-endian word: address 0x0c000002 reads the word at
        // 0x0c000000 and shifts it right by 16.
        bytes.push_back(char(w >> (8 * (address & 3))));
        ++address;
        --length;
    }
    if (bytes.empty())
        return "E14";
    return hex_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// RAM directly; device registers through their write, as the CPU's store
// would (with its effects). The boot ROM is read-only.
bool GdbServer::write_memory(uint32_t address, const std::string& bytes)
{
    size_t i = 0;
    while (i < bytes.size()) {
        const size_t left = bytes.size() - i;
        uint32_t offset = 0;
        if (MmioDevice* device = board_.device_at(address, offset)) {
            // Splits the range as read_memory() does, so a 4-byte store to an aligned register
            // arrives as one write, with its effects happening once.
            const unsigned size = (address % 4 == 0 && left >= 4) ? 4 : (address % 2 == 0 && left >= 2) ? 2 : 1;
            uint32_t v = 0;
            for (unsigned k = 0; k < size; ++k)
                v |= uint32_t(uint8_t(bytes[i + k])) << (8 * k);
            device->write(offset, size, v);
            address += size;
            i += size;
            continue;
        }
        // Bytes before the one refused have been written already; false tells the debugger that
        // the range was not completed.
        if (address - Board::kRamBase >= Board::kRamSize)
            return false;
        // A write to the first image byte is taken as a sign of gdb's `load`; resume() decides
        // with the pc whether it really was one.
        if (address == Board::kImageBase)
            image_loaded_ = true;
        board_.ram()[address - Board::kRamBase] = uint8_t(bytes[i]);
        // The engine drops what it decoded of it (a patched instruction).
        board_.ram_written(address, 1);
        ++address;
        ++i;
    }
    return true;
}

// Passes one point on to the CPU, on or off. The type is the digit of the Z packet, which point()
// has limited to 0 to 4. points_ is left to the caller.
void GdbServer::arm(const Point& p, bool on)
{
    Cpu& cpu = board_.cpu();
    switch (p.type) {
    case '0': case '1': cpu.set_breakpoint(p.address, on); break;
    case '2': cpu.set_watchpoint(p.address, p.length, WatchKind::Write, on); break;
    case '3': cpu.set_watchpoint(p.address, p.length, WatchKind::Read, on); break;
    case '4': cpu.set_watchpoint(p.address, p.length, WatchKind::Access, on); break;
    }
}

// Removes every breakpoint and watchpoint the debugger set.
void GdbServer::release_points()
{
    // The points live in the CPU, so they must be disarmed before the list that names them is
    // cleared; otherwise the board would still stop at them with no debugger attached.
    for (const Point& p : points_)
        arm(p, false);
    points_.clear();
}

// The debugger is gone (detached or disconnected): the run goes on as
// without it.
void GdbServer::let_go()
{
    release_points();
    board_.cpu().set_instruction_limit(Cpu::kNoLimit);
    holding_ = false;
    interrupt_pending_ = false;
}

// Z/z TYPE,ADDR,KIND: software and hardware breakpoints (both kept by the
// board, outside the program's memory), write, read and access watchpoints.
std::string GdbServer::point(const std::string& packet, bool insert)
{
    // An empty reply means "not supported" to gdb, unlike E01, which means a malformed request.
    if (packet.size() < 3 || packet[1] < '0' || packet[1] > '4' || packet[2] != ',')
        return "";
    uint32_t address = 0, length = 0;
    if (!parse_range(std::string_view(packet).substr(3), address, length))
        return "E01";
    const Point point{packet[1], address, length};
    auto it = std::find_if(points_.begin(), points_.end(), [&](const Point& p) {
        return p.type == point.type && p.address == address && p.length == length;
    });
    // Setting a point twice or removing an unknown one changes nothing and is still OK, as the
    // protocol wants these packets repeatable.
    if (insert && it == points_.end()) {
        points_.push_back(point);
        arm(point, true);
    } else if (!insert && it != points_.end()) {
        points_.erase(it);
        arm(point, false);
        // A software and a hardware breakpoint at one address are one for
        // the CPU: the other one stays.
        for (const Point& p : points_)
            if (p.address == address && (p.type == '0' || p.type == '1') && (point.type == '0' || point.type == '1'))
                arm(p, true);
    }
    return "OK";
}

// Runs a `monitor` command and returns the text for the user, which query() sends back in hex.
// Errors are returned as text too, so gdb prints them.
std::string GdbServer::monitor(const std::string& command)
{
    InterruptController& intc = board_.intc();
    if (command == "help" || command.empty())
        return "monitor commands:\n"
               "  time               simulated time since power-on and instructions run\n"
               "  interrupts         pending, masked and in-service interrupt sources\n"
               "  banked             the banked registers of every mode\n"
               "  devices            the device models and where they are mapped\n"
               "  regs DEVICE        each register of a model, with its fields\n"
               "  screenshot FILE    the panel as a PNG\n"
               "  reset              reset the board: the CPU at the reset vector, stopped\n"
               "  help               this list\n";
    if (command == "banked")
        return banked_registers();
    if (command == "devices")
        return devices();
    // The command is the bare word or the word and a space, so "regsx" falls through to the
    // unknown command. Without a device name the reply lists the names.
    if (command.rfind("regs", 0) == 0 && (command.size() == 4 || command[4] == ' '))
        return device_registers(command.size() > 5 ? command.substr(5) : "");
    if (command == "reset") {
        // The board is only put back to its reset state here; it stays held. image_loaded_ is
        // cleared so that the next resume does not take an earlier load for a new one.
        board_.power_on();
        image_loaded_ = false;
        last_stop_ = "S05";
        return "board reset: the CPU at the reset vector 0x00000000 in svc mode, stopped (gdb shows the new "
               "registers after its next stop, or after `maintenance flush register-cache`)\n";
    }
    if (command.rfind("screenshot", 0) == 0 && (command.size() == 10 || command[10] == ' ')) {
        const std::string file = command.size() > 11 ? command.substr(11) : "";
        if (file.empty())
            return "monitor screenshot FILE: name the PNG file\n";
        // The callback is optional. It returns an empty string on success and the error text
        // otherwise.
        if (!screenshot)
            return "monitor screenshot: not available here\n";
        const std::string error = screenshot(file);
        return error.empty() ? fmt::format("panel written to {}\n", file) : error + "\n";
    }
    if (command == "time")
        return fmt::format("simulated time {:.6f} ms, {} instructions\n", board_.clock().now_ms(),
                           board_.cpu().instructions());
    if (command == "interrupts")
        return fmt::format("pending: {}\nmasked: {}{}\nin service: {}\n", interrupt_names(intc.pending()),
                           interrupt_names(intc.mask() & InterruptController::kSourceMask),
                           (intc.mask() & InterruptController::BIT_GLOBAL) ? " (and all: BIT_GLOBAL)" : "",
                           interrupt_names(intc.in_service()));
    return fmt::format("unknown monitor command '{}'; try 'monitor help'\n", command);
}

// Reads the registers of another mode by switching the CPU's mode for the
// read and back: nothing runs meanwhile.
std::string GdbServer::banked_registers()
{
    Cpu& cpu = board_.cpu();
    const uint32_t cpsr = cpu.cpsr();
    // The cpsr is put back after each single read, so no two modes mix. Its other bits are kept;
    // just the mode field is exchanged.
    const auto in_mode = [&](ArmMode mode, Reg r) {
        cpu.set_reg(Reg::CPSR, (cpsr & ~kCpsrModeMask) | uint32_t(mode));
        const uint32_t v = cpu.reg(r);
        cpu.set_reg(Reg::CPSR, cpsr);
        return v;
    };
    std::string s = fmt::format("mode {} (cpsr 0x{:08x})\n", mode_name(ArmMode(cpsr & kCpsrModeMask)), cpsr);
    // User and system mode share one set of registers, so reading in system mode serves both.
    s += fmt::format("usr/sys  r13 0x{:08x}  r14 0x{:08x}\n", in_mode(ArmMode::SYS, Reg::SP),
                     in_mode(ArmMode::SYS, Reg::LR));
    s += "fiq     ";
    for (unsigned r = 8; r <= 14; ++r)
        s += fmt::format(" r{} 0x{:08x}", r, in_mode(ArmMode::FIQ, reg_r(r)));
    s += fmt::format("  spsr 0x{:08x}\n", in_mode(ArmMode::FIQ, Reg::SPSR));
    for (ArmMode m : {ArmMode::IRQ, ArmMode::SVC, ArmMode::ABT, ArmMode::UND})
        s += fmt::format("{:<8} r13 0x{:08x}  r14 0x{:08x}  spsr 0x{:08x}\n", mode_name(m), in_mode(m, Reg::SP),
                         in_mode(m, Reg::LR), in_mode(m, Reg::SPSR));
    return s;
}

std::string GdbServer::devices()
{
    std::string s;
    for (const Mapping& m : board_.mappings()) {
        const std::string name = m.device->name();
        // The unassigned remainder of the register space, one piece a gap.
        if (name == "chip registers")
            continue;
        // The end shown is the last address inside the mapping, hence the minus 1: base 0x1000
        // with size 0x100 prints 0x00001000-0x000010ff.
        s += fmt::format("{:<12} 0x{:08x}-0x{:08x}{}\n", name, m.base, m.base + m.size - 1,
                         register_block(name) ? "" : "  (no register names)");
    }
    return s + "monitor regs DEVICE shows a model's registers\n";
}

// Each register by name as a read would return it (without its side
// effects), with its fields.
std::string GdbServer::device_registers(const std::string& device)
{
    // An unknown or empty name is answered with the names that can be used.
    const RegisterBlock* block = register_block(device);
    if (!block) {
        std::string names;
        for (const RegisterBlock& b : register_blocks())
            names += std::string(names.empty() ? "" : ", ") + b.device;
        return fmt::format("monitor regs DEVICE: DEVICE is one of {}\n", names);
    }
    std::string s;
    for (const RegisterName& r : block->registers) {
        uint32_t offset = 0;
        MmioDevice* d = board_.device_at(r.address, offset);
        const uint32_t v = d ? d->peek(offset, 4) : 0;
        s += fmt::format("{:<10} 0x{:08x} = 0x{:08x}", r.name, r.address, v);
        for (const RegisterField& f : r.fields) {
            // Shifting a 32-bit 1 by 32 is undefined, so a full-width field gets its own mask.
            // With shift 4 and width 8, 0x1234 gives 0x23.
            const uint32_t field = (v >> f.shift) & (f.width >= 32 ? ~0u : (1u << f.width) - 1);
            s += f.width == 1 ? fmt::format(" {}={}", f.name, field) : fmt::format(" {}=0x{:x}", f.name, field);
        }
        s += "\n";
    }
    return s;
}

// Answers the `q` packets; an empty reply tells gdb that a query is not supported and that it
// should do without.
std::string GdbServer::query(const std::string& p)
{
    // PacketSize is in hex and tells gdb how long its packets may be, the same limit receive()
    // enforces.
    if (p.rfind("qSupported", 0) == 0)
        return fmt::format("PacketSize={:x};qXfer:features:read+;swbreak+;hwbreak+;vContSupported+;"
                           "QStartNoAckMode+",
                           kMaxPacket);
    if (p.rfind("qXfer:features:read:target.xml:", 0) == 0) {
        uint32_t offset = 0, length = 0;
        if (!parse_range(std::string_view(p).substr(31), offset, length))
            return "E01";
        const std::string xml = kTargetXml;
        // gdb fetches the text slice by slice. "m" in front means more follows, "l" that this is
        // the last; an offset at or past the end gets an empty last slice.
        if (offset >= xml.size())
            return "l";
        // Leaves room within the packet size for the "m" or "l" and the framing.
        length = std::min<uint32_t>(length, uint32_t(kMaxPacket - 8));
        const std::string part = xml.substr(offset, length);
        return (offset + part.size() >= xml.size() ? "l" : "m") + part;
    }
    if (p.rfind("qRcmd,", 0) == 0) {
        const auto command = unhex(std::string_view(p).substr(6));
        if (!command)
            return "E01";
        return hex_text(monitor(*command));
    }
    // "1" says gdb attached to something that already existed, so on quitting it detaches instead
    // of killing it.
    if (p == "qAttached")
        return "1";
    // The CPU is presented as a single thread with the number 1, which is also why `H` and `T` are
    // simply answered OK.
    if (p == "qfThreadInfo")
        return "m1";
    if (p == "qsThreadInfo")
        return "l";
    if (p == "qC")
        return "QC1";
    if (p == "qSymbol::")
        return "OK";
    return "";
}

// Turns the reason of a debug stop into signal 5, SIGTRAP, with the point that caused it, so gdb
// can match it to its own. A finished step gets the bare T05.
std::string GdbServer::stop_reply_for_debug_end()
{
    switch (board_.debug_end()) {
    case RunEnd::Watchpoint: {
        // The hit is the first watched byte the access touched: the
        // watchpoint is the one whose range holds it (a write or read one of
        // the access's kind before an access one), as the CPU keeps a
        // length of 0 as one byte.
        const WatchHit& hit = board_.cpu().watch_hit();
        // Unsigned, so an address below the start wraps and fails. A 4-byte point at 0x0c000010
        // holds a hit at 0x0c000012, as 2 < 4.
        auto holds = [&](const Point& p) { return hit.address - p.address < std::max<uint32_t>(p.length, 1); };
        const char* kind = hit.write ? "watch" : "rwatch";
        for (const Point& p : points_)
            if (holds(p) && p.type == '4')
                kind = "awatch";
        // Runs after the loop above so that an exact read or write point overrides an access point
        // on the same byte.
        for (const Point& p : points_)
            if (holds(p) && p.type == (hit.write ? '2' : '3'))
                kind = hit.write ? "watch" : "rwatch";
        return fmt::format("T05{}:{:08x};", kind, hit.address);
    }
    case RunEnd::Breakpoint: {
        const uint32_t pc = board_.cpu().pc();
        for (const Point& p : points_)
            if (p.address == pc && p.type == '1')
                return "T05hwbreak:;";
        return "T05swbreak:;";
    }
    default: return "T05";
    }
}

// Runs the board up to limit, or not at all while the debugger holds it. A stop the debugger has
// been told of comes back as Debug, so the caller sees a held board, not a finished run.
Board::Stop GdbServer::run_to(Picos limit)
{
    if (holding_)
        return Board::Stop::Debug;
    const Board::Stop stop = board_.run_to(limit, Board::kCallReturn);
    if (stop == Board::Stop::Debug) {
        if (client_ >= 0) {
            stopped(stop_reply_for_debug_end());
            // Set after stopped(), for the step that may follow this watchpoint stop.
            step_done_ = board_.debug_end() == RunEnd::Watchpoint;
        } else {
            // No one is there to be told, so just a limit left over from a step is removed and the
            // caller may go on.
            board_.cpu().set_instruction_limit(Cpu::kNoLimit);
        }
        return stop;
    }
    // A fatal halt is shown to the debugger once, so that the state can be looked at. If the board
    // is resumed and is still halted, the caller gets Halted and can end the run.
    if (stop == Board::Stop::Halted && client_ >= 0 && !halt_reported_) {
        halt_reported_ = true;
        const auto report = crash_report(board_);
        // SIGSEGV for a guest error (--stop-on-guest-error), SIGILL for an
        // undefined instruction, SIGABRT for any other fatal stop.
        const char* sig = "06";
        if (report && report->kind == "guest error")
            sig = "0b";
        else if (report && report->kind == "undefined instruction")
            sig = "04";
        stopped(std::string("T") + sig);
        return Board::Stop::Debug;
    }
    return stop;
}

// Reports the exit to a connected debugger. Only the low 8 bits fit the packet: code 256 is sent
// as W00. The queue is drained before the drop because drop_client() discards what is unsent.
void GdbServer::run_ended(int code)
{
    if (client_ < 0)
        return;
    send_packet(fmt::format("W{:02x}", code & 0xff));
    drain_output(200);
    drop_client();
}

// Carries out one packet body. Most packets are answered here; a resume is answered by its later
// stop, and `k` gets no reply. An unknown packet gets the empty reply, gdb's sign for unsupported.
void GdbServer::handle(const std::string& p)
{
    Cpu& cpu = board_.cpu();
    const char c = p.empty() ? 0 : p[0];
    switch (c) {
    case '?': send_packet(last_stop_); return;
    case 'g': send_packet(read_registers()); return;
    case 'G': {
        const auto bytes = unhex(std::string_view(p).substr(1));
        // At least the 17 registers up to cpsr, 68 bytes, must be there; the spsr is optional and
        // written if its 4 bytes follow.
        if (!bytes || bytes->size() < 4 * (kCpsr + 1)) {
            send_packet("E01");
            return;
        }
        // A CPSR with an invalid mode is refused, the CPU keeps its own.
        try {
            for (unsigned r = 0; r < kRegisters && 4 * r + 4 <= bytes->size(); ++r) {
                uint32_t v;
                std::memcpy(&v, bytes->data() + 4 * r, 4);
                set_register(r, v);
            }
        } catch (const CpuFault&) {
            send_packet("E01");
            return;
        }
        send_packet("OK");
        return;
    }
    case 'p': {
        const auto n = parse_hex(std::string_view(p).substr(1));
        if (!n || *n >= kRegisters) {
            send_packet("E01");
            return;
        }
        send_packet(hex_word(register_value(*n)));
        return;
    }
    case 'P': {
        const size_t eq = p.find('=');
        // "P10=d3000000" is register 0x10, the cpsr, with the value 0x000000d3, lowest byte first.
        // Without a `=` both parts are empty and the packet is refused below.
        const auto n = eq == std::string::npos ? std::nullopt : parse_hex(std::string_view(p).substr(1, eq - 1));
        const auto bytes = eq == std::string::npos ? std::nullopt : unhex(std::string_view(p).substr(eq + 1));
        if (!n || *n >= kRegisters || !bytes || bytes->size() != 4) {
            send_packet("E01");
            return;
        }
        uint32_t v;
        std::memcpy(&v, bytes->data(), 4);
        try {
            set_register(*n, v);
        } catch (const CpuFault&) {
            send_packet("E01");
            return;
        }
        send_packet("OK");
        return;
    }
    case 'm': {
        uint32_t address = 0, length = 0;
        if (!parse_range(std::string_view(p).substr(1), address, length)) {
            send_packet("E01");
            return;
        }
        // Each byte takes two hex digits in the reply, so the length is capped at about half a
        // packet. A shorter answer is allowed; gdb asks for the rest.
        send_packet(length ? read_memory(address, std::min<uint32_t>(length, kMaxPacket / 2 - 8)) : "");
        return;
    }
    case 'M':
    case 'X': {
        uint32_t address = 0, length = 0;
        const size_t colon = p.find(':');
        if (colon == std::string::npos || !parse_range(std::string_view(p).substr(1), address, length)) {
            send_packet("E01");
            return;
        }
        std::string bytes;
        if (c == 'M') {
            const auto b = unhex(std::string_view(p).substr(colon + 1));
            if (!b) {
                send_packet("E01");
                return;
            }
            bytes = *b;
        } else {
            // In `X` data `}` marks an escaped byte, sent XORed with 0x20: `}` and 0x03 stand for
            // 0x23, a `#` that would otherwise end the packet.
            for (size_t i = colon + 1; i < p.size(); ++i)
                bytes.push_back(p[i] == '}' && i + 1 < p.size() ? char(p[++i] ^ 0x20) : p[i]);
        }
        // The count must match after unescaping. gdb tests for `X` with a length of 0, which
        // passes here and writes nothing.
        if (bytes.size() != length) {
            send_packet("E01");
            return;
        }
        send_packet(write_memory(address, bytes) ? "OK" : "E14");
        return;
    }
    case 'c':
    case 's':
    case 'C':
    case 'S': {
        // c [ADDR], s [ADDR]: resume at ADDR; C SIG / S SIG: the signal is
        // not delivered (the board has none).
        if ((c == 'c' || c == 's') && p.size() > 1) {
            const auto address = parse_hex(std::string_view(p).substr(1));
            // The pc is set before resume(), which looks at it to recognise a fresh load. An
            // address that does not parse is ignored and the run goes on from the current pc.
            if (address)
                cpu.set_reg(Reg::PC, *address);
        }
        resume(c == 's' || c == 'S');
        return;
    }
    case 'v':
        if (p == "vCont?") {
            send_packet("vCont;c;C;s;S");
            return;
        }
        if (p.rfind("vCont;", 0) == 0) {
            // Only the first action counts, as there is one thread: "vCont;s:1;c" is a step. A
            // signal number after `C` or `S` is ignored.
            const char action = p.size() > 6 ? p[6] : 'c';
            resume(action == 's' || action == 'S');
            return;
        }
        if (p.rfind("vKill", 0) == 0) {
            send_packet("OK");
            // Just a flag; ending the run is left to whoever reads it.
            kill_ = true;
            return;
        }
        send_packet("");
        return;
    case 'k':
        kill_ = true;
        return;
    case 'D':
        // The OK has to go out before the connection closes, so the queue is drained first;
        // let_go() then removes the points and lets the board run.
        send_packet("OK");
        drain_output(200);
        drop_client();
        let_go();
        return;
    case 'H':
    case 'T': send_packet("OK"); return;
    case 'Z':
    case 'z': send_packet(point(p, c == 'Z')); return;
    case 'q': send_packet(query(p)); return;
    case 'Q':
        if (p == "QStartNoAckMode") {
            // The OK is still part of the acknowledged exchange, so the mode changes after it. The
            // `+` gdb sends for it is skipped by receive().
            send_packet("OK");
            ack_ = false;
            return;
        }
        send_packet("");
        return;
    default: send_packet(""); return;
    }
}

} // namespace velora
