/*
 * Python entries that look up tables for one master table version and hand back either the records
 * of a descriptor walk or the entries of a code or flag table. Both parse their keyword arguments
 * and then call tables_of_version, which makes a chooser and asks it for the tables of a header
 * carrying only that version. The caller holds the chooser for as long as it uses the returned
 * tables. Results come back as lists of tuples, and any failure returns null with a Python error
 * set.
 */
#include "template_entry.hpp"

#include <memory>
#include <string>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/errors.hpp"
#include "binding/py_ref.hpp"
#include "table_choice.hpp"
#include "tables/meanings.hpp"
#include "writing/template_walk.hpp"

namespace quorvel::engine {

using py::new_str;
using py::PyRef;

namespace {

const char* kind_name(TemplateRecordKind kind) {
    switch (kind) {
        case TemplateRecordKind::element: return "element";
        case TemplateRecordKind::associated: return "associated";
        case TemplateRecordKind::factor: return "factor";
        case TemplateRecordKind::group_end: return "end";
        case TemplateRecordKind::marker: return "marker";
    }
    // Reached only for a kind outside the enumerators listed above.
    return "";
}

// (kind, code, key, name, unit, scale, reference, width); the texts are empty but for elements and factors.
PyObject* record_tuple(const TemplateRecord& r) {
    // Records without an element use this default definition, so their abbreviation, name and unit
    // come out empty.
    static const ElementDefinition none;
    const ElementDefinition& e = r.element != nullptr ? *r.element : none;
    // The N codes hand the new strings' references to the tuple, and I, i, L and H take the code,
    // scale, reference and width at the widths cast here.
    return Py_BuildValue("(sINNNiLH)", kind_name(r.kind), static_cast<unsigned>(r.code), new_str(e.abbreviation),
                         new_str(e.name), new_str(e.unit), static_cast<int>(r.scale),
                         static_cast<long long>(r.reference), static_cast<unsigned short>(r.width));
}

PyObject* list_of(std::size_t size) { return PyList_New(static_cast<Py_ssize_t>(size)); }

// The tables of master table version `version` (master table 0, no centre's local
// tables) that the table arguments choose; null with a Python error set when none.
const TableSet* tables_of_version(const TableArguments& arguments, unsigned version, const char* function,
                                  std::unique_ptr<TableChooser>& chooser) {
    // The chooser goes back to the caller through the out-parameter, so it outlives this call
    // while the returned tables are in use.
    chooser = chooser_of(arguments, function);
    if (!chooser) return nullptr;
    BufrMessage header;
    // Only the master version is set; every other header field keeps its default, so the choice is
    // master table 0 with no centre's local tables.
    header.master_tables_version_number = static_cast<std::uint8_t>(version);
    auto found = chooser->tables_for(header);
    if (!found.ok()) {
        py::raise(std::move(found).error(), describe_in_package);
        return nullptr;
    }
    return found.value();
}

}  // namespace

PyObject* template_records(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"descriptors", "master_version", "tables", "definitions", "bundled",
                                     "code_flags", "local_tables", nullptr};
    PyObject* descriptors_object;
    // The b format takes 0 to 255 into the unsigned char, and version 0 is used when the argument
    // is omitted.
    unsigned char version = 0;
    TableArguments arguments;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$bOzzzz:template_records", const_cast<char**>(keywords),
                                     &descriptors_object, &version, &arguments.tables, &arguments.definitions,
                                     &arguments.bundled, &arguments.code_flags, &arguments.local_tables))
        return nullptr;
    std::vector<std::uint32_t> descriptors;
    if (!py::code_list_argument(descriptors_object, "descriptors", descriptors)) return nullptr;
    std::unique_ptr<TableChooser> chooser;
    const TableSet* tables = tables_of_version(arguments, version, "template_records", chooser);
    if (tables == nullptr) return nullptr;
    auto records = quorvel::template_records(descriptors, *tables);
    if (!records.ok()) return py::raise(std::move(records).error(), describe_in_package);
    // PyRef frees the list on an early return; each PyList_SET_ITEM hands over its item's
    // reference.
    PyRef list(list_of(records.value().size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < records.value().size(); ++i) {
        PyObject* item = record_tuple(records.value()[i]);
        // Slots not yet filled are still null when the list is freed here.
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* code_entries(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"code", "master_version", "tables", "definitions", "bundled",
                                     "code_flags", "local_tables", nullptr};
    unsigned int code = 0;
    unsigned char version = 0;
    TableArguments arguments;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "I|$bOzzzz:code_entries", const_cast<char**>(keywords), &code,
                                     &version, &arguments.tables, &arguments.definitions, &arguments.bundled,
                                     &arguments.code_flags, &arguments.local_tables))
        return nullptr;
    std::unique_ptr<TableChooser> chooser;
    const TableSet* tables = tables_of_version(arguments, version, "code_entries", chooser);
    if (tables == nullptr) return nullptr;
    const CodeTable* table = tables->find_code_table(code);
    // A code with no table gives an empty list rather than an error.
    const std::vector<CodeEntry> entries = table != nullptr ? quorvel::code_entries(*table) : std::vector<CodeEntry>{};
    PyRef list(list_of(entries.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Each entry becomes (lowest, highest, meaning), with the two bounds passed as unsigned
        // long long.
        PyObject* item = Py_BuildValue("(KKN)", static_cast<unsigned long long>(entries[i].lowest),
                                       static_cast<unsigned long long>(entries[i].highest),
                                       new_str(entries[i].meaning));
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

}  // namespace quorvel::engine
