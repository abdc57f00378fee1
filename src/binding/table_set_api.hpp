// How a TableSet crosses from _quorvel to the package's engine: _quorvel keeps
// a capsule holding a TableSetApi in the TableSet type's own dictionary, under
// a dunder name (so the module and the class show no new name), and the engine
// imports it by that dotted name. Both modules are built from one core, in one
// build, so a TableSet pointer means the same on both sides; the version
// guards against a module of another build.
#pragma once

#include <cstdint>

#include "binding/py_ref.hpp"
#include "tables/table_set.hpp"

namespace quorvel::py {

struct TableSetApi {
    std::uint32_t version = 0;
    // The set a _quorvel.TableSet object holds, or null with TypeError set when
    // `object` is not one (`what` names the argument in the message).
    const TableSet* (*table_set_of)(PyObject* object, const char* what) = nullptr;
};

inline constexpr std::uint32_t table_set_api_version = 1;

// The attribute of the TableSet type that holds the capsule, and the capsule's
// name: the dotted path PyCapsule_Import follows.
inline constexpr const char* table_set_api_attribute = "__quorvel_table_set_api__";
inline constexpr const char* table_set_api_name = "_quorvel.TableSet.__quorvel_table_set_api__";

}  // namespace quorvel::py
