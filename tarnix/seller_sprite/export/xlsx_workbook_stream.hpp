// A workbook written as it streams: the sheets' cells go straight from the
// export into the sheet XML and the compressor, while everything else
// (document properties, theme, styles, workbook, relationships, content
// types, and each sheet's XML around its cells) is serialised by openpyxl
// itself from a workbook that holds no cells. The file appears at the
// target only when complete (AtomicFile).
#pragma once
#include "xlsx_sheet_xml.hpp"

#include <tnx/tnx.hpp>

#include <string>
#include <vector>

namespace xlsx_parts {
using tnx::Name;
using tnx::Ref;

inline const Name s_ws_title("title"), s_ws_freeze("freeze_panes"), s_ws_dims("column_dimensions"),
    s_ws_width("width"), s_ws_cell("cell"), s_ws_active("active"), s_ws_create_sheet("create_sheet"),
    s_ws_write("write"), s_ws_read("read"), s_ws_id("_id"), s_ws_font("font"), s_ws_fill("fill"),
    s_ws_number_format("number_format"), s_ws_style_id("style_id"), s_ws_worksheets("worksheets"),
    s_ws_properties("properties"), s_ws_modified("modified"), s_ws_to_tree("to_tree"), s_ws_now("now"),
    s_ws_replace("replace"), s_ws_utc("utc"), s_ws_append("append"), s_ws_write_vba("_write_vba"),
    s_ws_register("_register_mimetypes"), s_ws_write_rels("write_rels"), s_ws_write_root_rels("write_root_rels"),
    s_ws_encode("encode"), s_ws_a2("A2");
inline const tnx::KwNames kw_ws_cell{"row", "column"};
inline const tnx::KwNames kw_ws_tz{"tz"};
inline const tnx::KwNames kw_ws_tzinfo{"tzinfo"};
inline const tnx::KwNames kw_ws_filenames{"filenames"};

// The pieces of openpyxl's writer that the stream borrows, looked up once.
struct OpenpyxlWriter {
    Ref worksheet_writer, bytes_io, extended_properties, tostring, theme_xml, write_stylesheet,
        workbook_writer, manifest, datetime, utc;

    static const OpenpyxlWriter& get() {
        static OpenpyxlWriter* w = nullptr;  // kept for the life of the process
        if (!w) {
            auto from = [](const char* module, const char* name) { return tnx::getattr(tnx::import(module), Name(name)); };
            auto* made = new OpenpyxlWriter{
                from("openpyxl.worksheet._writer", "WorksheetWriter"),
                from("io", "BytesIO"),
                from("openpyxl.packaging.extended", "ExtendedProperties"),
                from("openpyxl.xml.functions", "tostring"),
                from("openpyxl.writer.theme", "theme_xml"),
                from("openpyxl.styles.stylesheet", "write_stylesheet"),
                from("openpyxl.workbook._writer", "WorkbookWriter"),
                from("openpyxl.packaging.manifest", "Manifest"),
                from("datetime", "datetime"),
                tnx::getattr(from("datetime", "timezone"), s_ws_utc),
            };
            w = made;
        }
        return *w;
    }
};

inline std::string_view bytes_view(const Ref& b) {
    char* data;
    Py_ssize_t n;
    if (PyBytes_AsStringAndSize(b.get(), &data, &n) < 0) throw tnx::Raised{};
    return {data, static_cast<size_t>(n)};
}

class WorkbookStream {
public:
    // `workbook`: a new openpyxl Workbook, used only for its serialisers.
    WorkbookStream(std::string target, Ref workbook)
        : file_(std::move(target)), zip_(file_), xml_(zip_), workbook_(std::move(workbook)),
          w_(OpenpyxlWriter::get()) {
        // Stamped as openpyxl stamps a save: now, in UTC, without a zone.
        Ref now = tnx::call_kw(tnx::getattr(w_.datetime, s_ws_now), kw_ws_tz, w_.utc);
        Ref naive = tnx::call_method_kw(now, s_ws_replace, kw_ws_tzinfo, Py_None);
        tnx::setattr(tnx::getattr(workbook_, s_ws_properties).get(), s_ws_modified, naive.get());
        Ref app = tnx::call_method(tnx::call(w_.extended_properties), s_ws_to_tree);
        add("docProps/app.xml", tnx::call(w_.tostring, app));
        Ref core = tnx::call_method(tnx::getattr(workbook_, s_ws_properties), s_ws_to_tree);
        add("docProps/core.xml", tnx::call(w_.tostring, core));
        add("xl/theme/theme1.xml", tnx::call_method(w_.theme_xml, s_ws_encode));
    }

