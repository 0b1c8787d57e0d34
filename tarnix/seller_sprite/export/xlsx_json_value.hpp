// json.loads(text) for the JSON text a rule is given, read here while json
// is as the module imported it. Part of xlsx.cpp's translation unit: included
// inside its namespace, after the module's names.
#pragma once

// json.loads and the decoder it ends in, as imported. Filled by the module body.
Snapshot json_loads_kept;
PyObject* k_decoder_attributes = nullptr;  // json._default_decoder.__dict__
PyObject* k_scan_once = nullptr;           // its scanner

// Reads what json's default decoder reads and builds the same objects:
// objects as dicts (a repeated key keeps its first place and its last
// value), arrays as lists, strings with every escape (a \u pair of
// surrogates joined into one character), integers as int, other numbers as
// float, NaN / Infinity / -Infinity, true / false / null; white space is
// space, tab, line feed and carriage return. Whatever it does not accept as
// it stands (an error, deep nesting, very long integers) answers null with
// no error set, and the caller asks json itself, which then decides. One
// reader per width of the text's code units (C), so that reading a
// character is an index, not a switch on the width.
template <class C>
class JsonValue {
public:
    explicit JsonValue(PyObject* s)
        : data_(static_cast<const C*>(PyUnicode_DATA(s))), n_(PyUnicode_GET_LENGTH(s)), s_(s) {}

    Ref parse() {
        Py_ssize_t i = skip(0);
        Ref v = value(i, 0);
        if (!v || skip(i) != n_) return Ref();
        return v;
    }

private:
    static constexpr int kMaxDepth = 32;
    static constexpr Py_ssize_t kMaxDigits = 600;  // below any limit of int()'s digits

    Py_UCS4 at(Py_ssize_t i) const { return i < n_ ? static_cast<Py_UCS4>(data_[i]) : 0xFFFFFFFF; }
    Py_ssize_t skip(Py_ssize_t i) const {
        for (Py_UCS4 c = at(i); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = at(++i)) {}
        return i;
    }
    bool word(Py_ssize_t& i, std::string_view w) const {
        for (size_t k = 0; k < w.size(); ++k)
            if (at(i + static_cast<Py_ssize_t>(k)) != static_cast<unsigned char>(w[k])) return false;
        i += static_cast<Py_ssize_t>(w.size());
        return true;
    }
    static Ref made(PyObject* v) {
        if (!v) PyErr_Clear();  // json meets the same failure and raises it
        return Ref::steal(v);
    }

    Ref value(Py_ssize_t& i, int depth) {
        switch (at(i)) {
            case '"': return string(i);
            case '{': return depth < kMaxDepth ? object(i, depth) : Ref();
            case '[': return depth < kMaxDepth ? array(i, depth) : Ref();
            case 'n': return word(i, "null") ? Ref::borrow(Py_None) : Ref();
            case 't': return word(i, "true") ? Ref::borrow(Py_True) : Ref();
            case 'f': return word(i, "false") ? Ref::borrow(Py_False) : Ref();
            case 'N': return word(i, "NaN") ? made(PyFloat_FromDouble(Py_NAN)) : Ref();
            case 'I': return word(i, "Infinity") ? made(PyFloat_FromDouble(Py_HUGE_VAL)) : Ref();
            case '-':
                if (at(i + 1) == 'I') return word(i, "-Infinity") ? made(PyFloat_FromDouble(-Py_HUGE_VAL)) : Ref();
                return number(i);
            default: return number(i);
        }
    }

    Ref object(Py_ssize_t& i, int depth) {
        Ref dict = made(PyDict_New());
        if (!dict) return dict;
        i = skip(i + 1);
        if (at(i) == '}') {
            ++i;
            return dict;
        }
        for (;;) {
            if (at(i) != '"') return Ref();
            Ref key = string(i);
            if (!key) return key;
            i = skip(i);
            if (at(i) != ':') return Ref();
            i = skip(i + 1);
            Ref item = value(i, depth + 1);
            if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return made(nullptr);
            i = skip(i);
            if (at(i) == '}') {
                ++i;
                return dict;
            }
            if (at(i) != ',') return Ref();
            i = skip(i + 1);
        }
    }

    Ref array(Py_ssize_t& i, int depth) {
        Ref list = made(PyList_New(0));
        if (!list) return list;
        i = skip(i + 1);
        if (at(i) == ']') {
            ++i;
            return list;
        }
        for (;;) {
            Ref item = value(i, depth + 1);
            if (!item || PyList_Append(list.get(), item.get()) < 0) return made(nullptr);
            i = skip(i);
            if (at(i) == ']') {
                ++i;
                return list;
            }
            if (at(i) != ',') return Ref();
            i = skip(i + 1);
        }
    }

