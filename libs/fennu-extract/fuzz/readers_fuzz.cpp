// libFuzzer entry for the readers of untrusted packages. The first byte picks the reader, the rest
// is its input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive.hpp"
#include "iwork_wire.hpp"
#include "readers.hpp"
#include "xml_events.hpp"

using namespace fennu::extract;
using fennu::platform::DocumentKind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no reader to pick. One byte alone is enough and gives the
    // reader an empty input.
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The remainder makes every byte value valid: 3, 11 and 19 all pick the archive reader.
    switch (data[0] % 8) {
        case 0: {
            std::size_t seen = 0;
            Status read = read_xml(input, [&](const XmlEvent& e) {
                seen += e.name.size() + e.text.size();
                if (e.kind == XmlEvent::Kind::Start) seen += e.attribute("t").value_or("").size();
                return true;
            });
            (void)read;
            // The mask makes this 0 whatever was counted; libFuzzer expects 0 from an ordinary
            // run.
            return static_cast<int>(seen & 0);
        }
        case 1:
            (void)rtf_text(input);
            return 0;
        case 2: {
            std::string text;
            if (auto stream = decode_iwa_chunks(input)) walk_iwa_messages(*stream, text);
            std::string direct;
            // The input is also walked as it stands, so the message walker gets arbitrary bytes
            // even when the chunk decoding rejects them.
            walk_iwa_messages(input, direct);
            return 0;
        }
        case 3: {
            auto archive = Archive::open(input);
            if (!archive) return 0;
            // Opening the archive does not end the case: each listed entry is read as well, and a
            // failed read does not stop the loop.
            for (const std::string& name : archive->names()) {
                auto entry = archive->read(name);
                if (!entry && !entry.failure().is_too_large()) continue;
            }
            (void)numbered_entries(*archive, "ppt/slides/slide");
            return 0;
        }
        case 4:
            (void)docx_text(input);
            return 0;
        // Two readers share this selector and get the same bytes, so input made for one also
        // exercises the other's handling of a foreign package.
        case 5:
            (void)xlsx_text(input);
            (void)pptx_text(input);
            return 0;
        case 6:
            (void)odf_text(input, DocumentKind::Odt);
            (void)odf_text(input, DocumentKind::Ods);
            return 0;
        // Reached by remainder 7 alone.
        default:
            (void)iwork_text(input);
            return 0;
    }
}
