// Seller Sprite query rows -> a styled XLSX workbook (main sheet and the
// optional "Unique Words" sheet), with the cell value rules and transforms.
#include <tnx/objects.hpp>
#include <tnx/compat.hpp>
#include <tnx/own.hpp>
#include <tnx/scan.hpp>
#include <tnx/text_builder.hpp>
#include <tnx/tnx.hpp>
#include <tnx/traceback.hpp>

#include "xlsx_float_repr.hpp"
#include "xlsx_instant.hpp"
#include "xlsx_save.hpp"
#include "xlsx_workbook_stream.hpp"

#include <datetime.h>

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace {
using namespace tnx;

constexpr const char* kModulePath = "tarnix.seller_sprite.export.xlsx";

// ---- module globals read at call time ------------------------------------------

const Global g_json("json");
// Names resolved when the code that needs them runs, so a value put into the module after import
// takes effect at the next use. Each string has to match the name that body() imports or sets at
// the end of the file.
const Global g_datetime("datetime");
const Global g_timezone("timezone");
const Global g_real("Real");
const Global g_zoneinfo("ZoneInfo");
const Global g_zoneinfo_not_found("ZoneInfoNotFoundError");
const Global g_config_error("SellerSpriteConfigError");
const Global g_export_result("SellerSpriteExportResult");
const Global g_export_column("ExportColumn");
const Global g_columns_for_scenario("columns_for_scenario");
const Global g_currency_label("currency_label");
// The label tables and site tables from here on are filled by body() through m.set; labels_join
// reads its table anew for each value it translates.
const Global g_badge_labels("BADGE_LABELS");
const Global g_traffic_source_labels("TRAFFIC_SOURCE_LABELS");
const Global g_traffic_keyword_type_labels("TRAFFIC_KEYWORD_TYPE_LABELS");
const Global g_conversion_keyword_type_labels("CONVERSION_KEYWORD_TYPE_LABELS");
const Global g_site_time_labels("SITE_TIME_LABELS");
const Global g_site_timezones("SITE_TIMEZONES");
const Global g_amazon_domains("AMAZON_DOMAINS");
const Global g_default_amazon_domain("DEFAULT_AMAZON_DOMAIN");

// numbers.Real as imported, to skip the ABC check for plain int/float/str/None.
PyObject* k_numbers_real = nullptr;

// ---- names ---------------------------------------------------------------------

const Name s_empty("");
// Attribute and key names held as ready-made Python strs, so that a lookup made for each cell
// doesn't build a new str each time. Several serve two purposes: s_value is the cell attribute
// that apply_number_format reads and also the last dict key that list_join tries.
const Name s_keys("keys"), s_source("source"), s_fallback("fallback"),
    s_transform("transform"), s_title("title"), s_value("value"), s_font("font"), s_fill("fill"),
    s_number_format("number_format"), s_data_type("data_type"), s_cell("cell"), s_active("active"),
    s_freeze_panes("freeze_panes"), s_column_dimensions("column_dimensions"), s_width("width"),
    s_create_sheet("create_sheet"), s_save("save"), s_parent("parent"), s_mkdir("mkdir"),
    s_resolve("resolve"), s_name("name"), s_as_uri("as_uri"), s_dumps("dumps"), s_loads("loads"),
    s_json_decode_error("JSONDecodeError"), s_fromtimestamp("fromtimestamp"), s_strftime("strftime"),
    s_utc("utc"), s_items("items"), s_fromutc("fromutc"),
    s_json_encoder("JSONEncoder"), s_c_make_encoder("c_make_encoder"), s_encode_basestring("encode_basestring"),
    s_init("__init__"), s_encode("encode"), s_iterencode("iterencode"), s_default("default"),
    s_item_separator("item_separator"), s_key_separator("key_separator"), s_scan_once("scan_once"),
    s_default_decoder("_default_decoder"), s_decode("decode"), s_raw_decode("raw_decode"), s_dict("__dict__"),
    s_currency_labels("CURRENCY_LABELS");
// Mostly the keys looked up in rows, in nested dicts and in params. They are compared exactly, so
// a row that spells pageSize differently counts as having no page size.
const Name s_keyword("keyword"), s_q("q"), s_asin("asin"), s_label("label"), s_code("code"),
    s_page("page"), s_index("index"), s_page_size("pageSize"), s_position("position"),
    s_bid_min("bidMin"), s_bid_max("bidMax"), s_station("station"), s_market_id("marketId"),
    s_word("word"), s_frequency("frequency"), s_percentage("percentage"), s_word_cn("词语"),
    s_frequency_cn("出现频次"), s_percentage_cn("百分比");
// Mostly texts that end up in the workbook, with the prefixes and separators that concat and join
// put together. s_page_sep holds both the end of the page part and the comma, which is why
// rank_page adds nothing between it and the index.
const Name s_yes("是"), s_no("否"), s_y("Y"), s_dash("-"), s_percent("%"), s_slash("/"), s_amp("&"),
    s_comma(","), s_colon(":"), s_newline("\n"), s_http("http"), s_https("https://"), s_dp("/dp/"),
    s_seller_path("/gp/help/seller/at-a-glance.html?seller="), s_amazons_choice("Amazon's Choice"),
    s_no_rank("前3页无排名"), s_cn_hk("CN(HK)"), s_hk("HK"), s_cn("CN"), s_china_prefix("中"),
    s_page_prefix("第"), s_page_suffix("页"), s_page_sep("页,"), s_date_format("%Y-%m-%d"),
    s_time_format("%m.%d %H:%M"), s_int_format("#,##0"), s_real_format("#,##0.00"),
    s_text_type("s"), s_a2("A2"), s_solid("solid"), s_header_fill("EAF2F8"), s_keyword_lit("keyword"),
    s_asin_lit("ASIN"), s_last_30("Last-30-days"), s_seller_sprite("seller-sprite"),
    s_unique_words("Unique Words"), s_col_a("A"), s_col_b("B"), s_col_c("C");

// Each KwNames names the last arguments of a call_kw, in order; arguments before them go by
// position. With kw_site, (row, column, site) becomes f(row, column, site=site), and with kw_title
// all five values go by keyword. Reordering the names here without reordering the values at the
// calls would swap arguments silently.
const KwNames kw_site{"site"};
const KwNames kw_cell{"row", "column", "value"};
const KwNames kw_mkdir{"parents", "exist_ok"};
const KwNames kw_ensure_ascii{"ensure_ascii"};
const KwNames kw_tz{"tz"};
const KwNames kw_fg_color{"fgColor"};
const KwNames kw_bold{"bold"};
const KwNames kw_result{"path", "filename", "url"};
const KwNames kw_title{"scenario", "site", "period", "params", "rows"};

// ---- small helpers ---------------------------------------------------------------

// The text of a value: a str as it is, anything else by str() (a float's
// str() is its repr).
Ref text_of(PyObject* v) {
    // Only an exact str is passed through. A subclass may define its own __str__, so it goes to
    // PyObject_Str below like any other object.
    if (PyUnicode_CheckExact(v)) return Ref::borrow(v);
    // NaN and the infinities fail the isfinite test and take their spelling from the interpreter.
    // A finite double's repr needs at most 24 characters, as in -1.7976931348623157e+308, so 32
    // are enough.
    if (PyFloat_CheckExact(v) && std::isfinite(PyFloat_AS_DOUBLE(v))) {
        char text[32];
        return check(PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(float_repr(PyFloat_AS_DOUBLE(v), text))));
    }
    return check(PyObject_Str(v));
}

// float(value)
double float_of(PyObject* v) {
    // Anything but an exact float goes through Python's float(), so the text "12.5" gives 12.5,
    // while a text that is no number raises ValueError out of the caller. Callers for which blank
    // is a normal input test is_blank first, since float("") and float(None) raise.
    if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
    Ref f = check(PyNumber_Float(v));
    return PyFloat_AS_DOUBLE(f.get());
}

// format(x, ".2f"). to_chars rounds the exact binary value as the
// interpreter's own formatting does (ties to even), at a fraction of its
// cost; nan and the infinities, which it spells otherwise ("-nan"), are
// left to the interpreter.
Ref fixed2(double x) {
    // Worked values: 12.5 gives "12.50", 0.125 is an exact tie and gives "0.12", and 2.675 gives
    // "2.67" because the stored double lies just below the tie.
    if (std::isfinite(x)) {
        // A sign, 309 digits, the point and two decimals make 313 characters at most, so the
        // buffer has room for every finite double.
        char digits[400];  // the largest double has 309 digits before the point
        const auto r = std::to_chars(digits, digits + sizeof digits, x, std::chars_format::fixed, 2);
        if (r.ec == std::errc()) return check(PyUnicode_FromStringAndSize(digits, r.ptr - digits));
    }
    // The returned text belongs to the caller and comes from PyMem. It is freed before check()
    // looks at the new str, because check() throws on failure and the buffer would then leak.
    char* text = PyOS_double_to_string(x, 'f', 2, 0, nullptr);
    if (!text) throw Raised{};
    PyObject* s = PyUnicode_FromString(text);
    PyMem_Free(text);
    return check(s);
}

Ref empty_text() { return Ref::borrow(s_empty.get()); }
Ref name_ref(const Name& n) { return Ref::borrow(n.get()); }

// PyUnicode_Join takes only str items and raises TypeError for anything else, so callers convert
// their items with str() before they come here.
Ref join(const Name& sep, const Ref& list) { return check(PyUnicode_Join(sep.get(), list.get())); }

// The list of the truthy items of `parts`.
Ref non_empty(const Ref& parts) {
    // A new list is built and `parts` is left alone. Items are only borrowed during the loop,
    // which holds because callers pass lists they have just made and share with nobody.
    Ref out = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(parts.get(), i);
        if (truthy(item)) check_status(PyList_Append(out.get(), item));
    }
    return out;
}

