#include "markup.hpp"

#include "html.hpp"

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

} // namespace report
