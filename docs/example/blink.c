/* Example firmware for the simulated avr328 device (an ATmega328 ignition
 * unit): blinks the LED on PB5 once a second. Built with Debian's gcc-avr;
 * see README.md beside this file. */
#include <avr/io.h>
#include <util/delay.h>

int main(void) {
  DDRB |= _BV(DDB5);
  for (;;) {
    PORTB ^= _BV(PORTB5);
    _delay_ms(500);
  }
}