// Tailmatch with direction -1 compares at the start of the string; +1 would compare at the end. It
// returns -1 on error, which check_status turns into a throw, and `s` must already be a str.
bool starts_with(PyObject* s, const Name& prefix) {
    return check_status(static_cast<int>(PyUnicode_Tailmatch(s, prefix.get(), 0, PY_SSIZE_T_MAX, -1))) == 1;
}

// ---- calls between the module's own functions ------------------------------------
//
// Each goes through the module global (tnx::OwnFunction), so a rebinding
// from outside takes effect; while the global is the module's own function
// the call goes straight into its entry.

// Bodies, defined below.
Ref export_rows_to_xlsx(Args);
// The bodies are declared before the definitions below because each FunctionDef stores a pointer
// to its body, while the bodies in turn call one another through the own_ objects made from those
// definitions.
Ref collect_fields(Args);
Ref main_sheet_title(Args);
Ref safe_sheet_title(Args);
Ref period_label(Args);
Ref column_width(Args);
Ref get_value(Args);
Ref column_value(Args);
Ref apply_transform(Args);
Ref cell_value(Args);
Ref percentage(Args);
Ref bid_range(Args);
Ref rank_page(Args);
Ref rank_position(Args);
Ref seller_nation(Args);
Ref departments_join(Args);
Ref json_object_lines(Args);
Ref asin_list(Args);
Ref list_join(Args);
Ref enum_list_join(Args);
Ref timezone_for_site(Args);
Ref date_millis(Args);
Ref keyword_reverse_updated_time(Args);
Ref amazon_domain(Args);
Ref amazon_product_url(Args);
Ref amazon_seller_url(Args);
Ref add_high_frequency_sheet(Args);
Ref is_blank_fn(Args);
Ref is_number_fn(Args);
Ref apply_number_format(Args);

// Parameters shared by many definitions. p_site is keyword-only, so a call that goes through the
// module global has to name it with kw_site, although a body still finds it by position in its
// Args.
const Param p_any_value = arg("value", "Any");
const Param p_row = arg("row", "dict[str, Any]");
const Param p_site = kwarg("site", "str");

// Each helper has a pair: the definition, which body() also registers with m.def, and the
// OwnFunction through which C++ code calls it. The order of .params is the order of a[0], a[1] and
// so on in the body, so a parameter added in the middle shifts the indexes there.
const FunctionDef collect_fields_def{.name = "_collect_fields", .qualname = "_collect_fields", .doc = nullptr,
                                 .params = {arg("rows", "list[dict[str, Any]]")},
                                 .returns = "list[str]", .body = collect_fields, .line = 60};
const OwnFunction own_collect_fields{collect_fields_def};
const FunctionDef main_sheet_title_def{.name = "_main_sheet_title", .qualname = "_main_sheet_title", .doc = nullptr,
                                 .params = {kwarg("scenario", "str"), kwarg("site", "str"), kwarg("period", "str"), kwarg("params", "dict[str, Any]"), kwarg("rows", "list[dict[str, Any]]")},
                                 .returns = "str", .body = main_sheet_title, .line = 70};
const OwnFunction own_main_sheet_title{main_sheet_title_def};
const FunctionDef safe_sheet_title_def{.name = "_safe_sheet_title", .qualname = "_safe_sheet_title", .doc = nullptr,
                                 .params = {arg("value", "str")},
                                 .returns = "str", .body = safe_sheet_title, .line = 100};
const OwnFunction own_safe_sheet_title{safe_sheet_title_def};
const FunctionDef period_label_def{.name = "_period_label", .qualname = "_period_label", .doc = nullptr,
                                 .params = {arg("period", "str")},
                                 .returns = "str", .body = period_label, .line = 110};
const OwnFunction own_period_label{period_label_def};
const FunctionDef column_width_def{.name = "_column_width", .qualname = "_column_width", .doc = nullptr,
                                 .params = {arg("title", "str")},
                                 .returns = "int", .body = column_width, .line = 120};
const OwnFunction own_column_width{column_width_def};
const FunctionDef get_value_def{.name = "_get_value", .qualname = "_get_value", .doc = nullptr,
                                 .params = {p_row, arg("field", "str")},
                                 .returns = "Any", .body = get_value, .line = 190};
const OwnFunction own_get_value{get_value_def};
const FunctionDef column_value_def{.name = "_column_value", .qualname = "_column_value", .doc = nullptr,
                                 .params = {p_row, arg("column", "ExportColumn"), p_site},
                                 .returns = "Any", .body = column_value, .line = 205};
const OwnFunction own_column_value{column_value_def};
const FunctionDef apply_transform_def{.name = "_apply_transform", .qualname = "_apply_transform", .doc = nullptr,
                                 .params = {p_any_value, arg("transform", "str | None"), p_row, p_site},
                                 .returns = "Any", .body = apply_transform, .line = 215};
const OwnFunction own_apply_transform{apply_transform_def};
const FunctionDef cell_value_def{.name = "_cell_value", .qualname = "_cell_value", .doc = nullptr,
                                 .params = {p_any_value},
                                 .returns = "Any", .body = cell_value, .line = 270};
const OwnFunction own_cell_value{cell_value_def};
const FunctionDef percentage_def{.name = "_percentage", .qualname = "_percentage", .doc = nullptr,
                                 .params = {p_any_value},
                                 .returns = "str", .body = percentage, .line = 280};
const OwnFunction own_percentage{percentage_def};
const FunctionDef bid_range_def{.name = "_bid_range", .qualname = "_bid_range", .doc = nullptr,
                                 .params = {p_row, p_site},
                                 .returns = "str", .body = bid_range, .line = 290};
const OwnFunction own_bid_range{bid_range_def};
const FunctionDef rank_page_def{.name = "_rank_page", .qualname = "_rank_page", .doc = nullptr,
                                 .params = {p_any_value},
                                 .returns = "str", .body = rank_page, .line = 300};
const OwnFunction own_rank_page{rank_page_def};
const FunctionDef rank_position_def{.name = "_rank_position", .qualname = "_rank_position", .doc = nullptr,
                                 .params = {p_any_value},
                                 .returns = "Any", .body = rank_position, .line = 315};
const OwnFunction own_rank_position{rank_position_def};
const FunctionDef seller_nation_def{.name = "_seller_nation", .qualname = "_seller_nation", .doc = nullptr,
                                 .params = {p_any_value},
                                 .returns = "str", .body = seller_nation, .line = 325};
const OwnFunction own_seller_nation{seller_nation_def};
const FunctionDef departments_join_def{.name = "_departments_join", .qualname = "_departments_join", .doc = nullptr,
                                 .params = {p_any_value},
                                 .returns = "str", .body = departments_join, .line = 335};
const OwnFunction own_departments_join{departments_join_def};
const FunctionDef json_object_lines_def{.name = "_json_object_lines", .qualname = "_json_object_lines", .doc = nullptr,
                                 .params = {p_any_value},
                                 .returns = "Any", .body = json_object_lines, .line = 345};
const OwnFunction own_json_object_lines{json_object_lines_def};
const FunctionDef asin_list_def{.name = "_asin_list", .qualname = "_asin_list", .doc = nullptr,
                                 .params = {p_any_value},
                                 .returns = "str", .body = asin_list, .line = 365};
const OwnFunction own_asin_list{asin_list_def};
const FunctionDef list_join_def{.name = "_list_join", .qualname = "_list_join", .doc = nullptr,
                                 .params = {p_any_value},
                                 .returns = "str", .body = list_join, .line = 375};
const OwnFunction own_list_join{list_join_def};
const FunctionDef enum_list_join_def{.name = "_enum_list_join", .qualname = "_enum_list_join", .doc = nullptr,
                                 .params = {p_any_value, arg("labels", "dict[str, str]")},
                                 .returns = "str", .body = enum_list_join, .line = 400};
const OwnFunction own_enum_list_join{enum_list_join_def};
const FunctionDef timezone_for_site_def{.name = "_timezone_for_site", .qualname = "_timezone_for_site", .doc = nullptr,
                                 .params = {arg("site", "str")},
                                 .returns = nullptr, .body = timezone_for_site, .line = 450};
const OwnFunction own_timezone_for_site{timezone_for_site_def};
const FunctionDef date_millis_def{.name = "_date_millis", .qualname = "_date_millis", .doc = nullptr,
                                 .params = {p_any_value},
                                 .returns = "str", .body = date_millis, .line = 460};
const OwnFunction own_date_millis{date_millis_def};
const FunctionDef keyword_reverse_updated_time_def{.name = "_keyword_reverse_updated_time", .qualname = "_keyword_reverse_updated_time", .doc = nullptr,
                                 .params = {p_any_value, p_site},
                                 .returns = "str", .body = keyword_reverse_updated_time, .line = 470};
const OwnFunction own_keyword_reverse_updated_time{keyword_reverse_updated_time_def};
const FunctionDef amazon_domain_def{.name = "_amazon_domain", .qualname = "_amazon_domain", .doc = nullptr,
                                 .params = {p_row},
                                 .returns = "str", .body = amazon_domain, .line = 485};
const OwnFunction own_amazon_domain{amazon_domain_def};
const FunctionDef amazon_product_url_def{.name = "_amazon_product_url", .qualname = "_amazon_product_url", .doc = nullptr,
                                 .params = {p_any_value, p_row},
                                 .returns = "str", .body = amazon_product_url, .line = 500};
const OwnFunction own_amazon_product_url{amazon_product_url_def};
const FunctionDef amazon_seller_url_def{.name = "_amazon_seller_url", .qualname = "_amazon_seller_url", .doc = nullptr,
                                 .params = {p_any_value, p_row},
                                 .returns = "str", .body = amazon_seller_url, .line = 515};
