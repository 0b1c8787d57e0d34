// A workbook written as it streams: the sheets' cells go straight from the
// export into the sheet XML and the compressor (in memory), while
// everything else (document properties, theme, styles, workbook,
// relationships, content types, and each sheet's XML around its cells) is
// openpyxl's own serialisation of a workbook that holds no cells: made by
// openpyxl, or its bytes kept from an earlier export where the same inputs
// determine them (PartTemplates). A value the stream does not write itself
// is written by openpyxl's own cell writer. The file is written only at the
// save, and appears at the target only when complete (AtomicFile).
#pragma once
#include "xlsx_part_templates.hpp"
#include "xlsx_sheet_xml.hpp"
#include "xlsx_zip_stream.hpp"

#include <tnx/tnx.hpp>

#include <memory>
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
    s_ws_encode("encode"), s_ws_a2("A2"), s_ws_cells("_cells"), s_ws_has_style("has_style"),
    s_ws_enter("__enter__"), s_ws_exit("__exit__"), s_ws_getvalue("getvalue"), s_ws_int_format("#,##0"),
    s_ws_real_format("#,##0.00"), s_ws_name("name"), s_ws_s("s"), s_ws_lower("lower"),
    s_ws_default_title("_default_title"), s_ws_document_properties("DocumentProperties");
inline const tnx::KwNames kw_ws_cell{"row", "column"};
inline const tnx::KwNames kw_ws_tz{"tz"};
inline const tnx::KwNames kw_ws_tzinfo{"tzinfo"};
inline const tnx::KwNames kw_ws_filenames{"filenames"};

// The pieces of openpyxl's writer that the stream borrows, looked up once.
struct OpenpyxlWriter {
    Ref worksheet_writer, bytes_io, extended_properties, tostring, theme_xml, write_stylesheet,
        workbook_writer, manifest, datetime, utc, worksheet, write_cell, xmlfile, element;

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
                from("openpyxl.worksheet.worksheet", "Worksheet"),
                from("openpyxl.cell._writer", "write_cell"),
                from("openpyxl.xml.functions", "xmlfile"),
                from("openpyxl.xml.functions", "Element"),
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
    // `workbook_type`: openpyxl's own Workbook class. A workbook of it is
    // made only when openpyxl must serialise something (a cell, or a part
    // not kept from an earlier export): it then holds the export's styles
    // and sheets, made in the order the export made them, and no cells.
    // `header_font` and `header_fill` style the main sheet's header,
    // `font_type` makes the words sheet's bold font.
    WorkbookStream(std::string target, PyObject* workbook_type, PyObject* font_type, PyObject* header_font,
                   PyObject* header_fill)
        : target_(std::move(target)), workbook_type_(Ref::borrow(workbook_type)), w_(OpenpyxlWriter::get()),
          templates_(PartTemplates::of(workbook_type)), font_type_(Ref::borrow(font_type)),
          header_font_(Ref::borrow(header_font)), header_fill_(Ref::borrow(header_fill)) {
        // Long sheets wait for the save in an unnamed file beside the target.
        const size_t slash = target_.rfind('/');
        folder_ = slash == std::string::npos ? "." : target_.substr(0, slash == 0 ? 1 : slash);
        // The workbook's properties, made when and as a Workbook would make
        // them (by the name its module has for them now): they carry the
        // time the workbook was created.
        properties_ = tnx::call(tnx::getattr(tnx::import("openpyxl.workbook.workbook"), s_ws_document_properties));
    }

    // A new sheet's cells follow.
    void begin_sheet() {
        sheets_.push_back(std::make_unique<SheetPart>(folder_.c_str()));
        xml_.start(&sheets_.back()->body);
    }

    SheetXml& xml() noexcept { return xml_; }

    // The style number of `s`. openpyxl numbers cell styles as its cells
    // are written; each of the export's styles is registered with the
    // workbook when the first cell takes it, so the numbers agree with the
    // cells openpyxl writes for the stream (writing_cell).
    // Without a workbook, the number openpyxl gave the same style registered
    // after the same ones in an earlier export is the number.
    int style(Style s) {
        int& id = ids_[static_cast<int>(s)];
        if (id >= 0) return id;
        const std::string order = style_order_ + static_cast<char>('0' + static_cast<int>(s));
        if (!workbook_) id = templates_->style_id(order);
        if (id < 0) {
            workbook();
            id = register_style(s);
            if (!styled_by_openpyxl_) templates_->keep_style_id(order, id);
        }
        style_order_ = order;
        return id;
    }

    // The bound `cell` of the scratch sheet, for cells written by openpyxl.
    PyObject* cell_method() {
        workbook();
        return scratch_cell_.get();
    }

