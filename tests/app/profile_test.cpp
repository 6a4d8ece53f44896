/*
 * Checks the SHA-256 code, the game profile with its editions, the prefixed environment lookups
 * and the resource folders beside the program. The hash tests compare one-shot, piecewise,
 * accelerated and file digests with known values or with each other. The profile and the active
 * edition are global state, so the fixtures derived from RestoresProfile copy the profile before a
 * test and put it back afterwards, with no edition active. The font test has to work in the folder
 * beside the running program, so it refuses to start if a fonts folder is there and removes the
 * one it makes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "config/env.h"
#include "config/game_profile.h"
#include "config/sha256.h"
#include "core/error.h"
#include "tests/app/app_test_support.h"

namespace {

namespace fs = std::filesystem;

using kelvane::test::ScopedVariable;
using kelvane::test::TempFolder;

// The span borrows the string's storage, so the string must outlive it. A call such as
// bytes_of("abc") builds a temporary string that lasts only to the end of the full expression,
// which is long enough for an argument but not for a stored span.
std::span<const uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The standard fixes the output of mt19937 for a given seed, so a failing case comes back with the
// same bytes on each run. Each byte is the low eight bits of one generated number.
std::vector<uint8_t> random_bytes(size_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) {
        b = static_cast<uint8_t>(generator());
    }
    return bytes;
}

// Returns void because ASSERT macros can only leave a void function. A failed write ends this
// helper and marks the test failed, but the caller carries on. The stream closes on return, so the
// caller may read the file straight after.
void write_file(const fs::path& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

struct Sha256Vector {
    const char* name;
    std::string message;
    const char* digest;
};

// The lengths meet the padding in different ways. SHA-256 adds at least 9 bytes and fills up to
// 64: 56 bytes (448 bits) plus 9 is 65, so a second block is needed; 112 bytes leave 48 in the
// second block, and 48 plus 9 still fits; a million bytes are exactly 15625 blocks, so the padding
// takes a block of its own.
std::vector<Sha256Vector> standard_vectors() {
    return {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
         "mnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"a million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

TEST(Sha256, StandardVectorsOneShotAndInPieces) {
    for (const auto& v : standard_vectors()) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(ambrel::sha256_bytes(bytes_of(v.message)), v.digest);

        // Piece sizes that straddle the 64-byte block in every way.
        for (size_t piece : {size_t{1}, size_t{3}, size_t{55}, size_t{63}, size_t{64}, size_t{65},
                             size_t{1000}}) {
            SCOPED_TRACE(piece);
            ambrel::Sha256 hash;
            const auto all = bytes_of(v.message);
            // The minimum cuts the last piece to what is left: 56 bytes in pieces of 55 go in as
            // 55 and then 1. The empty message skips the loop, which checks finish() with no
            // update() before it.
            for (size_t at = 0; at < all.size(); at += piece) {
                hash.update(all.subspan(at, std::min(piece, all.size() - at)));
            }
            EXPECT_EQ(ambrel::sha256_hex(hash.finish()), v.digest);
        }
    }
}

// The first digest is thrown away on purpose. If finish() left any state, buffered bytes or length
// behind, the second digest would not be the known one for "abc".
TEST(Sha256, HasherStartsAfreshAfterFinish) {
    ambrel::Sha256 hash;
    hash.update(bytes_of("something else entirely"));
    hash.finish();
    hash.update(bytes_of("abc"));
    EXPECT_EQ(ambrel::sha256_hex(hash.finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, SameBytesAtAnyAlignmentGiveTheSameText) {
    const std::vector<uint8_t> data = random_bytes(4096 + 8, 7);
    const std::string expected = ambrel::sha256_bytes(std::span(data).first(4096));
    // Offsets 1 to 7 shift the same 4096 bytes to each other position relative to an 8-byte step,
    // which would expose code that reads whole words and relies on their alignment.
    for (size_t offset = 1; offset < 8; ++offset) {
        std::vector<uint8_t> shifted(4096 + offset);
        std::copy_n(data.begin(), 4096, shifted.begin() + static_cast<std::ptrdiff_t>(offset));
        EXPECT_EQ(ambrel::sha256_bytes(std::span(shifted).subspan(offset, 4096)), expected) << offset;
    }
}

// The processor's SHA instructions and the portable rounds must agree on
// every block count, including a run of many blocks in one call.
TEST(Sha256, AcceleratedBlocksMatchPortable) {
    // Without this check the accelerated call would run instructions the processor lacks and end
    // the whole test program, so the test is skipped instead of failed.
    if (!ambrel::sha256_blocks::accelerated_available()) {
        GTEST_SKIP() << "this processor has no SHA instructions";
    }
    // Holds 40 blocks of 64 bytes, the largest count in the loop below. A larger count there needs
    // a larger buffer here, because the block functions get only a pointer and a count.
    const std::vector<uint8_t> data = random_bytes(64 * 40, 11);
    for (size_t blocks : {size_t{1}, size_t{2}, size_t{17}, size_t{40}}) {
        uint32_t portable[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        uint32_t accelerated[8];
        // Both functions update the eight state words in place, so the copy has to be taken before
        // the first of them runs; otherwise the second would start from the first one's result.
        std::memcpy(accelerated, portable, sizeof portable);
        ambrel::sha256_blocks::portable(portable, data.data(), blocks);
        ambrel::sha256_blocks::accelerated(accelerated, data.data(), blocks);
        EXPECT_EQ(std::memcmp(portable, accelerated, sizeof portable), 0) << blocks;
    }
}

TEST(Sha256, FileDigestEqualsDigestOfItsBytes) {
    TempFolder folder;
    constexpr size_t kMiB = size_t{1} << 20;
    // 55 bytes plus the 9 of padding fill one block exactly, while 56 need a second. The sizes
    // around one MiB, and 3 MiB plus 17 bytes, would show a reader that loses or repeats bytes
    // between large reads.
    for (size_t size : {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{63}, size_t{64},
                        size_t{65}, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 17}) {
        SCOPED_TRACE(size);
        // Seeding with the size gives each length its own contents, and size 0 gives an empty
        // vector and so an empty file.
        const std::vector<uint8_t> data = random_bytes(size, static_cast<uint32_t>(size));
        const fs::path file = folder.path() / ("data_" + std::to_string(size) + ".bin");
        write_file(file, data);
        EXPECT_EQ(ambrel::sha256_file(file), ambrel::sha256_bytes(data));
    }
}

TEST(Sha256, FileThatCannotBeReadThrows) {
    TempFolder folder;
    const fs::path missing = folder.path() / "missing.elf";
    // A try block is used instead of EXPECT_THROW because the message is compared too. It must
    // hold the path, so that the player can tell which file was missing.
    try {
        ambrel::sha256_file(missing);
        FAIL() << "no exception for a missing file";
    } catch (const ambrel::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open file for SHA-256: " + missing.string());
    }
    // A folder opens on this system but cannot be read; a digest of nothing
    // would pass for an empty file.
    EXPECT_THROW(ambrel::sha256_file(folder.path()), ambrel::Error);
}

// Puts the profile and the active edition back as they were, so a test may
// give the profile digests, editions and tables of its own.
class RestoresProfile : public ::testing::Test {
protected:
    RestoresProfile() : saved_(kelvane::game()) {}
    // Runs after the test body has ended, when local arrays given to the profile no longer exist.
    // The assignment replaces the views of them without reading what they pointed to.
    ~RestoresProfile() override {
        kelvane::mutable_game_for_tests() = saved_;
        // The active edition is held by pointer, and the tests point it at local objects. Clearing
        // it here keeps a later test from following a pointer to an edition that is gone.
        kelvane::set_active_variant(nullptr);
    }
    kelvane::GameProfile& profile() { return kelvane::mutable_game_for_tests(); }

private:
    kelvane::GameProfile saved_;
};

// These empty classes only give each group of tests a suite name of its own on the shared fixture.
// Two of them have the same names as types in kelvane, so the tests write those types with their
// namespace.
class GameProfile : public RestoresProfile {};
class ProfileVariant : public RestoresProfile {};
class Env : public RestoresProfile {};

TEST_F(GameProfile, TextsOfThisGame) {
    const kelvane::GameProfile& g = kelvane::game();
    struct Case {
        const char* field;
        const char* actual;
        const char* expected;
    };
    const Case cases[] = {
        {"program_name", g.program_name, "VeskNative"},
        {"long_title", g.long_title, "Vellor Vesk Native"},
        {"env_prefix", g.env_prefix, "VESK"},
        {"data_organization", g.data_organization, "tolvary"},
        {"data_application", g.data_application, "VeskNative"},
        {"disc_id", g.disc_id, "QRZX31740"},
        {"disc_id_dashed", g.disc_id_dashed, "QRZX-31740"},
        {"title", g.title, "Vellor Vesk"},
        {"disc_executable_path", g.disc_executable_path, "PSP_GAME/SYSDIR/BOOT.BIN"},
        {"disc_param_path", g.disc_param_path, "PSP_GAME/PARAM.SFO"},
        {"boot_path", g.boot_path, "disc0:/PSP_GAME/SYSDIR/EBOOT.BIN"},
        {"save_prefix", g.save_prefix, "QRZX31740"},
        {"content_pack_heading", g.content_pack_heading, "Download packs"},
        {"player_name_label", g.player_name_label, "Pilot name"},
        {"default_player_name", g.default_player_name, "Pilot"},
        {"adhoc_product_code", g.adhoc_product_code, "QRZX31740"},
        {"texture_detail_option", g.texture_detail_option, "texture_detail"},
    };
    for (const auto& c : cases) {
        // A null text ends the test with the field's name, since a null here means that the
        // profile lacks a text it must have. The parts that may be absent are checked for null
        // further down.
        ASSERT_NE(c.actual, nullptr) << c.field;
        EXPECT_STREQ(c.actual, c.expected) << c.field;
    }
    // Must be an ASSERT, because the next line reads the first character.
    ASSERT_NE(g.release_description, nullptr);
    EXPECT_NE(g.release_description[0], '\0');
    EXPECT_EQ(g.overlay_export_prefix, nullptr);
    EXPECT_EQ(g.trigger_profile_note, nullptr);
}

TEST_F(GameProfile, NumbersSwitchesAndAbsentParts) {
    const kelvane::GameProfile& g = kelvane::game();
    EXPECT_EQ(g.load_address, 0x08804000u);
    EXPECT_EQ(g.ram_size, 0x02000000u);
    EXPECT_EQ(g.default_internal_scale, 0u);
    EXPECT_TRUE(g.has_default_internal_scale);
    EXPECT_EQ(g.frame_vblanks, 1u);
    EXPECT_EQ(g.system_language, 1u);
    EXPECT_EQ(g.button_preference, 1u);
    EXPECT_TRUE(g.allow_unrecognised_executable);
    EXPECT_FALSE(g.adhoc_menu);
    EXPECT_FALSE(g.right_stick_camera);
    EXPECT_TRUE(g.variants.empty());
    EXPECT_TRUE(g.other_releases.empty());
    EXPECT_TRUE(g.overlay_slots.empty());
    EXPECT_TRUE(g.trigger_profiles.empty());
    EXPECT_EQ(g.camera_hooks, nullptr);
    EXPECT_EQ(g.glyph_cache, nullptr);
    EXPECT_EQ(g.cut_thresholds, nullptr);
    EXPECT_EQ(g.patch_loaded_image, nullptr);
    EXPECT_EQ(g.fast_loading_allowed, nullptr);
    // game() hands out one object, not a copy, so a reference taken early in a test also shows
    // changes made later through mutable_game_for_tests().
    EXPECT_EQ(&kelvane::game(), &g);
}

// Until the supported release's digests are recorded, nothing is known,
// not even an empty digest.
TEST_F(GameProfile, NoExecutableIsKnownWithoutDigests) {
    ASSERT_NE(kelvane::game().executable_sha256, nullptr);
    EXPECT_STREQ(kelvane::game().executable_sha256, "");
    EXPECT_FALSE(kelvane::is_known_executable(""));
    // This is the digest of zero bytes, the same as in the "empty" row of standard_vectors(). An
    // executable that was read as nothing must not count as known.
    EXPECT_FALSE(kelvane::is_known_executable(
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST_F(GameProfile, SaveFolders) {
    const kelvane::GameProfile& g = kelvane::game();
    // Five player saves come first and twelve content packs follow. The loops below rely on that
    // split at index 5, and the ASSERT keeps them inside the table.
    ASSERT_EQ(g.save_folders.size(), 17u);
    const std::string prefix = g.save_prefix;
    for (size_t i = 0; i < 5; ++i) {
        const auto& row = g.save_folders[i];
        // Folders count from 0 and labels from 1: row 0 is QRZX31740P0000 with the label "Profile
        // 1", and row 4 is QRZX31740P0004 with "Profile 5".
        EXPECT_EQ(std::string(row.folder), prefix + "P000" + std::to_string(i));
        EXPECT_EQ(std::string(row.label), "Profile " + std::to_string(i + 1));
        EXPECT_TRUE(row.player_save);
        EXPECT_FALSE(row.content_pack);
    }
    std::vector<std::string> seen;
    for (size_t i = 5; i < g.save_folders.size(); ++i) {
        const auto& row = g.save_folders[i];
        const std::string folder = row.folder;
        SCOPED_TRACE(folder);
        // rfind with position 0 can match only at the start, so this is a test for the prefix. It
        // is an ASSERT because the substr below would throw on a text shorter than the prefix.
        ASSERT_EQ(folder.rfind(prefix + "D", 0), 0u);
        const std::string code = folder.substr(prefix.size() + 1);
        EXPECT_GE(code.size(), 7u);
        EXPECT_LE(code.size(), 12u);
        for (char ch : code) {
            EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) << ch;
        }
        EXPECT_NE(row.label[0], '\0');
        EXPECT_FALSE(row.player_save);
        EXPECT_TRUE(row.content_pack);
        // Looked up before the folder is added, or it would find itself. Only packs are compared
        // with each other, as the letter after the prefix, P or D, already separates them from the
        // player saves.
        EXPECT_EQ(std::find(seen.begin(), seen.end(), folder), seen.end());
        seen.push_back(folder);
    }
}

TEST_F(GameProfile, GameOptions) {
    struct Case {
        const char* name;
        const char* label;
        const char* first;
        const char* second;
        uint32_t default_value;
    };
    const Case cases[] = {
        {"sixty_fps", "30 fps modes", "Original", "60 fps", 1},
        {"smooth_flashes", "Flashes", "Original", "Smooth", 1},
        {"sprite_upscale", "Text and sprites", "Original", "Upscaled", 0},
        {"texture_detail", "Texture detail", "Original", "Enhanced", 1},
        {"display_rate", "Display rate", "Original", "Display", 1},
    };
    const auto options = kelvane::enhancements::options();
    ASSERT_EQ(options.size(), std::size(cases));
    // Equal data pointers show that the profile refers to the very table that options() returns,
    // so the two cannot drift apart.
    EXPECT_EQ(kelvane::game().game_options.data(), options.data());
    EXPECT_EQ(kelvane::game().game_options.size(), options.size());
    for (size_t i = 0; i < options.size(); ++i) {
        const auto& option = options[i];
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(option.name, c.name);
        EXPECT_STREQ(option.label, c.label);
        ASSERT_EQ(option.values.size(), 2u);
        EXPECT_STREQ(option.values[0], c.first);
        EXPECT_STREQ(option.values[1], c.second);
        EXPECT_EQ(option.default_value, c.default_value);
        // The default is an index into values, not a value itself: 0 picks "Original" and 1 the
        // second text. It must therefore stay below the number of values.
        EXPECT_LT(option.default_value, option.values.size());
        ASSERT_NE(option.description, nullptr);
        EXPECT_GT(std::strlen(option.description), 40u);
    }
}

// Number 0 is the built-in standard profile and number n is row n - 1 of the profile's table. With
// two rows, 1 gives "swap", 2 gives "face" and 3 falls back to "standard"; with no rows, even
// 0xFFFFFFFF does.
TEST_F(GameProfile, TriggerProfileNumbers) {
    const kelvane::TriggerProfile rows[] = {
        {"swap", "Swapped (R / L)", 0x200, 0x100},
        {"face", "Face buttons", 0x4000, 0x2000},
    };
    struct Case {
        uint32_t number;
        const char* name;
    };
    const Case without_rows[] = {{0, "standard"}, {1, "standard"}, {0xFFFFFFFF, "standard"}};
    for (const auto& c : without_rows) {
        EXPECT_STREQ(kelvane::trigger_profile(c.number).name, c.name) << c.number;
    }
    const auto& standard = kelvane::standard_trigger_profile();
    EXPECT_STREQ(standard.label, "Standard (L / R)");
    EXPECT_EQ(standard.left_buttons, 0x100u);
    EXPECT_EQ(standard.right_buttons, 0x200u);

    profile().trigger_profiles = rows;
    const Case with_rows[] = {{0, "standard"}, {1, "swap"}, {2, "face"}, {3, "standard"}};
    for (const auto& c : with_rows) {
        EXPECT_STREQ(kelvane::trigger_profile(c.number).name, c.name) << c.number;
    }
}

// The tests compare only the addresses of these functions and do not call them. The a versions go
// into the profile and the b versions into an edition, so a returned pointer tells which of the
// two supplied it.
void hle_a(kelvane::HleRegistrar&) {}
void hle_b(kelvane::HleRegistrar&) {}
void patch_a(ambrel::Runtime&, const ambrel::Elf32Image&) {}
void patch_b(ambrel::Runtime&, const ambrel::Elf32Image&) {}

constexpr const char* kDigestA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// Used as a disc digest where kDigestA is the executable digest of the same edition, so a lookup
// that reads the wrong one of the two is caught.
constexpr const char* kDiscA = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr const char* kDigestB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr const char* kProfileDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST_F(ProfileVariant, EmptyEditionTableFindsNothingAndActiveHooksAreTheProfiles) {
    const uint32_t slots[] = {0x08A00000};
    profile().register_extra_hle = hle_a;
    profile().patch_loaded_image = patch_a;
    profile().overlay_slots = slots;
    for (const char* digest : {"", kDigestA, kDiscA, kProfileDigest}) {
        EXPECT_EQ(kelvane::find_variant(digest), nullptr) << digest;
        EXPECT_EQ(kelvane::find_variant_by_disc_digest(digest), nullptr) << digest;
    }
    EXPECT_EQ(kelvane::active_variant(), nullptr);
    // With no edition active, the hooks and the overlay slots come straight from the profile.
    EXPECT_EQ(kelvane::active_register_extra_hle(), &hle_a);
    EXPECT_EQ(kelvane::active_patch_loaded_image(), &patch_a);
    ASSERT_EQ(kelvane::active_overlay_slots().size(), 1u);
    EXPECT_EQ(kelvane::active_overlay_slots()[0], 0x08A00000u);
}

TEST_F(ProfileVariant, EditionsAreFoundByExactDigest) {
    // The third member is the disc digest and the fourth the executable digest. The rows without
    // digests check that a null is skipped instead of read as text, and "shadow" repeats the
    // digest of "second" to show that the first match wins.
    const kelvane::ProfileVariant variants[] = {
        {"first", "First edition", kDiscA, kDigestA, nullptr, nullptr, {}},
        {"no_digests", "Without digests", nullptr, nullptr, nullptr, nullptr, {}},
        {"empty_digests", "Empty digests", "", "", nullptr, nullptr, {}},
        {"second", "Second edition", nullptr, kDigestB, nullptr, nullptr, {}},
        {"shadow", "Same digest as the second", nullptr, kDigestB, nullptr, nullptr, {}},
    };
    profile().variants = variants;
    profile().executable_sha256 = kProfileDigest;

    const std::string upper_a(64, 'A');
    // One character more and one fewer than a known digest: the whole text has to match, not just
    // a beginning or an end of it.
    const std::string longer_a = std::string(kDigestA) + "a";
    const std::string shorter_a = std::string(kDigestA).substr(1);
    struct Case {
        std::string digest;
        const kelvane::ProfileVariant* by_executable;
        const kelvane::ProfileVariant* by_disc;
        bool known;
    };
    // An executable is known when its digest is that of the profile or of an edition.
    // kProfileDigest is thus known although no edition has it, while kDiscA finds an edition by
    // disc and still does not count as a known executable.
    const Case cases[] = {
        {kDigestA, &variants[0], nullptr, true},
        {kDiscA, nullptr, &variants[0], false},
        {kDigestB, &variants[3], nullptr, true},
        {kProfileDigest, nullptr, nullptr, true},
        {upper_a, nullptr, nullptr, false},
        {longer_a, nullptr, nullptr, false},
        {shorter_a, nullptr, nullptr, false},
        {"", nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digest);
        EXPECT_EQ(kelvane::find_variant(c.digest), c.by_executable);
        EXPECT_EQ(kelvane::find_variant_by_disc_digest(c.digest), c.by_disc);
        EXPECT_EQ(kelvane::is_known_executable(c.digest), c.known);
    }

    std::string upper_profile = kProfileDigest;
    for (char& ch : upper_profile) {
        // toupper is undefined for negative values other than EOF, and a plain char may be
        // negative, hence the cast to unsigned char first.
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    EXPECT_FALSE(kelvane::is_known_executable(upper_profile));
}

TEST_F(ProfileVariant, ActiveEditionOverridesOnlyWhatItHas) {
    const uint32_t profile_slots[] = {0x08A00000, 0x08A40000};
    const uint32_t edition_slots[] = {0x08B00000};
    const kelvane::ProfileVariant full{"full", "Full", nullptr, kDigestA, hle_b, patch_b, edition_slots};
    const kelvane::ProfileVariant bare{"bare", "Bare", nullptr, kDigestB, nullptr, nullptr, {}};
    profile().register_extra_hle = hle_a;
    profile().patch_loaded_image = patch_a;
    profile().overlay_slots = profile_slots;

    // The store keeps this pointer and not a copy, as the next check shows, so an edition must
    // live for as long as it is active.
    kelvane::set_active_variant(&full);
    EXPECT_EQ(kelvane::active_variant(), &full);
    EXPECT_EQ(kelvane::active_register_extra_hle(), &hle_b);
    EXPECT_EQ(kelvane::active_patch_loaded_image(), &patch_b);
    ASSERT_EQ(kelvane::active_overlay_slots().size(), 1u);
    EXPECT_EQ(kelvane::active_overlay_slots()[0], 0x08B00000u);

    kelvane::set_active_variant(&bare);
    EXPECT_EQ(kelvane::active_register_extra_hle(), &hle_a);
    EXPECT_EQ(kelvane::active_patch_loaded_image(), &patch_a);
    // An edition's null hook or empty slot list means "use the profile's". The same data pointer
    // shows that the profile's own table comes back.
    EXPECT_EQ(kelvane::active_overlay_slots().data(), profile().overlay_slots.data());
    EXPECT_EQ(kelvane::active_overlay_slots().size(), 2u);

    // With neither the edition nor the profile supplying a hook the result is null, so a caller
    // has to check before calling it.
    profile().register_extra_hle = nullptr;
    EXPECT_EQ(kelvane::active_register_extra_hle(), nullptr);
}

TEST_F(Env, SetUnsetAndEmptyVariables) {
    struct Case {
        const char* name;
        const char* value;  // null: not set
    };
    const Case cases[] = {
        {"PROFILE_TEST_UNSET", nullptr},
        {"PROFILE_TEST_EMPTY", ""},
        {"PROFILE_TEST_ZERO", "0"},
        {"PROFILE_TEST_TEXT", "some value=with equals"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedVariable variable(std::string("VESK_") + c.name, c.value);
        const char* value = kelvane::env(c.name);
        // env_set() asks only whether the variable exists, so an empty text and "0" both count as
        // set. Code that wants an on or off switch has to look at the value.
        EXPECT_EQ(kelvane::env_set(c.name), c.value != nullptr);
        if (c.value == nullptr) {
            EXPECT_EQ(value, nullptr);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(value, c.value);
        }
    }
}

TEST_F(Env, UnprefixedVariableIsNotSeen) {
    ScopedVariable bare("PROFILE_TEST_BARE", "1");
    // Makes sure the prefixed name is absent, so that the lookup can succeed only by wrongly
    // falling back to the bare name set above.
    ScopedVariable prefixed("VESK_PROFILE_TEST_BARE", nullptr);
    EXPECT_EQ(kelvane::env("PROFILE_TEST_BARE"), nullptr);
    EXPECT_FALSE(kelvane::env_set("PROFILE_TEST_BARE"));
}

TEST_F(Env, VariableNameFollowsTheProfilePrefix) {
    EXPECT_EQ(kelvane::env_name("GAME_DIR"), "VESK_GAME_DIR");
    // The prefix is read from the profile at each call and joined with an underscore, so changing
    // it here moves the lookups at once, with nothing cached from the name made before.
    profile().env_prefix = "OTHERGAME";
    EXPECT_EQ(kelvane::env_name("GAME_DIR"), "OTHERGAME_GAME_DIR");
    ScopedVariable variable("OTHERGAME_PROFILE_TEST", "on");
    ASSERT_NE(kelvane::env("PROFILE_TEST"), nullptr);
    EXPECT_STREQ(kelvane::env("PROFILE_TEST"), "on");
}

TEST(ResourceFolders, AreBesideTheProgram) {
    const fs::path program = kelvane::executable_path();
    ASSERT_FALSE(program.empty());
    EXPECT_TRUE(program.is_absolute());
    // Compares the files themselves and not the path texts, so another spelling of the same path
    // or a symbolic link still passes.
    EXPECT_TRUE(fs::equivalent(program, "/proc/self/exe"));
    const fs::path folder = kelvane::executable_directory();
    EXPECT_EQ(folder, program.parent_path());
    EXPECT_EQ(kelvane::bundled_overlay_directory(), folder / "overlays");
    EXPECT_EQ(kelvane::bundled_font_directory(), folder / "fonts");
    const kelvane::ProfileVariant edition{"alt_edition", "Alternative", nullptr, nullptr, nullptr, nullptr, {}};
    // The edition's first member, its short name, is also the file name of its library:
    // "alt_edition" leads to corpora/alt_edition.so.
    EXPECT_EQ(kelvane::variant_corpus_path(edition), folder / "corpora" / "alt_edition.so");
}

TEST(ResourceFolders, BundledFontsAreTheFontFilesSorted) {
    const fs::path fonts = kelvane::bundled_font_directory();
    ASSERT_FALSE(fonts.empty());
    // Must come before the cleanup object exists. That object deletes the whole folder, so a fonts
    // folder that was already there has to end the test first.
    ASSERT_FALSE(fs::exists(fonts)) << "a fonts folder already lies beside the test program";
    EXPECT_TRUE(kelvane::bundled_fonts().empty());

    // The destructor also runs when a later ASSERT leaves the test early. The error_code form of
    // remove_all reports a failed removal without throwing, as a destructor must not throw here.
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } cleanup{fonts};
    // A folder whose name looks like a font: only files may be listed. The call also creates the
    // fonts folder itself.
    fs::create_directories(fonts / "e.ttf");
    fs::create_directories(fonts / "sub");
    const uint8_t byte = 0;
    for (const char* name : {"a.ttf", "B.otf", "c.TTF", "d.txt", "f.ttc", "sub/g.ttf"}) {
        write_file(fonts / name, std::span(&byte, 1));
    }
    // Left out are e.ttf as a folder, c.TTF because the ending is compared with its case, d.txt
    // for its ending, and sub/g.ttf because subfolders are not searched. "B.otf" precedes "a.ttf"
    // as capitals sort before small letters. One zero byte is enough for a file to be listed, so
    // its contents are not examined.
    const std::vector<fs::path> expected = {fonts / "B.otf", fonts / "a.ttf", fonts / "f.ttc"};
    EXPECT_EQ(kelvane::bundled_fonts(), expected);
}

}  // namespace
