/*
 * Checks the save-data ciphers, hashes and signatures of sd:: against published AES and CMAC
 * examples and against results computed with libcrypto. The fixture installs a made-up key set
 * before a test and puts the program's own keys back afterwards, because the key set is shared
 * state that the sd:: functions read without taking it as an argument. Most cases run over the
 * three modes, with and without a game key. Random input comes from generators with fixed seeds,
 * so a failure repeats with the same bytes.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "libcrypto_reference.h"
#include "made_up_keys.h"
#include "save_param_sfo.h"
#include "savedata/param_sfo.h"
#include "savedata/protection.h"

namespace {

namespace sd = kelvane::savedata;
using sd::Block;
using sd::CryptMode;
using Bytes = std::vector<uint8_t>;

// Takes two digits at a time, so "0a1f" gives 0x0A and 0x1F. A lone last digit is dropped, and a
// pair that does not begin with a hex digit makes std::stoi throw.
Bytes from_hex(const std::string& text) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The text may hold at most 32 digits, as the copy does not look at the block's size. Shorter text
// leaves the last bytes zero.
Block block_from_hex(const std::string& text) {
    const Bytes bytes = from_hex(text);
    Block block{};
    std::copy(bytes.begin(), bytes.end(), block.begin());
    return block;
}

// Uses one draw of the generator for each byte and keeps its low eight bits. Adding or removing a
// call therefore shifts all later input drawn from the same generator.
Bytes random_bytes(std::mt19937& generator, size_t size) {
    Bytes bytes(size);
    for (uint8_t& b : bytes) {
        b = static_cast<uint8_t>(generator());
    }
    return bytes;
}

Block random_block(std::mt19937& generator) {
    Block block;
    for (uint8_t& b : block) {
        b = static_cast<uint8_t>(generator());
    }
    return block;
}

constexpr CryptMode kModes[] = {CryptMode::mode1, CryptMode::mode3, CryptMode::mode5};

// The second key is the first with its bytes in reverse order, so the two differ in each byte.
const Block kGameKey = block_from_hex("00112233445566778899aabbccddeeff");
const Block kOtherGameKey = block_from_hex("ffeeddccbbaa99887766554433221100");

// A save's PARAM.SFO, and where its block lies.
Bytes save_param_sfo(size_t& offset) {
    // Signing and verifying take the position of SAVEDATA_PARAMS in the serialized bytes, not the
    // entry itself, so the offset must come from the same model that is serialized. The model must
    // hold that entry, since the result is dereferenced unchecked.
    const sd::ParamSfo sfo = savedata_test::save_param_sfo_model();
    offset = *sfo.data_offset("SAVEDATA_PARAMS");
    return sfo.serialize();
}

class SaveProtection : public testing::Test {
protected:
    // Hands over the address of a member. The fixture outlives TearDown, so the key set still
    // exists when the program's keys replace it.
    void SetUp() override { sd::use_keys_for_tests(&keys); }
    void TearDown() override { sd::restore_program_keys(); }

    kelvane::CryptoKeys keys = savedata_test::made_up_keys();
};

TEST_F(SaveProtection, Aes128MatchesFips197AndLibcrypto) {
    const Block fips_key = block_from_hex("000102030405060708090a0b0c0d0e0f");
    const sd::Aes128 fips(fips_key);
    const Block plain = block_from_hex("00112233445566778899aabbccddeeff");
    const Block cipher = block_from_hex("69c4e0d86a7b0430d8cdb78070b4c55a");
    EXPECT_EQ(fips.encrypt(plain), cipher);
    EXPECT_EQ(fips.decrypt(cipher), plain);
    const sd::Aes128 appendix_b(block_from_hex("2b7e151628aed2a6abf7158809cf4f3c"));
    EXPECT_EQ(appendix_b.encrypt(block_from_hex("3243f6a8885a308d313198a2e0370734")),
              block_from_hex("3925841d02dc09fbdc118597196a0b32"));

    // Published vectors cover few keys. These 200 random pairs also compare both directions with
    // libcrypto, and the portable code with whatever encrypt and decrypt use.
    std::mt19937 generator(7);
    for (int i = 0; i < 200; ++i) {
        const Block key = random_block(generator);
        const Block block = random_block(generator);
        const sd::Aes128 aes(key);
        EXPECT_EQ(aes.encrypt(block), savedata_test::libcrypto_aes(key, block, true));
        EXPECT_EQ(aes.decrypt(block), savedata_test::libcrypto_aes(key, block, false));
        // Holds for a block that was never meant as plain text, since AES permutes all 16-byte
        // blocks under a key.
        EXPECT_EQ(aes.decrypt(aes.encrypt(block)), block);
        EXPECT_EQ(aes.portable_encrypt(block), aes.encrypt(block));
        EXPECT_EQ(aes.portable_decrypt(block), aes.decrypt(block));
    }
    // Nineteen is prime, so any batch of 2 to 18 blocks leaves a remainder that decrypt_blocks has
    // to handle as well.
    std::vector<Block> many(19);
    for (Block& block : many) {
        block = random_block(generator);
    }
    std::vector<Block> decrypted(many.size());
    fips.decrypt_blocks(many.data(), decrypted.data(), many.size());
    for (size_t i = 0; i < many.size(); ++i) {
        EXPECT_EQ(decrypted[i], savedata_test::libcrypto_aes(fips_key, many[i], false)) << i;
    }
    // The loop above shows that the portable code agrees with the default code; this ties it
    // directly to the published vector.
    EXPECT_EQ(fips.portable_encrypt(plain), cipher);
    EXPECT_EQ(fips.portable_decrypt(cipher), plain);
}

TEST_F(SaveProtection, CmacMatchesRfc4493AndLibcrypto) {
    const Block key = block_from_hex("2b7e151628aed2a6abf7158809cf4f3c");
    const sd::Aes128 aes(key);
    const Bytes message = from_hex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    // CMAC treats a full last block differently from a partial or empty one. Lengths 16 and 64 end
    // on a full block, 40 leaves 8 bytes over, and 0 has no block at all.
    const std::pair<size_t, const char*> examples[] = {
        {0, "bb1d6929e95937287fa37d129b756746"},
        {16, "070a16b46b4d4144f79bdd9dd04a287c"},
        {40, "dfa66747de9ae63030ca32611497c827"},
        {64, "51f0bebf7e3b9d92fc49741779363cfe"},
    };
    for (const auto& [length, mac] : examples) {
        EXPECT_EQ(sd::cmac(aes, std::span(message).first(length)), block_from_hex(mac)) << length;
    }
    std::mt19937 generator(11);
    // Lengths 0 to 80 meet each remainder modulo 16 several times, on both sides of the block
    // borders up to five blocks.
    for (size_t length = 0; length <= 80; ++length) {
        const Block random_key = random_block(generator);
        const Bytes bytes = random_bytes(generator, length);
        EXPECT_EQ(sd::cmac(sd::Aes128(random_key), bytes), savedata_test::libcrypto_cmac(random_key, bytes)) << length;
    }
}

TEST_F(SaveProtection, NamesModesByTheirFlags) {
    // The low bit must be set as well as the mode's own bit: 0x21 is mode 3, but 0x20 alone names
    // no mode.
    const std::pair<uint8_t, std::optional<CryptMode>> flags[] = {
        {0x01, CryptMode::mode1}, {0x21, CryptMode::mode3}, {0x41, CryptMode::mode5}, {0x00, std::nullopt},
        {0x02, std::nullopt},     {0x20, std::nullopt},     {0x40, std::nullopt},     {0xFF, std::nullopt},
    };
    for (const auto& [byte, mode] : flags) {
        // The cast prints the flags as a number; a uint8_t would be printed as a character.
        EXPECT_EQ(sd::mode_from_flags(byte), mode) << int(byte);
    }
    EXPECT_EQ(sd::flags_for_mode(CryptMode::mode1), 0x01);
    EXPECT_EQ(sd::flags_for_mode(CryptMode::mode3), 0x21);
    EXPECT_EQ(sd::flags_for_mode(CryptMode::mode5), 0x41);
    // A value outside the enumeration gets mode 5's flags, just as key_suite gives it mode 5's
    // keys.
    EXPECT_EQ(sd::flags_for_mode(static_cast<CryptMode>(7)), 0x41);

    EXPECT_TRUE(sd::is_zero(std::span<const uint8_t, 16>(Block{})));
    Block one{};
    // Sets the last byte alone, which a check that stops early would miss.
    one[15] = 1;
    EXPECT_FALSE(sd::is_zero(std::span<const uint8_t, 16>(one)));
}

TEST_F(SaveProtection, ChoosesEachModesKeys) {
    struct Case {
        CryptMode mode;
        uint8_t hash_slot, header_slot, stream_slot;
        int hash_mask, header_mask, nonce_mask;  // save-data key index, 0 for none
    };
    // Mode 1 uses no masks, and the unknown value 9 falls back to the row of mode 5. The mask
    // columns differ between modes 3 and 5, so a mix-up of two masks shows.
    const Case cases[] = {
        {CryptMode::mode1, 3, 4, 0x53, 0, 0, 0},
        {CryptMode::mode3, 12, 14, 0x57, 2, 4, 3},
        {CryptMode::mode5, 16, 18, 0x64, 5, 7, 6},
        {static_cast<CryptMode>(9), 16, 18, 0x64, 5, 7, 6},
    };
    // The return type is spelled out because the two returns have different types, std::nullopt
    // and a block.
    const auto mask = [](int index) -> std::optional<Block> {
        if (index == 0) {
            return std::nullopt;
        }
        return savedata_test::made_up_savedata_key(index);
    };
    for (const Case& c : cases) {
        const sd::KeySuite suite = sd::key_suite(c.mode);
        EXPECT_EQ(suite.hash_slot, c.hash_slot);
        EXPECT_EQ(suite.header_slot, c.header_slot);
        EXPECT_EQ(suite.stream_slot, c.stream_slot);
        // Comparing optionals also catches a mask that is present where the table has none.
        EXPECT_EQ(suite.hash_mask, mask(c.hash_mask));
        EXPECT_EQ(suite.header_mask, mask(c.header_mask));
        EXPECT_EQ(suite.nonce_mask, mask(c.nonce_mask));
    }
}

TEST_F(SaveProtection, MatchesTheProtectionComputedWithLibcrypto) {
    std::mt19937 generator(3);
    const Block seed = random_block(generator);
    for (const CryptMode mode : kModes) {
        // The cast gives both list elements the same pointer type, without which the loop's list
        // would not compile.
        for (const uint8_t* game_key : {static_cast<const uint8_t*>(nullptr), kGameKey.data()}) {
            // Past 512 bytes the keystream spans more than one batch of blocks.
            for (const size_t length : {0, 1, 15, 16, 17, 100, 520, 1100}) {
                const Bytes plain = random_bytes(generator, length);
                const int m = static_cast<int>(mode);
                const Bytes file = sd::encrypt_data(plain, mode, game_key, seed);
                EXPECT_EQ(file, savedata_test::reference_encrypt(keys, plain, m, game_key, seed));
                // The expected hash is computed without a game key in mode 1, where data_file_hash
                // is given the key but has to ignore it.
                const uint8_t* hash_key = mode == CryptMode::mode1 ? nullptr : game_key;
                Bytes padded = file;
                // Rounds the size up to whole blocks. A 17-byte plain text gives a 48-byte file,
                // and (48 + 15) / 16 * 16 stays 48, so nothing is added to a file that already
                // ends on a block.
                padded.resize((padded.size() + 15) / 16 * 16, 0);
                EXPECT_EQ(sd::data_file_hash(file, mode, game_key),
                          savedata_test::reference_keyed_hash(keys, padded, m, hash_key));
            }
        }
        size_t offset = 0;
        Bytes sfo = save_param_sfo(offset);
        // Copied before signing, so that both signers start from the same unsigned bytes and work
        // in place on their own copy.
        Bytes expected = sfo;
        sd::sign_param_sfo(sfo, offset, mode);
        savedata_test::reference_sign(keys, expected, offset, static_cast<int>(mode));
        EXPECT_EQ(sfo, expected);
    }
}

TEST_F(SaveProtection, HashesAndEncryptsTheEdgeCases) {
    const Bytes twenty(20, 0x5A);
    Bytes padded = twenty;
    padded.resize(32, 0);
    // The hash pads its input with zeros to a whole block, so 20 bytes and the same bytes filled
    // up to 32 hash alike.
    EXPECT_EQ(sd::data_file_hash(twenty, CryptMode::mode5, nullptr), sd::data_file_hash(padded, CryptMode::mode5, nullptr));
    // Empty input is not padded to a block of zeros; it is hashed as nothing.
    EXPECT_EQ(sd::data_file_hash({}, CryptMode::mode3, nullptr), sd::keyed_hash({}, CryptMode::mode3, nullptr));

    // Mode 1 ignores a game key everywhere.
    const Block seed = block_from_hex("0102030405060708090a0b0c0d0e0f10");
    EXPECT_EQ(sd::data_file_hash(twenty, CryptMode::mode1, kGameKey.data()),
              sd::data_file_hash(twenty, CryptMode::mode1, nullptr));
    const Bytes mode1 = sd::encrypt_data(twenty, CryptMode::mode1, nullptr, seed);
    EXPECT_EQ(sd::encrypt_data(twenty, CryptMode::mode1, kGameKey.data(), seed), mode1);
    EXPECT_EQ(sd::decrypt_data(mode1, CryptMode::mode1, kGameKey.data()),
              sd::decrypt_data(mode1, CryptMode::mode1, nullptr));
    EXPECT_NE(sd::data_file_hash(twenty, CryptMode::mode5, kGameKey.data()),
              sd::data_file_hash(twenty, CryptMode::mode5, nullptr));

    // Even an empty plain text gets the 16-byte header, which decrypts to an empty result. Fifteen
    // bytes cannot hold a header and give no result at all.
    const Bytes empty = sd::encrypt_data({}, CryptMode::mode5, nullptr, seed);
    EXPECT_EQ(empty.size(), 16u);
    EXPECT_EQ(sd::decrypt_data(empty, CryptMode::mode5, nullptr), Bytes{});
    EXPECT_FALSE(sd::decrypt_data(Bytes(15, 1), CryptMode::mode5, nullptr).has_value());

    const Bytes seventeen(17, 0xC3);
    const Bytes file = sd::encrypt_data(seventeen, CryptMode::mode5, kGameKey.data(), seed);
    // A 16-byte header and 17 bytes rounded up to 32 make 48. The plain length is not kept, so
    // decryption returns the padding too.
    EXPECT_EQ(file.size(), 48u);
    Bytes with_padding = seventeen;
    with_padding.resize(32, 0);
    EXPECT_EQ(sd::decrypt_data(file, CryptMode::mode5, kGameKey.data()), with_padding);
    // Decryption has no means to notice a wrong game key: it succeeds and returns other bytes.
    // Telling them apart is the job of the file hash.
    const std::optional<Bytes> wrong = sd::decrypt_data(file, CryptMode::mode5, kOtherGameKey.data());
    ASSERT_TRUE(wrong.has_value());
    EXPECT_NE(*wrong, with_padding);

    // A mode-1 file cut to 16 + n bytes decrypts to exactly the n bytes.
    Bytes cut = sd::encrypt_data(seventeen, CryptMode::mode1, nullptr, seed);
    cut.resize(16 + seventeen.size());
    EXPECT_EQ(sd::decrypt_data(cut, CryptMode::mode1, nullptr), seventeen);
}

TEST_F(SaveProtection, RoundTripsEveryModeWithAndWithoutAGameKey) {
    std::mt19937 generator(5);
    const Bytes plain = random_bytes(generator, 1000);
    // 1000 bytes fill 62 blocks and half of another, so the result comes back padded to 63 * 16 =
    // 1008.
    const Bytes expected = [&] {
        Bytes p = plain;
        p.resize(1008, 0);
        return p;
    }();
    for (const CryptMode mode : kModes) {
        for (const uint8_t* game_key : {static_cast<const uint8_t*>(nullptr), kGameKey.data()}) {
            const Bytes file = sd::encrypt_data(plain, mode, game_key, random_block(generator));
            // Leaves out the header and compares exactly 1000 bytes, so the two cannot differ
            // merely in size.
            EXPECT_NE(Bytes(file.begin() + 16, file.begin() + 1016), plain);
            EXPECT_EQ(sd::decrypt_data(file, mode, game_key), expected) << static_cast<int>(mode);
        }
    }
}

TEST_F(SaveProtection, SignsAndVerifiesParamSfo) {
    for (const CryptMode mode : kModes) {
        size_t offset = 0;
        Bytes sfo = save_param_sfo(offset);
        // Pins the layout of the model; the positions below are counted from this offset.
        ASSERT_EQ(offset, 4528u);
        sd::sign_param_sfo(sfo, offset, mode);
        EXPECT_EQ(sfo[offset], sd::flags_for_mode(mode));
        EXPECT_EQ(Bytes(sfo.begin() + offset + 32, sfo.begin() + offset + 48), Bytes(16, 1));
        // Hash B, at bytes 112 to 127 of the block, stays zero in mode 1 and is filled in the
        // other modes.
        const bool b_is_zero = Bytes(sfo.begin() + offset + 112, sfo.begin() + offset + 128) == Bytes(16, 0);
        EXPECT_EQ(b_is_zero, mode == CryptMode::mode1);
        EXPECT_TRUE(sd::verify_param_sfo(sfo, offset));

        // Any byte outside hash A's field, hash B's field among them.
        for (size_t i = 0; i < sfo.size(); ++i) {
            // Hash A lies at bytes 16 to 31 of the block, here 4544 to 4559 of the file. One
            // changed bit in it is tried after the loop instead.
            if (i >= offset + 16 && i < offset + 32) {
                continue;
            }
            // Starts from the signed bytes each time, so exactly one bit differs. At the flags
            // byte the flip clears the low bit, turning 0x41 into 0x40, which names no mode.
            Bytes changed = sfo;
            changed[i] ^= 0x01;
            ASSERT_FALSE(sd::verify_param_sfo(changed, offset)) << "byte " << i << " mode " << int(mode);
        }
        Bytes wrong_a = sfo;
        wrong_a[offset + 20] ^= 0x80;
        EXPECT_FALSE(sd::verify_param_sfo(wrong_a, offset));
    }
    size_t offset = 0;
    Bytes sfo = save_param_sfo(offset);
    EXPECT_FALSE(sd::verify_param_sfo(sfo, offset));  // plain: flags 0
    sfo[offset] = 0x41;
    // 127 bytes remain from there, one fewer than the block needs. The next offset lies past the
    // end, where subtracting it from the size would wrap around.
    EXPECT_FALSE(sd::verify_param_sfo(sfo, sfo.size() - 127));
    EXPECT_FALSE(sd::verify_param_sfo(sfo, sfo.size() + 5));
    const Bytes before = sfo;
    // With 100 bytes left the block does not fit, and signing must leave the buffer untouched
    // rather than write part of it.
    sd::sign_param_sfo(sfo, sfo.size() - 100, CryptMode::mode5);
    EXPECT_EQ(sfo, before);
}

TEST_F(SaveProtection, RaisesForAMissingKey) {
    EXPECT_TRUE(kelvane::savedata_keys_available());
    const Block seed{};
    for (const uint8_t slot : savedata_test::kSlots) {
        // Each round removes one key from a fresh set, so a slot that is never required would show
        // up by its own number. The set lives for one round, and the next installation replaces
        // its pointer.
        kelvane::CryptoKeys fewer = savedata_test::made_up_keys();
        fewer.kirk_aes.erase(slot);
        sd::use_keys_for_tests(&fewer);
        EXPECT_FALSE(kelvane::savedata_keys_available()) << int(slot);
        try {
            sd::slot_cipher(slot);
            // Reached when nothing was thrown. The try block is used because the message is
            // compared as well as the type.
            ADD_FAILURE() << "slot " << int(slot);
        } catch (const ambrel::Error& e) {
            EXPECT_STREQ(e.what(), "Save-data encryption needs a KIRK key, which is not in the keys this program has");
        }
    }
    for (const int32_t index : savedata_test::kSavedataIndexes) {
        kelvane::CryptoKeys fewer = savedata_test::made_up_keys();
        fewer.savedata.erase(index);
        sd::use_keys_for_tests(&fewer);
        EXPECT_FALSE(kelvane::savedata_keys_available()) << index;
        // Masks 2, 3 and 4 belong to mode 3 and 5, 6 and 7 to mode 5, so the mode has to follow
        // the index for the missing key to be needed.
        const CryptMode mode = index <= 4 ? CryptMode::mode3 : CryptMode::mode5;
        try {
            sd::encrypt_data(Bytes(4, 0), mode, nullptr, seed);
            ADD_FAILURE() << "index " << index;
        } catch (const ambrel::Error& e) {
            EXPECT_STREQ(e.what(),
                         "Save-data encryption needs a save-data key, which is not in the keys this program has");
        }
    }
    sd::use_keys_for_tests(nullptr);
    EXPECT_FALSE(kelvane::savedata_keys_available());
    EXPECT_THROW(sd::key_suite(CryptMode::mode3), ambrel::Error);
    EXPECT_THROW(sd::slot_cipher(3), ambrel::Error);
    // Mode 1 has no masks to look up, so its suite can be chosen without any keys. Only fetching a
    // cipher for one of its slots needs them.
    EXPECT_NO_THROW(sd::key_suite(CryptMode::mode1));
}

TEST_F(SaveProtection, ForgetsCachedCiphersWhenTheKeysChange) {
    const Block seed{};
    // Encrypting once first puts the ciphers to use under the old keys. Without it there would be
    // nothing cached to forget.
    const Bytes first = sd::encrypt_data(Bytes(16, 0), CryptMode::mode1, nullptr, seed);
    kelvane::CryptoKeys other = savedata_test::made_up_keys();
    // Slot 4 is the header slot of mode 1. Input and seed stay the same, so an equal result would
    // mean the old cipher was still in use.
    other.kirk_aes[4] = savedata_test::made_up_key(0x99, 4);
    sd::use_keys_for_tests(&other);
    EXPECT_NE(sd::encrypt_data(Bytes(16, 0), CryptMode::mode1, nullptr, seed), first);
}

}  // namespace
