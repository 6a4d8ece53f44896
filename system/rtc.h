// The guest's clock and calendar: the PSP tick (microseconds since
// 0001-01-01 00:00:00 of the proleptic Gregorian calendar), the guest wall
// clock (the host's time when first asked, carried on by the emulated
// clock), conversions between ticks and broken-down dates, and the sceRtc
// functions built on them.
#pragma once

#include <cstdint>
#include <optional>

#include "core/allegrex_context.h"
#include "core/guest_memory.h"

namespace ambrel {
class Runtime;
}

namespace kelvane {

class HleRegistrar;

namespace rtc {

inline constexpr uint64_t kTicksPerSecond = 1000000;
inline constexpr uint64_t kTicksPerDay = 86400 * kTicksPerSecond;
// 1970-01-01 00:00:00.
inline constexpr uint64_t kUnixEpochTick = 62135596800000000;
// The Gregorian calendar repeats every 400 years, 146097 days.
inline constexpr uint64_t kDaysPer400Years = 146097;
inline constexpr uint64_t kTicksPer400Years = kDaysPer400Years * kTicksPerDay;

struct DateTime {
    int32_t year = 0;
    int32_t month = 0;  // 1 to 12
    int32_t day = 0;    // 1 to 31
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
    int32_t microsecond = 0;

    bool operator==(const DateTime&) const = default;
};

bool is_leap_year(int year);
// 0 for a month outside 1 to 12.
int days_in_month(int year, int month);
// Days since 0001-01-01; earlier dates count below zero. Months past the
// twelfth add no further days; the day is taken as it comes.
long long days_from_civil(int year, int month, int day);
// 0 Sunday to 6 Saturday, for every year.
int day_of_week(int year, int month, int day);
// Nothing unless the record is a real moment of the years 1 to 9999.
std::optional<uint64_t> to_tick(const DateTime& date);
DateTime from_tick(uint64_t tick);

// The host's UTC time in microseconds since the Unix epoch, read on the
// first call and kept for the process.
uint64_t wall_base_us();
// The guest's time in microseconds since the Unix epoch: the wall base plus
// the kernel's virtual clock.
uint64_t current_time_us();
uint64_t current_tick();

}  // namespace rtc

inline constexpr uint32_t kDateRecordSize = 16;

// The guest's 16-byte date-time record; reading needs the whole record in
// guest memory.
std::optional<rtc::DateTime> read_date(const ambrel::GuestMemory& memory, uint32_t address);
// False, writing nothing, when the record does not lie in guest memory.
bool write_date(ambrel::GuestMemory& memory, uint32_t address, const rtc::DateTime& date);
// A 64-bit little-endian tick, low word first.
std::optional<uint64_t> load_tick(const ambrel::GuestMemory& memory, uint32_t address);

// The first time a name is passed, prints "[rtc] <name> (UNVERIFIED: no game
// traced yet)" on the standard error stream.
void rtc_unverified(const char* name);

// The sceRtc functions that read the current time; the system services bind
// them beside their own.
void rtc_get_current_tick(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx);
void rtc_get_current_clock_local_time(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx);
void rtc_get_accumulative_time(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx);

// Every other sceRtc function: ticks, the calendar and tick arithmetic.
void register_rtc_calendar(HleRegistrar& registrar);

}  // namespace kelvane
