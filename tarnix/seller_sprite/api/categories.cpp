// Category text in Seller Sprite query parameters -> category node-id paths,
// looked up through the category API and cached per resolver.
#include <tnx/coroutine.hpp>
#include <tnx/objects.hpp>
#include <tnx/own.hpp>
#include <tnx/tnx.hpp>

namespace {
using namespace tnx;

// Names looked up in this module's globals when the functions run. body() binds each of them,
// either by import (re, csv, market_id, month_name, the error class) or by m.set (NODE_PATH_RE,
// CATEGORY_KEYS, CategoryNode), so a name added here needs a binding there too.
const Global g_re("re");
const Global g_csv("csv");
const Global g_market_id("market_id");
const Global g_month_name("month_name");
const Global g_config_error("SellerSpriteConfigError");
const Global g_node_path_re("NODE_PATH_RE");
const Global g_category_keys("CATEGORY_KEYS");
const Global g_category_node("CategoryNode");

// The module's own functions and methods, called as the Python form calls
// them (through the global, or on the instance); defined below.
extern const FunctionDef resolve_def, resolve_label_def, nodes_def, category_key_def, parse_nodes_def,
    parse_node_def, label_def, exact_matches_def, normalize_category_text_def, raise_match_error_def;
const OwnMethod own_resolve{resolve_def};
const OwnMethod own_resolve_label{resolve_label_def};
const OwnMethod own_nodes{nodes_def};
const OwnFunction own_category_key{category_key_def};
const OwnFunction own_parse_nodes{parse_nodes_def};
const OwnFunction own_parse_node{parse_node_def};
const OwnFunction own_label{label_def};
const OwnFunction own_exact_matches{exact_matches_def};
const OwnFunction own_normalize{normalize_category_text_def};
const OwnFunction own_raise_match_error{raise_match_error_def};

const Name s_sub("sub");
const Name s_match("match");
const Name s_client("client");
const Name s_cache("_cache");
const Name s_category_nodes("category_nodes");
const Name s_label("label");
const Name s_label_path("label_path");
const Name s_node_id_path("node_id_path");
const Name s_items("items");
const Name s_data("data");
const Name s_month("month");
const Name s_market("market");
const Name s_site("site");
const Name s_category("category");
const Name s_id("id");
const Name s_node_id("nodeId");
const Name s_node_id_path_key("nodeIdPath");
const Name s_node_id_paths_key("nodeIdPaths");
const Name s_label_locale("nodeLabelLocale");
const Name s_node_label("nodeLabel");
const Name s_alias("alias");
const Name s_label_path_locale("nodeLabelPathLocale");
const Name s_node_label_path("nodeLabelPath");
const Name s_children("children");
const Name s_has_children("hasChildren");
const Name s_leaf("leaf");
const Name s_label_path_key("labelPath");
const Name s_empty("");
const Name s_colon(":");
const Name s_comma(",");

// Each KwNames labels the last arguments of a call_kw call, in this order. With kw_market_table, a
// call passing value, market, table leaves value positional and names the other two, so the order
// of names and arguments must change together.
const KwNames kw_market_table{"market", "table"};
const KwNames kw_label_lookup{"market", "table", "node_label_path"};
const KwNames kw_category_nodes{"market_id", "table", "node_id_path", "node_label_path"};
const KwNames kw_parent_path{"parent_path"};
const KwNames kw_scope{"scope"};
// Must name the same fields as the annotations in category_node_class, and in the order parse_node
// passes its values.
const KwNames kw_node_fields{"id", "node_id_path", "label", "label_path", "has_children"};

// Python's ==, with the same object counting as equal at once; an exception raised by the
// comparison is passed on through check_status instead of being read as true.
bool equals(PyObject* a, PyObject* b) { return check_status(PyObject_RichCompareBool(a, b, Py_EQ)) != 0; }

// seq[0]
Ref first_item(PyObject* seq) {
    Ref zero = check(PyLong_FromLong(0));
    return check(PyObject_GetItem(seq, zero.get()));
}

// str(first truthy item[key] or "").strip()
Ref first_text(PyObject* item, std::initializer_list<const Name*> keys) {
    // The choice is made on the raw value, before stripping. For {"id": 0, "nodeId": 7} the 0 is
    // falsy and the result is "7", but a value of blanks is truthy, so it ends the search and
    // yields "".
    for (const Name* key : keys) {
        Ref value = get(item, *key);
        if (truthy(value.get())) return strip(check(PyObject_Str(value.get())).get());
    }
    return Ref::borrow(s_empty.get());
}

// ---- SellerSpriteCategoryResolver ----------------------------------------------------

Ref resolver_init(Args a) {
    setattr(a[0], s_client, a[1]);
    Ref cache = check(PyDict_New());
    // The cache belongs to the instance, so lookups are shared between calls on one resolver and
    // end with it.
    setattr(a[0], s_cache, cache.get());
    return none();
}

// The order of .params fixes the slots a body reads: self is a[0] and client is a[1]. Reordering
// the list means renumbering the body.
const FunctionDef resolver_init_def{
    .name = "__init__",
    .qualname = "SellerSpriteCategoryResolver.__init__",
    .doc = nullptr,
    .params = {arg("self"), arg("client")},
    .returns = "None",
    .body = resolver_init,
    .line = 44,
};

// Picks the one category parameter in use, splits its text into values, turns each into a node-id
// path through resolve, and returns a copy of params with that key replaced. When there is nothing
// to resolve, the caller's own dict comes back instead of a copy.
Task resolve_params(Params a) {
    PyObject* self = a[0];
    PyObject* params = a[1];
    PyObject* scenario = a[2];
    Ref key = own_category_key(params);
    const bool niche_scan = PyUnicode_CompareWithASCIIString(scenario, "niche-scan") == 0;
    // category_key tries "category" last, so this is reached when none of the node keys holds a
    // value. A niche scan then keeps its category text as it is, and no lookup is made.
    if (niche_scan && equals(key.get(), s_category.get())) co_return Ref::borrow(params);
    if (key.get() == Py_None) co_return Ref::borrow(params);
    Ref values = g_csv(get(params, key.get()));
    // Text that splits into no values leaves the parameter untouched instead of replacing it with
    // an empty list.
    if (!truthy(values.get())) co_return Ref::borrow(params);
    Ref month = get(params, s_month);
    // A month in params wins over the period argument; the result is the table name that goes into
    // the lookup and the cache key.
    Ref table = g_month_name(truthy(month.get()) ? month.get() : a[4]);
    // The market comes from the first non-empty source: params["market"], then params["site"],
    // then the site argument.
    Ref site = get(params, s_market);
    if (!truthy(site.get())) site = get(params, s_site);
    if (!truthy(site.get())) site = Ref::borrow(a[3]);
    Ref market = g_market_id(site);

    List resolved;
    // Values are awaited one after another, so the paths keep the order of the input, and a label
    // given twice finds its nodes in the cache the second time.
    for (Ref value : Iterate(values)) {
        Ref path = co_await own_resolve.call_kw(self, kw_market_table, value, market, table);
        resolved.append(path);
    }
    // The copy keeps the caller's dict unchanged, so the same params can be resolved again from
    // the original text.
    Ref next_params = check(PyDict_Copy(params));
    // A niche scan gets one string and other scenarios get a list: paths "1:2" and "3" become
    // "1:2,3" or ["1:2", "3"]. The join raises TypeError if a path is not a str.
    Ref joined = niche_scan ? check(PyUnicode_Join(s_comma.get(), resolved.get())) : resolved.ref();
    check_status(PyObject_SetItem(next_params.get(), key.get(), joined.get()));
    co_return next_params;
}

// A coroutine function fills .coroutine and leaves .body null; the plain functions do the reverse.
const FunctionDef resolve_params_def{
    .name = "resolve_params",
    .qualname = "SellerSpriteCategoryResolver.resolve_params",
    .doc = nullptr,
    .params = {arg("self"), kwarg("params", "dict[str, Any]"), kwarg("scenario", "str"),
               kwarg("site", "str"), kwarg("period", "str")},
    .returns = "dict[str, Any]",
    .body = nullptr,
    .line = 48,
    .coroutine = resolve_params,
};

Task resolve(Params a) {
    Ref text = strip(a[1]);
    // Blank text, and text that already is a path, is returned stripped without a request.
    // "12:345" matches NODE_PATH_RE, while "12:" does not and goes on to the label lookup.
    if (PyUnicode_GET_LENGTH(text.get()) == 0 ||
        truthy(call_method(g_node_path_re.get(), s_match, text).get()))
        co_return text;
    co_return co_await own_resolve_label.call_kw(a[0], kw_market_table, text, a[2], a[3]);
}

const FunctionDef resolve_def{
    .name = "resolve",
    .qualname = "SellerSpriteCategoryResolver.resolve",
    .doc = nullptr,
    .params = {arg("self"), arg("value", "str"), kwarg("market", "Any"), kwarg("table", "str")},
    .returns = "str",
    .body = nullptr,
    .line = 77,
    .coroutine = resolve,
};

Task resolve_label(Params a) {
    PyObject* value = a[1];
    // The text is sent as node_label_path and node_id_path is left at its default "", so
    // parse_nodes has no parent path to put in front of the ids it finds.
    Ref nodes = co_await own_nodes.call_kw(a[0], kw_label_lookup, a[2], a[3], value);
    Ref matches = own_exact_matches(value, nodes);
    // A single exact match wins even when the lookup returned several nodes.
    if (check_status(PyObject_Length(matches.get())) == 1) co_return getattr(first_item(matches.get()), s_node_id_path);
    // With no exact match, or more than one, a lone node is still accepted although its label
    // differs from the text. Three nodes with two exact matches raise. raise_match_error does not
    // return, so the code below can rely on there being exactly one node.
    if (check_status(PyObject_Length(nodes.get())) != 1)
        own_raise_match_error.call_kw(kw_scope, value, nodes, str("全部类目"));
    co_return getattr(first_item(nodes.get()), s_node_id_path);
}

const FunctionDef resolve_label_def{
    .name = "_resolve_label",
    .qualname = "SellerSpriteCategoryResolver._resolve_label",
    .doc = nullptr,
    .params = {arg("self"), arg("value", "str"), kwarg("market", "Any"), kwarg("table", "str")},
    .returns = "str",
    .body = nullptr,
    .line = 83,
    .coroutine = resolve_label,
};

Task nodes(Params a) {
    PyObject* self = a[0];
    PyObject* node_id_path = a[3];
    PyObject* node_label_path = a[4];
    Ref market = check(PyObject_Str(a[1]));
    // The key holds everything that shapes the request. Market 1, table "t", no id path and label
    // "Toys" give "1:t::Toys"; the empty part keeps an id path and a label path from being
    // confused.
    Ref cache_key = concat({market.get(), s_colon.get(), a[2], s_colon.get(), node_id_path, s_colon.get(),
                            node_label_path});
    Ref cache = getattr(self, s_cache);
    // A hit returns the very list that is stored, not a copy, so callers must not change it.
    if (check_status(PySequence_Contains(cache.get(), cache_key.get())))
        co_return check(PyObject_GetItem(cache.get(), cache_key.get()));
    // Lets go of the dict before the await. The attribute is read again when storing, so the
    // result goes into whatever _cache holds by then.
    cache = Ref();
    // The client gets None for a path that was not given, while the cache key and parse_nodes keep
    // the empty text.
    auto or_none = [](PyObject* text) { return PyUnicode_GET_LENGTH(text) ? text : Py_None; };
    Ref payload = co_await call_method_kw(getattr(self, s_client), s_category_nodes, kw_category_nodes, a[1], a[2],
                                          or_none(node_id_path), or_none(node_label_path));
    Ref parsed = own_parse_nodes.call_kw(kw_parent_path, payload, node_id_path);
    // Stored after both the request and the parsing have succeeded; an exception in either leaves
    // no entry, and the next call asks again. An empty list is stored like any other result.
    check_status(PyObject_SetItem(getattr(self, s_cache).get(), cache_key.get(), parsed.get()));
    co_return parsed;
}

// Both paths default to "" and not None, because the body measures their length and joins them
// into the cache key as text.
const FunctionDef nodes_def{
    .name = "_nodes",
    .qualname = "SellerSpriteCategoryResolver._nodes",
    .doc = nullptr,
    .params = {arg("self"), kwarg("market", "Any"), kwarg("table", "str"),
               kwopt("node_id_path", "str", dflt::text("")), kwopt("node_label_path", "str", dflt::text(""))},
    .returns = "list[CategoryNode]",
    .body = nullptr,
    .line = 94,
    .coroutine = nodes,
};

// ---- module functions -------------------------------------------------------------------

Ref category_key(Args a) {
    // The order of CATEGORY_KEYS is the priority, and the first key with a non-empty value ends
    // the search. The key's name is returned, since resolve_params needs it both to read the value
    // and to write it back.
    for (Ref key : Iterate(g_category_keys.get()))
        if (truthy(get(a[0], key.get()).get())) return key;
    return none();
}

const FunctionDef category_key_def{
    .name = "_category_key",
    .qualname = "_category_key",
    .doc = nullptr,
    .params = {arg("params", "dict[str, Any]")},
    .returns = "str | None",
    .body = category_key,
    .line = 116,
};

Ref parse_nodes(Args a) {
    PyObject* payload = a[0];
    Ref raw_items = get(payload, s_items);
    // The nested "items" under "data" is tried when the outer one is absent or None. An outer
    // "items" of another type is not replaced by the nested one.
    if (raw_items.get() == Py_None) {
        Ref data = get(payload, s_data);
        if (PyDict_Check(data.get())) raw_items = get(data.get(), s_items);
    }
    List result;
    // A payload without a list of items gives an empty result, not an error; for a label lookup
    // that ends in the "no match" message of raise_match_error.
    if (!PyList_Check(raw_items.get())) return result.ref();
    for (Ref item : Iterate(raw_items)) {
        if (!PyDict_Check(item.get())) continue;
        result.append(own_parse_node.call_kw(kw_parent_path, item, a[1]));
    }
    return result.ref();
}

const FunctionDef parse_nodes_def{
    .name = "_parse_nodes",
    .qualname = "_parse_nodes",
    .doc = nullptr,
    .params = {arg("payload", "dict[str, Any]"), kwarg("parent_path", "str")},
    .returns = "list[CategoryNode]",
    .body = parse_nodes,
    .line = 123,
};

Ref parse_node(Args a) {
    PyObject* item = a[0];
    PyObject* parent_path = a[1];
    Ref node_id = first_text(item, {&s_id, &s_node_id});
    Ref node_id_path = first_text(item, {&s_node_id_path_key, &s_node_id_paths_key});
    // Without a path of its own, a node gets one from its parent: parent "1:2" and id "3" give
    // "1:2:3". With no parent the id alone is the path, and with no id the path stays empty.
    if (PyUnicode_GET_LENGTH(node_id_path.get()) == 0) {
        if (PyUnicode_GET_LENGTH(parent_path) && PyUnicode_GET_LENGTH(node_id.get()))
            node_id_path = concat({parent_path, s_colon.get(), node_id.get()});
        else
            node_id_path = node_id;
    }
    Ref label = own_label(item);
    Ref label_path = first_text(item, {&s_label, &s_label_path_locale, &s_node_label_path});
    // exact_matches and the error text both read label_path, so a node without one falls back to
    // its label.
    if (PyUnicode_GET_LENGTH(label_path.get()) == 0) label_path = label;
    // Any one of three signs is enough: a non-empty children value, hasChildren being True itself,
    // or leaf being False itself. The last two are identity tests, so 1, "true" or a missing leaf
    // do not count.
    bool has_children = truthy(get(item, s_children).get());
    if (!has_children) has_children = get(item, s_has_children).get() == Py_True;
    if (!has_children) has_children = get(item, s_leaf).get() == Py_False;
    return call_kw(g_category_node.borrowed(), kw_node_fields, node_id, node_id_path, label, label_path,
                   boolean(has_children));
}

const FunctionDef parse_node_def{
    .name = "_parse_node",
    .qualname = "_parse_node",
    .doc = nullptr,
    .params = {arg("item", "dict[str, Any]"), kwarg("parent_path", "str")},
    .returns = "CategoryNode",
    .body = parse_node,
    .line = 133,
};

Ref label(Args a) {
    // The keys are tried one per first_text call, so text that is blank after stripping is passed
    // over. {"label": " ", "nodeLabel": "Toys"} gives "Toys"; a single call with all the keys
    // would stop at the blank one.
    for (const Name* key : {&s_label, &s_label_locale, &s_node_label, &s_alias}) {
        Ref text = first_text(a[0], {key});
        if (PyUnicode_GET_LENGTH(text.get())) return text;
    }
    return Ref::borrow(s_empty.get());
}

const FunctionDef label_def{
    .name = "_label",
    .qualname = "_label",
    .doc = nullptr,
    .params = {arg("item", "dict[str, Any]")},
    .returns = "str",
    .body = label,
    .line = 156,
};

Ref exact_matches(Args a) {
    Ref normalized = own_normalize(a[0]);
    List result;
    // Blank text matches nothing. Without this test it would equal any node whose label or path is
    // empty.
    if (!truthy(normalized.get())) return result.ref();
    for (Ref node : Iterate(a[1])) {
        // Either the full path or the bare label may match, and a node matching on both is added
        // once. Two nodes sharing a label under different parents both match, which resolve_label
        // then treats as ambiguous.
        if (equals(normalized.get(), own_normalize(getattr(node, s_label_path)).get()) ||
            equals(normalized.get(), own_normalize(getattr(node, s_label)).get()))
            result.append(node);
    }
    return result.ref();
}

const FunctionDef exact_matches_def{
    .name = "_exact_matches",
    .qualname = "_exact_matches",
    .doc = nullptr,
    .params = {arg("value", "str"), arg("matches", "list[CategoryNode]")},
    .returns = "list[CategoryNode]",
    .body = exact_matches,
    .line = 164,
};

Ref normalize_category_text(Args a) {
    static const Name s_full_width_colon("：");
    static const Name s_colon_spacing("\\s*:\\s*");
    static const Name s_whitespace("\\s+");
    static const Name s_space(" ");
    static const Name s_casefold("casefold");
    Ref text = strip(a[0]);
    // The full-width colon is turned into ":" first so that the spacing rule below sees one kind
    // of colon. "Home ： Garden  Tools" becomes "Home : Garden  Tools", then "Home:Garden  Tools",
    // then "home:garden tools".
    text = check(PyUnicode_Replace(text.get(), s_full_width_colon.get(), s_colon.get(), -1));
    Ref re = g_re.get();
    text = call_method(re, s_sub, s_colon_spacing, s_colon, text);
    text = call_method(re, s_sub, s_whitespace, s_space, text);
    return call_method(text, s_casefold);
}

const FunctionDef normalize_category_text_def{
    .name = "_normalize_category_text",
    .qualname = "_normalize_category_text",
    .doc = nullptr,
    .params = {arg("value", "str")},
    .returns = "str",
    .body = normalize_category_text,
    .line = 177,
};

Ref raise_match_error(Args a) {
    PyObject* value = a[0];
    PyObject* matches = a[1];
    PyObject* scope = a[2];
    // PyList_GET_SIZE does no type check, so matches must be a real list. Both ways through this
    // function throw: one for no nodes, one for several.
    if (PyList_GET_SIZE(matches) == 0)
        raise_exc(g_config_error(concat({str("未匹配到卖家精灵类目：").get(), value, str("（范围：").get(), scope,
                                              str("）").get()})));
    List candidates;
    // The message lists at most ten candidates; the slice is clipped when there are fewer. Each
    // shows its id path beside its label path, so the user can copy an exact value.
    for (Ref node : Iterate(check(PyList_GetSlice(matches, 0, 10)))) {
        Ref candidate = check(PyDict_New());
        check_status(PyDict_SetItem(candidate.get(), s_node_id_path_key.get(), getattr(node, s_node_id_path).get()));
        check_status(PyDict_SetItem(candidate.get(), s_label_path_key.get(), getattr(node, s_label_path).get()));
        candidates.append(candidate);
    }
    Ref printed = check(PyObject_Repr(candidates.get()));
    raise_exc(g_config_error(concat({str("卖家精灵类目存在多个匹配：").get(), value,
                                          str("。请补充完整类目路径或 nodeIdPath。候选：").get(), printed.get()})));
}

const FunctionDef raise_match_error_def{
    .name = "_raise_match_error",
    .qualname = "_raise_match_error",
    .doc = nullptr,
    .params = {arg("value", "str"), arg("matches", "list[CategoryNode]"), kwarg("scope", "str")},
    .returns = "None",
    .body = raise_match_error,
    .line = 186,
};

// ---- the module ---------------------------------------------------------------------------

Ref category_node_class() {
    Ref cls = ClassBuilder("CategoryNode", nullptr)
                  .annotate({{"id", "str"},
                             {"node_id_path", "str"},
                             {"label", "str"},
                             {"label_path", "str"},
                             {"has_children", "bool"}})
                  .build();
    // Frozen because nodes stay in the resolver's cache and are handed out again; assigning to a
    // field raises.
    return frozen_dataclass(cls);
}

void body(Module& m) {
    m.import("re");
    m.import_from("dataclasses", {"dataclass"});
    m.import_from("typing", {"Any"});
    m.import_from("tarnix.seller_sprite.api.payloads", {"csv", "market_id", "month_name"});
    m.import_from("tarnix.seller_sprite.domain.exceptions", {"SellerSpriteConfigError"});
    static const Name s_compile("compile");
    // Digits in groups parted by single colons, and nothing else. The pattern is compiled through
    // the "re" bound above, so that import has to come first.
    m.set("NODE_PATH_RE", call_method(m.get("re"), s_compile, str("^\\d+(?::\\d+)*$")));
    // The order matters: _category_key returns the first of these that has a value.
    m.set("CATEGORY_KEYS", check(Py_BuildValue("(ssss)", "nodeIdPaths", "nodeIdPath", "node", "category")));
    m.set("CategoryNode", category_node_class());
    m.set("SellerSpriteCategoryResolver", ClassBuilder("SellerSpriteCategoryResolver", "通过卖家精灵类目接口解析类目文本。")
                                              .def(resolver_init_def)
                                              .def(resolve_params_def)
                                              .def(resolve_def)
                                              .def(resolve_label_def)
                                              .def(nodes_def)
                                              .build());
    m.def(category_key_def);
    m.def(parse_nodes_def);
    m.def(parse_node_def);
    m.def(label_def);
    m.def(exact_matches_def);
    m.def(normalize_category_text_def);
    m.def(raise_match_error_def);
}

const ModuleDef module{
    .short_name = "categories",
    .path = "tarnix.seller_sprite.api.categories",
    .doc = nullptr,
    .body = body,
};

}  // namespace

PyMODINIT_FUNC PyInit_categories() { return tnx::init_module(module); }
