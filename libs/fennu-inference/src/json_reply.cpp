/*
 * Turns a reply body into JSON, and a parse failure into an InvalidJson error that names the line
 * and column.
 */
#include "json_reply.hpp"

#include <algorithm>
#include <string_view>

#include "fennu/base/strcat.hpp"

namespace fennu::inference {

std::expected<nlohmann::json, InferenceError> parse_json_reply(std::span<const uint8_t> body) {
    try {
        return nlohmann::json::parse(body.begin(), body.end());
    } catch (const nlohmann::json::parse_error& e) {
        std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
        std::size_t at = std::min<std::size_t>(e.byte == 0 ? 0 : e.byte - 1, text.size());
        std::size_t line = 1, column = 1;
        for (std::size_t i = 0; i < at; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        std::string what = e.what();
        if (auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
        return std::unexpected(
            InferenceError(InferenceError::Kind::InvalidJson,
                           base::cat(what, " at line ", line, " column ", column)));
    }
}

}  // namespace fennu::inference