    // A cell made through cell_method(), serialised by openpyxl's own cell
    // writer. A failure to serialise is openpyxl's failure at the save, so
    // the first one is kept and raised there.
    void openpyxl_cell(PyObject* cell) {
        if (!failed_save_) {
            try {
                Ref styled = tnx::getattr(Ref::borrow(cell), s_ws_has_style);
                // The cell's style joins the workbook's: the style sheet is
                // then no longer the one the export's own styles determine.
                if (styled.get() != Py_False) styled_by_openpyxl_ = true;
                xml_.raw(bytes_view(cell_xml(cell, styled)));
            } catch (const tnx::Raised&) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;  // Ctrl-C and the like stop the export now
                failed_save_ = tnx::compat::take_raised();
            }
        }
        PyDict_Clear(scratch_cells_.get());
    }

    // The sheet's XML around its cells, as openpyxl writes it: sheet number
    // `index` (the workbook's active sheet for the first, a new sheet for
    // the others), `widths` the (letter, width) pairs in order, the cells
    // spanning rows `first_row` to `last_row` and `last_column` columns (0:
    // no cells). Its bytes are kept for sheets of the same number, panes and
    // widths, with the dimension (the cells' span) as the hole.
    void end_sheet(int index, PyObject* title, const std::vector<std::pair<Ref, Ref>>& widths, Py_ssize_t first_row,
                   Py_ssize_t last_row, Py_ssize_t last_column, bool frozen) {
        titles_.push_back(Ref::borrow(title));
        if (workbook_ || !title_kept_as_given(title)) {
            workbook();
            if (static_cast<int>(sheet_objects_.size()) < index) add_sheet_object(index, title);
        }
        const std::string dimension = "<dimension ref=\"" +
                                      (last_column > 0 ? "A" + std::to_string(first_row) + ":" +
                                                             column_letters(static_cast<size_t>(last_column)) +
                                                             std::to_string(last_row)
                                                       : std::string("A1:A1")) +
                                      "\"/>";
        const std::string key = sheet_key(index, widths, last_column, frozen);
        const Template* kept = key.empty() ? nullptr : templates_->find_template(key);
        std::string made;
        if (kept && kept->usable) {
            made = kept->fill(1, [&](size_t) { return dimension; });
        } else {
            workbook();
            made = sheet_by_openpyxl(sheet_objects_[static_cast<size_t>(index - 1)], widths, first_row, last_row,
                                     last_column, frozen);
            if (!key.empty() && !kept) templates_->keep_template(key, Template::cut(made, {dimension}));
        }
        const std::string_view xml = made;
        constexpr std::string_view open = "<sheetData>", close = "</sheetData>";
        const size_t at = xml.find(open), end = xml.rfind(close);
        SheetPart& part = *sheets_.back();
        part.name = "xl/worksheets/sheet" + std::to_string(index) + ".xml";
        if (at == std::string_view::npos || end == std::string_view::npos || end < at) {
            part.head = xml;  // a sheet without cells
        } else {
            part.head = xml.substr(0, at + open.size());
            xml_.raw(xml.substr(end));
        }
        xml_.flush();
        part.body.finish();
    }

    // The save: the file, the parts, then the rename over the target.
    void commit() {
        AtomicFile file(target_);
        ZipStream zip(file);
        // Stamped as openpyxl stamps a save: now, in UTC, without a zone.
        Ref now = tnx::call_kw(tnx::getattr(w_.datetime, s_ws_now), kw_ws_tz, w_.utc);
        Ref naive = tnx::call_method_kw(now, s_ws_replace, kw_ws_tzinfo, Py_None);
        tnx::setattr(properties_.get(), s_ws_modified, naive.get());
        std::vector<std::string> names;
        auto add = [&](const char* name, const Ref& bytes) {
            zip.add(name, bytes_view(bytes));
            names.emplace_back(name);
        };
        // A part the store keeps under `key` (none: made every time).
        auto add_kept = [&](const char* name, const std::string& key, auto make) {
            const KeptPart* kept = key.empty() ? nullptr : templates_->find(key);
            if (!kept) {
                Ref made = make();
                if (key.empty()) {
                    add(name, made);
                    return;
                }
                kept = &templates_->keep(key, bytes_view(made));
            }
            zip.add_deflated(name, kept->crc, kept->size,
                             [&](auto put) { put(kept->deflated.data(), kept->deflated.size()); });
            names.emplace_back(name);
        };
        add_kept("docProps/app.xml", "app", [&] {
            return tnx::call(w_.tostring, tnx::call_method(tnx::call(w_.extended_properties), s_ws_to_tree));
        });
        // The creation and save times are this workbook's own.
        Ref core = tnx::call_method(properties_, s_ws_to_tree);
        add("docProps/core.xml", tnx::call(w_.tostring, core));
        add_kept("xl/theme/theme1.xml", "theme", [&] { return tnx::call_method(w_.theme_xml, s_ws_encode); });
        if (failed_save_) {
            tnx::compat::set_raised(std::move(failed_save_));
            throw tnx::Raised{};
        }
        for (const auto& part : sheets_) {
            if (part->body.error()) file.fail(part->body.error());  // the cells could not be kept
            DeflatedText head;
            head.write(part->head);
            head.sync();
            const uint64_t size = head.size() + part->body.size();
            const auto crc = static_cast<uint32_t>(crc32_combine(head.crc(), part->body.crc(),
                                                                 static_cast<z_off_t>(part->body.size())));
            zip.add_deflated(part->name, crc, size, [&](auto put) {
                head.emit(put);
                if (!part->body.emit(put)) file.fail();
            });
            names.push_back(part->name);
        }
        add_kept("xl/styles.xml", styled_by_openpyxl_ ? std::string() : "styles:" + style_order_,
                 [&] { return tnx::call(w_.tostring, tnx::call(w_.write_stylesheet, workbook())); });
        Ref writer;
        auto workbook_writer = [&]() -> const Ref& {
            if (!writer) writer = tnx::call(w_.workbook_writer, workbook());
            return writer;
        };
        const std::string sheet_count = std::to_string(sheets_.size());
        add_kept("_rels/.rels", "root-rels", [&] { return tnx::call_method(workbook_writer(), s_ws_write_root_rels); });
        add_workbook_part(zip, names, workbook_writer);
        add_kept("xl/_rels/workbook.xml.rels", "workbook-rels:" + sheet_count,
                 [&] { return tnx::call_method(workbook_writer(), s_ws_write_rels); });
        add_kept("[Content_Types].xml", "content-types:" + sheet_count, [&] { return content_types(names); });
        zip.finish();
        file.commit();
    }

