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
    uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

    static uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

    void block(const unsigned char *p) {
        static constexpr uint32_t K[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
            0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
            0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
            0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
            0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
            0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
            0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
        static constexpr int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                      5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                      4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                      6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        uint32_t m[16];
        for (int i = 0; i < 16; ++i)
            m[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
                   uint32_t(p[4 * i + 3]) << 24;
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            if (i < 16) f = (b & c) | (~b & d), g = i;
            else if (i < 32) f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
            else if (i < 48) f = b ^ c ^ d, g = (3 * i + 5) % 16;
            else f = c ^ (b | ~d), g = (7 * i) % 16;
            uint32_t t = d;
            d = c;
            c = b;
            b = b + rotl(a + f + K[i] + m[g], S[i]);
            a = t;
        }
        state[0] += a, state[1] += b, state[2] += c, state[3] += d;
    }

    std::string hex(std::string_view data) {
        size_t whole = data.size() / 64 * 64;
        for (size_t i = 0; i < whole; i += 64) block(reinterpret_cast<const unsigned char *>(data.data()) + i);
        unsigned char tail[128] = {};
        size_t rest = data.size() - whole;
        std::memcpy(tail, data.data() + whole, rest);
        tail[rest] = 0x80;
        size_t tail_size = rest < 56 ? 64 : 128;
        uint64_t bits = uint64_t(data.size()) * 8;
        for (int i = 0; i < 8; ++i) tail[tail_size - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
        for (size_t i = 0; i < tail_size; i += 64) block(tail + i);
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        out.reserve(32);
        for (uint32_t word : state)
            for (int i = 0; i < 4; ++i) {
                unsigned char byte = static_cast<unsigned char>(word >> (8 * i));
                out += digits[byte >> 4];
                out += digits[byte & 15];
            }
        return out;
    }
};

} // namespace

nb::object md5_hex(nb::handle content) {
    nb::object data = nb::borrow(content);
    if (PyUnicode_Check(content.ptr())) {
        data = nb::steal(PyUnicode_AsEncodedString(content.ptr(), "utf-8", "strict"));
        if (!data) throw nb::python_error();
    }
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
    auto release = qn::on_scope_exit([&view] { PyBuffer_Release(&view); });
    std::string digest =
        Md5{}.hex(std::string_view(static_cast<const char *>(view.buf), static_cast<size_t>(view.len)));
    return nb::str(digest.data(), digest.size());
}

} // namespace quillon::tarvine::utils::hashing
