// Reading records out of Hetzner's JSON answers the lenient way: a missing or null member
// leaves the field as it was, unknown members are ignored, and a member of the wrong JSON
// type is a decoding error that names it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "util/error.h"

namespace lumacord::core::provision {

// The member `key` of obj when obj is an object holding it with a non-null value; nullptr
// when it is absent or null. Fails when obj is neither an object nor null.
[[nodiscard]] Result<const nlohmann::json*> member(const nlohmann::json& obj, std::string_view key);

// Like member, and the value must also be an object.
[[nodiscard]] Result<const nlohmann::json*> objectMember(const nlohmann::json& obj,
                                                         std::string_view key);

// Like member, and the value must also be an array.
[[nodiscard]] Result<const nlohmann::json*> arrayMember(const nlohmann::json& obj,
                                                        std::string_view key);

// Reads member key of obj into out. Integers take only integral JSON numbers within range;
// doubles take any number.
[[nodiscard]] Status readField(const nlohmann::json& obj, std::string_view key, std::string& out);
[[nodiscard]] Status readField(const nlohmann::json& obj, std::string_view key, std::int64_t& out);
[[nodiscard]] Status readField(const nlohmann::json& obj, std::string_view key, double& out);
[[nodiscard]] Status readField(const nlohmann::json& obj, std::string_view key, bool& out);

}  // namespace lumacord::core::provision
