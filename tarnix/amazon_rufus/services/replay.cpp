// Rufus replay: re-sends a captured Rufus request once per question from
// inside a browser page, carrying the conversation thread forward.
#include <tnx/objects.hpp>
#include <tnx/own.hpp>
#include <tnx/tnx.hpp>

namespace {
using namespace tnx;

const Global g_json("json");
const Global g_parse_qsl("parse_qsl");
const Global g_urlencode("urlencode");
const Global g_urlsplit("urlsplit");
const Global g_urlunsplit("urlunsplit");
const Global g_replay_error("RufusReplayError");
const Global g_parser_service("RufusParserService");

// Attributes and methods.
const Name s_loads("loads"), s_json_decode_error("JSONDecodeError"), s_setdefault("setdefault"),
    s_get("get"), s_append("append"), s_items("items"), s_lower("lower"), s_parse("parse"),
    s_evaluate("evaluate"), s_parser("parser"), s_allowlist("REPLAY_HEADER_ALLOWLIST"), s_request_url("request_url"), s_request_headers("request_headers"), s_request_body("request_body"),
    s_tab_id("tab_id"), s_asin("asin"), s_thread_id("thread_id"), s_scheme("scheme"), s_netloc("netloc"),
    s_path("path"), s_query("query"), s_fragment("fragment");
const KwNames kw_keep_blank_values{"keep_blank_values"};

// Payload keys and fixed values.
const Name s_query_context("queryContext"), s_action_type("actionType"), s_qis("qis"),
    s_page_context("pageContext"), s_origin_page_type("originPageType"),
    s_target_metadata("targetPageMetadata"), s_origin_metadata("originPageMetadata"),
    s_bottom_sheet_context("bottomSheetContext"), s_bottom_sheet_size("previousTurnsBottomSheetSize"),
    s_impressions_context("impressionsContext"), s_first_time_seen("FIRST_TIME_USER_MESSAGE_SEEN_STATUS"),
    s_history_context("historyThreadContext"), s_thread_id_key("threadId"), s_thread_state("threadState"),
    s_type("type"), s_value("value");
const Name s_search("SEARCH"), s_text_input("NileCLTextInput"), s_detail_page("DETAIL_PAGE"),
    s_type_asin("ASIN"), s_expanded("expanded"), s_seen("SEEN"), s_thread_state_unknown("THREAD_STATE_UNKNOWN"),
    s_empty_object("{}");
// Replay URL query and headers.
const Name s_tab_id_key("tabId"), s_program_id("programId"), s_ref("ref"), s_program_id_value("NILE_CLASSIC:desktop-cl"),
    s_ref_value("nl_cl_dsk_csq"), s_content_type("content-type"), s_application_json("application/json");
// The argument of the fetch script.
const Name s_url("url"), s_body("body"), s_headers("headers");

// The function the page evaluates: POSTs the payload as JSON and answers
// the response text, whatever the status.
const Name s_fetch_script(
    "\n"
    "                async ({ url, body, headers }) => {\n"
    "                  const response = await fetch(url, {\n"
    "                    method: 'POST',\n"
    "                    headers,\n"
    "                    body: JSON.stringify(body)\n"
    "                  });\n"
    "                  return await response.text();\n"
    "                }\n"
    "                ");

constexpr const char* kBadSeedBody = "seed request body 不是合法 JSON";

// The service's own methods, called on the instance so that overrides
// take effect; defined below.
extern const FunctionDef build_payload_def, build_replay_url_def, build_replay_headers_def,
    upsert_asin_metadata_def;
const OwnMethod own_build_payload{build_payload_def};
const OwnMethod own_build_replay_url{build_replay_url_def};
const OwnMethod own_build_replay_headers{build_replay_headers_def};
const OwnMethod own_upsert_asin_metadata{upsert_asin_metadata_def};

// ---- dict operations that honour dict subclasses ---------------------------

// mapping.setdefault(key, default)
Ref dict_setdefault(PyObject* mapping, PyObject* key, PyObject* value) {
    // An exact dict cannot override setdefault, so the C call gives the same result; a subclass
    // goes through its own method below.
    if (PyDict_CheckExact(mapping)) {
        PyObject* v = PyDict_SetDefault(mapping, key, value);
        if (!v) throw Raised{};
        // PyDict_SetDefault returns a borrowed reference, to the stored value or to the one just
        // inserted, so it must be wrapped with borrow and not with check.
        return Ref::borrow(v);
    }
    return call_method(mapping, s_setdefault, key, value);
}

// Goes through the general item protocol, so a dict subclass with its own __setitem__ is honoured;
// a failed store is thrown.
void set_item(PyObject* mapping, PyObject* key, PyObject* value) {
    check_status(PyObject_SetItem(mapping, key, value));
}

Ref new_dict() { return check(PyDict_New()); }

// The context member `key` of the payload, made an empty dict when it is
// missing, and replaced by one when it holds anything but a dict.
Ref context_member(PyObject* payload, const Name& key) {
    Ref empty = new_dict();
    Ref member = dict_setdefault(payload, key.get(), empty.get());
    // setdefault leaves an existing value alone, so {"pageContext": null} yields None here and
    // needs the replacement. An existing dict passes and keeps its other captured keys.
    if (!PyDict_Check(member.get())) {
        member = new_dict();
        set_item(payload, key.get(), member.get());
    }
    // This is the dict the payload itself holds, so what the caller writes into it lands in the
    // payload without storing it back.
    return member;
}

// ---- RufusReplayService ------------------------------------------------------

Ref init(Args a) {
    PyObject* self = a[0];
    PyObject* parser = a[1];
    // The test is for truth, not for None: a parser object that counts as false is also replaced
    // by a new RufusParserService.
    Ref value = truthy(parser) ? Ref::borrow(parser) : g_parser_service();
    setattr(self, s_parser, value.get());
    return none();
}

const FunctionDef init_def{
    .name = "__init__",
    .qualname = "RufusReplayService.__init__",
    .doc = nullptr,
    .params = {arg("self"), opt("parser", "RufusParserService | None", dflt::none)},
    .returns = "None",
    .body = init,
    .line = 21,
};

// Parses the seed body anew on each call, so a turn starts from the captured request and not from
// the payload of the turn before. The fields set below overwrite captured ones, and keys that are
// not mentioned stay as captured. Question, ASIN and thread id are the parts that vary with the
// arguments; the rest are fixed values.
Ref build_payload(Args a) {
    PyObject* self = a[0];
    PyObject* seed_body = a[1];
    PyObject* question = a[2];
    PyObject* thread_id = a[3];
    PyObject* asin = a[4];

    Ref json = g_json.get();
    // json.loads rejects an empty string, so an empty seed body is read as an empty object instead
    // of ending in the error below.
    PyObject* text = PyUnicode_GET_LENGTH(seed_body) ? seed_body : s_empty_object.get();
    Ref loaded;
    try {
        loaded = call_method(json, s_loads, text);
    } catch (const Raised&) {
        Caught error;
        Ref decode_error = getattr(json, s_json_decode_error);
        // Only a decoding error becomes RufusReplayError, with the original as its cause; anything
        // else that loads raises passes through unchanged.
        if (!error.matches(decode_error.get())) error.reraise();
        raise_from(g_replay_error(str(kBadSeedBody)), error.value());
    }
    // Valid JSON need not be an object: for "[1, 2]" or "null" the parsed value is dropped and the
    // payload starts empty.
    Ref payload = PyDict_Check(loaded.get()) ? loaded : new_dict();

    Ref query_context = context_member(payload.get(), s_query_context);
    set_item(query_context.get(), s_query.get(), question);
    set_item(query_context.get(), s_action_type.get(), s_search.get());
    set_item(query_context.get(), s_qis.get(), s_text_input.get());

    Ref page_context = context_member(payload.get(), s_page_context);
    set_item(page_context.get(), s_origin_page_type.get(), s_detail_page.get());

    // None and a string of blanks both end up empty here, which skips the metadata step and leaves
    // captured entries untouched; " b0abc " becomes "B0ABC".
    Ref normalized_asin = asin == Py_None ? str("") : upper(strip(asin).get());
    if (PyUnicode_GET_LENGTH(normalized_asin.get())) {
        own_upsert_asin_metadata(self, page_context, s_target_metadata, normalized_asin);
        own_upsert_asin_metadata(self, page_context, s_origin_metadata, normalized_asin);
    }

    Ref bottom_sheet_context = context_member(payload.get(), s_bottom_sheet_context);
    set_item(bottom_sheet_context.get(), s_bottom_sheet_size.get(), s_expanded.get());

    Ref impressions_context = context_member(payload.get(), s_impressions_context);
    set_item(impressions_context.get(), s_first_time_seen.get(), s_seen.get());

    // On the first turn there is usually no thread id, and then whatever historyThreadContext the
    // seed carried is sent on as captured.
    if (thread_id != Py_None && PyUnicode_GET_LENGTH(thread_id)) {
        Ref history_context = get(payload.get(), s_history_context);
        Ref thread_state;
        if (PyDict_Check(history_context.get())) thread_state = get(history_context.get(), s_thread_state);
        // thread_state is still null when the captured context was not a dict, so the null test
        // must come before truthy. A missing or empty state falls back to THREAD_STATE_UNKNOWN.
        if (!thread_state || !truthy(thread_state.get())) thread_state = Ref::borrow(s_thread_state_unknown.get());
        // The history context is replaced, not updated: the captured state is carried over, while
        // the old thread id and other captured members are dropped.
        Ref history = new_dict();
        set_item(history.get(), s_thread_id_key.get(), thread_id);
        set_item(history.get(), s_thread_state.get(), thread_state.get());
        set_item(payload.get(), s_history_context.get(), history.get());
    }
    return payload;
}

const FunctionDef build_payload_def{
    .name = "build_payload",
    .qualname = "RufusReplayService.build_payload",
    .doc = "基于 seed body 复刻扩展端 Rufus 请求上下文。",
    .params = {arg("self"), arg("seed_body", "str"), arg("question", "str"),
               opt("thread_id", "str | None", dflt::none), opt("asin", "str | None", dflt::none)},
    .returns = "dict[str, Any]",
    .body = build_payload,
    .line = 24,
};

Ref build_replay_url(Args a) {
    PyObject* seed = a[1];
    Ref parts = g_urlsplit(getattr(seed, s_request_url));
    // Without keep_blank_values, parse_qsl drops pairs such as "a=", and the replayed URL would
    // lose them.
    Ref query_pairs = call_kw(g_parse_qsl.get(), kw_keep_blank_values, getattr(parts, s_query), Py_True);
    // Keys in first-occurrence order; a repeated key keeps its last value.
    Ref query = new_dict();
    // The final 1 lets later pairs override earlier ones: a=1&b=2&a=3 becomes a=3&b=2.
    check_status(PyDict_MergeFromSeq2(query.get(), query_pairs.get(), 1));
    Ref tab_id = getattr(seed, s_tab_id);
    // The seed's tab id wins over one already in the URL. The two defaults below work the other
    // way round: a captured programId or ref is kept, even if its value is blank.
    if (truthy(tab_id.get())) set_item(query.get(), s_tab_id_key.get(), tab_id.get());
    if (!PyDict_SetDefault(query.get(), s_program_id.get(), s_program_id_value.get())) throw Raised{};
    if (!PyDict_SetDefault(query.get(), s_ref.get(), s_ref_value.get())) throw Raised{};

    Ref scheme = getattr(parts, s_scheme);
    Ref netloc = getattr(parts, s_netloc);
    Ref path = getattr(parts, s_path);
    Ref encoded = g_urlencode(query);
    Ref fragment = getattr(parts, s_fragment);
    // urlunsplit expects exactly this order: scheme, netloc, path, query, fragment. Only the query
    // differs from the captured URL's parts.
    Ref pieces = check(PyTuple_Pack(5, scheme.get(), netloc.get(), path.get(), encoded.get(), fragment.get()));
    return g_urlunsplit(pieces);
}

const FunctionDef build_replay_url_def{
    .name = "build_replay_url",
    .qualname = "RufusReplayService.build_replay_url",
    .doc = "补齐扩展端 Rufus replay URL 参数。",
    .params = {arg("self"), arg("seed", "SeedRequestRecord")},
    .returns = "str",
    .body = build_replay_url,
    .line = 70,
};

Ref replay(Args) { return check(PyList_New(0)); }

const FunctionDef replay_def{
    .name = "replay",
    .qualname = "RufusReplayService.replay",
    .doc = "无页面句柄时返回失败占位，正式运行由页面重放实现覆盖。",
    .params = {arg("self"), arg("seed", "SeedRequestRecord"), arg("questions", "list[str]")},
    .returns = "list[AnswerData]",
    .body = replay,
    .line = 84,
};

// Headers and URL do not depend on the question, so they are built once, before the loop. Each
// turn then builds a payload, has the page send it, parses the response text and keeps the
// answer's thread id for the next payload. Answers are returned in the order of the questions; an
// exception in any turn ends the whole call, and the answers gathered before it are not returned.
Ref replay_with_page(Args a) {
    PyObject* self = a[0];
    PyObject* page = a[1];
    PyObject* seed = a[2];
    PyObject* questions = a[3];

    Ref answers = check(PyList_New(0));
    Ref thread_id = none();
    Ref headers = own_build_replay_headers(self, getattr(seed, s_request_headers));
    Ref replay_url = own_build_replay_url(self, seed);

    // One request at a time: each payload may continue the previous thread.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(questions); ++i) {
        Ref question = Ref::borrow(PyList_GET_ITEM(questions, i));
        Ref request_body = getattr(seed, s_request_body);
        Ref asin = getattr(seed, s_asin);
        Ref payload = own_build_payload(self, request_body, question, thread_id, asin);

        Ref argument = new_dict();
        set_item(argument.get(), s_url.get(), replay_url.get());
        set_item(argument.get(), s_body.get(), payload.get());
        set_item(argument.get(), s_headers.get(), headers.get());
        // The script takes one object and destructures it, so the three keys set above must match
        // its parameter names. Since it does not look at the response status, the body of a failed
        // request also goes to the parser.
        Ref raw_text = call_method(page, s_evaluate, s_fetch_script, argument);

        Ref answer = call_method(getattr(self, s_parser), s_parse, raw_text);
        Ref answer_thread_id = getattr(answer, s_thread_id);
        // An answer without a thread id does not reset the thread: the next question goes on with
        // the last id seen.
        if (truthy(answer_thread_id.get())) {
            // The id is passed to build_payload as a str on the next turn, where its length is
            // read directly, so another type is refused here. The check is exact, so a str
            // subclass is refused as well.
            if (!PyUnicode_CheckExact(answer_thread_id.get()))
                raise_format(PyExc_TypeError, "Expected %s, got %.200s", "str",
                             Py_TYPE(answer_thread_id.get())->tp_name);
            thread_id = answer_thread_id;
        }
        check_status(PyList_Append(answers.get(), answer.get()));
    }
    return answers;
}

