// The calendar and ticks of the guest clock, the guest wall clock, and the
// sceRtc functions on records and ticks in guest memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/clock.h"
#include "system/guest_access.h"
#include "system/rtc.h"
#include "system_fixture.h"

namespace system_test {
namespace {

using kelvane::rtc::DateTime;

TEST(RtcCalendar, LeapYearsAndMonthLengths) {
    struct Case {
        int year;
        bool leap;
    };
    // Century years need a multiple of 400: 2000 and 2400 are leap years, 1900 and 2100 are not.
    // The rule runs on below year 1, where 0 and -4 are leap years and -100 is not.
    const Case years[] = {{2000, true}, {2400, true}, {1900, false}, {2100, false}, {2024, true},
                          {2023, false}, {1, false},  {4, true},     {0, true},     {-4, true},
                          {-100, false}};
    for (const Case& c : years) {
        EXPECT_EQ(kelvane::rtc::is_leap_year(c.year), c.leap) << c.year;
    }
    struct Month {
        int year;
        int month;
        int days;
    };
    // A month outside 1 to 12 has 0 days, so a caller can pass a month it has not checked.
    const Month months[] = {{2000, 2, 29}, {1900, 2, 28}, {2023, 1, 31}, {2023, 4, 30},
                            {2023, 12, 31}, {2023, 0, 0}, {2023, 13, 0}, {2023, -1, 0}};
    for (const Month& c : months) {
        EXPECT_EQ(kelvane::rtc::days_in_month(c.year, c.month), c.days) << c.year << "-" << c.month;
    }
}

// Years of 0 and below count whole leap days too, so their weekdays stay
// in 0 to 6 and run on without a gap into year 1.
TEST(RtcCalendar, WeekdaysOfEveryYear) {
    // Weekdays count from 0 for Sunday. A weekday of -1 stands for no exact expectation: the
    // answer only has to lie in 0 to 6.
    struct Case {
        int year, month, day;
        int weekday;
    };
    // The last day of year 0 is a Sunday and the first of year 1 a Monday, so the count passes the
    // start of the calendar without a jump. The year near the lowest int checks that the
    // arithmetic holds at that end.
    const Case cases[] = {
        {1, 1, 1, 1},      {1970, 1, 1, 4},  {2000, 1, 1, 6},   {2024, 2, 29, 4},
        {1900, 3, 1, 4},   {2100, 12, 31, 5}, {0, 12, 31, 0},   {0, 1, 1, 6},
        {-1, 12, 31, 5},   {-399, 1, 1, 1},   {-2147483647, 1, 1, -1},
    };
    for (const Case& c : cases) {
        const int weekday = kelvane::rtc::day_of_week(c.year, c.month, c.day);
        if (c.weekday < 0) {
            EXPECT_GE(weekday, 0) << c.year;
            EXPECT_LE(weekday, 6) << c.year;
        } else {
            EXPECT_EQ(weekday, c.weekday) << c.year << "-" << c.month << "-" << c.day;
        }
    }
    // Four hundred years hold a whole number of weeks: the cycle repeats.
    for (int year = -800; year <= 800; year += 37) {
        EXPECT_EQ(kelvane::rtc::day_of_week(year, 3, 1), kelvane::rtc::day_of_week(year + 400, 3, 1))
            << year;
    }
    // Day 0 is 1 January of year 1, so the day before it is -1. Day 719162 is the Unix epoch:
    // (719162 + 1) % 7 = 4, a Thursday, as in the table above.
    EXPECT_EQ(kelvane::rtc::days_from_civil(0, 12, 31), -1);
    EXPECT_EQ(kelvane::rtc::days_from_civil(1970, 1, 1), 719162);
}

TEST(RtcTicks, DatesAndTicksConvertBothWays) {
    struct Case {
        DateTime date;
        uint64_t tick;
    };
    // Ticks are microseconds since the start of year 1; for the Unix epoch that is 719162 days *
    // 86400 seconds * 1000000. The pairs around the ends of 2024 and of year 400 are one tick
    // apart and catch a day counted twice or left out where a leap year or a 400-year cycle
    // closes.
    const Case cases[] = {
        {{1, 1, 1, 0, 0, 0, 0}, 0},
        {{1970, 1, 1, 0, 0, 0, 0}, 62135596800000000},
        {{2000, 2, 29, 12, 34, 56, 789012}, 63087424496789012},
        {{2024, 12, 31, 23, 59, 59, 999999}, 63871286399999999},
        {{2025, 1, 1, 0, 0, 0, 0}, 63871286400000000},
        {{400, 12, 31, 23, 59, 59, 999999}, 12622780799999999},
        {{401, 1, 1, 0, 0, 0, 0}, 12622780800000000},
        {{9999, 12, 31, 23, 59, 59, 999999}, 315537897599999999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tick);
        EXPECT_EQ(kelvane::rtc::to_tick(c.date), c.tick);
        EXPECT_EQ(kelvane::rtc::from_tick(c.tick), c.date);
    }
    // Every moment of the years 1 to 9999 survives the trip.
    const uint64_t last = 315537897599999999;
    // A step of last / 997 is a little over ten years and no whole number of days, so the samples
    // fall on different dates and times of day.
    for (uint64_t tick = 0; tick <= last; tick += last / 997) {
        EXPECT_EQ(kelvane::rtc::to_tick(kelvane::rtc::from_tick(tick)), tick);
    }
    // Past year 9999 no record converts back, but every tick still names a date.
    EXPECT_EQ(kelvane::rtc::from_tick(UINT64_MAX), (DateTime{584555, 1, 19, 8, 1, 49, 551615}));
}

TEST(RtcTicks, RefusesRecordsThatNameNoMoment) {
    // Each record breaks one field, just past its limit: years 0 and 10000, months 0 and 13, days
    // that the month lacks, hour 24, minute and second 60, microsecond 1000000 and a negative
    // hour. There is no leap second.
    const DateTime cases[] = {
        {0, 1, 1, 0, 0, 0, 0},     {10000, 1, 1, 0, 0, 0, 0},  {2023, 13, 1, 0, 0, 0, 0},
        {2023, 0, 1, 0, 0, 0, 0},  {2023, 2, 30, 0, 0, 0, 0},  {2023, 2, 29, 0, 0, 0, 0},
        {2023, 1, 0, 0, 0, 0, 0},  {2023, 1, 1, 24, 0, 0, 0},  {2023, 1, 1, 0, 60, 0, 0},
        {2023, 1, 1, 0, 0, 60, 0}, {2023, 1, 1, 0, 0, 0, 1000000}, {2023, 1, 1, -1, 0, 0, 0},
    };
    // The refusal is an empty optional, since every 64-bit number, 0 included, is a tick of some
    // date.
    for (const DateTime& date : cases) {
        EXPECT_FALSE(kelvane::rtc::to_tick(date).has_value())
            << date.year << "-" << date.month << "-" << date.day << " " << date.hour << ":"
            << date.minute << ":" << date.second << "." << date.microsecond;
    }
}

class RtcWallClock : public SystemTest {};

// The guest's time is the host's time at the first look, carried on by the
// virtual clock alone.
TEST_F(RtcWallClock, MovesWithTheVirtualClockOnly) {
    // The base must be read before the host clock. If this is the first look, the base is taken
    // right here, and a host time read earlier could be smaller than it.
    const uint64_t base = kelvane::rtc::wall_base_us();
    const auto host = static_cast<uint64_t>(platform::system_time_us());
    EXPECT_LE(base, host);
    // Allows ten minutes between the first look and this test, since other tests of the process
    // may have run in between.
    EXPECT_LT(host - base, uint64_t{600} * 1000000) << "the base is the host time of this process";

    k().clock_us = 0;
    EXPECT_EQ(kelvane::rtc::current_tick(), base + kelvane::rtc::kUnixEpochTick);
    // Two reads with the virtual clock at rest must be equal, however much host time passes
    // between them.
    EXPECT_EQ(kelvane::rtc::current_tick(), kelvane::rtc::current_tick());
    // Moves the clock by hand to 2.5 seconds; every expected value down to the end of the test is
    // built from this number.
    k().clock_us = 2500000;
    EXPECT_EQ(kelvane::rtc::current_time_us(), base + 2500000);

    start_loader();
    call("sceRtc", "sceRtcGetCurrentTick", {kScratch});
    // A tick in guest memory is two words, the low one first. The high word is widened before the
    // shift, which would otherwise lose it.
    EXPECT_EQ(r().memory.load32(kScratch) | uint64_t{r().memory.load32(kScratch + 4)} << 32,
              base + 2500000 + kelvane::rtc::kUnixEpochTick);
    // Every read in the same instant gives the same time.
    EXPECT_EQ(call("UtilsForUser", "sceKernelLibcTime", {kScratch + 8}),
              static_cast<uint32_t>((base + 2500000) / 1000000));
    // The seconds are returned and stored as well; with a pointer of 0 they are only returned.
    EXPECT_EQ(r().memory.load32(kScratch + 8), static_cast<uint32_t>((base + 2500000) / 1000000));
    EXPECT_EQ(call("UtilsForUser", "sceKernelLibcTime", {0}), static_cast<uint32_t>((base + 2500000) / 1000000));
    // Whole seconds go to the first word and the remaining microseconds to the second. The second
    // record is filled with 0, and both pointers may be null.
    EXPECT_EQ(call("UtilsForUser", "sceKernelLibcGettimeofday", {kScratch + 16, kScratch + 24}), 0u);
    EXPECT_EQ(r().memory.load32(kScratch + 16), static_cast<uint32_t>((base + 2500000) / 1000000));
    EXPECT_EQ(r().memory.load32(kScratch + 20), (base + 2500000) % 1000000);
    EXPECT_EQ(r().memory.load32(kScratch + 24), 0u);
    EXPECT_EQ(call("UtilsForUser", "sceKernelLibcGettimeofday", {0, 0}), 0u);
    // Counts from the start of the virtual clock, without the wall base.
    EXPECT_EQ(call("UtilsForUser", "sceKernelLibcClock", {}), 2500000u);
    call("sceRtc", "sceRtcGetAccumulativeTime", {});
    // The 64-bit answer comes back in two registers, $v0 with the low half and $v1 with the high
    // half; 2500000 fits in the low one.
    EXPECT_EQ(ctx().gpr[kV0], 2500000u);
    EXPECT_EQ(ctx().gpr[kV1], 0u);

    // UTC shifted by the caller's offset, in minutes.
    call("sceRtc", "sceRtcGetCurrentClock", {kScratch, static_cast<uint32_t>(-90)});
    const std::optional<DateTime> shifted = kelvane::read_date(r().memory, kScratch);
    ASSERT_TRUE(shifted.has_value());
    EXPECT_EQ(*shifted, kelvane::rtc::from_tick(base + 2500000 + kelvane::rtc::kUnixEpochTick -
                                                90ull * 60000000));
    // The host's time zone is not known to the test, so it checks only that the record is valid
    // and that the microseconds, which a zone offset does not touch, are unchanged.
    call("sceRtc", "sceRtcGetCurrentClockLocalTime", {kScratch});
    const std::optional<DateTime> local = kelvane::read_date(r().memory, kScratch);
    ASSERT_TRUE(local.has_value());
    EXPECT_TRUE(kelvane::rtc::to_tick(*local).has_value());
    EXPECT_EQ(local->microsecond, static_cast<int32_t>((base + 2500000) % 1000000));

    // The time is stored through any pointer but 0, like the game's own
    // stores: one outside guest memory ends the run.
    EXPECT_THROW(call("UtilsForUser", "sceKernelLibcTime", {kUnmapped}), ambrel::Error);
}

// Works on records and ticks that the test itself puts in guest memory: put_date and put_tick lay
// them down, and tick_at reads back what a function stored.
class RtcFunctions : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        start_loader();
    }

