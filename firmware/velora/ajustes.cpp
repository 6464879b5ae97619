// Set-up screens: the date and time and the wheel size, entered with key 0
// (step the value) and key 1 (confirm, next). Each screen redraws its
// values in a loop while its keypad handler changes them.
#include "velora.h"

#include "keypad.h"
#include "lcd.h"
#include "rtc.h"
#include "s3c44b0x.h"
#include "s3cev40.h"

namespace {

constexpr uint32 TECLA_PASO = 0;       // key 0: next value
constexpr uint32 TECLA_SIGUIENTE = 1;  // key 1: confirm

// One field of the date and time screen: where it lives in rtc_time_act,
// its start value, last value and the value after the last, where it is
// drawn and the separator drawn after it (0: none).
struct CampoFecha {
    uint8 rtc_time_t::*campo;
    uint8 inicio;
    uint8 ultimo;
    uint8 siguiente;
    uint16 x;
    uint16 y;
    char separador;
};

constexpr uint8 NUM_CAMPOS = 6;          // estado 0..5 edits a field, 6 ends
constexpr CampoFecha CAMPOS[NUM_CAMPOS] = {
    {&rtc_time_t::mday, 1, 31, 1, 96, 80, '/'},
    {&rtc_time_t::mon, 1, 12, 1, 144, 80, '/'},
    {&rtc_time_t::year, 15, 99, 0, 192, 80, 0},
    {&rtc_time_t::hour, 0, 23, 0, 96, 150, ':'},
    {&rtc_time_t::min, 0, 59, 0, 144, 150, ':'},
    {&rtc_time_t::sec, 0, 59, 0, 192, 150, 0},
};
constexpr uint16 ANCHO_NUMERO_X2 = 32;   // a two-cell number at double size

constexpr uint8 RUEDA_MIN = 14;          // wheel diameter range, inch
constexpr uint8 RUEDA_MAX = 32;

void dibujarFecha()
{
    lcd_puts_x2(64, 30, BLACK, "  Set time:");
    for (const CampoFecha &c : CAMPOS) {
        dibujarDosCifras_x2(c.x, c.y, leer(rtc_time_act.*c.campo));
        if (c.separador != 0)
            lcd_putchar_x2(static_cast<uint16>(c.x + ANCHO_NUMERO_X2), c.y, BLACK, c.separador);
    }
}

void pasoCampo(const CampoFecha &c)
{
    uint8 &v = rtc_time_act.*c.campo;
    v = v >= c.ultimo ? c.siguiente : static_cast<uint8>(v + 1);
}

}  // namespace

extern "C" uint32 hexToDec(uint32 tecla)
{
    return (tecla / 16) * 10 + (tecla % 16);
}

// Reports a key read that timed out or failed, whatever DEBUG holds;
// TRUE when the press is to be ignored.
extern "C" boolean lecturaFallida(uint8 scancode)
{
    if (scancode == KEYPAD_TIMEOUT) {
        uart0_puts("  - KEYPAD TIMEOUT\n");
        return TRUE;
    }
    if (scancode == KEYPAD_FAILURE) {
        uart0_puts("  - KEYPAD FAILURE\n");
        return TRUE;
    }
    return FALSE;
}

// Date and time screen: every entry starts from 01/01/15 00:00:00; ends
// after six confirmations, restarts the trip and sets the clock.
extern "C" void configurarReloj(void)
{
    estado = 0;
    for (const CampoFecha &c : CAMPOS)
        rtc_time_act.*c.campo = c.inicio;
    keypad_open(isr_keypadFecha);
    traza(" Keypad => fecha \n");

    while (estado < NUM_CAMPOS)
        dibujarFecha();

    reiniciarViaje();
    rtc_puttime(&rtc_time_act);
}

// Wheel-size screen: the diameter from 14 to 32 inches, then converted to
// the circumference in whole inches (pi as 3.14). Meanwhile revolutions
// are measured with the circumference confirmed before.
extern "C" void setWheelSize(void)
{
    lcd_clear();
    ruedaEnEdicion = TRUE;
    WSize = RUEDA_MIN;
    estado = 0;
    keypad_open(isr_keypadRueda);
    traza(" Keypad => Rueda \n");

    while (estado == 0) {
        lcd_puts(22, 80, BLACK, "Wheel size (inch)");
        lcd_putint_x2(40, 100, BLACK, WSize);
    }

    WSize = static_cast<uint8>((WSize * 314u) / 100);
    ruedaEnEdicion = FALSE;
}

extern "C" void isr_keypadFecha(void)
{
    uint16 time = 0;
    const uint8 scancode = keypad_getchartime(&time);
    if (!lecturaFallida(scancode)) {
        const uint32 tecla = hexToDec(scancode);
        const uint8 e = estado;
        if (tecla == TECLA_PASO) {
            if (e < NUM_CAMPOS)
                pasoCampo(CAMPOS[e]);
        } else if (tecla == TECLA_SIGUIENTE) {
            estado = static_cast<uint8>(e + 1);
        }
    }
    I_ISPC = BIT_KEYPAD;
}

// Key 0 steps the diameter only while the screen runs: once confirmed,
// WSize holds the circumference and a late key 0 must not replace it.
extern "C" void isr_keypadRueda(void)
{
    uint16 time = 0;
    const uint8 scancode = keypad_getchartime(&time);
    if (!lecturaFallida(scancode)) {
        const uint32 tecla = hexToDec(scancode);
        if (tecla == TECLA_PASO) {
            if (estado == 0)
                WSize = WSize > RUEDA_MAX - 1 ? RUEDA_MIN : static_cast<uint8>(WSize + 1);
        } else if (tecla == TECLA_SIGUIENTE) {
            estado = static_cast<uint8>(estado + 1);
        }
    }
    I_ISPC = BIT_KEYPAD;
}