const FunctionDef replay_with_page_def{
    .name = "replay_with_page",
    .qualname = "RufusReplayService.replay_with_page",
    .doc = "在页面上下文中逐题 fetch Rufus。",
    .params = {arg("self"), arg("page", "Any"), arg("seed", "SeedRequestRecord"), arg("questions", "list[str]")},
    .returns = "list[AnswerData]",
    .body = replay_with_page,
    .line = 88,
};

// Copies the captured headers whose lower-cased name is on the allowlist and drops the rest. Names
// are stored in lower case, so "Content-Type" and "content-type" share one entry and the later
// value wins.
Ref build_replay_headers(Args a) {
    PyObject* self = a[0];
    PyObject* request_headers = a[1];

    Ref headers = new_dict();
    Ref allowlist;  // read through the instance, so overrides take effect
    for (Ref item : Iterate(call_method(request_headers, s_items))) {
        // Both pointers are borrowed from the item tuple, which the loop variable keeps alive for
        // this pass.
        PyObject* key = PyTuple_GET_ITEM(item.get(), 0);
        PyObject* value = PyTuple_GET_ITEM(item.get(), 1);
        Ref normalized = call_method(key, s_lower);
        // Fetched at the first header and then reused; with no headers at all the attribute is not
        // read.
        if (!allowlist) allowlist = getattr(self, s_allowlist);
        // PySequence_Contains answers -1 on failure, which has to be thrown before the result can
        // serve as a condition.
        if (check_status(PySequence_Contains(allowlist.get(), normalized.get())))
            set_item(headers.get(), normalized.get(), value);
    }
    // The script sends a JSON body, so a content type is supplied when the seed had none; a
    // captured one is left as it is.
    if (!PyDict_SetDefault(headers.get(), s_content_type.get(), s_application_json.get())) throw Raised{};
    return headers;
}

