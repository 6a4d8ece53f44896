// The sceRtc functions. Records and ticks the game passes in are read only
// when they lie in guest memory; one that does not is answered with the
// kernel's illegal-address error.
#include <cstdint>
#include <string>

#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/handler_support.h"
#include "platform/clock.h"
#include "system/guest_access.h"
#include "system/rtc.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::Runtime;

constexpr const char* kRtc = "sceRtc";
constexpr const char* kTag = "[rtc] ";
// As a signed result this reads as -1. It is the failure answer of the date calls and also the
// "less than" answer of sceRtcCompareTick.
constexpr uint32_t kInvalid = 0xFFFFFFFF;

// The callers drop the returned flag and finish with 0 whatever the store reports.
bool put_tick(Runtime& runtime, uint32_t address, uint64_t tick, const char* function) {
    return store_out64(runtime.memory, address, tick, kTag, function);
}

// The room for the whole record is checked before the first field goes out, so a record that does
// not fit is never written in part. The caller is not told and still answers 0.
void put_date(Runtime& runtime, uint32_t address, const rtc::DateTime& date,
              const char* function) {
    if (output_fits(runtime.memory, address, kDateRecordSize, kTag, function)) {
        write_date(runtime.memory, address, date);
    }
}

// A record that cannot be read and a date that to_tick rejects end alike, with kInvalid and
// nothing stored through a1.
void sceRtcGetTick(Runtime& runtime, AllegrexContext& ctx) {
    rtc_unverified("sceRtcGetTick");
    const std::optional<rtc::DateTime> date = read_date(runtime.memory, ctx.gpr[kA0]);
    const std::optional<uint64_t> tick = date ? rtc::to_tick(*date) : std::nullopt;
    if (!tick) {
        kernel().finish(ctx, kInvalid);
        return;
    }
    put_tick(runtime, ctx.gpr[kA1], *tick, "sceRtcGetTick");
    kernel().finish(ctx, 0);
}

// The reverse of sceRtcGetTick: here a1 is the source tick and a0 the date to fill. The tick is
// loaded before anything is written, so a bad source leaves the date record untouched.
void sceRtcSetTick(Runtime& runtime, AllegrexContext& ctx) {
    rtc_unverified("sceRtcSetTick");
    const std::optional<uint64_t> tick = load_tick(runtime.memory, ctx.gpr[kA1]);
    if (!tick) {
        kernel().finish(ctx, kErrorIllegalAddress);
        return;
    }
    put_date(runtime, ctx.gpr[kA0], rtc::from_tick(*tick), "sceRtcSetTick");
    kernel().finish(ctx, 0);
}

void sceRtcCompareTick(Runtime& runtime, AllegrexContext& ctx) {
    rtc_unverified("sceRtcCompareTick");
    const std::optional<uint64_t> first = load_tick(runtime.memory, ctx.gpr[kA0]);
    const std::optional<uint64_t> second = load_tick(runtime.memory, ctx.gpr[kA1]);
    if (!first || !second) {
        kernel().finish(ctx, kErrorIllegalAddress);
        return;
    }
    // The ticks are compared, not subtracted, because a 64-bit difference would not fit the 32-bit
    // answer. Ticks 5 and 7 give 0xFFFFFFFF, 7 and 5 give 1, and equal ones give 0.
    kernel().finish(ctx, *first > *second ? 1u : (*first < *second ? kInvalid : 0u));
}

void sceRtcGetCurrentClock(Runtime& runtime, AllegrexContext& ctx) {
    rtc_unverified("sceRtcGetCurrentClock");
    const int64_t offset_minutes = signed_arg(ctx, kA1);
    // The offset is signed and widened before the cast, so a negative one turns into a large
    // unsigned number whose product and sum wrap round to a subtraction. An offset of -60 minutes
    // lowers the tick by 3,600,000,000.
    const uint64_t tick = rtc::current_tick() + static_cast<uint64_t>(offset_minutes) * 60000000u;
    put_date(runtime, ctx.gpr[kA0], rtc::from_tick(tick), "sceRtcGetCurrentClock");
    kernel().finish(ctx, 0);
}

