/*
 * Encrypts and decrypts 16-byte blocks with AES-128 and computes the CMAC of a message on top of
 * it. Constructing an Aes128 expands the key once into encryption and decryption round keys, each
 * kept as words for the table-driven code and as bytes for the processor's AES instructions. A
 * flag set at program start sends every block down one of these two paths, which give the same
 * results. The lookup tables are built at compile time, and cmac() uses only the encrypting
 * direction.
 */
#include "savedata/aes.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define VESK_AES_X86 1
#include <cpuid.h>
#include <wmmintrin.h>
#else
#define VESK_AES_X86 0
#endif

namespace kelvane::savedata {

namespace {

// The operands become int, so the cast is what drops the bits that left the byte: rotl8(0x81, 1)
// forms 0x102 | 0x01 = 0x103 and returns 0x03.
constexpr uint8_t rotl8(uint8_t x, int shift) {
    return static_cast<uint8_t>((x << shift) | (x >> (8 - shift)));
}

// Doubles an element of AES's byte field. A bit pushed out at the top is reduced by the field
// polynomial 0x11B, whose low byte is 0x1B: 0x80 becomes 0x1B.
constexpr uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) != 0 ? 0x1B : 0)); }

// Multiplies in the same field by shift and add, where adding is XOR. gmul(0x80, 3): bit 0 adds
// 0x80, a doubles to 0x1B, bit 1 adds that, giving 0x9B.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    while (b != 0) {
        if ((b & 1) != 0) {
            product ^= a;
        }
        a = xtime(a);
        b >>= 1;
    }
    return product;
}

// Shift 0 is handled apart because x << 32 is undefined for a 32-bit value; table 0 of te() and
// td() asks for exactly that shift.
constexpr uint32_t rotr32(uint32_t x, int shift) { return shift == 0 ? x : (x >> shift) | (x << (32 - shift)); }

// Computed rather than typed in: the S-box walks the multiplicative group by
// powers of 3, pairing each element with its inverse, then applies the
// affine map; the round tables fold MixColumns (or InvMixColumns) into it.
struct Tables {
    uint8_t sbox[256] = {};
    uint8_t inverse_sbox[256] = {};
    uint32_t te[256] = {};
    uint32_t td[256] = {};

    constexpr Tables() {
        uint8_t p = 1;
        uint8_t q = 1;
        do {
            // p is multiplied by 3 while q is divided by 3, so q stays the inverse of p. After the
            // first step p is 0x03 and q is 0xF6, which the affine map turns into sbox[3] = 0x7B.
            p = static_cast<uint8_t>(p ^ (p << 1) ^ ((p & 0x80) != 0 ? 0x1B : 0));
            q = static_cast<uint8_t>(q ^ (q << 1));
            q = static_cast<uint8_t>(q ^ (q << 2));
            q = static_cast<uint8_t>(q ^ (q << 4));
            if ((q & 0x80) != 0) {
                q ^= 0x09;
            }
            const uint8_t affine =
                static_cast<uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
            sbox[p] = affine;
        } while (p != 1);
        // Zero has no inverse and the walk never reaches it, so its entry is the affine constant
        // alone.
        sbox[0] = 0x63;
        for (int x = 0; x < 256; ++x) {
            inverse_sbox[sbox[x]] = static_cast<uint8_t>(x);
        }
        // Needs its own loop: the one before fills inverse_sbox in the order of the S-box's
        // values, so entry x is certain only once that loop has ended.
        for (int x = 0; x < 256; ++x) {
            const uint8_t s = sbox[x];
            // One entry is a whole output column for one input byte in row 0, with row 0 in the
            // top byte. For x = 0, s is 0x63, its double 0xC6 and its triple 0xA5, so te[0] is
            // 0xC66363A5.
            te[x] = uint32_t{gmul(s, 2)} << 24 | uint32_t{s} << 16 | uint32_t{s} << 8 | gmul(s, 3);
            const uint8_t i = inverse_sbox[x];
            td[x] = uint32_t{gmul(i, 14)} << 24 | uint32_t{gmul(i, 9)} << 16 | uint32_t{gmul(i, 13)} << 8 |
                    gmul(i, 11);
        }
    }
};

