#pragma once
// One numbered source of an answer or chat turn. Its texts are quoted from the user's files,
// so every copy is wiped when it is released.

#include <string>

namespace fennu::core {

struct Passage {
    std::string memory_id;
    std::string label;
    std::string text;

    Passage() = default;
    Passage(std::string memory_id, std::string label, std::string text)
        : memory_id(std::move(memory_id)), label(std::move(label)), text(std::move(text)) {}
    Passage(const Passage&) = default;
    Passage(Passage&&) noexcept = default;
    Passage& operator=(const Passage&) = default;
    Passage& operator=(Passage&&) noexcept = default;
    ~Passage();

    bool operator==(const Passage&) const = default;
};

}  // namespace fennu::core