    // A failed ASSERT here leaves only this helper, and the test goes on with the old record,
    // marked as failed.
    void put_date(uint32_t address, const DateTime& date) {
        ASSERT_TRUE(kelvane::write_date(r().memory, address, date));
    }

    void put_tick(uint32_t address, uint64_t tick) { kelvane::store64(r().memory, address, tick); }

    // The address must lie in guest memory: the optional is dereferenced without a look.
    uint64_t tick_at(uint32_t address) {
        return *kelvane::load_tick(r().memory, address);
    }
};

TEST_F(RtcFunctions, ConvertRecordsAndRefuseBadOnes) {
    // The epoch gives two different numbers: its distance from year 1 as a tick, and 0 as Unix
    // time.
    put_date(kScratch, {1970, 1, 1, 0, 0, 0, 0});
    EXPECT_EQ(call("sceRtc", "sceRtcGetTick", {kScratch, kScratch + 32}), 0u);
    EXPECT_EQ(tick_at(kScratch + 32), kelvane::rtc::kUnixEpochTick);
    EXPECT_EQ(call("sceRtc", "sceRtcGetTime64_t", {kScratch, kScratch + 40}), 0u);
    EXPECT_EQ(tick_at(kScratch + 40), 0u);
    EXPECT_EQ(call("sceRtc", "sceRtcCheckValid", {kScratch}), 0u);

    // A valid date, but one second before the epoch; the Unix time conversion refuses it.
    put_date(kScratch, {1969, 12, 31, 23, 59, 59, 0});
    EXPECT_EQ(call("sceRtc", "sceRtcGetTime64_t", {kScratch, kScratch + 40}), 0xFFFFFFFFu);
    put_date(kScratch, {2023, 2, 29, 0, 0, 0, 0});
    // A marker that a failed conversion must leave in place.
    put_tick(kScratch + 32, 77);
    EXPECT_EQ(call("sceRtc", "sceRtcGetTick", {kScratch, kScratch + 32}), 0xFFFFFFFFu);
    EXPECT_EQ(tick_at(kScratch + 32), 77u) << "nothing is written for a bad record";
    EXPECT_EQ(call("sceRtc", "sceRtcCheckValid", {kScratch}), 0xFFFFFFFFu);
    // A microsecond word past 2^31 is no more valid than 1000000.
    r().memory.store32(kScratch + 12, 0x80000000);
    EXPECT_EQ(call("sceRtc", "sceRtcCheckValid", {kScratch}), 0xFFFFFFFFu);

    // A record or tick the game placed outside guest memory is refused, and
    // an output there is skipped; neither stops the run.
    EXPECT_EQ(call("sceRtc", "sceRtcCheckValid", {kUnmapped}), 0xFFFFFFFFu);
    // An unreadable record answers -1 like a bad date, while an unreadable tick answers an illegal
    // address error.
    EXPECT_EQ(call("sceRtc", "sceRtcGetTick", {0, kScratch}), 0xFFFFFFFFu);
    EXPECT_EQ(call("sceRtc", "sceRtcSetTick", {kScratch, kUnmapped}), kelvane::kErrorIllegalAddress);
    EXPECT_EQ(call("sceRtc", "sceRtcCompareTick", {kScratch, 0}), kelvane::kErrorIllegalAddress);
    // A valid date again, so the next calls differ only in where the output points.
    put_date(kScratch, {2000, 1, 1, 0, 0, 0, 0});
    EXPECT_EQ(call("sceRtc", "sceRtcGetTick", {kScratch, kUnmapped}), 0u);
    // The last word of RAM. A tick of 8 bytes starting here would fit by half, so the output must
    // be checked as a whole before its first word is stored.
    r().memory.store32(0x09FFFFFC, 0xA5A5A5A5);
    EXPECT_EQ(call("sceRtc", "sceRtcGetTick", {kScratch, 0x09FFFFFC}), 0u);
    EXPECT_EQ(r().memory.load32(0x09FFFFFC), 0xA5A5A5A5u) << "no part of a tick is written";
    // The same for a record of 16 bytes, of which only 8 would fit.
    EXPECT_EQ(call("sceRtc", "sceRtcGetCurrentClock", {0x09FFFFF8, 0}), 0u);
    EXPECT_EQ(call("sceRtc", "sceRtcGetCurrentTick", {0}), 0u);
    EXPECT_EQ(r().stop_reason(), "");

    put_tick(kScratch + 48, 63087424496789012);
    EXPECT_EQ(call("sceRtc", "sceRtcSetTick", {kScratch, kScratch + 48}), 0u);
    EXPECT_EQ(kelvane::read_date(r().memory, kScratch), (DateTime{2000, 2, 29, 12, 34, 56, 789012}));
    // The record as bytes: six little-endian 16-bit fields, from the year 0x07D0 (2000) to the
    // second, then the microseconds as one 32-bit word, 0x000C0A14 = 789012.
    EXPECT_EQ(bytes(kScratch, 16), (std::vector<uint8_t>{0xD0, 0x07, 2, 0, 29, 0, 12, 0, 34, 0, 56,
                                                         0, 0x14, 0x0A, 0x0C, 0}));
}

