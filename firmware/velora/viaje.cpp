// Trip measurement: the wheel-revolution handler times each revolution on
// the timer-2 lap timer and adds one circumference to the distance; the
// one-second clock tick advances the trip time and computes the figures
// AVG, SPD and DST, which the main loop draws.
#include "velora.h"

#include "lcd.h"
#include "rtc.h"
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

// The lap timer holds at 65535 counts (6.5535 s), the slowest revolution
// the computer can time: no revolution for that long means the wheel
// stands, and SPD shows 0 until the next one.
constexpr uint16 VUELTA_MAX = 0xffff;
// Counts of 0.1 ms in a second; mm x 360 / counts gives tenths of km/h.
constexpr uint32 CUENTAS_POR_SEGUNDO = 10000;
constexpr uint64 FACTOR_MEDIA = 360;
constexpr uint8 TICKS_UN_SEGUNDO = 127;   // rtc tick count: one tick a second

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

// The circumference the revolutions are measured with: WSize as last
// confirmed. While the wheel screen edits WSize (a diameter then), the
// revolutions keep the one before.
constinit uint8 circunferenciaMedida = 0;

// Where the trip's time base starts, in counts before its start: the time
// since the revolution before the start (0 when the wheel stood). The
// trip's first revolution counts whole, so its time counts whole too.
constinit uint32 vueltaAntesDelViaje = 0;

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

// The trip starts when its clock starts: distance and trip time from 0 at
// the moment the tick is opened, the first tick one second later. Nothing
// runs in between, so no revolution falls between the two starts.
extern "C" void empezarViaje(void)
{
    const uint32 irq = sys_irq_save();
    const uint16 desdeVuelta = timer2_elapsed();
    vueltaAntesDelViaje = desdeVuelta == VUELTA_MAX ? 0 : desdeVuelta;
    reiniciarViaje();
    cifrasNuevas = FALSE;
    rtc_open(isr_tick, TICKS_UN_SEGUNDO);
    sys_irq_restore(irq);
}

// One wheel revolution. The lap timer gives the time since the revolution
// before, first thing and in standby too, so that every revolution is
// timed edge to edge and the first one after standby from the last one in
// it. Outside standby the speed follows from it and one circumference is
// added to the distance, with the circumference last confirmed. A duration
// of 0 (two revolutions within 0.1 ms) gives no speed and keeps the last
// one; a speed beyond 16 bits is held at 6553.5 km/h.
extern "C" void wheelTickHandler(void)
{
    const uint16 time = timer2_lap();
    if (!standby) {
        trazaValor(" tiempo de ciclo = ", time, " ms\n");
        if (!ruedaEnEdicion)
            circunferenciaMedida = WSize;
        const uint8 circunferencia = circunferenciaMedida;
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

namespace {

// The figures of this second, computed here only, from what the
// revolutions measured: SPD the speed of the last revolution, 0 once the
// wheel stands; DST the distance; AVG the distance over the time of the
// same interval, from the start of the trip's time base to the last
// revolution (to now once the wheel stands). The trip time counts the
// seconds from the start: this tick ends second k of the trip. After the
// first 30 ticks AVG is shown; a full trip keeps the last one.
void tomarCifras(boolean conMedia, boolean lleno)
{
    const uint16 desdeVuelta = timer2_elapsed();
    const boolean parado = desdeVuelta == VUELTA_MAX;
    const uint64 distancia = dst;
    if (!conMedia) {
        cifras.media = 0;
    } else if (!lleno) {
        const uint32 segundos = rtc_time_trans.hour * 3600u + rtc_time_trans.min * 60u + rtc_time_trans.sec;
        const int64 intervalo = static_cast<int64>(segundos) * CUENTAS_POR_SEGUNDO + vueltaAntesDelViaje -
                                (parado ? 0 : desdeVuelta);
        cifras.media = distancia == 0 || intervalo <= 0
                           ? 0
                           : static_cast<uint32>((distancia * FACTOR_MEDIA) / static_cast<uint64>(intervalo));
    }
    trazaValor(" velMed = ", static_cast<int32>(cifras.media), " \n");
    cifras.conMedia = conMedia;
    cifras.distancia = distancia;
    cifras.velocidad = parado ? 0 : velocidad;
    cifrasNuevas = TRUE;
}

}  // namespace

// One second of trip time: the trip time advances (a full trip's stays),
// then the figures of the second are taken.
extern "C" void isr_tick(void)
{
    const uint16 h = rtc_time_trans.hour;
    const uint8 m = rtc_time_trans.min;
    const uint8 s = rtc_time_trans.sec;
    const boolean conMedia = !(m == 0 && h == 0 && s < SEGUNDOS_SIN_MEDIA);
    if (h >= HORAS_MAX_VIAJE && m == 59 && s == 59)
        viajeLleno = TRUE;
    const boolean lleno = viajeLleno;
    if (!lleno)
        avanzarTiempoViaje();
    tomarCifras(conMedia, lleno);
    I_ISPC = BIT_TICK;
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