const OwnFunction own_amazon_seller_url{amazon_seller_url_def};
const FunctionDef add_high_frequency_sheet_def{.name = "_add_high_frequency_sheet", .qualname = "_add_high_frequency_sheet", .doc = nullptr,
                                 .params = {arg("workbook"), arg("rows", "list[dict[str, Any]]")},
                                 .returns = "None", .body = add_high_frequency_sheet, .line = 530};
const OwnFunction own_add_high_frequency_sheet{add_high_frequency_sheet_def};
const FunctionDef is_blank_fn_def{.name = "_is_blank", .qualname = "_is_blank", .doc = nullptr,
                                 .params = {p_any_value},
                                 .returns = "bool", .body = is_blank_fn, .line = 560};
const OwnFunction own_is_blank{is_blank_fn_def};
const FunctionDef is_number_fn_def{.name = "_is_number", .qualname = "_is_number", .doc = nullptr,
                                 .params = {p_any_value},
                                 .returns = "bool", .body = is_number_fn, .line = 565};
const OwnFunction own_is_number{is_number_fn_def};
const FunctionDef apply_number_format_def{.name = "_apply_number_format", .qualname = "_apply_number_format", .doc = nullptr,
                                 .params = {arg("cell")},
                                 .returns = "None", .body = apply_number_format, .line = 575};
const OwnFunction own_apply_number_format{apply_number_format_def};

// The per-cell helpers, called for every cell of an export: while the
// global still holds the module's own function and the arguments pass its
// type tests as they are, the body runs directly (own.hpp's stand-in rule:
// same result, same traceback entry), without binding the arguments anew
// for every cell, which cost more than a third of a plain export.
struct PerCell {
    // A reference, not a copy: the OwnFunction objects are namespace-level constants and outlive
    // every PerCell.
    const OwnFunction& own;
    Body body;

    // To be asked before each run(), not once for an export: converting a value can execute Python
    // code, and that code may rebind the global between two cells.
    bool current() const { return own.is_own(); }
    template <size_t N>
    Ref run(const std::array<PyObject*, N>& args) const {
        // The arguments are passed as borrowed pointers and run() tests none of them. The caller
        // has to hold them alive for the whole call and to have made the type tests that the body
        // relies on.
        return own.traced([&] { return body(Args{args.data(), static_cast<Py_ssize_t>(N)}); });
    }
};

// The first four are run through the *_of functions below. For the last two, is_blank and
// is_number ask only current() and then do the test in place, which spares making a Python bool
// and reading it back.
PerCell per_cell_get_value{own_get_value, get_value};
PerCell per_cell_column_value{own_column_value, column_value};
PerCell per_cell_apply_transform{own_apply_transform, apply_transform};
PerCell per_cell_cell_value{own_cell_value, cell_value};
PerCell per_cell_is_blank{own_is_blank, is_blank_fn};
PerCell per_cell_is_number{own_is_number, is_number_fn};

// _helper(*args) from a rule body, for arguments that pass the helper's type
// tests as they are: its body directly while the global still holds the
// module's own function (same result and traceback entry; a "str" result
// checked as the call checks it), else the call through the global.
template <size_t N>
Ref run_own(const OwnFunction& own, const FunctionDef& def, const std::array<PyObject*, N>& args) {
    // Assumes the caller has already established that the global is the module's own function and
    // that the arguments fit, as own_call does through accepts(). The result check sits inside
    // traced(), so its TypeError gets the helper's traceback entry too.
    return own.traced([&] {
        Ref result = def.body(Args{args.data(), static_cast<Py_ssize_t>(N)});
        // `returns` may be null, as for _timezone_for_site, so it is tested before it is read. The
        // check matters where a body hands back the result of str() unchanged: _seller_nation
        // given an object whose __str__ returns a str subclass raises here.
        if (def.returns && std::string_view(def.returns) == "str" && result.get() != Py_None &&
            !PyUnicode_CheckExact(result.get()))
            raise_format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(result.get())->tp_name);
        return result;
    });
}

// For helpers whose parameters are all positional, because the fallback own(args...) names none of
// them. _bid_range and _keyword_reverse_updated_time take site by keyword and are therefore
// dispatched by hand in apply_transform.
template <class... A>
Ref own_call(const OwnFunction& own, const FunctionDef& def, A*... args) {
    if (own.accepts(args...)) return run_own<sizeof...(A)>(own, def, {args...});
    return own(args...);
}

// _get_value(row, field)
Ref get_value_of(PyObject* row, PyObject* field) {
    // Exact types only: a dict subclass may override the lookups, so it takes the ordinary call.
    // The same call reports a wrong argument type, and a rebound _get_value is reached through it
    // as well.
    if (per_cell_get_value.current() && PyDict_CheckExact(row) && PyUnicode_CheckExact(field))
        return per_cell_get_value.run<2>({row, field});
    return own_get_value(row, field);
}

// _column_value(row, column, site=site)
Ref column_value_of(PyObject* row, PyObject* column, PyObject* site) {
    // `column` is not tested here. The body only reads attributes from it, so an object without
    // them fails with AttributeError at the first read.
    if (per_cell_column_value.current() && PyDict_CheckExact(row) && PyUnicode_CheckExact(site))
        return per_cell_column_value.run<3>({row, column, site});
    return own_column_value.call_kw(kw_site, row, column, site);
}

// _apply_transform(value, transform, row, site=site)
Ref apply_transform_of(PyObject* value, PyObject* transform, PyObject* row, PyObject* site) {
    // These tests are what let the body call PyUnicode_GET_LENGTH on the transform without
    // checking it: past this point it is None or a real str.
    if (per_cell_apply_transform.current() && (transform == Py_None || PyUnicode_CheckExact(transform)) &&
        PyDict_CheckExact(row) && PyUnicode_CheckExact(site))
        return per_cell_apply_transform.run<4>({value, transform, row, site});
    return own_apply_transform.call_kw(kw_site, value, transform, row, site);
}

// _cell_value(value)
Ref cell_value_of(PyObject* value) {
    if (per_cell_cell_value.current()) return per_cell_cell_value.run<1>({value});
    return own_cell_value(value);
}

// The export's own helpers, for which the native route stands in: all
// still bound to this module's functions.
bool helpers_are_own() {
    // One rebound helper is enough to answer false. A helper added to this module belongs in this
    // list as well, or a replacement for it would go unnoticed here.
    for (const OwnFunction* own : {&own_collect_fields, &own_main_sheet_title, &own_safe_sheet_title, &own_period_label, &own_column_width, &own_get_value, &own_column_value, &own_apply_transform, &own_cell_value, &own_percentage, &own_bid_range, &own_rank_page, &own_rank_position, &own_seller_nation, &own_departments_join, &own_json_object_lines, &own_asin_list, &own_list_join, &own_enum_list_join, &own_timezone_for_site, &own_date_millis, &own_keyword_reverse_updated_time, &own_amazon_domain, &own_amazon_product_url, &own_amazon_seller_url, &own_add_high_frequency_sheet, &own_is_blank, &own_is_number, &own_apply_number_format})
        if (!own->is_own()) return false;
    return true;
}

// ---- value tests -------------------------------------------------------------------

// `value is None or value == ""`, as the interpreter would return it.
Ref blank_result(PyObject* v) {
    // Only None and the empty str count as blank. 0, False, an empty list and an empty dict do
    // not, so a zero price or count is still treated as a value by everything that asks is_blank.
    if (v == Py_None) return boolean(true);
    if (PyUnicode_CheckExact(v)) return boolean(PyUnicode_GET_LENGTH(v) == 0);
    // None of these types can equal "", so the answer is known without a comparison.
    if (PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v) || PyDict_CheckExact(v) ||
        PyList_CheckExact(v))
        return boolean(false);
    // The comparison's own result is returned as it is, and for unusual types it need not be a
    // bool. is_blank applies truthy to it, as an `if` would.
    return check(PyObject_RichCompare(v, s_empty.get(), Py_EQ));
}

// Asks whether float(v) works, not whether v is of a number type: the text "12" passes and so does
// True, while "abc" and None do not.
bool number_test(PyObject* v) {
    if (PyFloat_CheckExact(v)) return true;
    if (PyLong_CheckExact(v)) {
        // An int such as 10**400 is not reported as "not a number": the OverflowError is thrown
        // on, as float() would raise it. -1.0 is also a valid result, so the error indicator
        // decides whether the conversion failed.
        const double d = PyLong_AsDouble(v);  // float() of an enormous int overflows
        if (d == -1.0 && PyErr_Occurred()) throw Raised{};
        return true;
    }
    PyObject* f = PyNumber_Float(v);
    if (f) {
        Py_DECREF(f);
        return true;
    }
    // Only TypeError and ValueError mean that the value is no number. Any other exception, for
    // instance one raised by a custom __float__, is left set and carried to the caller.
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return false;
    }
    throw Raised{};
}

// _is_blank(value), through the module global.
bool is_blank(PyObject* v) {
    // None and exact strs are answered without a traced call, since nothing can fail for them.
    // Other values may run a custom __eq__, and an error from it needs the traceback entry of
    // _is_blank.
    if (per_cell_is_blank.current()) {
        if (v == Py_None) return true;
        if (PyUnicode_CheckExact(v)) return PyUnicode_GET_LENGTH(v) == 0;
        return own_is_blank.traced([&] { return truthy(blank_result(v).get()); });
    }
    return truthy(own_is_blank(v).get());
}

// _is_number(value), through the module global.
bool is_number(PyObject* v) {
    // The direct route runs the same number_test as the registered function, so both give the same
    // answer and raise the same errors.
    if (per_cell_is_number.current()) return own_is_number.traced([&] { return number_test(v); });
    return truthy(own_is_number(v).get());
}

Ref is_blank_fn(Args a) { return blank_result(a[0]); }
Ref is_number_fn(Args a) { return boolean(number_test(a[0])); }

