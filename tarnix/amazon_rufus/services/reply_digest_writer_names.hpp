// reply_digest_writer: the names the module reads and calls. Interned strs
// (`s_`: dict keys, values compared with, texts of the report), keyword
// tuples (`kw_`), module globals (`g_`) and the methods the module calls on
// its instance (`own_`, each defined beside its body). Included once, by
// reply_digest_writer.cpp (the module is one translation unit).
#pragma once

#include <tnx/objects.hpp>
#include <tnx/own.hpp>
#include <tnx/tnx.hpp>

namespace {
using namespace tnx;

constexpr const char* kModule = "tarnix.amazon_rufus.services.reply_digest_writer";

// ---- method names of other objects ----

const Name s_strip("strip");
const Name s_rstrip("rstrip");
const Name s_startswith("startswith");
const Name s_match("match");
const Name s_group("group");

// ---- keys of the full result, answers, links and blocks ----

const Name s_answers("answers");
const Name s_questions("questions");
const Name s_upload_payload("upload_payload");
const Name s_records("records");
const Name s_question("question");
const Name s_text("text");  // also the display block type "text"
const Name s_is_success("isSuccess");
const Name s_blocks("blocks");
const Name s_product_links("productLinks");
const Name s_recommended_asins("recommendedAsins");
const Name s_summary_text("summaryText");
const Name s_asin("asin");
const Name s_title("title");
const Name s_href("href");
const Name s_source("source");
const Name s_description("description");
const Name s_type("type");
const Name s_kind("kind");
const Name s_level("level");
const Name s_items("items");
const Name s_cells("cells");
const Name s_header("header");
const Name s_rows("rows");

// ---- block types and kinds ----

const Name s_heading("heading");
const Name s_paragraph("paragraph");
const Name s_list_item("list_item");
const Name s_table_row("table_row");
const Name s_table("table");
const Name s_list("list");

// ---- patterns of the line rules (matched natively while `re` is as loaded) ----

const Name s_heading_pattern("^(#{1,6})\\s+(.*)$");
const Name s_bullet_pattern("^([-*\u2022])\\s+(.*)$");
const Name s_numbered_pattern("^\\d+[.)]\\s+(.*)$");
const Name s_delimiter_cell_pattern("^:?-{3,}:?$");
const Name s_indent_pattern("^\\s+");
const Name s_fence("```");

// ---- texts of the report ----

const Name s_empty("");
const Name s_newline("\n");
const Name s_section_sep("\n\n");
const Name s_cell_sep(" | ");
const Name s_space(" ");
const Name s_dash("- ");
const Name s_indent("  ");
const Name s_pipe_open("| ");
const Name s_pipe_close(" |");
const Name s_delimiter_cell("---");
const Name s_label_sep(" - ");
const Name s_open_paren("(");
const Name s_close_paren(")");
const Name s_space_open_paren(" (");
const Name s_hashes[] = {Name("#"), Name("##"), Name("###"), Name("####"), Name("#####"), Name("######")};
const Name s_heading_prefix("## 第 ");
const Name s_heading_infix(" 题：");
const Name s_related_title("### 相关产品");
const Name s_answer_title("### 答案");
const Name s_recommended_title("### 推荐 ASIN");
const Name s_summary_title("### 总结");
const Name s_nth("第 ");
const Name s_nth_suffix(" 题");
const Name s_no_answer_suffix(" 题未获取到答案");

const KwNames kw_include_source{"include_source"};

// ---- module globals ----

const Global g_re("re");

// The global `re` and its `match` as the module bound them at import.
Snapshot re_as_loaded;

// The line rules are matched natively only while the global `re` is the
// module imported at load with its original `match`; otherwise they go
// through whatever `re.match` is now, as the Python form does. A missing
// global counts as changed: the interpreter route raises the NameError where
// the Python form would.
bool native_re() { return re_as_loaded.intact(); }

// re.match(pattern, text), through the global as it is now.
Ref re_match(const Name& pattern, PyObject* text) { return call_method(g_re.get(), s_match, pattern, text); }

// ---- the methods called on the instance (self._x(...)) ----

extern const FunctionDef extract_questions_def, normalize_question_list_def, question_at_def, format_section_def,
    format_answer_body_def, build_answer_blocks_def, build_structured_answer_blocks_def,
    normalize_structured_row_def, normalize_row_cells_def, build_text_fallback_blocks_def, to_structured_blocks_def,
    normalize_text_lines_def, parse_markdown_heading_def, parse_markdown_list_item_def, parse_markdown_table_def,
    parse_pipe_row_def, is_markdown_delimiter_row_def, render_blocks_def, format_product_links_def,
    format_recommended_asins_def, format_link_items_def, collapse_blank_lines_def;

const OwnMethod own_extract_questions{extract_questions_def};
const OwnMethod own_normalize_question_list{normalize_question_list_def};
const OwnMethod own_question_at{question_at_def};
const OwnMethod own_format_section{format_section_def};
const OwnMethod own_format_answer_body{format_answer_body_def};
const OwnMethod own_build_answer_blocks{build_answer_blocks_def};
const OwnMethod own_build_structured_answer_blocks{build_structured_answer_blocks_def};
const OwnMethod own_normalize_structured_row{normalize_structured_row_def};
const OwnMethod own_normalize_row_cells{normalize_row_cells_def};
const OwnMethod own_build_text_fallback_blocks{build_text_fallback_blocks_def};
const OwnMethod own_to_structured_blocks{to_structured_blocks_def};
const OwnMethod own_normalize_text_lines{normalize_text_lines_def};
const OwnMethod own_parse_markdown_heading{parse_markdown_heading_def};
const OwnMethod own_parse_markdown_list_item{parse_markdown_list_item_def};
const OwnMethod own_parse_markdown_table{parse_markdown_table_def};
const OwnMethod own_parse_pipe_row{parse_pipe_row_def};
const OwnMethod own_is_markdown_delimiter_row{is_markdown_delimiter_row_def};
const OwnMethod own_render_blocks{render_blocks_def};
const OwnMethod own_format_product_links{format_product_links_def};
const OwnMethod own_format_recommended_asins{format_recommended_asins_def};
const OwnMethod own_format_link_items{format_link_items_def};
const OwnMethod own_collapse_blank_lines{collapse_blank_lines_def};

// Every method a report reaches, for the fast route's test that none is
// overridden.
const OwnMethod* const kReportMethods[] = {
    &own_extract_questions, &own_normalize_question_list, &own_question_at, &own_format_section,
    &own_format_answer_body, &own_build_answer_blocks, &own_build_structured_answer_blocks,
    &own_normalize_structured_row, &own_normalize_row_cells, &own_build_text_fallback_blocks,
    &own_to_structured_blocks, &own_normalize_text_lines, &own_parse_markdown_heading,
    &own_parse_markdown_list_item, &own_parse_markdown_table, &own_parse_pipe_row,
    &own_is_markdown_delimiter_row, &own_render_blocks, &own_format_product_links,
    &own_format_recommended_asins, &own_format_link_items, &own_collapse_blank_lines,
};

}  // namespace
