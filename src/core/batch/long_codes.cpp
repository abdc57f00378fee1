#include "batch/long_codes.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <functional>
#include <string_view>

#include "batch/batch_decode.hpp"
#include "data/value_sink.hpp"
#include "platform/threads.hpp"
#include "platform/utf8.hpp"

namespace quorvel {

namespace {

constexpr std::int32_t no_code = -1;

// (element, raw) -> the code of its meaning. Code and flag values are small,
// so most elements get a dense table over their raws; an element whose raws
// reach further (wide flag tables) has its pairs, sorted by raw, searched.
class MeaningIndex {
public:
    static constexpr std::int32_t none = -1;

    // `code_of`: per entry of `meanings`, the code of its text.
    MeaningIndex(const std::vector<CodeMeaning>& meanings, const std::vector<std::int32_t>& code_of,
                 std::size_t elements)
        : of_(elements) {
        std::vector<std::uint64_t> top(elements, 0);
        std::vector<std::size_t> pairs(elements, 0);
        for (const CodeMeaning& m : meanings) {
            const auto e = static_cast<std::size_t>(m.element);
            if (e >= elements) continue;
            ++pairs[e];
            top[e] = std::max(top[e], m.raw);
        }
        for (std::size_t e = 0; e < elements; ++e) {
            if (pairs[e] == 0) continue;
            Lookup& l = of_[e];
            if (top[e] < dense_limit) {
                l = {Lookup::dense, dense_.size(), top[e] + 1};
                dense_.resize(dense_.size() + l.count, none);
            } else {
                l = {Lookup::sparse, sparse_.size(), 0};
                sparse_.resize(sparse_.size() + pairs[e]);
            }
        }
        // The first of equal pairs wins.
        for (std::size_t i = 0; i < meanings.size(); ++i) {
            const CodeMeaning& m = meanings[i];
            const auto e = static_cast<std::size_t>(m.element);
            if (e >= elements) continue;
            Lookup& l = of_[e];
            if (l.how == Lookup::dense) {
                std::int32_t& slot = dense_[l.first + m.raw];
                if (slot == none) slot = code_of[i];
            } else {
                sparse_[l.first + l.count++] = {m.raw, code_of[i]};
            }
        }
        for (const Lookup& l : of_) {
            if (l.how != Lookup::sparse) continue;
            const auto begin = sparse_.begin() + static_cast<std::ptrdiff_t>(l.first);
            std::stable_sort(begin, begin + static_cast<std::ptrdiff_t>(l.count),
                             [](const Pair& a, const Pair& b) { return a.raw < b.raw; });
        }
    }

    // Whether element `e` (a number, not none) has any meaning.
    bool coded(std::size_t e) const { return of_[e].how != Lookup::no_meanings; }

    // The codes of element `e`'s meanings by raw (none where a raw has none),
    // or nothing when its raws are searched.
    std::span<const std::int32_t> dense_table(std::size_t e) const {
        const Lookup& l = of_[e];
        if (l.how != Lookup::dense) return {};
        return {dense_.data() + l.first, static_cast<std::size_t>(l.count)};
    }

    std::int32_t find(std::size_t e, std::uint64_t raw) const {
        const Lookup& l = of_[e];
        if (l.how == Lookup::dense) return raw < l.count ? dense_[l.first + raw] : none;
        const auto begin = sparse_.begin() + static_cast<std::ptrdiff_t>(l.first);
        const auto end = begin + static_cast<std::ptrdiff_t>(l.count);
        const auto at = std::lower_bound(begin, end, raw, [](const Pair& p, std::uint64_t r) { return p.raw < r; });
        return at != end && at->raw == raw ? at->code : none;
    }

private:
    static constexpr std::uint64_t dense_limit = std::uint64_t{1} << 16;

    struct Lookup {
        enum How : std::uint8_t { no_meanings, dense, sparse } how = no_meanings;
        std::size_t first = 0;    // in dense_ or sparse_
        std::uint64_t count = 0;  // raws of the dense table, or pairs
    };
    struct Pair {
        std::uint64_t raw;
        std::int32_t code;
    };

