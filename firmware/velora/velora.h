// Velora trip computer: the application's globals, its handlers and the
// drawing operations of its screens, shared by the application's sources.
#ifndef VELORA_H
#define VELORA_H

#include "common_types.h"
#include "rtc.h"
#include "uart.h"

// Wallpaper bitmaps preloaded by the boot code.
inline constexpr uint32 sby = 0x0c210000;       // standby entry, 300 ms
inline constexpr uint32 sbyneg = 0x0c220000;    // its negative, 1000 ms
inline constexpr uint32 foto = 0x0c230000;      // start-up, 1 s
inline constexpr uint32 fotopeq = 0x0c240000;   // background of the riding display

// A key held longer than this (ms) changes the mode or asks for set-up.
inline constexpr uint16 PULSACION_LARGA_MS = 3000;

// Lines of the three ride figures on the riding display.
inline constexpr uint16 Y_AVG = 30;
inline constexpr uint16 Y_SPD = 105;
inline constexpr uint16 Y_DST = 182;

// Trip time: whole hours (not wrapped at 24), minutes, seconds; the first
// two bytes are laid out as in rtc_time_t.
typedef struct {
    uint8 sec;
    uint8 min;
    uint16 hour;
} tiempo_viaje_t;

// A trip counts up to 999:59:59 of trip time and up to 9999.9 km (the
// riding display's widest figures). Once it reaches either, the trip time,
// the distance and so the average stay as they are until a new trip; SPD
// goes on showing the speed.
inline constexpr uint16 HORAS_MAX_VIAJE = 999;
inline constexpr uint64 DST_MAX_MM = 9999999999ull;

extern "C" {

// ---- Globals (C names: the board's tests read them by symbol) ----------------
extern volatile boolean wheelTick;   // a revolution since the main loop last looked
extern volatile boolean standby;     // standby mode active (as the handlers last asked)
extern volatile uint8 cambiosModo;   // mode changes the handlers asked for, counted
extern volatile boolean config;      // set-up requested
extern volatile boolean DEBUG;       // trace on UART0
extern rtc_time_t rtc_time_act;      // date and time being entered
extern tiempo_viaje_t rtc_time_trans;   // trip time
extern volatile uint64 dst;          // trip distance, mm
extern volatile boolean viajeLleno;  // the trip reached a bound: time and distance stay
extern volatile uint16 velocidad;    // speed of the last timed revolution, 0.1 km/h
extern volatile uint8 WSize;         // wheel diameter (inch) while entered, then circumference
extern volatile uint8 estado;        // progress of the current set-up screen
extern volatile boolean ruedaEnEdicion;   // the wheel screen edits WSize (a diameter)

// ---- Operating modes -------------------------------------------------------------
int main(void);
void isr_keypadStandDown(void) __attribute__((interrupt("IRQ")));
void isr_keypadStandUp(void) __attribute__((interrupt("IRQ")));

// ---- Trip measurement -------------------------------------------------------------
void wheelTickHandler(void) __attribute__((interrupt("IRQ")));
void isr_tick(void) __attribute__((interrupt("IRQ")));
void reiniciarViaje(void);
void empezarViaje(void);
void mostrarCifras(void);
void dibujarFigura(uint16 y, uint32 v, boolean rellenoCaracter);
void dibujarDistancia(uint64 mm);

// ---- Set-up screens ---------------------------------------------------------------
void configurarReloj(void);
void setWheelSize(void);
void isr_keypadFecha(void) __attribute__((interrupt("IRQ")));
void isr_keypadRueda(void) __attribute__((interrupt("IRQ")));
uint32 hexToDec(uint32 tecla);
boolean lecturaFallida(uint8 scancode);

// ---- Dashboard screens ------------------------------------------------------------
void dibujarCuadros(void);
void reloj(rtc_time_t rtc_time);
void relojSBy(void);
void dibujarDosCifras_x2(uint16 x, uint16 y, uint8 v);
void dibujarDosCifras(uint16 x, uint16 y, uint8 v);
void dibujarHorasViaje(uint16 horas);

}

// Reads a value that a handler may change, afresh from memory.
template <class T>
inline T leer(const T &v)
{
    return *static_cast<const volatile T *>(&v);
}

// Trace texts on UART0, only while DEBUG is set.
inline void traza(const char *texto)
{
    if (DEBUG)
        uart0_puts(texto);
}

inline void trazaValor(const char *antes, int32 valor, const char *despues)
{
    if (DEBUG) {
        uart0_puts(antes);
        uart0_putint(valor);
        uart0_puts(despues);
    }
}

#endif
