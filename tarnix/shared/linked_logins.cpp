// Integration accounts: fetched from the ops system per platform, user names
// and passwords decrypted on the client (AES-256-CBC, IV prefix, PKCS#7).
#include <tnx/objects.hpp>
#include <tnx/own.hpp>
#include <tnx/tnx.hpp>

#include <string>
#include <string_view>

// The deployment's default key text, given to the build as hex so that any
// text survives the trip through the compiler command line; empty when the
// deployment configured none.
#ifndef TARNIX_DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY_HEX
#define TARNIX_DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY_HEX ""
#endif

namespace {
using namespace tnx;

// ---- module globals, read at call time ------------------------------------

const Global g_base64("base64");
const Global g_hashlib("hashlib");
const Global g_os("os");
const Global g_httpx("httpx");
const Global g_padding("padding");
const Global g_cipher("Cipher");
const Global g_algorithms("algorithms");
const Global g_modes("modes");
const Global g_auth_client_cls("AuthClient");
const Global g_get_ops_system_url("get_ops_system_url");
const Global g_get_mcp_request_headers("get_mcp_request_headers");
const Global g_parse_remote_response("parse_remote_response");
const Global g_env_key_name("ENV_INTEGRATION_ACCOUNT_ENCRYPT_KEY");
const Global g_default_key("DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY");
const Global g_http_error("IntegrationAccountHttpError");
const Global g_business_error("IntegrationAccountBusinessError");
const Global g_bad_json_error("IntegrationAccountBadJsonError");
const Global g_record("IntegrationAccountRecord");
const Global g_bundle("IntegrationAccountBundle");

const Name s_auth_client("auth_client"), s_jwt("jwt"), s_session_id("session_id"),
    s_encrypt_key("encrypt_key"), s_ops_system_url("ops_system_url");
const Name s_status_code("status_code"), s_business_code("business_code");
const Name s_init("__init__"), s_get("get"), s_update("update"), s_rstrip("rstrip"), s_getenv("getenv");
const Name s_get_token_by_session("get_token_by_session"), s_build_request_auth("build_request_auth");
const Name s_b64decode("b64decode"), s_sha256("sha256"), s_digest("digest"), s_aes("AES"), s_cbc("CBC"),
    s_decryptor("decryptor"), s_finalize("finalize"), s_pkcs7("PKCS7"), s_block_size("block_size"),
    s_unpadder("unpadder");
const Name s_data("data"), s_accounts("accounts"), s_name("name"), s_username("username"),
    s_password("password"), s_default_account("default_account"), s_platform("platform");
const Name s_slash("/"), s_ops("ops"), s_bearer("Bearer "), s_authorization("Authorization"),
    s_session_cookie("corvaleUserToken"), s_path("/api/v1/linked-logins"), s_empty("");

// The names stand in the order in which client_get_accounts passes the values to call_kw: the url
// goes first without a name, then these four. The lists below work the same way, with the response
// first for kw_parse. Reordering names without the values would bind them wrongly.
const KwNames kw_get{"params", "headers", "cookies", "timeout"};
const KwNames kw_parse{"http_error_cls", "business_error_cls", "bad_json_error_cls"};
const KwNames kw_record{"name", "username", "password"};
const KwNames kw_bundle{"platform", "default_account", "accounts"};
// Used once, for field(repr=False) on the password of the record class.
const KwNames kw_no_repr{"repr"};

// The classes whose constructors call up the chain, as `super()` sees them:
// the class a method was defined in, fixed when the class is made. Kept for
// the life of the process, like the module itself.
PyObject* defining_http_error = nullptr;
PyObject* defining_business_error = nullptr;

// Takes a reference of its own, so the class outlives the Ref that built it. The slot may be null,
// as on the first run of body; on a later run the previous class is released once the new one is
// in place.
void keep_class(PyObject*& slot, const Ref& cls) {
    Py_XSETREF(slot, Py_NewRef(cls.get()));
}

// ---- small helpers ------------------------------------------------------------

// `a, b = value`, with the interpreter's own messages.
std::pair<Ref, Ref> unpack_pair(PyObject* value) {
    Ref it = Ref::steal(PyObject_GetIter(value));
    if (!it) {
        // The message is rewritten only for a type with neither tp_iter nor the sequence protocol.
        // A TypeError raised inside an object's own __iter__ keeps its text, since the object was
        // iterable and failed for another reason.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value)->tp_iter && !PySequence_Check(value))
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
        throw Raised{};
    }
    // PyIter_Next returns null both at the end and on failure, so PyErr_Occurred has to tell the
    // two apart. A value with one item stops at i = 1 and reports "expected 2, got 1"; an error
    // from the iterator itself passes through unchanged.
    Ref items[2];
    for (int i = 0; i < 2; ++i) {
        items[i] = Ref::steal(PyIter_Next(it.get()));
        if (!items[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", 2, i);
            throw Raised{};
        }
    }
    // A third fetch is needed to learn that the iterator has ended. Null again means either the
    // end or an error, which is why the indicator is tested before the pair is returned.
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred()) throw Raised{};
    return {std::move(items[0]), std::move(items[1])};
}

// str(value or "").strip()
Ref text_field(PyObject* value) {
    // None, 0, an empty list and other falsy values all become the empty string, so callers need
    // only test the length. Anything else goes through str first: the number 42 gives "42", and "
    // ops1 " gives "ops1".
    if (!truthy(value)) return Ref::borrow(s_empty.get());
    Ref text = check(PyObject_Str(value));
    return strip(text.get());
}

// super(cls, self).__init__(message)
void init_base(PyObject* cls, PyObject* self, PyObject* message) {
    // The class passed to super is the one that defines the constructor, not type(self). With
    // type(self), an instance of a subclass that inherits this constructor would find the same
    // constructor again and recurse without end.
    Ref parent = call(reinterpret_cast<PyObject*>(&PySuper_Type), cls, self);
    call_method(parent, s_init, message);
}

std::string from_hex(std::string_view hex) {
    // Gives -1 for a character that is not a hex digit; both letter cases are accepted.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    // Two digits make one byte, so "4a4B" gives 74 and 75, the text "JK". The i + 1 bound leaves
    // out a last unpaired digit, and also keeps an empty input from entering the loop.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        // Decoding ends at the first pair with a bad digit and keeps the bytes made so far; no
        // error is raised.
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// The decoding error of a decrypted field would carry the whole plain text
// (its `object`, shown by repr). The same error without it: same type,
// codec, positions and reason, an empty object.
Ref redacted_decode_error(PyObject* original) {
    // Start and end are copied as plain numbers while the original still has its bytes. They are
    // then stored in the new error as they are, although its object is empty, so the position of
    // the bad byte can still be reported.
    Py_ssize_t start = 0, end = 0;
    if (PyUnicodeDecodeError_GetStart(original, &start) < 0 || PyUnicodeDecodeError_GetEnd(original, &end) < 0)
        throw Raised{};
    Ref encoding = check(PyUnicodeDecodeError_GetEncoding(original));
    Ref reason = check(PyUnicodeDecodeError_GetReason(original));
    return check(PyUnicodeDecodeError_Create(utf8(encoding.get()).data(), "", 0, start, end,
                                             utf8(reason.get()).data()));
}

// ---- exception constructors ---------------------------------------------------------

Ref http_error_init(Args a) {
    PyObject* self = a[0];
    // Only the message goes up the chain; the status code is set on the instance once the base
    // constructor has returned. a[1] and a[2] follow the order of params in the definition below.
    init_base(defining_http_error, self, a[2]);
    setattr(self, s_status_code, a[1]);
    return none();
}

const FunctionDef http_error_init_def{
    .name = "__init__",
    .qualname = "IntegrationAccountHttpError.__init__",
    .doc = nullptr,
    .params = {arg("self"), arg("status_code", "int"), arg("message", "str")},
    .returns = nullptr,
    .body = http_error_init,
    .line = 31,
};

Ref business_error_init(Args a) {
    PyObject* self = a[0];
    // Same order as in http_error_init, but with this class's own slot: using the other one would
    // fail, because super demands that self be an instance of the class it is given. The code is
    // stored as received, int or str.
    init_base(defining_business_error, self, a[2]);
    setattr(self, s_business_code, a[1]);
    return none();
}

const FunctionDef business_error_init_def{
    .name = "__init__",
    .qualname = "IntegrationAccountBusinessError.__init__",
    .doc = nullptr,
    .params = {arg("self"), arg("business_code", "int | str"), arg("message", "str")},
    .returns = nullptr,
    .body = business_error_init,
    .line = 42,
};

// ---- field decryption -----------------------------------------------------------------

Ref decrypt_integration_account_value(Args a) {
    // The decoded value is a 16-byte IV followed by the ciphertext. With 32 bytes in all there is
    // one AES block to decrypt, and since PKCS#7 adds at least one byte of padding, that block
    // holds at most 15 bytes of text.
    PyObject* encrypted_b64 = a[0];
    PyObject* raw_key = a[1];

    Ref data;
    try {
        data = call_method(g_base64.get(), s_b64decode, encrypted_b64);
    } catch (const Raised&) {
        Caught error;
        // Errors outside Exception, such as KeyboardInterrupt, go on unchanged. The rest become
        // the module's own error, with the decoding error as its cause.
        if (!error.matches(PyExc_Exception)) error.reraise();
        raise_from(g_bad_json_error(str("集成账号字段不是有效的 base64")), error.value());
    }
    const Py_ssize_t size = PyObject_Size(data.get());
    if (size < 0) throw Raised{};
    // Sixteen bytes would be an IV with nothing behind it, so 17 is the smallest size that gets
    // past this test.
    if (size <= 16) raise_exc(g_bad_json_error(str("集成账号字段密文长度非法")));

    Ref iv = slice(data.get(), 0, 16);
    Ref ciphertext = slice(data.get(), 16, PY_SSIZE_T_MAX);

    Ref key_bytes = check(PyUnicode_AsUTF8String(raw_key));
    // Hashing turns key text of any length into the 32 bytes that AES-256 takes. A SHA-256 digest
    // is exactly that long, so the slice below keeps all of it.
    Ref digest = call_method(call_method(g_hashlib.get(), s_sha256, key_bytes), s_digest);
    Ref key = slice(digest.get(), 0, 32);

    // The class is fetched before its arguments are built, which is the order Python uses for a
    // call expression; a missing global therefore fails at the same step.
    Ref cipher_cls = g_cipher.get();
    Ref algorithms = g_algorithms.get();
    Ref algorithm = call_method(algorithms, s_aes, key);
    Ref mode = call_method(g_modes.get(), s_cbc, iv);
    Ref cipher = call(cipher_cls, algorithm, mode);
    Ref decryptor = call_method(cipher, s_decryptor);
    // The decryptor returns its output in pieces, so the results of update and finalize must both
    // be kept and joined. What comes out is still padded.
    Ref head = call_method(decryptor, s_update, ciphertext);
    Ref tail = call_method(decryptor, s_finalize);
    Ref padded = check(PyNumber_Add(head.get(), tail.get()));

    Ref plaintext;
    // AES.block_size is given in bits, 128, and PKCS7 expects bits as well, so no conversion is
    // needed.
    Ref block_size = getattr(getattr(algorithms, s_aes), s_block_size);
    Ref unpadder = call_method(call_method(g_padding.get(), s_pkcs7, block_size), s_unpadder);
    // Only the unpadding is covered by this try. A wrong key usually shows up here, since
    // random-looking bytes seldom end in valid padding, and the ValueError becomes the error that
    // asks to check key or ciphertext. When such bytes do pass by chance, the UTF-8 step below is
    // the next check.
    try {
        Ref first = call_method(unpadder, s_update, padded);
        Ref last = call_method(unpadder, s_finalize);
        plaintext = check(PyNumber_Add(first.get(), last.get()));
    } catch (const Raised&) {
        Caught error;
        if (!error.matches(PyExc_ValueError)) error.reraise();
        raise_from(g_bad_json_error(str("集成账号字段解密失败，请检查密钥或密文")), error.value());
    }
    try {
        return check(PyUnicode_FromEncodedObject(plaintext.get(), "utf-8", "strict"));
    } catch (const Raised&) {
        Caught error;
        if (!error.matches(PyExc_UnicodeDecodeError)) error.reraise();
        // The order of these three steps matters: the copy reads from the caught error, so it
        // comes before discard, and discard comes before the raise so that the new error does not
        // pick up the old one as its context.
        Ref redacted = redacted_decode_error(error.value());
        error.discard();  // no link to the original either
        raise_exc(redacted);
    }
}

const FunctionDef decrypt_def{
    .name = "decrypt_integration_account_value",
    .qualname = "decrypt_integration_account_value",
    .doc = "解密集成账号字段。",
    .params = {arg("encrypted_b64", "str"), arg("raw_key", "str")},
    .returns = "str",
    .body = decrypt_integration_account_value,
    .line = 71,
};
const OwnFunction own_decrypt{decrypt_def};

// ---- the client ---------------------------------------------------------------------------

Ref client_init(Args a) {
    // The indexes follow params in client_init_def: self, auth_client, jwt, session_id,
    // encrypt_key. A parameter added in the middle there shifts the ones read here.
    PyObject* self = a[0];
    PyObject* auth_client = a[1];
    PyObject* encrypt_key = a[4];

    // Any falsy auth_client, not just None, is replaced by an AuthClient made without arguments.
    Ref client = truthy(auth_client) ? Ref::borrow(auth_client) : call(g_auth_client_cls.get());
    setattr(self, s_auth_client, client.get());
    setattr(self, s_jwt, a[2]);
    setattr(self, s_session_id, a[3]);

    // The key comes from the argument, else from the environment variable, else from the built-in
    // default. Each step tests for truth, so a variable that is set but blank counts as unset. The
    // choice is made once: a later change to the environment does not reach an existing client.
    Ref key = Ref::borrow(encrypt_key);
    if (!truthy(key.get())) key = call_method(g_os.get(), s_getenv, g_env_key_name.get());
    if (!truthy(key.get())) key = g_default_key.get();
    setattr(self, s_encrypt_key, key.get());

    Ref url = call(g_get_ops_system_url.get());
    // All trailing slashes are removed, however many there are, because the request path begins
    // with one and is appended directly.
    setattr(self, s_ops_system_url, call_method(url, s_rstrip, s_slash).get());
    return none();
}

const FunctionDef client_init_def{
    .name = "__init__",
    .qualname = "IntegrationAccountClient.__init__",
    .doc = nullptr,
    .params = {arg("self"), opt("auth_client", "AuthClient | None", dflt::none),
               opt("jwt", "str | None", dflt::none), opt("session_id", "str | None", dflt::none),
               opt("encrypt_key", "str | None", dflt::none)},
    .returns = "None",
    .body = client_init,
    .line = 103,
};

Ref client_get_auth(Args a) {
    PyObject* self = a[0];
    PyObject* alias = a[1];

    // The session id decides which way the request is authenticated. With one, headers and cookies
    // are built here; without one, the auth client supplies both and the stored jwt is not read.
    Ref session_id = getattr(self, s_session_id);
    if (truthy(session_id.get())) {
        // A jwt given to the constructor wins. Only when it is falsy is the auth client asked for
        // a token, and that token is not stored on self, so the next call asks again.
        Ref token = getattr(self, s_jwt);
        if (!truthy(token.get()))
            token = call_method(getattr(self, s_auth_client), s_get_token_by_session, session_id, alias);
        // PyUnicode_Concat accepts only str objects, so the token is converted before the prefix
        // is joined to it.
        Ref token_text = check(PyObject_Str(token.get()));
        Ref headers = check(PyDict_New());
        Ref bearer = check(PyUnicode_Concat(s_bearer.get(), token_text.get()));
        check_status(PyDict_SetItem(headers.get(), s_authorization.get(), bearer.get()));
        // Merged after Authorization is set, so an entry with that same key in the request headers
        // replaces the one built above.
        call_method(headers, s_update, call(g_get_mcp_request_headers.get()));
        Ref cookies = check(PyDict_New());
        check_status(PyDict_SetItem(cookies.get(), s_session_cookie.get(), session_id.get()));
        return check(PyTuple_Pack(2, headers.get(), cookies.get()));
    }

    // The update below changes the headers object returned by the auth client in place rather than
    // a copy. As in the session branch, request headers win over entries with the same key.
    Ref auth = call_method(getattr(self, s_auth_client), s_build_request_auth, alias);
    auto [headers, cookies] = unpack_pair(auth.get());
    Ref update = getattr(headers, s_update);  // looked up before the agent headers are read
    call(update, call(g_get_mcp_request_headers.get()));
    return check(PyTuple_Pack(2, headers.get(), cookies.get()));
}

const FunctionDef client_get_auth_def{
    .name = "_get_auth",
    .qualname = "IntegrationAccountClient._get_auth",
    .doc = nullptr,
    .params = {arg("self"), opt("alias", "str", dflt::text("ops"))},
    .returns = "tuple[dict[str, str], dict[str, str]]",
    .body = client_get_auth,
    .line = 117,
};
const OwnMethod own_get_auth{client_get_auth_def};

Ref client_get_accounts(Args a) {
    PyObject* self = a[0];
    PyObject* platform = a[1];

    Ref auth = own_get_auth(self, s_ops);
    // The pair is unpacked through iteration although _get_auth builds a tuple itself, so a
    // replacement that returns a list or another iterable of two items works too.
    auto [headers, cookies] = unpack_pair(auth.get());

    Ref http_get = getattr(g_httpx.get(), s_get);  // the callee first, then its arguments
    Ref url = check(PyNumber_Add(getattr(self, s_ops_system_url).get(), s_path.get()));
    Ref params = check(PyDict_New());
    check_status(PyDict_SetItem(params.get(), s_platform.get(), platform));
    // httpx counts this in seconds and applies it separately to connecting, reading, writing and
    // waiting for a pooled connection, so a whole request can take longer than 20 seconds.
    Ref timeout = check(PyLong_FromLong(20));
    Ref response = call_kw(http_get, kw_get, url, params, headers, cookies, timeout);

    // The parser is fetched first and then the three error classes, in argument order. They are
    // looked up on each fetch, so a global rebound by a test or by host code takes effect on the
    // next call.
    Ref parse = g_parse_remote_response.get();
    Ref http_error = g_http_error.get();
    Ref business_error = g_business_error.get();
    Ref bad_json_error = g_bad_json_error.get();
    Ref payload = call_kw(parse, kw_parse, response, http_error, business_error, bad_json_error);
    Ref data = get(payload.get(), s_data);
    // None, a list or a string under "data" ends the fetch here, so the reads below can rely on a
    // dict.
    if (!PyDict_Check(data.get())) raise_exc(g_bad_json_error(str("集成账号接口返回缺少 data 对象")));

    List records;
    Ref accounts = get(data.get(), s_accounts);
    // A null or empty list of accounts is not an error: the loop runs zero times and the bundle
    // carries an empty tuple.
    if (!truthy(accounts.get())) accounts = check(PyList_New(0));
    for (Ref item : Iterate(accounts)) {
        if (!PyDict_Check(item.get())) continue;
        Ref name = text_field(get(item.get(), s_name).get());
        Ref username = text_field(get(item.get(), s_username).get());
        Ref password = text_field(get(item.get(), s_password).get());
        // The test is on the trimmed text before decryption. An entry with a blank name, username
        // or password is skipped silently, while one that is complete but cannot be decrypted
        // raises and ends the whole fetch, so no partial bundle is returned.
        if (!PyUnicode_GET_LENGTH(name.get()) || !PyUnicode_GET_LENGTH(username.get()) ||
            !PyUnicode_GET_LENGTH(password.get()))
            continue;
        // C++17 evaluates the callee before the arguments, so the function is looked up before
        // encrypt_key is read, as in Python. The name stays as received; only username and
        // password are decrypted.
        Ref plain_username = own_decrypt.callee()(username, getattr(self, s_encrypt_key));
        Ref plain_password = own_decrypt.callee()(password, getattr(self, s_encrypt_key));
        records.append(call_kw(g_record.get(), kw_record, name, plain_username, plain_password));
    }

    Ref default_account = text_field(get(data.get(), s_default_account).get());
    // Blank becomes None, so a reader of the bundle has a single way to test for no default. The
    // name is not compared with the records, which may have left that account out.
    if (!PyUnicode_GET_LENGTH(default_account.get())) default_account = none();

    Ref platform_value = get(data.get(), s_platform);
    // The platform named in the reply comes first, then the one asked for. A reply of "  " is
    // truthy but trims to nothing, so the next line falls back to the argument, this time
    // untrimmed.
    Ref bundle_platform = text_field(truthy(platform_value.get()) ? platform_value.get() : platform);
    if (!PyUnicode_GET_LENGTH(bundle_platform.get())) bundle_platform = Ref::borrow(platform);

    // A tuple keeps the accounts of the frozen bundle from being added to or replaced afterwards.
    Ref accounts_tuple = records.tuple();
    return call_kw(g_bundle.get(), kw_bundle, bundle_platform, default_account, accounts_tuple);
}

const FunctionDef client_get_accounts_def{
    .name = "get_accounts",
    .qualname = "IntegrationAccountClient.get_accounts",
    .doc = "拉取指定平台账号并解密。",
    .params = {arg("self"), arg("platform", "str")},
    .returns = "IntegrationAccountBundle",
    .body = client_get_accounts,
    .line = 140,
};

// ---- the module body, in source order ------------------------------------------------------

Ref error_class(const char* name, const char* doc, const char* code, PyObject* base) {
    // Serves the two classes that add no constructor; the HTTP and business errors need a def as
    // well and are built in place.
    return ClassBuilder(name, doc, {base}).attr("code", str(code)).build();
}

void body(Module& m) {
    // The imports must run first: the class definitions below fetch RemoteError and field back
    // from the module by name.
    m.import("base64");
    m.import("hashlib");
    m.import("os");
    m.import_from("dataclasses", {"dataclass", "field"});
    m.import("httpx");
    m.import_as("cryptography.hazmat.primitives.padding", "padding");
    m.import_from("cryptography.hazmat.primitives.ciphers", {"Cipher", "algorithms", "modes"});
    m.import_from("tarnix.auth", {"AuthClient"});
    m.import_from("tarnix.auth.config", {"get_ops_system_url"});
    m.import_from("tarnix.mcp.context", {"get_mcp_request_headers"});
    m.import_from("tarnix.shared.exceptions", {"RemoteError"});
    m.import_from("tarnix.shared.http", {"parse_remote_response"});

    m.set("ENV_INTEGRATION_ACCOUNT_ENCRYPT_KEY", str("INTEGRATION_ACCOUNT_ENCRYPT_KEY"));
    m.set("DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY", str(from_hex(TARNIX_DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY_HEX)));

    // The HTTP, business and bad-JSON errors all derive from this class, so one handler for it
    // catches the three, and a handler for RemoteError catches them too.
    Ref base = error_class("IntegrationAccountError", "集成账号接口错误。", "INTEGRATION_ACCOUNT_ERROR",
                           m.get("RemoteError").get());
    m.set("IntegrationAccountError", base);

    Ref http_error = ClassBuilder("IntegrationAccountHttpError", "集成账号 HTTP 错误。", {base.get()})
                         .attr("code", str("INTEGRATION_ACCOUNT_HTTP_ERROR"))
                         .def(http_error_init_def)
                         .build();
    // The slot is filled before the class is published under its name, so nobody can reach the
    // constructor through the module while the slot is still null.
    keep_class(defining_http_error, http_error);
    m.set("IntegrationAccountHttpError", http_error);

    Ref business_error = ClassBuilder("IntegrationAccountBusinessError", "集成账号业务错误。", {base.get()})
                             .attr("code", str("INTEGRATION_ACCOUNT_BUSINESS_ERROR"))
                             .def(business_error_init_def)
                             .build();
    keep_class(defining_business_error, business_error);
    m.set("IntegrationAccountBusinessError", business_error);

    m.set("IntegrationAccountBadJsonError", error_class("IntegrationAccountBadJsonError", "集成账号响应结构错误。",
                                                        "INTEGRATION_ACCOUNT_BAD_JSON", base.get()));

    // The password stays out of the generated repr, so a record printed or
    // logged by host code never shows it.
    Ref hidden = call_kw(m.get("field"), kw_no_repr, Py_False);
    // A dataclass reads options for a field from a field object stored as the class attribute of
    // that name, hence attr as well as annotate. The field object has no default, so password
    // remains a required argument.
    Ref record = ClassBuilder("IntegrationAccountRecord", "单个集成账号。")
                     .annotate({{"name", "str"}, {"username", "str"}, {"password", "str"}})
                     .attr("password", hidden)
                     .build();
    // The annotations must be in place by now, because a dataclass collects its fields when it is
    // applied. Frozen means that assigning to a field of a finished record raises.
    m.set("IntegrationAccountRecord", frozen_dataclass(record));

    Ref bundle = ClassBuilder("IntegrationAccountBundle", "平台账号集合。")
                     .annotate({{"platform", "str"},
                                {"default_account", "str | None"},
                                {"accounts", "tuple[IntegrationAccountRecord, ...]"}})
                     .build();
    m.set("IntegrationAccountBundle", frozen_dataclass(bundle));

    m.def(decrypt_def);

    m.set("IntegrationAccountClient", ClassBuilder("IntegrationAccountClient", "统一拉取并解密各平台集成账号。")
                                          .def(client_init_def)
                                          .def(client_get_auth_def)
                                          .def(client_get_accounts_def)
                                          .build());
}

const ModuleDef module{
    .short_name = "linked_logins",
    .path = "tarnix.shared.linked_logins",
    .doc = "集成账号远端获取与客户端解密。",
    .body = body,
};

}  // namespace

// The import system looks for PyInit_ followed by the last part of the module name, so this
// function and the extension file must be renamed together.
PyMODINIT_FUNC PyInit_linked_logins() { return tnx::init_module(module); }
