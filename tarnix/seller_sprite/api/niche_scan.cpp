// Seller Sprite niche scan result page -> market records.
//
// The page is tokenized by the interpreter's html.parser.HTMLParser through
// `_NicheScanTableParser`. Pages are large, so `parse_niche_scan_html` first
// tries a native page reader (niche_scan_page.hpp) that accepts only markup
// it is certain to read exactly as HTMLParser does, and falls back to the
// parser class for anything else, or whenever the objects it stands in for
// have been rebound from outside. While the row helpers are the module's
// own, the reader builds the records natively too (niche_scan_records.hpp).
//
// The module is this one translation unit; its parts, each one concern:
//   niche_scan_names.hpp    globals, the module's own functions, interned names
//   niche_scan_lines.hpp    the text rules over native text, shared by every route
//   niche_scan_records.hpp  the market record: its keys, native rows, native records
//   niche_scan_page.hpp     the native page reader (tokenizer and table state)
//   niche_scan_values.hpp   reading the Python values the functions are given
// and here: the parser class, the functions the module defines, the body.
#include "niche_scan_page.hpp"
#include "niche_scan_values.hpp"

#include <array>

namespace {

// The parser class as the body made it (kept for the life of the process):
// super() in __init__ names it, as the class statement's __class__ cell does.
PyObject* made_parser_class = nullptr;

// ---- _NicheScanTableParser ---------------------------------------------------------

Ref parser_init(Args a) {
    // Calls the base initialiser by way of the saved class and not the module's global name, so
    // rebinding that name does not change which base is reached.
    PyObject* self = a[0];
    Ref super = call(reinterpret_cast<PyObject*>(&PySuper_Type), Ref::borrow(made_parser_class), self);
    // With convert_charrefs on, HTMLParser turns character references in ordinary text into
    // characters and passes them to handle_data, so no separate handlers for them are needed.
    call_method_kw(super, s_init, kw_convert_charrefs, Py_True);
    // These five attributes are the whole table state. _rows gathers finished rows; _row and _cell
    // are None unless a tr or td is open, and the handlers test for that None to decide whether a
    // tag or a piece of text counts.
    setattr(self, s_rows, check(PyList_New(0)).get());
    setattr(self, s_in_table, Py_False);
    setattr(self, s_table_depth, check(PyLong_FromLong(0)).get());
    setattr(self, s_row, Py_None);
    setattr(self, s_cell, Py_None);
    return none();
}

const FunctionDef parser_init_def{
    .name = "__init__", .qualname = "_NicheScanTableParser.__init__", .doc = nullptr,
    .params = {arg("self")}, .returns = "None", .body = parser_init, .line = 35,
};

void append_to(PyObject* list, PyObject* item) {
    // An exact list is appended to directly; any other object goes through its own append method,
    // so a subclass that overrides it still sees the call.
    if (PyList_CheckExact(list)) check_status(PyList_Append(list, item));
    else call_method(list, s_append, item);
}

// HTMLParser hands over tag names in lower case, so a plain comparison is enough.
bool is_tag(PyObject* tag, const char* name) { return PyUnicode_CompareWithASCIIString(tag, name) == 0; }

// (name, value) unpacked as `for name, value in attrs` does.
void unpack_pair(PyObject* item, Ref& first, Ref& second) {
    // The shape HTMLParser produces is taken apart directly. Anything else goes through the
    // iterator protocol below, with the errors Python gives for a failed unpacking.
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
        first = Ref::borrow(PyTuple_GET_ITEM(item, 0));
        second = Ref::borrow(PyTuple_GET_ITEM(item, 1));
        return;
    }
    Ref it = Ref::steal(PyObject_GetIter(item));
    if (!it) {
        // A TypeError here is replaced by the wording of an unpacking failure; any other exception
        // raised by the object's __iter__ passes through as it is.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
        }
        throw Raised{};
    }
    Ref got[2];
    for (int k = 0; k < 2; ++k) {
        got[k] = Ref::steal(PyIter_Next(it.get()));
        if (!got[k]) {
            // A null from PyIter_Next means either the end or an error, and only PyErr_Occurred
            // tells them apart. An item with one element fails here with "expected 2, got 1".
            if (PyErr_Occurred()) throw Raised{};
            raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", k);
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred()) throw Raised{};
    // The outputs are set once both values are in hand and no third exists, so a failed unpacking
    // leaves them as they were.
    first = std::move(got[0]);
    second = std::move(got[1]);
}

