#pragma once
// Column metadata that sits beside each record's Boost.Describe description. One description per
// record drives the DDL, the row mapping and the JSON encoding; Table<T>::columns must list the
// described members in the same order, which CheckDescribed<T>() verifies at compile time.
#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include <array>
#include <cstddef>
#include <string_view>

namespace korvane::database::models {

enum ColumnFlag : unsigned {
  kPrimaryKey = 1u << 0,
  kNotNull = 1u << 1,
  kAutoCreateTime = 1u << 2,  // set to now by the data layer on insert
  kAutoUpdateTime = 1u << 3,  // set to now by the data layer on every update (and insert)
  kOmitEmpty = 1u << 4,       // left out of JSON when empty
  kNoJson = 1u << 5,          // never encoded into JSON ("-")
  kResultOnly = 1u << 6,      // filled from joins in queries; no column of its own
  kEmptyAsNull = 1u << 7,     // empty text is written as NULL (unique columns that may be unset)
};

struct IndexSpec {
  std::string_view name;  // empty: "idx_<table>_<column>"
  bool unique = false;
  bool used = false;
};

struct Column {
  std::string_view field;   // member name of the record
  std::string_view column;  // column name (and, for result-only fields, the query alias)
  std::string_view type;    // PostgreSQL type as written in DDL
  std::string_view def;     // SQL default expression, empty for none
  std::string_view json;    // JSON key; empty means the column name
  unsigned flags = 0;
  std::array<IndexSpec, 2> indexes{};

  constexpr bool Has(unsigned f) const { return (flags & f) != 0; }
  constexpr std::string_view JsonKey() const { return json.empty() ? column : json; }
  constexpr bool IsColumn() const { return !Has(kResultOnly); }

  constexpr Column With(unsigned f) const {
    Column c = *this;
    c.flags |= f;
    return c;
  }
  constexpr Column PK() const { return With(kPrimaryKey | kNotNull); }
  constexpr Column NotNull() const { return With(kNotNull); }
  constexpr Column Created() const { return With(kAutoCreateTime); }
  constexpr Column Updated() const { return With(kAutoUpdateTime); }
  constexpr Column OmitEmpty() const { return With(kOmitEmpty); }
  constexpr Column NoJson() const { return With(kNoJson); }
  constexpr Column EmptyAsNull() const { return With(kEmptyAsNull); }
  constexpr Column Default(std::string_view d) const {
    Column c = *this;
    c.def = d;
    return c;
  }
  constexpr Column Json(std::string_view key) const {
    Column c = *this;
    c.json = key;
    return c;
  }
  constexpr Column AddIndex(std::string_view name, bool unique) const {
    Column c = *this;
    for (auto& ix : c.indexes) {
      if (!ix.used) {
        ix = IndexSpec{name, unique, true};
        return c;
      }
    }
    throw "a column carries at most two indexes";  // compile-time error in constant evaluation
  }
  constexpr Column Index(std::string_view name = {}) const { return AddIndex(name, false); }
  constexpr Column Unique(std::string_view name = {}) const { return AddIndex(name, true); }
};

constexpr Column C(std::string_view field, std::string_view column, std::string_view type) {
  return Column{field, column, type, {}, {}, 0, {}};
}
// A field filled by queries from joins (never a column, never written).
constexpr Column R(std::string_view field, std::string_view alias, std::string_view type) {
  return Column{field, alias, type, {}, {}, kResultOnly, {}};
}

// Specialised next to each record: name and columns.
template <class T>
struct Table;

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

template <class T>
consteval bool CheckDescribed() {
  constexpr auto& cols = Table<T>::columns;
  if (boost::mp11::mp_size<Members<T>>::value != cols.size()) return false;
  bool ok = true;
  size_t i = 0;
  boost::mp11::mp_for_each<Members<T>>([&](auto D) {
    if (std::string_view(D.name) != cols[i].field) ok = false;
    ++i;
  });
  return ok;
}

}  // namespace korvane::database::models

// Declares the table of a described record and checks the two descriptions agree. Used inside
// namespace korvane::database::models, next to BOOST_DESCRIBE_STRUCT.
#define KORVANE_TABLE(Type, table_name, ...)             \
  template <>                                            \
  struct Table<Type> {                                   \
    static constexpr std::string_view name = table_name; \
    static constexpr std::array columns = {__VA_ARGS__}; \
  };                                                     \
  static_assert(CheckDescribed<Type>(),                  \
                #Type ": column metadata must list the described members in the same order")
