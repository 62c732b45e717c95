/*
 * Turns a str or a bytes-like object into its MD5 digest, written as 32 lowercase hex digits.
 * md5_hex chooses the bytes to hash and passes them to a new Md5 object. There hex() sends each
 * full 64-byte block through block(), pads what is left into one or two more, and prints the
 * state. The four state words carry the result from block to block and are never reset, so an Md5
 * object serves for one message.
 */
#include "tarvine/utils/hashing.hpp"

#include "qn/scope.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace quillon::tarvine::utils::hashing {

namespace {

// MD5 as RFC 1321 gives it. Computed here rather than through hashlib: the
// digests are needed at start-up, and hashlib would load OpenSSL for them.
struct Md5 {
    // The standard starting values; hex() goes on from whatever is here, which is why each digest
    // needs a new object.
    uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

    // c must lie between 1 and 31, since a shift by 32 is undefined for this type; the steps below
    // use 4 to 23.
    static uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

    // The 64 steps written out: the hashes of every source text a run
    // reads are computed on the warm path of each import.
    void block(const unsigned char *p) {
        uint32_t m[16];
        // Words are put together byte by byte, low byte first, so the result depends on neither
        // the machine's byte order nor the alignment of p. Bytes 01 02 03 04 give 0x04030201. p
        // must have 64 readable bytes.
        for (int i = 0; i < 16; ++i)
            m[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
                   uint32_t(p[4 * i + 3]) << 24;
        // The steps work on copies, because the old state is still needed for the sum at the end.
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
// One step overwrites w and reads the other three. The callers pass the message word plus the step
// constant as k, and all sums wrap modulo 2^32, as MD5 requires. The names shift by one place from
// call to call, so the word just written becomes x in the next step and nothing has to be moved.
#define QN_MD5_STEP(f, w, x, y, z, k, s) w = x + rotl(w + f(x, y, z) + (k), s)
// Picks the bit of y where x has a 1 and the bit of z where it has a 0, without needing a NOT.
#define QN_MD5_F(x, y, z) (z ^ (x & (y ^ z)))
// The same choice with z as the selector: x where z has a 1, otherwise y.
#define QN_MD5_G(x, y, z) (y ^ (z & (x ^ y)))
#define QN_MD5_H(x, y, z) (x ^ y ^ z)
#define QN_MD5_I(x, y, z) (y ^ (x | ~z))
        // The first round takes the message words in order, 0 to 15.
        QN_MD5_STEP(QN_MD5_F, a, b, c, d, m[0] + 0xd76aa478, 7);
        QN_MD5_STEP(QN_MD5_F, d, a, b, c, m[1] + 0xe8c7b756, 12);
        QN_MD5_STEP(QN_MD5_F, c, d, a, b, m[2] + 0x242070db, 17);
        QN_MD5_STEP(QN_MD5_F, b, c, d, a, m[3] + 0xc1bdceee, 22);
        QN_MD5_STEP(QN_MD5_F, a, b, c, d, m[4] + 0xf57c0faf, 7);
        QN_MD5_STEP(QN_MD5_F, d, a, b, c, m[5] + 0x4787c62a, 12);
        QN_MD5_STEP(QN_MD5_F, c, d, a, b, m[6] + 0xa8304613, 17);
        QN_MD5_STEP(QN_MD5_F, b, c, d, a, m[7] + 0xfd469501, 22);
        QN_MD5_STEP(QN_MD5_F, a, b, c, d, m[8] + 0x698098d8, 7);
        QN_MD5_STEP(QN_MD5_F, d, a, b, c, m[9] + 0x8b44f7af, 12);
        QN_MD5_STEP(QN_MD5_F, c, d, a, b, m[10] + 0xffff5bb1, 17);
        QN_MD5_STEP(QN_MD5_F, b, c, d, a, m[11] + 0x895cd7be, 22);
        QN_MD5_STEP(QN_MD5_F, a, b, c, d, m[12] + 0x6b901122, 7);
        QN_MD5_STEP(QN_MD5_F, d, a, b, c, m[13] + 0xfd987193, 12);
        QN_MD5_STEP(QN_MD5_F, c, d, a, b, m[14] + 0xa679438e, 17);
        QN_MD5_STEP(QN_MD5_F, b, c, d, a, m[15] + 0x49b40821, 22);
        // The second round starts at word 1 and goes on by 5 modulo 16: 1, 6, 11, 0 and so on.
        QN_MD5_STEP(QN_MD5_G, a, b, c, d, m[1] + 0xf61e2562, 5);
        QN_MD5_STEP(QN_MD5_G, d, a, b, c, m[6] + 0xc040b340, 9);
        QN_MD5_STEP(QN_MD5_G, c, d, a, b, m[11] + 0x265e5a51, 14);
        QN_MD5_STEP(QN_MD5_G, b, c, d, a, m[0] + 0xe9b6c7aa, 20);
        QN_MD5_STEP(QN_MD5_G, a, b, c, d, m[5] + 0xd62f105d, 5);
        QN_MD5_STEP(QN_MD5_G, d, a, b, c, m[10] + 0x02441453, 9);
        QN_MD5_STEP(QN_MD5_G, c, d, a, b, m[15] + 0xd8a1e681, 14);
        QN_MD5_STEP(QN_MD5_G, b, c, d, a, m[4] + 0xe7d3fbc8, 20);
        QN_MD5_STEP(QN_MD5_G, a, b, c, d, m[9] + 0x21e1cde6, 5);
        QN_MD5_STEP(QN_MD5_G, d, a, b, c, m[14] + 0xc33707d6, 9);
        QN_MD5_STEP(QN_MD5_G, c, d, a, b, m[3] + 0xf4d50d87, 14);
        QN_MD5_STEP(QN_MD5_G, b, c, d, a, m[8] + 0x455a14ed, 20);
        QN_MD5_STEP(QN_MD5_G, a, b, c, d, m[13] + 0xa9e3e905, 5);
        QN_MD5_STEP(QN_MD5_G, d, a, b, c, m[2] + 0xfcefa3f8, 9);
        QN_MD5_STEP(QN_MD5_G, c, d, a, b, m[7] + 0x676f02d9, 14);
        QN_MD5_STEP(QN_MD5_G, b, c, d, a, m[12] + 0x8d2a4c8a, 20);
        // The third round starts at word 5 and goes on by 3 modulo 16: 5, 8, 11, 14, 1.
        QN_MD5_STEP(QN_MD5_H, a, b, c, d, m[5] + 0xfffa3942, 4);
        QN_MD5_STEP(QN_MD5_H, d, a, b, c, m[8] + 0x8771f681, 11);
        QN_MD5_STEP(QN_MD5_H, c, d, a, b, m[11] + 0x6d9d6122, 16);
        QN_MD5_STEP(QN_MD5_H, b, c, d, a, m[14] + 0xfde5380c, 23);
        QN_MD5_STEP(QN_MD5_H, a, b, c, d, m[1] + 0xa4beea44, 4);
        QN_MD5_STEP(QN_MD5_H, d, a, b, c, m[4] + 0x4bdecfa9, 11);
        QN_MD5_STEP(QN_MD5_H, c, d, a, b, m[7] + 0xf6bb4b60, 16);
        QN_MD5_STEP(QN_MD5_H, b, c, d, a, m[10] + 0xbebfbc70, 23);
        QN_MD5_STEP(QN_MD5_H, a, b, c, d, m[13] + 0x289b7ec6, 4);
        QN_MD5_STEP(QN_MD5_H, d, a, b, c, m[0] + 0xeaa127fa, 11);
        QN_MD5_STEP(QN_MD5_H, c, d, a, b, m[3] + 0xd4ef3085, 16);
        QN_MD5_STEP(QN_MD5_H, b, c, d, a, m[6] + 0x04881d05, 23);
        QN_MD5_STEP(QN_MD5_H, a, b, c, d, m[9] + 0xd9d4d039, 4);
        QN_MD5_STEP(QN_MD5_H, d, a, b, c, m[12] + 0xe6db99e5, 11);
        QN_MD5_STEP(QN_MD5_H, c, d, a, b, m[15] + 0x1fa27cf8, 16);
        QN_MD5_STEP(QN_MD5_H, b, c, d, a, m[2] + 0xc4ac5665, 23);
        // The fourth round starts at word 0 and goes on by 7 modulo 16: 0, 7, 14, 5.
        QN_MD5_STEP(QN_MD5_I, a, b, c, d, m[0] + 0xf4292244, 6);
        QN_MD5_STEP(QN_MD5_I, d, a, b, c, m[7] + 0x432aff97, 10);
        QN_MD5_STEP(QN_MD5_I, c, d, a, b, m[14] + 0xab9423a7, 15);
        QN_MD5_STEP(QN_MD5_I, b, c, d, a, m[5] + 0xfc93a039, 21);
        QN_MD5_STEP(QN_MD5_I, a, b, c, d, m[12] + 0x655b59c3, 6);
        QN_MD5_STEP(QN_MD5_I, d, a, b, c, m[3] + 0x8f0ccc92, 10);
        QN_MD5_STEP(QN_MD5_I, c, d, a, b, m[10] + 0xffeff47d, 15);
        QN_MD5_STEP(QN_MD5_I, b, c, d, a, m[1] + 0x85845dd1, 21);
        QN_MD5_STEP(QN_MD5_I, a, b, c, d, m[8] + 0x6fa87e4f, 6);
        QN_MD5_STEP(QN_MD5_I, d, a, b, c, m[15] + 0xfe2ce6e0, 10);
        QN_MD5_STEP(QN_MD5_I, c, d, a, b, m[6] + 0xa3014314, 15);
        QN_MD5_STEP(QN_MD5_I, b, c, d, a, m[13] + 0x4e0811a1, 21);
        QN_MD5_STEP(QN_MD5_I, a, b, c, d, m[4] + 0xf7537e82, 6);
        QN_MD5_STEP(QN_MD5_I, d, a, b, c, m[11] + 0xbd3af235, 10);
        QN_MD5_STEP(QN_MD5_I, c, d, a, b, m[2] + 0x2ad7d2bb, 15);
        QN_MD5_STEP(QN_MD5_I, b, c, d, a, m[9] + 0xeb86d391, 21);
#undef QN_MD5_STEP
#undef QN_MD5_F
#undef QN_MD5_G
#undef QN_MD5_H
#undef QN_MD5_I
        // Adding to the old state chains the blocks, so their order matters to the digest.
        state[0] += a, state[1] += b, state[2] += c, state[3] += d;
    }

    std::string hex(std::string_view data) {
        // Rounds down to full blocks: 130 bytes give 128, which leaves 2 for the tail.
        size_t whole = data.size() / 64 * 64;
        for (size_t i = 0; i < whole; i += 64) block(reinterpret_cast<const unsigned char *>(data.data()) + i);
        // The zeros are part of the padding, and 128 bytes leave room for the two blocks it may
        // need.
        unsigned char tail[128] = {};
        size_t rest = data.size() - whole;
        std::memcpy(tail, data.data() + whole, rest);
        tail[rest] = 0x80;
        // The 0x80 byte and the 8 length bytes need 9 places. A rest of 55 just fills one block; a
        // rest of 56 needs a second.
        size_t tail_size = rest < 56 ? 64 : 128;
        uint64_t bits = uint64_t(data.size()) * 8;
        // The length goes in as bits, low byte first, in the last 8 bytes: a 3-byte message has 24
        // bits, so tail[56] is 0x18 and the others are 0.
        for (int i = 0; i < 8; ++i) tail[tail_size - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
        for (size_t i = 0; i < tail_size; i += 64) block(tail + i);
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        out.reserve(32);
        for (uint32_t word : state)
            for (int i = 0; i < 4; ++i) {
                // Each word is printed from its low byte up, so 0x67452301 would come out as
                // 01234567.
                unsigned char byte = static_cast<unsigned char>(word >> (8 * i));
                out += digits[byte >> 4];
                out += digits[byte & 15];
            }
        return out;
    }
};

} // namespace

// A str gives the same digest as its UTF-8 bytes. Other objects must offer a contiguous buffer, or
// the error from PyObject_GetBuffer is raised.
nb::object md5_hex(nb::handle content) {
    // ASCII text is its own UTF-8: hashed in place, without an encoded copy.
    if (PyUnicode_Check(content.ptr()) && PyUnicode_IS_ASCII(content.ptr())) {
        // An ASCII str stores one byte per character, so its length is also its byte count.
        std::string digest = Md5{}.hex(std::string_view(static_cast<const char *>(PyUnicode_DATA(content.ptr())),
                                                        static_cast<size_t>(PyUnicode_GET_LENGTH(content.ptr()))));
        return nb::str(digest.data(), digest.size());
    }
    nb::object data = nb::borrow(content);
    if (PyUnicode_Check(content.ptr())) {
        // Strict encoding makes a lone surrogate raise UnicodeEncodeError instead of being
        // replaced, which could give different texts the same digest.
        data = nb::steal(PyUnicode_AsEncodedString(content.ptr(), "utf-8", "strict"));
        if (!data) throw nb::python_error();
    }
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
    // Releases the buffer also when hashing throws. data is declared earlier and so destroyed
    // later, which keeps the bytes' owner alive until the release.
    auto release = qn::on_scope_exit([&view] { PyBuffer_Release(&view); });
    std::string digest =
        Md5{}.hex(std::string_view(static_cast<const char *>(view.buf), static_cast<size_t>(view.len)));
    return nb::str(digest.data(), digest.size());
}

} // namespace quillon::tarvine::utils::hashing