    // Opens sheet number `index` (from 1): the workbook's active sheet for
    // the first, a new sheet for the others; `widths` holds (letter, width)
    // pairs in order; the XML up to the cells is written.
    void begin_sheet(int index, PyObject* title, const std::vector<std::pair<Ref, Ref>>& widths, Py_ssize_t rows,
                     Py_ssize_t columns, bool frozen) {
        Ref ws = index == 1 ? tnx::getattr(workbook_, s_ws_active)
                            : tnx::call_method(workbook_, s_ws_create_sheet, title);
        if (index == 1) tnx::setattr(ws.get(), s_ws_title, title);
        if (frozen) tnx::setattr(ws.get(), s_ws_freeze, s_ws_a2.get());
        Ref dims = tnx::getattr(ws, s_ws_dims);
        for (const auto& [letter, width] : widths) {
            Ref dim = tnx::check(PyObject_GetItem(dims.get(), letter.get()));
            tnx::setattr(dim.get(), s_ws_width, width.get());
        }
        // Empty cells at the corners give the sheet its dimension.
        if (columns > 0) {
            Ref one = tnx::check(PyLong_FromLong(1));
            Ref last_row = tnx::check(PyLong_FromSsize_t(rows + 1));
            Ref last_column = tnx::check(PyLong_FromSsize_t(columns));
            tnx::call_method_kw(ws, s_ws_cell, kw_ws_cell, one, one);
            tnx::call_method_kw(ws, s_ws_cell, kw_ws_cell, last_row, last_column);
        }
        Ref id = tnx::check(PyLong_FromLong(index));
        tnx::setattr(ws.get(), s_ws_id, id.get());
        Ref writer = tnx::call(w_.worksheet_writer, ws, tnx::call(w_.bytes_io));
        tnx::call_method(writer, s_ws_write);
        sheet_ = tnx::call_method(writer, s_ws_read);
        const std::string_view xml = bytes_view(sheet_);
        constexpr std::string_view open = "<sheetData>", close = "</sheetData>";
        const size_t at = xml.find(open), end = xml.rfind(close);
        sheet_name_ = "xl/worksheets/sheet" + std::to_string(index) + ".xml";
        zip_.begin(sheet_name_);
        if (at == std::string_view::npos || end == std::string_view::npos || end < at) {
            tail_ = {};
            xml_.raw(xml);  // a sheet without cells
        } else {
            tail_ = xml.substr(end);
            xml_.raw(xml.substr(0, at + open.size()));
        }
        names_.push_back(sheet_name_);
        last_sheet_ = ws;
    }

    SheetXml& xml() noexcept { return xml_; }
    int style(Style s) { return styles_.id(s); }

    void end_sheet() {
        xml_.raw(tail_);
        xml_.flush();
        zip_.end();
        sheet_ = Ref();
    }

    // The remaining parts, then the rename over the target. `header_font`
    // and `header_fill` are the objects the export styles its header with.
    void commit(PyObject* font_type, PyObject* header_font, PyObject* header_fill) {
        register_styles(font_type, header_font, header_fill);
        add("xl/styles.xml", tnx::call(w_.tostring, tnx::call(w_.write_stylesheet, workbook_)));
        Ref writer = tnx::call(w_.workbook_writer, workbook_);
        add("_rels/.rels", tnx::call_method(writer, s_ws_write_root_rels));
        add("xl/workbook.xml", tnx::call_method(writer, s_ws_write));
        add("xl/_rels/workbook.xml.rels", tnx::call_method(writer, s_ws_write_rels));
        Ref manifest = tnx::call(w_.manifest);
        Ref sheets = tnx::getattr(workbook_, s_ws_worksheets);
        Ref iter = tnx::check(PyObject_GetIter(sheets.get()));
        while (PyObject* raw = PyIter_Next(iter.get())) {
            Ref ws = Ref::steal(raw);
            tnx::call_method(manifest, s_ws_append, ws);
        }
        if (PyErr_Occurred()) throw tnx::Raised{};
        tnx::call_method(manifest, s_ws_append, workbook_);
        tnx::call_method(manifest, s_ws_write_vba, workbook_);
        Ref names = tnx::check(PyList_New(0));
        for (const std::string& n : names_)
            tnx::check_status(PyList_Append(names.get(), tnx::str(n).get()));
        tnx::call_method_kw(manifest, s_ws_register, kw_ws_filenames, names);
        add("[Content_Types].xml", tnx::call(w_.tostring, tnx::call_method(manifest, s_ws_to_tree)));
        zip_.finish();
        file_.commit();
    }

private:
    void add(const char* name, const Ref& bytes) {
        zip_.add(name, bytes_view(bytes));
        names_.emplace_back(name);
    }

    // openpyxl numbers cell styles as its writer meets them; the same
    // styles are registered here in the order the stream met them, so that
    // the style sheet lists them under the numbers the cells carry.
    void register_styles(PyObject* font_type, PyObject* header_font, PyObject* header_fill) {
        static const tnx::KwNames kw_bold{"bold"};
        static const Name s_int_format("#,##0"), s_real_format("#,##0.00");
        Ref row = tnx::check(PyLong_FromLong(1048576));
        for (int i = 0; i < styles_.used(); ++i) {
            Ref column = tnx::check(PyLong_FromLong(16384 - i));
            Ref cell = tnx::call_method_kw(last_sheet_, s_ws_cell, kw_ws_cell, row, column);
            switch (styles_.at(i)) {
                case Style::header_fill:
                    tnx::setattr(cell.get(), s_ws_font, header_font);
                    tnx::setattr(cell.get(), s_ws_fill, header_fill);
                    break;
                case Style::header_bold:
                    tnx::setattr(cell.get(), s_ws_font, tnx::call_kw(font_type, kw_bold, Py_True).get());
                    break;
                case Style::int_format: tnx::setattr(cell.get(), s_ws_number_format, s_int_format.get()); break;
                case Style::real_format: tnx::setattr(cell.get(), s_ws_number_format, s_real_format.get()); break;
                case Style::count: break;
            }
            Ref id = tnx::getattr(cell, s_ws_style_id);
            if (PyLong_AsLong(id.get()) != i + 1) throw NotNative{};  // openpyxl numbered differently
        }
    }

    AtomicFile file_;
    ZipStream zip_;
    SheetXml xml_;
    Ref workbook_;
    const OpenpyxlWriter& w_;
    StyleOrder styles_;
    Ref sheet_, last_sheet_;
    std::string_view tail_;
    std::string sheet_name_;
    std::vector<std::string> names_;
};

}  // namespace xlsx_parts