constexpr Tables kTables;

// Rows 1 to 3 use the same table rotated by one byte per row, so one table per direction is
// enough: te(1, 0) is 0xA5C66363. The mask keeps the low byte, so callers pass a shifted word
// without cutting it.
constexpr uint32_t te(int table, uint32_t index) { return rotr32(kTables.te[index & 0xFF], 8 * table); }
constexpr uint32_t td(int table, uint32_t index) { return rotr32(kTables.td[index & 0xFF], 8 * table); }
constexpr uint32_t s_byte(uint32_t index, int shift) { return uint32_t{kTables.sbox[index & 0xFF]} << shift; }
constexpr uint32_t inv_s_byte(uint32_t index, int shift) {
    return uint32_t{kTables.inverse_sbox[index & 0xFF]} << shift;
}

// Puts the first byte on top whatever the host's byte order; the tables and round keys rely on
// this layout.
uint32_t load_be(const uint8_t* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

void store_be(uint8_t* bytes, uint32_t word) {
    bytes[0] = static_cast<uint8_t>(word >> 24);
    bytes[1] = static_cast<uint8_t>(word >> 16);
    bytes[2] = static_cast<uint8_t>(word >> 8);
    bytes[3] = static_cast<uint8_t>(word);
}

uint32_t sub_word(uint32_t w) { return s_byte(w >> 24, 24) | s_byte(w >> 16, 16) | s_byte(w >> 8, 8) | s_byte(w, 0); }

uint32_t inv_mix_column(uint32_t w) {
    // td includes the inverse S-box, which the S-box undoes.
    return td(0, kTables.sbox[w >> 24]) ^ td(1, kTables.sbox[(w >> 16) & 0xFF]) ^
           td(2, kTables.sbox[(w >> 8) & 0xFF]) ^ td(3, kTables.sbox[w & 0xFF]);
}

// The CMAC subkey step: a left shift by one bit of the 128-bit string, and
// the constant 0x87 folded in when a bit falls out.
Block double_block(const Block& in) {
    Block out{};
    for (int i = 0; i < 15; ++i) {
        // The top bit of the next byte moves into the bottom of this one, since byte 0 is the most
        // significant.
        out[i] = static_cast<uint8_t>((in[i] << 1) | (in[i + 1] >> 7));
    }
    out[15] = static_cast<uint8_t>(in[15] << 1);
    // Tests the input, as the bit is already gone from the output. For 80 00 … 01 the shift leaves
    // 02 in the last byte and the constant makes it 85.
    if ((in[0] & 0x80) != 0) {
        out[15] ^= 0x87;
    }
    return out;
}

#if VESK_AES_X86

bool processor_has_aes() {
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_AES) != 0 && (edx & bit_SSE2) != 0;
}

// The target attribute allows the AES instructions in this function alone, so it may be called
// only where processor_has_aes() was true. The round keys must be aligned to 16 bytes for
// _mm_load_si128; the blocks need no alignment.
__attribute__((target("aes,sse2"))) Block encrypt_with_instructions(const uint8_t* round_keys, const Block& in) {
    const __m128i* keys = reinterpret_cast<const __m128i*>(round_keys);
    __m128i state = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data())), _mm_load_si128(keys));
    for (int round = 1; round < 10; ++round) {
        state = _mm_aesenc_si128(state, _mm_load_si128(keys + round));
    }
    // The last round has its own instruction because it leaves out MixColumns.
    state = _mm_aesenclast_si128(state, _mm_load_si128(keys + 10));
    Block out;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), state);
    return out;
}

