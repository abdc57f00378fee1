#include "data/value_columns.hpp"

#include <cstdio>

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
    // No reserve here: reserving the exact size on every append would defeat the
    // vector's geometric growth and copy the whole column once per message.
    for (const std::int32_t t : other.text) text.push_back(t == no_text_index ? t : t + text_base);
    for (const std::uint64_t start : other.subset_starts) subset_starts.push_back(row_base + start);
    text_data.append(other.text_data);
    for (std::size_t i = 1; i < other.text_offsets.size(); ++i)
        text_offsets.push_back(text_data_base + other.text_offsets[i]);
}

bool ElementLabels::wanted(const ReadValue& v) {
    if (v.kind != ValueKind::element && v.kind != ValueKind::text) return false;
    if (v.element == nullptr) return true;
    auto [at, added] = known_.try_emplace(v.element, false);
    if (added) {
        char code[16];
        std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(v.element->code));
        at->second = labels_.count(v.element->abbreviation.empty() ? std::string(code) : v.element->abbreviation) > 0 ||
                     labels_.count(code) > 0;
    }
    return at->second;
}

void ValueColumns::roll_back(const Mark& m) {
    descriptor.resize(m.rows);
    kind.resize(m.rows);
    missing.resize(m.rows);
    value.resize(m.rows);
    raw.resize(m.rows);
    text.resize(m.rows);
    element.resize(m.rows);
    subset_starts.resize(m.subsets);
    text_offsets.resize(m.texts + 1);
    text_data.resize(text_offsets.back());
}

}  // namespace quorvel