bool is_real(PyObject* v) {
    PyObject* real = g_real.borrowed();
    // The shortcut holds only while Real is still the class seen at import. Once it is rebound,
    // every value goes to isinstance against the new object. Bools are not settled by the
    // shortcut; number_format_of sorts them out beforehand.
    if (real == k_numbers_real) {
        if (PyLong_CheckExact(v) || PyFloat_CheckExact(v)) return true;
        if (v == Py_None || PyUnicode_CheckExact(v)) return false;
    }
    // isinstance can run an ABC's Python code and raise. Types outside the Real hierarchy end up
    // false: a Decimal, for example, is not registered as Real and so gets no number format.
    return check_status(PyObject_IsInstance(v, real)) == 1;
}

// The number format a written value gets (both routes): none for bools and
// anything that is not a real number, else "#,##0" when float(value) is
// integral and "#,##0.00" otherwise (NaN and infinities included).
enum class NumberFormat { none, integral, real };

// 3.0 gives integral and 3.5 gives real. The isfinite test is needed because floor(inf) == inf
// holds and would make infinity integral.
NumberFormat number_format_of_float(double d) {
    return std::isfinite(d) && std::floor(d) == d ? NumberFormat::integral : NumberFormat::real;
}

NumberFormat number_format_of(PyObject* v) {
    // The bool test comes first because bool is a subclass of int and would pass is_real, giving
    // True the format of a whole number.
    if (PyBool_Check(v) || !is_real(v)) return NumberFormat::none;
    return number_format_of_float(float_of(v));
}

Ref apply_number_format(Args a) {
    PyObject* cell = a[0];
    // The value is read back from the cell, so the format follows what the cell holds after the
    // write. With no format to apply, the cell's number_format is left as it was.
    Ref value = getattr(cell, s_value);
    switch (number_format_of(value.get())) {
        case NumberFormat::none: break;
        case NumberFormat::integral: setattr(cell, s_number_format, s_int_format.get()); break;
        case NumberFormat::real: setattr(cell, s_number_format, s_real_format.get()); break;
    }
    return none();
}

// ---- writing cells through openpyxl; the high-frequency words sheet -------------------------

#include "xlsx_openpyxl_cells.hpp"
#include "xlsx_words_sheet.hpp"

// ---- saving and the native route (one concern per header) ---------------------------------

#include "xlsx_native_route.hpp"

// ---- Part: workbook export ---------------------------------------------------------------

// Steps 5 to 13 through openpyxl: the route for stand-ins and rebound
// helpers.
void export_openpyxl(PyObject* workbook_type, PyObject* font_type, PyObject* fill_type, PyObject* column_letter,
                     const Ref& columns, PyObject* rows, PyObject* output_path, PyObject* scenario,
                     PyObject* site, PyObject* period, PyObject* params, PyObject* high_frequency_rows) {
    Ref workbook = call(workbook_type);
    Ref sheet = getattr(workbook, s_active);
    // The title helper declares params as a dict, so None is replaced by an empty one before the
    // call.
    Ref title_params = truthy(params) ? Ref::borrow(params) : check(PyDict_New());
    Ref title = own_main_sheet_title.call_kw(kw_title, scenario, site, period, title_params, rows);
    setattr(sheet.get(), s_title, title.get());

    // Made once and shared by all header cells: PatternFill("solid", fgColor=...) and
    // Font(bold=True).
    Ref header_fill = call_kw(fill_type, kw_fg_color, s_solid, s_header_fill);
    Ref header_font = call_kw(font_type, kw_bold, Py_True);
    // The bound method is looked up once, because write_cell is called for every cell of the
    // sheet.
    Ref cell_method = getattr(sheet, s_cell);

    // Header row.
    Ref one = index_object(1);
    {
        Ref iter = check(PyObject_GetIter(columns.get()));
        Py_ssize_t i = 0;
        while (PyObject* raw = PyIter_Next(iter.get())) {
            Ref column = Ref::steal(raw);
            Ref column_title = getattr(column, s_title);
            // Row and column numbers start at 1 in openpyxl, hence the increment before use: the
            // first column is written as (1, 1).
            Ref cell = write_cell(cell_method.get(), one.get(), index_object(++i).get(), column_title.get());
            setattr(cell.get(), s_font, header_font.get());
            setattr(cell.get(), s_fill, header_fill.get());
        }
        // PyIter_Next returns null both at the end and on an error, so the error indicator has to
        // be looked at after each such loop. Without this, a failing iterator would pass for a
        // short list of columns.
        if (PyErr_Occurred()) throw Raised{};
    }

    // Data rows; the columns walked anew for each row, as a nested `for` walks them.
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(rows); ++k) {
        // The row gets its own reference, and the list's size is read again on each pass, since
        // code run while converting a value could change the list.
        Ref row = Ref::borrow(PyList_GET_ITEM(rows, k));
        // Row 1 holds the headers, so the first data row, k = 0, is sheet row 2.
        Ref row_index = index_object(k + 2);
        Ref iter = check(PyObject_GetIter(columns.get()));
        Py_ssize_t i = 0;
        while (PyObject* raw = PyIter_Next(iter.get())) {
            Ref column = Ref::steal(raw);
            // Each cell goes through three steps: _column_value picks and transforms the row's
            // value, _cell_value turns what a cell cannot hold (bools, dicts, lists) into text,
            // and the result is written.
            Ref value = column_value_of(row.get(), column.get(), site);
            Ref shown = cell_value_of(value.get());
            Ref cell = write_cell(cell_method.get(), row_index.get(), index_object(++i).get(), shown.get());
            // Has to follow the write, because the helper reads the value from the cell to choose
            // the format.
            own_apply_number_format(cell);
        }
        if (PyErr_Occurred()) throw Raised{};
        // The mask test is true at k = 1023, 2047 and so on, which calls rows_done after each 1024
        // finished rows; shorter exports do not reach it.
        if ((k & 1023) == 1023) rows_done(k + 1, PyList_GET_SIZE(rows));
    }

    // Freezing at A2 keeps everything above that cell, the header row, in view while the rest
    // scrolls.
    setattr(sheet.get(), s_freeze_panes, s_a2.get());

    {
        Ref dimensions = getattr(sheet, s_column_dimensions);
        Ref iter = check(PyObject_GetIter(columns.get()));
        Py_ssize_t i = 0;
        while (PyObject* raw = PyIter_Next(iter.get())) {
            Ref column = Ref::steal(raw);
            Ref column_title = getattr(column, s_title);
            // The width comes from the title alone; the data in the column is not looked at. The
            // letter is the column's 1-based number converted by get_column_letter, so 1 becomes A
            // and 27 becomes AA.
            Ref width = own_column_width(column_title);
            Ref letter = call(column_letter, index_object(++i));
            Ref dimension = check(PyObject_GetItem(dimensions.get(), letter.get()));
            setattr(dimension.get(), s_width, width.get());
        }
        if (PyErr_Occurred()) throw Raised{};
    }

    // None is tested before the list size is read. An empty list is treated like None: no second
    // sheet is made.
    if (high_frequency_rows != Py_None && PyList_GET_SIZE(high_frequency_rows) > 0)
        own_add_high_frequency_sheet(workbook, high_frequency_rows);

    // The save is the last step, so an error raised earlier on this route leaves the output file
    // unwritten, though its directory has been made.
    xlsx_parts::save_atomically(workbook.get(), output_path);
}

// The indexes follow the .params order in export_rows_to_xlsx_def. Python callers pass everything
// by keyword, and the binding has filled in the defaults by now: "US" for site, "30d" for period,
// None for the last two.
Ref export_rows_to_xlsx(Args a) {
    PyObject* rows = a[0];
    PyObject* output_path = a[1];
    PyObject* scenario = a[2];
    PyObject* site = a[3];
    PyObject* period = a[4];
    PyObject* params = a[5];
    PyObject* high_frequency_rows = a[6];

    Ref workbook_type, font_type, fill_type, column_letter;
    try {
        // Imported on each export and not when the module loads, so the module can be imported
        // without openpyxl and only an export asks for it.
        workbook_type = import_name("openpyxl", "Workbook");
        font_type = import_name("openpyxl.styles", "Font");
        fill_type = import_name("openpyxl.styles", "PatternFill");
        column_letter = import_name("openpyxl.utils", "get_column_letter");
    } catch (const Raised&) {
        Caught error;
        // Only a missing module becomes SellerSpriteConfigError. Any other failure during the
        // import is raised again unchanged, so that a broken installation isn't reported as an
        // absent one.
        if (!error.matches(PyExc_ModuleNotFoundError)) error.reraise();
        raise_from(g_config_error(str("缺少 openpyxl 依赖，无法导出 XLSX")), error.value());
    }

    // The call is output_path.parent.mkdir(parents=True, exist_ok=True), made before the route is
    // chosen, so both routes find the directory in place.
    call_method_kw(getattr(output_path, s_parent), s_mkdir, kw_mkdir, Py_True, Py_True);

    Ref columns = g_columns_for_scenario(scenario, site);
    // A scenario without configured columns falls back to the data: each key found in the rows
    // becomes a column, with the same text passed for both of ExportColumn's arguments.
    if (!truthy(columns.get())) {
        Ref fields = own_collect_fields(rows);
        Ref built = check(PyList_New(0));
        Ref iter = check(PyObject_GetIter(fields.get()));
        while (PyObject* raw = PyIter_Next(iter.get())) {
            Ref field = Ref::steal(raw);
            check_status(PyList_Append(built.get(), g_export_column(field, field).get()));
        }
        if (PyErr_Occurred()) throw Raised{};
        columns = built;
    }

    std::string target;
    // The choice is made once for the whole export. native_route also receives `target`, which
    // only export_native is given; the openpyxl route works from output_path itself.
    if (native_route(workbook_type.get(), font_type.get(), fill_type.get(), column_letter.get(), columns.get(),
                     rows, high_frequency_rows, output_path, target)) {
        export_native(target, columns.get(), rows, scenario, site, period, params, high_frequency_rows,
                      workbook_type.get(), font_type.get(), fill_type.get(), column_letter.get());
    } else {
        export_openpyxl(workbook_type.get(), font_type.get(), fill_type.get(), column_letter.get(), columns,
                        rows, output_path, scenario, site, period, params, high_frequency_rows);
    }

    // Resolved first because as_uri() raises ValueError for a relative path. Text, file name and
    // URL are all taken from the resolved path, so the three agree.
    Ref resolved = call_method(output_path, s_resolve);
    Ref path_text = check(PyObject_Str(resolved.get()));
    Ref filename = getattr(resolved, s_name);
    Ref url = call_method(resolved, s_as_uri);
    return call_kw(g_export_result.get(), kw_result, path_text, filename, url);
}

