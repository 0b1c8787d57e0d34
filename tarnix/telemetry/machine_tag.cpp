// The machine identifier: a UUID v4 kept in CONFIG_DIR/machine_tag and
// cached for the life of the process.
#include <tnx/tnx.hpp>

namespace {
using namespace tnx;

const Global g_cached("_cached");
const Global g_file("_MACHINE_TAG_FILE");
const Global g_uuid("uuid");

const Name s_exists("exists"), s_read_text("read_text"), s_write_text("write_text"),
    s_strip("strip"), s_uuid4("uuid4"), s_parent("parent"), s_mkdir("mkdir"), s_utf8("utf-8");
const KwNames kw_encoding{"encoding"};
const KwNames kw_mkdir{"parents", "exist_ok"};

Ref get_machine_tag(Args) {
    // The cache is a module attribute, not a C++ static: body sets it to None, and resetting it to
    // a falsy value makes the next call go back to the file.
    if (Ref cached = g_cached.get(); truthy(cached.get())) return cached;

    if (truthy(call_method(g_file.get(), s_exists).get())) {
        Ref text = call_method_kw(g_file.get(), s_read_text, kw_encoding, s_utf8);
        Ref tag = call_method(text, s_strip);
        // A file that is empty or holds only whitespace counts as missing and is overwritten
        // below. Other text is accepted without a check of its form.
        if (truthy(tag.get())) {
            g_cached.set(tag.get());
            return g_cached.get();
        }
    }

    Ref fresh = check(PyObject_Str(call_method(g_uuid.get(), s_uuid4).get()));
    // Cached before anything is written, so a failed write still leaves later calls in this
    // process with the same value.
    g_cached.set(fresh.get());
    try {
        call_method_kw(getattr(g_file.get(), s_parent), s_mkdir, kw_mkdir, Py_True, Py_True);
        call_method_kw(g_file.get(), s_write_text, kw_encoding, g_cached.get(), s_utf8);
    } catch (const Raised&) {
        Caught error;
        // Only OSError, such as a read-only directory, is absorbed; any other error goes on to the
        // caller with the cache already filled.
        if (!error.matches(PyExc_OSError)) error.reraise();
        // Not persisted: this process keeps the identifier it made.
    }
    return g_cached.get();
}

const FunctionDef get_machine_tag_def{
    .name = "get_machine_tag",
    .qualname = "get_machine_tag",
    .doc = "获取本机唯一标识。\n\n"
           "    优先返回内存缓存，其次读取文件，首次运行时生成并持久化。\n\n"
           "    Returns:\n"
           "        UUID v4 格式的机器唯一标识字符串\n"
           "    ",
    .params = {},
    .returns = "str",
    .body = get_machine_tag,
    .line = 17,
};

void body(Module& m) {
    m.import("uuid");
    m.import_from("pathlib", {"Path"});
    m.import_from("tarnix.config", {"CONFIG_DIR"});
    m.set("_MACHINE_TAG_FILE",
          check(PyNumber_TrueDivide(m.get("CONFIG_DIR").get(), str("machine_tag").get())));
    // The attribute must exist before the first call, which reads it straight away.
    m.set("_cached", none());
    m.def(get_machine_tag_def);
}

const ModuleDef module{
    .short_name = "machine_tag",
    .path = "tarnix.telemetry.machine_tag",
    .doc = "机器唯一标识管理。\n\n"
           "在 ~/.config/tarnix/machine_tag 文件中持久化 UUID v4，\n"
           "首次运行时自动生成，后续复用（内存缓存 + 文件持久化双层）。\n",
    .body = body,
};

}  // namespace

PyMODINIT_FUNC PyInit_machine_tag() { return tnx::init_module(module); }
