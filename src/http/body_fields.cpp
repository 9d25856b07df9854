/*
 * Typed, optional readers for request JSON members. Each finds its member through FindMember and
 * treats a missing or null member as success with an empty optional. A value of any other type
 * becomes an invalid error naming the member. Integers go through AsInt, which accepts any JSON
 * number that holds an exact int64.
 */
#include "http/body_fields.hpp"

#include "http/binding.hpp"

#include <cmath>
#include <limits>

namespace korvane::http {

namespace {

Error Wrong(std::string_view name) {
  return Error::Invalid("member " + std::string(name) + " has the wrong type");
}

std::optional<int64_t> AsInt(const boost::json::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64()) {
    // Unsigned values above INT64_MAX do not fit and are rejected.
    if (v.as_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<int64_t>(v.as_uint64());
  }
  if (v.is_double()) {
    double d = v.as_double();
    // Only finite, whole doubles pass: 3.0 gives 3, while 3.5 and NaN are rejected. The 9.0e18
    // bound keeps the cast below INT64_MAX (about 9.22e18), beyond which it would be undefined.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.0e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<std::string>> OptString(const boost::json::object& o, std::string_view name) {
  const auto* v = FindMember(o, name);
  // Absent and null alike give success with an empty optional, not an error.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Fail(Wrong(name));
  return std::optional<std::string>(std::string(v->as_string()));
}

Result<std::optional<int64_t>> OptInt(const boost::json::object& o, std::string_view name) {
  const auto* v = FindMember(o, name);
  if (v == nullptr || v->is_null()) return std::optional<int64_t>();
  auto n = AsInt(*v);
  if (!n) return Fail(Wrong(name));
  return std::optional<int64_t>(*n);
}

Result<std::optional<bool>> OptBool(const boost::json::object& o, std::string_view name) {
  const auto* v = FindMember(o, name);
  if (v == nullptr || v->is_null()) return std::optional<bool>();
  if (!v->is_bool()) return Fail(Wrong(name));
  return std::optional<bool>(v->as_bool());
}

Result<std::optional<std::vector<int64_t>>> OptIntList(const boost::json::object& o,
                                                       std::string_view name) {
  const auto* v = FindMember(o, name);
  if (v == nullptr || v->is_null()) return std::optional<std::vector<int64_t>>();
  if (!v->is_array()) return Fail(Wrong(name));
  std::vector<int64_t> out;
  for (const auto& e : v->as_array()) {
    auto n = AsInt(e);
    // One bad element fails the whole list; no partial vector is returned.
    if (!n) return Fail(Wrong(name));
    out.push_back(*n);
  }
  return std::optional<std::vector<int64_t>>(std::move(out));
}

Result<std::optional<std::vector<std::string>>> OptStringList(const boost::json::object& o,
                                                              std::string_view name) {
  const auto* v = FindMember(o, name);
  if (v == nullptr || v->is_null()) return std::optional<std::vector<std::string>>();
  if (!v->is_array()) return Fail(Wrong(name));
  std::vector<std::string> out;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return Fail(Wrong(name));
    out.emplace_back(e.as_string());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

Result<std::optional<boost::json::object>> OptObject(const boost::json::object& o,
                                                     std::string_view name) {
  const auto* v = FindMember(o, name);
  if (v == nullptr || v->is_null()) return std::optional<boost::json::object>();
  if (!v->is_object()) return Fail(Wrong(name));
  // Returns a copy of the nested object; o is left untouched.
  return std::optional<boost::json::object>(v->as_object());
}

}  // namespace korvane::http