void sceRtcGetDayOfWeek(Runtime&, AllegrexContext& ctx) {
    rtc_unverified("sceRtcGetDayOfWeek");
    kernel().finish(ctx, static_cast<uint32_t>(rtc::day_of_week(
                             signed_arg(ctx, kA0), signed_arg(ctx, kA1), signed_arg(ctx, kA2))));
}

void sceRtcGetDaysInMonth(Runtime&, AllegrexContext& ctx) {
    rtc_unverified("sceRtcGetDaysInMonth");
    kernel().finish(ctx, static_cast<uint32_t>(
                             rtc::days_in_month(signed_arg(ctx, kA0), signed_arg(ctx, kA1))));
}

void sceRtcIsLeapYear(Runtime&, AllegrexContext& ctx) {
    rtc_unverified("sceRtcIsLeapYear");
    kernel().finish(ctx, rtc::is_leap_year(signed_arg(ctx, kA0)) ? 1u : 0u);
}

void sceRtcCheckValid(Runtime& runtime, AllegrexContext& ctx) {
    rtc_unverified("sceRtcCheckValid");
    const std::optional<rtc::DateTime> date = read_date(runtime.memory, ctx.gpr[kA0]);
    // The tick itself is thrown away; only whether the date has one counts. An unreadable record
    // answers the same as an invalid date.
    kernel().finish(ctx, date && rtc::to_tick(*date) ? 0u : kInvalid);
}

void sceRtcGetTime64_t(Runtime& runtime, AllegrexContext& ctx) {
    const std::optional<rtc::DateTime> date = read_date(runtime.memory, ctx.gpr[kA0]);
    const std::optional<uint64_t> tick = date ? rtc::to_tick(*date) : std::nullopt;
    // Ticks are unsigned, so a date before the Unix epoch has to be turned away here; the
    // subtraction below would wrap to a huge time.
    if (!tick || *tick < rtc::kUnixEpochTick) {
        kernel().finish(ctx, kInvalid);
        return;
    }
    // The division drops the part of a second: a tick 1,999,999 past the epoch gives 1.
    store_out64(runtime.memory, ctx.gpr[kA1], (*tick - rtc::kUnixEpochTick) / rtc::kTicksPerSecond,
                kTag, "sceRtcGetTime64_t");
    kernel().finish(ctx, 0);
}

void sceRtcGetTickResolution(Runtime&, AllegrexContext& ctx) {
    rtc_unverified("sceRtcGetTickResolution");
    kernel().finish(ctx, static_cast<uint32_t>(rtc::kTicksPerSecond));
}

// One handler for the seven sceRtcTickAdd functions.
struct TickAdd {
    // Serves both as the name to register under and as the name in the log, so the two cannot
    // differ.
    const char* name;
    // Ticks in one unit of the amount.
    uint64_t multiplier;
    bool wide;  // the amount is 64-bit in a2 and a3, else signed 32-bit in a2

    void operator()(Runtime& runtime, AllegrexContext& ctx) const {
        rtc_unverified(name);
        const std::optional<uint64_t> tick = load_tick(runtime.memory, ctx.gpr[kA1]);
        if (!tick) {
            kernel().finish(ctx, kErrorIllegalAddress);
            return;
        }
        // A wide amount has its low word in a2 and its high word in a3, so a2 = 5 and a3 = 1 make
        // 0x100000005. A narrow one must be sign-extended to 64 bits before it turns unsigned, or
        // a negative count would become a large positive one.
        const uint64_t amount =
            wide ? (uint64_t{ctx.gpr[kA3]} << 32 | ctx.gpr[kA2])
                 : static_cast<uint64_t>(static_cast<int64_t>(signed_arg(ctx, kA2)));
        // All arithmetic is modulo 2^64, which makes negative amounts work: -1 day multiplies to
        // 2^64 less one day of ticks, and adding that takes one day off.
        put_tick(runtime, ctx.gpr[kA0], *tick + amount * multiplier, name);
        kernel().finish(ctx, 0);
    }
};

}  // namespace

