/*
 * Looks up members of JSON objects and checks their types: member does each lookup, and the other
 * functions add a type check to its result. That result has three outcomes: an error, a null
 * pointer for an absent value, or a pointer into obj that is valid only while obj lives unchanged.
 * Callers must therefore test the result first and then the pointer.
 */
#include "core/provision/json_fields.h"

#include <nlohmann/json.hpp>

namespace lumacord::core::provision {
namespace {

Error wrongType(std::string_view key, const char* want) {
  return Error("\"" + std::string(key) + "\" ist " + want);
}

}  // namespace

Result<const nlohmann::json*> member(const nlohmann::json& obj, std::string_view key) {
  // A null value counts as an object without members, not as a wrong type.
  if (obj.is_null()) return nullptr;
  if (!obj.is_object()) return fail("Objekt erwartet statt " + std::string(obj.type_name()));
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<const nlohmann::json*> objectMember(const nlohmann::json& obj, std::string_view key) {
  auto v = member(obj, key);
  if (v && *v != nullptr && !(*v)->is_object()) return fail(wrongType(key, "kein Objekt"));
  return v;
}

Result<const nlohmann::json*> arrayMember(const nlohmann::json& obj, std::string_view key) {
  auto v = member(obj, key);
  if (v && *v != nullptr && !(*v)->is_array()) return fail(wrongType(key, "keine Liste"));
  return v;
}

Status readField(const nlohmann::json& obj, std::string_view key, std::string& out) {
  auto v = member(obj, key);
  if (!v) return fail(v.error());
  if (*v == nullptr) return {};
  if (!(*v)->is_string()) return fail(wrongType(key, "kein Text"));
  out = (*v)->get<std::string>();
  return {};
}

Status readField(const nlohmann::json& obj, std::string_view key, std::int64_t& out) {
  auto v = member(obj, key);
  if (!v) return fail(v.error());
  if (*v == nullptr) return {};
  const nlohmann::json& j = **v;
  // nlohmann counts unsigned values as integers too, so this test comes first: 9223372036854775808
  // would otherwise pass and turn negative in the conversion.
  if (j.is_number_unsigned() && j.get<std::uint64_t>() > std::uint64_t{INT64_MAX}) {
    return fail(wrongType(key, "keine passende ganze Zahl"));
  }
  // A number written as 1.0 is a floating-point value and is refused.
  if (!j.is_number_integer()) return fail(wrongType(key, "keine ganze Zahl"));
  out = j.get<std::int64_t>();
  return {};
}

Status readField(const nlohmann::json& obj, std::string_view key, double& out) {
  auto v = member(obj, key);
  if (!v) return fail(v.error());
  if (*v == nullptr) return {};
  if (!(*v)->is_number()) return fail(wrongType(key, "keine Zahl"));
  out = (*v)->get<double>();
  return {};
}

Status readField(const nlohmann::json& obj, std::string_view key, bool& out) {
  auto v = member(obj, key);
  if (!v) return fail(v.error());
  if (*v == nullptr) return {};
  if (!(*v)->is_boolean()) return fail(wrongType(key, "kein Wahrheitswert"));
  out = (*v)->get<bool>();
  return {};
}

}  // namespace lumacord::core::provision
