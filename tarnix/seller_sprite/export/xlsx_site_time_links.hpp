// Site time and Amazon links: the date and time transforms and the product
// and seller links. Part of xlsx.cpp's translation unit: included inside its
// namespace, after the value tests and helpers it uses.
#pragma once

Ref timezone_for_site(Args a) {
    Ref code = upper(a[0]);
    Ref table = g_site_timezones.get();
    Ref entry = tnx::get(table.get(), code.get());
    if (entry.get() == Py_None) entry = check(PyObject_GetItem(table.get(), s_cn.get()));
    Ref pair = check(PySequence_Tuple(entry.get()));
    if (PyTuple_GET_SIZE(pair.get()) > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyTuple_GET_SIZE(pair.get()) < 2)
        raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)",
                     PyTuple_GET_SIZE(pair.get()));
    PyObject* name = PyTuple_GET_ITEM(pair.get(), 0);
    PyObject* fallback = PyTuple_GET_ITEM(pair.get(), 1);
    try {
        return g_zoneinfo(name);
    } catch (const Raised&) {
        Caught error;
        if (!error.matches(g_zoneinfo_not_found.borrowed())) error.reraise();
        return Ref::borrow(fallback);
    }
}

Ref from_timestamp(double seconds, PyObject* tz) {
    Ref stamp = check(PyFloat_FromDouble(seconds));
    Ref fromtimestamp = getattr(g_datetime.get(), s_fromtimestamp);
    return call_kw(fromtimestamp, kw_tz, stamp, tz);
}

Ref date_millis(Args a) {
    PyObject* value = a[0];
    if (is_blank(value)) return empty_text();
    const double seconds = float_of(value) / 1000;
    Ref utc = getattr(g_timezone.get(), s_utc);
    Ref moment = from_timestamp(seconds, utc.get());
    return call_method(moment, s_strftime, s_date_format);
}

Ref keyword_reverse_updated_time(Args a) {
    PyObject* value = a[0];
    PyObject* site = a[1];
    if (is_blank(value)) return empty_text();
    const double seconds = float_of(value) / 1000;
    Ref china_zone = own_timezone_for_site(s_cn);
    Ref china = from_timestamp(seconds, china_zone.get());
    Ref local_zone = own_timezone_for_site(site);
    Ref local = from_timestamp(seconds, local_zone.get());
    Ref code = upper(site);
    Ref labels = g_site_time_labels.get();
    Ref label = tnx::get(labels.get(), code.get(), code.get());
    return concat({s_china_prefix.get(), call_method(china, s_strftime, s_time_format).get(), s_newline.get(),
                   text_of(label.get()).get(), call_method(local, s_strftime, s_time_format).get()});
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
