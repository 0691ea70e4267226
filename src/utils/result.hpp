#pragma once

#include <expected>
#include <string>

namespace agente {

// Every back-end operation returns its value or a Portuguese error text meant for the page.
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

}  // namespace agente
