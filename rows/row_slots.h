// Private to the row kernel: the fields a row can hold, as slots of a fixed
// array, and the texts one row fills in. Columns maps a table's column names
// onto slots; a name no slot carries is a column that stays empty, as a key
// missing from a row dict does.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "rows/rows.h"

namespace obel::rows {

enum Slot : int32_t {
    kSequenceId,
    kSequence,
    kRevComp,
    kProductive,
    kVCall,
    kDCall,
    kJCall,
    kCCall,
    kSequenceAlignment,
    kGermlineAlignment,
    kJunction,
    kJunctionAa,
    kLocus,
    kStopCodon,
    kVjInFrame,
    kVFrameshift,
    kCompleteVdj,
    kSequenceAa,
    kSequenceAlignmentAa,
    kGermlineAlignmentAa,
    kJunctionLength,
    kJunctionAaLength,
    kNp1,
    kNp1Length,
    kNp2,
    kNp2Length,
    kSegmentBase  // then kSegmentFieldCount slots per segment kind, then the regions'
};

// Per segment kind (v, d, j, c): "<letter>" + the suffix below.
enum SegmentField : int32_t {
    kCigar,
    kScore,
    kIdentity,
    kSeqStart,
    kSeqEnd,
    kGermStart,
    kGermEnd,
    kAlnStart,
    kAlnEnd,
    kSeqAln,
    kSeqAlnAa,
    kGermAln,
    kGermAlnAa,
    kSegmentFieldCount
};

// fwr1, cdr1, fwr2, cdr2, fwr3, cdr3, fwr4: the first five are the IMGT V
// regions, in the order GappedFacts::regions holds them.
constexpr int kRegionCount = 7;
constexpr int kFwr3 = 4, kCdr3 = 5, kFwr4 = 6;
enum RegionField : int32_t { kRegionNt, kRegionAa, kRegionStart, kRegionEnd, kRegionFieldCount };

constexpr int32_t kRegionBase = kSegmentBase + kSegmentKinds * kSegmentFieldCount;
constexpr int32_t kSlotCount = kRegionBase + kRegionCount * kRegionFieldCount;

constexpr int32_t segment_slot(SegmentKind kind, SegmentField field) {
    return kSegmentBase + kind * kSegmentFieldCount + field;
}
constexpr int32_t region_slot(int region, RegionField field) {
    return kRegionBase + region * kRegionFieldCount + field;
}

// The texts of one row, one per slot; an empty text is an empty field.
// Kept across reads so the strings keep their capacity.
struct Row {
    std::array<std::string, kSlotCount> text;

    void clear() {
        for (std::string& t : text) t.clear();
    }
    void set(int32_t slot, std::string_view value) { text[static_cast<size_t>(slot)].assign(value); }
    void set_int(int32_t slot, int64_t value);
    void set_bool(int32_t slot, bool value) { set(slot, value ? "T" : "F"); }
    void set_float(int32_t slot, double value);
};

// The row's fields in the table's order, tab-separated, newline-terminated.
void append_row(const Columns& columns, const Row& row, std::string& out);

}  // namespace obel::rows