// Gathers the keys in the order of their first appearance: rows with the keys (a, b) and then (b,
// c) give a, b, c. The list keeps the order, and the set keeps the membership test cheap when
// there are many rows.
Ref collect_fields(Args a) {
    PyObject* rows = a[0];
    Ref fields = check(PyList_New(0));
    Ref seen = check(PySet_New(nullptr));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(rows); ++k) {
        Ref row = Ref::borrow(PyList_GET_ITEM(rows, k));
        Ref keys = call_method(row, s_keys);
        Ref iter = check(PyObject_GetIter(keys.get()));
        while (PyObject* raw = PyIter_Next(iter.get())) {
            Ref key = Ref::steal(raw);
            if (check_status(PySet_Contains(seen.get(), key.get()))) continue;
            check_status(PySet_Add(seen.get(), key.get()));
            check_status(PyList_Append(fields.get(), key.get()));
        }
        if (PyErr_Occurred()) throw Raised{};
    }
    return fields;
}

// The first truthy of params.get(k1), params.get(k2), else the literal.
Ref first_param(PyObject* params, const Name& k1, const Name& k2, const Name& literal) {
    // An empty value counts as missing: with keyword "" and q "mug" the result is "mug". Values
    // that are not strs are converted, so a numeric keyword doesn't break the concat that follows.
    Ref v = tnx::get(params, k1.get());
    if (truthy(v.get())) return text_of(v.get());
    v = tnx::get(params, k2.get());
    if (truthy(v.get())) return text_of(v.get());
    return name_ref(literal);
}

// Builds the title by scenario, then cleans it. For keyword-miner with site "us", keyword "mug"
// and 120 rows the text is "US-mug(120)_"; for keyword-reverse with no asin or q and 3 rows it is
// "US-ASIN-Keywords(3)_".
Ref main_sheet_title(Args a) {
    PyObject* scenario = a[0];
    PyObject* site = a[1];
    PyObject* period = a[2];
    PyObject* params = a[3];
    PyObject* rows = a[4];
    Ref title;
    auto is = [&](const char* key) { return PyUnicode_CompareWithASCIIString(scenario, key) == 0; };
    if (is("keyword-miner") || is("keyword-reverse")) {
        const bool miner = is("keyword-miner");
        Ref site_code = upper(site);
        Ref count = check(PyUnicode_FromFormat("%zd", PyList_GET_SIZE(rows)));
        if (miner) {
            Ref keyword = first_param(params, s_keyword, s_q, s_keyword_lit);
            title = concat({site_code.get(), s_dash.get(), keyword.get(), str("(").get(), count.get(),
                            str(")_").get()});
        } else {
            Ref asin = first_param(params, s_asin, s_q, s_asin_lit);
            title = concat({site_code.get(), s_dash.get(), asin.get(), str("-Keywords(").get(), count.get(),
                            str(")_").get()});
        }
    } else if (is("product-research") || is("competitor-lookup") || is("niche-scan")) {
        // These scenarios name the period where the keyword ones name the row count:
        // product-research for "us" and "30d" gives "Product-US-Last-30-days".
        const char* prefix = is("product-research") ? "Product-" : is("competitor-lookup") ? "Competitor-"
                                                                                            : "Niche-scan-";
        Ref site_code = upper(site);
        Ref label = own_period_label(period);
        title = concat({str(prefix).get(), site_code.get(), s_dash.get(), label.get()});
    } else {
        // A scenario without a rule of its own serves as the title unchanged.
        title = Ref::borrow(scenario);
    }
    // All branches pass through here, because keywords come from the caller and may hold
    // characters or lengths that a sheet name does not allow.
    return own_safe_sheet_title(title);
}

Ref safe_sheet_title(Args a) {
    StrView v(a[0]);
    std::vector<Py_UCS4> kept;
    kept.reserve(static_cast<size_t>(v.size()));
    for (Py_ssize_t i = 0; i < v.size(); ++i) {
        const Py_UCS4 c = v[i];
        // The seven characters Excel refuses in a sheet name are dropped, not replaced, so "a/b"
        // becomes "ab".
        if (c == '*' || c == '/' || c == ':' || c == '?' || c == '[' || c == '\\' || c == ']') continue;
        kept.push_back(c);
    }
    // Tested after the filtering, so a title made only of refused characters, such as "[*]", gets
    // the default name just as an empty one does.
    if (kept.empty()) return name_ref(s_seller_sprite);
    // Excel allows 31 characters, and the cut is made at the end. A 40-letter keyword for US keeps
    // its first 28 letters after "US-", and the row count that followed it is gone.
    if (kept.size() > 31) kept.resize(31);
    // The characters were collected four bytes wide so that any text fits;
    // PyUnicode_FromKindAndData chooses the narrowest storage for the result itself.
    return check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(),
                                           static_cast<Py_ssize_t>(kept.size())));
}

Ref period_label(Args a) {
    PyObject* text = a[0];
    // Whole-string comparison, case included; the empty period is in the list too. Anything else
    // only loses its dashes, so "last-90" becomes "last90".
    for (const char* recent : {"30d", "nearly", "latest30", "last30", ""})
        if (PyUnicode_CompareWithASCIIString(text, recent) == 0) return name_ref(s_last_30);
    return check(PyUnicode_Replace(text, s_dash.get(), s_empty.get(), -1));
}

Ref column_width(Args a) {
    PyObject* title = a[0];
    auto any_of = [&](std::initializer_list<const char*> parts) {
        for (const char* part : parts) {
            Ref p = str(part);
            if (check_status(PyUnicode_Contains(title, p.get()))) return true;
        }
        return false;
    };
    long width;
    // The first matching group decides, so the order of the tests matters: "前十ASIN" contains
    // "ASIN" but is caught by the group of width 38 before the one of width 18 is tried.
    if (any_of({"标题", "详细参数", "卖家信息"})) width = 48;
    else if (any_of({"链接", "主图", "前十ASIN"})) width = 38;
    else if (any_of({"类目路径", "尺寸"})) width = 32;
    else if (any_of({"ASIN", "SKU", "品牌"})) width = 18;
    else {
        // Twice the number of characters plus 4, held between 12 and 22: 3 characters give 10 and
        // so 12, 6 give 16, and 9 or more give 22.
        const Py_ssize_t n = PyUnicode_GET_LENGTH(title);
        width = static_cast<long>(std::min<Py_ssize_t>(22, std::max<Py_ssize_t>(12, 2 * n + 4)));
    }
    return check(PyLong_FromLong(width));
}

// ---- Part: cell values and transforms ------------------------------------------------------

bool is_digits(PyObject* s) {
    // The empty string is no number here, and digits of other scripts are accepted along with 0 to
    // 9, as str.isdigit accepts them.
    StrView v(s);
    if (v.size() == 0) return false;
    for (Py_ssize_t i = 0; i < v.size(); ++i)
        if (!Py_UNICODE_ISDIGIT(v[i])) return false;
    return true;
}

#include "xlsx_field_path.hpp"

Ref column_value(Args a) {
    PyObject* row = a[0];
    PyObject* column = a[1];
    PyObject* site = a[2];
    Ref source = getattr(column, s_source);
    // A column without a source stays empty: neither the fallback nor the transform is looked at.
    if (source.get() == Py_None) return empty_text();
    Ref value = get_value_of(row, source.get());
    // The fallback is read only when the source value is None or "", so a 0 from the source is
    // kept. A fallback value replaces the source value even if it is blank itself.
    if (is_blank(value.get())) {
        Ref fallback = getattr(column, s_fallback);
        if (truthy(fallback.get())) value = get_value_of(row, fallback.get());
    }
    // Applied to whichever value was chosen, blank ones included, so each transform has to decide
    // for itself what a blank becomes.
    Ref transform = getattr(column, s_transform);
    return apply_transform_of(value.get(), transform.get(), row, site);
}

// The codes stored in transform_table. A new transform needs an enumerator here, its name in
// kNames and a case in apply_transform; the numeric values exist only within the process, so their
// order is free.
enum class Transform : long {
    empty_if_negative, json_object_lines, product_url, seller_url, badge_flag, amazon_choice_keyword,
    boolean_y, departments_join, percentage, percent_suffix, date_millis, keyword_updated_time,
    rank_position, rank_page, divide10, seller_nation, currency, bid_range, asin_list, list_join,
    badge_labels, traffic_source_labels, traffic_keyword_type_labels, conversion_keyword_type_labels,
};

