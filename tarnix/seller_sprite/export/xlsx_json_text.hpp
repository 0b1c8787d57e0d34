// The JSON text of a value, as json.dumps(value, ensure_ascii=False) writes
// it, for the values decoded JSON is made of. Part of xlsx.cpp's translation
// unit: included inside its namespace, after the module's names.
#pragma once

// json.dumps and what it relies on, as the module imported them; while all
// are in place, the text is written here. Filled by the module body.
Snapshot json_kept;

// Writes what json's encoder writes with its default options: ", " between
// items, ": " after keys, keys in the dict's order, non-ASCII characters as
// themselves, `"`, `\` and control characters escaped, NaN and infinities
// as NaN / Infinity / -Infinity. It takes only exact dicts, lists, tuples,
// strs, ints, floats, bools and None (keys: str, int, float, bool or None),
// nested a few levels at most: anything else, or a failure of an int's or a
// float's own text, answers false and leaves the value to json itself, which
// then writes it, calls its default or raises as it always does (a cycle
// included).
class JsonText {
public:
    // One buffer for every text: nothing that runs while a text is written
    // (the builtin int and float texts) can start another.
    JsonText() : out_(buffer()) { out_.clear(); }
    ~JsonText() {
        if (out_.capacity() > kKept) std::vector<Py_UCS4>().swap(out_);  // a rare large text gives its memory back
    }
    JsonText(const JsonText&) = delete;
    JsonText& operator=(const JsonText&) = delete;

    bool add(PyObject* v, int depth = 0) {
        if (v == Py_None) return literal("null");
        if (v == Py_True) return literal("true");
        if (v == Py_False) return literal("false");
        if (PyUnicode_CheckExact(v)) return string(v);
        if (PyLong_CheckExact(v)) return integer(v);
        if (PyFloat_CheckExact(v)) return number(PyFloat_AS_DOUBLE(v));
        if (depth >= kMaxDepth) return false;
        if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
            if (n == 0) return literal("[]");
            literal("[");
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (i) literal(", ");
                // Nothing here runs code that could change the container.
                if (!add(PySequence_Fast_GET_ITEM(v, i), depth + 1)) return false;
            }
            return literal("]");
        }
        if (PyDict_CheckExact(v)) {
            if (PyDict_GET_SIZE(v) == 0) return literal("{}");
            literal("{");
            Py_ssize_t pos = 0;
            PyObject *key, *item;
            bool first = true;
            while (PyDict_Next(v, &pos, &key, &item)) {
                if (!first) literal(", ");
                first = false;
                if (!this->key(key) || !literal(": ") || !add(item, depth + 1)) return false;
            }
            return literal("}");
        }
        return false;
    }

    Ref build() const {
        return check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out_.data(), static_cast<Py_ssize_t>(out_.size())));
    }

private:
    static constexpr int kMaxDepth = 32;
    static constexpr size_t kKept = 1 << 16;  // characters of buffer kept between texts

    static std::vector<Py_UCS4>& buffer() {
        static std::vector<Py_UCS4>* kept = new std::vector<Py_UCS4>();  // never released: no exit-time destructor
        return *kept;
    }

    bool literal(std::string_view ascii) {
        out_.insert(out_.end(), ascii.begin(), ascii.end());
        return true;
    }

    // A key is always a JSON string: other keys as the text json gives their values.
    bool key(PyObject* k) {
        if (PyUnicode_CheckExact(k)) return string(k);
        const bool known = PyFloat_CheckExact(k) || PyLong_CheckExact(k) || k == Py_True || k == Py_False || k == Py_None;
        return known && literal("\"") && add(k) && literal("\"");
    }

    bool integer(PyObject* v) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (!overflow) {
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
            return literal(std::string_view(digits, static_cast<size_t>(end - digits)));
        }
        Ref text = Ref::steal(PyLong_Type.tp_repr(v));
        if (!text) {
            PyErr_Clear();  // json meets the same failure and raises it
            return false;
        }
        return literal(utf8(text.get()));  // ASCII digits
    }

    // float.__repr__, as json writes finite floats.
    bool number(double d) {
        if (std::isnan(d)) return literal("NaN");
        if (std::isinf(d)) return literal(d > 0 ? "Infinity" : "-Infinity");
        char text[32];
        return literal(std::string_view(text, float_repr(d, text)));
    }

    // `"`, the text with `"`, `\` and the characters below U+0020 escaped, `"`.
    bool string(PyObject* s) {
        literal("\"");
        tnx::scan::visit(s, [&](const auto* data, size_t n) {
            for (size_t i = 0; i < n; ++i) {
                const Py_UCS4 c = data[i];
                if (c >= 0x20 && c != '"' && c != '\\') out_.push_back(c);
                else literal(escape(c));
            }
        });
        return literal("\"");
    }

    static std::string_view escape(Py_UCS4 c) {
        switch (c) {
            case '"': return "\\\"";
            case '\\': return "\\\\";
            case '\b': return "\\b";
            case '\f': return "\\f";
            case '\n': return "\\n";
            case '\r': return "\\r";
            case '\t': return "\\t";
            default: break;
        }
        static constexpr char kHex[] = "0123456789abcdef";
        static const auto kControls = [] {
            std::array<std::array<char, 6>, 0x20> t{};
            for (size_t i = 0; i < t.size(); ++i) t[i] = {'\\', 'u', '0', '0', kHex[i >> 4], kHex[i & 15]};
            return t;
        }();
        return {kControls[c].data(), 6};
    }

    std::vector<Py_UCS4>& out_;
};

// json.dumps(value, ensure_ascii=False), through the module global "json".
Ref json_text(PyObject* value) {
    if (json_kept.intact()) {
        JsonText text;
        if (text.add(value)) return text.build();
    }
    Ref dumps = getattr(g_json.get(), s_dumps);
    return call_kw(dumps, kw_ensure_ascii, value, Py_False);
}
