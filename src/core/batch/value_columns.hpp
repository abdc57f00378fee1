// Column storage of the batch engine: plain arrays, one row per value, subset
// after subset; the package's engine hands them to numpy without making an
// object per value.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/value_sink.hpp"
#include "platform/large_arrays.hpp"

namespace quorvel {

// A Table B entry the columns refer to, with the tables it came from and the
// code or flag table those give for its code, if any (common code tables have
// units such as "Common CODE TABLE C-1", so the unit does not decide).
struct ElementEntry {
    const ElementDefinition* element = nullptr;
    const TableSet* tables = nullptr;
    const CodeTable* code_table = nullptr;
};

// The slot of a Table B entry in a direct-mapped cache of 2^bits slots. Entries
// are scattered nodes of a map: their addresses are mixed (Fibonacci hashing)
// rather than cut, whose low bits alone collide often.
template <unsigned bits>
std::size_t entry_slot(const ElementDefinition* element) {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(element) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

// The Table B entries met, numbered from 0 in order of first use.
class ElementNumbers {
public:
    static constexpr std::int32_t none = -1;

    std::int32_t number_of(const ElementDefinition* element, const TableSet* tables) {
        if (element == nullptr) return none;
        Slot& slot = cache_[entry_slot<cache_bits>(element)];
        if (slot.element != element) slot = {element, number_by_map(element, tables)};
        return slot.number;
    }
    // The number of an entry already numbered, or none.
    std::int32_t find(const ElementDefinition* element) const {
        const auto at = numbers_.find(element);
        return at == numbers_.end() ? none : at->second;
    }
    const std::vector<ElementEntry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    // Forgets the entries numbered `count` and above.
    void roll_back(std::size_t count);

private:
    std::int32_t number_by_map(const ElementDefinition* element, const TableSet* tables);

    // A direct-mapped cache in front of the map: a message uses a hundred or so
    // distinct elements, over and over; with a thousand slots few of them collide.
    static constexpr unsigned cache_bits = 10;
    struct Slot {
        const ElementDefinition* element = nullptr;
        std::int32_t number = none;
    };
    std::array<Slot, std::size_t{1} << cache_bits> cache_{};
    std::unordered_map<const ElementDefinition*, std::int32_t> numbers_;
    std::vector<ElementEntry> entries_;
};

struct ValueColumns {
    static constexpr std::int32_t no_text_index = -1;
    static constexpr std::int32_t no_element = ElementNumbers::none;

    ValueColumns() : ValueColumns(default_memory_pool()) {}
    // Columns whose memory comes from `pool`.
    explicit ValueColumns(MemoryPool& pool)
        : descriptor(LargeArrayAllocator<std::uint32_t>(pool)),
          kind(LargeArrayAllocator<std::uint8_t>(pool)),
          missing(LargeArrayAllocator<std::uint8_t>(pool)),
          value(LargeArrayAllocator<double>(pool)),
          raw(LargeArrayAllocator<std::uint64_t>(pool)),
          element(LargeArrayAllocator<std::int32_t>(pool)),
          subset_starts(LargeArrayAllocator<std::uint64_t>(pool)),
          text_rows(LargeArrayAllocator<std::uint64_t>(pool)),
          text_of_rows(LargeArrayAllocator<std::int32_t>(pool)),
          replication_marks(LargeArrayAllocator<std::uint64_t>(pool)) {}
    MemoryPool& pool() const { return *descriptor.get_allocator().pool; }

    LargeArray<std::uint32_t> descriptor;      // element or operator code; 999999 associated
    LargeArray<std::uint8_t> kind;             // a ValueKind
    LargeArray<std::uint8_t> missing;          // 1 when the value is missing
    LargeArray<double> value;                  // NaN when missing or not a number
    LargeArray<std::uint64_t> raw;             // the integer read; 0 for texts
    LargeArray<std::int32_t> element;          // number in `elements`, or -1 (no Table B entry)
    LargeArray<std::uint64_t> subset_starts;   // row of each subset's first value
    // Few rows hold a text, so texts are kept beside the rows rather than in a
    // column: the rows that hold one, ascending, and for each its text's index.
    LargeArray<std::uint64_t> text_rows;
    LargeArray<std::int32_t> text_of_rows;
    // Where each replication begins and ends, when a caller asks (the qualifiers
    // set in a replication end with it): row << 1 for a beginning before that
    // row, row << 1 | 1 for an end; in the order the walk met them.
    LargeArray<std::uint64_t> replication_marks;
    std::string text_data;                     // every text, one after another
    std::vector<std::uint64_t> text_offsets{0};  // text i is text_data[offsets[i], offsets[i+1])
    ElementNumbers elements;

    std::size_t size() const { return descriptor.size(); }
    std::size_t texts() const { return text_offsets.size() - 1; }
    std::string_view text_at(std::size_t i) const {
        return std::string_view(text_data).substr(text_offsets[i], text_offsets[i + 1] - text_offsets[i]);
    }
    // The index of the text at `row`, or no_text_index.
    std::int32_t text_index_at(std::size_t row) const {
        const auto at = std::lower_bound(text_rows.begin(), text_rows.end(), row);
        return at != text_rows.end() && *at == row ? text_of_rows[static_cast<std::size_t>(at - text_rows.begin())]
                                                   : no_text_index;
    }
    const ElementDefinition* element_at(std::size_t row) const {
        return element[row] == no_element ? nullptr : elements.entries()[static_cast<std::size_t>(element[row])].element;
    }

    // What a row holds besides its descriptor, kind and element.
    struct Cell {
        double value;
        std::uint64_t raw;
        std::int32_t text;
        std::uint8_t missing;
    };
    void append(std::uint32_t d, ValueKind k, std::int32_t e, const Cell& c) {
        descriptor.push_back(d);
        kind.push_back(static_cast<std::uint8_t>(k));
        element.push_back(e);
        missing.push_back(c.missing);
        value.push_back(c.value);
        raw.push_back(c.raw);
        if (c.text != no_text_index) add_text_row(size() - 1, c.text);
    }
    void add_text_row(std::size_t row, std::int32_t text) {
        text_rows.push_back(row);
        text_of_rows.push_back(text);
    }
    void add_replication_mark(std::size_t row, bool ends) { replication_marks.push_back(row << 1 | (ends ? 1 : 0)); }
    std::size_t capacity() const { return descriptor.capacity(); }
    void reserve(std::size_t rows);
    // Rows [size(), size() + count), to be written in place.
    std::size_t add_rows(std::size_t count);
    std::uint32_t add_text(std::string_view t) {
        text_data.append(t);
        text_offsets.push_back(text_data.size());
        return static_cast<std::uint32_t>(texts() - 1);
    }
    // Takes back text `t` when it is the last one added.
    void take_back_text(std::uint32_t t) {
        if (t == no_text || std::size_t{t} + 1 != texts()) return;
        text_offsets.pop_back();
        text_data.resize(text_offsets.back());
    }

    // How far the columns reach, to go back to when a message fails half-way.
    struct Mark {
        std::size_t rows = 0;
        std::size_t subsets = 0;
        std::size_t texts = 0;
        std::size_t text_rows = 0;
        std::size_t elements = 0;
        std::size_t replication_marks = 0;
    };
    Mark mark() const {
        return {size(), subset_starts.size(), this->texts(), text_rows.size(), elements.size(), replication_marks.size()};
    }
    void roll_back(const Mark& m);

    // The row columns' storage from row `first`, for a thread that writes rows
    // while another makes more of them: it must not touch the arrays themselves.
    struct RowsAt {
        std::uint32_t* descriptor;
        std::uint8_t* kind;
        std::uint8_t* missing;
        double* value;
        std::uint64_t* raw;
        std::int32_t* element;

        // The same storage from `offset` rows further.
        RowsAt from(std::size_t offset) const {
            return {descriptor + offset, kind + offset, missing + offset,
                    value + offset,      raw + offset,  element + offset};
        }
    };
    RowsAt rows_at(std::size_t first);
};

// Appends the subsets, texts and replication marks of `from` to `into`, where
// the rows of `from` begin at `first_row`.
void append_subsets_and_texts(const ValueColumns& from, std::size_t first_row, ValueColumns& into);

// The capacity the columns should grow to before they hold `rows` rows, when
// the rows so far came from `octets_done` of the `octets_in_all` octets of
// messages to read; 0 when they need not grow. The rows of the whole batch are
// guessed from the rows per octet so far, so that the columns are seldom
// copied as they grow: each copy moves every row placed so far, and while the
// columns move no thread may write into them. A guess is at most eight times
// the rows or the capacity so far, so that a dense first message does not
// reserve gigabytes. Room reserved and not used is only address space: pages
// are given when first written.
// Before the first row, a value an octet is guessed, up to first_guess_rows.
inline constexpr std::size_t first_guess_rows = std::size_t{1} << 16;
std::size_t capacity_to_grow_to(std::size_t rows, std::size_t capacity, std::size_t octets_done,
                                std::size_t octets_in_all);

}  // namespace quorvel
