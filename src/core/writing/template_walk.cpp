#include "writing/template_walk.hpp"

#include "data/descriptor_walk.hpp"

namespace quorvel {

namespace {

// The factors whose group a template lists once and a writer repeats as a row asks.
// Delayed repetition (0 31 011, 0 31 012) writes its group once, which a wide table cannot say.
bool is_delayed_factor(std::uint32_t code) { return code == 31000 || code == 31001 || code == 31002; }

// The operators a template holds: those that change how the next elements are
// written, and 2 22 000, whose quality values and bitmap are plain elements.
bool template_takes_operator(std::uint32_t code) {
    const Descriptor d = split_code(code);
    switch (d.x) {
        case 1: case 2: case 4: case 7: case 8: return true;
        case 22: return d.y == 0;
        default: return false;
    }
}

// The describing policy of the one descriptor walk: each value is recorded with
// the parameters the walk's state gives it, and reads as missing, so no bitmap
// is kept and every delayed replication's group is walked once.
struct TemplateDescribing {
    static constexpr error_kind::DescriptorPass pass = error_kind::DescriptorPass::expansion;
    static constexpr bool factor_has_associated_field = true;
    struct Outcome {
        std::uint32_t code = 0;  // the element described
    };

    const TableSet& tables;
    ElementLookup& elements;
    ValueCodingState& state;
    DecodeBudget& budget;
    std::vector<TemplateRecord>& records;

    Result<Outcome> read_value(const ElementDefinition& element, ReadMode mode) {
        TemplateRecord record{TemplateRecordKind::element, element.code, &element};
        if (is_text_element(element)) {
            record.width = text_width(element, state);
        } else {
            const NumericParameters p = numeric_parameters(element, state, mode);
            record.width = p.width;
            record.scale = p.scale;
            record.reference = p.reference;
        }
        records.push_back(record);
        return Outcome{element.code};
    }
    Status read_associated(std::uint8_t width) {
        if (width != 0) records.push_back({TemplateRecordKind::associated, associated_field_marker, nullptr, width});
        return {};
    }
    Status takes_operator(std::uint32_t code) const {
        if (!template_takes_operator(code)) return unsupported_operator(code);
        return {};
    }
    Status append_marker(std::uint32_t code) {
        records.push_back({TemplateRecordKind::marker, code});
        return {};
    }
    // Refused by takes_operator before the walk comes here; kept for the walk's interface.
    Status read_signify_character(std::uint32_t code, std::uint16_t) { return unsupported_operator(code); }
    Status read_new_reference(std::uint32_t, std::uint16_t) { return unsupported_operator(203000); }
    std::optional<std::uint8_t> bitmap_entry(const Outcome&) const { return std::nullopt; }
    // The factor was recorded as an element just now: it becomes the group's beginning.
    Result<std::uint64_t> replication_count(const Outcome& factor) {
        if (!is_delayed_factor(factor.code)) return BufrError{error_kind::UnsupportedReplication{factor.code}};
        records.back().kind = TemplateRecordKind::factor;
        factor_before_group = factor.code;
        return std::uint64_t{1};
    }
    // The walk tells where every replication begins and ends; only a delayed one's end is recorded.
    void replication(bool ends) {
        if (!ends) {
            open_groups.push_back(factor_before_group);
            factor_before_group = 0;
            return;
        }
        if (open_groups.back() != 0) records.push_back({TemplateRecordKind::group_end, open_groups.back()});
        open_groups.pop_back();
    }

    std::uint32_t factor_before_group = 0;   // the delayed factor just read, whose group begins next
    std::vector<std::uint32_t> open_groups;  // per replication begun and not ended: its factor, 0 for a fixed one
};

}  // namespace

Result<std::vector<TemplateRecord>> template_records(std::span<const std::uint32_t> descriptors,
                                                     const TableSet& tables) {
    std::vector<TemplateRecord> records;
    ElementLookup elements;
    elements.use(tables);
    ValueCodingState state;
    DecodeBudget budget(0);
    TemplateDescribing describing{tables, elements, state, budget, records, 0, {}};
    QV_TRY(walk_descriptors(describing, descriptors, 0));
    return records;
}

}  // namespace quorvel
