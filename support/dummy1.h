// Stub services: logging, error-check and sleep calls that answer at once with fixed results and print
// nothing. Callers test the results, so the values are part of the contract.
#pragma once

// Trace output of the vector and matrix operations; prints nothing.
void dbgprintf(int mask, int zero, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Trace output of the compensation client; prints nothing, returns 0.
int lprintf(int mask, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Consulted by the ring buffer's put; 0 lets the put go on.
int CheckIplError(int zero);

// Called between two tests of a shared flag word; returns 0 at once without sleeping.
int SystemSleep(const char *tag, int delay, int zero);

int CheckMessage();
int CheckForAction();