    std::vector<Lookup> of_;     // per element
    std::vector<std::int32_t> dense_;
    std::vector<Pair> sparse_;   // each element's pairs together, by raw; equal raws in the order met
};

// `entries` as a sorted dictionary; a null entry has no text. Texts become
// Python strings with invalid UTF-8 replaced, so they are told apart as they
// will be shown: two texts that differ only in invalid octets are one.
TextDictionary sorted_dictionary(const std::vector<TextEntry>& entries) {
    std::vector<std::string> lossy;  // the shown forms of texts that are not UTF-8
    std::vector<std::string_view> shown(entries.size());
    lossy.reserve(entries.size());   // never moved, so that `shown` may point into it
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i]) continue;
        if (is_valid_utf8(*entries[i])) {
            shown[i] = *entries[i];
        } else {
            lossy.push_back(utf8_lossy(*entries[i]));
            shown[i] = lossy.back();
        }
    }
    std::vector<std::string_view> distinct;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i]) distinct.push_back(shown[i]);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    TextDictionary d;
    d.code_of.assign(entries.size(), no_code);
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i])
            d.code_of[i] = static_cast<std::int32_t>(
                std::lower_bound(distinct.begin(), distinct.end(), shown[i]) - distinct.begin());
    d.texts.assign(distinct.begin(), distinct.end());
    return d;
}

std::size_t hash_of(const std::vector<TextEntry>& entries) {
    std::size_t hash = entries.size();
    for (const TextEntry& entry : entries)
        hash = hash * 1000003 ^ (entry ? std::hash<std::string_view>{}(*entry) : 0x9e3779b9);
    return hash;
}

// The engine's kinds as the long table shows them: a 2 05 text is a text.
const std::array<std::string, 4> kind_texts = {"element", "text", "associated", "marker"};
constexpr std::array<std::int32_t, 5> kind_code = {0, 1, 2, 3, 1};
constexpr std::size_t kinds = kind_code.size();

// Per-element and per-kind lookups of one batch, and the codes of a row.
class RowCoder {
public:
    struct Codes {
        std::int32_t kind, key, name, unit, meaning;
    };

    RowCoder(const BatchResult& batch, TextDictionaryCache& cache, LongTableCodes& out)
        : element_(batch.values.element.data()), kind_(batch.values.kind.data()),
          missing_(batch.values.missing.data()), raw_(batch.values.raw.data()),
          entries_(batch.values.elements.size()) {
        const std::vector<ElementEntry>& entries = batch.values.elements.entries();
        const std::size_t n = entries_;
        std::vector<TextEntry> keys(n), names(n), units(n);
        for (std::size_t e = 0; e < n; ++e) {
            const ElementDefinition& d = *entries[e].element;
            if (!d.abbreviation.empty()) keys[e] = d.abbreviation;
            names[e] = d.name;
            units[e] = d.unit;
        }
        // Values without a Table B entry are named by their kind, after the entries.
        for (std::vector<TextEntry>* texts : {&keys, &names, &units}) texts->resize(n + kinds);
        names[n + static_cast<std::size_t>(ValueKind::associated)] = associated_field_name();
        names[n + static_cast<std::size_t>(ValueKind::marker)] = operator_name();
        names[n + static_cast<std::size_t>(ValueKind::signify_character)] = signify_character_name();
        set_dictionary(cache.sorted(keys), out.key);
        set_dictionary(cache.sorted(names), out.name);
        set_dictionary(cache.sorted(units), out.unit);
        std::vector<TextEntry> meanings(batch.meanings.size());
        for (std::size_t i = 0; i < meanings.size(); ++i) meanings[i] = batch.meanings[i].meaning;
        set_dictionary(cache.sorted(meanings), out.meaning);
        set_dictionary(kind_dictionary(), out.kind);
        meanings_.emplace(batch.meanings, out.meaning.dictionary->code_of, n);
        // One record per entry, and per kind for the values without one: a row reads one.
        const std::vector<std::int32_t>& key = out.key.dictionary->code_of;
        const std::vector<std::int32_t>& name = out.name.dictionary->code_of;
        const std::vector<std::int32_t>& unit = out.unit.dictionary->code_of;
        of_.resize(n + kinds);
        for (std::size_t i = 0; i < n + kinds; ++i) of_[i] = {key[i], name[i], unit[i], i < n && meanings_->coded(i)};
    }

