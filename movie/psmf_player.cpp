// scePsmfPlayer: one host player per handle word, reading the movie file in
// pieces of at most 64 KiB only while the kind of unit asked for is missing.
#include "movie/psmf_player.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/guest_memory.h"
#include "core/runtime.h"
#include "io/open_files.h"
#include "kernel/kernel.h"
#include "kernel/log.h"
#include "kernel/module_registrations.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/handler_support.h"
#include "movie/colour_conversion.h"
#include "movie/decoders.h"
#include "movie/movie_trace.h"
#include "movie/psmf_demuxer.h"

namespace kelvane::movie {

namespace {

// Result codes handed back to the game. kBadStream has a wider use than its name suggests: an
// unknown setting in scePsmfPlayerConfigPlayer and a play mode of 6 or more in
// scePsmfPlayerChangePlayMode return it too, while scePsmfPlayerStart answers kBadValue for such a
// mode.
constexpr uint32_t kBadPlayer = 0x80616001;
constexpr uint32_t kBadAddress = 0x800200D2;
constexpr uint32_t kSmallBuffer = 0x80616005;
constexpr uint32_t kBadStream = 0x80616006;
constexpr uint32_t kBadValue = 0x80616008;
constexpr uint32_t kNothing = 0x8061600C;

// The order of these values matters. Handlers that need a started movie test status <= 3, which
// turns away created (1) and set (2) and lets playing (4) and finished (0x200) through, so a
// finished movie can still be asked for its last picture.
constexpr uint32_t kStatusCreated = 1;
constexpr uint32_t kStatusSet = 2;
constexpr uint32_t kStatusPlaying = 4;
constexpr uint32_t kStatusFinished = 0x200;
// A play mode, not a status: it is compared with play_mode, and the 3 in the status tests is
// unrelated to it.
constexpr uint32_t kPaused = 3;

constexpr uint32_t kMinimumBuffer = 0x285800;
constexpr uint32_t kPackBytes = 2048;
// 32 whole packs. Reading in a multiple of kPackBytes keeps the next piece starting on a pack
// boundary.
constexpr uint64_t kReadPiece = 65536;
// Sample pairs, left and right, handed out per call: 2048 pairs of two 16-bit samples fill 8192
// bytes of the game's buffer.
constexpr uint32_t kAudioPairs = 2048;
constexpr uint32_t kMaxStreams = 128;
// Ticks assumed between pictures when a unit carries no time: 90000 / 3003 is about 29.97 pictures
// a second.
constexpr int64_t kFrameTicks = 3003;

// State of one player. The settings and the values taken from the file header outlive a restart;
// everything from bytes_read down, the demuxer, decoders and clocks included, is renewed by
// restart_playback. A field added for playback progress has to be reset there as well, or it leaks
// into the next loop or start.
struct PsmfPlayer {
    uint32_t status = kStatusCreated;
    uint32_t pixel_format = 3;
    bool loop = false;
    uint32_t play_mode = 0;
    std::string path;
    uint64_t data_offset = 0;
    uint64_t stream_size = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t video_streams = 0;
    int32_t audio_streams = 0;
    // Counted from data_offset, not from the start of the file. Setting it equal to stream_size is
    // how feed marks the file as used up.
    uint64_t bytes_read = 0;
    std::unique_ptr<PsmfDemuxer> demuxer;
    std::unique_ptr<AvcDecoder> video;
    std::unique_ptr<audio::AtracDecoder> audio;
    std::optional<Picture> picture;
    // A video unit taken from the demuxer whose time has not come yet. It is kept between calls
    // because pop_video has already removed it from the queue.
    std::optional<AccessUnit> pending;
    // Time stamp of the first video unit, subtracted from later ones so that movie time starts at
    // 0. Negative means no unit has been seen since the restart.
    int64_t base_pts = -1;
    int64_t picture_pts = -1;
    bool video_done = false;
    bool audio_done = false;
    // Counted in sample pairs at 44100 Hz, and meaningful only while audio_clock_on is true.
    int64_t audio_clock = 0;
    int64_t start_clock = 0;
    bool audio_clock_on = false;
};

// Keyed by the value stored in the game's handle word. The map owns the players, so a pointer from
// find_player dies when its entry is erased or replaced.
std::map<uint32_t, std::unique_ptr<PsmfPlayer>>& players() {
    static std::map<uint32_t, std::unique_ptr<PsmfPlayer>> map;
    return map;
}

int64_t virtual_clock() { return static_cast<int64_t>(kernel().clock_us); }

// Puts playback back at the first byte while keeping path, sizes, loop, pixel format, play mode
// and status; callers set the status themselves. The video decoder is opened at once, but the
// sound decoder stays closed because its frame size and channel count are known only after the
// demuxer has cut a frame.
void restart_playback(PsmfPlayer& p) {
    p.bytes_read = 0;
    p.demuxer = std::make_unique<PsmfDemuxer>();
    p.video = std::make_unique<AvcDecoder>();
    p.video->open();
    p.audio = std::make_unique<audio::AtracDecoder>();
    p.picture.reset();
    p.pending.reset();
    p.base_pts = -1;
    p.picture_pts = -1;
    p.video_done = false;
    p.audio_done = false;
    p.audio_clock = 0;
    p.audio_clock_on = false;
    p.start_clock = virtual_clock();
}

// 90 kHz ticks since the (re)start.
int64_t movie_time(const PsmfPlayer& p) {
    // Once sound has been handed out, the pairs delivered are the clock and the kernel clock is
    // ignored. One buffer of 2048 pairs moves the time on by 2048 * 90000 / 44100 = 4179 ticks.
    // Multiplying before dividing keeps the fraction from being lost early.
    if (p.audio_clock_on) return p.audio_clock * 90000 / 44100;
    return (virtual_clock() - p.start_clock) * 90000 / 1000000;
}

// Every path through a handler ends in exactly one call of this, which passes the result on to
// trace_and_finish; the handlers write no result register themselves.
void trace_psmfplayer_call(ambrel::AllegrexContext& ctx, const char* name, uint32_t result,
                           const std::string& detail, uint32_t count) {
    trace_and_finish(ctx, "[psmfplayer] ", name, result, detail, count);
}

// Looks the player up by the word stored at the address, not by the address itself, so a copy of
// the handle word elsewhere in guest memory finds the same player. Null when the word lies outside
// memory or names no player.
PsmfPlayer* find_player(const ambrel::GuestMemory& memory, uint32_t address) {
    if (!memory.contains(address, 4)) return nullptr;
    const auto it = players().find(memory.load32(address));
    return it == players().end() ? nullptr : it->second.get();
}

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The movie's path: at most 256 bytes up to the first NUL, and none of them
// outside guest memory (the string is cut where memory ends).
std::string read_path(const ambrel::GuestMemory& memory, uint32_t address) {
    std::string path;
    for (uint32_t i = 0; address != 0 && i < 256 && memory.contains(address + i, 1); ++i) {
        const auto byte = static_cast<char>(memory.load8(address + i));
        if (byte == 0) break;
        path.push_back(byte);
    }
    return path;
}

// Reads until a unit of the wanted kind is ready or the file is used up.
void feed(PsmfPlayer& p, bool video) {
    const auto ready = [&] { return video ? p.demuxer->video_ready() : p.demuxer->audio_ready(); };
    std::vector<uint8_t> piece;
    while (p.bytes_read < p.stream_size && !ready()) {
        const uint64_t n = std::min(p.stream_size - p.bytes_read, kReadPiece);
        piece.assign(n, 0);
        const int64_t r = read_guest_file(p.path, p.data_offset + p.bytes_read, piece);
        if (r <= 0) {
            // An error or an empty read counts as the end of the movie, so later calls do not try
            // the file again.
            p.bytes_read = p.stream_size;
            break;
        }
        const auto got = static_cast<uint64_t>(r);
        // Only whole packs are pushed. If the last piece holds 5000 bytes, two packs go in and the
        // remaining 904 bytes are left out.
        for (uint64_t at = 0; at + kPackBytes <= got; at += kPackBytes) {
            p.demuxer->push_pack(std::span<const uint8_t>(piece.data() + at, kPackBytes));
        }
        p.bytes_read += got;
        // A short read means the file ends before the size its header gives; the rest is written
        // off instead of being asked for again.
        if (got < n) p.bytes_read = p.stream_size;
    }
    // Runs on every call once the file is used up, which end_of_stream allows. Without it the last
    // picture, having no delimiter after it, would never become a unit.
    if (p.bytes_read >= p.stream_size) p.demuxer->end_of_stream();
}

// Decodes units until the next one lies in the future. Late pictures are still decoded, since
// later ones may be predicted from them, but each replaces the one before, so only the newest is
// shown. With a first stamp of 90000, a unit stamped 93003 gets t = 3003: it waits at 20 ms (now =
// 1800) and is decoded at 40 ms (now = 3600).
void advance_video(PsmfPlayer& p) {
    const int64_t now = movie_time(p);
    for (;;) {
        if (!p.pending) {
            feed(p, true);
            p.pending = p.demuxer->pop_video();
            if (!p.pending) {
                // No unit is left, so the decoder is asked for a picture it still holds back. The
                // previous picture stays if it has none, and the game can go on fetching it.
                Picture last;
                if (p.video->drain(last)) p.picture = std::move(last);
                p.video_done = true;
                return;
            }
        }
        int64_t t = 0;
        const int64_t pts = p.pending->pts;
        // The first unit sets the origin and keeps t at 0. A missing stamp gives origin 0, which
        // is not negative, so this branch is taken once per restart.
        if (p.base_pts < 0) {
            p.base_pts = pts >= 0 ? pts : 0;
        } else {
            t = pts >= 0 ? pts - p.base_pts : p.picture_pts + kFrameTicks;
        }
        // Waits only when there is a picture to show meanwhile. Until the first one comes out,
        // units are decoded whatever their time. The unit stays in pending for the next call.
        if (p.picture && t > now) return;
        Picture decoded;
        if (p.video->decode(p.pending->bytes, decoded)) p.picture = std::move(decoded);
        // Updated even when decode returned no picture, because the next unit without a stamp
        // counts on from this value.
        p.picture_pts = t;
        p.pending.reset();
    }
}

// The request holds the line stride at +0 and the destination at +4, and receives the picture's
// time at +8. The caller must have checked that its 12 bytes are in memory and that a picture
// exists.
void write_video(ambrel::GuestMemory& m, const PsmfPlayer& p, uint32_t request) {
    const Picture& picture = *p.picture;
    // The stride is made even before the zero test, so a request of 1 also ends up as the default
    // 512.
    uint32_t stride = m.load32(request) & ~1u;
    if (stride == 0) stride = 512;
    const uint32_t destination = m.load32(request + 4);
    // The copied area is the smaller of the decoded picture and the size from the file header,
    // where 0 sets no limit. A picture 272 rows high under a header height of 160 is cut to 160
    // rows.
    const uint32_t columns = std::min(picture.width, p.width == 0 ? picture.width : p.width);
    const uint32_t rows = p.height != 0 && p.height < picture.height ? p.height : picture.height;
    write_picture_rect(m, destination, stride, p.pixel_format, picture, {0, 0, columns, rows});
    // Times below 1, including the -1 of no time, are reported as 0 and not as a huge unsigned
    // number.
    m.store32(request + 8, p.picture_pts < 1 ? 0 : static_cast<uint32_t>(p.picture_pts));
}

// --- handlers ---

void scePsmfPlayerCreate(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    ambrel::GuestMemory& m = rt.memory;
    const uint32_t handle = ctx.gpr[kA0];
    const uint32_t params = ctx.gpr[kA1];
    const char* name = "scePsmfPlayerCreate";
    if (!m.contains(handle, 4) || !m.contains(params, 12)) {
        trace_psmfplayer_call(ctx, name, kBadAddress, "", 2);
        return;
    }
    // The size the game offers is only checked, as the player works in host memory. A refusal
    // clears the handle word, so it does not keep naming an older player.
    if (m.load32(params + 4) < kMinimumBuffer) {
        m.store32(handle, 0);
        trace_psmfplayer_call(ctx, name, kSmallBuffer, "", 2);
        return;
    }
    auto player = std::make_unique<PsmfPlayer>();
    restart_playback(*player);
    // An existing player under this key is destroyed by the assignment. The handle word then
    // stores its own address, which is the key find_player looks up.
    players()[handle] = std::move(player);
    m.store32(handle, handle);
    trace_psmfplayer_call(ctx, name, 0, "", 2);
}

void scePsmfPlayerDelete(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    ambrel::GuestMemory& m = rt.memory;
    if (find_player(m, ctx.gpr[kA0]) == nullptr) {
        trace_psmfplayer_call(ctx, "scePsmfPlayerDelete", kBadPlayer, "", 1);
        return;
    }
    // The key has to be read from the handle word before the next line clears it.
    players().erase(m.load32(ctx.gpr[kA0]));
    m.store32(ctx.gpr[kA0], 0);
    trace_psmfplayer_call(ctx, "scePsmfPlayerDelete", 0, "", 1);
}

void scePsmfPlayerSetPsmf(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    const char* name = "scePsmfPlayerSetPsmf";
    PsmfPlayer* p = find_player(rt.memory, ctx.gpr[kA0]);
    if (p == nullptr || p->status != kStatusCreated) {
        trace_psmfplayer_call(ctx, name, kBadPlayer, "", 2);
        return;
    }
    const std::string path = read_path(rt.memory, ctx.gpr[kA1]);
    // Zero-filled, so stream entries beyond a short read have id 0 and count as neither video nor
    // audio.
    std::array<uint8_t, kPackBytes> header{};
    const int64_t got = path.empty() ? -1 : read_guest_file(path, 0, header);
    uint32_t result = kBadAddress;
    // 144 bytes are the least that cover the width and height at 142 and 143. An empty path, a
    // failed read and a wrong magic all end in kBadAddress.
    if (got >= 144 && header[0] == 'P' && header[1] == 'S' && header[2] == 'M' && header[3] == 'F') {
        p->path = path;
        p->data_offset = be32(&header[8]);
        p->stream_size = be32(&header[12]);
        const uint32_t n = (uint32_t{header[128]} << 8) | header[129];
        if (n <= kMaxStreams) {
            p->video_streams = 0;
            p->audio_streams = 0;
            // The table starts at byte 130 with 16 bytes an entry, so 119 whole entries fit in the
            // 2048 bytes read: 130 + 16 * 119 = 2034. A count from 120 to 128 is accepted, but
            // only these are looked at.
            for (uint32_t i = 0; i < std::min<uint32_t>(n, 119); ++i) {
                const uint8_t id = header[130 + 16 * i];
                if (id >= 0xE0) ++p->video_streams;
                if (id == 0xBD) ++p->audio_streams;
            }
            // Both sizes come from the first stream entry, in units of 16 pixels: 30 and 17 give
            // 480x272.
            p->width = header[142] * 16u;
            p->height = header[143] * 16u;
            p->status = kStatusSet;
            result = 0;
        }
    }
    trace_psmfplayer_call(ctx, name, result,
                          path + " " + std::to_string(p->width) + "x" + std::to_string(p->height) +
                              " video=" + std::to_string(p->video_streams) +
                              " audio=" + std::to_string(p->audio_streams) +
                              " size=" + std::to_string(p->stream_size),
                          2);
}

void scePsmfPlayerReleasePsmf(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    PsmfPlayer* p = find_player(rt.memory, ctx.gpr[kA0]);
    if (p == nullptr || p->status <= kStatusCreated) {
        trace_psmfplayer_call(ctx, "scePsmfPlayerReleasePsmf", kBadPlayer, "", 1);
        return;
    }
    // Drops queued units and decoder state, and the created status then lets scePsmfPlayerSetPsmf
    // accept another movie on the same player.
    restart_playback(*p);
    p->status = kStatusCreated;
    trace_psmfplayer_call(ctx, "scePsmfPlayerReleasePsmf", 0, "", 1);
}

void scePsmfPlayerStart(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    ambrel::GuestMemory& m = rt.memory;
    const char* name = "scePsmfPlayerStart";
    PsmfPlayer* p = find_player(m, ctx.gpr[kA0]);
    const uint32_t params = ctx.gpr[kA1];
    if (p == nullptr || p->status == kStatusCreated) {
        trace_psmfplayer_call(ctx, name, kBadPlayer, "", 3);
        return;
    }
    if (!m.contains(params, 24)) {
        trace_psmfplayer_call(ctx, name, kBadAddress, "", 3);
        return;
    }
    const uint32_t mode = m.load32(params + 16);
    if (mode >= 6) {
        trace_psmfplayer_call(ctx, name, kBadValue, "", 3);
        return;
    }
    // Compared as signed numbers, so a negative stream number passes, while a movie without video
    // refuses 0.
    if (static_cast<int32_t>(m.load32(params + 4)) >= p->video_streams) {
        trace_psmfplayer_call(ctx, name, kBadStream, "", 3);
        return;
    }
    if (ctx.gpr[kA2] != 0) {
        log_once("psmfplayer-seek",
                 "[psmfplayer] starting a movie part-way through is not implemented; it starts from the beginning");
    }
    p->play_mode = mode;
    // Also run when the movie is already playing, so a second start begins again from the first
    // byte.
    restart_playback(*p);
    p->status = kStatusPlaying;
    trace_psmfplayer_call(ctx, name, 0, "mode=" + std::to_string(mode), 3);
}

void scePsmfPlayerStop(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    PsmfPlayer* p = find_player(rt.memory, ctx.gpr[kA0]);
    if (p == nullptr || p->status <= 3) {
        trace_psmfplayer_call(ctx, "scePsmfPlayerStop", kBadPlayer, "", 1);
        return;
    }
    // Only the status changes here; the old playback state stays until the next start or release
    // renews it.
    p->status = kStatusSet;
    trace_psmfplayer_call(ctx, "scePsmfPlayerStop", 0, "", 1);
}

void scePsmfPlayerBreak(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    const bool found = find_player(rt.memory, ctx.gpr[kA0]) != nullptr;
    trace_psmfplayer_call(ctx, "scePsmfPlayerBreak", found ? 0 : kBadPlayer, "", 1);
}

void scePsmfPlayerUpdate(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    PsmfPlayer* p = find_player(rt.memory, ctx.gpr[kA0]);
    if (p == nullptr || p->status <= 3) {
        trace_psmfplayer_call(ctx, "scePsmfPlayerUpdate", kBadPlayer, "", 1);
        return;
    }
    // Video ends only through scePsmfPlayerGetVideoData, which sets video_done. Sound holds up the
    // end only if the game has taken some and its units have not run out; a game that never asks
    // for sound finishes on video alone.
    if (p->status == kStatusPlaying && p->video_done &&
        (!p->audio_clock_on || p->audio_done || p->audio_streams == 0)) {
        if (p->loop) {
            restart_playback(*p);
        } else {
            p->status = kStatusFinished;
        }
    }
    trace_psmfplayer_call(ctx, "scePsmfPlayerUpdate", 0, "", 1);
}

void scePsmfPlayerGetVideoData(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    ambrel::GuestMemory& m = rt.memory;
    const char* name = "scePsmfPlayerGetVideoData";
    PsmfPlayer* p = find_player(m, ctx.gpr[kA0]);
    const uint32_t request = ctx.gpr[kA1];
    if (p == nullptr || p->status <= 3) {
        trace_psmfplayer_call(ctx, name, kBadPlayer, "", 2);
        return;
    }
    if (!m.contains(request, 12)) {
        trace_psmfplayer_call(ctx, name, kBadAddress, "", 2);
        return;
    }
    // While paused the clock is not consulted and the current picture is written again.
    if (p->play_mode != kPaused) advance_video(*p);
    if (!p->picture) {
        trace_psmfplayer_call(ctx, name, kNothing, "no picture yet", 2);
        return;
    }
    write_video(m, *p, request);
    trace_psmfplayer_call(ctx, name, 0, "pts=" + std::to_string(p->picture_pts), 2);
}

void scePsmfPlayerGetAudioData(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    ambrel::GuestMemory& m = rt.memory;
    const char* name = "scePsmfPlayerGetAudioData";
    PsmfPlayer* p = find_player(m, ctx.gpr[kA0]);
    const uint32_t buffer = ctx.gpr[kA1];
    if (p == nullptr || p->status <= 3) {
        trace_psmfplayer_call(ctx, name, kBadPlayer, "", 2);
        return;
    }
    uint8_t* out = m.raw_pointer(buffer, kAudioPairs * 4);
    if (!m.contains(buffer, kAudioPairs * 4) || out == nullptr) {
        trace_psmfplayer_call(ctx, name, kBadAddress, "", 2);
        return;
    }
    if (p->play_mode == kPaused || p->audio_streams == 0) {
        trace_psmfplayer_call(ctx, name, kNothing, "", 2);
        return;
    }
    // Feeding and popping come before the decoder is opened, because cutting the frame is what
    // fills in audio_frame_bytes and audio_channels.
    feed(*p, false);
    std::optional<AccessUnit> unit = p->demuxer->pop_audio();
    if (!unit) {
        p->audio_done = true;
        trace_psmfplayer_call(ctx, name, kNothing, "end", 2);
        return;
    }
    // The frame size counts an 8-byte header that the decoder's block size leaves out, so a frame
    // of 384 bytes opens it with 376. A channel field of 0 is taken as mono.
    if (!p->audio->is_open() && p->demuxer->audio_frame_bytes > 8) {
        const uint32_t channels = p->demuxer->audio_channels == 0 ? 1 : p->demuxer->audio_channels;
        p->audio->open(audio::AtracCodec::atrac3plus, channels,
                       static_cast<uint32_t>(p->demuxer->audio_frame_bytes - 8), {});
    }
    // Starts as silence. If the decoder did not open, the game still gets a full buffer of zeros,
    // and the clock moves on as usual.
    std::array<int16_t, kAudioPairs * 2> samples{};
    const uint64_t pairs = p->audio->is_open() ? p->audio->decode(unit->bytes, samples.data()) : 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        // Written low byte first, the guest's order, whatever the host's own order is.
        const auto value = static_cast<uint16_t>(samples[i]);
        out[2 * i] = static_cast<uint8_t>(value);
        out[2 * i + 1] = static_cast<uint8_t>(value >> 8);
    }
    if (!p->audio_clock_on) {
        // Carries the kernel-clock time over so that pictures do not jump when sound takes over:
        // 45000 ticks (half a second) become 22050 pairs. It must run before audio_clock_on is
        // set, because movie_time would otherwise read the audio clock being initialised.
        p->audio_clock = movie_time(*p) * 44100 / 90000;
        p->audio_clock_on = true;
    }
    p->audio_clock += kAudioPairs;
    trace_psmfplayer_call(ctx, name, 0, pairs == 0 ? "silent" : "", 2);
}

void scePsmfPlayerGetAudioOutSize(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    const bool found = find_player(rt.memory, ctx.gpr[kA0]) != nullptr;
    trace_psmfplayer_call(ctx, "scePsmfPlayerGetAudioOutSize", found ? kAudioPairs * 4 : kBadPlayer, "", 1);
}

void scePsmfPlayerGetCurrentStatus(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    const PsmfPlayer* p = find_player(rt.memory, ctx.gpr[kA0]);
    trace_psmfplayer_call(ctx, "scePsmfPlayerGetCurrentStatus", p != nullptr ? p->status : kBadPlayer, "", 1);
}

void scePsmfPlayerGetPsmfInfo(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    ambrel::GuestMemory& m = rt.memory;
    const char* name = "scePsmfPlayerGetPsmfInfo";
    const PsmfPlayer* p = find_player(m, ctx.gpr[kA0]);
    const uint32_t info = ctx.gpr[kA1];
    if (p == nullptr || p->status <= kStatusCreated) {
        trace_psmfplayer_call(ctx, name, kBadPlayer, "", 4);
        return;
    }
    if (!m.contains(info, 20)) {
        trace_psmfplayer_call(ctx, name, kBadAddress, "", 4);
        return;
    }
    // Five words: the stream counts go to +4 and +8, and the others are written as 0.
    const std::array<uint32_t, 5> words = {0, static_cast<uint32_t>(p->video_streams),
                                           static_cast<uint32_t>(p->audio_streams), 0, 0};
    for (size_t i = 0; i < words.size(); ++i) m.store32(info + 4 * static_cast<uint32_t>(i), words[i]);
    // Width and height are optional outputs: a null or unmapped pointer is skipped without failing
    // the call.
    if (ctx.gpr[kA2] != 0 && m.contains(ctx.gpr[kA2], 4)) m.store32(ctx.gpr[kA2], p->width);
    if (ctx.gpr[kA3] != 0 && m.contains(ctx.gpr[kA3], 4)) m.store32(ctx.gpr[kA3], p->height);
    trace_psmfplayer_call(ctx, name, 0, std::to_string(p->width) + "x" + std::to_string(p->height), 4);
}

void scePsmfPlayerConfigPlayer(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    const char* name = "scePsmfPlayerConfigPlayer";
    PsmfPlayer* p = find_player(rt.memory, ctx.gpr[kA0]);
    if (p == nullptr) {
        trace_psmfplayer_call(ctx, name, kBadPlayer, "", 3);
        return;
    }
    const uint32_t setting = ctx.gpr[kA1];
    const auto value = static_cast<int32_t>(ctx.gpr[kA2]);
    uint32_t result = 0;
    if (setting == 0) {
        if (value == 0 || value == 1) {
            // The value is inverted: 0 turns looping on and 1 turns it off.
            p->loop = value == 0;
        } else {
            result = kBadValue;
        }
    } else if (setting == 1) {
        if (value >= -1 && value <= 3) {
            // -1 selects the default format 3, the same one a new player starts with.
            p->pixel_format = value == -1 ? 3 : static_cast<uint32_t>(value);
        } else {
            result = kBadValue;
        }
    } else {
        result = kBadStream;
    }
    trace_psmfplayer_call(ctx, name, result, "", 3);
}

void scePsmfPlayerChangePlayMode(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    const char* name = "scePsmfPlayerChangePlayMode";
    PsmfPlayer* p = find_player(rt.memory, ctx.gpr[kA0]);
    if (p == nullptr || p->status <= 3) {
        trace_psmfplayer_call(ctx, name, kBadPlayer, "", 3);
        return;
    }
    const uint32_t mode = ctx.gpr[kA1];
    // The comparison is unsigned, so negative modes are refused too; a refused mode leaves the
    // current one in place.
    if (mode < 6) p->play_mode = mode;
    trace_psmfplayer_call(ctx, name, mode < 6 ? 0 : kBadStream, "", 3);
}

void register_player(HleRegistrar& registrar) {
    constexpr const char* module = "scePsmfPlayer";
    registrar.add(module, "scePsmfPlayerCreate", scePsmfPlayerCreate);
    registrar.add(module, "scePsmfPlayerDelete", scePsmfPlayerDelete);
    registrar.add(module, "scePsmfPlayerSetPsmf", scePsmfPlayerSetPsmf);
    // The CB name shares the handler of the plain call.
    registrar.try_add(module, "scePsmfPlayerSetPsmfCB", scePsmfPlayerSetPsmf);
    registrar.add(module, "scePsmfPlayerReleasePsmf", scePsmfPlayerReleasePsmf);
    registrar.add(module, "scePsmfPlayerStart", scePsmfPlayerStart);
    registrar.add(module, "scePsmfPlayerStop", scePsmfPlayerStop);
    registrar.add(module, "scePsmfPlayerBreak", scePsmfPlayerBreak);
    registrar.add(module, "scePsmfPlayerUpdate", scePsmfPlayerUpdate);
    registrar.add(module, "scePsmfPlayerGetVideoData", scePsmfPlayerGetVideoData);
    registrar.add(module, "scePsmfPlayerGetAudioData", scePsmfPlayerGetAudioData);
    registrar.add(module, "scePsmfPlayerGetAudioOutSize", scePsmfPlayerGetAudioOutSize);
    registrar.add(module, "scePsmfPlayerGetCurrentStatus", scePsmfPlayerGetCurrentStatus);
    registrar.add(module, "scePsmfPlayerGetPsmfInfo", scePsmfPlayerGetPsmfInfo);
    registrar.add(module, "scePsmfPlayerConfigPlayer", scePsmfPlayerConfigPlayer);
    registrar.add(module, "scePsmfPlayerChangePlayMode", scePsmfPlayerChangePlayMode);
}

}  // namespace

}  // namespace kelvane::movie

namespace kelvane {

void register_psmfplayer(HleRegistrar& registrar) {
    // A fresh kernel starts without players.
    movie::players().clear();
    // Without a usable video decoder none of the handlers is registered. The players are cleared
    // before this test, so that happens either way.
    if (!movie::AvcDecoder::available()) return;
    movie::register_player(registrar);
}

}  // namespace kelvane