// The decrypting instruction applies InvMixColumns before it adds the round key, so it needs the
// transformed keys from decrypt_bytes_, not the encryption keys in reverse.
__attribute__((target("aes,sse2"))) Block decrypt_with_instructions(const uint8_t* round_keys, const Block& in) {
    const __m128i* keys = reinterpret_cast<const __m128i*>(round_keys);
    __m128i state = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data())), _mm_load_si128(keys));
    for (int round = 1; round < 10; ++round) {
        state = _mm_aesdec_si128(state, _mm_load_si128(keys + round));
    }
    state = _mm_aesdeclast_si128(state, _mm_load_si128(keys + 10));
    Block out;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), state);
    return out;
}

// Eight blocks in flight hide the instruction's latency.
__attribute__((target("aes,sse2"))) void decrypt_many_with_instructions(const uint8_t* round_keys, const Block* in,
                                                                         Block* out, size_t count) {
    constexpr size_t kLanes = 8;
    const __m128i* keys = reinterpret_cast<const __m128i*>(round_keys);
    size_t done = 0;
    // For 20 blocks this runs twice, for 16 of them, and the loop at the end does the other 4
    // singly. A group is loaded in full before any of it is stored, so `out` may be the same array
    // as `in`.
    for (; done + kLanes <= count; done += kLanes) {
        __m128i state[kLanes];
        const __m128i first = _mm_load_si128(keys);
        for (size_t lane = 0; lane < kLanes; ++lane) {
            state[lane] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in[done + lane].data())), first);
        }
        for (int round = 1; round < 10; ++round) {
            const __m128i key = _mm_load_si128(keys + round);
            for (size_t lane = 0; lane < kLanes; ++lane) {
                state[lane] = _mm_aesdec_si128(state[lane], key);
            }
        }
        const __m128i last = _mm_load_si128(keys + 10);
        for (size_t lane = 0; lane < kLanes; ++lane) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out[done + lane].data()), _mm_aesdeclast_si128(state[lane], last));
        }
    }
    for (; done < count; ++done) {
        out[done] = decrypt_with_instructions(round_keys, in[done]);
    }
}

#else

bool processor_has_aes() { return false; }

#endif

// Asked once, during static initialization. An Aes128 used earlier, from another file's
// initializer, sees false and takes the portable path, with the same result.
const bool kUseInstructions = processor_has_aes();

}  // namespace

bool Aes128::accelerated_available() { return kUseInstructions; }

Block Aes128::encrypt(const Block& block) const {
#if VESK_AES_X86
    if (kUseInstructions) {
        return encrypt_with_instructions(encrypt_bytes_.data(), block);
    }
#endif
    return portable_encrypt(block);
}

Block Aes128::decrypt(const Block& block) const {
#if VESK_AES_X86
    if (kUseInstructions) {
        return decrypt_with_instructions(decrypt_bytes_.data(), block);
    }
#endif
    return portable_decrypt(block);
}

// Each block is decrypted on its own, without chaining; a cipher mode is up to the caller.
void Aes128::decrypt_blocks(const Block* in, Block* out, size_t count) const {
#if VESK_AES_X86
    if (kUseInstructions) {
        decrypt_many_with_instructions(decrypt_bytes_.data(), in, out, count);
        return;
    }
#endif
    for (size_t i = 0; i < count; ++i) {
        out[i] = portable_decrypt(in[i]);
    }
}

