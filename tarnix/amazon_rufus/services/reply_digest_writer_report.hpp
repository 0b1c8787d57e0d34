// reply_digest_writer: report assembly. format_data and the methods that
// extract the questions, build one section per answer and format the link
// items; each definition beside its body. format_data takes the fast route
// for every answer it can (reply_digest_writer_fast_lane.hpp) and the
// methods for the rest.
#pragma once

#include "reply_digest_writer_fast_lane.hpp"

#include <string_view>
#include <vector>

namespace {

// The sections are written to one buffer as "\n\n".join of the non-empty
// ones; a section that is not an exact str makes the join go through the
// interpreter on the section objects, as written.
Ref format_data(Args a) {
    PyObject* self = a[0];
    PyObject* data = a[1];
    Ref answers = get(data, s_answers);
    // A missing, non-list or empty `answers` ends here with an empty report, before a question is
    // looked up or the buffer touched.
    if (!PyList_Check(answers.get()) || !truthy(answers.get())) return empty_str();
    Ref questions = own_extract_questions(self, data);
    struct Section {
        Ref value;  // nullptr: written by the fast lane at [start, end) of the report
        Py_ssize_t start, end;
    };
    // One entry per answer, read only when the join has to go through objects. The offsets count
    // characters and stay valid while the buffer widens, and a later truncate goes back no further
    // than the end of the sections already written.
    std::vector<Section> sections;
    // Holds while every section made by the methods is an exact str. As long as it does, the
    // buffer alone is the complete report and `sections` is not needed.
    bool exact = true;
    ReportBuffer report;
    FastLane lane;
    Py_ssize_t index = 0;
    for (Ref answer : Iterate(answers)) {
        Ref number = integer(++index);
        // `mark` is where the report ended before this answer, ahead of the separator. It is 0
        // while nothing has been written, so the first section that is not empty gets no separator
        // in front.
        const Py_ssize_t mark = report.size();
        if (mark) report.put(s_section_sep);
        const Py_ssize_t start = report.size();
        if (fast_section(self, questions.get(), number.get(), answer.get(), lane, report)) {
            sections.push_back({Ref{}, start, report.size()});
            continue;
        }
        // The fast route may have written part of a section before giving up. Going back to `mark`
        // drops that text together with its separator, and the methods then build the whole
        // section afresh.
        report.truncate(mark);
        Ref question = own_question_at(self, questions, number);
        Ref section = own_format_section(self, number, answer, question);
        if (PyUnicode_CheckExact(section.get())) {
            // An empty section adds neither text nor separator, so its neighbours stay one "\n\n"
            // apart, as in a join of the non-empty sections.
            if (PyUnicode_GET_LENGTH(section.get()) != 0) {
                if (mark) report.put(s_section_sep);
                report.put(section.get());
            }
        } else {
            // From here on the buffer lacks this section, but it still holds the text of the fast
            // ones, which the object join cuts out by their offsets. The loop therefore goes on
            // filling it.
            exact = false;
        }
        sections.push_back({std::move(section), 0, 0});
    }
    Ref joined;
    if (exact) {
        // Collapsing inside the buffer overwrites its text, so this must be the last use of it. An
        // overridden `_collapse_blank_lines` gets the joined text as a str instead.
        if (own_collapse_blank_lines.is_own(self)) return report.collapse();
        joined = report.text(0, report.size());
    } else {
        List kept;
        for (const Section& section : sections) {
            // A null `value` marks a section of the fast route. The truth test below runs on the
            // original object, so a str subclass with its own `__bool__` or `__len__` decides
            // whether it is kept.
            Ref value = section.value ? section.value : report.text(section.start, section.end);
            if (truthy(value.get())) kept.append(value);
        }
        joined = check(PyUnicode_Join(s_section_sep.get(), kept.get()));
    }
    return own_collapse_blank_lines(self, joined);
}

const FunctionDef format_data_def{
    .name = "format_data", .qualname = "ReplyDigestWriter.format_data",
    .doc = "格式化 manager 返回的完整数据。",
    .params = {arg("self"), arg("data", "dict")}, .returns = "str", .body = format_data, .line = 18};

// The top-level `questions` win if at least one usable text is left after normalizing. Otherwise
// the list comes from `upload_payload["records"][0]["questions"]`, and a wrong type or an empty
// list on that path gives an empty list, not an error.
Ref extract_questions(Args a) {
    PyObject* self = a[0];
    PyObject* data = a[1];
    Ref questions = own_normalize_question_list(self, get(data, s_questions));
    if (truthy(questions.get())) return questions;
    Ref upload_payload = get(data, s_upload_payload);
    if (!PyDict_Check(upload_payload.get())) return List().ref();
    Ref records = get(upload_payload, s_records);
    if (!PyList_Check(records.get()) || !truthy(records.get())) return List().ref();
    // PyList_GET_ITEM does not check bounds and relies on the truth test above. A list subclass is
    // read through the sequence protocol, so its own `__getitem__` is respected.
    Ref first_record = PyList_CheckExact(records.get()) ? Ref::borrow(PyList_GET_ITEM(records.get(), 0))
                                                         : check(PySequence_GetItem(records.get(), 0));
    if (!PyDict_Check(first_record.get())) return List().ref();
    return own_normalize_question_list(self, get(first_record, s_questions));
}

const FunctionDef extract_questions_def{
    .name = "_extract_questions", .qualname = "ReplyDigestWriter._extract_questions",
    .doc = "从全量数据中提取题目文本。",
    .params = {arg("self"), arg("data", "dict")}, .returns = "list[str]", .body = extract_questions, .line = 29};

// Blank and unusable items are dropped, not kept as placeholders, so positions in the result count
// kept texts only: ["A", " ", "B"] gives ["A", "B"].
Ref normalize_question_list(Args a) {
    PyObject* raw = a[1];
    List questions;
    if (!PyList_Check(raw)) return questions.ref();
    for (Ref item : Iterate(raw)) {
        Ref text;
        if (PyUnicode_Check(item.get())) {
            text = strip_any(item.get());
        } else if (PyDict_Check(item.get())) {
            // str(item.get("question") or item.get("text") or "").strip()
            Ref value = get(item, s_question);
            // The fallback depends on the raw value's truth, before stripping. None, "" or 0 moves
            // on to `text`, while a `question` of " " is chosen, strips to nothing and drops the
            // item.
            if (!truthy(value.get())) {
                value = get(item, s_text);
                if (!truthy(value.get())) value = empty_str();
            }
            text = str_strip(value.get());
        } else {
            text = empty_str();
        }
        if (truthy(text.get())) questions.append(text);
    }
    return questions.ref();
}

const FunctionDef normalize_question_list_def{
    .name = "_normalize_question_list", .qualname = "ReplyDigestWriter._normalize_question_list",
    .doc = "兼容字符串题目与前端 question item。",
    .params = {arg("self"), arg("raw_questions", "Any")}, .returns = "list[str]",
    .body = normalize_question_list, .line = 44};

Ref question_at(Args a) {
    PyObject* questions = a[1];
    PyObject* index = a[2];
    const long long n = static_cast<long long>(PyList_GET_SIZE(questions));
    // Clamping first lets an int of any size fit the arithmetic. With 3 questions, index 3 gives i
    // = 2, the last one; index 4 or more gives i = 3 and index 0 gives i = -1, both outside the
    // list and answered by the fallback text.
    const long long i = clamped(index, -1, n + 1) - 1;  // 0 <= index - 1 < len(questions)
    if (i >= 0 && i < n) return Ref::borrow(PyList_GET_ITEM(questions, static_cast<Py_ssize_t>(i)));
    Ref number = check(PyObject_Str(index));
    return concat({s_nth.get(), number.get(), s_nth_suffix.get()});
}

const FunctionDef question_at_def{
    .name = "_question_at", .qualname = "ReplyDigestWriter._question_at",
    .doc = "读取第 N 题文本，缺失时使用稳定兜底。",
    .params = {arg("self"), arg("questions", "list[str]"), arg("index", "int", Check::exact)}, .returns = "str",
    .body = question_at, .line = 59};

// lines.extend(["", title, ""]); lines.extend(part_lines)
void add_part(List& lines, const Name& title, PyObject* part_lines) {
    // The blank lines around the title are list entries of their own, which the newline join in
    // format_section turns into empty lines.
    lines.append(s_empty);
    lines.append(title);
    lines.append(s_empty);
    for (Ref line : Iterate(part_lines)) lines.append(line);
}

Ref format_section(Args a) {
    PyObject* self = a[0];
    PyObject* index = a[1];
    PyObject* answer = a[2];
    PyObject* question = a[3];
    // An answer that is not a dict is treated as an empty one, so the lookups below need no type
    // test of their own.
    Ref answer_data = PyDict_Check(answer) ? Ref::borrow(answer) : check(PyDict_New());
    Ref number = check(PyObject_Str(index));
    List lines;
    // Index 2 with question "Q" gives "## 第 2 题：Q".
    lines.append(concat({s_heading_prefix.get(), number.get(), s_heading_infix.get(), question}));

    Ref product_links = own_format_product_links(self, get(answer_data, s_product_links));
    if (truthy(product_links.get())) add_part(lines, s_related_title, product_links.get());
    // The summary is printed last but cleaned here, because whether it is empty decides if the
    // answer part below may be left out.
    Ref summary_text = clean_text(get(answer_data, s_summary_text).get());
    Ref body_lines = own_format_answer_body(self, index, answer_data);
    // Three cases: with body lines, the title and the body; with neither body nor summary, the
    // title and a line such as "第 2 题未获取到答案"; with only a summary, no answer part at all.
    if (truthy(body_lines.get()) || !truthy(summary_text.get())) {
        lines.append(s_empty);
        lines.append(s_answer_title);
        lines.append(s_empty);
        if (truthy(body_lines.get())) {
            for (Ref line : Iterate(body_lines)) lines.append(line);
        } else {
            lines.append(concat({s_nth.get(), number.get(), s_no_answer_suffix.get()}));
        }
    }
    Ref recommended = own_format_recommended_asins(self, get(answer_data, s_recommended_asins));
    if (truthy(recommended.get())) add_part(lines, s_recommended_title, recommended.get());
    if (truthy(summary_text.get())) {
        lines.append(s_empty);
        lines.append(s_summary_title);
        lines.append(s_empty);
        lines.append(summary_text);
    }
    return check(PyUnicode_Join(s_newline.get(), lines.get()));
}

const FunctionDef format_section_def{
    .name = "_format_section", .qualname = "ReplyDigestWriter._format_section",
    .doc = "格式化单题 section。",
    .params = {arg("self"), arg("index", "int", Check::exact), arg("answer", "Any"), arg("question", "str")},
    .returns = "str", .body = format_section, .line = 64};

Ref format_answer_body(Args a) {
    PyObject* self = a[0];
    PyObject* answer = a[2];
    Ref text = clean_text(get(answer, s_text).get());
    // This is an identity test, as `is False`: a missing flag, None or 0 does not count as
    // failure. A failed answer that still has text is rendered, while one without text gives no
    // lines and its blocks are not looked at.
    if (get(answer, s_is_success).get() == Py_False && !truthy(text.get())) return List().ref();
    Ref blocks = own_build_answer_blocks(self, text, get(answer, s_blocks));
    return own_render_blocks(self, blocks);
}

const FunctionDef format_answer_body_def{
    .name = "_format_answer_body", .qualname = "ReplyDigestWriter._format_answer_body",
    .doc = "按前端 block 模型格式化答案正文。",
    .params = {arg("self"), arg("index", "int", Check::exact), arg("answer", "dict")}, .returns = "list[str]",
    .body = format_answer_body, .line = 87};

// f"{prefix}{value}": a str subclass goes through its own __format__, as
// the f-string does.
Ref prefixed(std::string_view prefix, PyObject* value) {
    Ref text = PyUnicode_CheckExact(value) ? Ref::borrow(value) : check(PyObject_Format(value, nullptr));
    return TextBuilder().add(prefix).add(text.get()).build();
}

// The lines of a link item dict whose cleaned fields are not all exact strs
// (a value whose __str__ gives a str subclass): the Python statements as
// written, with their truth tests, join and f-string formatting.
void object_link_lines(List& lines, PyObject* asin, PyObject* title, PyObject* href, PyObject* source,
                       PyObject* description, PyObject* include_source) {
    // Empty parts are left out before the join, so the separator appears only between two real
    // ones: "A1" and "Lamp" give "A1 - Lamp", "Lamp" alone stays "Lamp".
    List parts;
    if (truthy(asin)) parts.append(asin);
    if (truthy(title)) parts.append(title);
    Ref label = check(PyUnicode_Join(s_label_sep.get(), parts.get()));
    // The order matters: with `include_source` false, the truth test of `source`, which may run
    // Python code, is not made. Label "Lamp" and source "web" give "Lamp (web)"; with an empty
    // label the result is "(web)".
    if (truthy(include_source) && truthy(source)) {
        Ref shown = prefixed("(", source);
        TextBuilder b;
        if (PyUnicode_GET_LENGTH(label.get()) != 0) b.add(label.get()).add(" ");
        label = b.add(shown.get()).add(")").build();
    }
    // The label is an exact str by now, from the join or the builder, so its length is enough as a
    // truth test. The href and description lines do not depend on it and appear even without a
    // label.
    if (PyUnicode_GET_LENGTH(label.get()) != 0) lines.append(prefixed("- ", label.get()));
    if (truthy(href)) lines.append(prefixed("  ", href));
    if (truthy(description)) lines.append(prefixed("  ", description));
}

// The lines of one link item; nothing for items that are neither str nor dict.
// `include_source` is truth-tested for each dict item, where its label is made,
// as `include_source and source` is: never for an empty list or str items.
void format_link_item(PyObject* item, PyObject* include_source, List& lines) {
    if (PyUnicode_Check(item)) {
        Ref text = strip_any(item);
        if (truthy(text.get())) lines.append(prefixed("- ", text.get()));
        return;
    }
    if (!PyDict_Check(item)) return;
    Ref asin = clean_text(get(item, s_asin).get());
    Ref title_value = get(item, s_title);  // item.get("title") or item.get("href") or ""
    // Only a falsy title falls back to the href, so a link without a title is labelled by its
    // address. A title of " " counts as present and strips to an empty label part.
    if (!truthy(title_value.get())) {
        title_value = get(item, s_href);
        if (!truthy(title_value.get())) title_value = empty_str();
    }
    Ref title = str_strip(title_value.get());
    Ref href = clean_text(get(item, s_href).get());
    Ref source = clean_text(get(item, s_source).get());
    Ref description = clean_text(get(item, s_description).get());
    // One field of a str subclass sends the whole item through the object form, since such a value
    // can bring its own `__bool__` or `__format__`.
    for (PyObject* field : {asin.get(), title.get(), href.get(), source.get(), description.get()}) {
        if (!PyUnicode_CheckExact(field))
            return object_link_lines(lines, asin.get(), title.get(), href.get(), source.get(), description.get(),
                                     include_source);
    }
    // Reached only when object_link_lines was not taken, which tests the flag itself. Either way a
    // dict item tests it once.
    const bool with_source = truthy(include_source);
    ListLines out(lines);
    link_lines(out, asin.get(), title.get(), href.get(), source.get(), description.get(), with_source);
    out.finish();
}

// Anything but a list gives no lines. The lines of all items go into one flat list in input order,
// with unsupported items skipped.
Ref format_link_items(Args a) {
    PyObject* raw = a[1];
    List lines;
    if (!PyList_Check(raw)) return lines.ref();
    for (Ref item : Iterate(raw)) format_link_item(item.get(), a[2], lines);
    return lines.ref();
}

const FunctionDef format_link_items_def{
    .name = "_format_link_items", .qualname = "ReplyDigestWriter._format_link_items",
    .doc = "兼容字符串链接和前端链接对象。",
    .params = {arg("self"), arg("raw_items", "Any"), kwarg("include_source", "bool")}, .returns = "list[str]",
    .body = format_link_items, .line = 362};

// Goes through the instance with `include_source` as a keyword, so an override of
// `_format_link_items` is used here too. Related products are listed without their source.
Ref format_product_links(Args a) {
    return own_format_link_items.call_kw(a[0], kw_include_source, a[1], Py_False);
}

const FunctionDef format_product_links_def{
    .name = "_format_product_links", .qualname = "ReplyDigestWriter._format_product_links",
    .doc = "格式化相关产品。",
    .params = {arg("self"), arg("raw_links", "Any")}, .returns = "list[str]",
    .body = format_product_links, .line = 356};

// The same formatter with the source switched on, so a recommended item reads "- A1 - Lamp (web)"
// where a related product reads "- A1 - Lamp".
Ref format_recommended_asins(Args a) {
    return own_format_link_items.call_kw(a[0], kw_include_source, a[1], Py_True);
}

const FunctionDef format_recommended_asins_def{
    .name = "_format_recommended_asins", .qualname = "ReplyDigestWriter._format_recommended_asins",
    .doc = "格式化推荐 ASIN。",
    .params = {arg("self"), arg("raw_items", "Any")}, .returns = "list[str]",
    .body = format_recommended_asins, .line = 359};

}  // namespace
