// SHA-256 as FIPS 180-4 defines it (sections 4.1.2, 4.2.2, 5.1.1, 5.3.3,
// 6.2), and the digest of a file read through its descriptor.
#include "apps/cli/files/contentDigest.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace blocknlm::cli {
namespace {

// The first 32 bits of the fractional parts of the cube roots of the first
// 64 primes.
constexpr std::uint32_t roundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The first 32 bits of the fractional parts of the square roots of the
// first 8 primes.
constexpr std::array<std::uint32_t, 8> initialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr std::uint64_t largestMessageBytes = (std::uint64_t{1} << 61) - 1;

// The message is read as big-endian words whatever the machine's order;
// compilers turn this into one load and a byte swap.
inline std::uint32_t loadBigEndian(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
           std::uint32_t{bytes[3]};
}

inline void storeBigEndian(std::uint64_t value, unsigned char* bytes) {
    for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<unsigned char>(value);
}

inline std::uint32_t choose(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
inline std::uint32_t majority(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & (y | z)) | (y & z); }
inline std::uint32_t bigSigma0(std::uint32_t x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
inline std::uint32_t bigSigma1(std::uint32_t x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
inline std::uint32_t smallSigma0(std::uint32_t x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
inline std::uint32_t smallSigma1(std::uint32_t x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }

// One round. Instead of shifting the eight working variables down by one,
// as the standard writes it, the caller names them rotated by one at each
// call: only d and h change, and the eight stay in registers.
[[gnu::always_inline]] inline void oneRound(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& d,
                                            std::uint32_t e, std::uint32_t f, std::uint32_t g, std::uint32_t& h,
                                            std::uint32_t constantPlusWord) {
    const std::uint32_t first = h + bigSigma1(e) + choose(e, f, g) + constantPlusWord;
    d += first;
    h = first + bigSigma0(a) + majority(a, b, c);
}

// The message schedule kept as its last 16 words, in place: word t replaces
// word t - 16 at index t mod 16. For the first sixteen rounds the words are
// the block's own; after, each is computed as its round needs it, which lets
// the two interleave.
template <bool fromSchedule, int index>
[[gnu::always_inline]] inline std::uint32_t word(std::uint32_t (&words)[16]) {
    if constexpr (fromSchedule)
        words[index] += smallSigma1(words[(index + 14) & 15]) + words[(index + 9) & 15] +
                        smallSigma0(words[(index + 1) & 15]);
    return words[index];
}

// Sixteen rounds with the round constants k[0..15]. Unrolled, so that every
// index is a constant and the working variables stay in registers; forced
// inline, because at -O3 GCC would otherwise call it and keep them in memory
// (a fifth slower).
template <bool fromSchedule>
[[gnu::always_inline]] inline void sixteenRounds(std::uint32_t (&v)[8], std::uint32_t (&words)[16],
                                                 const std::uint32_t* k) {
    oneRound(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], k[0] + word<fromSchedule, 0>(words));
    oneRound(v[7], v[0], v[1], v[2], v[3], v[4], v[5], v[6], k[1] + word<fromSchedule, 1>(words));
    oneRound(v[6], v[7], v[0], v[1], v[2], v[3], v[4], v[5], k[2] + word<fromSchedule, 2>(words));
    oneRound(v[5], v[6], v[7], v[0], v[1], v[2], v[3], v[4], k[3] + word<fromSchedule, 3>(words));
    oneRound(v[4], v[5], v[6], v[7], v[0], v[1], v[2], v[3], k[4] + word<fromSchedule, 4>(words));
    oneRound(v[3], v[4], v[5], v[6], v[7], v[0], v[1], v[2], k[5] + word<fromSchedule, 5>(words));
    oneRound(v[2], v[3], v[4], v[5], v[6], v[7], v[0], v[1], k[6] + word<fromSchedule, 6>(words));
    oneRound(v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[0], k[7] + word<fromSchedule, 7>(words));
    oneRound(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], k[8] + word<fromSchedule, 8>(words));
    oneRound(v[7], v[0], v[1], v[2], v[3], v[4], v[5], v[6], k[9] + word<fromSchedule, 9>(words));
    oneRound(v[6], v[7], v[0], v[1], v[2], v[3], v[4], v[5], k[10] + word<fromSchedule, 10>(words));
    oneRound(v[5], v[6], v[7], v[0], v[1], v[2], v[3], v[4], k[11] + word<fromSchedule, 11>(words));
    oneRound(v[4], v[5], v[6], v[7], v[0], v[1], v[2], v[3], k[12] + word<fromSchedule, 12>(words));
    oneRound(v[3], v[4], v[5], v[6], v[7], v[0], v[1], v[2], k[13] + word<fromSchedule, 13>(words));
    oneRound(v[2], v[3], v[4], v[5], v[6], v[7], v[0], v[1], k[14] + word<fromSchedule, 14>(words));
    oneRound(v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[0], k[15] + word<fromSchedule, 15>(words));
}

// The compression function on count whole 64-byte blocks.
void compressBlocks(std::array<std::uint32_t, 8>& state, const unsigned char* blocks, std::size_t count) {
    for (; count > 0; --count, blocks += 64) {
        std::uint32_t words[16];
        for (int i = 0; i < 16; ++i) words[i] = loadBigEndian(blocks + 4 * i);
        std::uint32_t v[8];
        for (int i = 0; i < 8; ++i) v[i] = state[i];
        sixteenRounds<false>(v, words, roundConstants);
        for (int first = 16; first < 64; first += 16) sixteenRounds<true>(v, words, roundConstants + first);
        for (int i = 0; i < 8; ++i) state[i] += v[i];
    }
}

}  // namespace

void Sha256::reset() {
    state = initialState;
    pendingCount = 0;
    messageBytes = 0;
    spent = false;
}

void Sha256::update(const void* bytes, std::size_t count) {
    if (spent) throw std::logic_error("Sha256::update after hexDigest: call reset() to start another message");
    if (count == 0) return;
    if (count > largestMessageBytes - messageBytes)
        throw std::logic_error("Sha256::update: a message of SHA-256 is at most 2^61 - 1 bytes");
    messageBytes += count;
    const unsigned char* next = static_cast<const unsigned char*>(bytes);
    if (pendingCount > 0) {
        const std::size_t taken = std::min(count, pending.size() - pendingCount);
        std::memcpy(pending.data() + pendingCount, next, taken);
        pendingCount += taken, next += taken, count -= taken;
        if (pendingCount < pending.size()) return;
        compressBlocks(state, pending.data(), 1);
        pendingCount = 0;
    }
    // Whole blocks straight from the caller's bytes, without a copy.
    compressBlocks(state, next, count / 64);
    pendingCount = count % 64;
    std::memcpy(pending.data(), next + (count - pendingCount), pendingCount);
}

std::string Sha256::hexDigest() {
    if (spent) throw std::logic_error("Sha256::hexDigest called twice: call reset() to start another message");
    // The padding: a 1 bit, zeros up to 8 bytes short of a block's end, then
    // the message's length in bits as a big-endian 64-bit number.
    unsigned char tail[128] = {};
    std::memcpy(tail, pending.data(), pendingCount);
    tail[pendingCount] = 0x80;
    const std::size_t tailBytes = pendingCount < 56 ? 64 : 128;
    storeBigEndian(messageBytes * 8, tail + tailBytes - 8);
    compressBlocks(state, tail, tailBytes / 64);
    spent = true;

    static constexpr char digits[] = "0123456789abcdef";
    std::string hex(64, '0');
    for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t nibble = 0; nibble < 8; ++nibble)
            hex[8 * i + nibble] = digits[(state[i] >> (28 - 4 * nibble)) & 0xf];
    return hex;
}

ContentDigest digestOfDescriptor(int descriptor) {
    constexpr std::size_t bufferBytes = std::size_t{1} << 20;
    std::vector<unsigned char> buffer(bufferBytes);
    Sha256 digest;
    ContentDigest result;
    for (;;) {
        const ssize_t got = ::pread(descriptor, buffer.data(), buffer.size(), static_cast<off_t>(result.bytes));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(),
                                    "reading at byte " + std::to_string(result.bytes) + " for its SHA-256");
        }
        if (got == 0) break;
        digest.update(buffer.data(), static_cast<std::size_t>(got));
        result.bytes += static_cast<std::uint64_t>(got);
    }
    result.sha256 = digest.hexDigest();
    return result;
}

}  // namespace blocknlm::cli
