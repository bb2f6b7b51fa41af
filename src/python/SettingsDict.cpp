#include "python/SettingsDict.h"
#include "app/RunFileTable.h"

#include <pybind11/stl/filesystem.h>

#include <cstdint>
#include <filesystem>
#include <variant>

namespace vdm::module
{

namespace
{

[[noreturn]] void ThrowSettingError(const CRunFileError& e)
{
    if (e.WrongType)
    {
        throw py::type_error(e.what());
    }
    throw py::value_error(e.what());
}

bool IsNumpyBool(py::handle value)
{
    // Kept for the life of the process: no destructor after the interpreter's end.
    static const py::handle numpyBool =
        py::object(py::module_::import("numpy").attr("bool_")).release();
    return py::isinstance(value, numpyBool);
}

// A Python value as a TOML node; name is its key for the messages, as the
// reader names it (species[1].molecules).
using CNode = std::variant<bool, double, std::int64_t, std::string, toml::table, toml::array>;
CNode NodeOf(py::handle value, const std::string& name);

toml::table TableOf(py::handle mapping, const std::string& prefix)
{
    toml::table table;
    for (const auto item : py::reinterpret_borrow<py::dict>(mapping))
    {
        if (!py::isinstance<py::str>(item.first))
        {
            throw py::type_error(std::string(DictSource) + ": " +
                                 (prefix.empty() ? "" : prefix + ": ") + "the key " +
                                 py::repr(item.first).cast<std::string>() + " is not a text");
        }
        const std::string key = item.first.cast<std::string>();
        const std::string name = prefix.empty() ? key : prefix + "." + key;
        std::visit([&table, &key](auto&& node) { table.insert_or_assign(key, std::move(node)); },
                   NodeOf(item.second, name));
    }
    return table;
}

CNode NodeOf(py::handle value, const std::string& name)
{
    if (py::isinstance<py::bool_>(value) || IsNumpyBool(value))
    {
        return CNode(value.cast<bool>());
    }
    if (PyFloat_Check(value.ptr()))
    {
        return CNode(PyFloat_AsDouble(value.ptr()));
    }
    if (PyIndex_Check(value.ptr()))
    {
        const py::int_ whole = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
        if (!whole)
        {
            throw py::error_already_set();
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
        if (overflow == 0)
        {
            return CNode(static_cast<std::int64_t>(v));
        }
        if (name == "seed")
        {
            // As a run file holds a seed above TOML's integers; the reader
            // checks its range.
            return CNode(py::repr(whole).cast<std::string>());
        }
        throw py::value_error(std::string(DictSource) + ": " + name + ": " +
                              py::repr(whole).cast<std::string>() + " is out of range");
    }
    if (py::isinstance<py::str>(value))
    {
        return CNode(value.cast<std::string>());
    }
    if (PyDict_Check(value.ptr()))
    {
        return CNode(TableOf(value, name));
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))
    {
        toml::array array;
        std::size_t k = 0;
        for (const auto element : value)
        {
            std::visit([&array](auto&& node) { array.push_back(std::move(node)); },
                       NodeOf(element, name + "[" + std::to_string(++k) + "]"));
        }
        return CNode(std::move(array));
    }
    if (PyNumber_Check(value.ptr()) && py::hasattr(value, "__float__"))
    {
        // NumPy's float32 and the like.
        const double real = PyFloat_AsDouble(value.ptr());
        if (real == -1.0 && PyErr_Occurred() != nullptr)
        {
            throw py::error_already_set();
        }
        return CNode(real);
    }
    throw py::type_error(std::string(DictSource) + ": " + name + ": " +
                         py::str(value.get_type().attr("__name__")).cast<std::string>() +
                         " is not a setting's type (a whole or real number, True or False, a "
                         "text, a dict or a list)");
}

} // namespace

[[noreturn]] void Raise(PyObject* type, const std::string& what)
{
    PyErr_SetString(type, what.c_str());
    throw py::error_already_set();
}

CRunSettings ReadSettings(const py::object& settings, std::string& source)
{
    source = DictSource;
    try
    {
        if (PyDict_Check(settings.ptr()))
        {
            return ReadRunTable(TableOf(settings, ""), source);
        }
        const auto path = settings.cast<std::filesystem::path>();
        source = path.string();
        return ReadRunFile(path);
    }
    catch (const CRunFileError& e)
    {
        ThrowSettingError(e);
    }
}

} // namespace vdm::module
