// Checks of the row kernel that the Python tests reach only through the
// reference rows: float text as repr() writes it, the gapped translation,
// and reads the kernel must leave to the caller without touching the text.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "rows/row_math.h"
#include "rows/rows.h"

namespace rw = obel::rows;

#include "check.h"

// append_float_repr appends to its string, so each call starts from an empty one and returns only
// the text of x.
static std::string repr(double x) {
    std::string s;
    rw::append_float_repr(s, x);
    return s;
}

static void test_float_repr() {
    // Python's repr() of each.
    const struct {
        double x;
        const char* text;
    } table[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.0, "-1.0"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {2.0 / 3.0, "0.6666666666666666"},
        {0.95, "0.95"},
        {61.0 / 62.0, "0.9838709677419355"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {123.25, "123.25"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.2345678901234568e+17, "1.2345678901234568e+17"},
        {1e100, "1e+100"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    // Text is compared, not values: as numbers -0.0 equals 0.0 and nan differs from itself. The
    // rows on either side of 0.0001 and 1e16 pin where fixed notation gives way to an exponent.
    for (const auto& row : table) {
        const std::string got = repr(row.x);
        if (got != row.text) std::fprintf(stderr, "repr: want %s, got %s\n", row.text, got.c_str());
        CHECK(got == row.text);
    }
}

static void test_python_slices() {
    const std::string_view s = "ABCDEF";
    CHECK(rw::py_slice(s, 1, 3) == "BC");
    // Negative bounds count from the end and are then clamped: -2 becomes 4 and 100 becomes 6,
    // leaving "EF".
    CHECK(rw::py_slice(s, -2, 100) == "EF");
    CHECK(rw::py_slice(s, 4, 2).empty());
    CHECK(rw::py_slice(s, -100, -5) == "A");
    // Both round toward minus infinity as Python does; C++'s own -1 % 3 and -1 / 3 give -1 and 0.
    CHECK(rw::mod3(-1) == 2 && rw::floordiv3(-1) == -1 && rw::floordiv3(5) == 1);
}

static void test_translate_aligned() {
    CHECK(rw::translate_aligned("...ATG", 0) == ".M");
    // A codon only partly made of gaps ("..A") gives X, while TGA gives the stop.
    CHECK(rw::translate_aligned("..ATGA", 0) == "X*");
    // From offset 1 the codons are "..." and an incomplete "TG", which adds nothing.
    CHECK(rw::translate_aligned("A...TG", 1) == ".");
    CHECK(rw::translate_aligned("ATG.......TGG", 0) == "M..X");
    CHECK(rw::translate_aligned("", 0).empty());
}

// The view borrows the string's bytes, so pass only strings that outlive it, never a temporary.
static obel::ByteView bytes(const std::string& s) { return obel::ByteView{s.data(), s.size()}; }

static void test_reads_left_to_the_caller() {
    const std::string v_seq = "ACGTACGTTGTGCGAGA", j_seq = "TACTGGGGCCAGGGAACC";
    const std::string v_gapped = "ACG...TACGTTGTGCGAGA";
    const rw::SetFacts facts({{"V1", static_cast<int64_t>(v_seq.size()), 0, "IGH", v_gapped}}, {},
                             {{"J1", static_cast<int64_t>(j_seq.size()), 0, "IGH", ""}}, {});
    const std::vector<std::string> names = {"sequence_id", "v_call", "j_call", "productive", "no_such_field"};
    const rw::Columns columns(names);
    const std::string read = v_seq + "GG" + j_seq;
    rw::Segment v{0, 30, bytes(v_seq), bytes(v_seq), 1, 1, 17, 17};
    rw::Segment j{0, 30, bytes(j_seq), bytes(j_seq), 20, 1, 37, 18};
    const std::string name = "r1";
    // v_index picks the V segment from the list below; the J is always entry 1.
    auto make = [&](uint32_t v_index) {
        rw::ReadInput in;
        in.name = bytes(name);
        in.sequence = in.oriented = bytes(read);
        in.first[rw::kV] = v_index;
        in.count[rw::kV] = 1;
        in.first[rw::kJ] = 1;
        in.count[rw::kJ] = 1;
        return in;
    };
    rw::Segment bad_allele = v, short_row = v, far = v;
    // Allele 1 is out of range, as the set holds a single V.
    bad_allele.allele = 1;
    // The read row is now one column shorter than the allele row.
    short_row.qaln.size -= 1;
    far.t1 = int64_t{1} << 40;
    const std::vector<rw::Segment> segments = {v, j, bad_allele, short_row, far};
    // Only the first read is sound. Index 9 lies past the five segments, and the last read differs
    // from the first only in its plain flag.
    std::vector<rw::ReadInput> reads = {make(0), make(2), make(3), make(4), make(9), make(0)};
    reads[5].plain = false;
    std::string out = "kept";
    std::vector<size_t> ends;
    std::vector<rw::RowResult> results;
    rw::write_rows(facts, columns, reads, segments, out, ends, results);
    CHECK(results.size() == reads.size() && ends.size() == reads.size());
    CHECK(results[0].written && results[0].called);
    CHECK(out.compare(0, 4, "kept") == 0);
    // Ends are offsets into the whole of out: 4 bytes of "kept" plus a 12-byte row put ends[0] at
    // 16. The unknown column stays as an empty field.
    CHECK(out.substr(4, ends[0] - 4) == "r1\tV1\tJ1\tF\t\n");
    for (size_t i = 1; i < reads.size(); ++i) {
        CHECK(!results[i].written);
        // A refused read still gets an end, equal to the previous one, so its slice of the text is
        // empty.
        CHECK(ends[i] == ends[0]);
    }
}

int main() {
    test_float_repr();
    test_python_slices();
    test_translate_aligned();
    test_reads_left_to_the_caller();
    if (failures) std::fprintf(stderr, "%d check(s) failed\n", failures);
    // The count itself is not returned, since an exit status keeps only its low 8 bits on POSIX
    // and 256 failures would read as success.
    return failures ? 1 : 0;
}
