#pragma once

// A frame declared as a table of typed columns: each column's name, value type, the cell it
// takes from a row, when it joins the frame and how Grafana shows it. A frame of a new kind
// declares its table and fills it row by row; nothing else is written per frame.
//
//   struct Row { ... };
//   template <backend::FieldValue T>
//   using Col = backend::ColumnOf<Row, T>;
//   constexpr backend::FrameColumns kColumns{
//       "name", Col<backend::Time>{.name = "Time", .cell = [](const Row& r) { return r.start; }}, ...};
//   auto fill = kColumns.Start();
//   for (...) fill.Append(Row{...});
//   backend::Frame frame = std::move(fill).Finish();

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "backend/frame.h"

namespace backend {

// When a declared column joins the frame.
enum class Shown {
  Always,
  WhenSomeCellIsSet,  // some cell differs from its type's empty value (for a nullable type: null)
  WhenAsked,          // only when the caller asks for it by name; its cells are then never read
};

// A field config that can be declared at compile time.
struct ColumnConfig {
  std::string_view unit = {};
  std::optional<std::uint16_t> decimals = {};

  FieldConfig Field() const { return {.unit = std::string(unit), .decimals = decimals}; }
};

// One declared column: its name, its value type and how each row fills it.
template <class Row, FieldValue T>
struct ColumnOf {
  using Value = T;
  std::string_view name;
  T (*cell)(const Row&);
  Shown shown = Shown::Always;
  ColumnConfig config = {};
};

template <class Row, class... Declared>
class FrameColumns;

// The frame being filled from a table of columns, a row at a time.
template <class Row, class... Declared>
class FrameFill {
 public:
  void Reserve(std::size_t rows) {
    ForEach([rows](auto& filling) {
      if (filling.filled) filling.column.Values().reserve(rows);
    });
  }

  // Reads the row's cells in the table's order.
  void Append(const Row& row) {
    ForEach([&row](auto& filling) {
      if (filling.filled) filling.column.Append(filling.declared.cell(row));
    });
  }

  // The frame of the columns that are shown, in the table's order; the fill is spent.
  Frame Finish() && {
    Frame frame{.name = std::string(frameName_), .refId = {}, .fields = {}, .meta = {}};
    frame.fields.reserve(sizeof...(Declared));
    ForEach([&frame](auto& filling) {
      if (filling.IsShown()) frame.fields.push_back(std::move(filling.column).Take());
    });
    return frame;
  }

 private:
  friend class FrameColumns<Row, Declared...>;

  // A declared column and the typed field it fills.
  template <class D>
  struct Filling {
    Filling(const D& declared, bool asked)
        : declared(declared),
          column(std::string(declared.name)),
          filled(declared.shown != Shown::WhenAsked || asked) {
      column.Config() = declared.config.Field();
    }

    const D& declared;
    Column<typename D::Value> column;
    bool filled;  // false for a column that cannot be shown, so its cells are never read

    bool IsShown() const {
      using Value = typename D::Value;
      switch (declared.shown) {
        case Shown::Always:
          return true;
        case Shown::WhenSomeCellIsSet:
          return std::ranges::any_of(column.Values(), [](const Value& cell) { return cell != Value{}; });
        case Shown::WhenAsked:
          return filled;
      }
      return false;
    }
  };

  template <class Asked>
  FrameFill(std::string_view frameName, const std::tuple<Declared...>& columns, const Asked& asked)
      : frameName_(frameName),
        fillings_(std::apply(
            [&asked](const Declared&... declared) {
              return std::tuple<Filling<Declared>...>{
                  Filling<Declared>(declared, declared.shown == Shown::WhenAsked && asked(declared.name))...};
            },
            columns)) {}

  template <class Each>
  void ForEach(const Each& each) {
    std::apply([&each](auto&... filling) { (each(filling), ...); }, fillings_);
  }

  std::string_view frameName_;
  std::tuple<Filling<Declared>...> fillings_;
};

// A frame's name and its columns in frame order.
template <class Row, class... Declared>
class FrameColumns {
 public:
  constexpr explicit FrameColumns(std::string_view frameName, Declared... columns)
      : frameName_(frameName), columns_(columns...) {}

  // A fill of this table, which must outlive it; `asked(name)` tells whether a WhenAsked
  // column is wanted.
  template <class Asked>
  FrameFill<Row, Declared...> Start(const Asked& asked) const {
    return FrameFill<Row, Declared...>(frameName_, columns_, asked);
  }
  FrameFill<Row, Declared...> Start() const {
    return Start([](std::string_view) { return false; });
  }

  std::string_view FrameName() const { return frameName_; }
  // The columns declared, those shown only when asked among them.
  static constexpr std::size_t Count() { return sizeof...(Declared); }

 private:
  std::string_view frameName_;
  std::tuple<Declared...> columns_;
};

template <class Row, FieldValue... T>
FrameColumns(std::string_view, ColumnOf<Row, T>...) -> FrameColumns<Row, ColumnOf<Row, T>...>;

}  // namespace backend