// Maps a transform's name to its code in a dict, so that each cell costs one hash lookup and not a
// walk over the names. "currency" and "yen" share one code and so behave alike.
PyObject* transform_table() {
    static PyObject* table = nullptr;
    if (table) return table;
    static constexpr std::pair<const char*, Transform> kNames[] = {
        {"emptyIfNegative", Transform::empty_if_negative},
        {"jsonObjectLines", Transform::json_object_lines},
        {"amazonProductUrl", Transform::product_url},
        {"amazonSellerUrl", Transform::seller_url},
        {"badgeFlag", Transform::badge_flag},
        {"amazonChoiceKeyword", Transform::amazon_choice_keyword},
        {"booleanY", Transform::boolean_y},
        {"departmentsJoin", Transform::departments_join},
        {"percentage", Transform::percentage},
        {"percentSuffix", Transform::percent_suffix},
        {"dateMillis", Transform::date_millis},
        {"keywordReverseUpdatedTime", Transform::keyword_updated_time},
        {"rankPosition", Transform::rank_position},
        {"rankPage", Transform::rank_page},
        {"divide10", Transform::divide10},
        {"sellerNation", Transform::seller_nation},
        {"currency", Transform::currency},
        {"yen", Transform::currency},
        {"bidRange", Transform::bid_range},
        {"asinList", Transform::asin_list},
        {"listJoin", Transform::list_join},
        {"badgeLabels", Transform::badge_labels},
        {"trafficSourceLabels", Transform::traffic_source_labels},
        {"trafficKeywordTypeLabels", Transform::traffic_keyword_type_labels},
        {"conversionKeywordTypeLabels", Transform::conversion_keyword_type_labels},
    };
    Ref t = check(PyDict_New());
    for (const auto& [name, kind] : kNames) {
        Ref key = str(name);
        Ref code = check(PyLong_FromLong(static_cast<long>(kind)));
        check_status(PyDict_SetItem(t.get(), key.get(), code.get()));
    }
    // Stored only once complete. If an insertion throws, the pointer stays null and the next call
    // builds the table again from the start.
    table = t.release();  // kept for the life of the process
    return table;
}

#include "xlsx_currency_label.hpp"

Ref labels_join(PyObject* value, const Global& table) {
    // The reference is held until the join is done, since str() of an item could run code that
    // rebinds the table's global.
    Ref labels = table.get();
    return own_call(own_enum_list_join, enum_list_join_def, value, labels.get());
}

Ref apply_transform(Args a) {
    PyObject* value = a[0];
    PyObject* transform = a[1];
    PyObject* row = a[2];
    PyObject* site = a[3];
    // No transform, or an empty name, hands back the value itself, with its type unchanged.
    if (transform == Py_None || PyUnicode_GET_LENGTH(transform) == 0) return Ref::borrow(value);
    // A borrowed reference, or null. Null without an error means an unknown name, which leaves the
    // value as it is; null with an error is thrown on, so a failed lookup isn't taken for an
    // unknown name.
    PyObject* code = PyDict_GetItemWithError(transform_table(), transform);
    if (!code) {
        if (PyErr_Occurred()) throw Raised{};
        return Ref::borrow(value);
    }
    switch (static_cast<Transform>(PyLong_AsLong(code))) {
        case Transform::empty_if_negative:
            // Values that float() cannot read pass through unchanged. Text that it can read is
            // tested like a number: "-3" and -3 both become empty, while 0 and "abc" stay.
            if (!is_number(value)) return Ref::borrow(value);
            return float_of(value) < 0 ? empty_text() : Ref::borrow(value);
        case Transform::json_object_lines: return own_call(own_json_object_lines, json_object_lines_def, value);
        case Transform::product_url: return own_call(own_amazon_product_url, amazon_product_url_def, value, row);
        case Transform::seller_url: return own_call(own_amazon_seller_url, amazon_seller_url_def, value, row);
        // Only blankness counts here, so a badge value of 0 or False still gives "Y". boolean_y
        // below goes by truth instead and gives an empty cell for the same values.
        case Transform::badge_flag: return is_blank(value) ? empty_text() : name_ref(s_y);
        case Transform::amazon_choice_keyword:
            return is_blank(value) ? empty_text() : name_ref(s_amazons_choice);
        case Transform::boolean_y: return truthy(value) ? name_ref(s_y) : empty_text();
        case Transform::departments_join: return own_call(own_departments_join, departments_join_def, value);
        case Transform::percentage: return own_call(own_percentage, percentage_def, value);
        case Transform::percent_suffix:
            // Adds the sign without scaling: 12.5 becomes "12.5%". The percentage transform is the
            // one that multiplies by 100.
            if (is_blank(value)) return empty_text();
            return concat({text_of(value).get(), s_percent.get()});
        case Transform::date_millis: return own_call(own_date_millis, date_millis_def, value);
        case Transform::keyword_updated_time:  // row and site passed their tests here
            // own_call cannot serve here because its fallback passes arguments by position, and
            // site is keyword-only.
            if (own_keyword_reverse_updated_time.is_own())
                return run_own<2>(own_keyword_reverse_updated_time, keyword_reverse_updated_time_def, {value, site});
            return own_keyword_reverse_updated_time.call_kw(kw_site, value, site);
        case Transform::rank_position: return own_call(own_rank_position, rank_position_def, value);
        case Transform::rank_page: return own_call(own_rank_page, rank_page_def, value);
        case Transform::divide10:
            if (is_blank(value)) return empty_text();
            // The result is a float even where it comes out whole: 45 gives 4.5 and 40 gives 4.0,
            // which is then shown with the whole-number format.
            return check(PyFloat_FromDouble(float_of(value) / 10));
        case Transform::seller_nation: return own_call(own_seller_nation, seller_nation_def, value);
        case Transform::currency: {
            // A blank must leave before float_of, which would raise for it. The result is text,
            // the label followed by two decimals, so the cell gets no number format.
            if (is_blank(value)) return empty_text();
            Ref label = (*currency_label_of)(site);
            Ref label_text = text_of(label.get());
            return concat({label_text.get(), fixed2(float_of(value)).get()});
        }
        case Transform::bid_range:
            // Works from the row's bid fields and not from `value`; site is keyword-only, hence
            // the dispatch by hand.
            if (own_bid_range.is_own()) return run_own<2>(own_bid_range, bid_range_def, {row, site});
            return own_bid_range.call_kw(kw_site, row, site);
        case Transform::asin_list: return own_call(own_asin_list, asin_list_def, value);
        case Transform::list_join: return own_call(own_list_join, list_join_def, value);
        case Transform::badge_labels: return labels_join(value, g_badge_labels);
        case Transform::traffic_source_labels: return labels_join(value, g_traffic_source_labels);
        case Transform::traffic_keyword_type_labels: return labels_join(value, g_traffic_keyword_type_labels);
        case Transform::conversion_keyword_type_labels:
            return labels_join(value, g_conversion_keyword_type_labels);
    }
    return Ref::borrow(value);
}

#include "xlsx_json_text.hpp"

Ref cell_value(Args a) {
    PyObject* value = a[0];
    // Gives 是 or 否. Since bools leave here as text, they are not offered to the number-format rule
    // as numbers.
    if (PyBool_Check(value)) return name_ref(value == Py_True ? s_yes : s_no);
    // Subclasses of dict and list are included. This also catches what a transform returned, such
    // as the list that _json_object_lines hands back for a JSON array.
    if (PyDict_Check(value) || PyList_Check(value)) return json_text(value);
    return Ref::borrow(value);
}

Ref percentage(Args a) {
    PyObject* value = a[0];
    if (is_blank(value)) return empty_text();
    // Takes a fraction: 0.1234 becomes "12.34%", and the text "0.5" becomes "50.00%". Text that
    // float() cannot read raises ValueError.
    return concat({fixed2(float_of(value) * 100).get(), s_percent.get()});
}

// Joins two amounts, the label repeated before each: with a label of "$", 0.5 and 1.25 give
// "$0.50-$1.25".
Ref bid_range(Args a) {
    PyObject* row = a[0];
    PyObject* site = a[1];
    Ref bid_min = tnx::get(row, s_bid_min.get());
    Ref bid_max = tnx::get(row, s_bid_max.get());
    // Both ends are needed, so one blank end gives "-" for the whole range. A bid of 0 is not
    // blank and is shown as 0.00.
    if (is_blank(bid_min.get()) || is_blank(bid_max.get())) return name_ref(s_dash);
    Ref currency = (*currency_label_of)(site);
    Ref label = text_of(currency.get());
    Ref low = fixed2(float_of(bid_min.get()));
    Ref high = fixed2(float_of(bid_max.get()));
    return concat({label.get(), low.get(), s_dash.get(), label.get(), high.get()});
}

Ref rank_page(Args a) {
    PyObject* value = a[0];
    if (!PyDict_Check(value)) return empty_text();
    Ref page = tnx::get(value, s_page.get());
    Ref index = tnx::get(value, s_index.get());
    Ref page_size = tnx::get(value, s_page_size.get());
    // Without a page there is nothing to show, even if the index and the page size are there.
    if (is_blank(page.get())) return empty_text();
    Ref page_text = text_of(page.get());
    // The part after the page needs both numbers: page 2 alone gives "第2页", and with index 5 and
    // page size 48 the text is "第2页,5/48".
    if (is_blank(index.get()) || is_blank(page_size.get()))
        return concat({s_page_prefix.get(), page_text.get(), s_page_suffix.get()});
    return concat({s_page_prefix.get(), page_text.get(), s_page_sep.get(), text_of(index.get()).get(),
                   s_slash.get(), text_of(page_size.get()).get()});
}

Ref rank_position(Args a) {
    PyObject* value = a[0];
    // A dict is reduced to its position, and any other value is taken as the position itself. In
    // both cases a blank gives the no-rank text, while 0 is kept because it isn't blank.
    if (PyDict_Check(value)) {
        Ref position = tnx::get(value, s_position.get());
        return is_blank(position.get()) ? name_ref(s_no_rank) : position;
    }
    return is_blank(value) ? name_ref(s_no_rank) : Ref::borrow(value);
}