Aes128::Aes128(const Block& key) {
    constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};
    for (int i = 0; i < 4; ++i) {
        encrypt_keys_[i] = load_be(key.data() + 4 * i);
    }
    // 44 words are the 4 words of a round key times 11: one key before the first round and one for
    // each of the 10 rounds.
    for (int i = 4; i < 44; ++i) {
        uint32_t temp = encrypt_keys_[i - 1];
        if (i % 4 == 0) {
            // Every fourth word is rotated by a byte, substituted and given a round constant. i =
            // 4 takes kRcon[0] and i = 40 takes kRcon[9], the last one.
            temp = sub_word((temp << 8) | (temp >> 24)) ^ (uint32_t{kRcon[i / 4 - 1]} << 24);
        }
        encrypt_keys_[i] = encrypt_keys_[i - 4] ^ temp;
    }
    for (int round = 0; round <= 10; ++round) {
        for (int column = 0; column < 4; ++column) {
            // Decryption uses the round keys backwards: its round 0 takes words 40 to 43, its
            // round 10 words 0 to 3. The nine between go through inv_mix_column() because the
            // decrypting rounds mix the state before the key is added; the two outer keys meet no
            // mixing and stay as they are.
            const uint32_t word = encrypt_keys_[4 * (10 - round) + column];
            decrypt_keys_[4 * round + column] = (round == 0 || round == 10) ? word : inv_mix_column(word);
        }
    }
    for (size_t i = 0; i < encrypt_keys_.size(); ++i) {
        // The instructions read round keys as bytes in the key's own order, so the words are
        // written big-endian rather than copied from memory.
        store_be(encrypt_bytes_.data() + 4 * i, encrypt_keys_[i]);
        store_be(decrypt_bytes_.data() + 4 * i, decrypt_keys_[i]);
    }
}

