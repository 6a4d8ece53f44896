// The run-time pack: find with its fall-back look-ups, shared replacements,
// request and consumed, the loaders with their budget, decoding into the
// proportional canvas, and names found without regard to case.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/guest_memory.h"
#include "gpu/ge/draw_records.h"
#include "gpu/texture_pack/texture_pack.h"
#include "tests/common/fifo.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"
#include "tests/gpu/texture_pack/pack_files.h"

namespace kelvane::gpu {

// Reaches the pack's loader set-up and budget, which only `open` and the
// loaders touch otherwise.
struct TexturePackTestAccess {
    // Reads the pack without starting its loaders, so a test can pick their number and set the
    // budget before anything is decoded.
    static std::unique_ptr<TexturePack> parse(const std::filesystem::path& folder, std::string& error) {
        return TexturePack::parse(folder, "QRZX31740", error);
    }
    static void start_loaders(TexturePack& pack, unsigned count) { pack.start_loaders(count); }
    // The count is shared with the loader threads, hence the lock. No loader is woken, so a test
    // sets the count before it makes a request.
    static void set_pending(TexturePack& pack, uint64_t bytes) {
        std::lock_guard<std::mutex> lock(pack.queue_mutex_);
        pack.pending_bytes_ = bytes;
    }
    // Requests not yet taken by a loader; one being decoded is no longer in the queue.
    static size_t queued(TexturePack& pack) {
        std::lock_guard<std::mutex> lock(pack.queue_mutex_);
        return pack.queue_.size();
    }
};

namespace {

namespace fs = std::filesystem;
using pack_test::write_file;
using Access = TexturePackTestAccess;

constexpr uint32_t kTexels = 0x08A00000;
using pack_test::kGame;

using pack_test::texture;

// Waits (boundedly) for the loaders to finish with a replacement.
ReplacementStatus settled(const Replacement& replacement) {
    // 2000 rounds of 5 ms allow at least ten seconds, enough for a slow machine while a stuck
    // loader still ends the test.
    for (int i = 0; i < 2000; ++i) {
        // Acquire order pairs with a release store by the loader, so that a caller who sees ready
        // may also read the pixels and sizes written before it.
        const ReplacementStatus status = replacement.status.load(std::memory_order_acquire);
        // Anything but queued ends the wait, unrequested too, so request has to come before this
        // call.
        if (status != ReplacementStatus::queued) {
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A timeout is reported as queued, which fails the caller's comparison with ready or failed.
    return ReplacementStatus::queued;
}

// Reads one pixel as a 32-bit value with red in the lowest byte and alpha in the highest. In an
// image 3 wide, pixel (0, 1) starts at byte 12. There is no bounds check, so the replacement must
// be ready and not yet consumed.
uint32_t pixel(const Replacement& replacement, uint32_t x, uint32_t y) {
    uint32_t value = 0;
    std::memcpy(&value, replacement.pixels.data() + (size_t{y} * replacement.width + x) * 4, 4);
    return value;
}

class Replacements : public testing::Test {
protected:
    // Gives the textures some content to hash; the tests place theirs from kTexels upwards inside
    // this area.
    void SetUp() override {
        pack_test::fill_guest(memory_, kTexels, 0x100000, 2654435761u);
    }
    // The key of a texture under the pack's options.
    TexturePackKey key_of(const TexturePack& pack, const TextureState& state, uint16_t max_v = 0) {
        // Tests compute the key and do not write it out, because the options and hash ranges
        // change it. The same state and max_v then have to be passed to find.
        TexturePackKey key;
        uint32_t w = 0;
        uint32_t h = 0;
        EXPECT_TRUE(compute_texture_pack_key(memory_, state, max_v, pack.options, key, w, h));
        return key;
    }
    // Writes the ini and opens the pack with its loaders running. A failure here does not stop the
    // test and gives null, so callers check the pointer before using it.
    std::unique_ptr<TexturePack> open(const std::string& ini, std::string extra_error = {}) {
        write_file(folder_ / "textures.ini", ini);
        std::string error;
        auto pack = TexturePack::open(folder_, kGame, error);
        EXPECT_TRUE(pack) << error << extra_error;
        return pack;
    }

    test_support::TempFolder temp_{"texpack"};
    // Built from temp_, which therefore has to be declared first: members are initialised in the
    // order of declaration.
    fs::path folder_ = temp_ / "pack";
    ambrel::GuestMemory memory_{0x2000000};
};

TEST(ReplacementLoaders, OneLoaderPerFourHardwareThreadsAtLeastOneAtMostTwo) {
    // The count is threads / 4 held between 1 and 2: 7 gives 1, 8 gives 2, and 64 gives 16, cut to
    // 2. Zero is included because the standard library may report it when the number of threads is
    // unknown.
    for (auto [threads, loaders] : {std::pair{0u, 1u}, {1u, 1u}, {4u, 1u}, {7u, 1u}, {8u, 2u}, {64u, 2u}}) {
        EXPECT_EQ(TexturePack::loader_count(threads), loaders) << threads;
    }
}

TEST(ReplacementLoaders, TheTraceSwitchIsOffOnlyForNothingOrZero) {
    // A null pointer is what getenv gives for a variable that is not set.
    EXPECT_FALSE(texture_pack_trace_switch(nullptr));
    EXPECT_FALSE(texture_pack_trace_switch(""));
    EXPECT_FALSE(texture_pack_trace_switch("0"));
    // The text is compared, not its numeric value, so 00 switches the trace on.
    EXPECT_TRUE(texture_pack_trace_switch("00"));
    EXPECT_TRUE(texture_pack_trace_switch("yes"));
}

TEST_F(Replacements, FindFallsBackThroughTheSevenLookUpsInOrder) {
    const TextureState state = texture(kTexels, 64, 64);
    // A pack in which nothing is keyed is refused, so the ini needs one entry to open at all. The
    // test clears it and fills the map by hand, since the real keys depend on the memory's
    // content.
    auto pack = open("[options]\nhash = xxh64\n[hashes]\n0000000000000000ffffffff = placeholder.png\n");
    ASSERT_TRUE(pack);
    const TexturePackKey k = key_of(*pack, state);
    const uint64_t c = k.cache_key;
    const uint32_t h = k.data_hash;
    // The lower half holds what the key says apart from the address, the upper half the address
    // alone.
    const uint64_t low = c & 0xFFFFFFFFull;
    const uint64_t high = c & 0xFFFFFFFF00000000ull;
    // Listed in order of preference, the full key first. After it come the key without address and
    // hash, without the hash, without the address, then address with hash, address alone, and last
    // the hash alone.
    const std::vector<TexturePackKey> forms = {{c, h}, {low, 0}, {c, 0}, {low, h}, {high, h}, {high, 0}, {0, h}};
    // Entering the forms from the last to the first, each new one wins.
    pack->hashes.clear();
    // Testing before the decrement lets an unsigned index run from 6 down to 0 without wrapping.
    for (size_t i = forms.size(); i-- > 0;) {
        // The weaker forms stay in the map, so every round checks that the new entry beats all
        // those behind it, and not only that it is found.
        pack->hashes[forms[i]] = "form" + std::to_string(i) + ".png";
        const std::shared_ptr<Replacement> found = pack->find(memory_, state, 0);
        ASSERT_TRUE(found) << i;
        EXPECT_EQ(found->name, "form" + std::to_string(i) + ".png");
    }
    pack->hashes.clear();
    // One changed bit in the lower half matches none of the seven forms, although the address and
    // the hash are right.
    pack->hashes[{c ^ 1, h}] = "other.png";
    EXPECT_FALSE(pack->find(memory_, state, 0));
    // An entry with an empty name is a decision to replace nothing, which differs from having no
    // entry at all.
    pack->hashes[{c, h}] = "";
    EXPECT_FALSE(pack->find(memory_, state, 0)) << "an empty name keeps the game's texture";
    EXPECT_FALSE(pack->find(memory_, texture(0x0C000000, 64, 64), 0)) << "no key, no replacement";

    // Without the address the address forms are no look-ups of their own:
    // the key's address half is zero, so (address, hash) is (0, hash).
    pack->options.ignore_address = true;
    // `high` was taken from the key before the option changed and still carries the address, so
    // this entry must now be out of reach.
    pack->hashes.clear();
    pack->hashes[{high, h}] = "addressed.png";
    EXPECT_FALSE(pack->find(memory_, state, 0));
    pack->hashes[{0, h}] = "any.png";
    EXPECT_EQ(pack->find(memory_, state, 0)->name, "any.png");
}

TEST_F(Replacements, KeysNamingOneImageShareItAndTheFirstFixesItsSizesAndFilter) {
    // The sizes and addresses differ, so the two textures have different keys, and the shared
    // replacement shows whose sizes it took.
    const TextureState small = texture(kTexels, 64, 32);
    const TextureState large = texture(kTexels + 0x10000, 128, 128);
    auto pack = open("[options]\nhash = xxh64\n[hashes]\n0000000000000000ffffffff = x.png\n");
    ASSERT_TRUE(pack);
    pack->hashes.clear();
    pack->hashes[key_of(*pack, small)] = "shared.png";
    pack->hashes[key_of(*pack, large)] = "shared.png";
    pack->filters[key_of(*pack, small)] = ReplacementFilter::nearest;
    // The default-constructed key holds the filter for images whose own key has none.
    pack->filters[TexturePackKey{}] = ReplacementFilter::linear;
    const std::shared_ptr<Replacement> first = pack->find(memory_, small, 0);
    const std::shared_ptr<Replacement> second = pack->find(memory_, large, 0);
    ASSERT_TRUE(first);
    // The same object, not an equal copy: replacements are shared by image name, so one decode
    // serves both textures.
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->path, folder_ / "shared.png");
    // Sizes and filter come from the small texture because it was looked up first. Reversing the
    // two find calls would give 128 by 128 and the linear filter.
    EXPECT_EQ(first->texture_width, 64u);
    EXPECT_EQ(first->texture_height, 32u);
    EXPECT_EQ(first->hashed_width, 64u);
    EXPECT_EQ(first->filter, ReplacementFilter::nearest);
    // Looking a texture up starts no loading; only request does.
    EXPECT_EQ(first->status.load(), ReplacementStatus::unrequested);

    // Another image takes the pack-wide default filter.
    pack->hashes[key_of(*pack, large)] = "own.png";
    EXPECT_EQ(pack->find(memory_, large, 0)->filter, ReplacementFilter::linear);

    // No file: the one request fails, and a second request does nothing.
    testing::internal::CaptureStderr();
    pack->request(*first);
    EXPECT_EQ(settled(*first), ReplacementStatus::failed);
    // The same object through the other pointer. Had it been queued again, the message below would
    // appear twice or the status would have left failed.
    pack->request(*second);
    EXPECT_EQ(first->status.load(), ReplacementStatus::failed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[texpack] cannot use shared.png: missing or unreadable\n");
}

TEST_F(Replacements, DecodesEveryPngKindAndNamesWhyOthersCannotBeUsed) {
    // x sits in the bits from 4 up and y in those from 12 up, so each pixel tells its own place:
    // (1, 0) is 0x80000010 and (0, 1) is 0x80001000. The alpha of 0x80 shows that colours are not
    // multiplied by it.
    write_file(folder_ / "rgba8.png", pack_test::rgba_png(3, 2, [](uint32_t x, uint32_t y) { return 0x80000000u | (x << 4) | (y << 12); }));
    // 16-bit RGBA: the high byte of each sample stays.
    const std::vector<uint8_t> wide = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xFF, 0xEE,
                                       0xAB, 0xCD, 0x01, 0x02, 0x7F, 0x00, 0x80, 0x01};
    write_file(folder_ / "rgba16.png", pack_test::png(2, 1, 16, 6, wide, 16));
    // The indices are 1 then 0, so the first pixel takes the second colour, 40, 50, 60, which
    // reads as 0xFF3C3228.
    write_file(folder_ / "palette.png", pack_test::png(2, 1, 8, 3, {1, 0}, 2, {10, 20, 30, 40, 50, 60}));
    write_file(folder_ / "grey.png", pack_test::png(2, 1, 8, 0, {0x40, 0xC0}, 2));
    // Transparency chunks become alpha: one grey level, and palette entries.
    write_file(folder_ / "grey_key.png", pack_test::png(2, 1, 8, 0, {0x40, 0xC0}, 2, {}, {0x00, 0xC0}));
    // The transparency list has one entry, for colour 0. Colour 1 lies beyond it and stays opaque,
    // so only the second pixel gets alpha 0x11.
    write_file(folder_ / "palette_alpha.png",
               pack_test::png(2, 1, 8, 3, {1, 0}, 2, {10, 20, 30, 40, 50, 60}, {0x11}));
    // Adam7: every pass's pixels land where they belong.
    std::vector<uint8_t> rgb;
    // Nine by nine goes one pixel beyond Adam7's 8 by 8 pattern in both directions, so the start
    // of a second pattern is covered too. The largest sample is 8 * 20 = 160 and fits a byte.
    for (uint32_t y = 0; y < 9; ++y) {
        for (uint32_t x = 0; x < 9; ++x) {
            rgb.insert(rgb.end(), {static_cast<uint8_t>(x * 20), static_cast<uint8_t>(y * 20), 0x55});
        }
    }
    write_file(folder_ / "interlaced.png", pack_test::png(9, 9, 8, 2, rgb, 27, {}, {}, true));
    std::vector<uint8_t> cut = pack_test::solid_png(64, 64, 0xFF00FF00u);
    // Half of a valid file: the header is intact and the pixel data breaks off.
    cut.resize(cut.size() / 2);
    write_file(folder_ / "truncated.png", cut);
    write_file(folder_ / "text.png", std::string("not an image at all"));
    // The largest image's header over 100 bytes of stored rows.
    std::vector<uint8_t> start = {0x78, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00};
    start.resize(100, 0x5A);
    write_file(folder_ / "false_header.png", pack_test::promising_png(8192, 8192, 8, start));
    // Only the width is excessive; with 16 rows the image is small in bytes, so the sides have to
    // be checked as well as the total.
    write_file(folder_ / "wide.png", pack_test::png(9000, 16, 8, 0, std::vector<uint8_t>(9000 * 16, 7), 9000));
    write_file(folder_ / "empty.png", std::string());
    // Larger than any 8192 x 8192 PNG can be: refused before it is read
    // (the file is sparse, so it costs no disk).
    write_file(folder_ / "huge.png", pack_test::solid_png(2, 2, 0xFFFFFFFFu));
    // 8192 x 8192 pixels of 16-bit RGBA take 512 MiB, and this file is 600. It still begins with a
    // valid 2 x 2 image, so nothing but its length can be the reason for the refusal.
    fs::resize_file(folder_ / "huge.png", 600ull << 20);
    fs::create_directories(folder_ / "folder.png");
    // For failures `message` is the start of the warning, and for truncated.png the reason is left
    // open. `pixels` lists the first pixels row by row and may stop before the image does.
    struct Case {
        const char* name;
        ReplacementStatus status;
        std::string message;
        uint32_t width;
        uint32_t height;
        std::vector<uint32_t> pixels;
    };
    const std::vector<Case> cases = {
        {"rgba8.png", ReplacementStatus::ready, "", 3, 2, {0x80000000u, 0x80000010u, 0x80000020u, 0x80001000u}},
        {"rgba16.png", ReplacementStatus::ready, "", 2, 1, {0xFF9A5612u, 0x807F01ABu}},
        {"palette.png", ReplacementStatus::ready, "", 2, 1, {0xFF3C'3228u, 0xFF1E140Au}},
        {"grey.png", ReplacementStatus::ready, "", 2, 1, {0xFF404040u, 0xFFC0C0C0u}},
        {"grey_key.png", ReplacementStatus::ready, "", 2, 1, {0xFF404040u, 0x00C0C0C0u}},
        {"palette_alpha.png", ReplacementStatus::ready, "", 2, 1, {0xFF3C'3228u, 0x111E140Au}},
        {"interlaced.png", ReplacementStatus::ready, "", 9, 9,
         {0xFF550000u, 0xFF550014u, 0xFF550028u, 0xFF55003Cu, 0xFF550050u, 0xFF550064u, 0xFF550078u, 0xFF55008Cu,
          0xFF5500A0u, 0xFF551400u, 0xFF551414u}},
        {"truncated.png", ReplacementStatus::failed, "[texpack] cannot use truncated.png: ", 0, 0, {}},
        {"text.png", ReplacementStatus::failed, "[texpack] cannot use text.png: unknown image type\n", 0, 0, {}},
        {"false_header.png", ReplacementStatus::failed,
         "[texpack] cannot use false_header.png: Not enough image data\n", 0, 0, {}},
        {"wide.png", ReplacementStatus::failed, "[texpack] cannot use wide.png: too large\n", 0, 0, {}},
        {"missing.png", ReplacementStatus::failed, "[texpack] cannot use missing.png: missing or unreadable\n", 0, 0, {}},
        {"huge.png", ReplacementStatus::failed, "[texpack] cannot use huge.png: too large\n", 0, 0, {}},
        {"empty.png", ReplacementStatus::failed, "[texpack] cannot use empty.png: missing or unreadable\n", 0, 0, {}},
        {"folder.png", ReplacementStatus::failed, "[texpack] cannot use folder.png: missing or unreadable\n", 0, 0, {}},
    };
    auto pack = open("[options]\nhash = xxh64\n[hashes]\n0000000000000000ffffffff = x.png\n");
    ASSERT_TRUE(pack);
    pack->hashes.clear();
    for (size_t i = 0; i < cases.size(); ++i) {
        // Each case takes its own address, 0x4000 apart, and so its own key; no replacement is
        // carried over from the case before.
        const TextureState state = texture(kTexels + static_cast<uint32_t>(i) * 0x4000, 8, 8);
        pack->hashes[key_of(*pack, state)] = cases[i].name;
        const std::shared_ptr<Replacement> replacement = pack->find(memory_, state, 0);
        ASSERT_TRUE(replacement) << cases[i].name;
        // Captured anew for every case, so a warning can be tied to its image. The capture ends
        // once the status settles, so the loader has to print the warning before it stores failed.
        testing::internal::CaptureStderr();
        pack->request(*replacement);
        EXPECT_EQ(settled(*replacement), cases[i].status) << cases[i].name;
        const std::string message = testing::internal::GetCapturedStderr();
        if (cases[i].status == ReplacementStatus::failed) {
            EXPECT_EQ(message.substr(0, cases[i].message.size()), cases[i].message) << message;
            EXPECT_GT(message.size(), cases[i].message.size() - 1) << message;
            EXPECT_TRUE(replacement->pixels.empty());
            continue;
        }
        EXPECT_EQ(message, "");
        EXPECT_EQ(replacement->width, cases[i].width) << cases[i].name;
        EXPECT_EQ(replacement->height, cases[i].height) << cases[i].name;
        ASSERT_EQ(replacement->pixels.size(), size_t{cases[i].width} * cases[i].height * 4);
        for (size_t p = 0; p < cases[i].pixels.size(); ++p) {
            // Turns the running index into a position: in the image 9 wide, index 9 is (0, 1).
            EXPECT_EQ(pixel(*replacement, static_cast<uint32_t>(p % cases[i].width),
                            static_cast<uint32_t>(p / cases[i].width)),
                      cases[i].pixels[p])
                << cases[i].name << " pixel " << p;
        }
        // Decoded pixels count against the budget until they are handed back.
        const uint64_t before = pack->pending_bytes();
        EXPECT_GE(before, replacement->pixels.size());
        // Marks the replacement as released, frees its pixels and takes their size off the budget.
        // The size below is worked out from the case, since the vector is empty by then: 3 x 2 x 4
        // = 24 bytes for rgba8.png.
        pack->consumed(*replacement);
        EXPECT_EQ(replacement->status.load(), ReplacementStatus::released);
        EXPECT_TRUE(replacement->pixels.empty());
        EXPECT_EQ(pack->pending_bytes(), before - size_t{cases[i].width} * cases[i].height * 4);
    }
}

// The loader reads an image only inside the pack: a link named in [hashes]
// and a file reached through a linked folder are refused with the reason, a
// link within the pack is followed, and a FIFO is refused without waiting.
TEST_F(Replacements, ImagesAreReadOnlyInsideThePackAndNeverWaitedOn) {
    const fs::path outside = temp_ / "elsewhere";
    write_file(outside / "secret.png", pack_test::solid_png(2, 2, 0xFF0000FFu));
    // The picture outside is red and this one green, so the pixel check also tells which file was
    // read.
    write_file(folder_ / "real.png", pack_test::solid_png(2, 2, 0xFF00FF00u));
    fs::create_symlink(outside / "secret.png", folder_ / "out.png");
    fs::create_symlink(folder_ / "real.png", folder_ / "in.png");
    fs::create_symlink(outside, folder_ / "away");
    // Lives through all the cases, since its returns_promptly also times those that have nothing
    // to do with the FIFO.
    const test_support::Fifo fifo(folder_ / "fifo.png");
    struct Case {
        const char* name;
        ReplacementStatus status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"out.png", ReplacementStatus::failed, "[texpack] cannot use out.png: it leads out of the pack folder\n"},
        {"away/secret.png", ReplacementStatus::failed,
         "[texpack] cannot use away/secret.png: it leads out of the pack folder\n"},
        {"in.png", ReplacementStatus::ready, ""},
        {"fifo.png", ReplacementStatus::failed,
         "[texpack] cannot use fifo.png: it is not a regular file (a FIFO, a device or a socket)\n"},
    };
    auto pack = open("[options]\nhash = xxh64\n[hashes]\n0000000000000000ffffffff = x.png\n");
    ASSERT_TRUE(pack);
    for (size_t i = 0; i < cases.size(); ++i) {
        const TextureState state = texture(kTexels + static_cast<uint32_t>(i) * 0x4000, 2, 2);
        pack->hashes[key_of(*pack, state)] = cases[i].name;
        const std::shared_ptr<Replacement> replacement = pack->find(memory_, state, 0);
        ASSERT_TRUE(replacement) << cases[i].name;
        testing::internal::CaptureStderr();
        // Starts as queued, which no case expects, so a call that did not finish cannot pass.
        ReplacementStatus status = ReplacementStatus::queued;
        // The request and the wait are timed together, because the file is opened on a loader
        // thread and not inside request.
        EXPECT_TRUE(fifo.returns_promptly([&] {
            pack->request(*replacement);
            status = settled(*replacement);
        })) << cases[i].name;
        EXPECT_EQ(status, cases[i].status) << cases[i].name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), cases[i].message) << cases[i].name;
        if (status == ReplacementStatus::ready) {
            EXPECT_EQ(pixel(*replacement, 1, 1), 0xFF00FF00u);
            // Gives the pixels back, so that this image no longer counts against the budget.
            pack->consumed(*replacement);
        }
    }
}

TEST_F(Replacements, AHashRangesImageSitsInACanvasInProportionToTheWholeTexture) {
    // Address and size match the range in the ini exactly, which is what makes the 480 x 272
    // apply.
    TextureState state = texture(kTexels, 512, 512);
    state.format = TextureFormat::rgb565;
    write_file(folder_ / "screen.png",
               pack_test::rgba_png(960, 544, [](uint32_t x, uint32_t y) { return 0xFF000000u | (x & 0xFF) | ((y & 0xFF) << 8); }));
    auto pack = open("[options]\nhash = xxh64\n[hashranges]\n0x08A00000,512,512 = 480,272\n"
                     "[hashes]\n0000000000000000ffffffff = x.png\n");
    ASSERT_TRUE(pack);
    // The key is computed with the pack's options, so the hash range is already at work here, as
    // it will be in find.
    pack->hashes[key_of(*pack, state)] = "screen.png";
    const std::shared_ptr<Replacement> replacement = pack->find(memory_, state, 0);
    ASSERT_TRUE(replacement);
    // The hashed size is the part the game fills, kept beside the full texture size of 512 by 512.
    EXPECT_EQ(replacement->hashed_width, 480u);
    EXPECT_EQ(replacement->hashed_height, 272u);
    pack->request(*replacement);
    ASSERT_EQ(settled(*replacement), ReplacementStatus::ready);
    // The image covers only the hashed part, so the canvas grows by the same ratio: 960 * 512 /
    // 480 = 1024 and 544 * 512 / 272 = 1024. Texture coordinates of the whole texture then still
    // meet the right pixels.
    EXPECT_EQ(replacement->width, 1024u);
    EXPECT_EQ(replacement->height, 1024u);
    EXPECT_EQ(pixel(*replacement, 0, 0), 0xFF000000u);
    // The image's last pixel. 959 & 0xFF is 191 and 543 & 0xFF is 31, so its value is 0xFF001FBF;
    // a row copied with the wrong stride would not give this.
    EXPECT_EQ(pixel(*replacement, 959, 543), 0xFF000000u | (959 & 0xFF) | ((543 & 0xFF) << 8));
    // One step past the image in each direction the canvas is transparent black, not stretched or
    // repeated pixels.
    EXPECT_EQ(pixel(*replacement, 960, 0), 0u);
    EXPECT_EQ(pixel(*replacement, 0, 544), 0u);
    EXPECT_EQ(pixel(*replacement, 1023, 1023), 0u);
    // The budget counts the whole canvas, 4 MiB, and not the 960 x 544 pixels of the file.
    EXPECT_EQ(pack->pending_bytes(), 1024u * 1024 * 4);
}

TEST_F(Replacements, AMissingNameIsFoundAgainWithoutRegardToCase) {
    // Two files whose names differ only in case: an exact name reads its
    // own, a name matching neither exactly reads whichever the walk met first.
    write_file(folder_ / "tex" / "a.png", pack_test::solid_png(2, 2, 0xFF0000FFu));
    write_file(folder_ / "TEX" / "A.png", pack_test::solid_png(2, 2, 0xFFFF0000u));
    auto pack = open("[options]\nhash = xxh64\n[hashes]\n0000000000000000ffffffff = x.png\n");
    ASSERT_TRUE(pack);
    const TextureState blind = texture(kTexels, 8, 8);
    const TextureState exact = texture(kTexels + 0x1000, 8, 8);
    // Differs from both files in the folder's case or the name's, so only the search without
    // regard to case can find one.
    pack->hashes[key_of(*pack, blind)] = "Tex/A.PNG";
    pack->hashes[key_of(*pack, exact)] = "TEX/A.png";
    const std::shared_ptr<Replacement> found = pack->find(memory_, blind, 0);
    const std::shared_ptr<Replacement> own = pack->find(memory_, exact, 0);
    ASSERT_TRUE(found && own);
    pack->request(*found);
    pack->request(*own);
    ASSERT_EQ(settled(*found), ReplacementStatus::ready);
    ASSERT_EQ(settled(*own), ReplacementStatus::ready);
    EXPECT_EQ(found->path, folder_ / "Tex/A.PNG") << "the path stays as first tried";
    EXPECT_EQ(found->name, "Tex/A.PNG");
    // Which file the folder walk meets first is up to the file system, so both colours are right.
    EXPECT_TRUE(pixel(*found, 1, 1) == 0xFF0000FFu || pixel(*found, 1, 1) == 0xFFFF0000u) << pixel(*found, 1, 1);
    // An exact match is tried first; the search without regard to case must not hand this name the
    // other file.
    EXPECT_EQ(pixel(*own, 1, 1), 0xFFFF0000u);
}

TEST_F(Replacements, TheBudgetHoldsBackNewDecodesUntilPixelsAreReleased) {
    write_file(folder_ / "textures.ini", "[options]\nhash = xxh64\n[hashes]\n0000000000000000ffffffff = x.png\n");
    write_file(folder_ / "next.png", pack_test::solid_png(4, 4, 0xFFFFFFFFu));
    std::string error;
    // Read without loaders, so that their number is set here and does not depend on the machine.
    std::unique_ptr<TexturePack> pack = Access::parse(folder_, error);
    ASSERT_TRUE(pack) << error;
    Access::start_loaders(*pack, 2);
    const TextureState state = texture(kTexels, 8, 8);
    pack->hashes[key_of(*pack, state)] = "next.png";
    const std::shared_ptr<Replacement> next = pack->find(memory_, state, 0);
    // Set before the request: with the budget still free, a loader could take the image at once.
    Access::set_pending(*pack, 300ull << 20);
    pack->request(*next);
    // Long enough for an idle loader to take the request if the budget did not stop it. On a very
    // slow machine the check may pass without proving this, but it does not fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(next->status.load(), ReplacementStatus::queued);
    // The request waits in the queue itself; a loader does not take it out and then wait.
    EXPECT_EQ(Access::queued(*pack), 1u);

    // Handing back 45 MiB leaves 255 MiB: below the limit, so the loader goes on.
    Replacement held;
    // A stand-alone replacement that plays an image decoded earlier. consumed goes by the size of
    // its pixels, so it has to hold real bytes.
    held.pixels.resize(45u << 20);
    held.status.store(ReplacementStatus::ready);
    // Besides lowering the count, this has to wake the loaders; otherwise the request would stay
    // queued until the wait below ran out.
    pack->consumed(held);
    EXPECT_EQ(held.status.load(), ReplacementStatus::released);
    ASSERT_EQ(settled(*next), ReplacementStatus::ready);
    // The 255 MiB left over plus the new image's 4 x 4 x 4 = 64 bytes.
    EXPECT_EQ(pack->pending_bytes(), (255ull << 20) + 64);

    // Releasing more than is counted leaves 0.
    Access::set_pending(*pack, 10);
    // The image returns 64 bytes while only 10 are counted. A plain unsigned subtraction would
    // wrap to a huge number and hold back all later decodes.
    pack->consumed(*next);
    EXPECT_EQ(pack->pending_bytes(), 0u);
}

TEST_F(Replacements, DestroyingWithAHundredQueuedDropsThemAndJoins) {
    std::string ini = "[options]\nhash = xxh64\n[hashes]\n";
    // A large image with changing pixels keeps the single loader busy while the other requests
    // pile up behind it.
    write_file(folder_ / "big.png", pack_test::rgba_png(1024, 1024, [](uint32_t x, uint32_t y) { return x * 7919u ^ y * 104729u; }));
    write_file(folder_ / "textures.ini", ini + "0000000000000000ffffffff = x.png\n");
    std::string error;
    std::unique_ptr<TexturePack> pack = Access::parse(folder_, error);
    ASSERT_TRUE(pack) << error;
    // One loader makes the order plain: while it decodes big.png, nothing else leaves the queue.
    Access::start_loaders(*pack, 1);
    pack->hashes.clear();
    std::vector<std::shared_ptr<Replacement>> requested;
    for (uint32_t i = 0; i < 101; ++i) {
        const TextureState state = texture(kTexels + i * 0x1000, 8, 8);
        // The other hundred names have no file, so a loader that did reach them would set them to
        // failed and they would drop out of the count below.
        pack->hashes[key_of(*pack, state)] = i == 0 ? "big.png" : "big" + std::to_string(i) + ".png";
        // Holding the shared pointers keeps the replacements alive after the pack is gone, so that
        // their status can still be read.
        requested.push_back(pack->find(memory_, state, 0));
        ASSERT_TRUE(requested.back());
    }
    testing::internal::CaptureStderr();
    for (const auto& replacement : requested) {
        pack->request(*replacement);
    }
    // The destructor must come back with work still queued, and the loader must have ended, since
    // nothing may touch the replacements while they are counted.
    pack.reset();
    // Thrown away: how many missing files were reported depends on how far the loader got.
    testing::internal::GetCapturedStderr();
    size_t still_queued = 0;
    for (const auto& replacement : requested) {
        still_queued += replacement->status.load() == ReplacementStatus::queued ? 1 : 0;
    }
    // The loader finishes what it holds; the rest are never decoded.
    EXPECT_GE(still_queued, 90u);
    // The first image is either finished or was not started; being cut off by the shutdown must
    // not show up as a failure.
    EXPECT_NE(requested[0]->status.load(), ReplacementStatus::failed);
}

TEST_F(Replacements, TheTraceNamesEachLookUpsOutcome) {
    // Read again once the variable is back, so that later tests trace nothing.
    struct RereadAfter {
        // Declared before the environment guard and so destroyed after it: the variable gets its
        // old value first, and only then is it read again.
        ~RereadAfter() { reread_texture_pack_trace_for_tests(); }
    } reread_after;
    test_support::ScopedEnv environment;
    environment.set("VESK_TRACE_TEXTURE_PACK", "yes");
    // The switch is read once and kept, so a change to the variable has no effect until it is read
    // again.
    reread_texture_pack_trace_for_tests();
    ASSERT_TRUE(texture_pack_trace());
    const TextureState state = texture(0x48A00004, 8, 8);
    auto pack = open("[options]\nhash = xxh64\n[hashes]\n0000000000000000ffffffff = x.png\n");
    ASSERT_TRUE(pack);
    const TexturePackKey key = key_of(*pack, state);
    // Every line starts alike: address in lower-case hex, size, format number and key. Only the
    // ending tells the outcomes apart.
    const std::string prefix = "[texpack] 0x48a00004 8x8 fmt=3 key " + format_texture_pack_key(key);
    // An entry with an empty name and a missing entry both give no replacement, but the trace
    // words them differently, so that a pack's author can tell a choice from a gap.
    for (const auto& [name, suffix] : {std::pair<std::string, std::string>{"", " (kept by the pack)"},
                                       {"shown.png", " -> shown.png"}}) {
        pack->hashes[key] = name;
        // Made anew on each round, so that the text compared is that of a single look-up.
        test_support::Captured out(std::cout);
        pack->find(memory_, state, 0);
        EXPECT_EQ(out.str(), prefix + suffix + "\n");
    }
    // Removing the entry leaves the third outcome, a texture with a valid key that the pack does
    // not know.
    pack->hashes.erase(key);
    test_support::Captured out(std::cout);
    pack->find(memory_, state, 0);
    EXPECT_EQ(out.str(), prefix + " (not in the pack)\n");
}

}  // namespace
}  // namespace kelvane::gpu
