// The present path: a finished guest frame is shown at once (the direct
// mode) or copied aside with its draws recorded, and pictures are then made
// as the present clock makes them due, each one of the two newest guest
// frames or a blend of them drawn by replaying the older one's draws.
#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>

#include "config/env.h"
#include "config/store.h"
#include "gpu/pacing/frame_rate.h"
#include "gpu/pacing/pacing.h"
#include "gpu/perf/perf.h"
#include "gpu/perf/render_split.h"
#include "gpu/vulkan/renderer_impl.h"

namespace kelvane::gpu {

namespace {

using Clock = std::chrono::steady_clock;

// Counts from the steady clock's own epoch, so the result means something only next to other
// readings of that clock.
int64_t ns_of(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t us_of(Clock::time_point t) {
    return ns_of(t) / 1000;
}

// The present path's switches, read once.
struct PresentSwitches {
    // Switches tested only against null are on whenever the variable exists, whatever its value,
    // even 0.
    bool trace_3d = env("TRACE_3D") != nullptr;
    bool trace_camera = env("TRACE_CAMERA") != nullptr;
    bool find_camera = env("FIND_CAMERA") != nullptr;
    bool check_direct_vertices = env("CHECK_DIRECT_VERTICES") != nullptr;
    std::optional<uint32_t> show_target = show_target_from(env("SHOW_TARGET"));
    std::vector<settings::FrameRate> cycle =
        pacing::frame_rate_list(env("FRAME_RATE_CYCLE") != nullptr ? env("FRAME_RATE_CYCLE") : "");
    int64_t cycle_seconds = [] {
        const char* text = env("FRAME_RATE_CYCLE_SECONDS");
        if (text == nullptr) {
            return int64_t{10};
        }
        // Text without a number reads as 0, and anything below 2 becomes one second; "30" gives
        // 30.
        const long long value = std::strtoll(text, nullptr, 10);
        return value < 2 ? int64_t{1} : static_cast<int64_t>(value);
    }();
    bool check_replay = env("CHECK_REPLAY") != nullptr;
    double extra_ms = extra_ms_from(env("INTERPOLATION_EXTRA_MS"));
    bool trace_presents = [] {
        const char* text = env("TRACE_INTERPOLATION");
        return text != nullptr && std::strcmp(text, "presents") == 0;
    }();
};

// Filled on the first call. The object can be written to so that the tests can replace it in
// place; other code goes through the const accessor below.
PresentSwitches& present_switches_read() {
    static PresentSwitches switches;
    return switches;
}

const PresentSwitches& present_switches() {
    return present_switches_read();
}

void busy_wait(std::chrono::microseconds span) {
    // Spins instead of sleeping, so the span is spent as processor time on this thread, as real
    // work would be.
    const Clock::time_point until = Clock::now() + span;
    while (Clock::now() < until) {
    }
}

}  // namespace

void reread_present_switches_for_tests() {
    // Building a fresh object runs the member initialisers again, and these read the environment.
    present_switches_read() = PresentSwitches{};
    reread_interpolation_trace_for_tests();
}

// ---- the public operations ----

bool VulkanRenderer::present(uint32_t frame_buffer, std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Returns true only on the direct path, where this call hands the picture to
    // submit_and_present itself. It is false when the renderer is unavailable, when fast forward
    // leaves the picture out, and in the interpolated mode, where poll_presents shows the
    // pictures.
    Impl& r = *impl_;
    if (!r.available) {
        return false;
    }
    const PresentSwitches& switches = present_switches();
    r.begin_frame();
    // The pending merged draws belong to the open pass and the stencil resolve needs that pass
    // too, so both come before end_pass.
    r.flush_group();
    if (r.pass_open && r.stencil_alpha_pending) {
        r.resolve_stencil_alpha("end of pass");
    }
    r.end_pass();

    // Reads the statistics and the camera list that the next two lines empty for the coming frame.
    r.trace_frame(frame_buffer);
    r.frame_3d = Frame3dStats{};
    r.camera_list.clear();
    if (switches.check_direct_vertices && r.frames % 300 == 0) {
        std::cout << "[direct-check] " + std::to_string(r.gpu_decode_check_counters.draws) + " draws compared, " +
                         std::to_string(r.gpu_decode_check_counters.differed) + " differed\n";
    }
    if (!r.frame_held) {
        r.record_presented_frame(frame_buffer);
    }

    // The picture: the address's target, else the last pass's.
    const Impl::Target* shown = r.frame_held ? &r.held_target : r.shown_target(frame_buffer);
    // With no target at all the image stays null. The interpolated path is then skipped, and the
    // direct one is told that there is no picture.
    const VkImage image = shown != nullptr ? shown->image : VK_NULL_HANDLE;
    const VkExtent2D extent = shown != nullptr ? shown->extent : r.target_extent;
    if (!r.frame_held && shown != nullptr) {
        // The previous address changes only when a different one is shown: after A, B, B it is
        // still A. display_address was set by the shown_target call above.
        if (r.displayed_address != r.display_address) {
            r.previous_displayed_address = r.displayed_address;
        }
        r.displayed_address = r.display_address;
    }
    if (frame_buffer != r.shown_address) {
        r.previous_shown_address = r.shown_address;
        r.shown_address = frame_buffer;
    }

    const Clock::time_point now = Clock::now();
    r.step_frame_rate_cycle(now);
    if (r.frame_rate != settings::FrameRate::fps30) {
        const double wanted = std::max(pacing::game_rate(), r.wanted_rate());
        // Differences of up to half a frame per second are ignored, so small wavering in the
        // measured game rate, such as 60.0 to 60.3, does not reach the governor.
        if (std::fabs(wanted - r.governor.requested) > 0.5) {
            r.governor.set_requested(wanted);
            perf::set_frame_rate_info(r.governor.rate(), r.governor.requested);
        }
    }

    if (r.interpolation_wanted() && image != VK_NULL_HANDLE) {
        // The interface is set aside for every picture made from this guest frame; submit_picture
        // puts it back for each of them.
        r.frame_ui = r.ui_draw_data;
        r.ui_draw_data = nullptr;
        // The guest frame's moment is its deadline if it has one, so uneven arrival does not show
        // up in the pictures' timing.
        const int64_t moment_us = us_of(deadline.value_or(now));
        // Runs while the frame's commands are still open; submit_frame then ends the recording.
        r.finish_interpolated_frame(image, extent, canonical_frame_address(r.display_address), moment_us);
        r.submit_frame();
        r.frames += 1;
        r.clock.set_presents_per_frame(pacing::presents_per_frame(r.governor.rate()));
        r.clock.flip(moment_us, us_of(now));
        // Polling starts only once there is a copy to show.
        r.interpolating = r.newest_copied;
        if (switches.check_replay && r.frames % 150 == 0) {
            r.check_replay();
        }
        r.report_interpolation();
        r.frame_number += 1;
        r.follow_window();
        // The time allowed for unwaited pictures is counted anew for each guest frame. It is
        // cleared before the poll, which may already spend some of it.
        r.presenting_ns = 0;
        r.poll_presents(now, false, false);
        return false;
    }

    // Coming from the interpolated mode, the kept frames are dropped so that no old picture turns
    // up when it resumes.
    if (r.interpolating || r.newest.valid) {
        r.reset_interpolation();
    }
    // A frame begun as a recorded one and shown directly leaves nothing for
    // the next recorded frame.
    r.current.clear();
    if (r.fast_forward) {
        // While fast forwarding, a picture is shown only when more than about 33 ms have passed
        // since the last. With frames every 10 ms, those at 10, 20 and 30 are submitted unseen and
        // the one at 40 is shown.
        if (ns_of(now) - r.last_fast_present_ns <= 32999999) {
            r.ui_draw_data = nullptr;
            r.submit_frame();
            r.frames += 1;
            r.frame_number += 1;
            return false;
        }
        r.last_fast_present_ns = ns_of(now);
    }
    {
        const perf::SplitScope split(perf::Split::present);
        r.submit_and_present(r.current_cmd, r.current_fence, image, extent, image != VK_NULL_HANDLE, true);
    }
    r.frames += 1;
    r.frame_number += 1;
    // Runs on the direct path too, because report_interpolation is where the governor gets its
    // measured seconds. Without them, a rate lowered to the game's own would see no update that
    // could raise it again.
    if (r.frame_rate != settings::FrameRate::fps30) {
        r.report_interpolation();
    }
    r.follow_window();
    return true;
}

void VulkanRenderer::present_due() {
    if (impl_ && impl_->available && impl_->interpolating) {
        // Does not sleep until a picture is due, and shows at most one. As nothing was waited for,
        // the time limit in poll_presents applies.
        impl_->poll_presents(Clock::now(), true, false);
    }
}

void VulkanRenderer::present_until(std::chrono::steady_clock::time_point until) {
    if (!impl_ || !impl_->available) {
        return;
    }
    Impl& r = *impl_;
    while (r.interpolating) {
        const std::optional<int64_t> due = r.clock.next_due();
        // Also returns when the next picture falls after `until`, leaving it to a later call.
        if (!due || *due > us_of(until)) {
            return;
        }
        // Turns the clock's microseconds back into a time point; this works because us_of counts
        // from the same epoch.
        const Clock::time_point due_at{std::chrono::microseconds(*due)};
        const Clock::time_point before = Clock::now();
        if (due_at > before) {
            std::this_thread::sleep_until(due_at);
            // The sleep is booked as pacing, apart from the rendering time.
            perf::add_pacing_time(Clock::now() - before);
        }
        // Stops at the first picture that could not be shown, for instance because the display was
        // busy, so the caller is not kept here retrying.
        if (!r.poll_presents(Clock::now(), true, true)) {
            return;
        }
    }
}

void VulkanRenderer::pause_interpolation() {
    if (impl_ && impl_->available) {
        // Leaves the copied frames alone; present turns interpolation on again with the next guest
        // frame that has a copy.
        impl_->clock.reset();
        impl_->interpolating = false;
    }
}

void VulkanRenderer::set_fast_forward(bool on) {
    if (impl_ && impl_->available && impl_->fast_forward != on) {
        impl_->fast_forward = on;
        // Puts the last picture far in the past, so that the first fast-forwarded frame is shown
        // and not skipped.
        impl_->last_fast_present_ns = 0;
    }
}

void VulkanRenderer::set_frame_rate(settings::FrameRate value) {
    if (impl_ && impl_->available) {
        impl_->set_frame_rate(value);
    }
}

void VulkanRenderer::set_frame_rate_auto(bool on) {
    if (!impl_ || !impl_->available) {
        return;
    }
    Impl& r = *impl_;
    // The governor is told even in the 30 fps setting, so the choice holds when a higher rate is
    // picked later; only the published figures are left alone.
    r.governor.set_automatic(on);
    if (r.frame_rate != settings::FrameRate::fps30) {
        perf::set_frame_rate_info(r.governor.rate(), r.governor.requested);
    }
}

double VulkanRenderer::frame_rate_now() const {
    if (impl_ && impl_->frame_rate != settings::FrameRate::fps30) {
        return impl_->governor.rate();
    }
    // In the 30 fps setting, or without a renderer, pictures come at the game's own rate.
    return pacing::game_rate();
}

VulkanRenderer::Camera VulkanRenderer::camera() const {
    return impl_ ? impl_->camera_reading : Camera{};
}

// ---- the members behind them ----

bool VulkanRenderer::Impl::interpolation_wanted() const {
    if (frame_rate == settings::FrameRate::fps30 || settings::current().unthrottled || frame_held || fast_forward) {
        return false;
    }
    // Interpolation has to gain more than half a frame per second to be used: with a game rate of
    // 30, 30.4 stays direct and 60 does not. The governor can thus switch it off by lowering its
    // rate.
    return governor.rate() > pacing::game_rate() + 0.5;
}

double VulkanRenderer::Impl::wanted_rate() const {
    return pacing::requested_rate(frame_rate, refresh_hz, present_mode == VK_PRESENT_MODE_FIFO_KHR,
                                  pacing::game_rate());
}

void VulkanRenderer::Impl::set_frame_rate(settings::FrameRate value) {
    // Choosing the same rate again must not throw away the frames being interpolated.
    if (value == frame_rate) {
        return;
    }
    frame_rate = value;
    // This setting means the direct mode: the governor falls back to the game's rate, and zeros
    // are published in place of its figures.
    if (value == settings::FrameRate::fps30) {
        governor.set_requested(pacing::game_rate());
        reset_interpolation();
        perf::set_frame_rate_info(0, 0);
        return;
    }
    // Never asks for less than the game delivers, whatever the setting works out to.
    governor.set_requested(std::max(pacing::game_rate(), wanted_rate()));
    reset_interpolation();
    perf::set_frame_rate_info(governor.rate(), governor.requested);
}

void VulkanRenderer::Impl::step_frame_rate_cycle(Clock::time_point now) {
    const PresentSwitches& switches = present_switches();
    if (switches.cycle.empty()) {
        return;
    }
    // The first call is due at once, so the list's first rate takes effect on the first presented
    // frame.
    if (!cycle_next_ns) {
        cycle_next_ns = ns_of(now);
    }
    if (ns_of(now) < *cycle_next_ns) {
        return;
    }
    const settings::FrameRate value = switches.cycle[cycle_position % switches.cycle.size()];
    cycle_position += 1;
    // Counted from now and not from the missed due time, so a long pause is not followed by a
    // burst of changes.
    cycle_next_ns = ns_of(now) + switches.cycle_seconds * 1000000000;
    set_frame_rate(value);
    std::cout << std::string("[interp] cycle: frame rate ") + pacing::frame_rate_name(value) + "\n" << std::flush;
}

const VulkanRenderer::Impl::Target* VulkanRenderer::Impl::shown_target(uint32_t address) {
    // A target whose layouts were never set up holds no picture yet and counts as absent.
    const auto usable = [&](uint32_t key) -> const Target* {
        const auto found = targets.find(key);
        return found != targets.end() && found->second.layouts_ready ? &found->second : nullptr;
    };
    uint32_t chosen = address;
    const Target* target = usable(address);
    // Tries the address as given first, then its canonical form, then the target drawn last.
    if (target == nullptr && canonical_frame_address(address) != address) {
        chosen = canonical_frame_address(address);
        target = usable(chosen);
    }
    if (target == nullptr) {
        chosen = latest_address;
        target = usable(latest_address);
    }
    // The forced target wins over all of these, but only while it exists; otherwise the normal
    // choice stands.
    if (const std::optional<uint32_t> forced = present_switches().show_target) {
        if (const Target* named = usable(*forced)) {
            chosen = *forced;
            target = named;
        }
    }
    // Zero when nothing can be shown. present reads this straight after the call, so the two
    // belong together.
    display_address = target != nullptr ? chosen : 0;
    return target;
}

void VulkanRenderer::Impl::submit_frame() {
    const perf::SplitScope split(perf::Split::present);
    // present has closed the pass once already; this closes anything recorded since then, before
    // the commands are submitted.
    flush_group();
    if (pass_open && stencil_alpha_pending) {
        resolve_stencil_alpha("end of pass");
    }
    end_pass();
    {
        const perf::WaitScope wait(perf::Stall::submit);
        submit_recording("a frame's submit");
    }
    // Keeps the number of timestamps written with the slot, because timestamp_next is shared and
    // moves on with later frames.
    frame_slots[slot].timestamp_count = timestamp_next;
    frame_open = false;
}

bool VulkanRenderer::Impl::poll_presents(Clock::time_point now, bool count_render, bool waited) {
    if (!interpolating) {
        return false;
    }
    const std::optional<int64_t> due = clock.next_due();
    const int64_t now_micro = us_of(now);
    if (!due || now_micro < *due) {
        return false;
    }
    // Pictures made without waiting may use about half a guest frame in total. For a frame_us of
    // 33333 the limit is some 16.7 ms; past it the due picture is taken from the clock and
    // dropped, so it does not come up again.
    if (!waited && 2 * presenting_ns > 1000 * clock.frame_us) {
        stats.over_budget += 1;
        clock.take(now_micro);
        return false;
    }
    const std::optional<pacing::PresentClock::Present> p = clock.take(now_micro);
    if (!p) {
        return false;
    }
    const Clock::time_point start = Clock::now();
    const bool shown = present_between(*p, count_render);
    // Only unwaited pictures count towards the limit; present_until makes its own in time that was
    // free anyway.
    if (!waited) {
        presenting_ns += ns_of(Clock::now()) - ns_of(start);
    }
    return shown;
}

bool VulkanRenderer::Impl::present_between(const pacing::PresentClock::Present& p, bool count_render) {
    const perf::SplitScope split(perf::Split::present);
    const Clock::time_point start = Clock::now();
    note_lateness(p, start);
    const uint32_t s = next_slot;
    // The two slots alternate, so one picture can be recorded while the GPU still works on the
    // other.
    next_slot = 1 - next_slot;
    PresentSlot& present_slot = slots[s];
    // Has to come before acquire_present_image, which resets the slot's command buffer; that is
    // allowed only once the GPU has finished with it.
    finish_slot(present_slot, s);
    if (!acquire_present_image(present_slot, count_render, start)) {
        return false;
    }
    const ShownPicture shown = choose_picture(p, present_slot, s);
    submit_picture(present_slot, shown);
    const int64_t elapsed_ns = ns_of(Clock::now()) - ns_of(start);
    trace_present(p, shown, elapsed_ns);
    count_shown_present(shown, elapsed_ns, count_render);
    return true;
}

void VulkanRenderer::Impl::note_lateness(const pacing::PresentClock::Present& p, Clock::time_point start) {
    stats.skipped += static_cast<uint32_t>(std::max(p.skipped, 0));
    // A picture is meant to appear at its moment plus the clock's delay. For a moment of 100000, a
    // delay of 20000 and a start at 121500 it is 1500 microseconds late; an early one counts as
    // zero.
    const int64_t late_us = us_of(start) - p.moment_us - clock.delay_us();
    stats.late_max_ns = std::max(stats.late_max_ns, std::max<int64_t>(late_us, 0) * 1000);
}

void VulkanRenderer::Impl::finish_slot(PresentSlot& present_slot, uint32_t s) {
    {
        const perf::WaitScope wait(perf::Stall::fence);
        if (vkWaitForFences(device, 1, &present_slot.fence, VK_TRUE, UINT64_MAX) == VK_ERROR_DEVICE_LOST) {
            device_lost("the wait for a present slot");
        }
    }
    if (present_slot.timing_pending && pacing_timestamp_pool != VK_NULL_HANDLE) {
        // Each of the two queries yields its value followed by its availability, so words 0 and 2
        // are the times and words 1 and 3 tell whether they were written.
        std::array<uint64_t, 4> words{};
        const VkResult read =
            vkGetQueryPoolResults(device, pacing_timestamp_pool, 2 * s, 2, sizeof(words), words.data(),
                                  2 * sizeof(uint64_t), VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
        if ((read == VK_SUCCESS || read == VK_NOT_READY) && words[1] != 0 && words[3] != 0) {
            // The mask keeps the difference right when the counter wraps between the two readings.
            // The period is in nanoseconds per tick: 2000000 ticks of 1 ns are 2 ms.
            const double ms =
                static_cast<double>((words[2] - words[0]) & timestamp_mask) * timestamp_period / 1e6;
            perf::add_gpu_time(ms);
            stats.gpu_ms += ms;
            stats.gpu_samples += 1;
        }
    }
    // Cleared even when the read failed, since a plain picture in this slot writes no timestamps
    // and the old ones must not be counted again.
    present_slot.timing_pending = false;
}

bool VulkanRenderer::Impl::acquire_present_image(PresentSlot& present_slot, bool count_render,
                                                 Clock::time_point start) {
    // A suboptimal swapchain still gave a usable image last time, so its replacement was put off
    // until now, before another image is acquired.
    if (swapchain_suboptimal && swapchain != VK_NULL_HANDLE) {
        swapchain_dirty = true;
    }
    swapchain_suboptimal = false;
    if (swapchain == VK_NULL_HANDLE || swapchain_dirty) {
        swapchain_dirty = false;
        recreate_swapchain();
    }
    if (swapchain == VK_NULL_HANDLE) {
        return false;
    }
    uint32_t index = 0;
    VkResult acquired = VK_SUCCESS;
    {
        const perf::WaitScope wait(perf::Stall::acquire);
        // Waits 3 ms at most; a busy display costs this one picture and does not hold up the game.
        acquired = vkAcquireNextImageKHR(device, swapchain, 3000000, acquire_semaphores[acquire_index(present_slot.cmd)],
                                         VK_NULL_HANDLE, &index);
    }
    // Suboptimal counts as success: the image has been acquired and has to be presented.
    if (acquired == VK_SUBOPTIMAL_KHR) {
        swapchain_suboptimal = true;
    } else if (acquired != VK_SUCCESS) {
        stats.display_busy += 1;
        if (acquired == VK_ERROR_OUT_OF_DATE_KHR) {
            swapchain_dirty = true;
        }
        if (count_render) {
            perf::add_render_time(Clock::now() - start);
        }
        return false;
    }
    acquired_image = index;
    preacquired = true;
    preacquired_index = index;
    // Reset only now that the picture is sure to be recorded. Were it reset before a failed
    // acquire, nothing would signal it, and the next wait in finish_slot would never end.
    vkResetFences(device, 1, &present_slot.fence);
    // Stays zero for a plain copy; only blend_picture sets it.
    present_slot.region_mask = 0;
    const VkCommandBuffer cmd = present_slot.cmd;
    vkResetCommandBuffer(cmd, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &begin);
    return true;
}

VulkanRenderer::Impl::ShownPicture VulkanRenderer::Impl::choose_picture(const pacing::PresentClock::Present& p,
                                                                       PresentSlot& present_slot, uint32_t s) {
    // The picture: N the newest guest frame's copy, O the older one's.
    ShownPicture shown{&copies[newest_copy], false, "newer"};
    // t runs from 0 at the older guest frame to 1 at the newest. Without an older copy there is
    // nothing to blend with, so the newest is shown whatever t says.
    if (p.t >= 0.999f || !older_copied) {
        stats.newest_plain += 1;
        return shown;
    }
    shown = {&copies[1 - newest_copy], false, "older"};
    // From here the older copy is the fallback, and the first reason that applies is the one
    // counted. Blending replays the older frame's draws, so it is ruled out once textures they may
    // need have been evicted. A blend that fails for lack of memory also leaves the older copy.
    if (p.t <= 0.001f) {
        stats.older_plain += 1;
    } else if (!frames_blendable()) {
        stats.cut_plain += 1;
    } else if (older.texture_stamp < evicted_stamp) {
        stats.evicted_plain += 1;
    } else if (blend_picture(present_slot, s, p.t)) {
        shown = {&present_slot.blend_target, true, "blended"};
    }
    return shown;
}

bool VulkanRenderer::Impl::blend_picture(PresentSlot& present_slot, uint32_t s, float t) {
    Target& blend = present_slot.blend_target;
    bool ready = blend.image != VK_NULL_HANDLE;
    if (!ready) {
        std::string error;
        // The target is made on the slot's first blend, so nothing is allocated for it while only
        // plain copies are shown.
        blend.extent = target_extent;
        ready = create_target(blend, error);
        if (!ready) {
            if (!error.empty()) {
                std::cout << "[render] frame interpolation has no room to blend: " + error + "\n";
            }
            destroy_target(blend);
            // Back to an empty target, so the next blend tries again.
            blend = Target{};
        }
    }
    if (!ready) {
        return false;
    }
    const VkCommandBuffer cmd = present_slot.cmd;
    if (pacing_timestamp_pool != VK_NULL_HANDLE) {
        // Queries have to be reset before they are written again. Slot 0 owns queries 0 and 1,
        // slot 1 owns 2 and 3, matching what finish_slot reads.
        vkCmdResetQueryPool(cmd, pacing_timestamp_pool, 2 * s, 2);
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, pacing_timestamp_pool, 2 * s);
    }
    const int64_t replay_start = ns_of(Clock::now());
    replay(cmd, s, t);
    // This is the processor's time for recording the replay; the GPU's share comes from the
    // timestamps.
    stats.replay_ns += ns_of(Clock::now()) - replay_start;
    present_slot.region_mask = replay_mask;
    if (pacing_timestamp_pool != VK_NULL_HANDLE) {
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, pacing_timestamp_pool, 2 * s + 1);
        // Set only after both timestamps are recorded, so finish_slot reads no half-written pair.
        present_slot.timing_pending = true;
    }
    return true;
}

void VulkanRenderer::Impl::submit_picture(PresentSlot& present_slot, const ShownPicture& shown) {
    // The interface handed for the frame being made, if it already was,
    // waits for that frame's own present.
    ImDrawData* const pending_ui = ui_draw_data;
    // Lends the shown guest frame's interface to submit_and_present for this one call.
    ui_draw_data = frame_ui;
    submit_and_present(present_slot.cmd, present_slot.fence, shown.target->image, shown.target->extent, true, false);
    ui_draw_data = pending_ui;
    acquired_image.reset();
    const PresentSwitches& switches = present_switches();
    if (shown.blended && switches.extra_ms > 0) {
        // Only blended pictures are made slower; present_between's elapsed time includes this
        // wait.
        busy_wait(std::chrono::microseconds(static_cast<int64_t>(switches.extra_ms * 1000)));
    }
}

void VulkanRenderer::Impl::trace_present(const pacing::PresentClock::Present& p, const ShownPicture& shown,
                                         int64_t elapsed_ns) {
    if (!present_switches().trace_presents) {
        return;
    }
    char line[256];
    // The moment is printed relative to the newest guest frame, so it is negative for a picture
    // that lies before it.
    std::snprintf(line, sizeof(line),
                  "[interp] present at moment %+.1f ms, t %.3f, %s, late %.1f ms, skipped %u, %.2f ms\n",
                  static_cast<double>(p.moment_us - newest.moment_us) / 1000.0, static_cast<double>(p.t),
                  shown.kind, static_cast<double>(us_of(Clock::now()) - p.moment_us - clock.delay_us()) / 1000.0,
                  static_cast<uint32_t>(std::max(p.skipped, 0)), static_cast<double>(elapsed_ns) / 1e6);
    std::cout << line;
}

void VulkanRenderer::Impl::count_shown_present(const ShownPicture& shown, int64_t elapsed_ns, bool count_render) {
    stats.presents += 1;
    // Costs are kept apart because a blend replays draws while a plain picture only shows a copy.
    // Both include any wait for the slot's fence and the display.
    if (shown.blended) {
        stats.blended += 1;
        stats.blended_ns += elapsed_ns;
    } else {
        stats.plain_ns += elapsed_ns;
    }
    if (count_render) {
        perf::add_render_time(std::chrono::nanoseconds(elapsed_ns));
    }
    perf::count_present();
}

void VulkanRenderer::Impl::report_interpolation() {
    const int64_t now = ns_of(Clock::now());
    // Cheap to call on every frame: nothing happens until at least a second has passed since the
    // last report.
    if (now - stats.second_start_ns < 1000000000) {
        return;
    }
    stats.close_costs();
    if (trace_interpolation) {
        pacing::ClockFigures figures;
        figures.rate = governor.rate();
        figures.requested = governor.requested;
        figures.delay_ms = static_cast<double>(clock.delay_us()) / 1000.0;
        figures.delay_sample_ms = static_cast<double>(clock.delay_sample_us) / 1000.0;
        std::cout << pacing::interpolation_lines(stats, figures) << std::flush;
    }
    const perf::Summary& summary = perf::last_second();
    // The performance summary keeps its own seconds, which need not line up with these.
    // Remembering the last one seen gives each to the governor once.
    if (summary.valid && static_cast<int64_t>(summary.seconds) != stats.last_perf_second) {
        stats.last_perf_second = static_cast<int64_t>(summary.seconds);
        const pacing::Second second = pacing::governor_second(stats, summary);
        // Read before the update, which may change the rate, so the printed line can name both.
        const double before = governor.rate();
        if (governor.update(second)) {
            std::cout << pacing::frame_rate_change_line(before, governor.rate(), governor.reason, second)
                      << std::flush;
        }
        perf::set_frame_rate_info(governor.rate(), governor.requested);
    }
    // Comes last, because the printed lines and the governor's second are both built from the
    // figures it starts afresh.
    stats.start_second(now);
}

void VulkanRenderer::Impl::trace_frame(uint32_t address) {
    const PresentSwitches& switches = present_switches();
    if (switches.trace_3d && frame_3d.transformed > 0) {
        std::ostringstream out;
        out << "[3d] frame " << frames << " through=" << frame_3d.through << " transformed=" << frame_3d.transformed
            << " showing=0x" << std::hex << address << std::dec << " transformed targets:";
        for (const auto& [address, count] : frame_3d.transformed_by_target) {
            out << " 0x" << std::hex << address << std::dec << "x" << count;
        }
        out << "\n     verts=" << frame_3d.verts << " onscreen=" << frame_3d.on_screen << " behind=" << frame_3d.behind
            << " ndc x[" << frame_3d.minimum[0] << "," << frame_3d.maximum[0] << "] y[" << frame_3d.minimum[1] << ","
            << frame_3d.maximum[1] << "] z[" << frame_3d.minimum[2] << "," << frame_3d.maximum[2] << "]\n";
        std::cout << out.str();
    }
    if (!(switches.trace_camera || switches.find_camera) || camera_list.empty()) {
        return;
    }
    // Takes the view with the most vertices as the frame's main camera; on a tie the earlier one
    // stays.
    const CameraEntry* most = &camera_list.front();
    for (const CameraEntry& entry : camera_list) {
        if (entry.vertices > most->vertices) {
            most = &entry;
        }
    }
    const std::array<float, 16>& m = most->view;
    constexpr float kDegrees = 57.29578f;
    VulkanRenderer::Camera reading;
    reading.found = true;
    reading.view = m;
    reading.yaw = std::atan2(m[2], m[10]) * kDegrees;
    // Rounding can push the element slightly past 1, where asin would give NaN.
    reading.pitch = std::asin(std::clamp(m[6], -1.0f, 1.0f)) * kDegrees;
    float turn = reading.yaw - last_yaw;
    // Takes the short way round: from 179 to -179 degrees the raw difference is -358, and adding
    // 360 gives 2. The step limit ends the loop for infinite values, which subtracting would not
    // change.
    for (int i = 0; i < 8 && turn > 180.0f; ++i) {
        turn -= 360.0f;
    }
    for (int i = 0; i < 8 && turn < -180.0f; ++i) {
        turn += 360.0f;
    }
    reading.turn = std::isfinite(turn) ? turn : 0.0f;
    // Undoes the view's rotation and translation to get the camera's place in the world, which
    // holds while the upper 3x3 part is a pure rotation. With no rotation and a translation of (1,
    // 2, 3) it is (-1, -2, -3).
    reading.position = {-(m[0] * m[12] + m[1] * m[13] + m[2] * m[14]), -(m[4] * m[12] + m[5] * m[13] + m[6] * m[14]),
                        -(m[8] * m[12] + m[9] * m[13] + m[10] * m[14])};
    last_yaw = reading.yaw;
    camera_reading = reading;
    if (switches.trace_camera) {
        const host::PadState pad = input.pad.pad;
        std::ostringstream out;
        // Stick values are printed relative to 128, so a stick at 128 reads 0.
        out << "[camera] frame " << frames << " stick=" << (int{pad.rx} - 128) << "," << (int{pad.ry} - 128)
            << std::fixed << std::setprecision(4) << " yaw=" << reading.yaw << " pitch=" << reading.pitch
            << " turn=" << reading.turn << std::setprecision(1) << " pos=" << reading.position[0] << ","
            << reading.position[1] << "," << reading.position[2] << " views=" << camera_list.size() << "\n";
        std::cout << out.str();
    }
}

}  // namespace kelvane::gpu
