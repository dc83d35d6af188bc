/*
 * Turns a JSON object into build settings through a table of appliers. parseSimSettings starts
 * from a copy of the built-in settings and hands each member to the applier registered under its
 * key, which checks type and range before it writes one field. The first rejected member ends the
 * parse and the half-changed copy is dropped, so the caller gets either complete settings or
 * nullopt with an error.
 */
#include "daemon/service/settings.h"

#include <cmath>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

namespace qb {
namespace {

using Json = nlohmann::json;

// Applies one key's value to the settings; false with `error` set when the
// value has the wrong type or range.
using KeyApplier = std::function<bool(const Json&, sys::BuildSettings&, std::string& error)>;

// The member pointer chooses the field to write; `key` serves only the error text, so it must
// repeat the table's key. An empty string is accepted like any other.
KeyApplier stringKey(std::string sys::BuildSettings::*field, std::string key) {
  return [field, key](const Json& v, sys::BuildSettings& s, std::string& error) {
    if (!v.is_string()) {
      error = "settings key \"" + key + "\" must be a string";
      return false;
    }
    s.*field = v.get<std::string>();
    return true;
  };
}

KeyApplier secondsKey(double sys::BuildSettings::*field, std::string key, bool zeroAllowed) {
  return [field, key, zeroAllowed](const Json& v, sys::BuildSettings& s, std::string& error) {
    if (!v.is_number()) {
      error = "settings key \"" + key + "\" must be a number of seconds";
      return false;
    }
    // JSON integers are accepted too: 20 is read as 20.0.
    const double seconds = v.get<double>();
    // A zero period would make the update task spin.
    if (!std::isfinite(seconds) || seconds < 0 || (!zeroAllowed && seconds == 0)) {
      error = "settings key \"" + key + "\" must be " +
              (zeroAllowed ? "zero or more" : "more than zero") + " seconds";
      return false;
    }
    s.*field = seconds;
    return true;
  };
}

// Collects the strings aside and replaces the list only at the end, so a bad element leaves the
// old list untouched. An empty array is valid and leaves no echo URLs.
bool applyEchoUrls(const Json& v, sys::BuildSettings& s, std::string& error) {
  if (!v.is_array()) {
    error = "settings key \"ip_echo_urls\" must be an array of strings";
    return false;
  }
  std::vector<std::string> urls;
  for (const Json& url : v) {
    if (!url.is_string()) {
      error = "settings key \"ip_echo_urls\" must be an array of strings";
      return false;
    }
    urls.push_back(url.get<std::string>());
  }
  s.ipEchoUrls = std::move(urls);
  return true;
}

// Built once, on the first call. A new key needs its row here and, for a new kind of value, its
// own applier; a key without a row is rejected as unknown.
const std::map<std::string, KeyApplier, std::less<>>& appliers() {
  using S = sys::BuildSettings;
  static const std::map<std::string, KeyApplier, std::less<>> table = {
      {"ip_echo_urls", applyEchoUrls},
      {"trace_url", stringKey(&S::traceUrl, "trace_url")},
      {"ipinfo_url", stringKey(&S::ipinfoUrl, "ipinfo_url")},
      {"manifest_url", stringKey(&S::manifestUrl, "manifest_url")},
      {"ca_file", stringKey(&S::caFile, "ca_file")},
      {"signing_team", stringKey(&S::signingTeam, "signing_team")},
      {"maker_site", stringKey(&S::makerSite, "maker_site")},
      {"update_first_delay_sec",
       secondsKey(&S::updateFirstDelaySec, "update_first_delay_sec", true)},
      {"update_period_sec", secondsKey(&S::updatePeriodSec, "update_period_sec", false)},
      {"install_tool_limit_sec",
       secondsKey(&S::installToolLimitSec, "install_tool_limit_sec", false)},
  };
  return table;
}

}  // namespace

std::optional<sys::BuildSettings> parseSimSettings(std::string_view json, std::string& error) {
  Json doc;
  try {
    doc = Json::parse(json);
  } catch (const Json::exception& e) {
    error = std::string("settings are not valid JSON: ") + e.what();
    return std::nullopt;
  }
  if (!doc.is_object()) {
    error = "settings must be a JSON object";
    return std::nullopt;
  }
  sys::BuildSettings settings = sys::builtinSettings();
  // An empty object skips this loop and gives the built-in settings unchanged.
  for (const auto& [key, value] : doc.items()) {
    const auto applier = appliers().find(key);
    if (applier == appliers().end()) {
      error = "unknown settings key \"" + key + "\"";
      return std::nullopt;
    }
    if (!applier->second(value, settings, error)) return std::nullopt;
  }
  return settings;
}

}  // namespace qb
