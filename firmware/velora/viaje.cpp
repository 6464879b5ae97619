// Trip measurement: the wheel-revolution handler times each revolution on
// the timer-2 lap timer and adds one circumference to the distance; the
// one-second clock tick computes the average, takes the figures AVG, SPD
// and DST for the main loop to draw and advances the trip time.
#include "velora.h"

#include "lcd.h"
#include "s3c44b0x.h"
#include "system.h"
#include "timers.h"
#include "wheelEmulator.h"

namespace {

// Circumference (inch) x 9100 / duration (0.1 ms) gives tenths of km/h.
constexpr int32 FACTOR_VELOCIDAD = 9100;
// Circumference (inch) x 254 / 10 gives millimetres.
constexpr uint32 MM_POR_PULGADA_X10 = 254;
constexpr uint16 MAX_VELOCIDAD = 0xffff;

// The average is shown from this trip time on (s); before it, "--.-".
constexpr uint8 SEGUNDOS_SIN_MEDIA = 30;

// Figure cells: four double-size cells from x = 70.
constexpr uint16 X_CIFRA1 = 70;
constexpr uint16 X_CIFRA2 = 86;
constexpr uint16 X_CIFRA3 = 102;
constexpr uint16 X_CIFRA4 = 118;
constexpr uint16 ANCHO_X2 = 16;
constexpr uint16 ANCHO_NORMAL = 8;
constexpr uint32 MAX_ENTERO_MOSTRADO = 9999;   // four cells

// Distance: whole km, a normal-size point on the lower half of the line,
// tenths of a km. The whole part has up to four digits (DST_MAX_MM).
constexpr uint16 Y_PUNTO_DST = 192;
constexpr uint32 MM_POR_KM = 1000000;
constexpr uint32 MM_POR_DECIMA = 100000;
constexpr uint16 X_FIN_DST = X_CIFRA1 + 4 * ANCHO_X2 + ANCHO_NORMAL + ANCHO_X2;   // 158

// Number of digits of the whole kilometres last drawn.
constinit uint8 cifrasDistancia = 1;

// The figures of the last tick, for the main loop to draw.
struct CifrasViaje {
    boolean conMedia;    // FALSE: "--.-" (the first 30 s of a trip)
    uint32 media;        // AVG, 0.1 km/h
    uint16 velocidad;    // SPD, 0.1 km/h
    uint64 distancia;    // DST, mm
};
constinit CifrasViaje cifras = {};
constinit volatile boolean cifrasNuevas = FALSE;

uint8 numCifras(uint32 v)
{
    uint8 n = 1;
    while (v > 9) {
        v /= 10;
        ++n;
    }
    return n;
}

// Blanks the distance figure area, x 70 to 157 on the double-size line.
void borrarDistancia()
{
    for (uint16 x = X_CIFRA1; x + ANCHO_X2 <= X_FIN_DST; x += ANCHO_X2)
        lcd_putchar_x2(x, Y_DST, BLACK, ' ');
    lcd_putchar_x2(X_FIN_DST - ANCHO_X2, Y_DST, BLACK, ' ');
}

void avanzarTiempoViaje()
{
    if (rtc_time_trans.sec == 59) {
        rtc_time_trans.sec = 0;
        if (rtc_time_trans.min == 59) {
            rtc_time_trans.min = 0;
            rtc_time_trans.hour = static_cast<uint16>(rtc_time_trans.hour + 1);
        } else {
            rtc_time_trans.min = static_cast<uint8>(rtc_time_trans.min + 1);
        }
    } else {
        rtc_time_trans.sec = static_cast<uint8>(rtc_time_trans.sec + 1);
    }
}

}  // namespace

// Draws a speed v (tenths of km/h) in the four cells from x = 70 on line y.
// Up to 99.9 the whole part, the point and the tenths digit, a one-digit
// whole part followed by the filler 0 ("5.30"); the filler is the character
// '0' (rellenoCaracter) or the number 0. From 100 the whole part alone,
// left-aligned, a three-digit one followed by a blank cell; above 9999 the
// figure stays at 9999. Every cell is redrawn.
extern "C" void dibujarFigura(uint16 y, uint32 v, boolean rellenoCaracter)
{
    uint32 mostrado = v / 10;
    const int32 decimas = static_cast<int32>(v % 10);
    if (mostrado > 99) {
        if (mostrado > MAX_ENTERO_MOSTRADO)
            mostrado = MAX_ENTERO_MOSTRADO;
        lcd_putint_x2(X_CIFRA1, y, BLACK, static_cast<int32>(mostrado));
        if (mostrado < 1000)
            lcd_putchar_x2(X_CIFRA4, y, BLACK, ' ');
    } else if (mostrado > 9) {
        lcd_putint_x2(X_CIFRA1, y, BLACK, static_cast<int32>(mostrado));
        lcd_putchar_x2(X_CIFRA3, y, BLACK, '.');
        lcd_putint_x2(X_CIFRA4, y, BLACK, decimas);
    } else {
        lcd_putint_x2(X_CIFRA1, y, BLACK, static_cast<int32>(mostrado));
        lcd_putchar_x2(X_CIFRA2, y, BLACK, '.');
        lcd_putint_x2(X_CIFRA3, y, BLACK, decimas);
        if (rellenoCaracter)
            lcd_putchar_x2(X_CIFRA4, y, BLACK, '0');
        else
            lcd_putint_x2(X_CIFRA4, y, BLACK, 0);
    }
}