Ref handle_starttag(Args a) {
    PyObject* self = a[0];
    PyObject* tag = a[1];
    Ref attributes = check(PyDict_New());
    Ref it = check(PyObject_GetIter(a[2]));
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Ref name, value;
        unpack_pair(item.get(), name, value);
        const bool keep = PyUnicode_Check(value.get()) && truthy(value.get());  // a subclass answers for itself
        // An attribute written without a value arrives as None and is stored as "". If a name
        // occurs twice in a tag, the later value replaces the earlier one.
        check_status(PyDict_SetItem(attributes.get(), name.get(), keep ? value.get() : s_empty.get()));
    }
    // The loop also ends when the iterator fails, so the error has to be checked before the dict
    // is used.
    if (PyErr_Occurred()) throw Raised{};

    if (is_tag(tag, "table")) {
        // Inside the result table, a nested table merely raises the depth, so that its end tag is
        // not taken for the end of the result table.
        if (truthy(getattr(self, s_in_table).get())) {
            Ref depth = getattr(self, s_table_depth);
            Ref one = check(PyLong_FromLong(1));
            setattr(self, s_table_depth, check(PyNumber_InPlaceAdd(depth.get(), one.get())).get());
        } else {
            // Returns a borrowed reference, and null both for a missing id and for a failed
            // lookup; hence the separate error test.
            PyObject* id = PyDict_GetItemWithError(attributes.get(), s_id.get());
            if (!id && PyErr_Occurred()) throw Raised{};
            if (id && equal(id, s_result_table.get())) {
                setattr(self, s_in_table, Py_True);
                // Depth starts at 1 for the result table itself. handle_endtag counts down from
                // there and leaves the table at 0.
                setattr(self, s_table_depth, check(PyLong_FromLong(1)).get());
            }
        }
        return none();
    }
    // Outside the result table, other tags change nothing, so rows of the page's other tables
    // never reach _rows.
    if (!truthy(getattr(self, s_in_table).get())) return none();
    if (is_tag(tag, "tr")) {
        // Starts from a new list, taking the place of a row that is still open.
        setattr(self, s_row, check(PyList_New(0)).get());
        return none();
    }
    // A td counts while a row is open. A new one replaces the current cell, so text and links from
    // here on belong to the new cell.
    if (is_tag(tag, "td") && getattr(self, s_row).get() != Py_None) {
        Ref cell = check(PyDict_New());
        // "parts" takes raw text pieces in page order and "links" the attribute dict of each a
        // tag. handle_endtag turns the parts into clean lines and passes the links on as they are.
        check_status(PyDict_SetItem(cell.get(), s_parts.get(), check(PyList_New(0)).get()));
        check_status(PyDict_SetItem(cell.get(), s_links.get(), check(PyList_New(0)).get()));
        setattr(self, s_cell, cell.get());
        return none();
    }
    if (is_tag(tag, "a")) {
        Ref cell = getattr(self, s_cell);
        // The full attribute dict is kept, because merge_detail_row later reads both the href and
        // the tips from it.
        if (cell.get() != Py_None) append_to(check(PyObject_GetItem(cell.get(), s_links.get())).get(), attributes.get());
        return none();
    }
    if (is_tag(tag, "br")) {
        Ref cell = getattr(self, s_cell);
        // A line break becomes a newline among the text pieces, which is what lets _clean_lines
        // split the cell's text at that point.
        if (cell.get() != Py_None) append_to(check(PyObject_GetItem(cell.get(), s_parts.get())).get(), s_newline.get());
    }
    return none();
}

const FunctionDef handle_starttag_def{
    .name = "handle_starttag", .qualname = "_NicheScanTableParser.handle_starttag", .doc = nullptr,
    .params = {arg("self"), arg("tag", "str"), arg("attrs", "list[tuple[str, str | None]]")},
    .returns = "None", .body = handle_starttag, .line = 43,
};

Ref handle_endtag(Args a) {
    PyObject* self = a[0];
    PyObject* tag = a[1];
    // End tags outside the result table are ignored, so the depth is not lowered by a table that
    // was never counted.
    if (!truthy(getattr(self, s_in_table).get())) return none();
    if (is_tag(tag, "td")) {
        Ref row = getattr(self, s_row);
        if (row.get() != Py_None) {
            Ref cell = getattr(self, s_cell);
            if (cell.get() != Py_None) {
                // self._row.append({"lines": _clean_lines(self._cell["parts"]),
                //                   "links": self._cell["links"]}), each name read afresh;
                // the row's append is looked up before its argument is made
                Ref target = getattr(self, s_row);
                Ref append = PyList_CheckExact(target.get()) ? Ref() : getattr(target, s_append);
                Ref lines = own_clean_lines(check(PyObject_GetItem(cell.get(), s_parts.get())));
                Ref links = check(PyObject_GetItem(getattr(self, s_cell).get(), s_links.get()));
                Ref done = check(PyDict_New());
                check_status(PyDict_SetItem(done.get(), s_lines.get(), lines.get()));
                check_status(PyDict_SetItem(done.get(), s_links.get(), links.get()));
                if (append) call(append, done);
                else check_status(PyList_Append(target.get(), done.get()));
                // Closes the cell: until the next td, handle_data finds None and drops the text
                // between cells.
                setattr(self, s_cell, Py_None);
                return none();
            }
        }
    }
    if (is_tag(tag, "tr")) {
        Ref row = getattr(self, s_row);
        if (row.get() != Py_None) {
            // A row in which no cell was finished is dropped, so markets_of is not given empty
            // rows by this parser.
            if (truthy(row.get())) append_to(getattr(self, s_rows).get(), row.get());
            setattr(self, s_row, Py_None);
            return none();
        }
    }
    if (is_tag(tag, "table")) {
        Ref depth = getattr(self, s_table_depth);
        Ref one = check(PyLong_FromLong(1));
        // With one table nested in the result table the depth is 2: the inner end tag lowers it to
        // 1 and reading goes on, the outer one lowers it to 0 and clears _in_table.
        Ref lowered = check(PyNumber_InPlaceSubtract(depth.get(), one.get()));
        setattr(self, s_table_depth, lowered.get());
        Ref zero = check(PyLong_FromLong(0));
        if (check_status(PyObject_RichCompareBool(lowered.get(), zero.get(), Py_LE))) setattr(self, s_in_table, Py_False);
    }
    return none();
}

