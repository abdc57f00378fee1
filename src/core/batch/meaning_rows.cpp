#include "batch/meaning_rows.hpp"

#include <unordered_map>
#include <vector>

#include "batch/batch_decode.hpp"
#include "platform/threads.hpp"

namespace quorvel {

namespace {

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

    bool coded(std::int32_t element) const { return element >= 0 && coded_[static_cast<std::size_t>(element)] != 0; }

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

}  // namespace

MeaningRows meaning_rows(const BatchResult& batch, unsigned threads) {
    const ValueColumns& v = batch.values;
    MemoryPool& pool = v.pool();
    MeaningRows out{LargeArray<std::uint64_t>(LargeArrayAllocator<std::uint64_t>(pool)),
                    LargeArray<std::int32_t>(LargeArrayAllocator<std::int32_t>(pool))};
    if (batch.meanings.empty()) return out;
    const MeaningIndex index(batch.meanings, v.elements.size());

    // Each row's meaning, or none: a missing value has none.
    const auto meaning_at = [&](std::size_t row) {
        const std::int32_t element = v.element[row];
        if (!index.coded(element) || v.missing[row] != 0) return MeaningIndex::none;
        return index.find(element, v.raw[row]);
    };
    // Half the rows of a batch of coded satellite channels may have a meaning:
    // the rows of each part are counted first, so that the columns are made
    // once, at their size, and each part writes its rows in place (growing them
    // row by row copied them again and again, into fresh pages).
    const std::size_t rows = v.size();
    const std::size_t parts = threads_for_rows(rows, threads);
    const auto first_row = [&](std::size_t part) { return rows * part / parts; };
    std::vector<std::size_t> found(parts + 1, 0);
    run_parts(parts, [&](std::size_t part) {
        std::size_t count = 0;
        for (std::size_t row = first_row(part), end = first_row(part + 1); row < end; ++row)
            count += meaning_at(row) != MeaningIndex::none;
        found[part + 1] = count;
    });
    for (std::size_t part = 0; part < parts; ++part) found[part + 1] += found[part];
    out.rows.resize(found[parts]);
    out.meaning.resize(found[parts]);
    run_parts(parts, [&](std::size_t part) {
        std::size_t at = found[part];
        for (std::size_t row = first_row(part), end = first_row(part + 1); row < end; ++row) {
            const std::int32_t number = meaning_at(row);
            if (number == MeaningIndex::none) continue;
            out.rows[at] = row;
            out.meaning[at] = number;
            ++at;
        }
    });
    return out;
}

}  // namespace quorvel
