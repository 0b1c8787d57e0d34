// Country code -> Amazon marketplace, and product page URLs.
#include <tnx/own.hpp>
#include <tnx/tnx.hpp>

namespace {
using namespace tnx;

const Global g_marketplaces("_MARKETPLACES");
const Global g_unsupported("UnsupportedMarketplaceError");
const Name s_base_url("base_url");

Ref resolve_marketplace(Args a) {
    PyObject* country = a[0];
    // " us " becomes "US", so case and outer spaces in the input do not matter.
    Ref normalized = upper(strip(country).get());
    Ref table = g_marketplaces.get();
    try {
        return check(PyObject_GetItem(table.get(), normalized.get()));
    } catch (const Raised&) {
        Caught error;
        // Only a missing key is turned into the unsupported-marketplace error; any other failure
        // of the lookup keeps its own type.
        if (!error.matches(PyExc_KeyError)) error.reraise();
        // Listing a dict gives its keys, and sorting them makes the message independent of
        // insertion order: DE, JP, UK, US.
        Ref codes = check(PySequence_List(table.get()));
        check_status(PyList_Sort(codes.get()));
        Ref supported = check(PyUnicode_Join(str(", ").get(), codes.get()));
        // The message quotes the country as the caller wrote it, not the normalized form.
        Ref message = concat({str("不支持的国家: ").get(), country, str("，支持: ").get(), supported.get()});
        raise_from(g_unsupported(message), error.value());
    }
}

const FunctionDef resolve_marketplace_def{
    .name = "resolve_marketplace",
    .qualname = "resolve_marketplace",
    .doc = "按国家名解析 Amazon 站点。",
    .params = {arg("country", "str")},
    .returns = "Marketplace",
    .body = resolve_marketplace,
    .line = 16,
};
const OwnFunction own_resolve_marketplace{resolve_marketplace_def};

Ref build_product_url(Args a) {
    // Resolving comes first, so an unsupported country raises before the ASIN is touched.
    Ref marketplace = own_resolve_marketplace(a[1]);
    Ref base_url = getattr(marketplace, s_base_url);
    // "%U" below accepts only a str object, so another kind of base_url is first formatted as an
    // f-string would, with no format spec.
    if (!PyUnicode_CheckExact(base_url.get())) base_url = check(PyObject_Format(base_url.get(), nullptr));
    Ref asin = upper(strip(a[0]).get());
    return check(PyUnicode_FromFormat("%U/dp/%U", base_url.get(), asin.get()));
}

const FunctionDef build_product_url_def{
    .name = "build_product_url",
    .qualname = "build_product_url",
    .doc = "构造商品详情页 URL。",
    .params = {arg("asin", "str"), arg("country", "str")},
    .returns = "str",
    .body = build_product_url,
    .line = 27,
};

struct Storefront {
    const char* country;
    const char* base_url;
};
// Keep each country upper case and free of outer spaces: the lookup normalizes its input that way,
// so a key such as "us" would not be found.
constexpr Storefront kStorefronts[] = {
    {"US", "https://www.amazon.com"},
    {"UK", "https://www.amazon.co.uk"},
    {"DE", "https://www.amazon.de"},
    {"JP", "https://www.amazon.co.jp"},
};

void body(Module& m) {
    m.import_from("tarnix.amazon_rufus.domain.exceptions", {"UnsupportedMarketplaceError"});
    m.import_from("tarnix.amazon_rufus.domain.models", {"Marketplace"});
    static const KwNames kw_marketplace{"country", "base_url"};
    // Needs the import above: the table's values are instances of this class.
    Ref marketplace = m.get("Marketplace");
    Ref table = check(PyDict_New());
    for (const Storefront& s : kStorefronts) {
        Ref code = str(s.country);
        Ref value = call_kw(marketplace, kw_marketplace, code, str(s.base_url));
        check_status(PyDict_SetItem(table.get(), code.get(), value.get()));
    }
    m.set("_MARKETPLACES", table);
    m.def(resolve_marketplace_def);
    m.def(build_product_url_def);
}

const ModuleDef module{
    .short_name = "region_lookup",
    .path = "tarnix.amazon_rufus.runtime.region_lookup",
    .doc = "Amazon 国家站点固定映射。",
    .body = body,
};

}  // namespace

PyMODINIT_FUNC PyInit_region_lookup() { return tnx::init_module(module); }
