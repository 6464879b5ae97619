/*
 * Puts a firmware image into RAM and keeps its function names, so that code addresses can be named
 * later. load_image reads the file under a size limit and hands the bytes to load_image_bytes,
 * which tells ELF from raw by the first four bytes. An ELF image goes through load_elf, which
 * checks and copies segment by segment and then collects symbols; a raw one is checked in full,
 * then copied in one piece. Both return the address range written, and symbolize searches the
 * sorted function list.
 */
#include "s3cev40/image_loader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <gelf.h>
#include <libelf.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace velora {

namespace {
// Closes the descriptor on every way out of read_file, the throwing ones included.
struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
};
} // namespace

// Reads in pieces and stops one byte past the limit, so an endless device
// or a huge file costs no more than the limit. A named pipe is opened
// without waiting for a writer (one that has none reads as empty).
std::string read_file(const std::string& path, size_t limit)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw FileError(fmt::format("{}: cannot open: {}", path, std::strerror(errno)));
    const Fd closer{fd};
    // Only the open must not wait. With the flag left on, reading an empty pipe that still has a
    // writer would fail with EAGAIN instead of waiting for data.
    if (const int flags = ::fcntl(fd, F_GETFL); flags != -1)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    struct stat st;
    // Opening a directory read-only succeeds, so it has to be refused by its type.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        throw FileError(fmt::format("{}: cannot read: {}", path, std::strerror(EISDIR)));
    std::string bytes;
    constexpr size_t kPiece = 64 * 1024;
    for (;;) {
        const size_t old = bytes.size();
        // Never 0 here, since the loop goes on only while old <= limit; a read of 0 bytes would
        // look like the end of the file. With a limit of 100 the first read asks for 101 bytes: a
        // 100-byte file then gets a second read of 1 byte that returns 0, a longer one trips the
        // limit check.
        const size_t want = std::min(kPiece, limit + 1 - old);
        bytes.resize(old + want);
        const ssize_t n = ::read(fd, bytes.data() + old, want);
        if (n < 0 && errno == EINTR && !(read_interrupted && read_interrupted())) {
            // Drops the piece just added, so that the retry starts from the same length.
            bytes.resize(old);
            continue;
        }
        if (n < 0)
            throw FileError(fmt::format("{}: cannot read: {}", path, std::strerror(errno)));
        // A read may return less than asked; the string keeps just what arrived, and only a read
        // of 0 ends the file.
        bytes.resize(old + size_t(n));
        if (n == 0)
            return bytes;
        if (bytes.size() > limit)
            throw FileTooLarge(fmt::format("{}: larger than {} bytes", path, limit));
    }
}