const FunctionDef handle_endtag_def{
    .name = "handle_endtag", .qualname = "_NicheScanTableParser.handle_endtag", .doc = nullptr,
    .params = {arg("self"), arg("tag", "str")}, .returns = "None", .body = handle_endtag, .line = 68,
};

Ref handle_data(Args a) {
    Ref cell = getattr(a[0], s_cell);
    // An open cell is the one condition for keeping text. _cell is set inside the result table, so
    // no separate test of _in_table is made. Pieces are kept raw, since a line may arrive in
    // several of them.
    if (cell.get() != Py_None) append_to(check(PyObject_GetItem(cell.get(), s_parts.get())).get(), a[1]);
    return none();
}

const FunctionDef handle_data_def{
    .name = "handle_data", .qualname = "_NicheScanTableParser.handle_data", .doc = nullptr,
    .params = {arg("self"), arg("data", "str")}, .returns = "None", .body = handle_data, .line = 88,
};
// ---- parse_niche_scan_html -------------------------------------------------------

Ref markets_of(PyObject* rows) {
    Ref markets = check(PyList_New(0));
    Ref current = none();
    // A market takes up two rows: a wide main row, then a narrow detail row. For rows of 16, 1, 1
    // and 16 cells the result is two markets; the first takes its details from the second row, the
    // third row is passed over, and the last market has no details.
    for (Ref row : Iterate(rows)) {
        const Py_ssize_t size = PyObject_Size(row.get());
        if (size < 0) throw Raised{};
        // Fifteen cells or more make a main row; parse_main_row reads its cells by fixed position.
        if (size > 14) {
            current = own_parse_main_row(row);
            check_status(PyList_Append(markets.get(), current.get()));
        } else if (current.get() != Py_None && truthy(row.get())) {
            // Changes the dict that is already in markets, so nothing has to be stored again. Just
            // the first cell of the detail row is read.
            own_merge_detail_row(current, item_at(row.get(), 0));
            // Clearing current makes sure one market takes at most one detail row.
            current = none();
        }
    }
    return markets;
}

Ref parse_niche_scan_html(Args a) {
    PyObject* html = a[0];
    // The native reader may stand in while the parser class, its methods and the cleaning
    // functions are the ones body() recorded. Once one of them has been rebound, the page goes
    // through the parser class, so the replacement takes effect.
    if (tokenizer_kept.intact()) {
        // A second, separate condition. If just a row helper was rebound, the reader still splits
        // the page into rows, and markets_of then builds the records through the rebound helper.
        const bool native_records = records_kept.intact();
        Ref result = page_scan::read_rows(html, g_unescape.borrowed(), native_records);
        // An empty result means the reader declined the page, and control falls through to the
        // parser class. An empty list is still a result and is returned as such.
        if (result) return native_records ? result : markets_of(result.get());
    }
    // The class is taken from the module's global name, so a replacement bound there is the one
    // used.
    Ref parser = g_parser_class();
    call_method(parser, s_feed, html);
    return markets_of(getattr(parser, s_rows).get());
}

const FunctionDef parse_niche_scan_html_def{
    .name = "parse_niche_scan_html", .qualname = "parse_niche_scan_html", .doc = nullptr,
    .params = {arg("html", "str")}, .returns = "list[dict[str, Any]]", .body = parse_niche_scan_html,
    .line = 16,
};

// ---- _clean_lines ------------------------------------------------------------

Ref clean_lines(Args a) {
    // Joined without a separator before any splitting, so text that came in pieces is whole again:
    // "12" and ".5%" become "12.5%". The line breaks are the newlines in the text itself,
    // including those added for br tags.
    Ref text = check(PyUnicode_Join(s_empty.get(), a[0]));
    Ref unescaped = g_unescape(text);
    if (PyUnicode_Check(unescaped.get())) return lines::clean_list(unescaped.get());
    // whatever a rebound unescape returned: its splitlines(), each line cleaned as re.sub would take it
    Ref out = check(PyList_New(0));
    for (Ref line : Iterate(call_method(unescaped, s_splitlines))) {
        if (!PyUnicode_Check(line.get())) lines::not_a_str_subject(line.get());
        Ref cleaned = lines::clean_list(line.get());
        for (Ref piece : Iterate(cleaned)) check_status(PyList_Append(out.get(), piece.get()));
    }
    return out;
}

const FunctionDef clean_lines_def{
    .name = "_clean_lines", .qualname = "_clean_lines", .doc = nullptr,
    .params = {arg("parts", "list[str]")}, .returns = "list[str]", .body = clean_lines, .line = 120,
};

// ---- market rows --------------------------------------------------------------------

