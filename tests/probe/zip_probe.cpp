// A test-only module that drives the workbook's zip writer directly, with
// the size from which zip64 records are written lowered, so that the
// records for parts and offsets past 4 GiB can be read back from an archive
// of a few kilobytes.
#include <tnx/tnx.hpp>

#include "xlsx_zip_stream.hpp"

namespace {
using namespace tnx;

// write_zip(path, parts, zip64_at): parts is a list of (name, bytes); each
// part is streamed in pieces of 1000 bytes, as the sheets are.
Ref write_zip(Args a) {
    xlsx_parts::AtomicFile file(std::string(PyUnicode_AsUTF8(a[0])));
    const long long limit = PyLong_AsLongLong(a[2]);
    if (limit < 0 && PyErr_Occurred()) throw Raised{};
    xlsx_parts::ZipStream zip(file, static_cast<uint64_t>(limit));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a[1]); ++i) {
        PyObject* part = PyList_GET_ITEM(a[1], i);
        char* data;
        Py_ssize_t n;
        if (!PyTuple_Check(part) || PyTuple_GET_SIZE(part) != 2 ||
            PyBytes_AsStringAndSize(PyTuple_GET_ITEM(part, 1), &data, &n) < 0)
            raise(PyExc_TypeError, "a part is a (name, bytes) pair");
        zip.begin(PyUnicode_AsUTF8(PyTuple_GET_ITEM(part, 0)));
        for (Py_ssize_t at = 0; at < n; at += 1000) zip.write(data + at, static_cast<size_t>(std::min<Py_ssize_t>(1000, n - at)));
        zip.end();
    }
    zip.finish();
    file.commit();
    return none();
}

const FunctionDef write_zip_def{.name = "write_zip", .qualname = "write_zip", .doc = nullptr,
    .params = {arg("path", "str"), arg("parts", "list"), arg("zip64_at", "int")}, .returns = "None",
    .body = write_zip};

void body(Module& m) { m.def(write_zip_def); }

const ModuleDef module{.short_name = "zip_probe", .path = "zip_probe", .doc = "Zip writer probe.", .body = body};

}  // namespace

PyMODINIT_FUNC PyInit_zip_probe() { return tnx::init_module(module); }