namespace {

// Whether [addr, addr + size) lies in the RAM range, compared by differences because addr + size
// could wrap. For base 0x0c100000 and ram_size 0x110000, a block of 0x10000 at 0x0c200000 just
// fits (0x100000 <= 0x100000); one byte more does not.
bool inside(uint64_t addr, uint64_t size, uint32_t base, uint32_t ram_size)
{
    return addr >= base && size <= ram_size && addr - base <= ram_size - size;
}

struct ElfCloser {
    void operator()(Elf* e) const { elf_end(e); }
};

// "0x0c100000..0x0c20ffff"
std::string area(uint32_t begin, uint32_t end) { return fmt::format("0x{:08x}..0x{:08x}", begin, end - 1); }

// Segments are placed by physical address. Each is checked just before its copy, so an error at a
// later header leaves the earlier segments in RAM.
LoadedImage load_elf(const std::string& path, const std::string& bytes, uint8_t* ram, uint32_t base,
                     uint32_t ram_size, uint32_t image_base, uint32_t image_end)
{
    // libelf requires this version handshake before its other calls.
    if (elf_version(EV_CURRENT) == EV_NONE)
        throw ImageError("libelf is unusable");
    // libelf works on the caller's buffer, so bytes must outlive the handle; the handle ends with
    // this function.
    std::unique_ptr<Elf, ElfCloser> elf(
        elf_memory(const_cast<char*>(bytes.data()), bytes.size()));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF)
        throw ImageError(fmt::format("{}: not a valid ELF file", path));
    GElf_Ehdr eh;
    if (!gelf_getehdr(elf.get(), &eh))
        throw ImageError(fmt::format("{}: unreadable ELF header", path));
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM)
        throw ImageError(fmt::format("{}: not a 32-bit little-endian ARM ELF image", path));
    if (eh.e_type != ET_EXEC)
        throw ImageError(fmt::format("{}: not an executable ELF image", path));

    size_t phnum = 0;
    if (elf_getphdrnum(elf.get(), &phnum) != 0)
        throw ImageError(fmt::format("{}: unreadable program headers", path));
    LoadedImage image;
    image.elf = true;
    // Stays at this value until a segment is loaded, which is how an image without one is
    // recognised below.
    image.low = UINT32_MAX;
    bool loads_entry = false;
    for (size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(elf.get(), int(i), &ph))
            throw ImageError(fmt::format("{}: unreadable program header {}", path, i));
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0)
            continue;
        // filesz <= memsz keeps the length of the memset below from wrapping, and the offset is
        // checked before it is subtracted from the file size.
        if (ph.p_filesz > ph.p_memsz || ph.p_offset > bytes.size() || ph.p_filesz > bytes.size() - ph.p_offset)
            throw ImageError(fmt::format("{}: program header {} lies outside the file", path, i));
        if (!inside(ph.p_paddr, ph.p_memsz, base, ram_size))
            throw ImageError(fmt::format("{}: segment at 0x{:08x} ({} bytes) is not in RAM", path,
                                         ph.p_paddr, ph.p_memsz));
        // The boot code's image area ends where the wallpapers begin.
        if (!inside(ph.p_paddr, ph.p_memsz, image_base, image_end - image_base))
            throw ImageError(fmt::format("{}: segment at 0x{:08x} ({} bytes) lies outside the image area {}", path,
                                         ph.p_paddr, ph.p_memsz, area(image_base, image_end)));
        // Only bytes from the file count, not the zero-filled tail: a segment at image_base with
        // filesz 0x20 passes (0 < 0x20), one with filesz 0 does not.
        loads_entry |= ph.p_paddr <= image_base && image_base - ph.p_paddr < ph.p_filesz;
        uint8_t* dst = ram + (ph.p_paddr - base);
        std::memcpy(dst, bytes.data() + ph.p_offset, ph.p_filesz);
        std::memset(dst + ph.p_filesz, 0, ph.p_memsz - ph.p_filesz);
        image.low = std::min<uint32_t>(image.low, uint32_t(ph.p_paddr));
        image.high = std::max<uint32_t>(image.high, uint32_t(ph.p_paddr + ph.p_memsz));
    }
    if (image.low == UINT32_MAX)
        throw ImageError(fmt::format("{}: no loadable segment", path));
    if (!loads_entry)
        throw ImageError(fmt::format("{}: loads nothing at 0x{:08x}, where the boot code enters the image", path,
                                     image_base));

    // Symbols are optional: a section or entry that cannot be read is skipped, and a stripped
    // image still loads.
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf.get(), scn))) {
        GElf_Shdr sh;
        // The entry size is a divisor below, so a table that gives 0 is passed over.
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0)
            continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data)
            continue;
        const size_t count = sh.sh_size / sh.sh_entsize;
        for (size_t k = 0; k < count; ++k) {
            GElf_Sym sym;
            if (!gelf_getsym(data, int(k), &sym) || sym.st_name == 0)
                continue;
            const int type = GELF_ST_TYPE(sym.st_info);
            if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE)
                continue;
            const char* name = elf_strptr(elf.get(), sh.sh_link, sym.st_name);
            // Names starting with '$' are ARM mapping symbols ($a, $t, $d), which mark code and
            // data and name nothing.
            if (name && *name && name[0] != '$') {
                // emplace keeps the first address when a name occurs twice, as local symbols may.
                image.symbols.emplace(name, uint32_t(sym.st_value));
                // Bit 0 of a function symbol marks Thumb code, so 0x0c100101 is listed as
                // 0x0c100100. The symbols map above keeps the bit.
                if (type == STT_FUNC)
                    image.functions.push_back({uint32_t(sym.st_value) & ~1u, uint32_t(sym.st_size), name});
            }
        }
    }
    // symbolize does a binary search and relies on this order.
    std::sort(image.functions.begin(), image.functions.end(),
              [](const FunctionSymbol& a, const FunctionSymbol& b) { return a.address < b.address; });
    return image;
}

