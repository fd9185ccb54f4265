/*
 * Appends HTML to one string, out_, with calls chained through the returned reference. start
 * writes a tag up to but not including its closing bracket, which open and empty then add in their
 * own form. Attribute values and text pass through escape on the way in, while tag names,
 * attribute names and raw markup go in as given. The caller pairs open with close.
 */
#include "markup.hpp"

#include <cstdio>


namespace report {

void Markup::start(const char* tag, Attributes attributes) {
    out_ += '<';
    out_ += tag;
    for (const auto& [name, value] : attributes) {
        out_ += ' ';
        out_ += name;
        out_ += "=\"" + escape(value) + '"';
    }
}

Markup& Markup::open(const char* tag, Attributes attributes) {
    start(tag, attributes);
    out_ += '>';
    return *this;
}

Markup& Markup::close(const char* tag) {
    out_ += "</";
    out_ += tag;
    out_ += '>';
    return *this;
}

Markup& Markup::element(const char* tag, Attributes attributes, const std::string& text) {
    return open(tag, attributes).text(text).close(tag);
}

Markup& Markup::empty(const char* tag, Attributes attributes) {
    start(tag, attributes);
    out_ += "/>";
    return *this;
}

Markup& Markup::text(const std::string& text) {
    out_ += escape(text);
    return *this;
}

Markup& Markup::raw(const std::string& markup) {
    out_ += markup;
    return *this;
}

std::string verdict_badge(const std::string& verdict) {
    return Markup().element("span", {{"class", "verdict " + verdict}}, verdict).str();
}

std::string escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        case '\xEF':
            // U+FFFE and U+FFFF, which XML forbids, become U+FFFD.
            if (text.compare(i, 2, "\xEF\xBF") == 0 && i + 2 < text.size() &&
                (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
                out += "\xEF\xBF\xBD";
                // Steps over the two bytes already matched; the loop's own ++i steps over the
                // first.
                i += 2;
            } else {
                out += c;
            }
            break;
        // Compared as unsigned because, where char is signed, the bytes of a multibyte character
        // are negative and would turn into '?'. Newline is kept, as tab is.
        default:
            // Control characters (but tab) are shown as '?', as boardrun's report does.
            out += static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' ? '?' : c;
        }
    }
    return out;
}

// Ten significant digits, trailing zeros dropped: 3.0 gives "3", 0.1 + 0.2 gives "0.3" and 1e10
// gives "1e+10".
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

} // namespace report
