// Civil dates and times of the proleptic Gregorian calendar in UTC, from
// and to counts since 1970-01-01 (as Date keeps its time value).
#pragma once

#include <cstdint>

// A time value split into its civil fields (year 0 is 1 BC).
struct CivilTime {
  int64_t year;
  int month;  // 1-12
  int day;    // 1-31
  int hour;
  int minute;
  int second;
  int millisecond;
};

// Days from 1970-01-01 to the date.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day);

// The date of a day count from 1970-01-01.
void civilFromDays(int64_t days, int64_t* year, int* month, int* day);

// The fields of whole milliseconds since 1970-01-01 (negative counts go
// back in time; the time of day is never negative).
CivilTime civilFromMilliseconds(int64_t ms);