// The guest functions must give the same answers as the calendar code tested above, year 0 and
// month 13 included.
TEST_F(RtcFunctions, AnswerCalendarQuestions) {
    EXPECT_EQ(call("sceRtc", "sceRtcGetDayOfWeek", {1, 1, 1}), 1u);
    EXPECT_EQ(call("sceRtc", "sceRtcGetDayOfWeek", {1970, 1, 1}), 4u);
    EXPECT_EQ(call("sceRtc", "sceRtcGetDayOfWeek", {0, 1, 1}), 6u);
    EXPECT_EQ(call("sceRtc", "sceRtcGetDaysInMonth", {2000, 2}), 29u);
    EXPECT_EQ(call("sceRtc", "sceRtcGetDaysInMonth", {1900, 2}), 28u);
    EXPECT_EQ(call("sceRtc", "sceRtcGetDaysInMonth", {1900, 13}), 0u);
    EXPECT_EQ(call("sceRtc", "sceRtcIsLeapYear", {2400}), 1u);
    EXPECT_EQ(call("sceRtc", "sceRtcIsLeapYear", {2100}), 0u);
    // Ticks per second, which makes one tick a microsecond.
    EXPECT_EQ(call("sceRtc", "sceRtcGetTickResolution", {}), 1000000u);
}