Block Aes128::portable_encrypt(const Block& block) const {
    const uint32_t* rk = encrypt_keys_.data();
    // Each state word is one column, with row 0 in its top byte.
    uint32_t s0 = load_be(block.data()) ^ rk[0];
    uint32_t s1 = load_be(block.data() + 4) ^ rk[1];
    uint32_t s2 = load_be(block.data() + 8) ^ rk[2];
    uint32_t s3 = load_be(block.data() + 12) ^ rk[3];
    for (int round = 1; round < 10; ++round) {
        rk += 4;
        // The bytes come from columns 0, 1, 2 and 3 because ShiftRows moves row r left by r
        // columns. The new columns go to t0 to t3 first, since each one needs bytes of all four
        // old ones.
        const uint32_t t0 = te(0, s0 >> 24) ^ te(1, s1 >> 16) ^ te(2, s2 >> 8) ^ te(3, s3) ^ rk[0];
        const uint32_t t1 = te(0, s1 >> 24) ^ te(1, s2 >> 16) ^ te(2, s3 >> 8) ^ te(3, s0) ^ rk[1];
        const uint32_t t2 = te(0, s2 >> 24) ^ te(1, s3 >> 16) ^ te(2, s0 >> 8) ^ te(3, s1) ^ rk[2];
        const uint32_t t3 = te(0, s3 >> 24) ^ te(1, s0 >> 16) ^ te(2, s1 >> 8) ^ te(3, s2) ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    Block out;
    // The last round has no MixColumns, so it uses the plain S-box instead of the te table.
    store_be(out.data(), (s_byte(s0 >> 24, 24) | s_byte(s1 >> 16, 16) | s_byte(s2 >> 8, 8) | s_byte(s3, 0)) ^ rk[0]);
    store_be(out.data() + 4, (s_byte(s1 >> 24, 24) | s_byte(s2 >> 16, 16) | s_byte(s3 >> 8, 8) | s_byte(s0, 0)) ^ rk[1]);
    store_be(out.data() + 8, (s_byte(s2 >> 24, 24) | s_byte(s3 >> 16, 16) | s_byte(s0 >> 8, 8) | s_byte(s1, 0)) ^ rk[2]);
    store_be(out.data() + 12, (s_byte(s3 >> 24, 24) | s_byte(s0 >> 16, 16) | s_byte(s1 >> 8, 8) | s_byte(s2, 0)) ^ rk[3]);
    return out;
}

Block Aes128::portable_decrypt(const Block& block) const {
    const uint32_t* rk = decrypt_keys_.data();
    uint32_t s0 = load_be(block.data()) ^ rk[0];
    uint32_t s1 = load_be(block.data() + 4) ^ rk[1];
    uint32_t s2 = load_be(block.data() + 8) ^ rk[2];
    uint32_t s3 = load_be(block.data() + 12) ^ rk[3];
    for (int round = 1; round < 10; ++round) {
        rk += 4;
        // InvShiftRows moves the rows the other way, hence the column order 0, 3, 2, 1 where
        // encryption has 0, 1, 2, 3.
        const uint32_t t0 = td(0, s0 >> 24) ^ td(1, s3 >> 16) ^ td(2, s2 >> 8) ^ td(3, s1) ^ rk[0];
        const uint32_t t1 = td(0, s1 >> 24) ^ td(1, s0 >> 16) ^ td(2, s3 >> 8) ^ td(3, s2) ^ rk[1];
        const uint32_t t2 = td(0, s2 >> 24) ^ td(1, s1 >> 16) ^ td(2, s0 >> 8) ^ td(3, s3) ^ rk[2];
        const uint32_t t3 = td(0, s3 >> 24) ^ td(1, s2 >> 16) ^ td(2, s1 >> 8) ^ td(3, s0) ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    Block out;
    store_be(out.data(),
             (inv_s_byte(s0 >> 24, 24) | inv_s_byte(s3 >> 16, 16) | inv_s_byte(s2 >> 8, 8) | inv_s_byte(s1, 0)) ^ rk[0]);
    store_be(out.data() + 4,
             (inv_s_byte(s1 >> 24, 24) | inv_s_byte(s0 >> 16, 16) | inv_s_byte(s3 >> 8, 8) | inv_s_byte(s2, 0)) ^ rk[1]);
    store_be(out.data() + 8,
             (inv_s_byte(s2 >> 24, 24) | inv_s_byte(s1 >> 16, 16) | inv_s_byte(s0 >> 8, 8) | inv_s_byte(s3, 0)) ^ rk[2]);
    store_be(out.data() + 12,
             (inv_s_byte(s3 >> 24, 24) | inv_s_byte(s2 >> 16, 16) | inv_s_byte(s1 >> 8, 8) | inv_s_byte(s0, 0)) ^ rk[3]);
    return out;
}

// Returns the full 16-byte tag.
Block cmac(const Aes128& cipher, std::span<const uint8_t> message) {
    const Block k1 = double_block(cipher.encrypt(Block{}));
    const Block k2 = double_block(k1);
    // Every block but the last is chained as it is; the last, complete or
    // not (an empty message is one incomplete block), takes its subkey.
    const size_t full_before_last = message.empty() ? 0 : (message.size() - 1) / 16;
    Block state{};
    for (size_t b = 0; b < full_before_last; ++b) {
        for (int i = 0; i < 16; ++i) {
            state[i] ^= message[16 * b + i];
        }
        state = cipher.encrypt(state);
    }
    // 1 to 16 for a message that is not empty. 40 bytes give 2 full blocks and a rest of 8; 16
    // bytes give none and a rest of 16, so a message of whole blocks still keeps its last one for
    // the subkey.
    const size_t rest = message.size() - 16 * full_before_last;
    Block last{};
    // An empty span may hold a null pointer, which memcpy must not be given even for a length of
    // 0.
    if (rest != 0) {
        std::memcpy(last.data(), message.data() + 16 * full_before_last, rest);
    }
    // The two subkeys keep a complete last block apart from a shorter one whose padding makes it
    // look the same.
    const Block& subkey = rest == 16 ? k1 : k2;
    if (rest != 16) {
        // Padding starts right after the data, and the zeros behind it are already there. With a
        // rest of 16 this index would lie outside the block.
        last[rest] = 0x80;
    }
    for (int i = 0; i < 16; ++i) {
        state[i] ^= last[i] ^ subkey[i];
    }
    return cipher.encrypt(state);
}

}  // namespace kelvane::savedata
