// A row's values as table text: column names to slots, numbers written as
// Python's str() writes them, and the row itself.
#include <charconv>
#include <cmath>
#include <string>
#include <unordered_map>

#include "rows/row_slots.h"

namespace obel::rows {

namespace {

// Real slots index Row::text, so this negative mark must be tested for before any lookup.
constexpr int32_t kAlwaysEmpty = -1;

// Fixed names are listed outright; segment and region names are joined from a prefix and a suffix,
// as "v" and "_score" make "v_score".
std::unordered_map<std::string, int32_t> slot_names() {
    std::unordered_map<std::string, int32_t> names = {
        {"sequence_id", kSequenceId},
        {"sequence", kSequence},
        {"rev_comp", kRevComp},
        {"productive", kProductive},
        {"v_call", kVCall},
        {"d_call", kDCall},
        {"j_call", kJCall},
        {"c_call", kCCall},
        {"sequence_alignment", kSequenceAlignment},
        {"germline_alignment", kGermlineAlignment},
        {"junction", kJunction},
        {"junction_aa", kJunctionAa},
        {"locus", kLocus},
        {"stop_codon", kStopCodon},
        {"vj_in_frame", kVjInFrame},
        {"v_frameshift", kVFrameshift},
        {"complete_vdj", kCompleteVdj},
        {"sequence_aa", kSequenceAa},
        {"sequence_alignment_aa", kSequenceAlignmentAa},
        {"germline_alignment_aa", kGermlineAlignmentAa},
        {"junction_length", kJunctionLength},
        {"junction_aa_length", kJunctionAaLength},
        {"np1", kNp1},
        {"np1_length", kNp1Length},
        {"np2", kNp2},
        {"np2_length", kNp2Length},
    };
    static const char* const kLetter[kSegmentKinds] = {"v", "d", "j", "c"};
    // Entry f is paired with SegmentField value f, so this order must follow that enum. A swap
    // would still compile but put values under the wrong column names.
    static const char* const kSuffix[kSegmentFieldCount] = {
        "_cigar",          "_score",           "_identity",           "_sequence_start",
        "_sequence_end",   "_germline_start",  "_germline_end",       "_alignment_start",
        "_alignment_end",  "_sequence_alignment", "_sequence_alignment_aa", "_germline_alignment",
        "_germline_alignment_aa"};
    for (int k = 0; k < kSegmentKinds; ++k)
        for (int f = 0; f < kSegmentFieldCount; ++f)
            names.emplace(std::string(kLetter[k]) + kSuffix[f],
                          segment_slot(static_cast<SegmentKind>(k), static_cast<SegmentField>(f)));
    // Likewise indexed by region number, and the suffixes below by RegionField; both must keep
    // step with their enums.
    static const char* const kRegion[kRegionCount] = {"fwr1", "cdr1", "fwr2", "cdr2", "fwr3", "cdr3", "fwr4"};
    static const char* const kRegionSuffix[kRegionFieldCount] = {"", "_aa", "_start", "_end"};
    for (int r = 0; r < kRegionCount; ++r)
        for (int f = 0; f < kRegionFieldCount; ++f)
            names.emplace(std::string(kRegion[r]) + kRegionSuffix[f], region_slot(r, static_cast<RegionField>(f)));
    return names;
}

}  // namespace

// The name map is built on first use and shared by later tables. One slot is stored per name, in
// order, so a repeated name repeats its column.
Columns::Columns(const std::vector<std::string>& names) {
    static const std::unordered_map<std::string, int32_t> kSlots = slot_names();
    slots_.reserve(names.size());
    for (const std::string& name : names) {
        const auto found = kSlots.find(name);
        slots_.push_back(found == kSlots.end() ? kAlwaysEmpty : found->second);
    }
}

// The order is that of a hash map, hence unspecified.
std::vector<std::string> known_columns() {
    std::vector<std::string> out;
    for (const auto& [name, slot] : slot_names()) out.push_back(name);
    return out;
}

void Row::set_int(int32_t slot, int64_t value) {
    // The longest int64_t, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room and its error code needs no check.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    text[static_cast<size_t>(slot)].assign(buf, r.ptr);
}

void Row::set_float(int32_t slot, double value) {
    std::string& t = text[static_cast<size_t>(slot)];
    // append_float_repr only appends, so an earlier value in the slot has to go first.
    t.clear();
    append_float_repr(t, value);
}

void append_float_repr(std::string& out, double x) {
    if (std::isnan(x)) {
        out += "nan";
        return;
    }
    if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
        return;
    }
    // to_chars gives the shortest digits that read back as x, the nearest
    // of those when several are as short: the digits repr() picks too.
    // Only the layout differs: "d.ddde+XX" here.
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const char* p = buf;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    // The digits are gathered without their point, and decpt says where it belongs: 0.9375 arrives
    // as "9.375e-01", giving digits "9375" and decpt 0.
    std::string digits;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.') digits += *p;
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so a plus is stepped over along with the
    // 'e'.
    if (p < r.ptr) std::from_chars(p + (p[1] == '+' ? 2 : 1), r.ptr, exponent);
    const int n = static_cast<int>(digits.size());
    const int decpt = exponent + 1;  // x = 0.digits * 10^decpt
    // Python's limits for exponent form: 0.0001 has decpt -3 and stays positional, 0.00001 has -4
    // and becomes "1e-05"; 1e15 has 16 and is written out, 1e16 has 17 and becomes "1e+16".
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        const int e = decpt - 1;
        out += e < 0 ? "e-" : "e+";
        const int a = e < 0 ? -e : e;
        // repr() pads the exponent to at least two digits.
        if (a < 10) out += '0';
        out += std::to_string(a);
    } else if (decpt <= 0) {
        out += "0.";
        // Zeros between the point and the first digit: 0.05 has decpt -1, so one zero precedes the
        // "5".
        out.append(static_cast<size_t>(-decpt), '0');
        out += digits;
    } else if (decpt >= n) {
        // Whole numbers still get ".0", as repr() does: 100 has digits "1" and decpt 3, so two
        // zeros are added for "100.0". Zero has digit "0" and decpt 1, giving "0.0".
        out += digits;
        out.append(static_cast<size_t>(decpt - n), '0');
        out += ".0";
    } else {
        // The point falls inside the digits: 97.25 has "9725" and decpt 2.
        out.append(digits, 0, static_cast<size_t>(decpt));
        out += '.';
        out.append(digits, static_cast<size_t>(decpt), std::string::npos);
    }
}

// Values are copied without escaping, so a tab or newline inside one would break the table's
// layout.
void append_row(const Columns& columns, const Row& row, std::string& out) {
    bool first = true;
    for (const int32_t slot : columns.slots()) {
        // The tab depends on position, not on content, so empty columns keep their place and each
        // row has as many fields as the table has columns.
        if (!first) out += '\t';
        first = false;
        if (slot != kAlwaysEmpty) out += row.text[static_cast<size_t>(slot)];
    }
    out += '\n';
}

}  // namespace obel::rows
