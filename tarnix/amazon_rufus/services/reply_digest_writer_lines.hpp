// reply_digest_writer: report lines and where they go. A line sink takes
// `line()` (start a line) and `add(piece)`; the fast route writes through
// `BufferLines` straight into the report buffer, the methods through
// `ListLines` into the list they return. The layouts both routes share
// (table lines, link lines) are written once here, over any sink.
#pragma once

#include "reply_digest_writer_report_buffer.hpp"

#include <vector>

namespace {

// Part of a str: s[start:end].
struct Span {
    PyObject* s;  // borrowed: the answer's data, a Name, or kept alive by the lane
    Py_ssize_t start, end;
    bool empty() const noexcept { return start >= end; }
};

// A text made of spans. Most texts are one span: that one is held inline,
// longer ones on the heap.
class Text {
public:
    Text() = default;
    Text(std::initializer_list<Span> spans) {
        for (const Span& s : spans) push_back(s);
    }
    Span* begin() noexcept { return n_ <= 1 ? &one_ : many_.data(); }
    Span* end() noexcept { return begin() + n_; }
    const Span* begin() const noexcept { return n_ <= 1 ? &one_ : many_.data(); }
    const Span* end() const noexcept { return begin() + n_; }
    size_t size() const noexcept { return n_; }
    bool empty() const noexcept { return n_ == 0; }
    Span& front() noexcept { return *begin(); }
    Span& back() noexcept { return begin()[n_ - 1]; }
    const Span& front() const noexcept { return *begin(); }
    const Span& back() const noexcept { return begin()[n_ - 1]; }
    void push_back(const Span& s) {
        if (n_ == 0) {
            one_ = s;
        } else {
            if (n_ == 1) {
                many_.clear();
                many_.push_back(one_);
            }
            many_.push_back(s);
        }
        ++n_;
    }
    void pop_back() noexcept {
        if (n_ == 2) {
            one_ = many_[0];
            many_.clear();
        } else if (n_ > 2) {
            many_.pop_back();
        }
        --n_;
    }
    // Only the first span is ever erased.
    void erase(const Span*) {
        if (n_ == 2) {
            one_ = many_[1];
            many_.clear();
        } else if (n_ > 2) {
            many_.erase(many_.begin());
        }
        --n_;
    }
    void reserve(size_t n) {
        if (n > 1) many_.reserve(n);
    }
    // Only appends: `at` is end().
    void insert(const Span*, const Span* first, const Span* last) {
        for (; first != last; ++first) push_back(*first);
    }

private:
    Span one_{nullptr, 0, 0};
    std::vector<Span> many_;
    size_t n_ = 0;
};

Span whole(const Name& name) { return {name.get(), 0, PyUnicode_GET_LENGTH(name.get())}; }

bool text_empty(const Text& t) noexcept {
    for (const Span& s : t)
        if (!s.empty()) return false;
    return true;
}

// The text with white space stripped at both ends across its spans.
Text strip_text(Text t) {
    while (!t.empty()) {
        Span& s = t.front();
        s.start = with_kind(s.s, [&](const auto& v) { return strip_within(v, {s.start, s.end}).start; });
        if (!s.empty()) break;
        t.erase(t.begin());
    }
    while (!t.empty()) {
        Span& s = t.back();
        with_kind(s.s, [&](const auto& v) {
            while (s.end > s.start && is_space(v[s.end - 1])) --s.end;
        });
        if (!s.empty()) break;
        t.pop_back();
    }
    return t;
}

// Lines written straight to the report buffer, each with a "\n" before it.
class BufferLines {
public:
    explicit BufferLines(ReportBuffer& out) noexcept : out_(out) {}
    void line() {
        out_.put_newline();
        ++count_;
    }
    void add(const Span& s) { out_.put(s.s, s.start, s.end); }
    void add(const Name& name) { out_.put(name); }
    void add(PyObject* s) { out_.put(s); }
    void add(const Text& t) {
        for (const Span& s : t) add(s);
    }
    size_t count() const noexcept { return count_; }

private:
    ReportBuffer& out_;
    size_t count_ = 0;
};

// Lines appended to a list as strs: `lines.append(...)`. The pieces of a
// line (strs, subclasses read as their text) must live until the next
// line() or finish().
class ListLines {
public:
    explicit ListLines(List& out) noexcept : out_(out) {}
    void line() {
        finish();
        open_ = true;
    }
    void add(const Name& name) { text_.add(name.get()); }
    void add(PyObject* s) { text_.add(s); }
    void add(const Ref& s) { text_.add(s.get()); }
    // Appends the line being built, if any.
    void finish() {
        if (!open_) return;
        out_.append(text_.build());
        text_.clear();
        open_ = false;
    }

private:
    List& out_;
    TextBuilder text_;
    bool open_ = false;
};

// "| " + " | ".join(cells) + " |", with "" for the cells missing up to `width`.
template <class Out, class Cells>
void pipe_line(Out& out, const Cells& cells, size_t width) {
    out.line();
    out.add(s_pipe_open);
    const size_t n = std::max(cells.size(), width);
    for (size_t i = 0; i < n; ++i) {
        if (i) out.add(s_cell_sep);
        if (i < cells.size()) out.add(cells[i]);
    }
    out.add(s_pipe_close);
}

// "| " + " | ".join(["---"] * width) + " |"
template <class Out>
void delimiter_line(Out& out, size_t width) {
    out.line();
    out.add(s_pipe_open);
    for (size_t i = 0; i < width; ++i) {
        if (i) out.add(s_cell_sep);
        out.add(s_delimiter_cell);
    }
    out.add(s_pipe_close);
}

bool is_empty(const Span& s) noexcept { return s.empty(); }
bool is_empty(PyObject* s) noexcept { return PyUnicode_GET_LENGTH(s) == 0; }  // an exact str

// The lines of a link item dict from its cleaned fields (pieces that know
// whether they are empty): "- " + the label (asin and title joined with
// " - ", then the source in parentheses when asked for), "  " + href,
// "  " + description, each only when not empty.
template <class Out, class Piece>
void link_lines(Out& out, const Piece& asin, const Piece& title, const Piece& href, const Piece& source,
                const Piece& description, bool include_source) {
    const bool with_source = include_source && !is_empty(source);
    if (!is_empty(asin) || !is_empty(title) || with_source) {
        out.line();
        out.add(s_dash);
        if (!is_empty(asin)) out.add(asin);
        if (!is_empty(title)) {
            if (!is_empty(asin)) out.add(s_label_sep);
            out.add(title);
        }
        if (with_source) {
            out.add(is_empty(asin) && is_empty(title) ? s_open_paren : s_space_open_paren);
            out.add(source);
            out.add(s_close_paren);
        }
    }
    for (const Piece* field : {&href, &description}) {
        if (is_empty(*field)) continue;
        out.line();
        out.add(s_indent);
        out.add(*field);
    }
}

}  // namespace
