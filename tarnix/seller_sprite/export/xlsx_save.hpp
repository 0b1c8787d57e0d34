// Saving a workbook built by openpyxl without ever destroying an earlier
// file: openpyxl saves into a temporary file beside the target, which is
// renamed over the target only once complete (AtomicFile).
#pragma once
#include "xlsx_atomic_file.hpp"

#include <tnx/tnx.hpp>

#include <string>

namespace xlsx_parts {
using namespace tnx;

inline const Name s_save_workbook("save");

// The file-system path of output_path as bytes (os.fspath, then encoded).
inline bool fs_path(PyObject* path, std::string& out) {
    Ref text = Ref::steal(PyOS_FSPath(path));
    if (!text) {
        PyErr_Clear();
        return false;
    }
    Ref bytes = PyUnicode_Check(text.get()) ? check(PyUnicode_EncodeFSDefault(text.get())) : text;
    if (!PyBytes_Check(bytes.get())) return false;
    out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
    return true;
}

inline PyObject* ignore_unraisable(PyObject*, PyObject*) { Py_RETURN_NONE; }

// A failed openpyxl save leaves its zip archive and sheet writers open in
// the traceback's frames; freed later, they try to finish their files and
// fail again ("Exception ignored in ZipFile.__del__"). The frames' locals
// are cleared and collected now, with those second, expected failures kept
// off stderr.
inline void release_failed_save() {
    static PyMethodDef quiet_def{"_ignore_unraisable", ignore_unraisable, METH_O, nullptr};
    Ref exc = compat::take_raised();
    Ref tb = exc ? Ref::steal(PyException_GetTraceback(exc.get())) : Ref();
    if (tb) {
        Ref saved = Ref::borrow(PySys_GetObject("unraisablehook"));
        Ref quiet = Ref::steal(PyCFunction_New(&quiet_def, nullptr));
        Ref traceback = Ref::steal(PyImport_ImportModule("traceback"));
        if (quiet && traceback && PySys_SetObject("unraisablehook", quiet.get()) == 0) {
            Ref done = Ref::steal(PyObject_CallMethod(traceback.get(), "clear_frames", "O", tb.get()));
            PyGC_Collect();  // openpyxl's sheet writers and their generators form cycles
            PySys_SetObject("unraisablehook", saved.get());
        }
        PyErr_Clear();
    }
    compat::set_raised(std::move(exc));
}

// workbook.save() into a temporary file beside the target, renamed over it
// once complete; on any failure the temporary file goes and an earlier
// workbook at the path stays as it was.
inline void save_atomically(PyObject* workbook, PyObject* output_path) {
    std::string target;
    if (!fs_path(output_path, target)) {
        call_method(workbook, s_save_workbook, output_path);  // not a file-system path: the save decides
        return;
    }
    xlsx_parts::AtomicFile file(target);
    file.close_fd();
    static PyObject* path_type = getattr(import("pathlib"), Name("Path")).release();
    Ref temp_text = check(PyUnicode_DecodeFSDefaultAndSize(file.path().data(),
                                                           static_cast<Py_ssize_t>(file.path().size())));
    Ref temp_path = call(path_type, temp_text);
    try {
        call_method(workbook, s_save_workbook, temp_path);
        file.commit();
    } catch (const Raised&) {
        release_failed_save();
        file.discard();
        throw;
    }
}

}  // namespace xlsx_parts