Ref parse_main_row(Args a) {
    PyObject* cells = a[0];
    // An index past the end raises IndexError. markets_of passes only rows of at least 15 cells,
    // but a direct call has no such check in front of it.
    auto cell = [&](int i) { return check(PySequence_GetItem(cells, i)); };
    Ref row = check(PyDict_New());
    // The table decides which keys a record has, their order, and the cell and helper behind each.
    // To add a field, add a table entry; a new way of reading needs a case here as well.
    for (const records::MainField& f : records::kMainFields) {
        Ref value;
        // The helpers are called through their globals, so a rebound one is used on this route.
        // That is also why the native record builder is allowed only while all of them are
        // unchanged.
        switch (f.read) {
            case records::Read::number_first: value = own_number(own_first(cell(f.cell))); break;
            case records::Read::number_nth:
                value = own_number(own_nth(cell(f.cell), check(PyLong_FromLong(f.index))));
                break;
            case records::Read::text_nth: value = own_nth(cell(f.cell), check(PyLong_FromLong(f.index))); break;
            case records::Read::title: value = own_market_title(cell(f.cell)); break;
            case records::Read::cn: value = own_market_cn(cell(f.cell)); break;
            case records::Read::joined: value = own_join_lines(cell(f.cell)); break;
            case records::Read::number_last: value = own_number(own_last_number_line(cell(f.cell))); break;
            case records::Read::percent:
                value = own_percent_after_label(cell(f.cell), Ref::borrow(lines::interned(f.label)));
                break;
        }
        records::put(row.get(), f.key, value);
    }
    // row.update(...): whatever the helpers return is merged as dict.update merges it
    call_method(row, s_update, own_sample_counts(cell(records::kSampleCell)));
    // Merged last, so a key it shares with the fields above takes its value from here.
    call_method(row, s_update, own_seller_type_ratios(cell(records::kSellerTypeCell)));
    return row;
}

const FunctionDef parse_main_row_def{
    .name = "_parse_main_row", .qualname = "_parse_main_row", .doc = nullptr,
    .params = {arg("cells", "list[dict[str, Any]]")}, .returns = "dict[str, Any]", .body = parse_main_row,
    .line = 130,
};

// The query of an href that urlparse refuses (an unclosed "[" in the host,
// say): the text after the first "?" and before any "#", with the tabs and
// line breaks urlparse drops removed. A bad link never fails the whole page.
// "".join(c for c in href if c not in "\t\r\n"): an exact str read directly,
// anything else walked and tested item by item as the generator does.
Ref loose_query(PyObject* href) {
    std::u32string text;
    if (PyUnicode_CheckExact(href)) {
        // Copies the text without tabs and line breaks first, so the cuts below work on the
        // cleaned text.
        for (char32_t c : lines::u32(href))
            if (c != U'\t' && c != U'\r' && c != U'\n') text.push_back(c);
    } else {
        static const Name s_dropped("\t\r\n");
        List kept;
        for (Ref c : Iterate(href))
            if (!contains(s_dropped.get(), c.get())) kept.append(c);
        text = lines::u32(check(PyUnicode_Join(s_empty.get(), kept.get())).get());
    }
    lines::View url(text);
    // The fragment goes before the "?" is looked for, so a "?" inside it is not taken for the
    // query: "p#x?a=1" gives "". Only the first "?" splits, so "p?a=1?b#c" gives "a=1?b".
    url = url.substr(0, url.find(U'#'));
    const size_t q = url.find(U'?');
    return lines::py(q == lines::View::npos ? lines::View() : url.substr(q + 1));
}

Ref lines::node_id_path_of(PyObject* href) {
    Ref query;
    try {
        query = getattr(g_urlparse(Ref::borrow(href)), s_query);
    } catch (const Raised&) {
        Caught error;
        // A ValueError means urlparse refused the link, and the looser reading takes over. Any
        // other exception is raised again.
        if (!error.matches(PyExc_ValueError)) error.reraise();
        query = loose_query(href);
    }
    // parse_qs maps each name to a list of decoded values and drops blank ones, so a missing
    // parameter and an empty one both end as "". If the parameter is repeated, the first value is
    // used.
    query = g_parse_qs(query);
    Ref values = get(query.get(), s_node_id_path);
    return truthy(values.get()) ? item_at(values.get(), 0) : Ref::borrow(s_empty.get());
}

