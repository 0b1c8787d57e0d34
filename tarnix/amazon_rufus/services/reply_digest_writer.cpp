// Rufus answer report: the full result of a Rufus run rendered as one
// Markdown-like terminal report (sections, answer bodies from structured
// blocks or parsed from the answer text, links, summary).
//
// Every method calls the others through the instance (own.hpp), so overrides
// on a subclass or an instance take effect; while `self.<name>` finds this
// module's own function, the call goes straight to it. When no method is
// overridden and an answer holds only plain values, its section is written
// by the fast route straight from the str storage into the report buffer.
//
// One translation unit, in one-concern headers beside it:
//   reply_digest_writer_names.hpp          interned names, globals, the methods called on self
//   reply_digest_writer_values.hpp         str(value or "").strip() and other small value rules
//   reply_digest_writer_line_rules.hpp     the line patterns matched on the str storage, pipe rows
//   reply_digest_writer_report_buffer.hpp  the report buffer and blank-line collapsing
//   reply_digest_writer_lines.hpp          line sinks and the layouts both routes share
//   reply_digest_writer_fast_lane.hpp      the fast route
//   reply_digest_writer_report.hpp         report assembly methods
//   reply_digest_writer_blocks.hpp         answer body block methods
//   reply_digest_writer_text.hpp           Markdown-like text methods
#include "reply_digest_writer_report.hpp"
#include "reply_digest_writer_blocks.hpp"
#include "reply_digest_writer_text.hpp"

namespace {

// In the order of the class body.
const FunctionDef* const kMethodDefs[] = {
    &format_data_def,
    &extract_questions_def,
    &normalize_question_list_def,
    &question_at_def,
    &format_section_def,
    &format_answer_body_def,
    &build_answer_blocks_def,
    &build_structured_answer_blocks_def,
    &normalize_structured_row_def,
    &normalize_row_cells_def,
    &build_text_fallback_blocks_def,
    &to_structured_blocks_def,
    &normalize_text_lines_def,
    &parse_markdown_heading_def,
    &parse_markdown_list_item_def,
    &parse_markdown_table_def,
    &parse_pipe_row_def,
    &is_markdown_delimiter_row_def,
    &render_blocks_def,
    &format_product_links_def,
    &format_recommended_asins_def,
    &format_link_items_def,
    &collapse_blank_lines_def,
};

void body(Module& m) {
    Ref re = m.import("re");
    re_as_loaded.keep(g_re);
    re_as_loaded.keep_module_attribute(re.get(), s_match);
    m.import_from("typing", {"Any"});
    ClassBuilder cls("ReplyDigestWriter", "将 Rufus 全量结果投影为前端风格的终端报告。");
    for (const FunctionDef* def : kMethodDefs) cls.def(*def);
    m.set("ReplyDigestWriter", cls.build());
}

const ModuleDef module{
    .short_name = "reply_digest_writer",
    .path = "tarnix.amazon_rufus.services.reply_digest_writer",
    .doc = "Amazon Rufus 答案报告格式化服务。",
    .body = body,
};

}  // namespace

PyMODINIT_FUNC PyInit_reply_digest_writer() { return tnx::init_module(module); }
