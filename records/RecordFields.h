// The one table that ties TraceRecord's fields to the store's columns; the
// column list, the INSERT and the SELECT of the store are all made from it,
// so they cannot drift apart. Internal to records/.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "records/TraceRecord.h"

namespace pelmora::records::detail {

using FieldMember =
    std::variant<std::int64_t TraceRecord::*, std::string TraceRecord::*,
                 std::optional<std::string> TraceRecord::*, int TraceRecord::*,
                 std::optional<bool> TraceRecord::*, double TraceRecord::*>;

struct Field {
  std::string_view name;    // TraceRecord's field
  std::string_view column;  // the store's column
  FieldMember member;
};

// In TraceRecord's order, id first.
std::span<const Field> Fields();

}  // namespace pelmora::records::detail
