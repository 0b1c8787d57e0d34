// currency_label(site) of the host's column module, asked for by the money
// rules on every cell. Part of xlsx.cpp's translation unit: included inside
// its namespace, after the module's globals.
#pragma once

// While the global is the function the module imported, with the code it
// had, and neither the dicts it reads (its module's globals, the builtins,
// the label table) nor the site have changed since it last answered, it
// would answer the same again: that answer is given without the call. Any
// change, or an answer whose call itself changed them, goes back to calling.
class CurrencyLabel {
public:
    void bind(PyObject* function) {
        if (!PyFunction_Check(function)) return;
        function_ = Ref::borrow(function).release();  // kept for the life of the process
        code_ = PyFunction_GET_CODE(function);
        globals_ = PyFunction_GET_GLOBALS(function);
        builtins_ = PyEval_GetBuiltins();
        compat::watch_dict(globals_);
        compat::watch_dict(builtins_);
    }

    Ref operator()(PyObject* site) {
        PyObject* function = g_currency_label.borrowed();
        if (!function_ || function != function_ || PyFunction_GET_CODE(function) != code_ || !PyUnicode_CheckExact(site))
            return call(Ref::borrow(function), site);
        PyObject* table = PyDict_GetItemWithError(globals_, s_currency_labels.get());
        if (!table && PyErr_Occurred()) throw Raised{};
        if (table != table_.get()) {
            last_ = Ref();
            if (table && PyDict_CheckExact(table)) compat::watch_dict(table);
            table_ = Ref::borrow(table);
        }
        const Stamps now = stamps();
        if (last_ && now == stamps_ && (site == site_.get() || PyUnicode_Compare(site, site_.get()) == 0)) return last_;
        Ref label = call(Ref::borrow(function), site);
        last_ = Ref();
        if (table && PyDict_CheckExact(table) && stamps() == now) {
            stamps_ = now;
            site_ = Ref::borrow(site);
            last_ = label;
        }
        return label;
    }

private:
    struct Stamps {
        uint64_t globals, builtins, table;
        bool operator==(const Stamps&) const = default;
    };
    Stamps stamps() const {
        return {compat::dict_stamp(globals_), compat::dict_stamp(builtins_),
                table_ && PyDict_CheckExact(table_.get()) ? compat::dict_stamp(table_.get()) : 0};
    }

    PyObject* function_ = nullptr;
    PyObject* code_ = nullptr;
    PyObject* globals_ = nullptr;
    PyObject* builtins_ = nullptr;
    Ref table_, site_, last_;
    Stamps stamps_{};
};
CurrencyLabel* currency_label_of = new CurrencyLabel();  // never released: no exit-time destructor
