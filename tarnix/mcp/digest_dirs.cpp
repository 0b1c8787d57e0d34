// Per-key credential directories: a short SHA-256 name per API key (and
// agent) under a root the caller gives, private to the owner.
#include <tnx/objects.hpp>
#include <tnx/tnx.hpp>

namespace {
using namespace tnx;

const Global g_hashlib("hashlib");
const Name s_sha256("sha256"), s_hexdigest("hexdigest"), s_mkdir("mkdir"), s_chmod("chmod");
const KwNames kw_mkdir{"parents", "exist_ok"};

// The same key and agent always lead to the same directory name. The key "k" with agent "a" hashes
// "k::a", and without an agent just "k".
Ref get_credential_dir_for_key(Args a) {
    PyObject* api_key = a[0];
    PyObject* base_root = a[1];
    PyObject* agent_name = a[2];

    Ref combined = Ref::borrow(api_key);
    // An empty agent name counts as none, so both forms share one directory.
    if (agent_name != Py_None && PyUnicode_GET_LENGTH(agent_name) > 0) {
        Ref with_sep = check(PyUnicode_Concat(api_key, str("::").get()));
        combined = check(PyUnicode_Concat(with_sep.get(), agent_name));
    }
    // A str with lone surrogates can't be encoded and raises here, before a directory is made.
    Ref data = check(PyUnicode_AsUTF8String(combined.get()));
    Ref digest = call_method(call_method(g_hashlib.get(), s_sha256, data), s_hexdigest);
    // Sixteen hex digits keep the first 64 bits of the digest.
    Ref key_hash = slice(digest.get(), 0, 16);

    // Uses the path's own "/" operator, so base_root must support it.
    Ref path = check(PyNumber_TrueDivide(base_root, key_hash.get()));
    // Missing parents are created and an existing directory is accepted, so repeated calls
    // succeed.
    call_method_kw(path, s_mkdir, kw_mkdir, Py_True, Py_True);
    Ref mode = check(PyLong_FromLong(0700));
    // The mode is set separately because the umask limits what mkdir grants and an existing
    // directory keeps its old mode. It applies to the last directory, not its parents.
    call_method(path, s_chmod, mode);
    return path;
}

const FunctionDef get_credential_dir_for_key_def{
    .name = "get_credential_dir_for_key",
    .qualname = "get_credential_dir_for_key",
    .doc = "将 API Key（+ 可选 agent_name）映射为固定长度的目录名。\n\n"
           "    传入 agent_name 时联合计算 SHA256，实现 Agent 级别的凭证物理隔离：\n"
           "    同一 API Key 在不同 Agent 工具（Claude Code / Cursor 等）下各自独立。\n\n"
           "    分隔符 \"::\" 防止 api_key 与 agent_name 拼接时产生哈希碰撞。\n"
           "    不传 agent_name 时退回纯 api_key 哈希，向后兼容旧目录结构。\n\n"
           "    Args:\n"
           "        api_key:    明文 API Key\n"
           "        base_root:  凭证存储根目录（如 ~/.config/tarnix/credentials_by_key/）\n"
           "        agent_name: 可选，标准化后的 Agent 名称（如 \"claude-code\"、\"cursor\"）\n\n"
           "    Returns:\n"
           "        该 API Key + Agent 对应的凭证隔离目录路径\n"
           "    ",
    .params = {arg("api_key", "str"), arg("base_root", "Path"), opt("agent_name", "str | None", dflt::none)},
    .returns = "Path",
    .body = get_credential_dir_for_key,
    .line = 15,
};

void body(Module& m) {
    m.import("hashlib");
    m.import_from("pathlib", {"Path"});
    m.def(get_credential_dir_for_key_def);
}

const ModuleDef module{
    .short_name = "digest_dirs",
    .path = "tarnix.mcp.digest_dirs",
    .doc = "MCP 凭证目录隔离模块。\n\n"
           "提供基于 API Key 哈希的凭证存储目录映射，实现多用户场景下的\n"
           "凭证物理隔离。\n",
    .body = body,
};

}  // namespace

// The interpreter looks this function up by name, so the part after PyInit_ must match the
// module's short name.
PyMODINIT_FUNC PyInit_digest_dirs() { return tnx::init_module(module); }