Ref merge_detail_row(Args a) {
    PyObject* row = a[0];
    PyObject* cell = a[1];
    // href = link.get("href", ""): a value that is present is used as it is
    auto href_of = [](PyObject* link) { return get(link, s_href, s_empty.get()); };
    Ref last;
    std::u32string scratch;
    // A cell without "links" is read as having none, through the empty list given as default.
    for (Ref link : Iterate(get(cell, s_links, List().get()))) {
        Ref href = href_of(link.get());
        // marker in link.get("href", "") and marker in link.get("href", ""): the
        // href is read again for the second test, and a str subclass answers
        // through its own __contains__
        const bool qualifies = PyUnicode_CheckExact(href.get()) && PyDict_CheckExact(link.get())
                                   ? lines::qualifies(text_of(href.get(), scratch))
                                   : contains(href.get(), s_marker_market.get()) &&
                                         contains(href_of(link.get()).get(), s_marker_node.get());
        // There is no break, so when several links qualify the last one in the cell is used.
        if (qualifies) last = link;
    }
    // Without a qualifying link neither the node path nor marketPath is written, and row keeps
    // whatever it already had under those keys.
    if (last) {
        Ref node = lines::node_id_path_of(href_of(last.get()).get());
        check_status(PyObject_SetItem(row, s_node_id_path.get(), node.get()));
        Ref tips = get(last.get(), s_data_tips);
        if (!truthy(tips.get())) tips = Ref::borrow(s_empty.get());
        if (PyUnicode_CheckExact(tips.get())) {
            std::u32string path;
            // The marketPath key is written when market_path reports success; otherwise it is left
            // out, not set to an empty value.
            if (lines::market_path(text_of(tips.get(), scratch), path))
                check_status(PyObject_SetItem(row, literal("marketPath"), lines::py(path).get()));
        } else if (contains(tips.get(), s_marker_tips.get())) {
            // tips.split(marker, 1)[1].strip().replace(" › ", ":")
            static const Name s_split("split");
            Ref parts = call_method(tips, s_split, s_marker_tips, check(PyLong_FromLong(1)));
            Ref path = call_method(item_at(parts.get(), 1), s_strip);
            Ref replaced = call_method(path, s_replace, s_spaced_arrow, s_colon);
            check_status(PyObject_SetItem(row, literal("marketPath"), replaced.get()));
        }
    }
    Ref lines = get(cell, s_lines, List().get());
    // Each entry of this table is written whether or not its label is found: a missing label gives
    // "" for path and text fields, and for number fields whatever _number makes of "". This
    // differs from the search and purchase values below, whose keys may be absent.
    for (const records::DetailField& f : records::kDetailFields) {
        Ref label = Ref::borrow(lines::interned(f.label));
        Ref value;
        switch (f.read) {
            case records::DetailRead::path: value = own_path_after(lines, label); break;
            case records::DetailRead::number: value = own_number(own_value_after(lines, label)); break;
            case records::DetailRead::text: value = own_value_after(lines, label); break;
        }
        check_status(PyObject_SetItem(row, literal(f.key), value.get()));
    }
    // One label stands before two figures, so up to two values are asked for and told apart by
    // position alone.
    Ref values = own_values_after.call_kw(kw_count, lines, Ref::borrow(lines::interned(records::kSearchPurchaseLabel)),
                                          check(PyLong_FromLong(2)));
    if (truthy(values.get()))
        check_status(PyObject_SetItem(row, literal(records::kSearchPurchaseKeys[0]), item_at(values.get(), 0).get()));
    const Py_ssize_t n = PyObject_Size(values.get());
    if (n < 0) throw Raised{};
    // The second key needs a second value. With a single value found only the first key is
    // written, and with none neither is.
    if (n > 1)
        check_status(PyObject_SetItem(row, literal(records::kSearchPurchaseKeys[1]), item_at(values.get(), 1).get()));
    return none();
}

const FunctionDef merge_detail_row_def{
    .name = "_merge_detail_row", .qualname = "_merge_detail_row", .doc = nullptr,
    .params = {arg("row", "dict[str, Any]"), arg("cell", "dict[str, Any]")}, .returns = "None",
    .body = merge_detail_row, .line = 165,
};

// ---- cell helpers -------------------------------------------------------------------

Ref first(Args a) { return own_nth(a[0], check(PyLong_FromLong(0))); }

const FunctionDef first_def{
    .name = "_first", .qualname = "_first", .doc = nullptr,
    .params = {arg("cell", "dict[str, Any]")}, .returns = "str", .body = first, .line = 200,
};

// lines[index] if index < len(lines) else "", with the index as the Python int it is
Ref nth(Args a) {
    Ref lines = cell_lines(a[0]);
    const Py_ssize_t n = PyObject_Size(lines.get());
    if (n < 0) throw Raised{};
    // The length is made a Python int so that the index can be compared as Python would. With 3
    // lines, index 2 gives the last line and index 3 gives "". A negative index passes the test
    // and counts from the end.
    Ref size = check(PyLong_FromSsize_t(n));
    if (check_status(PyObject_RichCompareBool(a[1], size.get(), Py_LT))) return check(PyObject_GetItem(lines.get(), a[1]));
    return Ref::borrow(s_empty.get());
}

const FunctionDef nth_def{
    .name = "_nth", .qualname = "_nth", .doc = nullptr,
    .params = {arg("cell", "dict[str, Any]"), arg("index", "int", Check::exact)}, .returns = "str", .body = nth,
    .line = 204,
};

Ref market_title(Args a) {
    for (Ref line : Iterate(cell_lines(a[0]))) {
        // The title is the first line that neither starts with the ordinal marker nor is wrapped
        // in the opening and closing marks. The wrapped lines are the ones market_cn looks for.
        if (starts_with(line.get(), s_ordinal.get())) continue;
        if (starts_with(line.get(), s_open.get()) && ends_with(line.get(), s_close.get())) continue;
        return line;
    }
    return Ref::borrow(s_empty.get());
}

const FunctionDef market_title_def{
    .name = "_market_title", .qualname = "_market_title", .doc = nullptr,
    .params = {arg("cell", "dict[str, Any]")}, .returns = "str", .body = market_title, .line = 211,
};