    Codes at(std::size_t row) const {
        const std::size_t kind = std::min<std::size_t>(kind_[row], kinds - 1);
        const Entry& entry = entry_at(row, kind);
        return {kind_code[kind], entry.key, entry.name, entry.unit, entry.has_meanings ? meaning_at(row) : no_code};
    }

    // Whether the row's entry has meanings at all.
    bool may_have_meaning(std::size_t row) const {
        return entry_at(row, std::min<std::size_t>(kind_[row], kinds - 1)).has_meanings;
    }

    // The code of the row's meaning, for a row whose entry has meanings.
    std::int32_t meaning_at(std::size_t row) const {
        if (missing_[row] != 0) return no_code;
        return meanings_->find(static_cast<std::size_t>(element_[row]), raw_[row]);
    }

    // The same, given the dense table of the row's element (see MeaningIndex).
    std::int32_t meaning_at(std::size_t row, std::span<const std::int32_t> dense) const {
        if (dense.empty()) return meaning_at(row);
        if (missing_[row] != 0) return no_code;
        const std::uint64_t raw = raw_[row];
        return raw < dense.size() ? dense[raw] : no_code;
    }

    std::span<const std::int32_t> dense_table_at(std::size_t row) const {
        return meanings_->dense_table(static_cast<std::size_t>(element_[row]));
    }

private:
    struct Entry {
        std::int32_t key, name, unit;
        bool has_meanings;
    };

    const Entry& entry_at(std::size_t row, std::size_t kind) const {
        const std::int32_t e = element_[row];
        return of_[e >= 0 ? static_cast<std::size_t>(e) : entries_ + kind];
    }

    static void set_dictionary(std::shared_ptr<const TextDictionary> d, CodeColumn& column) {
        column.width = code_width(d->texts.size());
        column.dictionary = std::move(d);
    }

    // Kind's texts in their own order; serial 0, as no cache gives.
    static std::shared_ptr<const TextDictionary> kind_dictionary() {
        static const auto dictionary = std::make_shared<const TextDictionary>(
            TextDictionary{0, {kind_texts.begin(), kind_texts.end()}, {}});
        return dictionary;
    }

    // The batch's columns, held as pointers: the row loop then keeps them in registers.
    const std::int32_t* element_;
    const std::uint8_t* kind_;
    const std::uint8_t* missing_;
    const std::uint64_t* raw_;
    std::size_t entries_;  // Table B entries; the kinds' records come after theirs
    std::optional<MeaningIndex> meanings_;  // made once the meanings' texts are coded
    std::vector<Entry> of_;
};

// Writes `count` codes as `width`-octet signed integers at `at`.
void narrow(const std::int32_t* codes, std::size_t count, unsigned width, std::uint8_t* at) {
    switch (width) {
        case 1:
            for (std::size_t i = 0; i < count; ++i) at[i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(codes[i]));
            break;
        case 2:
            for (std::size_t i = 0; i < count; ++i) {
                const auto code = static_cast<std::int16_t>(codes[i]);
                std::memcpy(at + 2 * i, &code, 2);
            }
            break;
        default:
            std::memcpy(at, codes, count * 4);
    }
}

class RowsCoding {
public:
    RowsCoding(const RowCoder& coder, LongTableCodes& out)
        : coder_(coder), columns_{&out.kind, &out.key, &out.name, &out.unit, &out.meaning} {}

    // Codes rows [first, end) one by one, a block at a time into small buffers;
    // then each column's block is narrowed to its width, so that the row loop
    // stays free of the widths.
    void one_by_one(std::size_t first, std::size_t end) const {
        constexpr std::size_t block = 1024;
        std::int32_t codes[columns][block];
        std::int32_t* const into[columns] = {codes[0], codes[1], codes[2], codes[3], codes[4]};
        for (; first < end; first += block) {
            const std::size_t count = std::min(block, end - first);
            codes_of(first, count, into);
            for (std::size_t c = 0; c < columns; ++c)
                narrow(codes[c], count, columns_[c]->width, columns_[c]->codes.data() + first * columns_[c]->width);
        }
    }

