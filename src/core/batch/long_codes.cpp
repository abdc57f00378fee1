#include "batch/long_codes.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "batch/batch_decode.hpp"
#include "data/value_sink.hpp"
#include "platform/threads.hpp"
#include "platform/utf8.hpp"

namespace quorvel {

namespace {

constexpr std::int32_t no_code = -1;

// (element, raw) -> meaning number. Code and flag values are small, so most
// elements get a dense table over their raws; an element whose raws reach
// further (wide flag tables) is looked up in a map.
class MeaningIndex {
public:
    static constexpr std::int32_t none = -1;

    MeaningIndex(const std::vector<CodeMeaning>& meanings, std::size_t elements)
        : first_(elements, 0), count_(elements, 0), sparse_(elements) {
        std::vector<std::uint64_t> top(elements, 0);
        std::vector<bool> has(elements, false);
        for (const CodeMeaning& m : meanings) {
            const auto e = static_cast<std::size_t>(m.element);
            if (e >= elements) continue;
            has[e] = true;
            if (m.raw > top[e]) top[e] = m.raw;
        }
        for (std::size_t e = 0; e < elements; ++e) {
            if (!has[e] || top[e] >= dense_limit) continue;
            first_[e] = dense_.size();
            count_[e] = top[e] + 1;
            dense_.resize(dense_.size() + count_[e], none);
        }
        coded_.assign(elements, 0);
        for (std::size_t i = 0; i < meanings.size(); ++i) {
            const CodeMeaning& m = meanings[i];
            const auto e = static_cast<std::size_t>(m.element);
            if (e >= elements) continue;
            coded_[e] = 1;
            const auto number = static_cast<std::int32_t>(i);
            if (count_[e] != 0) {
                std::int32_t& slot = dense_[first_[e] + m.raw];
                if (slot == none) slot = number;
            } else {
                sparse_[e].emplace(m.raw, number);
            }
        }
    }

    // Whether element `e` (a number, not none) has any meaning.
    bool coded(std::int32_t e) const { return coded_[static_cast<std::size_t>(e)] != 0; }

    std::int32_t find(std::int32_t element, std::uint64_t raw) const {
        const auto e = static_cast<std::size_t>(element);
        if (count_[e] != 0) return raw < count_[e] ? dense_[first_[e] + raw] : none;
        const auto at = sparse_[e].find(raw);
        return at == sparse_[e].end() ? none : at->second;
    }

private:
    static constexpr std::uint64_t dense_limit = std::uint64_t{1} << 16;

    std::vector<std::size_t> first_;
    std::vector<std::uint64_t> count_;  // 0: the element's raws are in sparse_
    std::vector<std::int32_t> dense_;
    std::vector<std::uint8_t> coded_;   // per element: has a meaning (a byte: read on every row)
    std::vector<std::unordered_map<std::uint64_t, std::int32_t>> sparse_;  // per element
};

// The distinct texts of some entries and each entry's code into them.
struct Dictionary {
    std::vector<std::string> texts;     // distinct, sorted by octets
    std::vector<std::int32_t> code_of;  // per entry: its text's code, or no_code
};

// `entries` as a Dictionary; a null entry has no text. Texts become Python
// strings with invalid UTF-8 replaced, so they are told apart as they will be
// shown: two texts that differ only in invalid octets are one.
Dictionary dictionary_of(const std::vector<const std::string*>& entries) {
    std::vector<std::string> shown(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i] != nullptr) shown[i] = is_valid_utf8(*entries[i]) ? *entries[i] : utf8_lossy(*entries[i]);
    Dictionary d;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i] != nullptr) d.texts.push_back(shown[i]);
    std::sort(d.texts.begin(), d.texts.end());
    d.texts.erase(std::unique(d.texts.begin(), d.texts.end()), d.texts.end());
    d.code_of.assign(entries.size(), no_code);
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i] != nullptr)
            d.code_of[i] = static_cast<std::int32_t>(
                std::lower_bound(d.texts.begin(), d.texts.end(), shown[i]) - d.texts.begin());
    return d;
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

    RowCoder(const BatchResult& batch, LongTableCodes& out)
        : values_(batch.values), meanings_(batch.meanings, batch.values.elements.size()),
          entries_(batch.values.elements.size()) {
        const std::vector<ElementEntry>& entries = values_.elements.entries();
        const std::size_t n = entries_;
        std::vector<const std::string*> keys(n), names(n), units(n);
        for (std::size_t e = 0; e < n; ++e) {
            const ElementDefinition& d = *entries[e].element;
            keys[e] = d.abbreviation.empty() ? nullptr : &d.abbreviation;
            names[e] = &d.name;
            units[e] = &d.unit;
        }
        // Values without a Table B entry are named by their kind, after the entries.
        names.insert(names.end(), kinds, nullptr);
        names[n + static_cast<std::size_t>(ValueKind::associated)] = &associated_field_name();
        names[n + static_cast<std::size_t>(ValueKind::marker)] = &operator_name();
        names[n + static_cast<std::size_t>(ValueKind::signify_character)] = &signify_character_name();
        take(dictionary_of(keys), key_, out.key);
        take(dictionary_of(names), name_, out.name);
        take(dictionary_of(units), unit_, out.unit);
        std::vector<const std::string*> meanings(batch.meanings.size());
        for (std::size_t i = 0; i < meanings.size(); ++i) meanings[i] = &batch.meanings[i].meaning;
        take(dictionary_of(meanings), meaning_, out.meaning);
        out.kind.texts.assign(kind_texts.begin(), kind_texts.end());
        out.kind.width = code_width(out.kind.texts.size());
    }

    Codes at(std::size_t row) const {
        const std::int32_t e = values_.element[row];
        const std::size_t kind = std::min<std::size_t>(values_.kind[row], kinds - 1);
        if (e < 0) return {kind_code[kind], no_code, name_[entries_ + kind], no_code, no_code};
        const auto entry = static_cast<std::size_t>(e);
        std::int32_t meaning = no_code;
        if (meanings_.coded(e) && values_.missing[row] == 0) {
            const std::int32_t number = meanings_.find(e, values_.raw[row]);
            if (number != MeaningIndex::none) meaning = meaning_[static_cast<std::size_t>(number)];
        }
        return {kind_code[kind], key_[entry], name_[entry], unit_[entry], meaning};
    }

