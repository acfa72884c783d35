// Sysfs GPIO lines, driven through the shell.
#pragma once

constexpr int GPIO_EINVAL = -22;  // negated EINVAL: a direction or value out of range

// Exports the line unless its directory exists; returns 0.
int gpio_export(int line);

// Unexports the line if its directory exists; returns 0.
int gpio_unexport(int line);

// Sets the direction ("in", "out", or "high"/"low": an output at that level);
// returns 0, or GPIO_EINVAL for another text.
int gpio_set_direction(int line, const char* direction);

// Drives an output line to value (0 or 1); returns 0, or GPIO_EINVAL otherwise.
int gpio_set_value(int line, int value);

// Exports the line, makes it an output at value without passing through the
// other level, then writes value; returns gpio_set_value's result.
int gpio_out(int line, int value);

// Returns once us microseconds have passed with the lines as they are,
// however often a signal cuts the sleep short.
void gpio_hold_us(long us);
