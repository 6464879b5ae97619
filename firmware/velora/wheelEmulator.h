// Wheel emulator: timer 4 raises one interrupt per emulated wheel revolution
// at one of 100 rates; the left and right push buttons step the rate down
// and up (debounced on timer 5, auto-repeat while held).
#ifndef WHEELEMULATOR_H
#define WHEELEMULATOR_H

#include "common_types.h"
#include "s3c44b0x.h"

// Interrupt bit of the emulated revolutions; the revolution handler clears
// it in I_ISPC as its last step.
inline constexpr uint32 BIT_WHEELEMULATOR = BIT_TIMER4;

// Number of speed indices; index 0 means no revolutions.
inline constexpr uint8 WHEEL_SPEED_STEPS = 100;

extern "C" {

// Makes isr the timer-4 handler and starts the revolutions at the given
// speed index (0 to 99). Called once.
void startWheelEmulator(void (*isr)(void), uint8 initialSpeedIndex);

// Speed of the current index for a wheel of WSize inches (low 16 bits).
uint16 speed(uint8 WSize);

}

#endif
