/*
 * Turns the panel's densities into a grey PNG, and a PNG back into grey bytes, through libpng. On
 * an error libpng calls png_fail, which stores the message in the caller's string and jumps back
 * to the setjmp in write_png or read_png; there the libpng structures are freed and an exception
 * is thrown. Objects with destructors are therefore created before setjmp. can_write_file only
 * examines the path and opens nothing.
 */
#include "host/png_image.h"

#include "s3cev40/image_loader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <png.h>
#include <unistd.h>

namespace velora {

namespace {

// Closes the file when an exception leaves the function. Code that closes it earlier must set `f`
// to null, or it is closed twice.
struct File {
    FILE* f = nullptr;
    ~File() { if (f) std::fclose(f); }
};

// libpng requires that an error handler does not return, hence the jump. The string written here
// is the `error` passed when the structure was created.
[[noreturn]] void png_fail(png_structp png, png_const_charp message)
{
    *static_cast<std::string*>(png_get_error_ptr(png)) = message;
    png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

} // namespace

void write_png(const std::string& path, const PanelImage& densities)
{
    File file;
    file.f = std::fopen(path.c_str(), "wb");
    if (!file.f)
        throw FileError(fmt::format("{}: cannot write screenshot: {}", path, std::strerror(errno)));
    std::string error;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, png_fail, png_warn);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // One test covers both failed allocations, as `info` is also null when `png` is.
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        throw FileError(fmt::format("{}: cannot write screenshot: out of memory", path));
    }
    std::vector<uint8_t> rows(densities.size());
    for (size_t i = 0; i < densities.size(); ++i)
        rows[i] = grey_of_density(densities[i]);
    // libpng wants one pointer per row into the flat buffer; row 2 of a 320 wide picture starts at
    // byte 640.
    std::vector<png_bytep> row_pointers(kPanelHeight);
    for (unsigned y = 0; y < kPanelHeight; ++y)
        row_pointers[y] = rows.data() + y * kPanelWidth;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw FileError(fmt::format("{}: cannot write screenshot: {}", path, error));
    }
    png_init_io(png, file.f);
    png_set_IHDR(png, info, kPanelWidth, kPanelHeight, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, row_pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // A full disk may show up only when the buffers are pushed out, so the results of both the
    // flush and the close count.
    const bool flushed = std::fflush(file.f) == 0;
    const int close_error = std::fclose(file.f);
    file.f = nullptr;
    if (!flushed || close_error != 0)
        throw FileError(fmt::format("{}: cannot write screenshot: {}", path, std::strerror(errno)));
}

GreyImage read_png(const std::string& path)
{
    File file;
    file.f = std::fopen(path.c_str(), "rb");
    if (!file.f)
        throw FileError(fmt::format("{}: cannot read: {}", path, std::strerror(errno)));
    uint8_t signature[8] = {};
    if (std::fread(signature, 1, 8, file.f) != 8 || png_sig_cmp(signature, 0, 8) != 0)
        throw ImageError(fmt::format("{}: not a PNG file", path));
    std::string error;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, png_fail, png_warn);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        throw ImageError(fmt::format("{}: out of memory", path));
    }
    GreyImage image;
    std::vector<png_bytep> row_pointers;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw ImageError(fmt::format("{}: bad PNG file: {}", path, error));
    }
    png_init_io(png, file.f);
    // The 8 signature bytes have already been read from the file, so libpng must be told to go on
    // after them.
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);
    // These transforms bring 16-bit, alpha, palette, low-depth and colour pictures down to one
    // grey byte per pixel; -1, -1 picks libpng's default colour weights. png_read_update_info must
    // follow them, or the row size tested below would be that of the stored format.
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_palette_to_rgb(png);
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_rgb_to_gray_fixed(png, 1, -1, -1);
    png_read_update_info(png, info);
    // Rows wider than one byte per pixel would overrun `grey`. png_error lands in the setjmp
    // branch above, so this ends as an ImageError too.
    if (png_get_rowbytes(png, info) != png_get_image_width(png, info))
        png_error(png, "unsupported pixel format");
    image.width = png_get_image_width(png, info);
    image.height = png_get_image_height(png, info);
    image.grey.resize(size_t(image.width) * image.height);
    row_pointers.resize(image.height);
    for (unsigned y = 0; y < image.height; ++y)
        row_pointers[y] = image.grey.data() + size_t(y) * image.width;
    png_read_image(png, row_pointers.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return image;
}

bool can_write_file(const std::string& path)
{
    if (path.empty())
        return false;
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path p(path);
    // An existing file needs write permission on itself. A new one needs write and search
    // permission on its directory, which is the current one for a bare name such as `shot.png`.
    if (fs::exists(p, ec))
        return !fs::is_directory(p, ec) && ::access(path.c_str(), W_OK) == 0;
    fs::path dir = p.parent_path();
    if (dir.empty())
        dir = ".";
    return fs::is_directory(dir, ec) && ::access(dir.c_str(), W_OK | X_OK) == 0;
}

} // namespace velora