private:
    // The workbook, made now if it is not yet, with what the export has
    // made so far: the properties, the styles in their order (which give
    // the numbers already written), the sheets.
    const Ref& workbook() {
        if (workbook_) return workbook_;
        Ref made = tnx::call(workbook_type_);
        tnx::setattr(made.get(), s_ws_properties, properties_.get());
        // Cells written through openpyxl live for a moment in a sheet of
        // this workbook that the workbook does not list.
        Ref scratch = tnx::call(w_.worksheet, made);
        Ref cells = tnx::getattr(scratch, s_ws_cells);
        if (!PyDict_CheckExact(cells.get())) tnx::raise(PyExc_TypeError, "openpyxl sheet without a cell dict");
        scratch_cell_ = tnx::getattr(scratch, s_ws_cell);
        scratch_ = std::move(scratch);
        scratch_cells_ = std::move(cells);
        workbook_ = std::move(made);
        for (const char c : style_order_) {
            const auto s = static_cast<Style>(c - '0');
            if (register_style(s) != ids_[static_cast<int>(s)])
                tnx::raise(PyExc_RuntimeError, "openpyxl numbered the export's styles otherwise than before");
        }
        for (size_t i = 0; i < titles_.size(); ++i) add_sheet_object(static_cast<int>(i) + 1, titles_[i].get());
        return workbook_;
    }

    // Sheet `index` of the workbook, titled `title`.
    void add_sheet_object(int index, PyObject* title) {
        Ref ws = index == 1 ? tnx::getattr(workbook_, s_ws_active)
                            : tnx::call_method(workbook_, s_ws_create_sheet, title);
        if (index == 1) tnx::setattr(ws.get(), s_ws_title, title);
        Ref id = tnx::check(PyLong_FromLong(index));
        tnx::setattr(ws.get(), s_ws_id, id.get());
        sheet_objects_.push_back(std::move(ws));
    }

    // Whether openpyxl would keep `title` as it is: a title it could take
    // (as the module's own sheet titles are) that is no other sheet's, in any
    // case, nor the default title the workbook's first sheet has before it
    // is given its own. Any other is given to openpyxl to decide.
    bool title_kept_as_given(PyObject* title) {
        if (!PyUnicode_CheckExact(title) || PyUnicode_GET_LENGTH(title) == 0 || PyUnicode_GET_LENGTH(title) > 31)
            return false;
        Ref lower = tnx::call_method(Ref::borrow(title), s_ws_lower);
        Ref fallback = Ref::steal(PyObject_GetAttr(w_.worksheet.get(), s_ws_default_title.get()));
        if (!fallback) {
            PyErr_Clear();
            return false;
        }
        std::vector<Ref> others(titles_.begin(), titles_.end() - 1);
        others.push_back(std::move(fallback));
        for (const Ref& other : others) {
            if (!PyUnicode_CheckExact(other.get())) return false;
            Ref other_lower = tnx::call_method(other, s_ws_lower);
            const int same = PyObject_RichCompareBool(lower.get(), other_lower.get(), Py_EQ);
            if (same != 0) {
                PyErr_Clear();
                return false;
            }
        }
        return true;
    }

    // What a sheet's XML around its cells depends on, beside its span; empty
    // when a width is not a plain int (the part is then made every time).
    static std::string sheet_key(int index, const std::vector<std::pair<Ref, Ref>>& widths, Py_ssize_t last_column,
                                 bool frozen) {
        std::string key = "sheet:" + std::to_string(index) + (frozen ? ":frozen:" : ":") + std::to_string(last_column);
        for (const auto& [letter, width] : widths) {
            if (!PyLong_CheckExact(width.get())) return {};
            const long w = PyLong_AsLong(width.get());
            if (w == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                return {};
            }
            key += "," + std::to_string(w);
        }
        return key;
    }

    // The sheet, without its cells but for the two at the corners of their
    // span (which give it its dimension), serialised by openpyxl.
    std::string sheet_by_openpyxl(const Ref& ws, const std::vector<std::pair<Ref, Ref>>& widths, Py_ssize_t first_row,
                                  Py_ssize_t last_row, Py_ssize_t last_column, bool frozen) {
        if (frozen) tnx::setattr(ws.get(), s_ws_freeze, s_ws_a2.get());
        Ref dims = tnx::getattr(ws, s_ws_dims);
        for (const auto& [letter, width] : widths) {
            Ref dim = tnx::check(PyObject_GetItem(dims.get(), letter.get()));
            tnx::setattr(dim.get(), s_ws_width, width.get());
        }
        if (last_column > 0) {
            Ref one = tnx::check(PyLong_FromLong(1));
            Ref top = tnx::check(PyLong_FromSsize_t(first_row));
            Ref bottom = tnx::check(PyLong_FromSsize_t(last_row));
            Ref right = tnx::check(PyLong_FromSsize_t(last_column));
            tnx::call_method_kw(ws, s_ws_cell, kw_ws_cell, top, one);
            tnx::call_method_kw(ws, s_ws_cell, kw_ws_cell, bottom, right);
        }
        Ref writer = tnx::call(w_.worksheet_writer, ws, tnx::call(w_.bytes_io));
        tnx::call_method(writer, s_ws_write);
        return std::string(bytes_view(tnx::call_method(writer, s_ws_read)));
    }

    // A sheet title as openpyxl's serialiser writes it in an attribute
    // (name="..."); false when it cannot be had so (openpyxl's writer then
    // makes the part, and reports what it cannot write).
    bool title_attribute(PyObject* title, std::string& out) {
        if (!PyUnicode_CheckExact(title)) return false;
        try {
            Ref attrib = tnx::check(PyDict_New());
            tnx::check_status(PyDict_SetItem(attrib.get(), s_ws_name.get(), title));
            Ref element = tnx::call(w_.element, s_ws_s, attrib);
            Ref bytes = tnx::call(w_.tostring, element);
            const std::string_view xml = bytes_view(bytes);
            constexpr std::string_view head = "<s name=", tail = "/>";
            if (xml.size() < head.size() + tail.size() || xml.substr(0, head.size()) != head ||
                xml.substr(xml.size() - tail.size()) != tail)
                return false;
            out = "name=" + std::string(xml.substr(head.size(), xml.size() - head.size() - tail.size()));
            return true;
        } catch (const tnx::Raised&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            PyErr_Clear();
            return false;
        }
    }

    // xl/workbook.xml: kept for workbooks of as many sheets, their titles
    // (as attributes, quoted) the holes.
    template <class Writer>
    void add_workbook_part(ZipStream& zip, std::vector<std::string>& names, Writer&& writer) {
        constexpr const char* name = "xl/workbook.xml";
        std::vector<std::string> titles;
        bool quoted = true;
        for (size_t i = 0; quoted && i < titles_.size(); ++i) {
            // As openpyxl has it, when it has the sheets.
            Ref title = workbook_ ? tnx::getattr(sheet_objects_[i], s_ws_title) : titles_[i];
            quoted = title_attribute(title.get(), titles.emplace_back());
        }
        const std::string key = "workbook:" + std::to_string(titles.size());
        const Template* kept = quoted ? templates_->find_template(key) : nullptr;
        std::string made;
        if (kept && kept->usable) {
            made = kept->fill(titles.size(), [&](size_t i) { return titles[i]; });
        } else {
            made = bytes_view(tnx::call_method(writer(), s_ws_write));
            if (quoted && !kept) templates_->keep_template(key, Template::cut(made, titles));
        }
        zip.add(name, made);
        names.emplace_back(name);
    }

    // [Content_Types].xml, by openpyxl's manifest of the workbook and the parts written.
    Ref content_types(const std::vector<std::string>& names) {
        Ref manifest = tnx::call(w_.manifest);
        Ref sheets = tnx::getattr(workbook(), s_ws_worksheets);
        Ref iter = tnx::check(PyObject_GetIter(sheets.get()));
        while (PyObject* raw = PyIter_Next(iter.get())) {
            Ref ws = Ref::steal(raw);
            tnx::call_method(manifest, s_ws_append, ws);
        }
        if (PyErr_Occurred()) throw tnx::Raised{};
        tnx::call_method(manifest, s_ws_append, workbook_);
        tnx::call_method(manifest, s_ws_write_vba, workbook_);
        Ref name_list = tnx::check(PyList_New(0));
        for (const std::string& n : names)
            tnx::check_status(PyList_Append(name_list.get(), tnx::str(n).get()));
        tnx::call_method_kw(manifest, s_ws_register, kw_ws_filenames, name_list);
        return tnx::call(w_.tostring, tnx::call_method(manifest, s_ws_to_tree));
    }

    struct SheetPart {
        explicit SheetPart(const char* spill) : body(spill) {}
        std::string name, head;
        DeflatedText body;
    };

    // openpyxl's own XML for one cell: write_cell(xf, sheet, cell, styled)
    // inside an xmlfile over a BytesIO.
    Ref cell_xml(PyObject* cell, const Ref& styled) {
        Ref out = tnx::call(w_.bytes_io);
        Ref file = tnx::call(w_.xmlfile, out);
        Ref xf = tnx::call_method(file, s_ws_enter);
        try {
            tnx::call(w_.write_cell, xf, scratch_, Ref::borrow(cell), styled);
        } catch (const tnx::Raised&) {
            tnx::HeldError held;
            Ref done = Ref::steal(PyObject_CallMethod(file.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
            PyErr_Clear();
            throw;
        }
        tnx::call_method(file, s_ws_exit, Py_None, Py_None, Py_None);
        return tnx::call_method(out, s_ws_getvalue);
    }

    // A cell of the scratch sheet takes the style, and reports its number.
    int register_style(Style s) {
        Ref row = tnx::check(PyLong_FromLong(1));
        Ref cell = tnx::call_method_kw(scratch_, s_ws_cell, kw_ws_cell, row, row);
        switch (s) {
            case Style::header_fill:
                tnx::setattr(cell.get(), s_ws_font, header_font_.get());
                tnx::setattr(cell.get(), s_ws_fill, header_fill_.get());
                break;
            case Style::header_bold: {
                static const tnx::KwNames kw_bold{"bold"};
                tnx::setattr(cell.get(), s_ws_font, tnx::call_kw(font_type_, kw_bold, Py_True).get());
                break;
            }
            case Style::int_format: tnx::setattr(cell.get(), s_ws_number_format, s_ws_int_format.get()); break;
            case Style::real_format: tnx::setattr(cell.get(), s_ws_number_format, s_ws_real_format.get()); break;
            case Style::count: break;
        }
        Ref id = tnx::getattr(cell, s_ws_style_id);
        const long n = PyLong_AsLong(id.get());
        if (n == -1 && PyErr_Occurred()) throw tnx::Raised{};
        PyDict_Clear(scratch_cells_.get());
        return static_cast<int>(n);
    }

    std::string target_, folder_;
    Ref workbook_type_, workbook_, properties_;
    const OpenpyxlWriter& w_;
    std::shared_ptr<PartTemplates> templates_;
    Ref font_type_, header_font_, header_fill_, scratch_, scratch_cell_, scratch_cells_;
    std::vector<Ref> titles_, sheet_objects_;  // the sheets' titles as given; the workbook's sheets, once made
    SheetXml xml_;
    int ids_[static_cast<int>(Style::count)] = {-1, -1, -1, -1};
    std::string style_order_;           // the export's styles, in the order they were registered
    bool styled_by_openpyxl_ = false;  // a cell written by openpyxl brought a style of its own
    std::vector<std::unique_ptr<SheetPart>> sheets_;
    Ref failed_save_;
};

}  // namespace xlsx_parts
