/*
 * Reads a code object's opcodes and positions per two-byte code unit, and builds a copy of it with
 * other positions. For the copy, each position tuple becomes a Position, runs of equal ones are
 * packed into location table entries, and the resulting bytes replace co_linetable. Lines are
 * stored as differences, so entries must be written in unit order, starting from co_firstlineno.
 */
#include "qn/compat/code_positions.hpp"

#include <string>

namespace qn::compat {

namespace {

// The location table's variable-length numbers: six bits a byte, low bits
// first, bit 6 set on every byte but the last; signed ones carry the sign
// in their lowest bit.
void put_varint(std::string &out, unsigned long value) {
    // 100 gives 0x64 (low six bits 36, plus the continuation bit), then 0x01.
    while (value >= 64) {
        out.push_back(static_cast<char>(0x40 | (value & 63)));
        value >>= 6;
    }
    out.push_back(static_cast<char>(value));
}

// The sign moves to bit 0: 3 is written as 6, -3 as 7.
void put_svarint(std::string &out, long value) {
    put_varint(out, value < 0 ? ((static_cast<unsigned long>(-value) << 1) | 1) : static_cast<unsigned long>(value) << 1);
}

// Entry kinds of the table (Objects/locations.md): the long form holds any
// position; an entry covers one to eight code units.
constexpr int kLongForm = 14, kNoLocation = 15, kMaxUnits = 8;

struct Position {
    bool has_line;
    long line, end_line, col, end_col; // -1 for a column not known
    bool operator==(const Position &o) const {
        return has_line == o.has_line &&
               (!has_line || (line == o.line && end_line == o.end_line && col == o.col && end_col == o.end_col));
    }
};

long or_unknown(nb::handle v, long unknown) { return v.is_none() ? unknown : nb::cast<long>(v); }

Position read(nb::handle entry) {
    nb::tuple t = nb::borrow<nb::tuple>(entry);
    if (t[0].is_none()) return Position{false, 0, 0, -1, -1};
    long line = nb::cast<long>(t[0]);
    // A missing end line becomes the start line, so its stored difference is 0.
    return Position{true, line, or_unknown(t[1], line), or_unknown(t[2], -1), or_unknown(t[3], -1)};
}

std::string encode(long first_line, const std::vector<Position> &units) {
    std::string out;
    long line = first_line;
    for (size_t i = 0; i < units.size();) {
        // A run stops at eight units because length - 1 has only three bits; ten equal units give
        // entries of 8 and 2.
        size_t j = i + 1;
        while (j < units.size() && j - i < kMaxUnits && units[j] == units[i]) ++j;
        int length = static_cast<int>(j - i);
        const Position &p = units[i];
        if (!p.has_line) {
            out.push_back(static_cast<char>(0x80 | (kNoLocation << 3) | (length - 1)));
        } else {
            out.push_back(static_cast<char>(0x80 | (kLongForm << 3) | (length - 1)));
            // Relative to the last entry that had a line; entries without a location leave that
            // base alone.
            put_svarint(out, p.line - line);
            // Written unsigned, so the end line must not precede the line.
            put_varint(out, static_cast<unsigned long>(p.end_line - p.line));
            // Columns are shifted by one so that 0 can mean unknown (-1).
            put_varint(out, static_cast<unsigned long>(p.col + 1));
            put_varint(out, static_cast<unsigned long>(p.end_col + 1));
            line = p.line;
        }
        i = j;
    }
    return out;
}

} // namespace

std::vector<int> unit_opcodes(nb::handle code) {
    nb::bytes bytes = nb::borrow<nb::bytes>(code.attr("co_code"));
    const unsigned char *ops = reinterpret_cast<const unsigned char *>(bytes.c_str());
    std::vector<int> out;
    out.reserve(bytes.size() / 2);
    // The opcode is the first byte of each pair; the argument byte is skipped.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) out.push_back(ops[i]);
    return out;
}

nb::list unit_positions(nb::handle code) { return nb::list(nb::object(code.attr("co_positions")())); }

nb::object with_unit_positions(nb::handle code, nb::handle positions) {
    std::vector<Position> units;
    for (nb::handle entry : positions) units.push_back(read(entry));
    std::string table = encode(nb::cast<long>(code.attr("co_firstlineno")), units);
    return code.attr("replace")(nb::arg("co_linetable") = nb::bytes(table.data(), table.size()));
}

} // namespace qn::compat
