/*
 * Turns exposition text into two maps in one pass over its lines: TYPE comments fill `types`, and
 * sample lines fill `samples` once their name has been tied to a family in `types`. Order in the
 * text matters, because a sample is checked only against the TYPE lines above it. The first line
 * that breaks a rule ends the parse with an error quoting its number and text, so a caller gets a
 * complete Exposition or none. Lookups then compare label sets as rendered strings, which callers
 * must write in the form the parser stores.
 */
#pragma once

// A strict reader of the Prometheus text exposition format, for tests: it fails on any line that
// a scraper would reject, and gives each sample's value by name and labels.
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "backend/result.h"

namespace testsupport {

struct Exposition {
  std::map<std::string, std::string> types;  // family name -> "counter", "gauge", "histogram", ...
  // sample name -> its label sets (rendered `a="x",b="y"`, sorted by label name) -> value
  std::map<std::string, std::map<std::string, double>> samples;

  // The value of `name` with exactly these labels (rendered as above), if present.
  std::optional<double> Value(const std::string& name, const std::string& labels = "") const {
    const auto found = samples.find(name);
    if (found == samples.end()) return std::nullopt;
    const auto sample = found->second.find(labels);
    if (sample == found->second.end()) return std::nullopt;
    return sample->second;
  }

  // The sum of `name` over every label set that contains each of `labels` (`a="x"` items).
  double Sum(const std::string& name, const std::set<std::string>& labels = {}) const {
    // An unknown name also sums to 0; use Value where a missing sample must differ from a zero
    // one.
    double total = 0;
    const auto found = samples.find(name);
    if (found == samples.end()) return 0;
    for (const auto& [set, value] : found->second) {
      bool matches = true;
      // The added commas make the search match whole items: `b="y"` is found in `a="x",b="y"` but
      // not in `ab="y"`. With no `labels` asked for, each set counts.
      for (const auto& label : labels) matches = matches && ("," + set + ",").contains("," + label + ",");
      if (matches) total += value;
    }
    return total;
  }
};

namespace detail {

inline bool ValidName(std::string_view name) {
  // The cast matters because the <cctype> functions are undefined for negative char values, which
  // non-ASCII bytes can be.
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':') return false;
  }
  return true;
}

// The family a sample belongs to: histogram and summary samples carry suffixes.
inline std::string FamilyOf(const std::string& sample, const std::map<std::string, std::string>& types) {
  // The exact name is tried first, so a family declared as `jobs_count` is its own and not part of
  // `jobs`. Otherwise `lat_bucket` gives `lat` if that is declared, and an empty result means no
  // family was found.
  if (types.contains(sample)) return sample;
  for (const std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (sample.ends_with(suffix)) {
      const auto base = sample.substr(0, sample.size() - suffix.size());
      if (types.contains(base)) return base;
    }
  }
  return {};
}

}  // namespace detail

inline backend::Result<Exposition> ParsePrometheusText(std::string_view text) {
  Exposition exposition;
  std::istringstream lines{std::string(text)};
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    const auto where = "line " + std::to_string(number) + " \"" + line + "\": ";
    if (line.empty()) continue;
    if (line.starts_with("# ")) {
      std::istringstream words(line.substr(2));
      std::string kind;
      std::string name;
      words >> kind >> name;
      if (kind == "TYPE") {
        std::string type;
        words >> type;
        static const std::set<std::string> kTypes{"counter", "gauge", "histogram", "summary", "untyped"};
        if (!detail::ValidName(name) || !kTypes.contains(type)) return backend::Fail(where + "bad TYPE");
        if (exposition.types.contains(name)) return backend::Fail(where + "TYPE given twice");
        exposition.types[name] = type;
      } else if (kind == "HELP" && !detail::ValidName(name)) {
        return backend::Fail(where + "bad HELP");
      }
      continue;
    }
    const auto nameEnd = line.find_first_of("{ ");
    if (nameEnd == std::string::npos) return backend::Fail(where + "no value");
    const std::string name = line.substr(0, nameEnd);
    if (!detail::ValidName(name)) return backend::Fail(where + "bad name");
    if (detail::FamilyOf(name, exposition.types).empty())
      return backend::Fail(where + "sample before its TYPE");
    // A sorted map makes the stored key independent of the order in the text: `{b="2",a="1"}` and
    // `{a="1",b="2"}` both become `a="1",b="2"`.
    std::map<std::string, std::string> labels;
    std::size_t at = nameEnd;
    if (line[at] == '{') {
      ++at;
      while (at < line.size() && line[at] != '}') {
        const auto equals = line.find('=', at);
        if (equals == std::string::npos || equals + 1 >= line.size() || line[equals + 1] != '"') {
          return backend::Fail(where + "bad label");
        }
        const std::string label = line.substr(at, equals - at);
        if (!detail::ValidName(label)) return backend::Fail(where + "bad label name");
        std::string value;
        at = equals + 2;
        for (; at < line.size() && line[at] != '"'; ++at) {
          // The character after a backslash is taken as part of the value, so an escaped quote
          // does not end it.
          if (line[at] == '\\' && at + 1 < line.size()) ++at;
          value += line[at];
        }
        if (at >= line.size()) return backend::Fail(where + "unterminated label value");
        labels[label] = value;
        ++at;
        // A comma may also follow the last label; the loop then stops at the brace.
        if (at < line.size() && line[at] == ',') ++at;
      }
      if (at >= line.size()) return backend::Fail(where + "unterminated labels");
      ++at;
    }
    if (at >= line.size() || line[at] != ' ') return backend::Fail(where + "no blank before the value");
    std::string valueText = line.substr(at + 1);
    if (const auto blank = valueText.find(' '); blank != std::string::npos)
      valueText.resize(blank);  // timestamp
    double value = 0;
    // std::from_chars takes no leading plus sign, so the format's spellings of the special values
    // are matched by hand.
    if (valueText == "+Inf") {
      value = INFINITY;
    } else if (valueText == "-Inf") {
      value = -INFINITY;
    } else if (valueText == "NaN") {
      value = NAN;
    } else {
      const auto [end, error] = std::from_chars(valueText.data(), valueText.data() + valueText.size(), value);
      // Checking `end` as well rejects a number with something behind it, such as `1x`.
      if (error != std::errc() || end != valueText.data() + valueText.size()) {
        return backend::Fail(where + "bad value");
      }
    }
    std::string rendered;
    for (const auto& [label, labelValue] : labels) {
      rendered += (rendered.empty() ? "" : ",") + label + "=\"" + labelValue + "\"";
    }
    if (exposition.samples[name].contains(rendered)) return backend::Fail(where + "sample given twice");
    exposition.samples[name][rendered] = value;
  }
  return exposition;
}

}  // namespace testsupport
