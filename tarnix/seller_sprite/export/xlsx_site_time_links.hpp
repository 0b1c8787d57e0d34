// Site time and Amazon links: the date and time transforms and the product
// and seller links. Part of xlsx.cpp's translation unit: included inside its
// namespace, after the value tests and helpers it uses.
#pragma once

// ---- zones and instants --------------------------------------------------------------------

// What the time rules stand in for, as the module imported it: ZoneInfo, the
// time.strftime that datetime.strftime ends in. Filled by the module body.
PyObject* k_zoneinfo_type = nullptr;
Snapshot time_kept;

// The zones ZoneInfo made for the time rules, by name, while the global
// "ZoneInfo" is that class: it answers a name it has made with the zone it
// keeps, so the rules need not pay for its cache lookup and argument parsing
// on every cell. A handful of names at most (the zone table's); the zones are
// kept for the life of the process, as ZoneInfo keeps them.
class ZoneCache {
public:
    PyObject* find(PyObject* name) const {
        for (const Entry& e : entries_)
            if (e.name == name) return e.zone;
        for (const Entry& e : entries_)
            if (e.name && PyUnicode_CheckExact(name) && PyUnicode_Compare(e.name, name) == 0) return e.zone;
        return nullptr;
    }
    void add(PyObject* name, PyObject* zone) {
        if (!PyUnicode_CheckExact(name) || used_ == entries_.size()) return;
        Py_INCREF(name);
        Py_INCREF(zone);
        entries_[used_++] = {name, zone};
    }

private:
    struct Entry {
        PyObject* name = nullptr;
        PyObject* zone = nullptr;
    };
    std::array<Entry, 16> entries_{};
    size_t used_ = 0;
};
ZoneCache zones_made;

// _timezone_for_site for a site code already upper-cased; `reuse`: the zone
// goes only into a time rule's text, where a zone ZoneInfo made before is as
// good as the one it would answer now.
Ref zone_for_code(PyObject* code, bool reuse) {
    Ref table = g_site_timezones.get();
    Ref entry = tnx::get(table.get(), code);
    if (entry.get() == Py_None) entry = check(PyObject_GetItem(table.get(), s_cn.get()));
    Ref pair = check(PySequence_Tuple(entry.get()));
    if (PyTuple_GET_SIZE(pair.get()) > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyTuple_GET_SIZE(pair.get()) < 2)
        raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)",
                     PyTuple_GET_SIZE(pair.get()));
    PyObject* name = PyTuple_GET_ITEM(pair.get(), 0);
    PyObject* fallback = PyTuple_GET_ITEM(pair.get(), 1);
    Ref zoneinfo = g_zoneinfo.get();
    reuse = reuse && zoneinfo.get() == k_zoneinfo_type;
    if (reuse) {
        if (PyObject* zone = zones_made.find(name)) return Ref::borrow(zone);
    }
    try {
        Ref zone = call(zoneinfo, name);
        if (reuse && Py_TYPE(zone.get()) == reinterpret_cast<PyTypeObject*>(k_zoneinfo_type))
            zones_made.add(name, zone.get());
        return zone;
    } catch (const Raised&) {
        Caught error;
        if (!error.matches(g_zoneinfo_not_found.borrowed())) error.reraise();
        return Ref::borrow(fallback);
    }
}

Ref timezone_for_site(Args a) { return zone_for_code(upper(a[0]).get(), false); }

// _timezone_for_site(site) from a time rule; `code`: site.upper().
Ref zone_of_site(PyObject* site, PyObject* code) {
    if (own_timezone_for_site.is_own()) return own_timezone_for_site.traced([&] { return zone_for_code(code, true); });
    return own_timezone_for_site(site);
}

// datetime.fromtimestamp(seconds, tz=tz). For the interpreter's datetime
// class and a tzinfo, the UTC datetime it starts from is built here from the
// same rounded fields, and the zone converts it as fromtimestamp has it do
// (its fromutc); anything it would refuse is left to it.
Ref from_timestamp(double seconds, PyObject* tz) {
    xlsx_instant::Fields f;
    if (g_datetime.borrowed() == reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType) && PyTZInfo_Check(tz) &&
        xlsx_instant::utc_fields(seconds, f)) {
        Ref utc = check(PyDateTimeAPI->DateTime_FromDateAndTime(f.year, f.month, f.day, f.hour, f.minute, f.second,
                                                                f.microsecond, tz, PyDateTimeAPI->DateTimeType));
        return check(PyObject_CallMethodOneArg(tz, s_fromutc.get(), utc.get()));
    }
    Ref stamp = check(PyFloat_FromDouble(seconds));
    Ref fromtimestamp = getattr(g_datetime.get(), s_fromtimestamp);
    return call_kw(fromtimestamp, kw_tz, stamp, tz);
}

