// A small HTML writer: every text and attribute value it is given is escaped, unless it is passed
// as raw markup on purpose.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

namespace report {

using Attributes = std::initializer_list<std::pair<const char*, std::string>>;

class Markup {
  public:
    Markup& open(const char* tag, Attributes attributes = {});
    Markup& close(const char* tag);
    // An element holding only text.
    Markup& element(const char* tag, Attributes attributes, const std::string& text);
    // An element without content (<line .../>, <br>).
    Markup& empty(const char* tag, Attributes attributes = {});
    Markup& text(const std::string& text);
    Markup& raw(const std::string& markup);
    const std::string& str() const { return out_; }

  private:
    void start(const char* tag, Attributes attributes);
    std::string out_;
};

// Text safe inside HTML and XML: markup characters escaped, and U+FFFE and U+FFFF, which XML
// forbids, as U+FFFD.
std::string escape(const std::string& text);

// A number as the report shows it: integers without a point.
std::string number(double value);

// A verdict as a coloured badge.
std::string verdict_badge(const std::string& verdict);

} // namespace report