Ref market_cn(Args a) {
    Ref found = Ref::borrow(s_empty.get());
    // Searches from the end, so the last wrapped line wins. Returning true from the lambda stops
    // the walk; if no line is wrapped, the result stays "".
    for_each_reversed(cell_lines(a[0]).get(), [&](PyObject* line) {
        if (!starts_with(line, s_open.get()) || !ends_with(line, s_close.get())) return false;
        if (PyUnicode_CheckExact(line))  // line[1:-1], a subclass sliced through its own __getitem__
            found = substr(line, 1, std::max<Py_ssize_t>(1, PyUnicode_GET_LENGTH(line) - 1));
        else
            found = slice(line, 1, -1);
        return true;
    });
    return found;
}

const FunctionDef market_cn_def{
    .name = "_market_cn", .qualname = "_market_cn", .doc = nullptr,
    .params = {arg("cell", "dict[str, Any]")}, .returns = "str", .body = market_cn, .line = 221,
};

Ref join_lines(Args a) {
    Ref lines = cell_lines(a[0]);
    // Each line must be a str or the join raises TypeError. The newlines stay in the text, so
    // patterns run over it can see where lines end.
    return check(PyUnicode_Join(s_newline.get(), lines.get()));
}

const FunctionDef join_lines_def{
    .name = "_join_lines", .qualname = "_join_lines", .doc = nullptr,
    .params = {arg("cell", "dict[str, Any]")}, .returns = "str", .body = join_lines, .line = 229,
};

// {key: _number(_match(text, pattern)), ...} over _join_lines(cell)
template <size_t N>
Ref matched_numbers(PyObject* cell, const records::MatchedField (&fields)[N]) {
    // The cell is joined once and all patterns search the same text. A pattern that finds nothing
    // passes "" to _number, and its key is written all the same, so the result has the same keys
    // for any cell.
    Ref text = own_join_lines(Ref::borrow(cell));
    Ref out = check(PyDict_New());
    for (const records::MatchedField& f : fields) records::put(out.get(), f.key, own_number(own_match(text, str_of(f.pattern))));
    return out;
}

Ref sample_counts(Args a) { return matched_numbers(a[0], records::kSampleCounts); }

const FunctionDef sample_counts_def{
    .name = "_sample_counts", .qualname = "_sample_counts", .doc = nullptr,
    .params = {arg("cell", "dict[str, Any]")}, .returns = "dict[str, Any]", .body = sample_counts, .line = 234,
};

Ref seller_type_ratios(Args a) { return matched_numbers(a[0], records::kSellerTypeRatios); }

const FunctionDef seller_type_ratios_def{
    .name = "_seller_type_ratios", .qualname = "_seller_type_ratios", .doc = nullptr,
    .params = {arg("cell", "dict[str, Any]")}, .returns = "dict[str, Any]", .body = seller_type_ratios,
    .line = 243,
};

Ref percent_after_label(Args a) {
    PyObject* label = a[1];
    Ref lines = cell_lines(a[0]);
    // for index, line in enumerate(lines):
    //     if line.rstrip(":") == label and index + 1 < len(lines): ...
    Py_ssize_t index = 0;
    for (Ref line : Iterate(lines)) {
        const Py_ssize_t i = index++;
        // Colons are stripped from the line but not from the label, so the label has to be given
        // without one: the line "FBA:" equals the label "FBA".
        if (!equal(rstrip_colons(line.get()).get(), label)) continue;
        const Py_ssize_t n = PyObject_Size(lines.get());
        if (n < 0) throw Raised{};
        // The value is expected on the line after the label, so a label on the last line has none
        // and is passed over.
        if (i + 1 >= n) continue;
        Ref value = own_number(item_at(lines.get(), i + 1));
        // The first label that has a line after it decides, even if that line holds no number. A
        // number is made a float, so 35 becomes 35.0, while None stays None.
        return value.get() == Py_None ? value : check(PyNumber_Float(value.get()));
    }
    return none();
}

const FunctionDef percent_after_label_def{
    .name = "_percent_after_label", .qualname = "_percent_after_label", .doc = nullptr,
    .params = {arg("cell", "dict[str, Any]"), arg("label", "str")}, .returns = "float | None",
    .body = percent_after_label, .line = 252,
};

Ref last_number_line(Args a) {
    Ref found = Ref::borrow(s_empty.get());
    for_each_reversed(cell_lines(a[0]).get(), [&](PyObject* line) {
        // Walks from the end and stops at the first line with a digit, so notes without digits
        // after the figure are passed over. No such line leaves "".
        if (!has_digit(line)) return false;
        found = Ref::borrow(line);
        return true;
    });
    return found;
}

const FunctionDef last_number_line_def{
    .name = "_last_number_line", .qualname = "_last_number_line", .doc = nullptr,
    .params = {arg("cell", "dict[str, Any]")}, .returns = "str", .body = last_number_line, .line = 262,
};

// ---- line helpers -------------------------------------------------------------------

