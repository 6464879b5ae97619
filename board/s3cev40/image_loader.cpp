#include "s3cev40/image_loader.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <gelf.h>
#include <libelf.h>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace velora {

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw FileError(fmt::format("{}: cannot open: {}", path, std::strerror(errno)));
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad())
        throw FileError(fmt::format("{}: cannot read", path));
    return s.str();
}

namespace {

bool inside(uint64_t addr, uint64_t size, uint32_t base, uint32_t ram_size)
{
    return addr >= base && size <= ram_size && addr - base <= ram_size - size;
}

struct ElfCloser {
    void operator()(Elf* e) const { elf_end(e); }
};

LoadedImage load_elf(const std::string& path, const std::string& bytes, uint8_t* ram, uint32_t base,
                     uint32_t ram_size)
{
    if (elf_version(EV_CURRENT) == EV_NONE)
        throw ImageError("libelf is unusable");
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
    image.low = UINT32_MAX;
    for (size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(elf.get(), int(i), &ph))
            throw ImageError(fmt::format("{}: unreadable program header {}", path, i));
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0)
            continue;
        if (ph.p_filesz > ph.p_memsz || ph.p_offset > bytes.size() || ph.p_filesz > bytes.size() - ph.p_offset)
            throw ImageError(fmt::format("{}: program header {} lies outside the file", path, i));
        if (!inside(ph.p_paddr, ph.p_memsz, base, ram_size))
            throw ImageError(fmt::format("{}: segment at 0x{:08x} ({} bytes) is not in RAM", path,
                                         ph.p_paddr, ph.p_memsz));
        uint8_t* dst = ram + (ph.p_paddr - base);
        std::memcpy(dst, bytes.data() + ph.p_offset, ph.p_filesz);
        std::memset(dst + ph.p_filesz, 0, ph.p_memsz - ph.p_filesz);
        image.low = std::min<uint32_t>(image.low, uint32_t(ph.p_paddr));
        image.high = std::max<uint32_t>(image.high, uint32_t(ph.p_paddr + ph.p_memsz));
    }
    if (image.low == UINT32_MAX)
        throw ImageError(fmt::format("{}: no loadable segment", path));

    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf.get(), scn))) {
        GElf_Shdr sh;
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
            if (name && *name && name[0] != '$') {
                image.symbols.emplace(name, uint32_t(sym.st_value));
                if (type == STT_FUNC)
                    image.functions.push_back({uint32_t(sym.st_value) & ~1u, uint32_t(sym.st_size), name});
            }
        }
    }
    std::sort(image.functions.begin(), image.functions.end(),
              [](const FunctionSymbol& a, const FunctionSymbol& b) { return a.address < b.address; });
    return image;
}

} // namespace

LoadedImage load_image(const std::string& path, uint8_t* ram, uint32_t ram_base, uint32_t ram_size,
                       uint32_t raw_load_address)
{
    const std::string bytes = read_file(path);
    if (bytes.empty())
        throw ImageError(fmt::format("{}: empty image", path));
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), ELFMAG, SELFMAG) == 0)
        return load_elf(path, bytes, ram, ram_base, ram_size);
    if (!inside(raw_load_address, bytes.size(), ram_base, ram_size))
        throw ImageError(fmt::format("{}: raw image of {} bytes does not fit in RAM at 0x{:08x}", path,
                                     bytes.size(), raw_load_address));
    std::memcpy(ram + (raw_load_address - ram_base), bytes.data(), bytes.size());
    LoadedImage image;
    image.low = raw_load_address;
    image.high = raw_load_address + uint32_t(bytes.size());
    return image;
}

std::string LoadedImage::symbolize(uint32_t address) const
{
    auto it = std::upper_bound(functions.begin(), functions.end(), address,
                               [](uint32_t a, const FunctionSymbol& f) { return a < f.address; });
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