// Draws the distance mm as whole km, a small point and the tenths digit;
// the point and the tenths follow the whole part, however many digits it
// has. When the number of digits changes the area is blanked first, so no
// part of a longer figure (or of a double-size digit around the small
// point) is left behind.
extern "C" void dibujarDistancia(uint64 mm)
{
    const uint32 km = static_cast<uint32>(mm / MM_POR_KM);
    const int32 decimas = static_cast<int32>((mm % MM_POR_KM) / MM_POR_DECIMA);
    const uint8 cifras = numCifras(km);
    if (cifras != cifrasDistancia) {
        borrarDistancia();
        cifrasDistancia = cifras;
    }
    const uint16 xPunto = static_cast<uint16>(X_CIFRA1 + cifras * ANCHO_X2);
    lcd_putint_x2(X_CIFRA1, Y_DST, BLACK, static_cast<int32>(km));
    lcd_putchar(xPunto, Y_PUNTO_DST, BLACK, '.');
    lcd_putint_x2(static_cast<uint16>(xPunto + ANCHO_NORMAL), Y_DST, BLACK, decimas);
}

// A new trip: distance and trip time from 0.
extern "C" void reiniciarViaje(void)
{
    dst = 0;
    rtc_time_trans.hour = 0;
    rtc_time_trans.min = 0;
    rtc_time_trans.sec = 0;
    viajeLleno = FALSE;
}

// One wheel revolution. The lap timer gives the time since the revolution
// before, first thing and in standby too, so that every revolution is
// timed edge to edge and the first one after standby from the last one in
// it. Outside standby the speed follows from it and one circumference is
// added to the distance. A duration of 0 (two revolutions within 0.1 ms)
// gives no speed and keeps the last one; a speed beyond 16 bits is held at
// 6553.5 km/h.
extern "C" void wheelTickHandler(void)
{
    const uint16 time = timer2_lap();
    if (!standby) {
        trazaValor(" tiempo de ciclo = ", time, " ms\n");
        const uint8 circunferencia = WSize;
        if (time != 0) {
            const int32 v = (static_cast<int32>(circunferencia) * FACTOR_VELOCIDAD) / time;
            velocidad = static_cast<uint16>(v > MAX_VELOCIDAD ? MAX_VELOCIDAD : v);
        }
        trazaValor(" velocidad = ", velocidad, "Km/h\n");
        const uint64 vuelta = (circunferencia * MM_POR_PULGADA_X10) / 10;
        if (!viajeLleno) {
            if (dst + vuelta > DST_MAX_MM)
                viajeLleno = TRUE;
            else
                dst = dst + vuelta;
        }
        if (DEBUG) {
            uart0_puts(" dst = ");
            uart0_putuint64(dst);
            uart0_puts(" mm \n");
            uart0_puts(" WSize = ");
            uart0_putint(circunferencia);
            uart0_puts("\" \n");
        }
    }
    wheelTick = TRUE;
    I_ISPC = BIT_WHEELEMULATOR;
}

// One second of trip time. The average dst x 36 / (time x 1000) is formed
// in 64 bits. The figures are only taken here, with IRQ off for a short
// while; the main loop draws them (mostrarCifras), so that no revolution
// waits for the drawing.
extern "C" void isr_tick(void)
{
    const uint16 h = rtc_time_trans.hour;
    const uint8 m = rtc_time_trans.min;
    const uint8 s = rtc_time_trans.sec;
    const uint32 time = h * 3600u + m * 60u + s;
    const uint64 distancia = dst;

    if (m == 0 && h == 0 && s < SEGUNDOS_SIN_MEDIA) {
        trazaValor(" velMed = ", 0, " \n");
        cifras.conMedia = FALSE;
        cifras.media = 0;
    } else {
        const uint32 velMed = static_cast<uint32>((distancia * 36) / (static_cast<uint64>(time) * 1000));
        trazaValor(" velMed = ", static_cast<int32>(velMed), " \n");
        cifras.conMedia = TRUE;
        cifras.media = velMed;
    }
    cifras.distancia = distancia;
    cifras.velocidad = velocidad;
    cifrasNuevas = TRUE;

    if (h >= HORAS_MAX_VIAJE && m == 59 && s == 59)
        viajeLleno = TRUE;
    if (!viajeLleno)
        avanzarTiempoViaje();
    I_ISPC = BIT_TICK;
}

// Drops figures taken but not drawn yet (from before a set-up or standby).
extern "C" void olvidarCifras(void)
{
    cifrasNuevas = FALSE;
}

// Draws AVG, DST and SPD as the last tick took them, once per tick, and
// only while riding (a handler may enter standby at any time).
extern "C" void mostrarCifras(void)
{
    if (standby || !cifrasNuevas)
        return;
    const uint32 irq = sys_irq_save();
    const CifrasViaje c = cifras;
    cifrasNuevas = FALSE;
    sys_irq_restore(irq);

    if (c.conMedia)
        dibujarFigura(Y_AVG, c.media, TRUE);
    else
        lcd_puts_x2(X_CIFRA1, Y_AVG, BLACK, "--.-");
    dibujarDistancia(c.distancia);
    dibujarFigura(Y_SPD, c.velocidad, FALSE);
}
