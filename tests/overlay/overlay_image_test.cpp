/*
 * Checks the pure lookups beneath the overlay hooks: which slot holds an address, how guest bytes
 * are hashed and when a slot's header counts as valid. No library is loaded; the tests write guest
 * memory or the slot list and compare the answers with tables or with a separate FNV-1a
 * implementation. The hashes must agree with those the test libraries report, since matching an
 * image rests on them.
 */
#include <optional>
#include <string>
#include <vector>

#include "tests/overlay/overlay_fixture.h"

namespace overlay_test {
namespace {

class OverlaySlots : public OverlayFixture {};
class OverlayHash : public OverlayFixture {};
class OverlayHeader : public OverlayFixture {};

constexpr uint32_t kSlotC = 0x08930000;

// A slot includes its start but not its end, so a boundary address belongs to the pair that starts
// there, and the last entry starts none.
TEST_F(OverlaySlots, AnAddressBelongsToTheFirstPairHoldingIt) {
    struct Case {
        const char* label;
        std::vector<uint32_t> slots;
        uint32_t pc;
        std::optional<kelvane::OverlaySlot> expected;
    };
    // In the last case the list gives the pairs A to End, End to B and B to C. B + 4 lies in the
    // first and the third, and the first in the list wins; the middle pair runs backwards and
    // holds nothing. A pair that starts at 0 is skipped even for an address inside it, while the
    // pair after it still counts.
    const std::vector<Case> cases = {
        {"no entries", {}, kSlotA, std::nullopt},
        {"one entry", {kSlotA}, kSlotA, std::nullopt},
        {"start of the first slot", {kSlotA, kSlotB, kSlotEnd}, kSlotA, {{kSlotA, kSlotB}}},
        {"end of a slot is the next one's", {kSlotA, kSlotB, kSlotEnd}, kSlotB, {{kSlotB, kSlotEnd}}},
        {"last entry only closes", {kSlotA, kSlotB, kSlotEnd}, kSlotEnd, std::nullopt},
        {"below every slot", {kSlotA, kSlotB, kSlotEnd}, kSlotA - 4, std::nullopt},
        {"a pair from 0 is no slot", {0, kSlotB, kSlotEnd}, 0x100, std::nullopt},
        {"after a pair from 0", {0, kSlotB, kSlotEnd}, kSlotB + 4, {{kSlotB, kSlotEnd}}},
        {"first in list order", {kSlotA, kSlotEnd, kSlotB, kSlotC}, kSlotB + 4, {{kSlotA, kSlotEnd}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        set_slots(c.slots);
        const std::optional<kelvane::OverlaySlot> slot = kelvane::find_overlay_slot(c.pc);
        // Stops before c.expected is dereferenced when only one side has a value.
        ASSERT_EQ(slot.has_value(), c.expected.has_value());
        if (slot) {
            EXPECT_EQ(slot->start, c.expected->start);
            EXPECT_EQ(slot->end, c.expected->end);
        }
    }
}

// A second implementation to compare with, so that an error in the tested one does not repeat
// itself in the expected value.
uint64_t reference_fnv(const std::vector<uint8_t>& bytes) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (uint8_t byte : bytes) {
        // The xor comes before the multiplication, which is what makes this FNV-1a and not FNV-1;
        // the product wraps modulo 2^64.
        hash = (hash ^ byte) * 0x100000001B3ull;
    }
    return hash;
}

// The hash is the same whether the range is one block of host memory or is
// read byte by byte across the end of a VRAM mirror.
TEST_F(OverlayHash, IsFnv1aOfTheGuestBytesWhereverTheyLie) {
    std::vector<uint8_t> pattern(32);
    for (size_t i = 0; i < pattern.size(); ++i) {
        // The factor is odd, so the 32 bytes all differ and a skipped or repeated byte shows in
        // the hash. At i = 7 the value 264 wraps to 8.
        pattern[i] = static_cast<uint8_t>(i * 37 + 5);
    }
    // From 0x041FFFF0 the 32 bytes split evenly: 16 lie below 0x04200000 and 16 from there on.
    const uint32_t places[] = {0x08800000, 0x041FFFF0};
    for (uint32_t address : places) {
        SCOPED_TRACE(ambrel::hex32(address));
        for (size_t i = 0; i < pattern.size(); ++i) {
            runtime_.memory.store8(address + static_cast<uint32_t>(i), pattern[i]);
        }
        EXPECT_EQ(kelvane::overlay_fnv1a(runtime_.memory, address, pattern.size()),
                  reference_fnv(pattern));
    }

    runtime_.memory.store8(0x08800000, 'a');
    // The well-known FNV-1a value of "a" ties both implementations to the standard; a length of 0
    // gives the start value unchanged.
    EXPECT_EQ(kelvane::overlay_fnv1a(runtime_.memory, 0x08800000, 1), 0xAF63DC4C8601EC8Cull);
    EXPECT_EQ(kelvane::overlay_fnv1a(runtime_.memory, 0x08800000, 0), 0xCBF29CE484222325ull);

    write_image(kAlpha);
    const std::vector<uint8_t> image = image_bytes(kAlpha);
    // The base and the image size are enough for the hash; the other fields keep their defaults.
    kelvane::OverlayLibrary library;
    library.base = kAlpha.slot;
    library.image_size = kAlpha.body_size;
    EXPECT_EQ(kelvane::overlay_image_hash(runtime_.memory, library), image_hash(kAlpha));
    // The hash covers the 64 header bytes as well as the body, although image_size counts only the
    // body.
    EXPECT_EQ(kelvane::overlay_image_hash(runtime_.memory, library), reference_fnv(image));
    EXPECT_EQ(kelvane::overlay_probe_hash(runtime_.memory, kAlpha.slot),
              reference_fnv({image.begin(), image.begin() + 64}));
}

// The fields lie at fixed offsets: magic at 0, load address at 8, the two sizes at 12 and 16, the
// name at 32 to 63.
TEST_F(OverlayHeader, IsValidWithTheMagicAndTheSlotAsLoadAddress) {
    struct Case {
        const char* label;
        uint32_t magic;
        uint32_t load_address;
        uint32_t first_size;
        uint32_t second_size;
        std::string name;  // written into the 32 name bytes, NUL-padded
        std::optional<kelvane::OverlaySignature> expected;
    };
    const std::string full(32, 'N');
    // The image size is 0x40 plus both sizes: 0x40 + 0x100 + 0x40 is 0x180. With 0xFFFFFFC0 the
    // sum wraps to 0, yet the header stays valid; a caller has to deal with the zero itself.
    const std::vector<Case> cases = {
        {"valid", 0x356E525A, kSlotA, 0x100, 0x40, "menu", {{0x180, "menu"}}},
        {"another magic", 0x366E525A, kSlotA, 0x100, 0x40, "menu", std::nullopt},
        {"loaded elsewhere", 0x356E525A, kSlotB, 0x100, 0x40, "menu", std::nullopt},
        {"a name without NUL", 0x356E525A, kSlotA, 0, 0, full, {{0x40, full}}},
        {"sizes wrap", 0x356E525A, kSlotA, 0xFFFFFFC0, 0, "w", {{0, "w"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the previous case's name, or "w" would be followed by what is left of the 32 N.
        runtime_.memory.zero(kSlotA, 64);
        runtime_.memory.store32(kSlotA, c.magic);
        // The words at 4 and 20 are set to all ones to show that they affect neither validity nor
        // size.
        runtime_.memory.store32(kSlotA + 4, 0xFFFFFFFF);
        runtime_.memory.store32(kSlotA + 8, c.load_address);
        runtime_.memory.store32(kSlotA + 12, c.first_size);
        runtime_.memory.store32(kSlotA + 16, c.second_size);
        runtime_.memory.store32(kSlotA + 20, 0xFFFFFFFF);
        for (size_t i = 0; i < c.name.size(); ++i) {
            runtime_.memory.store8(kSlotA + 32 + static_cast<uint32_t>(i),
                                   static_cast<uint8_t>(c.name[i]));
        }
        // This byte follows the name field directly, so reading a name without NUL past its 32
        // bytes would pick up the X.
        runtime_.memory.store8(kSlotA + 64, 'X');

        const auto signature = kelvane::overlay_slot_signature(runtime_.memory, kSlotA);
        ASSERT_EQ(signature.has_value(), c.expected.has_value());
        if (signature) {
            EXPECT_EQ(signature->image_size, c.expected->image_size);
            EXPECT_EQ(signature->name, c.expected->name);
        }
    }
}

}  // namespace
}  // namespace overlay_test