    // Codes rows [first, end) of a compressed message that begins at row
    // `start`, whose subsets are `per` rows each and hold the same elements in
    // the same places: kind, key, name and unit are those of the same place in
    // its first subset, copied a subset at a time, and so are the meanings at
    // the places `uniform` marks (one value for every subset); the other
    // meanings are looked up row by row, at the places that may have one.
    void repeating(std::size_t start, std::size_t per, std::size_t first, std::size_t end,
                   const std::vector<std::uint8_t>& uniform) const {
        std::vector<std::int32_t> codes[columns];
        for (std::vector<std::int32_t>& column : codes) column.resize(per);
        std::int32_t* const into[columns] = {codes[0].data(), codes[1].data(), codes[2].data(), codes[3].data(),
                                             codes[4].data()};
        codes_of(start, per, into);
        std::vector<std::uint8_t> pattern[columns];
        for (std::size_t c = 0; c < columns; ++c) {
            pattern[c].resize(per * columns_[c]->width);
            narrow(codes[c].data(), per, columns_[c]->width, pattern[c].data());
        }
        for (std::size_t row = first; row < end;) {
            const std::size_t place = (row - start) % per;
            const std::size_t count = std::min(per - place, end - row);
            for (std::size_t c = 0; c < columns; ++c) {
                const unsigned width = columns_[c]->width;
                std::memcpy(columns_[c]->codes.data() + row * width, pattern[c].data() + place * width, count * width);
            }
            row += count;
        }
        std::vector<Coded> coded;  // the places that may have a meaning
        for (std::size_t p = 0; p < per; ++p)
            if (coder_.may_have_meaning(start + p) && !(uniform.size() == per && uniform[p] != 0))
                coded.push_back({p, coder_.dense_table_at(start + p)});
        if (coded.empty()) return;
        CodeColumn& meaning = *columns_[4];
        switch (meaning.width) {
            case 1: return put_meanings<std::int8_t>(coded, start, per, first, end, meaning);
            case 2: return put_meanings<std::int16_t>(coded, start, per, first, end, meaning);
            default: return put_meanings<std::int32_t>(coded, start, per, first, end, meaning);
        }
    }

private:
    static constexpr std::size_t columns = 5;

    // The codes of rows [first, first + count), each column's into its own of `into`.
    void codes_of(std::size_t first, std::size_t count, std::int32_t* const (&into)[columns]) const {
        for (std::size_t i = 0; i < count; ++i) {
            const RowCoder::Codes c = coder_.at(first + i);
            into[0][i] = c.kind;
            into[1][i] = c.key;
            into[2][i] = c.name;
            into[3][i] = c.unit;
            into[4][i] = c.meaning;
        }
    }

    struct Coded {
        std::size_t place;                    // in a subset
        std::span<const std::int32_t> dense;  // its element's meanings by raw, or nothing: searched
    };

    // The meanings of the rows of [first, end) at the `coded` places of each subset.
    template <class Code>
    void put_meanings(const std::vector<Coded>& coded, std::size_t start, std::size_t per, std::size_t first,
                      std::size_t end, CodeColumn& column) const {
        std::uint8_t* const out = column.codes.data();
        for (std::size_t subset_start = start + (first - start) / per * per; subset_start < end; subset_start += per)
            for (const Coded& c : coded) {
                const std::size_t row = subset_start + c.place;
                if (row < first || row >= end) continue;
                const auto code = static_cast<Code>(coder_.meaning_at(row, c.dense));
                std::memcpy(out + row * sizeof(Code), &code, sizeof(Code));
            }
    }

    const RowCoder& coder_;
    CodeColumn* columns_[columns];  // kind, key, name, unit, meaning
};

// Codes rows [first, end), message by message: the rows of a compressed
// message repeat a subset's elements, and are coded as such.
void code_rows(const BatchResult& batch, const RowsCoding& coding, std::size_t first, std::size_t end) {
    const std::vector<MessageRecord>& messages = batch.messages;
    auto m = std::upper_bound(messages.begin(), messages.end(), first,
                              [](std::size_t row, const MessageRecord& r) { return row < r.first_value + r.values; });
    std::size_t row = first;
    for (; m != messages.end() && m->first_value < end && row < end; ++m) {
        if (m->values == 0) continue;
        const bool repeats = m->header && m->header->compressed_data && m->subsets > 1 && m->values % m->subsets == 0;
        if (!repeats) continue;
        const std::size_t lo = std::max(row, m->first_value), hi = std::min(end, m->first_value + m->values);
        coding.one_by_one(row, lo);
        coding.repeating(m->first_value, m->values / m->subsets, lo, hi, m->uniform_places);
        row = hi;
    }
    coding.one_by_one(row, end);
}

