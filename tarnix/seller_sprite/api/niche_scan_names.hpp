// niche_scan: the names the module reads and calls. Module globals (`g_`),
// the module's own functions called through their globals (`own_`),
// interned strs (`s_`) and keyword tuples (`kw_`). Included once, by
// niche_scan.cpp (the module is one translation unit).
#pragma once

#include <tnx/objects.hpp>
#include <tnx/own.hpp>
#include <tnx/tnx.hpp>

#include <unordered_map>

namespace {
using namespace tnx;

// ---- module globals that are not the module's functions ----

const Global g_re("re");
const Global g_unescape("unescape");
const Global g_parse_qs("parse_qs");
const Global g_urlparse("urlparse");
const Global g_parser_class("_NicheScanTableParser");

// ---- the module's own functions (each defined beside its body in niche_scan.cpp) ----

extern const FunctionDef clean_lines_def, parse_main_row_def, merge_detail_row_def, first_def, nth_def,
    market_title_def, market_cn_def, join_lines_def, sample_counts_def, seller_type_ratios_def,
    percent_after_label_def, last_number_line_def, path_after_def, value_after_def, values_after_def,
    is_value_def, is_secondary_value_label_def, number_def, match_def;

const OwnFunction own_clean_lines{clean_lines_def};
const OwnFunction own_parse_main_row{parse_main_row_def};
const OwnFunction own_merge_detail_row{merge_detail_row_def};
const OwnFunction own_first{first_def};
const OwnFunction own_nth{nth_def};
const OwnFunction own_market_title{market_title_def};
const OwnFunction own_market_cn{market_cn_def};
const OwnFunction own_join_lines{join_lines_def};
const OwnFunction own_sample_counts{sample_counts_def};
const OwnFunction own_seller_type_ratios{seller_type_ratios_def};
const OwnFunction own_percent_after_label{percent_after_label_def};
const OwnFunction own_last_number_line{last_number_line_def};
const OwnFunction own_path_after{path_after_def};
const OwnFunction own_value_after{value_after_def};
const OwnFunction own_values_after{values_after_def};
const OwnFunction own_is_value{is_value_def};
const OwnFunction own_is_secondary_value_label{is_secondary_value_label_def};
const OwnFunction own_number{number_def};
const OwnFunction own_match{match_def};

// What the native page reader stands in for, recorded at import: the
// tokenizer (the parser class, its methods as the class finds them, the
// unescape both it and _clean_lines call), and, for building the records
// natively, every helper global the row functions read.
Snapshot tokenizer_kept;
Snapshot records_kept;

// ---- interned strs and keyword tuples ----

const Name s_rows("rows"), s_in_table("_in_table"), s_table_depth("_table_depth"), s_row("_row"), s_cell("_cell"),
    s_parts("parts"), s_links("links"), s_lines("lines"), s_feed("feed"), s_init("__init__"), s_append("append"),
    s_search("search"), s_group("group"), s_query("query"), s_href("href"), s_data_tips("data-tips"), s_id("id"),
    s_startswith("startswith"), s_endswith("endswith"), s_update("update"), s_rstrip("rstrip"), s_strip("strip"),
    s_index("index"), s_node_id_path("nodeIdPath"), s_empty(""), s_newline("\n"), s_colon(":"),
    s_result_table("table-condition-search"), s_unescape("unescape"), s_splitlines("splitlines"),
    s_replace("replace");
// words the row helpers look for
const Name s_ordinal("第"), s_open("("), s_close(")"), s_arrow("›"), s_analysis("市场分析"),
    s_marker_market("/v2/niche-scan?marketId="), s_marker_node("nodeIdPath="), s_marker_tips("查询该市场:"),
    s_spaced_arrow(" › ");
const KwNames kw_convert_charrefs{"convert_charrefs"};
const KwNames kw_count{"count"};

// The str of a UTF-8 literal, interned once and kept (keyed by the literal's address).
PyObject* literal(const char* utf8) {
    static auto* cache = new std::unordered_map<const char*, PyObject*>;
    auto found = cache->find(utf8);
    if (found != cache->end()) return found->second;
    PyObject* text = str(utf8).release();
    PyUnicode_InternInPlace(&text);
    cache->emplace(utf8, text);
    return text;
}

Ref str_of(const char* utf8) { return Ref::borrow(literal(utf8)); }

}  // namespace
