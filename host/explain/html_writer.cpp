#include "explain/html_writer.hpp"

namespace kuvra::host {

void HtmlWriter::escape(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            case '\t':
            case '\n': out += c; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += "\xEF\xBF\xBD";
                } else {
                    out += c;
                }
        }
    }
}

void HtmlWriter::start_tag(Markup name, std::initializer_list<Attribute> attributes) {
    out_ += '<';
    out_ += name.text();
    for (const Attribute& attribute : attributes) {
        out_ += ' ';
        out_ += attribute.name.text();
        out_ += "=\"";
        escape(out_, attribute.value);
        out_ += '"';
    }
}

void HtmlWriter::open(Markup name, std::initializer_list<Attribute> attributes) {
    start_tag(name, attributes);
    out_ += '>';
}

void HtmlWriter::close(Markup name) {
    out_ += "</";
    out_ += name.text();
    out_ += '>';
}

void HtmlWriter::empty(Markup name, std::initializer_list<Attribute> attributes) {
    start_tag(name, attributes);
    out_ += "/>";
}

void HtmlWriter::element(Markup name, std::string_view text, std::initializer_list<Attribute> attributes) {
    open(name, attributes);
    escape(out_, text);
    close(name);
}

void HtmlWriter::text(std::string_view text) { escape(out_, text); }

void HtmlWriter::css_string(std::string_view text) {
    constexpr char hex[] = "0123456789abcdef";
    out_ += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
        if (plain || byte >= 0x80) {
            out_ += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            out_ += "\\fffd ";
        } else {
            // A space after the escape ends it, so that a digit or letter
            // after it is not read as part of it.
            out_ += '\\';
            out_ += hex[byte >> 4];
            out_ += hex[byte & 15];
            out_ += ' ';
        }
    }
    out_ += '"';
}

}  // namespace kuvra::host