// Why a raw file cannot be ARM code for the boot code to enter, or nullptr.
// It is a guess from the outside, but each of these would otherwise run as
// a silent stream of no-operations or undefined instructions.
const char* not_arm_code(const std::string& bytes)
{
    if (bytes.find_first_not_of('\0') == std::string::npos)
        return "holds only zero bytes, not ARM code";
    const bool text = std::all_of(bytes.begin(), bytes.end(), [](char c) {
        return (c >= 0x20 && c < 0x7f) || c == '\n' || c == '\r' || c == '\t';
    });
    if (text)
        return "is text, not ARM code";
    // The check below reads byte 3, the top byte of the first little-endian word.
    if (bytes.size() < 4)
        return "is shorter than one ARM instruction";
    // Condition field 1111 ("never") on the ARM7TDMI: erased flash
    // (0xffffffff) and most other data start like this.
    if ((uint8_t(bytes[3]) >> 4) == 0xf)
        return "starts with a word the ARM7TDMI never executes, not ARM code";
    return nullptr;
}

} // namespace

LoadedImage load_image(const std::string& path, uint8_t* ram, uint32_t ram_base, uint32_t ram_size,
                       uint32_t raw_load_address, uint32_t image_end)
{
    std::string bytes;
    try {
        bytes = read_file(path, kMaxImageFile);
    } catch (const FileTooLarge&) {
        // Only the size error becomes an ImageError; a file that cannot be opened or read still
        // reaches the caller as FileError.
        throw ImageError(fmt::format("{}: larger than {} MiB, no firmware image", path, kMaxImageFile >> 20));
    }
    return load_image_bytes(path, bytes, ram, ram_base, ram_size, raw_load_address, image_end);
}

LoadedImage load_image_bytes(const std::string& path, const std::string& bytes, uint8_t* ram, uint32_t ram_base,
                             uint32_t ram_size, uint32_t raw_load_address, uint32_t image_end)
{
    if (bytes.empty())
        throw ImageError(fmt::format("{}: empty image", path));
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), ELFMAG, SELFMAG) == 0)
        return load_elf(path, bytes, ram, ram_base, ram_size, raw_load_address, image_end);
    // The first test keeps image_end - raw_load_address from wrapping. With the default area,
    // 0x0c210000 - 0x0c100000 allows 0x110000 bytes.
    if (raw_load_address >= image_end || bytes.size() > image_end - raw_load_address ||
        !inside(raw_load_address, bytes.size(), ram_base, ram_size))
        throw ImageError(fmt::format("{}: raw image of {} bytes runs past the image area {}", path, bytes.size(),
                                     area(raw_load_address, image_end)));
    // Asked before the copy, so a refused raw file leaves RAM unchanged.
    if (const char* why = not_arm_code(bytes))
        throw ImageError(fmt::format("{}: raw image {}", path, why));
    std::memcpy(ram + (raw_load_address - ram_base), bytes.data(), bytes.size());
    LoadedImage image;
    image.low = raw_load_address;
    image.high = raw_load_address + uint32_t(bytes.size());
    return image;
}

std::string LoadedImage::symbolize(uint32_t address) const
{
    // Finds the first function past the address; the one before it is the candidate. With a
    // function of size 0x20 at 0x0c100000, address 0x0c10001c gives "+0x1c" and 0x0c100020 gives
    // nothing.
    auto it = std::upper_bound(functions.begin(), functions.end(), address,
                               [](uint32_t a, const FunctionSymbol& f) { return a < f.address; });
    // Holds for an address below the first function and for an image without functions.
    if (it == functions.begin())
        return {};
    --it;
    // An assembly routine may have no size: it holds what follows it up to
    // the next function.
    if (it->size != 0 && address - it->address >= it->size)
        return {};
    if (address == it->address)
        return it->name;
    return fmt::format("{}+0x{:x}", it->name, address - it->address);
}

} // namespace velora
