// Dashboard screens: the fixed part of the riding display, its clocks
// (time of day and trip time) and the standby clock.
#include "velora.h"

#include "lcd.h"
#include "rtc.h"

namespace {

constexpr uint16 ANCHO_X2 = 16;
constexpr uint16 ANCHO_NORMAL = 8;

struct Caja {
    uint16 xleft, yup, xright, ydown;
};

constexpr Caja MARCO = {10, 10, 310, 230};
constexpr uint16 GROSOR_MARCO = 5;
constexpr Caja CAJAS[] = {
    {10, 10, 190, 75},     // AVG
    {10, 75, 190, 165},    // SPD
    {10, 165, 190, 230},   // DST
    {190, 10, 310, 75},    // time of day
    {190, 165, 310, 230},  // trip time
};
constexpr uint16 GROSOR_CAJA = 1;
constexpr uint16 X_ETIQUETA = 15;

// Trip time, normal size on y = 197: hours from x = 234 (from 226 when
// they need three cells), then ":" 250, minutes 258, ":" 274, seconds 282.
constexpr uint16 Y_VIAJE = 197;
constexpr uint16 X_HORAS_VIAJE = 234;
constexpr uint16 X_HORAS_VIAJE_3 = X_HORAS_VIAJE - ANCHO_NORMAL;

void caja(const Caja &c, uint16 grosor)
{
    lcd_draw_box(c.xleft, c.yup, c.xright, c.ydown, BLACK, grosor);
}

}  // namespace

// A value that always shows two digits, double size: "07", "42".
extern "C" void dibujarDosCifras_x2(uint16 x, uint16 y, uint8 v)
{
    if (v > 9) {
        lcd_putint_x2(x, y, BLACK, v);
    } else {
        lcd_putint_x2(x, y, BLACK, 0);
        lcd_putint_x2(static_cast<uint16>(x + ANCHO_X2), y, BLACK, v);
    }
}

// The same at normal size.
extern "C" void dibujarDosCifras(uint16 x, uint16 y, uint8 v)
{
    if (v > 9) {
        lcd_putint(x, y, BLACK, v);
    } else {
        lcd_putint(x, y, BLACK, 0);
        lcd_putint(static_cast<uint16>(x + ANCHO_NORMAL), y, BLACK, v);
    }
}

// Trip hours: two cells from x = 234; from 100 h on three cells from 226,
// ending at the same place before the separator. Below 100 the cell at 226
// is drawn blank, so a third digit never outlives the hours that had it.
extern "C" void dibujarHorasViaje(uint16 horas)
{
    if (horas > 99) {
        lcd_putint(X_HORAS_VIAJE_3, Y_VIAJE, BLACK, horas);
    } else {
        lcd_putchar(X_HORAS_VIAJE_3, Y_VIAJE, BLACK, ' ');
        dibujarDosCifras(X_HORAS_VIAJE, Y_VIAJE, static_cast<uint8>(horas));
    }
}

// Fixed part of the riding display: picture, frame, five boxes, labels.
extern "C" void dibujarCuadros(void)
{
    lcd_putWallpaper(reinterpret_cast<const uint8 *>(fotopeq));
    caja(MARCO, GROSOR_MARCO);
    for (const Caja &c : CAJAS)
        caja(c, GROSOR_CAJA);
    lcd_puts_x2(X_ETIQUETA, Y_AVG, BLACK, "AVG     Km");
    lcd_puts_x2(X_ETIQUETA, Y_SPD, BLACK, "SPD     Km");
    lcd_puts_x2(X_ETIQUETA, Y_DST, BLACK, "DST");
}

// Clocks of the riding display. Nothing is drawn once standby is set: a
// handler may enter standby between the main loop's test and this call.
extern "C" void reloj(rtc_time_t rtc_time)
{
    if (standby)
        return;
    dibujarDosCifras_x2(195, 28, rtc_time.hour);
    lcd_putchar_x2(227, 28, BLACK, ':');
    dibujarDosCifras_x2(243, 28, rtc_time.min);
    lcd_putchar(275, 41, BLACK, ':');
    dibujarDosCifras(283, 41, rtc_time.sec);

    dibujarHorasViaje(leer(rtc_time_trans.hour));
    lcd_putchar(250, Y_VIAJE, BLACK, ':');
    dibujarDosCifras(258, Y_VIAJE, leer(rtc_time_trans.min));
    lcd_putchar(274, Y_VIAJE, BLACK, ':');
    dibujarDosCifras(282, Y_VIAJE, leer(rtc_time_trans.sec));
}

// Standby clock: hours and minutes, double size, centred.
extern "C" void relojSBy(void)
{
    rtc_time_t rtc_time;
    rtc_gettime(&rtc_time);
    dibujarDosCifras_x2(120, 112, rtc_time.hour);
    lcd_putchar_x2(152, 112, BLACK, ':');
    dibujarDosCifras_x2(168, 112, rtc_time.min);
}
