// wallpapers OUTDIR: draws the four pictures the trip computer shows and
// writes them as 320 x 240 BMP files at 4 bits per pixel:
//   foto.bmp     start-up picture: a bicycle and the name "VELORA"
//   sby.bmp      standby-entry picture: a power symbol and "STANDBY"
//   sbyneg.bmp   the negative of sby.bmp
//   fotopeq.bmp  background of the riding display: white where the boxes,
//                figures and clocks go, a small bicycle in the open area
//                between the clock box and the trip box, a light margin
//                outside the frame.
// Pixel values are palette indices 0 (black) to 15 (white); the palette is
// a grey ramp, so ordinary viewers show what the board's LCD shows.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kRowBytes = kWidth / 2;  // 160, already a multiple of 4
constexpr int kPaletteEntries = 16;
constexpr int kPixelOffset = 14 + 40 + kPaletteEntries * 4;  // 118
constexpr int kFileSize = kPixelOffset + kRowBytes * kHeight;

constexpr uint8_t kBlack = 0;
constexpr uint8_t kDark = 4;
constexpr uint8_t kMid = 8;
constexpr uint8_t kLight = 12;
constexpr uint8_t kPale = 14;
constexpr uint8_t kWhite = 15;

// A picture of palette indices, top row first.
struct Picture {
    std::array<uint8_t, kWidth * kHeight> px{};

    void fill(uint8_t v) { px.fill(v); }

    void set(int x, int y, uint8_t v)
    {
        if (x >= 0 && x < kWidth && y >= 0 && y < kHeight)
            px[y * kWidth + x] = v;
    }

    uint8_t get(int x, int y) const { return px[y * kWidth + x]; }

    void rect(int x0, int y0, int x1, int y1, uint8_t v)
    {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                set(x, y, v);
    }

    void disc(double cx, double cy, double r, uint8_t v)
    {
        for (int y = int(cy - r) - 1; y <= int(cy + r) + 1; ++y)
            for (int x = int(cx - r) - 1; x <= int(cx + r) + 1; ++x)
                if (std::hypot(x - cx, y - cy) <= r)
                    set(x, y, v);
    }

    // Ring of the given thickness centred on radius r.
    void ring(double cx, double cy, double r, double thick, uint8_t v)
    {
        const double lo = r - thick / 2;
        const double hi = r + thick / 2;
        for (int y = int(cy - hi) - 1; y <= int(cy + hi) + 1; ++y)
            for (int x = int(cx - hi) - 1; x <= int(cx + hi) + 1; ++x) {
                const double d = std::hypot(x - cx, y - cy);
                if (d >= lo && d <= hi)
                    set(x, y, v);
            }
    }

    // Thick line with round ends: every pixel within thick/2 of the segment.
    void line(double x0, double y0, double x1, double y1, double thick, uint8_t v)
    {
        const double h = thick / 2;
        const int xa = int(std::fmin(x0, x1) - h) - 1, xb = int(std::fmax(x0, x1) + h) + 1;
        const int ya = int(std::fmin(y0, y1) - h) - 1, yb = int(std::fmax(y0, y1) + h) + 1;
        const double dx = x1 - x0, dy = y1 - y0;
        const double len2 = dx * dx + dy * dy;
        for (int y = ya; y <= yb; ++y)
            for (int x = xa; x <= xb; ++x) {
                double t = len2 > 0 ? ((x - x0) * dx + (y - y0) * dy) / len2 : 0;
                t = std::fmin(1.0, std::fmax(0.0, t));
                if (std::hypot(x - (x0 + t * dx), y - (y0 + t * dy)) <= h)
                    set(x, y, v);
            }
    }
};

// 5 x 7 capitals for the few words drawn; each row is 5 bits, bit 4 leftmost.
struct Glyph {
    char ch;
    std::array<uint8_t, 7> rows;
};