Ref path_after(Args a) {
    PyObject* lines = a[0];
    PyObject* label = a[1];
    // The line must equal the label in full, unlike in value_after, where it need only begin with
    // it.
    const Py_ssize_t start = index_where(lines, [&](PyObject* line) { return equal(line, label); });
    if (start < 0) return Ref::borrow(s_empty.get());
    List parts;
    for (Ref item : Iterate(slice(lines, start + 1, PY_SSIZE_T_MAX))) {  // lines[start + 1:]
        // Arrows and the analysis text stand between or beside the path's parts and are left out.
        // They are tested before the colon rule, so they do not end the path.
        if (equal(item.get(), s_arrow.get()) || equal(item.get(), s_analysis.get())) continue;
        // A line with a colon is taken as the next label and ends the path. After the label, the
        // lines "A", an arrow, "B" and "Next: 5" give "A:B".
        if (contains(item.get(), s_colon.get())) break;
        parts.append(item);
    }
    return check(PyUnicode_Join(s_colon.get(), parts.get()));
}

const FunctionDef path_after_def{
    .name = "_path_after", .qualname = "_path_after", .doc = nullptr,
    .params = {arg("lines", "list[str]"), arg("label", "str")}, .returns = "str", .body = path_after, .line = 270,
};

Ref value_after(Args a) {
    PyObject* lines = a[0];
    PyObject* label = a[1];
    Py_ssize_t index = 0;
    for (Ref line : Iterate(lines)) {
        const Py_ssize_t i = index++;
        if (!starts_with(line.get(), label)) continue;
        // Text on the label's own line comes first, and it is returned without asking for a digit.
        // Only when nothing follows the label are the lines below looked at.
        Ref inline_value = inline_after(line.get(), label);
        if (truthy(inline_value.get())) return inline_value;
        for (Ref candidate : Iterate(slice(lines, i + 1, i + 4)))  // lines[i + 1:i + 4]
            if (truthy(candidate.get()) && !contains(candidate.get(), s_colon.get()) && has_digit(candidate.get()))
                return candidate;
    }
    return Ref::borrow(s_empty.get());
}

const FunctionDef value_after_def{
    .name = "_value_after", .qualname = "_value_after", .doc = nullptr,
    .params = {arg("lines", "list[str]"), arg("label", "str")}, .returns = "str", .body = value_after, .line = 285,
};

Ref values_after(Args a) {
    PyObject* lines = a[0];
    PyObject* label = a[1];
    PyObject* count = a[2];
    List values;
    Ref first;
    const Py_ssize_t start = index_where(lines, [&](PyObject* line) {
        if (!starts_with(line, label)) return false;
        // Keeps the matched line itself, so the inline value is read from the line that was tested
        // and the list is not indexed again.
        first = Ref::borrow(line);
        return true;
    });
    if (start < 0) return values.ref();
    Ref inline_value = inline_after(first.get(), label);
    // A value on the label's own line counts as the first one, which leaves one fewer to be found
    // below.
    if (truthy(inline_value.get())) values.append(inline_value);
    for (Ref line : Iterate(slice(lines, start + 1, PY_SSIZE_T_MAX))) {  // lines[start + 1:]
        // The number held is compared before each line is looked at, so lines after the last
        // wanted value are not examined.
        Ref held = check(PyLong_FromSsize_t(values.size()));
        if (check_status(PyObject_RichCompareBool(held.get(), count, Py_GE))) break;  // len(values) >= count
        // ":" in line first, and _is_value asked again for the append, as written
        if (contains(line.get(), s_colon.get()) && !truthy(own_is_value(line).get()) &&
            !truthy(own_is_secondary_value_label(line).get()))
            break;
        // Lines that are not values are passed over unless the colon test above ends the run. With
        // count 2, an inline "10", then a secondary label, then a line that is a value give two
        // values: the secondary label is skipped and does not stop the search.
        if (truthy(own_is_value(line).get())) values.append(line);
    }
    return values.ref();
}

const FunctionDef values_after_def{
    .name = "_values_after", .qualname = "_values_after", .doc = nullptr,
    .params = {arg("lines", "list[str]"), arg("label", "str"), arg("count", "int", Check::exact)},
    .returns = "list[str]", .body = values_after, .line = 300,
};

Ref is_value(Args a) {
    std::u32string scratch;
    // The rule itself is in the lines helpers, which the native route shares, so both routes
    // change together when it is edited there.
    return boolean(lines::is_value(text_of(a[0], scratch)));
}

const FunctionDef is_value_def{
    .name = "_is_value", .qualname = "_is_value", .doc = nullptr,
    .params = {arg("value", "str")}, .returns = "bool", .body = is_value, .line = 320,
};

Ref is_secondary_value_label(Args a) {
    std::u32string scratch;
    return boolean(lines::is_secondary_value_label(text_of(a[0], scratch)));
}

const FunctionDef is_secondary_value_label_def{
    .name = "_is_secondary_value_label", .qualname = "_is_secondary_value_label", .doc = nullptr,
    .params = {arg("value", "str")}, .returns = "bool", .body = is_secondary_value_label, .line = 330,
};

// str(value or "") through the one _number rule
Ref number(Args a) {
    // A falsy value such as None becomes empty text, not the word "None", before the number rule
    // sees it.
    Ref text = truthy(a[0]) ? check(PyObject_Str(a[0])) : Ref::borrow(s_empty.get());
    std::u32string scratch;
    return lines::number_object(text_of(text.get(), scratch));
}

const FunctionDef number_def{
    .name = "_number", .qualname = "_number", .doc = nullptr,
    .params = {arg("value", "Any")}, .returns = "float | int | None", .body = number, .line = 337,
};