    static int hex(Py_UCS4 c) {
        if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
        return -1;
    }
    // The four hex digits after "\u" at i, or -1.
    long code_unit(Py_ssize_t i) const {
        if (at(i) != '\\' || at(i + 1) != 'u') return -1;
        long u = 0;
        for (Py_ssize_t k = 2; k < 6; ++k) {
            const int d = hex(at(i + k));
            if (d < 0) return -1;
            u = u * 16 + d;
        }
        return u;
    }

    // The string whose opening quote is at i; i moves past its closing quote.
    Ref string(Py_ssize_t& i) {
        const Py_ssize_t start = ++i;
        while (i < n_) {  // the common case: no escape
            const Py_UCS4 c = at(i);
            if (c == '"') return made(PyUnicode_Substring(s_, start, i++));
            if (c == '\\') break;
            if (c < 0x20) return Ref();  // json refuses control characters in strings
            ++i;
        }
        std::vector<Py_UCS4> text;
        for (Py_ssize_t k = start; k < i; ++k) text.push_back(at(k));
        while (i < n_) {
            Py_UCS4 c = at(i);
            if (c == '"') {
                ++i;
                return made(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                                      static_cast<Py_ssize_t>(text.size())));
            }
            if (c < 0x20) return Ref();
            if (c != '\\') {
                text.push_back(c);
                ++i;
                continue;
            }
            switch (at(i + 1)) {
                case '"': c = '"'; break;
                case '\\': c = '\\'; break;
                case '/': c = '/'; break;
                case 'b': c = '\b'; break;
                case 'f': c = '\f'; break;
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                case 't': c = '\t'; break;
                case 'u': {
                    const long u = code_unit(i);
                    if (u < 0) return Ref();
                    c = static_cast<Py_UCS4>(u);
                    if (Py_UNICODE_IS_HIGH_SURROGATE(c)) {
                        const long low = code_unit(i + 6);
                        if (low >= 0 && Py_UNICODE_IS_LOW_SURROGATE(static_cast<Py_UCS4>(low))) {
                            c = Py_UNICODE_JOIN_SURROGATES(c, static_cast<Py_UCS4>(low));
                            i += 6;
                        }
                    }
                    i += 4;
                    break;
                }
                default: return Ref();
            }
            text.push_back(c);
            i += 2;
        }
        return Ref();  // unterminated
    }

    static bool digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

    Ref number(Py_ssize_t& i) {
        const Py_ssize_t start = i;
        if (at(i) == '-') ++i;
        if (at(i) == '0') ++i;
        else if (at(i) >= '1' && at(i) <= '9') while (digit(at(i))) ++i;
        else return Ref();
        bool real = false;
        if (at(i) == '.' && digit(at(i + 1))) {
            real = true;
            i += 2;
            while (digit(at(i))) ++i;
        }
        if (at(i) == 'e' || at(i) == 'E') {
            Py_ssize_t k = i + 1;
            if (at(k) == '+' || at(k) == '-') ++k;
            if (digit(at(k))) {
                real = true;
                while (digit(at(k))) ++k;
                i = k;
            }
        }
        if (i - start > kMaxDigits) return Ref();
        char text[kMaxDigits + 1];
        for (Py_ssize_t k = start; k < i; ++k) text[k - start] = static_cast<char>(at(k));
        text[i - start] = '\0';
        if (!real) return made(PyLong_FromString(text, nullptr, 10));
        const double d = PyOS_string_to_double(text, nullptr, nullptr);
        if (d == -1.0 && PyErr_Occurred()) return made(nullptr);
        return made(PyFloat_FromDouble(d));
    }

    const C* data_;
    Py_ssize_t n_;
    PyObject* s_;
};

// json.loads(text) read here; null (no error set) where json must decide.
Ref json_value(PyObject* text) {
    if (!json_loads_kept.intact()) return Ref();
    PyObject* scan_once = PyDict_GetItemWithError(k_decoder_attributes, s_scan_once.get());
    if (scan_once != k_scan_once) {
        if (PyErr_Occurred()) throw Raised{};
        return Ref();
    }
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return JsonValue<Py_UCS1>(text).parse();
        case PyUnicode_2BYTE_KIND: return JsonValue<Py_UCS2>(text).parse();
        default: return JsonValue<Py_UCS4>(text).parse();
    }
}