constexpr std::array<Glyph, 13> kGlyphs{{
    {'A', {0x0e, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11}},
    {'B', {0x1e, 0x11, 0x11, 0x1e, 0x11, 0x11, 0x1e}},
    {'D', {0x1e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1e}},
    {'E', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x1f}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1f}},
    {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}},
    {'O', {0x0e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}},
    {'R', {0x1e, 0x11, 0x11, 0x1e, 0x14, 0x12, 0x11}},
    {'S', {0x0f, 0x10, 0x10, 0x0e, 0x01, 0x01, 0x1e}},
    {'T', {0x1f, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0a, 0x04}},
    {'Y', {0x11, 0x11, 0x0a, 0x04, 0x04, 0x04, 0x04}},
    {' ', {0, 0, 0, 0, 0, 0, 0}},
}};

const Glyph *findGlyph(char ch)
{
    for (const Glyph &g : kGlyphs)
        if (g.ch == ch)
            return &g;
    return nullptr;
}

// Width in pixels of a text drawn with cells of 6 x 8 font pixels at `scale`.
int textWidth(std::string_view s, int scale) { return int(s.size()) * 6 * scale - scale; }

void text(Picture &p, int x, int y, std::string_view s, int scale, uint8_t v)
{
    for (char ch : s) {
        if (const Glyph *g = findGlyph(ch))
            for (int r = 0; r < 7; ++r)
                for (int k = 0; k < 5; ++k)
                    if (g->rows[r] & (0x10 >> k))
                        p.rect(x + k * scale, y + r * scale, x + (k + 1) * scale - 1,
                               y + (r + 1) * scale - 1, v);
        x += 6 * scale;
    }
}

void textCentred(Picture &p, int cx, int y, std::string_view s, int scale, uint8_t v)
{
    text(p, cx - textWidth(s, scale) / 2, y, s, scale, v);
}

// A bicycle seen from the side, scaled from a 100-unit-wide model whose
// origin is the rear hub: wheels of radius 22, hubs 64 apart.
void bicycle(Picture &p, double ox, double oy, double s, uint8_t v, bool spokes)
{
    auto X = [&](double u) { return ox + u * s; };
    auto Y = [&](double u) { return oy + u * s; };
    const double r = 22, tyre = std::fmax(2.0, 3.2 * s), tube = std::fmax(1.5, 2.6 * s);
    const double rear = 0, front = 64;
    // Frame points: bottom bracket, seat cluster, head tube top and bottom.
    const double bbx = 26, bby = 2, stx = 20, sty = -26, htx = 54, hty = -24, hbx = 57, hby = -14;

    for (double hub : {rear, front}) {
        p.ring(X(hub), Y(0), r * s, tyre, v);
        p.disc(X(hub), Y(0), 2.2 * s, v);
        if (spokes)
            for (int k = 0; k < 12; ++k) {
                const double a = k * M_PI / 6;
                p.line(X(hub), Y(0), X(hub + (r - 1.5) * std::cos(a)), Y((r - 1.5) * std::sin(a)),
                       std::fmax(1.0, 0.7 * s), v);
            }
    }
    p.line(X(rear), Y(0), X(bbx), Y(bby), tube, v);   // chain stay
    p.line(X(rear), Y(0), X(stx), Y(sty), tube, v);   // seat stay
    p.line(X(bbx), Y(bby), X(stx), Y(sty), tube, v);  // seat tube
    p.line(X(stx), Y(sty), X(htx), Y(hty), tube, v);  // top tube
    p.line(X(bbx), Y(bby), X(hbx), Y(hby), tube, v);  // down tube
    p.line(X(htx), Y(hty), X(front), Y(0), tube, v);  // head tube and fork
    p.line(X(stx), Y(sty), X(17), Y(-33), tube, v);   // seat post
    p.line(X(10), Y(-34), X(26), Y(-34), tube * 1.4, v);             // saddle
    p.line(X(htx), Y(hty), X(52), Y(-32), tube, v);                 // stem
    p.line(X(52), Y(-32), X(61), Y(-33), tube, v);                  // handlebar
    p.line(X(61), Y(-33), X(63), Y(-28), tube, v);
    p.disc(X(bbx), Y(bby), 4.5 * s, v);                              // chainring
    p.line(X(bbx), Y(bby), X(bbx + 6), Y(bby + 7), tube, v);         // crank
}