// A batch of at most this many texts keeps the dictionary of its text column
// in the cache: a feed of messages of one kind meets the same texts again, and
// they are then neither sorted nor made into Python strings a second time.
// Past it, keeping and comparing every text would cost more than sorting them.
constexpr std::size_t cached_texts = 4096;

std::shared_ptr<const TextDictionary> text_dictionary(const ValueColumns& v, TextDictionaryCache& cache) {
    std::vector<TextEntry> texts(v.texts());
    for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = v.text_at(i);
    if (texts.size() <= cached_texts) return cache.sorted(texts);
    return std::make_shared<const TextDictionary>(sorted_dictionary(texts));
}

// Rows [first, end) of the text column: none but at the rows that hold a text.
void code_texts(const ValueColumns& v, CodeColumn& column, std::size_t first, std::size_t end) {
    if (first == end) return;  // a column of no rows has no memory to fill
    const unsigned width = column.width;
    std::uint8_t* const out = column.codes.data();
    std::memset(out + first * width, 0xFF, (end - first) * width);  // -1, a code of any width
    const auto rows_begin = v.text_rows.begin(), rows_end = v.text_rows.end();
    const auto from = std::lower_bound(rows_begin, rows_end, first), to = std::lower_bound(from, rows_end, end);
    const std::vector<std::int32_t>& code_of = column.dictionary->code_of;
    for (auto at = from; at != to; ++at) {
        const auto text = static_cast<std::size_t>(v.text_of_rows[static_cast<std::size_t>(at - rows_begin)]);
        narrow(&code_of[text], 1, width, out + *at * width);
    }
}

}  // namespace

unsigned code_width(std::size_t texts) {
    if (texts < 127) return 1;
    if (texts < 32767) return 2;
    return 4;
}

std::shared_ptr<const TextDictionary> TextDictionaryCache::sorted(const std::vector<TextEntry>& entries) {
    const std::size_t hash = hash_of(entries);
    const auto same = [&](const Kept& kept) {
        if (kept.hash != hash || kept.texts.size() != entries.size()) return false;
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].has_value() != (kept.present[i] != 0) || (entries[i] && *entries[i] != kept.texts[i]))
                return false;
        return true;
    };
    std::lock_guard lock(mutex_);
    for (auto at = kept_.begin(); at != kept_.end(); ++at) {
        if (!same(*at)) continue;
        kept_.splice(kept_.begin(), kept_, at);
        return kept_.front().dictionary;
    }
    auto made = std::make_shared<TextDictionary>(sorted_dictionary(entries));
    made->serial = next_serial_++;
    Kept kept{hash, std::vector<std::string>(entries.size()), std::vector<std::uint8_t>(entries.size(), 0), made};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i]) continue;
        kept.texts[i] = *entries[i];
        kept.present[i] = 1;
    }
    kept_.push_front(std::move(kept));
    if (kept_.size() > capacity) kept_.pop_back();
    return made;
}

LongTableCodes long_table_codes(const BatchResult& batch, unsigned threads, TextDictionaryCache& cache) {
    const ValueColumns& v = batch.values;
    MemoryPool& pool = v.pool();
    LongTableCodes out;
    CodeColumn* columns[] = {&out.kind, &out.key, &out.name, &out.unit, &out.meaning};
    for (CodeColumn* c : columns) c->codes = LargeArray<std::uint8_t>(LargeArrayAllocator<std::uint8_t>(pool));
    const RowCoder coder(batch, cache, out);
    out.text.dictionary = text_dictionary(v, cache);
    out.text.width = code_width(out.text.dictionary->texts.size());
    out.text.codes = LargeArray<std::uint8_t>(LargeArrayAllocator<std::uint8_t>(pool));
    const std::size_t rows = v.size();
    for (CodeColumn* c : columns) c->codes.resize(rows * c->width);
    out.text.codes.resize(rows * out.text.width);

    const RowsCoding coding(coder, out);
    const std::size_t parts = threads_for_rows(rows, threads);
    run_parts(parts, [&](std::size_t part) {
        const std::size_t first = rows * part / parts, end = rows * (part + 1) / parts;
        code_rows(batch, coding, first, end);
        code_texts(v, out.text, first, end);
    });
    return out;
}

}  // namespace quorvel
