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

} // namespace report