Ref seller_nation(Args a) {
    PyObject* value = a[0];
    if (is_blank(value)) return empty_text();
    Ref text = check(PyObject_Str(value));
    // Only the exact text "HK" is rewritten; "hk" and every other code are returned as they are.
    if (PyUnicode_Compare(text.get(), s_hk.get()) == 0) return name_ref(s_cn_hk);
    return text;
}

// The str() of each truthy `key` entry of the dict elements of a list.
Ref join_entries(PyObject* value, const Name& key, const Name& sep) {
    // Anything that is not a list gives an empty text, and elements that are not dicts are skipped
    // without an error. Entries of "A", "" and "B" joined with "&" give "A&B".
    if (!PyList_Check(value)) return empty_text();
    Ref parts = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
        // Held by its own reference, with the size read again each time, because str() of an entry
        // may run code that changes the list.
        Ref item = Ref::borrow(PyList_GET_ITEM(value, i));
        if (!PyDict_Check(item.get())) continue;
        Ref entry = tnx::get(item.get(), key.get());
        if (!truthy(entry.get())) continue;
        Ref text = check(PyObject_Str(entry.get()));
        check_status(PyList_Append(parts.get(), text.get()));
    }
    return join(sep, parts);
}

Ref departments_join(Args a) { return join_entries(a[0], s_label, s_amp); }
Ref asin_list(Args a) { return join_entries(a[0], s_asin, s_comma); }

#include "xlsx_json_value.hpp"

// str() of a dict's key or item that runs no code of its own.
bool plain_text(PyObject* v) {
    // Exact types for the str, int and float tests, because a subclass may carry its own __str__;
    // bool cannot be subclassed and None is a single object.
    return PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v) ||
           v == Py_None;
}

Ref json_object_lines(Args a) {
    Ref value = Ref::borrow(a[0]);
    if (is_blank(value.get())) return empty_text();
    if (PyUnicode_Check(value.get())) {
        // Only an exact str is offered to the native parser. An empty Ref means it gave no result,
        // and the text then goes to json.loads, which either parses it or raises the error that is
        // handled below.
        Ref parsed = PyUnicode_CheckExact(value.get()) ? json_value(value.get()) : Ref();
        if (parsed) {
            value = parsed;
        } else {
            Ref json = g_json.get();
            Ref loads = getattr(json, s_loads);
            try {
                value = call(loads, value);
            } catch (const Raised&) {
                Caught error;
                Ref decode_error = getattr(json, s_json_decode_error);
                // Text that is not JSON is no failure: the original value is returned and shown as
                // it stands. Other errors from json.loads propagate. JSONDecodeError is looked up
                // only now, as an except clause looks its class up when it is needed.
                if (!error.matches(decode_error.get())) error.reraise();
                return Ref::borrow(a[0]);
            }
        }
    }
    // Parsed lists, numbers and strings leave here untouched; only a dict is laid out as lines.
    if (!PyDict_Check(value.get())) return value;
    // "\n".join(f"{key}:{item}" for key, item in value.items())
    if (PyDict_CheckExact(value.get())) {
        // Keys and items whose text runs no code cannot change the dict: read in place.
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        // A first pass only tests and makes nothing, so one entry that is not plain sends the
        // whole dict to the general walk with no half-built text left over.
        bool plain = true;
        while (plain && PyDict_Next(value.get(), &pos, &key, &item)) plain = plain_text(key) && plain_text(item);
        if (plain) {
            TextBuilder lines;
            std::vector<Ref> texts;  // alive until the lines are built
            texts.reserve(2 * static_cast<size_t>(PyDict_GET_SIZE(value.get())));
            lines.reserve(4 * texts.capacity());
            pos = 0;
            while (PyDict_Next(value.get(), &pos, &key, &item)) {
                // `texts` is empty only before the first entry, so the newline goes between
                // entries and not before or after them. A dict with a = 1 and b = None becomes the
                // two lines "a:1" and "b:None".
                if (!texts.empty()) lines.add("\n");
                texts.push_back(text_of(key));
                lines.add(texts.back().get()).add(":");
                texts.push_back(text_of(item));
                lines.add(texts.back().get());
            }
            return lines.build();
        }
    }
    // Otherwise walked through the items view, so a value whose text changes
    // the dict fails as in Python.
    List lines;
    for (Ref pair : Iterate(call_method(value.get(), s_items))) {
        // A dict subclass can yield anything from items(), so each element is unpacked as Python
        // unpacks `key, item`: any iterable of two will do, and the errors below carry Python's
        // own wording.
        if (!PyTuple_CheckExact(pair.get())) pair = check(PySequence_Tuple(pair.get()));
        Py_ssize_t n = PyTuple_GET_SIZE(pair.get());
        if (n != 2) {
            if (n > 2) PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
            else PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
            throw Raised{};
        }
        lines.append(concat({text_of(PyTuple_GET_ITEM(pair.get(), 0)).get(), s_colon.get(),
                             text_of(PyTuple_GET_ITEM(pair.get(), 1)).get()}));
    }
    return join(s_newline, lines.ref());
}

Ref list_join(Args a) {
    PyObject* value = a[0];
    // A single value is shown as its str(). Only None and "" become empty, so 0 gives "0".
    if (!PyList_Check(value)) return is_blank(value) ? empty_text() : check(PyObject_Str(value));
    Ref parts = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(value, i));
        Ref part;
        if (PyUnicode_Check(item.get())) {
            part = item;
        } else if (PyDict_Check(item.get())) {
            Ref chosen;
            // The keys are tried in this order, and the first truthy one is used: a dict with an
            // empty label and the name "B" gives "B". If none is truthy, the whole dict is shown
            // as JSON text.
            for (const Name* key : {&s_label, &s_name, &s_code, &s_value}) {
                Ref v = tnx::get(item.get(), key->get());
                if (truthy(v.get())) {
                    chosen = v;
                    break;
                }
            }
            if (!chosen) chosen = json_text(item.get());
            part = check(PyObject_Str(chosen.get()));
        } else if (item.get() == Py_None) {
            // None is dropped here because str() would make it the visible text "None".
            continue;
        } else {
            part = check(PyObject_Str(item.get()));
        }
        check_status(PyList_Append(parts.get(), part.get()));
    }
    // Empty texts are removed before joining, so no doubled slashes appear: "A", a dict named "B",
    // None and "" give "A/B". A 0 in the list survives, as its text "0" is not empty.
    return join(s_slash, non_empty(parts));
}

Ref enum_list_join(Args a) {
    PyObject* value = a[0];
    PyObject* labels = a[1];
    if (is_blank(value)) return empty_text();
    Ref values;
    // A single code is wrapped in a list of one, so that both shapes go through the same loop.
    if (PyList_Check(value)) values = Ref::borrow(value);
    else values = check(Py_BuildValue("[O]", value));
    Ref parts = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(values.get(), i));
        // Codes are looked up by their str(), so the number 1 matches a label stored under "1".
        Ref key = check(PyObject_Str(item.get()));
        PyObject* label = PyDict_GetItemWithError(labels, key.get());
        if (!label && PyErr_Occurred()) throw Raised{};
        // A code without a label is shown as itself: with BADGE_LABELS, "ads" and "xyz" give
        // "SP广告词/xyz". The label is only borrowed from the dict, and the append takes its own
        // reference at once.
        check_status(PyList_Append(parts.get(), label ? label : key.get()));
    }
    return join(s_slash, non_empty(parts));
}

// ---- Part: site time and Amazon links ------------------------------------------------------

#include "xlsx_site_time_links.hpp"

// ---- definitions ---------------------------------------------------------------------------

const FunctionDef export_rows_to_xlsx_def{
    .name = "export_rows_to_xlsx",
    .qualname = "export_rows_to_xlsx",
    .doc = "将接口 rows 导出为 XLSX。",
    .params = {kwarg("rows", "list[dict[str, Any]]"), kwarg("output_path", "Path"), kwarg("scenario", "str"),
               kwopt("site", "str", dflt::text("US")), kwopt("period", "str", dflt::text("30d")),
               kwopt("params", "dict[str, Any] | None", dflt::none),
               kwopt("high_frequency_rows", "list[dict[str, Any]] | None", dflt::none)},
    .returns = "SellerSpriteExportResult",
    .body = export_rows_to_xlsx,
    .line = 20,
};

// PyDict_SetItem takes its own references, so the temporary strs may go at the end of the
// statement. A key listed twice would keep the later label.
Ref labels_table(std::initializer_list<std::pair<const char*, const char*>> entries) {
    Ref table = check(PyDict_New());
    for (const auto& [key, label] : entries) check_status(PyDict_SetItem(table.get(), str(key).get(), str(label).get()));
    return table;
}