private:
    static void take(Dictionary d, std::vector<std::int32_t>& code_of, CodeColumn& column) {
        code_of = std::move(d.code_of);
        column.width = code_width(d.texts.size());
        column.texts = std::move(d.texts);
    }

    const ValueColumns& values_;
    MeaningIndex meanings_;
    std::size_t entries_;  // Table B entries; names of the kinds come after theirs
    std::vector<std::int32_t> key_, name_, unit_, meaning_;
};

// Writes `count` codes, as `width`-octet signed integers, at row `first` of `column`.
void put_codes(CodeColumn& column, std::size_t first, const std::int32_t* codes, std::size_t count) {
    std::uint8_t* at = column.codes.data() + first * column.width;
    switch (column.width) {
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

}  // namespace

unsigned code_width(std::size_t texts) {
    if (texts < 127) return 1;
    if (texts < 32767) return 2;
    return 4;
}

LongTableCodes long_table_codes(const BatchResult& batch, unsigned threads) {
    const ValueColumns& v = batch.values;
    MemoryPool& pool = v.pool();
    LongTableCodes out;
    CodeColumn* columns[] = {&out.kind, &out.key, &out.name, &out.unit, &out.meaning};
    for (CodeColumn* c : columns) c->codes = LargeArray<std::uint8_t>(LargeArrayAllocator<std::uint8_t>(pool));
    const RowCoder coder(batch, out);
    const std::size_t rows = v.size();
    for (CodeColumn* c : columns) c->codes.resize(rows * c->width);

    // Rows are coded a block at a time into small buffers, then each column's
    // block is narrowed to its width: the row loop stays free of the widths.
    constexpr std::size_t block = 1024;
    const std::size_t parts = threads_for_rows(rows, threads);
    run_parts(parts, [&](std::size_t part) {
        std::int32_t kind[block], key[block], name[block], unit[block], meaning[block];
        const std::size_t end = rows * (part + 1) / parts;
        for (std::size_t first = rows * part / parts; first < end; first += block) {
            const std::size_t count = std::min(block, end - first);
            for (std::size_t i = 0; i < count; ++i) {
                const RowCoder::Codes c = coder.at(first + i);
                kind[i] = c.kind;
                key[i] = c.key;
                name[i] = c.name;
                unit[i] = c.unit;
                meaning[i] = c.meaning;
            }
            put_codes(out.kind, first, kind, count);
            put_codes(out.key, first, key, count);
            put_codes(out.name, first, name, count);
            put_codes(out.unit, first, unit, count);
            put_codes(out.meaning, first, meaning, count);
        }
    });
    return out;
}

}  // namespace quorvel
