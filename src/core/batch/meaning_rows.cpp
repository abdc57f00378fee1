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
        coded_.assign(elements, false);
        for (std::size_t i = 0; i < meanings.size(); ++i) {
            const CodeMeaning& m = meanings[i];
            const auto e = static_cast<std::size_t>(m.element);
            if (e >= elements) continue;
            coded_[e] = true;
            const auto number = static_cast<std::int32_t>(i);
            if (count_[e] != 0) {
                std::int32_t& slot = dense_[first_[e] + m.raw];
                if (slot == none) slot = number;
            } else {
                sparse_[e].emplace(m.raw, number);
            }
        }
    }

    bool coded(std::int32_t element) const { return element >= 0 && coded_[static_cast<std::size_t>(element)]; }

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
    std::vector<bool> coded_;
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

    const std::size_t rows = v.size();
    const std::size_t parts = threads_for_rows(rows, threads);
    std::vector<MeaningRows> found(parts, out);
    run_parts(parts, [&](std::size_t part) {
        MeaningRows& mine = found[part];
        for (std::size_t row = rows * part / parts, end = rows * (part + 1) / parts; row < end; ++row) {
            const std::int32_t element = v.element[row];
            if (!index.coded(element) || v.missing[row] != 0) continue;
            const std::int32_t number = index.find(element, v.raw[row]);
            if (number == MeaningIndex::none) continue;
            mine.rows.push_back(row);
            mine.meaning.push_back(number);
        }
    });
    if (parts == 1) return std::move(found[0]);
    for (MeaningRows& part : found) {
        out.rows.insert(out.rows.end(), part.rows.begin(), part.rows.end());
        out.meaning.insert(out.meaning.end(), part.meaning.begin(), part.meaning.end());
    }
    return out;
}

}  // namespace quorvel
