/*
 * Fixed names for values that are not Table B elements; each is a function-local static, so a
 * ReadValue::name pointer to it stays valid.
 */
#include "data/value_sink.hpp"

namespace quorvel {

const std::string& associated_field_name() {
    static const std::string name = "associatedField";
    return name;
}

const std::string& operator_name() {
    static const std::string name = "operator";
    return name;
}

const std::string& signify_character_name() {
    static const std::string name = "signifyCharacter";
    return name;
}

}  // namespace quorvel
