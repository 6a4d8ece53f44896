#include "savedata/protection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/error.h"

namespace kelvane::savedata {

namespace {

constexpr const char* kMissingSavedataKey =
    "Save-data encryption needs a save-data key, which is not in the keys this program has";
constexpr const char* kMissingKirkKey =
    "Save-data encryption needs a KIRK key, which is not in the keys this program has";

constexpr size_t kBlockSize = 16;
constexpr size_t kProtectionBlockSize = 128;
constexpr size_t kHashAOffset = 16;
constexpr size_t kOnesOffset = 32;
constexpr size_t kHashBOffset = 112;
constexpr size_t kNonceSize = 12;

constexpr uint8_t kRequiredSlots[] = {3, 4, 12, 14, 16, 18, 83, 87, 100};
constexpr int32_t kRequiredSavedataKeys[] = {2, 3, 4, 5, 6, 7};

// Which table the protection reads: the program's unless a test handed in
// its own (which may be none at all).
struct KeySource {
    std::atomic<bool> overridden{false};
    std::atomic<const CryptoKeys*> table{nullptr};
};

KeySource& key_source() {
    static KeySource source;
    return source;
}

const CryptoKeys* key_table() {
    const KeySource& source = key_source();
    return source.overridden.load(std::memory_order_acquire) ? source.table.load(std::memory_order_acquire)
                                                             : crypto_keys();
}

// One cipher per slot, made on first use and never moved, so a reference
// outlives the lock.
struct SlotCache {
    std::mutex mutex;
    std::array<std::unique_ptr<Aes128>, 256> ciphers;
};

SlotCache& slot_cache() {
    static SlotCache cache;
    return cache;
}

CryptMode column(CryptMode mode) {
    if (mode == CryptMode::mode1 || mode == CryptMode::mode3) {
        return mode;
    }
    return CryptMode::mode5;
}

Block savedata_key(const CryptoKeys* table, int32_t index) {
    if (table == nullptr) {
        throw ambrel::Error(kMissingSavedataKey);
    }
    const auto it = table->savedata.find(index);
    if (it == table->savedata.end()) {
        throw ambrel::Error(kMissingSavedataKey);
    }
    return it->second;
}

void xor_into(Block& target, const Block& other) {
    for (size_t i = 0; i < kBlockSize; ++i) {
        target[i] ^= other[i];
    }
}

void xor_into(Block& target, GameKey key) {
    for (size_t i = 0; i < kBlockSize; ++i) {
        target[i] ^= key[i];
    }
}

uint64_t round_up16(uint64_t n) { return (n + kBlockSize - 1) & ~uint64_t{kBlockSize - 1}; }

}  // namespace

std::optional<CryptMode> mode_from_flags(uint8_t flags) {
    switch (flags) {
    case 0x01:
        return CryptMode::mode1;
    case 0x21:
        return CryptMode::mode3;
    case 0x41:
        return CryptMode::mode5;
    default:
        return std::nullopt;
    }
}

uint8_t flags_for_mode(CryptMode mode) {
    switch (mode) {
    case CryptMode::mode1:
        return 0x01;
    case CryptMode::mode3:
        return 0x21;
    default:
        return 0x41;
    }
}

bool is_zero(std::span<const uint8_t, 16> key) {
    return std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
}

KeySuite key_suite(CryptMode mode) {
    // Save-data key indexes of the masks; modes 3 and 5 have all three.
    struct Column {
        uint8_t hash_slot, header_slot, stream_slot;
        int32_t hash_mask, header_mask, nonce_mask;
    };
    constexpr Column kMode3{12, 14, 0x57, 2, 4, 3};
    constexpr Column kMode5{16, 18, 0x64, 5, 7, 6};
    KeySuite suite;
    const CryptMode chosen = column(mode);
    if (chosen == CryptMode::mode1) {
        suite.hash_slot = 3;
        suite.header_slot = 4;
        suite.stream_slot = 0x53;
        return suite;
    }
    const Column& keys = chosen == CryptMode::mode3 ? kMode3 : kMode5;
    const CryptoKeys* table = key_table();
    suite.hash_slot = keys.hash_slot;
    suite.hash_mask = savedata_key(table, keys.hash_mask);
    suite.header_slot = keys.header_slot;
    suite.header_mask = savedata_key(table, keys.header_mask);
    suite.nonce_mask = savedata_key(table, keys.nonce_mask);
    suite.stream_slot = keys.stream_slot;
    return suite;
}

const Aes128& slot_cipher(uint8_t slot) {
    SlotCache& cache = slot_cache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    std::unique_ptr<Aes128>& cipher = cache.ciphers[slot];
    if (!cipher) {
        const CryptoKeys* table = key_table();
        if (table == nullptr) {
            throw ambrel::Error(kMissingKirkKey);
        }
        const auto it = table->kirk_aes.find(slot);
        if (it == table->kirk_aes.end()) {
            throw ambrel::Error(kMissingKirkKey);
        }
        cipher = std::make_unique<Aes128>(it->second);
    }
    return *cipher;
}

Block keyed_hash(std::span<const uint8_t> bytes, CryptMode mode, GameKey game_key) {
    const KeySuite suite = key_suite(mode);
    const Aes128& cipher = slot_cipher(suite.hash_slot);
    Block hash = cmac(cipher, bytes);
    if (suite.hash_mask.has_value()) {
        xor_into(hash, *suite.hash_mask);
    }
    if (game_key != nullptr) {
        xor_into(hash, game_key);
        hash = cipher.encrypt(hash);
    }
    return hash;
}

void crypt_body(std::span<uint8_t> body, const Block& header, CryptMode mode, GameKey game_key) {
    const KeySuite suite = key_suite(mode);
    const Aes128& header_cipher = slot_cipher(suite.header_slot);
    Block x = header;
    if (game_key != nullptr) {
        xor_into(x, game_key);
    }
    if (suite.header_mask.has_value()) {
        xor_into(x, *suite.header_mask);
    }
    Block nonce = header_cipher.decrypt(x);
    if (suite.nonce_mask.has_value()) {
        for (size_t i = 0; i < kNonceSize; ++i) {
            nonce[i] ^= (*suite.nonce_mask)[i];
        }
    }
    const Aes128& stream = slot_cipher(suite.stream_slot);
    if (body.empty()) {
        return;
    }
    // Each keystream block is the decrypted counter block chained with the
    // counter block before it; the counters are independent, so a batch of
    // them is decrypted at once.
    constexpr size_t kBatch = 32;
    std::array<Block, kBatch> counters;
    std::array<Block, kBatch> keystream;
    Block previous{};
    const size_t blocks = (body.size() + kBlockSize - 1) / kBlockSize;
    for (size_t first = 0; first < blocks; first += kBatch) {
        const size_t batch = std::min(kBatch, blocks - first);
        for (size_t j = 0; j < batch; ++j) {
            Block& counter = counters[j];
            std::copy(nonce.begin(), nonce.begin() + kNonceSize, counter.begin());
            const uint32_t number = static_cast<uint32_t>(first + j + 1);
            counter[12] = static_cast<uint8_t>(number);
            counter[13] = static_cast<uint8_t>(number >> 8);
            counter[14] = static_cast<uint8_t>(number >> 16);
            counter[15] = static_cast<uint8_t>(number >> 24);
        }
        stream.decrypt_blocks(counters.data(), keystream.data(), batch);
        for (size_t j = 0; j < batch; ++j) {
            xor_into(keystream[j], previous);
            previous = counters[j];
            const size_t start = (first + j) * kBlockSize;
            const size_t count = std::min(kBlockSize, body.size() - start);
            if (count == kBlockSize) {
                // Two words at a time: the body is the whole of a save's data.
                uint64_t words[2];
                uint64_t stream_words[2];
                std::memcpy(words, body.data() + start, kBlockSize);
                std::memcpy(stream_words, keystream[j].data(), kBlockSize);
                words[0] ^= stream_words[0];
                words[1] ^= stream_words[1];
                std::memcpy(body.data() + start, words, kBlockSize);
                continue;
            }
            for (size_t i = 0; i < count; ++i) {
                body[start + i] ^= keystream[j][i];
            }
        }
    }
}

Block data_file_hash(std::span<const uint8_t> file, CryptMode mode, GameKey game_key) {
    if (mode == CryptMode::mode1) {
        game_key = nullptr;
    }
    if (file.size() % kBlockSize == 0) {
        return keyed_hash(file, mode, game_key);
    }
    std::vector<uint8_t> padded(static_cast<size_t>(round_up16(file.size())), 0);
    std::copy(file.begin(), file.end(), padded.begin());
    return keyed_hash(padded, mode, game_key);
}

std::vector<uint8_t> encrypt_data(std::span<const uint8_t> plain, CryptMode mode, GameKey game_key, const Block& seed) {
    if (mode == CryptMode::mode1) {
        game_key = nullptr;
    }
    const KeySuite suite = key_suite(mode);
    const Aes128& header_cipher = slot_cipher(suite.header_slot);
    Block x{};
    std::copy(seed.begin(), seed.begin() + kNonceSize, x.begin());
    if (suite.nonce_mask.has_value()) {
        xor_into(x, *suite.nonce_mask);
    }
    Block header = header_cipher.encrypt(x);
    if (suite.header_mask.has_value()) {
        xor_into(header, *suite.header_mask);
    }
    std::vector<uint8_t> file(kBlockSize + static_cast<size_t>(round_up16(plain.size())), 0);
    std::copy(header.begin(), header.end(), file.begin());
    std::copy(plain.begin(), plain.end(), file.begin() + kBlockSize);
    crypt_body(std::span<uint8_t>(file).subspan(kBlockSize), header, mode, game_key);
    return file;
}

std::optional<std::vector<uint8_t>> decrypt_data(std::span<const uint8_t> file, CryptMode mode, GameKey game_key) {
    if (file.size() < kBlockSize) {
        return std::nullopt;
    }
    if (mode == CryptMode::mode1) {
        game_key = nullptr;
    }
    Block header;
    std::copy(file.begin(), file.begin() + kBlockSize, header.begin());
    std::vector<uint8_t> body(file.begin() + kBlockSize, file.end());
    crypt_body(body, header, mode, game_key);
    return body;
}

void sign_param_sfo(std::vector<uint8_t>& file, size_t offset, CryptMode mode) {
    if (offset > file.size() || file.size() - offset < kProtectionBlockSize) {
        return;
    }
    uint8_t* block = file.data() + offset;
    std::fill(block + 1, block + kProtectionBlockSize, uint8_t{0});
    std::fill(block + kOnesOffset, block + kOnesOffset + kBlockSize, uint8_t{0x01});
    block[0] = flags_for_mode(mode);
    if (mode != CryptMode::mode1) {
        const Block hash_b = keyed_hash(file, mode, nullptr);
        std::copy(hash_b.begin(), hash_b.end(), block + kHashBOffset);
    }
    // Taken over hash B, while hash A's own field is still zero.
    const Block hash_a = keyed_hash(file, CryptMode::mode1, nullptr);
    std::copy(hash_a.begin(), hash_a.end(), block + kHashAOffset);
}

bool verify_param_sfo(std::span<const uint8_t> file, size_t offset) {
    if (offset > file.size() || file.size() - offset < kProtectionBlockSize) {
        return false;
    }
    const std::optional<CryptMode> mode = mode_from_flags(file[offset]);
    if (!mode.has_value()) {
        return false;
    }
    std::vector<uint8_t> copy(file.begin(), file.end());
    std::fill_n(copy.begin() + static_cast<ptrdiff_t>(offset + kHashAOffset), kBlockSize, uint8_t{0});
    const Block hash_a = keyed_hash(copy, CryptMode::mode1, nullptr);
    if (!std::equal(hash_a.begin(), hash_a.end(), file.begin() + static_cast<ptrdiff_t>(offset + kHashAOffset))) {
        return false;
    }
    if (*mode == CryptMode::mode1) {
        return true;
    }
    std::fill_n(copy.begin() + static_cast<ptrdiff_t>(offset + kHashBOffset), kBlockSize, uint8_t{0});
    const Block hash_b = keyed_hash(copy, *mode, nullptr);
    return std::equal(hash_b.begin(), hash_b.end(), file.begin() + static_cast<ptrdiff_t>(offset + kHashBOffset));
}

void use_keys_for_tests(const CryptoKeys* keys) {
    SlotCache& cache = slot_cache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    for (std::unique_ptr<Aes128>& cipher : cache.ciphers) {
        cipher.reset();
    }
    key_source().table.store(keys, std::memory_order_release);
    key_source().overridden.store(true, std::memory_order_release);
}

void restore_program_keys() {
    SlotCache& cache = slot_cache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    for (std::unique_ptr<Aes128>& cipher : cache.ciphers) {
        cipher.reset();
    }
    key_source().overridden.store(false, std::memory_order_release);
    key_source().table.store(nullptr, std::memory_order_release);
}

}  // namespace kelvane::savedata

namespace kelvane {

bool savedata_keys_available() {
    const CryptoKeys* table = savedata::key_table();
    if (table == nullptr) {
        return false;
    }
    for (const uint8_t slot : savedata::kRequiredSlots) {
        if (!table->kirk_aes.contains(slot)) {
            return false;
        }
    }
    for (const int32_t index : savedata::kRequiredSavedataKeys) {
        if (!table->savedata.contains(index)) {
            return false;
        }
    }
    return true;
}

}  // namespace kelvane
