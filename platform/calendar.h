// The Gregorian calendar as the real-time clock keeps it (years 2000 to 2099 on the board, any on
// the host): both ports refuse a date written to the clock that does not exist.
#pragma once

inline bool calendar_leap_year(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Days of month `m` (1..12) of year `y`.
inline int calendar_days_in_month(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && calendar_leap_year(y) ? 29 : d[(m - 1) % 12];
}