Ref match(Args a) {
    // The arguments swap places here: re.search takes the pattern first, while this function takes
    // the text first. The search function is fetched from the module at each call, which is why
    // body() also records re.search.
    Ref found = call(getattr(g_re.get(), s_search), a[1], a[0]);
    if (found.get() == Py_None) return Ref::borrow(s_empty.get());
    // The result is the first group, not the whole match, so each pattern needs at least one
    // group; without one this raises IndexError.
    return call_method(found, s_group, check(PyLong_FromLong(1)));
}

const FunctionDef match_def{
    .name = "_match", .qualname = "_match", .doc = nullptr,
    .params = {arg("text", "str"), arg("pattern", "str")}, .returns = "str", .body = match, .line = 353,
};

// ---- the module body ------------------------------------------------------------------

// What the native page reader relies on, as the parser class finds it.
const Name s_tokenizer_methods[] = {
    Name("__init__"), Name("handle_starttag"), Name("handle_endtag"), Name("handle_data"),
    Name("handle_startendtag"), Name("feed"), Name("goahead"), Name("reset"), Name("updatepos"),
    Name("parse_starttag"), Name("check_for_whole_start_tag"), Name("parse_endtag"), Name("parse_comment"),
    Name("parse_html_declaration"), Name("set_cdata_mode"), Name("clear_cdata_mode"), Name("CDATA_CONTENT_ELEMENTS"),
};

void body(Module& m) {
    m.import("re");
    m.import_from("html", {"unescape"});
    m.import_from("html.parser", {"HTMLParser"});
    m.import_from("typing", {"Any"});
    m.import_from("urllib.parse", {"parse_qs", "urlparse"});
    lines::load_entities();

    m.def(parse_niche_scan_html_def);
    // Takes the base class from the name bound by the import above, so the import has to come
    // first.
    Ref cls = ClassBuilder("_NicheScanTableParser", nullptr, {m.get("HTMLParser").get()})
                  .def(parser_init_def)
                  .def(handle_starttag_def)
                  .def(handle_endtag_def)
                  .def(handle_data_def)
                  .build();
    // Takes one extra reference that is never given back, so the pointer stays valid even after
    // the class's name is removed from the module.
    made_parser_class = Ref(cls).release();
    m.set("_NicheScanTableParser", cls);
    m.def(clean_lines_def);
    // All the helpers must be defined before the keep calls below, which record what their names
    // are bound to at that moment.
    for (const FunctionDef* def : {&parse_main_row_def, &merge_detail_row_def, &first_def, &nth_def, &market_title_def,
                                   &market_cn_def, &join_lines_def, &sample_counts_def, &seller_type_ratios_def,
                                   &percent_after_label_def, &last_number_line_def, &path_after_def, &value_after_def,
                                   &values_after_def, &is_value_def, &is_secondary_value_label_def, &number_def,
                                   &match_def})
        m.def(*def);

    tokenizer_kept.keep(g_parser_class);
    // The native reader cleans cell text itself, without calling _clean_lines, so a replacement of
    // that function has to turn the reader off.
    tokenizer_kept.keep(own_clean_lines.global());
    tokenizer_kept.keep(g_unescape);
    // html.parser holds its own reference to unescape, apart from this module's. Rebinding it
    // there changes what the parser class produces, so it is recorded separately.
    tokenizer_kept.keep_module_attribute(import("html.parser").get(), s_unescape);
    for (const Name& name : s_tokenizer_methods) {
        // A name the base class lacks stops the import with a clear message, since the reader
        // could not then be checked against it. The lookup starts at the derived class, so both
        // its own handlers and the inherited methods are covered.
        if (!class_attribute(cls.get(), name))
            raise_format(PyExc_ImportError, "html.parser.HTMLParser has no '%s'", name.c_str());
        tokenizer_kept.keep_class_attribute(cls.get(), name);
    }

    // Kept apart from tokenizer_kept so that a change to a row helper costs just the native
    // records, not the native page reader.
    for (const Global* global : {&g_re, &g_parse_qs, &g_urlparse}) records_kept.keep(*global);
    // A new row helper belongs in this list as well as in the definitions above. If it is missing
    // here, rebinding it would go unnoticed and the native records would be built without it.
    for (const OwnFunction* own : {&own_parse_main_row, &own_merge_detail_row, &own_first, &own_nth, &own_market_title,
                                   &own_market_cn, &own_join_lines, &own_sample_counts, &own_seller_type_ratios,
                                   &own_percent_after_label, &own_last_number_line, &own_path_after, &own_value_after,
                                   &own_values_after, &own_is_value, &own_is_secondary_value_label, &own_number,
                                   &own_match})
        records_kept.keep(own->global());
    // match reads search from the re module at each call, so a replaced re.search counts as a
    // change although the name "re" is still bound to the same module.
    records_kept.keep_module_attribute(m.get("re").get(), s_search);
}

const ModuleDef module{
    .short_name = "niche_scan",
    .path = "tarnix.seller_sprite.api.niche_scan",
    .doc = nullptr,
    .body = body,
};

}  // namespace

PyMODINIT_FUNC PyInit_niche_scan() { return tnx::init_module(module); }
