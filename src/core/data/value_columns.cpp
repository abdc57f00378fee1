#include "data/value_columns.hpp"

namespace quorvel {

namespace {

template <class T>
void append_all(std::vector<T>& into, const std::vector<T>& from) {
    into.insert(into.end(), from.begin(), from.end());
}

}  // namespace

void ValueColumns::append_columns(const ValueColumns& other) {
    const std::uint64_t row_base = size();
    const auto text_base = static_cast<std::int32_t>(texts());
    const std::uint64_t text_data_base = text_data.size();
    append_all(descriptor, other.descriptor);
    append_all(kind, other.kind);
    append_all(missing, other.missing);
    append_all(value, other.value);
    append_all(raw, other.raw);
    append_all(element, other.element);
    // Appended whole, then shifted in place: reserving the exact new size on every
    // append would give up the vector's geometric growth and copy all texts so far
    // once per message (quadratic over a batch of many messages).
    const std::size_t first_new_text = text.size();
    append_all(text, other.text);
    for (std::size_t i = first_new_text; i < text.size(); ++i)
        if (text[i] != no_text_index) text[i] += text_base;
    for (const std::uint64_t start : other.subset_starts) subset_starts.push_back(row_base + start);
    text_data.append(other.text_data);
    for (std::size_t i = 1; i < other.text_offsets.size(); ++i)
        text_offsets.push_back(text_data_base + other.text_offsets[i]);
}

}  // namespace quorvel