Picture foto()
{
    Picture p;
    p.fill(kWhite);
    p.rect(0, 0, kWidth - 1, 9, kLight);  // light bands at top and bottom
    p.rect(0, kHeight - 10, kWidth - 1, kHeight - 1, kLight);
    p.rect(40, 150, 280, 152, kMid);      // the road
    bicycle(p, 90, 99, 2.2, kBlack, true);
    textCentred(p, kWidth / 2, 168, "VELORA", 6, kBlack);
    return p;
}

Picture sby()
{
    Picture p;
    p.fill(kWhite);
    // Power symbol: an open ring and a bar through its gap.
    const double cx = 160, cy = 95, r = 48;
    p.ring(cx, cy, r, 12, kBlack);
    p.rect(int(cx) - 16, int(cy - r) - 10, int(cx) + 16, int(cy) - 8, kWhite);  // the gap
    p.line(cx, cy - r - 4, cx, cy - 8, 12, kBlack);
    textCentred(p, kWidth / 2, 172, "STANDBY", 5, kBlack);
    return p;
}

Picture negative(const Picture &src)
{
    Picture p;
    for (std::size_t i = 0; i < p.px.size(); ++i)
        p.px[i] = uint8_t(15 - src.px[i]);
    return p;
}

// Riding display: frame (10,10)-(310,230), boxes on x = 190 and y = 75, 165.
// The open area between the clock and trip boxes is x 191..307, y 76..164.
Picture fotopeq()
{
    Picture p;
    p.fill(kWhite);
    p.rect(0, 0, kWidth - 1, 7, kLight);               // margin outside the frame
    p.rect(0, kHeight - 8, kWidth - 1, kHeight - 1, kLight);
    p.rect(0, 0, 7, kHeight - 1, kLight);
    p.rect(kWidth - 8, 0, kWidth - 1, kHeight - 1, kLight);
    p.rect(191, 76, 307, 164, kPale);                  // the open area
    bicycle(p, 220, 115, 0.9, kDark, false);
    textCentred(p, 249, 143, "VELORA", 2, kMid);
    return p;
}

void put16(std::vector<uint8_t> &b, std::size_t at, uint32_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

void put32(std::vector<uint8_t> &b, std::size_t at, uint32_t v)
{
    put16(b, at, v & 0xffff);
    put16(b, at + 2, v >> 16);
}

// BMP file: 14-byte file header, BITMAPINFOHEADER, 16-entry grey palette
// from black (index 0) to white (index 15), pixel rows bottom-up, leftmost
// pixel of each byte in the high nibble.
std::vector<uint8_t> encode(const Picture &p)
{
    std::vector<uint8_t> b(kFileSize, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, kFileSize);
    put32(b, 10, kPixelOffset);
    put32(b, 14, 40);                 // header size
    put32(b, 18, kWidth);
    put32(b, 22, kHeight);            // positive: bottom-up rows
    put16(b, 26, 1);                  // planes
    put16(b, 28, 4);                  // bits per pixel
    put32(b, 30, 0);                  // no compression
    put32(b, 34, kRowBytes * kHeight);
    put32(b, 38, 2835);               // 72 dpi
    put32(b, 42, 2835);
    put32(b, 46, kPaletteEntries);
    put32(b, 50, kPaletteEntries);
    for (int i = 0; i < kPaletteEntries; ++i) {
        const uint8_t g = uint8_t(i * 17);
        b[54 + 4 * i] = g;
        b[54 + 4 * i + 1] = g;
        b[54 + 4 * i + 2] = g;
    }
    for (int row = 0; row < kHeight; ++row) {
        const int y = kHeight - 1 - row;
        for (int x = 0; x < kWidth; x += 2)
            b[kPixelOffset + row * kRowBytes + x / 2] =
                uint8_t((p.get(x, y) & 0xf) << 4 | (p.get(x + 1, y) & 0xf));
    }
    return b;
}

bool write(const std::string &dir, const char *name, const Picture &p)
{
    const std::string path = dir + "/" + name;
    const std::vector<uint8_t> bytes = encode(p);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "wallpapers: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: wallpapers OUTDIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const Picture standby = sby();
    const bool ok = write(dir, "foto.bmp", foto()) && write(dir, "sby.bmp", standby) &&
                    write(dir, "sbyneg.bmp", negative(standby)) &&
                    write(dir, "fotopeq.bmp", fotopeq());
    return ok ? 0 : 1;
}
