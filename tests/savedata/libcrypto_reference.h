// The AES-128 and CMAC of OpenSSL's libcrypto, and the protection's steps
// restated over them, as the reference that the program's own primitives
// and protection are checked against. Only the tests link libcrypto.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "savedata/crypto_keys.h"

namespace savedata_test {

using Block = std::array<uint8_t, 16>;

inline Block libcrypto_aes(const kelvane::Key16& key, const Block& in, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Block out{};
    int length = 0;
    if (ctx == nullptr || EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 || EVP_CipherUpdate(ctx, out.data(), &length, in.data(), 16) != 1 ||
        length != 16) {
        EVP_CIPHER_CTX_free(ctx);
        throw std::runtime_error("libcrypto AES failed");
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

inline Block libcrypto_cmac(const kelvane::Key16& key, std::span<const uint8_t> message) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    char cipher[] = "AES-128-CBC";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                                 OSSL_PARAM_construct_end()};
    Block out{};
    size_t length = 0;
    const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                    EVP_MAC_update(ctx, message.data(), message.size()) == 1 &&
                    EVP_MAC_final(ctx, out.data(), &length, out.size()) == 1 && length == 16;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok) {
        throw std::runtime_error("libcrypto CMAC failed");
    }
    return out;
}

inline Block xored(Block a, const uint8_t* b) {
    for (int i = 0; i < 16; ++i) {
        a[i] ^= b[i];
    }
    return a;
}

// One mode's keys, looked up in the table directly.
struct ReferenceSuite {
    kelvane::Key16 hash, header, stream;
    std::optional<Block> hash_mask, header_mask, nonce_mask;
};

inline ReferenceSuite reference_suite(const kelvane::CryptoKeys& keys, int mode) {
    if (mode == 1) {
        return {keys.kirk_aes.at(3), keys.kirk_aes.at(4), keys.kirk_aes.at(0x53), {}, {}, {}};
    }
    if (mode == 3) {
        return {keys.kirk_aes.at(12), keys.kirk_aes.at(14), keys.kirk_aes.at(0x57),
                keys.savedata.at(2),  keys.savedata.at(4),  keys.savedata.at(3)};
    }
    return {keys.kirk_aes.at(16), keys.kirk_aes.at(18), keys.kirk_aes.at(0x64),
            keys.savedata.at(5),  keys.savedata.at(7),  keys.savedata.at(6)};
}

inline Block reference_keyed_hash(const kelvane::CryptoKeys& keys, std::span<const uint8_t> bytes, int mode,
                                  const uint8_t* game_key) {
    const ReferenceSuite suite = reference_suite(keys, mode);
    Block h = libcrypto_cmac(suite.hash, bytes);
    if (suite.hash_mask) {
        h = xored(h, suite.hash_mask->data());
    }
    if (game_key != nullptr) {
        h = libcrypto_aes(suite.hash, xored(h, game_key), true);
    }
    return h;
}

inline std::vector<uint8_t> reference_encrypt(const kelvane::CryptoKeys& keys, std::span<const uint8_t> plain,
                                              int mode, const uint8_t* game_key, const Block& seed) {
    const ReferenceSuite suite = reference_suite(keys, mode);
    if (mode == 1) {
        game_key = nullptr;
    }
    Block x{};
    std::copy(seed.begin(), seed.begin() + 12, x.begin());
    if (suite.nonce_mask) {
        x = xored(x, suite.nonce_mask->data());
    }
    Block header = libcrypto_aes(suite.header, x, true);
    if (suite.header_mask) {
        header = xored(header, suite.header_mask->data());
    }
    Block y = header;
    if (game_key != nullptr) {
        y = xored(y, game_key);
    }
    if (suite.header_mask) {
        y = xored(y, suite.header_mask->data());
    }
    y = libcrypto_aes(suite.header, y, false);
    if (suite.nonce_mask) {
        for (int i = 0; i < 12; ++i) {
            y[i] ^= (*suite.nonce_mask)[i];
        }
    }
    std::vector<uint8_t> file(header.begin(), header.end());
    std::vector<uint8_t> body(plain.begin(), plain.end());
    body.resize((body.size() + 15) / 16 * 16, 0);
    Block previous{};
    for (size_t k = 0; k * 16 < body.size(); ++k) {
        Block counter{};
        std::copy(y.begin(), y.begin() + 12, counter.begin());
        const uint32_t n = static_cast<uint32_t>(k + 1);
        for (int i = 0; i < 4; ++i) {
            counter[12 + i] = static_cast<uint8_t>(n >> (8 * i));
        }
        const Block stream = xored(libcrypto_aes(suite.stream, counter, false), previous.data());
        previous = counter;
        for (int i = 0; i < 16; ++i) {
            body[16 * k + i] ^= stream[i];
        }
    }
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

inline void reference_sign(const kelvane::CryptoKeys& keys, std::vector<uint8_t>& file, size_t offset, int mode) {
    std::fill(file.begin() + static_cast<ptrdiff_t>(offset), file.begin() + static_cast<ptrdiff_t>(offset + 128), 0);
    std::fill(file.begin() + static_cast<ptrdiff_t>(offset + 32), file.begin() + static_cast<ptrdiff_t>(offset + 48), 1);
    file[offset] = mode == 1 ? 0x01 : mode == 3 ? 0x21 : 0x41;
    if (mode != 1) {
        const Block b = reference_keyed_hash(keys, file, mode, nullptr);
        std::copy(b.begin(), b.end(), file.begin() + static_cast<ptrdiff_t>(offset + 112));
    }
    const Block a = reference_keyed_hash(keys, file, 1, nullptr);
    std::copy(a.begin(), a.end(), file.begin() + static_cast<ptrdiff_t>(offset + 16));
}

}  // namespace savedata_test
