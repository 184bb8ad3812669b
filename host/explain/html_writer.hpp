// The one way the program writes HTML: markup only from literals written in
// the program itself (a Markup can be made at compile time only), and every
// other text, whatever it holds, escaped on its way in. Nothing read from a
// database or typed on a command line can become a tag or an attribute.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kuvra::host {

// A piece of markup: a tag or attribute name, or a fixed fragment such as
// the page's style sheet. consteval: only a compile-time literal makes one.
class Markup {
public:
    consteval Markup(const char* literal) : text_(literal) {}  // NOLINT: a literal converts on purpose
    std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

class HtmlWriter {
public:
    struct Attribute {
        Markup name;
        std::string_view value;  // escaped
    };

    // <name attributes...>; `close` writes the matching end tag.
    void open(Markup name, std::initializer_list<Attribute> attributes = {});
    void close(Markup name);
    // <name attributes.../> (SVG shapes).
    void empty(Markup name, std::initializer_list<Attribute> attributes = {});
    // <name>text</name>.
    void element(Markup name, std::string_view text, std::initializer_list<Attribute> attributes = {});
    // Text content, escaped.
    void text(std::string_view text);
    // A fixed fragment of the program's own.
    void markup(Markup fragment) { out_ += fragment.text(); }
    // `text` as a quoted CSS string, for a style sheet's `content`: every
    // ASCII character but a letter, a digit or a space as a hex escape, so
    // that nothing in it can end the string, the rule or the style element;
    // control characters as U+FFFD, and other UTF-8 as it is.
    void css_string(std::string_view text);

    const std::string& html() const { return out_; }

    // &, <, >, " and ' as character references; control characters other
    // than tab and line end as U+FFFD.
    static void escape(std::string& out, std::string_view text);

private:
    void start_tag(Markup name, std::initializer_list<Attribute> attributes);
    std::string out_;
};

}  // namespace kuvra::host