// Runs once, when the module is initialised. The imports come first because the setup after them
// reads their names back with m.get. The helpers look their globals up only when called, so
// functions may be registered before the tables they use.
void body(Module& m) {
    m.import("json");
    m.import_from("datetime", {"datetime", "timedelta", "timezone"});
    m.import_from("numbers", {"Real"});
    m.import_from("pathlib", {"Path"});
    m.import_from("typing", {"Any"});
    m.import_from("zoneinfo", {"ZoneInfo", "ZoneInfoNotFoundError"});
    m.import_from("tarnix.seller_sprite.domain.exceptions", {"SellerSpriteConfigError"});
    m.import_from("tarnix.seller_sprite.domain.models", {"SellerSpriteExportResult"});
    m.import_from("tarnix.seller_sprite.export.columns", {"ExportColumn", "columns_for_scenario", "currency_label"});
    // The reference is released into the global and kept for the life of the process. is_real
    // compares against this pointer, so the object must not be freed even if the module's Real is
    // rebound.
    k_numbers_real = m.get("Real").release();
    // The datetime C API has to be loaded before any of its macros is used. The macro reports a
    // failure only by leaving PyDateTimeAPI null with an exception set, hence the test after it.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw Raised{};
    k_zoneinfo_type = m.get("ZoneInfo").release();
    currency_label_of->bind(m.get("currency_label").get());
    time_kept.keep_module_attribute(import("time").get(), s_strftime);
    {
        // The names recorded here are the parts of json that dumps() works through: the encoder
        // class with its methods and separators, and the json.encoder functions behind it.
        json_kept.keep(g_json);
        Ref json = m.get("json");
        json_kept.keep_module_attribute(json.get(), s_dumps);
        json_kept.keep_module_attribute(json.get(), s_json_encoder);
        json_kept.keep_module_attribute(import("json.encoder").get(), s_c_make_encoder);
        json_kept.keep_module_attribute(import("json.encoder").get(), s_encode_basestring);
        Ref encoder = getattr(json, s_json_encoder);
        for (const Name* name : {&s_init, &s_encode, &s_iterencode, &s_default, &s_item_separator, &s_key_separator})
            json_kept.keep_class_attribute(encoder.get(), *name);
        // The same for loads(), which without extra arguments hands the text to the module's
        // _default_decoder.
        json_loads_kept.keep(g_json);
        json_loads_kept.keep_module_attribute(json.get(), s_loads);
        json_loads_kept.keep_module_attribute(json.get(), s_default_decoder);
        json_loads_kept.keep_module_attribute(json.get(), s_json_decode_error);
        Ref decoder = getattr(json, s_default_decoder);
        // decode and raw_decode are found on the decoder's class, so they are recorded there; what
        // the instance itself holds is covered by its __dict__ just below.
        for (const Name* name : {&s_decode, &s_raw_decode})
            json_loads_kept.keep_class_attribute(reinterpret_cast<PyObject*>(Py_TYPE(decoder.get())), *name);
        // This is the decoder's live attribute dict and not a copy, so a later change to an
        // attribute of the instance shows in it. Both references are kept for the life of the
        // process.
        k_decoder_attributes = getattr(decoder, s_dict).release();
        k_scan_once = getattr(decoder, s_scan_once).release();
    }

    // Workbook export.
    m.def(export_rows_to_xlsx_def);
    // Each m.def registers the same definition object that the matching OwnFunction was built
    // from.
    m.def(collect_fields_def);
    m.def(main_sheet_title_def);
    m.def(safe_sheet_title_def);
    m.def(period_label_def);
    m.def(column_width_def);

    // Cell values and transforms.
    m.set("BADGE_LABELS", labels_table({
        {"NATURAL_SEARCHING", "自然搜索词"}, {"naturalSearching", "自然搜索词"},
        {"AMAZON_CHOICE", "AC推荐词"}, {"AMAZON_CHOICH", "AC推荐词"}, {"amazonChoice", "AC推荐词"},
        {"EDITORIAL_RECOMMENDATIONS", "ER推荐词"}, {"editorialRecommendations", "ER推荐词"},
        {"FOUR_STAR", "4星推荐词"}, {"fourStar", "4星推荐词"},
        {"HIGHLY_RATED", "HR推荐词"}, {"highlyRated", "HR推荐词"},
        {"SPONSOR_BRAND", "品牌广告词"}, {"sponsorBrand", "品牌广告词"},
        {"SPONSOR_VIDEO", "视频广告词"}, {"sponsorVideo", "视频广告词"},
        {"ADS", "SP广告词"}, {"ads", "SP广告词"},
    }));
    // Lookups are exact, so each code is listed in both of the spellings it should match; a third
    // spelling would be shown as the raw code.
    m.set("TRAFFIC_SOURCE_LABELS", labels_table({
        {"SEARCH", "自然搜索"}, {"search", "自然搜索"},
        {"OFFICIAL", "亚马逊推荐"}, {"official", "亚马逊推荐"},
        {"AD", "PPC广告"}, {"ad", "PPC广告"},
    }));
    m.set("TRAFFIC_KEYWORD_TYPE_LABELS", labels_table({
        {"PRIMARY", "主要流量词"}, {"primary", "主要流量词"},
        {"PRECISE", "精准流量词"}, {"precise", "精准流量词"},
        {"PRECISE_LONG_TAIL", "转化流失词"}, {"preciseLongTail", "转化流失词"},
    }));
    m.set("CONVERSION_KEYWORD_TYPE_LABELS", labels_table({
        {"EXCELLENT", "转化优质词"}, {"excellent", "转化优质词"},
        {"STABLE", "转化平稳词"}, {"stable", "转化平稳词"},
        {"LOST", "转化流失词"}, {"lost", "转化流失词"},
        {"INVALID", "无效曝光词"}, {"invalid", "无效曝光词"},
    }));
    m.def(get_value_def);
    m.def(column_value_def);
    m.def(apply_transform_def);
    m.def(cell_value_def);
    m.def(percentage_def);
    m.def(bid_range_def);
    m.def(rank_page_def);
    m.def(rank_position_def);
    m.def(seller_nation_def);
    m.def(departments_join_def);
    m.def(json_object_lines_def);
    m.def(asin_list_def);
    m.def(list_join_def);
    m.def(enum_list_join_def);

    // Site time and Amazon links.
    m.set("SITE_TIME_LABELS", labels_table({
        {"US", "美"}, {"JP", "日"}, {"DE", "德"}, {"UK", "英"}, {"FR", "法"},
        {"IT", "意"}, {"ES", "西"}, {"CA", "加"}, {"IN", "印"}, {"MX", "墨"},
    }));
    {
        Ref timedelta = m.get("timedelta");
        Ref timezone = m.get("timezone");
        static const KwNames kw_offset{"hours", "minutes"};
        // fixed(5, 30) gives timezone(timedelta(hours=5, minutes=30)), an offset that does not
        // change with the seasons.
        auto fixed = [&](long hours, long minutes) {
            Ref h = check(PyLong_FromLong(hours)), mm = check(PyLong_FromLong(minutes));
            return call(timezone, call_kw(timedelta, kw_offset, h, mm));
        };
        Ref utc = getattr(timezone, s_utc);
        struct Zone {
            const char* code;
            const char* name;
            long hours, minutes;
            bool utc;
        };
        constexpr Zone zones[] = {
            {"CN", "Asia/Shanghai", 8, 0, false},        {"US", "America/Los_Angeles", -7, 0, false},
            {"JP", "Asia/Tokyo", 9, 0, false},           {"DE", "Europe/Berlin", 1, 0, false},
            {"UK", "Europe/London", 0, 0, true},         {"FR", "Europe/Paris", 1, 0, false},
            {"IT", "Europe/Rome", 1, 0, false},          {"ES", "Europe/Madrid", 1, 0, false},
            {"CA", "America/Los_Angeles", -7, 0, false}, {"IN", "Asia/Kolkata", 5, 30, false},
            {"MX", "America/Mexico_City", -6, 0, false},
        };
        Ref table = check(PyDict_New());
        for (const Zone& z : zones) {
            Ref tz = z.utc ? utc : fixed(z.hours, z.minutes);
            // Each site maps to a pair: the zone's name, by which it can be looked up in the tz
            // database, and a timezone object that needs no database.
            Ref pair = check(PyTuple_Pack(2, str(z.name).get(), tz.get()));
            check_status(PyDict_SetItem(table.get(), str(z.code).get(), pair.get()));
        }
        m.set("SITE_TIMEZONES", table);
    }
    {
        // Storefront hosts for links, tested in order: (row station, row marketId, host).
        struct Storefront {
            const char* station;
            long market_id;
            const char* host;
        };
        constexpr Storefront storefronts[] = {
            {"JAPAN", 6, "www.amazon.co.jp"},       {"GERMANY", 4, "www.amazon.de"},
            {"UNITED_KINGDOM", 3, "www.amazon.co.uk"}, {"CANADA", 7, "www.amazon.ca"},
            {"FRANCE", 5, "www.amazon.fr"},         {"ITALY", 8, "www.amazon.it"},
            {"SPAIN", 9, "www.amazon.es"},          {"INDIA", 10, "www.amazon.in"},
        };
        // A tuple, since the entries are tested in order. Its size comes from the array, so adding
        // a storefront needs no other change here.
        Ref table = check(PyTuple_New(static_cast<Py_ssize_t>(std::size(storefronts))));
        Py_ssize_t i = 0;
        for (const Storefront& s : storefronts) {
            Ref id = check(PyLong_FromLong(s.market_id));
            // PyTuple_SET_ITEM takes over the reference it is given, which is why the new tuple is
            // released into it. Filling in place is allowed because no other code has seen the
            // outer tuple yet; if a step throws, the slots still null are harmless when it is
            // freed.
            PyTuple_SET_ITEM(table.get(), i++, check(PyTuple_Pack(3, str(s.station).get(), id.get(),
                                                                  str(s.host).get())).release());
        }
        m.set("AMAZON_DOMAINS", table);
        m.set("DEFAULT_AMAZON_DOMAIN", str("www.amazon.com"));
    }
    m.def(timezone_for_site_def);
    m.def(date_millis_def);
    m.def(keyword_reverse_updated_time_def);
    m.def(amazon_domain_def);
    m.def(amazon_product_url_def);
    m.def(amazon_seller_url_def);

    // High-frequency words sheet.
    m.def(add_high_frequency_sheet_def);

    // Value tests and number formats.
    m.def(is_blank_fn_def);
    m.def(is_number_fn_def);
    m.def(apply_number_format_def);
}

// Ties the names together: init_module receives this definition, and its .body is the function
// above that fills the module.
const ModuleDef module{
    .short_name = "xlsx",
    .path = kModulePath,
    .doc = "卖家精灵 XLSX 导出。",
    .body = body,
};

}  // namespace

// The interpreter finds this function by its name, which must be PyInit_ followed by the last part
// of the module's path.
PyMODINIT_FUNC PyInit_xlsx() { return tnx::init_module(module); }