// moment.strftime("%Y-%m-%d") (`date`) or moment.strftime("%m.%d %H:%M").
// The interpreter's datetime in one of its own zone types (whose dst(),
// which strftime's time tuple calls, cannot fail or run other code), from
// the year 1000 on, with time.strftime as imported, writes two digits per
// field and four for the year: written here.
Ref shown(const Ref& moment, bool date) {
    PyObject* m = moment.get();
    if (PyDateTime_CheckExact(m) && PyDateTime_GET_YEAR(m) >= 1000) {
        PyObject* zone = PyDateTime_DATE_GET_TZINFO(m);
        if ((zone == Py_None || Py_TYPE(zone) == reinterpret_cast<PyTypeObject*>(k_zoneinfo_type) ||
             Py_TYPE(zone) == Py_TYPE(PyDateTime_TimeZone_UTC)) &&
            time_kept.intact()) {
            char text[16];
            const int n = date ? xlsx_instant::year_month_day(text, PyDateTime_GET_YEAR(m), PyDateTime_GET_MONTH(m),
                                                              PyDateTime_GET_DAY(m))
                               : xlsx_instant::month_day_time(text, PyDateTime_GET_MONTH(m), PyDateTime_GET_DAY(m),
                                                              PyDateTime_DATE_GET_HOUR(m),
                                                              PyDateTime_DATE_GET_MINUTE(m));
            return check(PyUnicode_FromStringAndSize(text, n));
        }
    }
    return call_method(moment, s_strftime, date ? s_date_format : s_time_format);
}

Ref date_millis(Args a) {
    PyObject* value = a[0];
    if (is_blank(value)) return empty_text();
    const double seconds = float_of(value) / 1000;
    Ref utc = getattr(g_timezone.get(), s_utc);
    return shown(from_timestamp(seconds, utc.get()), true);
}

Ref keyword_reverse_updated_time(Args a) {
    PyObject* value = a[0];
    PyObject* site = a[1];
    if (is_blank(value)) return empty_text();
    const double seconds = float_of(value) / 1000;
    Ref china_zone = zone_of_site(s_cn.get(), s_cn.get());
    Ref china = from_timestamp(seconds, china_zone.get());
    Ref code = upper(site);
    Ref local_zone = zone_of_site(site, code.get());
    Ref local = from_timestamp(seconds, local_zone.get());
    Ref labels = g_site_time_labels.get();
    Ref label = tnx::get(labels.get(), code.get(), code.get());
    return concat({s_china_prefix.get(), shown(china, false).get(), s_newline.get(), text_of(label.get()).get(),
                   shown(local, false).get()});
}

Ref amazon_domain(Args a) {
    PyObject* row = a[0];
    Ref station_value = tnx::get(row, s_station.get());
    Ref station = truthy(station_value.get()) ? upper(text_of(station_value.get()).get()) : empty_text();
    Ref market_id = tnx::get(row, s_market_id.get());
    Ref table = g_amazon_domains.get();
    Ref iter = check(PyObject_GetIter(table.get()));
    while (PyObject* raw = PyIter_Next(iter.get())) {
        Ref entry = Ref::steal(raw);
        Ref fields = check(PySequence_Tuple(entry.get()));
        if (PyTuple_GET_SIZE(fields.get()) != 3)
            raise(PyExc_ValueError, "AMAZON_DOMAINS entries are (station, marketId, host)");
        if (check_status(PyObject_RichCompareBool(station.get(), PyTuple_GET_ITEM(fields.get(), 0), Py_EQ)) ||
            check_status(PyObject_RichCompareBool(market_id.get(), PyTuple_GET_ITEM(fields.get(), 1), Py_EQ)))
            return Ref::borrow(PyTuple_GET_ITEM(fields.get(), 2));
    }
    if (PyErr_Occurred()) throw Raised{};
    return g_default_amazon_domain.get();
}

Ref amazon_product_url(Args a) {
    PyObject* value = a[0];
    PyObject* row = a[1];
    if (truthy(value)) {
        Ref text = text_of(value);
        if (starts_with(text.get(), s_http)) return check(PyObject_Str(value));
    }
    Ref asin = truthy(value) ? Ref::borrow(value) : tnx::get(row, s_asin.get());
    if (!truthy(asin.get())) return empty_text();
    Ref domain = own_amazon_domain(row);
    return concat({s_https.get(), text_of(domain.get()).get(), s_dp.get(), text_of(asin.get()).get()});
}

Ref amazon_seller_url(Args a) {
    PyObject* value = a[0];
    PyObject* row = a[1];
    if (!truthy(value)) return empty_text();
    Ref domain = own_amazon_domain(row);
    return concat({s_https.get(), text_of(domain.get()).get(), s_seller_path.get(), text_of(value).get()});
}
