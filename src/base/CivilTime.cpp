/*
 * Converts between dates and day counts with integer arithmetic alone. civilFromMilliseconds
 * splits off whole days for civilFromDays and divides what is left into the time of day;
 * daysFromCivil goes the other way.
 */
#include "base/CivilTime.h"

// The algorithms count in eras of 400 years (146,097 days), each starting
// on 1 March so that the leap day ends the year.

int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: year -1 gives era
  // -1, year 399 of it.
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t yearOfEra = year - era * 400;
  // Months count from March as 0; April, 1, gives 155 / 5 = 31 days before it.
  int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t dayOfEra =
      yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

void civilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t dayOfEra = days - era * 146097;
  // Removing the leap days first keeps the result within 0-399: day 146096 gives 145999 / 365 =
  // 399.
  int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear =
      dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t mp = (5 * dayOfYear + 2) / 153;
  *day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

CivilTime civilFromMilliseconds(int64_t ms) {
  // Rounds down: -1 ms is day -1 with 86399999 left, 23:59:59.999.
  int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  int64_t rest = ms - days * 86400000;
  CivilTime civil;
  civilFromDays(days, &civil.year, &civil.month, &civil.day);
  civil.hour = static_cast<int>(rest / 3600000);
  civil.minute = static_cast<int>(rest / 60000 % 60);
  civil.second = static_cast<int>(rest / 1000 % 60);
  civil.millisecond = static_cast<int>(rest % 1000);
  return civil;
}
