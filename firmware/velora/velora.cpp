// Velora trip computer: start-up, the main loop and the operating modes.
// Riding mode shows the riding display with the ride figures and clocks;
// standby shows a large clock and measures nothing. Holding key 0 for more
// than 3 s switches between them; holding key 1 asks for the set-up screens.
// The handlers only set flags and count the mode changes asked for; the
// main loop draws (the ride figures too) and carries out each change.
#include "velora.h"

#include "keypad.h"
#include "lcd.h"
#include "leds.h"
#include "rtc.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"
#include "wheelEmulator.h"

extern "C" {

constinit volatile boolean wheelTick = TRUE;
constinit volatile boolean standby = TRUE;
constinit volatile uint8 cambiosModo = 0;
constinit volatile boolean config = FALSE;
constinit volatile boolean DEBUG = TRUE;
constinit rtc_time_t rtc_time_act = {};
constinit tiempo_viaje_t rtc_time_trans = {};
constinit volatile uint64 dst = 0;
constinit volatile boolean viajeLleno = FALSE;
constinit volatile uint16 velocidad = 0;
constinit volatile uint8 WSize = 0;
constinit volatile uint8 estado = 0;
constinit volatile boolean ruedaEnEdicion = FALSE;

}

namespace {

constexpr uint8 VELOCIDAD_INICIAL = 10;          // wheel emulator speed index at start
constexpr uint16 FOTO_MS = 1000;
constexpr uint16 PAUSA_INICIO_MS = 1000;
constexpr uint16 SBY_MS = 300;
constexpr uint16 SBYNEG_MS = 1000;

void mostrarImagen(uint32 direccion)
{
    lcd_putWallpaper(reinterpret_cast<const uint8 *>(direccion));
}

// The clock tick is opened last when the riding mode is set up, and the
// trip starts with it (distance and time together). A keypad handler may
// have entered standby meanwhile and closed the tick before it was opened;
// it is then closed again so it never runs in standby.
void abrirTick()
{
    empezarViaje();
    if (standby)
        rtc_close();
}

void ambosAjustes()
{
    configurarReloj();
    lcd_clear();
    setWheelSize();
    lcd_clear();
}

// Riding -> standby, after isr_keypadStandDown has closed the tick.
void entrarStandby()
{
    keypad_open(isr_keypadStandUp);
    traza(" Keypad => Up \n");
    mostrarImagen(sby);
    sw_delay_ms(SBY_MS);
    mostrarImagen(sbyneg);
    sw_delay_ms(SBYNEG_MS);
    lcd_clear();
}

// Standby -> riding, after isr_keypadStandUp has restarted the trip.
void salirStandby()
{
    keypad_open(isr_keypadStandDown);
    lcd_clear();
    dibujarCuadros();
    traza(" Keypad => Down \n");
    abrirTick();
}

// Set-up asked for in the riding mode; ends in the riding mode. The request
// is taken at the start, so one made again while this runs is kept.
void ajustesDesdeMarcha()
{
    config = FALSE;
    rtc_close();
    lcd_clear();
    ambosAjustes();
    dibujarCuadros();
    keypad_open(isr_keypadStandDown);
    traza(" Keypad => Down \n");
    abrirTick();
}

// Set-up asked for in standby; ends in standby, tick closed.
void ajustesDesdeStandby()
{
    config = FALSE;
    rtc_close();
    lcd_clear();
    ambosAjustes();
    keypad_open(isr_keypadStandUp);
    traza(" Keypad => Up \n");
}

// Each pass draws the clocks (and, riding, the figures of a new tick) of
// the mode the screen is set up for and then carries out one change the
// handlers asked for. Every mode change asked for is carried out, in
// order, one a pass: two holds of key 0 close together, the second over
// before the loop saw the first, still enter standby and leave it again.
[[noreturn]] void bucle()
{
    rtc_time_t rtc_time;
    boolean enStandby = FALSE;
    uint8 cambiosHechos = 0;
    for (;;) {
        if (!enStandby) {
            rtc_gettime(&rtc_time);
            reloj(rtc_time);
            mostrarCifras();
            if (cambiosModo != cambiosHechos) {
                entrarStandby();
                enStandby = TRUE;
                ++cambiosHechos;
            } else if (config) {
                ajustesDesdeMarcha();
            }
        } else {
            relojSBy();
            if (cambiosModo != cambiosHechos) {
                salirStandby();
                enStandby = FALSE;
                ++cambiosHechos;
            } else if (config) {
                ajustesDesdeStandby();
            }
        }
        if (wheelTick) {
            wheelTick = FALSE;
            led_toggle(LEFT_LED);
        }
    }
}

}  // namespace

extern "C" __attribute__((section(".text.main"))) int main(void)
{
    sys_init();
    uart0_init();
    lcd_init();
    leds_init();
    rtc_init();
    timers_init();

    lcd_on();
    lcd_clear();
    mostrarImagen(foto);
    sw_delay_ms(FOTO_MS);
    lcd_clear();
    sw_delay_ms(PAUSA_INICIO_MS);
    lcd_clear();

    configurarReloj();
    setWheelSize();
    lcd_clear();
    dibujarCuadros();

    empezarViaje();
    standby = FALSE;
    config = FALSE;
    // Every revolution is timed from the one before, the first from the
    // start of the emulator.
    timer2_start();
    startWheelEmulator(wheelTickHandler, VELOCIDAD_INICIAL);
    keypad_open(isr_keypadStandDown);
    traza(" Keypad => Down \n");

    bucle();
}

namespace {

// Key 0 held for a mode change: from the mode the handlers last asked for
// to the other one. Entering standby closes the clock tick at once (so it
// stops at once) and installs the standby handler; leaving it restarts the
// trip. The main loop carries out each change counted here.
void cambiarModo()
{
    if (!standby) {
        standby = TRUE;
        rtc_close();
        keypad_open(isr_keypadStandUp);
        traza(" Keypad => Up \n");
    } else {
        traza(" cuenta 3 segundos \n");
        reiniciarViaje();
        standby = FALSE;
    }
    cambiosModo = static_cast<uint8>(cambiosModo + 1);
}

// The press a keypad handler of the two modes reads: key 0 held changes
// the mode, key 1 held asks for set-up (carried out in the mode the loop
// is in). The press is read across two interrupts, its press's and its
// release's, so that the main loop runs on while the key is held (the
// panel's clocks and figures with it); its length is timed as ever.
void leerPulsacion()
{
    uint16 time = 0;
    const uint8 scancode = keypad_follow_press(&time);
    if (scancode == KEYPAD_HELD || lecturaFallida(scancode) || time <= PULSACION_LARGA_MS)
        return;
    const uint32 tecla = hexToDec(scancode);
    if (tecla == 0)
        cambiarModo();
    if (tecla == 1) {
        config = TRUE;
        traza(" Cambiamos config \n");
    }
}

}  // namespace

// Key press in the riding mode: key 0 held enters standby, key 1 held asks
// for set-up.
extern "C" void isr_keypadStandDown(void)
{
    leerPulsacion();
    I_ISPC = BIT_KEYPAD;
}

// Key press in standby: key 0 held restarts the trip and leaves standby,
// key 1 held asks for set-up (carried out in standby). The trace tells of
// the press's interrupt, not of its release's.
extern "C" void isr_keypadStandUp(void)
{
    if (!keypad_held())
        traza(" Lee interrupci\xF3n \n");
    leerPulsacion();
    I_ISPC = BIT_KEYPAD;
}