void rtc_get_current_tick(Runtime& runtime, AllegrexContext& ctx) {
    put_tick(runtime, ctx.gpr[kA0], rtc::current_tick(), "sceRtcGetCurrentTick");
    kernel().finish(ctx, 0);
}

void rtc_get_current_clock_local_time(Runtime& runtime, AllegrexContext& ctx) {
    // The clock is read once and split, so the seconds and the microseconds belong to the same
    // moment. Two readings could fall on either side of a second's change.
    const uint64_t now_us = rtc::current_time_us();
    const uint64_t seconds = now_us / rtc::kTicksPerSecond;
    rtc::DateTime date = rtc::from_tick(rtc::kUnixEpochTick + seconds * rtc::kTicksPerSecond);
    // Without the host's zone the guest sees UTC rather than nothing.
    if (const std::optional<platform::LocalTime> local =
            platform::local_time(static_cast<int64_t>(seconds))) {
        date = {local->year, local->month, local->day, local->hour,
                local->minute, local->second, 0};
    }
    // Set last because both ways of getting the date work from whole seconds. A reading of
    // 1,700,000,000,250,000 gives the date of second 1,700,000,000 and 250,000 microseconds here.
    date.microsecond = static_cast<int32_t>(now_us % rtc::kTicksPerSecond);
    put_date(runtime, ctx.gpr[kA0], date, "sceRtcGetCurrentClockLocalTime");
    kernel().finish(ctx, 0);
}

void rtc_get_accumulative_time(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    // This is the kernel's own counter, the one sceKernelLibcClock cuts to 32 bits, and not the
    // host time the current-tick and clock calls use.
    k.finish64(ctx, k.clock_us);
}

void register_rtc_calendar(HleRegistrar& registrar) {
    registrar.add(kRtc, "sceRtcGetTick", sceRtcGetTick);
    registrar.add(kRtc, "sceRtcSetTick", sceRtcSetTick);
    registrar.add(kRtc, "sceRtcCompareTick", sceRtcCompareTick);
    registrar.add(kRtc, "sceRtcGetCurrentClock", sceRtcGetCurrentClock);
    registrar.add(kRtc, "sceRtcGetDayOfWeek", sceRtcGetDayOfWeek);
    registrar.add(kRtc, "sceRtcGetDaysInMonth", sceRtcGetDaysInMonth);
    registrar.add(kRtc, "sceRtcIsLeapYear", sceRtcIsLeapYear);
    registrar.add(kRtc, "sceRtcCheckValid", sceRtcCheckValid);
    registrar.add(kRtc, "sceRtcGetTime64_t", sceRtcGetTime64_t);
    registrar.add(kRtc, "sceRtcGetTickResolution", sceRtcGetTickResolution);
    // A tick is one microsecond, so the first two entries share the multiplier 1. The flag must
    // match how the guest passes the amount: reading a 32-bit amount as wide would take its upper
    // half from whatever a3 holds.
    const TickAdd adds[] = {
        {"sceRtcTickAddTicks", 1, true},
        {"sceRtcTickAddMicroseconds", 1, true},
        {"sceRtcTickAddSeconds", rtc::kTicksPerSecond, true},
        {"sceRtcTickAddMinutes", 60 * rtc::kTicksPerSecond, true},
        {"sceRtcTickAddHours", 3600 * rtc::kTicksPerSecond, false},
        {"sceRtcTickAddDays", rtc::kTicksPerDay, false},
        {"sceRtcTickAddWeeks", 7 * rtc::kTicksPerDay, false},
    };
    for (const TickAdd& add : adds) {
        registrar.add(kRtc, add.name, add);
    }
}

}  // namespace kelvane
