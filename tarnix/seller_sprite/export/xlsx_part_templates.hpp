// The workbook parts that a few inputs fully determine (the style sheet by
// the styles the export registered, the workbook part by its sheets'
// titles, the relationships and content types by the number of sheets, a
// sheet's XML around its cells by its widths and span...), kept for the
// life of the process as openpyxl serialised them the first time, so that
// the next export writes openpyxl's own bytes without asking it again.
// Nothing here is written by hand: a part missing from the store is made by
// openpyxl and kept, and a template whose holes cannot be found again in
// openpyxl's output is not kept at all (that part is then always made by
// openpyxl). The store belongs to one openpyxl: another Workbook class or
// another version (a reload) empties it.
#pragma once
#include "xlsx_deflated_text.hpp"

#include <tnx/tnx.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace xlsx_parts {

// Column `n` (from 1) as openpyxl spells it: "A", ..., "Z", "AA", ..., "XFD".
inline std::string column_letters(size_t n) {
    std::string s;
    for (; n > 0; n = (n - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
    return s;
}

// A part without holes, kept deflated as the archive stores it (a whole
// text, deflated as ZipStream::add deflates it), with its CRC and length.
struct KeptPart {
    std::string deflated;
    uint32_t crc = 0;
    uint64_t size = 0;

    explicit KeptPart(std::string_view text) {
        DeflatedText z;
        z.write(text);
        z.finish();
        z.emit([this](const char* data, size_t n) { deflated.append(data, n); });
        crc = z.crc();
        size = z.size();
    }
};

// A part made of fixed pieces with holes between them (n holes, n + 1 pieces).
struct Template {
    std::vector<std::string> pieces;
    bool usable = false;  // false: the holes were not found; openpyxl makes the part every time

    // The pieces around `holes`, found in order in `whole`, each exactly once.
    static Template cut(std::string_view whole, const std::vector<std::string>& holes) {
        Template t;
        size_t from = 0;
        for (const std::string& hole : holes) {
            const size_t at = whole.find(hole, from);
            if (hole.empty() || at == std::string_view::npos || whole.find(hole, at + 1) != std::string_view::npos)
                return {};
            t.pieces.emplace_back(whole.substr(from, at - from));
            from = at + hole.size();
        }
        t.pieces.emplace_back(whole.substr(from));
        t.usable = true;
        return t;
    }

    // The part with `holes` filled in.
    template <class Hole>
    std::string fill(size_t n, Hole&& hole) const {
        std::string out = pieces[0];
        for (size_t i = 0; i < n; ++i) {
            out += hole(i);
            out += pieces[i + 1];
        }
        return out;
    }
};

class PartTemplates {
public:
    // The store for workbooks of `workbook_type` (openpyxl's own class),
    // a new one when anything the last was taken from is no longer as it was.
    static std::shared_ptr<PartTemplates> of(PyObject* workbook_type) {
        static auto* store = new std::shared_ptr<PartTemplates>;  // kept for the life of the process
        std::vector<PyObject*> now = stamp(workbook_type);
        if (!*store || !(*store)->taken_from(now)) store->reset(new PartTemplates(now));
        return *store;
    }

    const KeptPart* find(const std::string& key) const {
        const auto it = parts_.find(key);
        return it == parts_.end() ? nullptr : &it->second;
    }
    const KeptPart& keep(const std::string& key, std::string_view bytes) {
        if (parts_.size() >= kMost) parts_.clear();
        return parts_.insert_or_assign(key, KeptPart(bytes)).first->second;
    }

    // The style number openpyxl gives the last of the styles `order`
    // registered in that order in a new workbook, or -1.
    int style_id(const std::string& order) const {
        const auto it = style_ids_.find(order);
        return it == style_ids_.end() ? -1 : it->second;
    }
    void keep_style_id(const std::string& order, int id) { style_ids_.insert_or_assign(order, id); }

    const Template* find_template(const std::string& key) const {
        const auto it = templates_.find(key);
        return it == templates_.end() ? nullptr : &it->second;
    }
    const Template& keep_template(const std::string& key, Template t) {
        if (templates_.size() >= kMost) templates_.clear();
        return templates_.insert_or_assign(key, std::move(t)).first->second;
    }

private:
    // Keys grow with the shapes of the sheets exported (their widths): a
    // process that exports many shapes starts over now and then.
    static constexpr size_t kMost = 256;

    explicit PartTemplates(const std::vector<PyObject*>& stamp) {
        stamp_.reserve(stamp.size());
        for (PyObject* o : stamp) stamp_.push_back(tnx::Ref::borrow(o));  // held: no other object takes its address
    }

    bool taken_from(const std::vector<PyObject*>& now) const {
        if (now.size() != stamp_.size()) return false;
        for (size_t i = 0; i < now.size(); ++i)
            if (now[i] != stamp_[i].get()) return false;
        return true;
    }

    // What the parts and the style numbers are made by: the Workbook class,
    // and every name bound in openpyxl's modules that make a workbook, its
    // styles and its parts, and on their classes (and the version). A name
    // rebound there (a writer patched, Workbook's globals rebound, a reload)
    // makes a new stamp, and everything is taken anew.
    static std::vector<PyObject*> stamp(PyObject* workbook_type) {
        static const std::pair<const char*, const char*> kFrom[] = {
            {"openpyxl", nullptr},
            {"openpyxl.workbook.workbook", "Workbook"},
            {"openpyxl.workbook.child", "_WorkbookChild"},
            {"openpyxl.packaging.core", "DocumentProperties"},
            {"openpyxl.styles.fonts", "Font"},
            {"openpyxl.styles.fills", "PatternFill"},
            {"openpyxl.styles.cell_style", "StyleArray"},
            {"openpyxl.styles.styleable", "StyleableObject"},
            {"openpyxl.utils.indexed_list", "IndexedList"},
            {"openpyxl.workbook._writer", "WorkbookWriter"},
            {"openpyxl.worksheet._writer", "WorksheetWriter"},
            {"openpyxl.worksheet.worksheet", "Worksheet"},
            {"openpyxl.styles.stylesheet", "Stylesheet"},
            {"openpyxl.packaging.manifest", "Manifest"},
            {"openpyxl.packaging.extended", "ExtendedProperties"},
            {"openpyxl.packaging.workbook", "WorkbookPackage"},
            {"openpyxl.descriptors.serialisable", "Serialisable"},
            {"openpyxl.writer.theme", nullptr},
            {"openpyxl.xml.functions", nullptr},
        };
        static std::vector<tnx::Ref>* modules = nullptr;  // kept for good: a module's dict is read afresh each time
        if (!modules) {
            auto* found = new std::vector<tnx::Ref>;
            for (const auto& [name, type] : kFrom) found->push_back(tnx::import(name));
            modules = found;
        }
        std::vector<PyObject*> out{workbook_type};
        auto add_dict = [&](PyObject* dict) {
            if (!dict || !PyDict_Check(dict)) {
                out.push_back(nullptr);
                return;
            }
            Py_ssize_t at = 0;
            PyObject *key, *value;
            while (PyDict_Next(dict, &at, &key, &value)) {
                out.push_back(key);
                out.push_back(value);
            }
        };
        for (size_t i = 0; i < std::size(kFrom); ++i) {
            PyObject* dict = PyModule_GetDict((*modules)[i].get());
            add_dict(dict);
            if (!kFrom[i].second) continue;
            PyObject* type = PyDict_GetItemString(dict, kFrom[i].second);
            out.push_back(type);
            add_dict(type && PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type)->tp_dict : nullptr);
        }
        return out;
    }

    std::vector<tnx::Ref> stamp_;
    std::unordered_map<std::string, KeptPart> parts_;
    std::unordered_map<std::string, Template> templates_;
    std::unordered_map<std::string, int> style_ids_;
};

}  // namespace xlsx_parts