const FunctionDef build_replay_headers_def{
    .name = "_build_replay_headers",
    .qualname = "RufusReplayService._build_replay_headers",
    .doc = "提取浏览器允许脚本设置且 Rufus 必需的请求头。",
    .params = {arg("self"), arg("request_headers", "dict[str, str]")},
    .returns = "dict[str, str]",
    .body = build_replay_headers,
    .line = 127,
};

// Makes the metadata list under key name the given ASIN. The first dict entry of type "ASIN" has
// its value overwritten in place and keeps its other members; if there is none, a new entry goes
// at the end. Further entries of that type are left alone.
Ref upsert_asin_metadata(Args a) {
    PyObject* page_context = a[1];
    PyObject* key = a[2];
    PyObject* asin = a[3];

    Ref metadata = get(page_context, key);
    // A missing or non-list member is replaced, and the new list is stored at once so that the
    // entry appended below becomes part of the page context.
    if (!PyList_Check(metadata.get())) {
        metadata = check(PyList_New(0));
        set_item(page_context, key, metadata.get());
    }
    for (Ref item : Iterate(metadata)) {
        if (!PyDict_Check(item.get())) continue;
        Ref type = get(item.get(), s_type);
        // The captured type may be any JSON value, so it is compared with Python's == and the
        // result tested for truth; None or a number simply does not match.
        Ref is_asin = check(PyObject_RichCompare(type.get(), s_type_asin.get(), Py_EQ));
        if (truthy(is_asin.get())) {
            set_item(item.get(), s_value.get(), asin);
            return none();
        }
    }
    Ref entry = new_dict();
    set_item(entry.get(), s_type.get(), s_type_asin.get());
    set_item(entry.get(), s_value.get(), asin);
    // An exact list is appended to directly, while a subclass gets its own append called.
    if (PyList_CheckExact(metadata.get())) check_status(PyList_Append(metadata.get(), entry.get()));
    else call_method(metadata, s_append, entry);
    return none();
}

