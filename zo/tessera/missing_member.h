// The error a teeth-member loader throws when a bundle does not carry all
// four teeth members: the message and the slot keys that are missing.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zo {

class MissingTesseraMember : public std::runtime_error {
public:
    MissingTesseraMember(const std::string& message, std::vector<std::string> missing)
        : std::runtime_error(message), missing_(std::move(missing)) {}

    const std::vector<std::string>& missing() const noexcept { return missing_; }

private:
    std::vector<std::string> missing_;
};

}  // namespace zo
