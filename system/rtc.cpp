/*
 * Converts between calendar dates and ticks, supplies the guest's clock, and moves dates and ticks
 * in and out of guest memory. to_tick checks a date and builds on days_from_civil, while from_tick
 * goes back by removing whole 400-year cycles and then walking years and months. The clock adds
 * the kernel's virtual time to a host time read once. read_date checks only that the record is in
 * memory; whether the date exists is for to_tick to decide.
 */
#include "system/rtc.h"

#include <array>
#include <string>

#include "kernel/kernel.h"
#include "kernel/log.h"
#include "platform/clock.h"

namespace kelvane {

namespace rtc {

namespace {

// February has its common-year length; days_in_month adds the leap day.
constexpr std::array<int, 12> kDaysPerMonth = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr uint64_t kMicrosecondsPerHour = 3600 * kTicksPerSecond;
constexpr uint64_t kMicrosecondsPerMinute = 60 * kTicksPerSecond;

// Rounds towards minus infinity, so that dates before year 1 count whole
// leap days the same way as those after it.
constexpr long long floor_div(long long value, long long divisor) {
    // C++ division drops the fraction towards zero, so -1 / 4 is 0 and has to be lowered to -1.
    // The divisor must be positive.
    const long long quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

}  // namespace

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    if (month < 1 || month > 12) {
        return 0;
    }
    const int leap_day = month == 2 && is_leap_year(year) ? 1 : 0;
    return kDaysPerMonth[static_cast<size_t>(month - 1)] + leap_day;
}

long long days_from_civil(int year, int month, int day) {
    const long long before = static_cast<long long>(year) - 1;
    // Whole years first, with their leap days, then the months and days of the current year. For
    // 1970-01-01, 1969 * 365 + 492 - 19 + 4 = 719162 days, which times kTicksPerDay is
    // kUnixEpochTick.
    long long days = before * 365 + floor_div(before, 4) - floor_div(before, 100) +
                     floor_div(before, 400);
    for (int m = 1; m < month && m <= 12; ++m) {
        days += days_in_month(year, m);
    }
    return days + static_cast<long long>(day) - 1;
}

int day_of_week(int year, int month, int day) {
    // Day 0, 0001-01-01, is a Monday, hence the 1 added. Earlier days can leave a negative
    // remainder: day -2 gives -1, which becomes 6, Saturday.
    const long long weekday = (days_from_civil(year, month, day) + 1) % 7;
    return static_cast<int>(weekday < 0 ? weekday + 7 : weekday);
}

std::optional<uint64_t> to_tick(const DateTime& d) {
    // These checks come before the unsigned casts below, so the day count cannot be negative and
    // the product stays within 64 bits. 1900-02-29 is refused, 2000-02-29 accepted.
    if (d.year < 1 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1 ||
        d.day > days_in_month(d.year, d.month) || d.hour < 0 || d.hour > 23 || d.minute < 0 ||
        d.minute > 59 || d.second < 0 || d.second > 59 || d.microsecond < 0 ||
        d.microsecond >= static_cast<int32_t>(kTicksPerSecond)) {
        return std::nullopt;
    }
    const auto days = static_cast<uint64_t>(days_from_civil(d.year, d.month, d.day));
    const auto seconds = static_cast<uint64_t>(d.hour * 3600 + d.minute * 60 + d.second);
    return days * kTicksPerDay + seconds * kTicksPerSecond + static_cast<uint64_t>(d.microsecond);
}

DateTime from_tick(uint64_t tick) {
    DateTime date;
    // Skipping whole cycles keeps the year loop under 400 steps however large the tick. For
    // kUnixEpochTick, 719162 days are 4 cycles and 134774 days, so the walk starts at 1601 and
    // reaches 1970 with 0 days left.
    const uint64_t cycles = tick / kTicksPer400Years;
    int year = static_cast<int>(cycles * 400 + 1);
    uint64_t day = (tick / kTicksPerDay) % kDaysPer400Years;
    for (;;) {
        const uint64_t length = is_leap_year(year) ? 366 : 365;
        if (day < length) {
            break;
        }
        day -= length;
        ++year;
    }
    int month = 1;
    while (day >= static_cast<uint64_t>(days_in_month(year, month))) {
        day -= static_cast<uint64_t>(days_in_month(year, month));
        ++month;
    }
    const uint64_t time = tick % kTicksPerDay;
    date.year = year;
    date.month = month;
    date.day = static_cast<int32_t>(day + 1);
    date.hour = static_cast<int32_t>(time / kMicrosecondsPerHour);
    date.minute = static_cast<int32_t>(time % kMicrosecondsPerHour / kMicrosecondsPerMinute);
    date.second = static_cast<int32_t>(time % kMicrosecondsPerMinute / kTicksPerSecond);
    date.microsecond = static_cast<int32_t>(time % kTicksPerSecond);
    return date;
}

uint64_t wall_base_us() {
    // Being fixed after the first call, it keeps later changes to the host's clock from moving the
    // guest's time.
    static const uint64_t base = static_cast<uint64_t>(platform::system_time_us());
    return base;
}

uint64_t current_time_us() { return wall_base_us() + kernel().clock_us; }

uint64_t current_tick() { return current_time_us() + kUnixEpochTick; }

}  // namespace rtc

std::optional<rtc::DateTime> read_date(const ambrel::GuestMemory& memory, uint32_t address) {
    if (!memory.contains(address, kDateRecordSize)) {
        return std::nullopt;
    }
    rtc::DateTime date;
    date.year = memory.load16(address);
    date.month = memory.load16(address + 2);
    date.day = memory.load16(address + 4);
    date.hour = memory.load16(address + 6);
    date.minute = memory.load16(address + 8);
    date.second = memory.load16(address + 10);
    // The record's word is unsigned; a value past 2^31 is as invalid as any
    // other microsecond count of a second or more.
    const uint32_t microsecond = memory.load32(address + 12);
    date.microsecond = microsecond > 0x7FFFFFFF ? -1 : static_cast<int32_t>(microsecond);
    return date;
}

bool write_date(ambrel::GuestMemory& memory, uint32_t address, const rtc::DateTime& date) {
    if (!memory.contains(address, kDateRecordSize)) {
        return false;
    }
    // The casts narrow each field to its width in the record; any date that to_tick accepts fits.
    memory.store16(address, static_cast<uint16_t>(date.year));
    memory.store16(address + 2, static_cast<uint16_t>(date.month));
    memory.store16(address + 4, static_cast<uint16_t>(date.day));
    memory.store16(address + 6, static_cast<uint16_t>(date.hour));
    memory.store16(address + 8, static_cast<uint16_t>(date.minute));
    memory.store16(address + 10, static_cast<uint16_t>(date.second));
    memory.store32(address + 12, static_cast<uint32_t>(date.microsecond));
    return true;
}

std::optional<uint64_t> load_tick(const ambrel::GuestMemory& memory, uint32_t address) {
    if (!memory.contains(address, 8)) {
        return std::nullopt;
    }
    // The high word is widened before the shift, since a 32-bit value cannot be shifted by 32.
    return uint64_t{memory.load32(address + 4)} << 32 | memory.load32(address);
}

void rtc_unverified(const char* name) {
    // The name is part of the key, so each function gets its own single notice.
    log_once(std::string("rtc-unverified:") + name,
             std::string("[rtc] ") + name + " (UNVERIFIED: no game traced yet)");
}

}  // namespace kelvane
