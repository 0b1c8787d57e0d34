// Saving a workbook built by openpyxl without ever destroying an earlier
// file: openpyxl saves into a temporary file, which is put in place only
// once complete (AtomicFile).
#pragma once
#include "xlsx_atomic_file.hpp"

#include <tnx/tnx.hpp>

#include <cstring>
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

// openpyxl writes each sheet to a temporary file of its own ("openpyxl.*",
// in the temp folder) before copying it into the archive, and a save that
// fails part-way leaves it there until the interpreter exits. The sheet
// writers are found in the failed save's frames, before they are cleared.
inline void remove_sheet_files(PyObject* exc) {
    static const Name s_tb_frame("tb_frame"), s_tb_next("tb_next"), s_f_locals("f_locals"), s_out("out");
    static PyObject* writer_type = nullptr;
    static PyObject* writer_module = nullptr;
    if (!writer_type) {
        Ref module = Ref::steal(PyImport_ImportModule("openpyxl.worksheet._writer"));
        writer_type = module ? PyObject_GetAttrString(module.get(), "WorksheetWriter") : nullptr;  // kept for good
        if (!writer_type) {
            PyErr_Clear();  // the save's own error is the one to report
            return;
        }
        writer_module = module.release();  // kept for good, with the type
    }
    Ref tb = Ref::steal(PyException_GetTraceback(exc));
    while (tb && tb.get() != Py_None) {
        Ref frame = Ref::steal(PyObject_GetAttr(tb.get(), s_tb_frame.get()));
        Ref locals = frame ? Ref::steal(PyObject_GetAttr(frame.get(), s_f_locals.get())) : Ref();
        Ref values = locals ? Ref::steal(PyMapping_Values(locals.get())) : Ref();
        for (Py_ssize_t i = 0; values && i < PyList_GET_SIZE(values.get()); ++i) {
            PyObject* value = PyList_GET_ITEM(values.get(), i);
            if (PyObject_IsInstance(value, writer_type) != 1) continue;
            Ref out = Ref::steal(PyObject_GetAttr(value, s_out.get()));
            Ref bytes = out && PyUnicode_Check(out.get()) ? Ref::steal(PyUnicode_EncodeFSDefault(out.get())) : Ref();
            if (!bytes) continue;
            ::unlink(PyBytes_AS_STRING(bytes.get()));
            // openpyxl lists every sheet file it makes, for removal at exit,
            // and strikes it off only when the sheet is written: the name of a
            // file removed here would stay on that list for good.
            Ref made = Ref::steal(PyObject_GetAttrString(writer_module, "ALL_TEMP_FILES"));
            if (made && PyList_Check(made.get())) {
                Ref gone = Ref::steal(PyObject_CallMethod(made.get(), "remove", "O", out.get()));
            }
            PyErr_Clear();
        }
        // Before 3.13 a function frame's f_locals is a snapshot the frame keeps
        // until it is freed: emptied, it no longer holds the writers past the
        // clearing of the frames.
        if (locals && PyDict_CheckExact(locals.get())) {
            Ref code = Ref::steal(PyObject_GetAttrString(frame.get(), "f_code"));
            Ref flags = code ? Ref::steal(PyObject_GetAttrString(code.get(), "co_flags")) : Ref();
            if (flags && (PyLong_AsLong(flags.get()) & CO_OPTIMIZED)) PyDict_Clear(locals.get());
        }
        PyErr_Clear();
        tb = Ref::steal(PyObject_GetAttr(tb.get(), s_tb_next.get()));
    }
    PyErr_Clear();
}

// The failed save's error as the error of writing the target: an OSError
// names the target (openpyxl's names the temporary file, or nothing when
// the archive's write failed), and lxml's I/O error of a sheet file, whose
// text is the errno's name ("IO_ENOSPC", "IO_EFBIG"), becomes that OSError.
inline void name_the_target(const AtomicFile& file) {
    Ref exc = compat::take_raised();
    int code = 0;
    if (PyObject_IsInstance(exc.get(), PyExc_OSError) == 1) {
        Ref number = Ref::steal(PyObject_GetAttrString(exc.get(), "errno"));
        if (number && PyLong_Check(number.get())) code = PyLong_AsLong(number.get());
    } else if (std::strcmp(Py_TYPE(exc.get())->tp_name, "lxml.etree.SerialisationError") == 0) {
        Ref text = Ref::steal(PyObject_Str(exc.get()));
        const char* name = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        Ref errno_module = Ref::steal(PyImport_ImportModule("errno"));
        Ref number = name && errno_module && std::strncmp(name, "IO_E", 4) == 0
                         ? Ref::steal(PyObject_GetAttrString(errno_module.get(), name + 3))
                         : Ref();
        if (number && PyLong_Check(number.get())) code = PyLong_AsLong(number.get());
    }
    PyErr_Clear();
    if (code > 0) file.fail(code);
    compat::set_raised(std::move(exc));
}

// workbook.save() into a temporary file, put in place once complete (see
// AtomicFile); on any failure the temporary files go, an earlier workbook
// at the path stays as it was, and the error names the target.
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
    } catch (const Raised&) {
        Ref exc = compat::take_raised();
        remove_sheet_files(exc.get());
        compat::set_raised(std::move(exc));
        release_failed_save();
        file.discard();
        name_the_target(file);
        throw;
    }
    file.commit();
}

}  // namespace xlsx_parts