TEST_F(RtcFunctions, CompareAndAddTicks) {
    // These two values tell unsigned from signed comparison: as signed numbers the first would be
    // the smaller one.
    put_tick(kScratch, 0x8000000000000000);
    put_tick(kScratch + 8, 0x7FFFFFFFFFFFFFFF);
    EXPECT_EQ(call("sceRtc", "sceRtcCompareTick", {kScratch, kScratch + 8}), 1u);
    EXPECT_EQ(call("sceRtc", "sceRtcCompareTick", {kScratch + 8, kScratch}), 0xFFFFFFFFu);
    EXPECT_EQ(call("sceRtc", "sceRtcCompareTick", {kScratch, kScratch}), 0u);

    // a2 and a3 are the registers after the two pointers. `added` holds negative amounts as their
    // 64-bit wrap, so adding it to the start subtracts.
    struct Case {
        const char* function;
        uint32_t a2, a3;
        uint64_t added;
    };
    const uint64_t start = 63087424496789012;
    // Ticks, microseconds and seconds are tested as 64-bit amounts with the high word in a3: {0,
    // 1} adds 2^32, and {0xFFFFFFFF, 0} adds 4294967295 seconds, not -1. Hours and weeks take a
    // signed 32-bit amount from a2 alone: 0xFFFFFFFF is -1 hour although a3 holds 0x1234, and
    // 0xFFFFFFFE is -2 weeks.
    const Case cases[] = {
        {"sceRtcTickAddTicks", 5, 0, 5},
        {"sceRtcTickAddTicks", 0, 1, uint64_t{1} << 32},
        {"sceRtcTickAddMicroseconds", 0xFFFFFFFF, 0xFFFFFFFF, static_cast<uint64_t>(-1)},
        {"sceRtcTickAddSeconds", 0xFFFFFFFF, 0, 4294967295ull * 1000000},
        {"sceRtcTickAddMinutes", 2, 0, 120000000},
        {"sceRtcTickAddHours", 0xFFFFFFFF, 0x1234, static_cast<uint64_t>(-3600000000ll)},
        {"sceRtcTickAddDays", 3, 0, 3 * 86400000000ull},
        {"sceRtcTickAddWeeks", 0xFFFFFFFE, 0, static_cast<uint64_t>(-2 * 604800000000ll)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        put_tick(kScratch + 16, start);
        // The first pointer is the destination and the second the source, which is written afresh
        // for every case.
        EXPECT_EQ(call("sceRtc", c.function, {kScratch + 24, kScratch + 16, c.a2, c.a3}), 0u);
        EXPECT_EQ(tick_at(kScratch + 24), start + c.added);
    }
    // Tick arithmetic wraps instead of refusing.
    put_tick(kScratch + 16, UINT64_MAX);
    // The largest tick plus 2 passes through 0 and ends at 1.
    EXPECT_EQ(call("sceRtc", "sceRtcTickAddTicks", {kScratch + 24, kScratch + 16, 2, 0}), 0u);
    EXPECT_EQ(tick_at(kScratch + 24), 1u);
}

}  // namespace
}  // namespace system_test