const FunctionDef upsert_asin_metadata_def{
    .name = "_upsert_asin_metadata",
    .qualname = "RufusReplayService._upsert_asin_metadata",
    .doc = "确保页面 metadata 中存在目标 ASIN。",
    .params = {arg("self"), arg("page_context", "dict[str, Any]"), arg("key", "str"), arg("asin", "str")},
    .returns = "None",
    .body = upsert_asin_metadata,
    .line = 138,
};

// Names listed here must be in lower case, because build_replay_headers lower-cases each header
// name before testing it against this set.
Ref header_allowlist() {
    Ref allowlist = check(PySet_New(nullptr));
    for (const char* name : {"anti-csrftoken-a2z", "content-type", "x-amz-is-papyrus"})
        check_status(PySet_Add(allowlist.get(), str(name).get()));
    return allowlist;
}

void body(Module& m) {
    m.import("json");
    m.import_from("typing", {"Any"});
    // The Global objects near the top refer to imported names by string, so a name changed here
    // has to change there too. Any, AnswerData and SeedRequestRecord have no Global and appear
    // only in the parameter and return annotations.
    m.import_from("urllib.parse", {"parse_qsl", "urlencode", "urlsplit", "urlunsplit"});
    m.import_from("tarnix.amazon_rufus.domain.exceptions", {"RufusReplayError"});
    m.import_from("tarnix.amazon_rufus.domain.models", {"AnswerData", "SeedRequestRecord"});
    m.import_from("tarnix.amazon_rufus.services.parser", {"RufusParserService"});
    m.set("RufusReplayService", ClassBuilder("RufusReplayService", "基于 seed request 逐题重放 Rufus。")
                                    .attr("REPLAY_HEADER_ALLOWLIST", header_allowlist())
                                    .def(init_def)
                                    .def(build_payload_def)
                                    .def(build_replay_url_def)
                                    .def(replay_def)
                                    .def(replay_with_page_def)
                                    .def(build_replay_headers_def)
                                    .def(upsert_asin_metadata_def)
                                    .build());
}

const ModuleDef module{
    .short_name = "replay",
    .path = "tarnix.amazon_rufus.services.replay",
    .doc = "Rufus 请求重放服务。",
    .body = body,
};

}  // namespace

PyMODINIT_FUNC PyInit_replay() { return tnx::init_module(module); }
