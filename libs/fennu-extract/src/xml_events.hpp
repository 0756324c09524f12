#pragma once
// Pull reading of one XML part as a stream of events, with the dangerous parts of XML turned off.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "outcome.hpp"

namespace fennu::extract {

struct XmlEvent {
    enum class Kind { Start, End, Empty, Text };
    Kind kind;
    // Local name: everything up to and including the first ':' dropped.
    std::string_view name;
    // Character data with the predefined entities and character references resolved, other
    // entity references dropped.
    std::string_view text;
    // Attribute of a Start or Empty event, by its name as written.
    std::function<std::optional<std::string>(const char*)> attribute;

    bool starts(std::string_view local) const { return kind == Kind::Start && name == local; }
    bool ends(std::string_view local) const { return kind == Kind::End && name == local; }
    bool empty(std::string_view local) const { return kind == Kind::Empty && name == local; }
};

// Calls `on_event` for every element and every piece of character data; it returns false to stop
// early (not a failure). CDATA sections, comments and processing instructions are skipped. No
// network, no DTD loading, no entity substitution; a reference to an entity other than the five
// predefined ones is dropped; a DOCTYPE or any syntax error is Failed.
Status read_xml(std::string_view xml, const std::function<bool(const XmlEvent&)>& on_event);

}  // namespace fennu::extract
