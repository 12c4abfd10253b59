/*
 * Converts BackupData to JSON text and back. Marshal builds an ordered JSON object through list()
 * and record(), then dumps and escapes it; Unmarshal parses text and hands the tree to
 * readDocument(), which uses readList() and readRecord(). Both directions meet in the fields()
 * overloads, which call a visitor with each key and member: Writer copies the member into JSON,
 * Reader copies JSON into the member. Reader keeps its first type error as text instead of
 * throwing, so its owner must check error after the visit.
 */
#include "internal/backup/document.hpp"

#include <cmath>
#include <concepts>
#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace varnel::backup {

namespace {

using Json = nlohmann::ordered_json;

// Removing const lets one overload serve both directions: record() passes a const record, so R is
// deduced as const, while readRecord() passes a mutable one.
template <typename R, typename T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// One list of (key, member) per record, shared by the writer and the reader so the two
// cannot drift apart. omit() marks a member written only when it is not empty.
template <typename V, RecordOf<BackupConnection> R>
void fields(V& v, R& r) {
  // The order of these calls is the key order in the output, because ordered_json keeps insertion
  // order. The comma operator runs them left to right.
  v("id", r.ID), v("name", r.Name), v("protocol", r.Protocol), v("host", r.Host);
  v("port", r.Port), v("base_path", r.BasePath), v("username", r.Username);
  v("password", r.Password), v("domain", r.Domain), v("notes", r.Notes);
  v("enabled", r.Enabled), v("auth_method", r.AuthMethod), v("ssh_key", r.SshKey);
  v("ssh_passphrase", r.SshPassphrase);
}

template <typename V, RecordOf<BackupPair> R>
void fields(V& v, R& r) {
  v("id", r.ID), v("name", r.Name), v("src_connection_id", r.SrcConnectionID);
  v("dst_connection_id", r.DstConnectionID), v("src_protocol", r.SrcProtocol);
  v("src_path", r.SrcPath), v("dst_protocol", r.DstProtocol), v("dst_path", r.DstPath);
  v("mode", r.Mode), v("schedule", r.Schedule), v("schedule_enabled", r.ScheduleEnabled);
  v("enabled", r.Enabled), v("filter_include", r.FilterInclude);
  v("filter_exclude", r.FilterExclude), v("filter_date_after", r.FilterDateAfter);
  v("filter_date_before", r.FilterDateBefore);
}

template <typename V, RecordOf<BackupWorkflow> R>
void fields(V& v, R& r) {
  v("id", r.ID), v("name", r.Name), v("description", r.Description), v("enabled", r.Enabled);
}

template <typename V, RecordOf<BackupNode> R>
void fields(V& v, R& r) {
  v("id", r.ID), v("workflow_id", r.WorkflowID), v("type", r.Type), v("label", r.Label);
  v("config", r.Config), v("position_x", r.PositionX), v("position_y", r.PositionY);
}

template <typename V, RecordOf<BackupEdge> R>
void fields(V& v, R& r) {
  v("id", r.ID), v("workflow_id", r.WorkflowID), v("from_node_id", r.FromNodeID);
  v("to_node_id", r.ToNodeID), v("source_port", r.SourcePort), v("sort_order", r.SortOrder);
}

template <typename V, RecordOf<BackupBWSchedule> R>
void fields(V& v, R& r) {
  v("id", r.ID), v("name", r.Name), v("days", r.Days), v("start_time", r.StartTime);
  v("end_time", r.EndTime), v("bandwidth_mbps", r.BandwidthMbps), v("enabled", r.Enabled);
  v("priority", r.Priority);
}

template <typename V, RecordOf<BackupSetting> R>
void fields(V& v, R& r) {
  v("key", r.Key), v("value", r.Value);
}

template <typename V, RecordOf<BackupEmail> R>
void fields(V& v, R& r) {
  v("smtp_host", r.SmtpHost), v("smtp_port", r.SmtpPort), v("from_address", r.FromAddress);
  v("from_name", r.FromName), v("username", r.Username), v("password", r.Password);
  v("encryption", r.Encryption), v("recipients", r.Recipients), v("enabled", r.Enabled);
}

template <typename V, RecordOf<BackupNotifRule> R>
void fields(V& v, R& r) {
  // A rule with an empty PairID gets no pair_id key at all, whereas its other members are written
  // even when zero or empty.
  v("id", r.ID), v.omit("pair_id", r.PairID), v("on_success", r.OnSuccess);
  v("on_failure", r.OnFailure), v("on_warning", r.OnWarning);
}

// ---- writing

struct Writer {
  Json& out;
  template <typename T>
  void operator()(const char* key, const T& value) {
    // Integers and strings match this template exactly, so a 64-bit integer is not routed through
    // the double overload and keeps its full precision.
    out[key] = value;
  }
  // A whole number is written without a fraction ("10", not "10.0"), as the document has it.
  void operator()(const char* key, double value) {
    // The bound is 2^63, the first value too large for int64_t, so the cast stays in range. -3.0
    // becomes -3, 12.5 fails the trunc test and stays a double, and 1e21 exceeds the bound and is
    // printed as 1e+21.
    if (std::isfinite(value) && value == std::trunc(value) &&
        std::abs(value) < 9223372036854775808.0)
      out[key] = static_cast<std::int64_t>(value);
    else
      out[key] = value;
  }
  void omit(const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  }
};

template <typename T>
Json record(const T& r) {
  Json j = Json::object();
  Writer w{j};
  fields(w, r);
  return j;
}

template <typename T>
Json list(const std::vector<T>& rows) {
  // Null stands for an empty list, and readList() turns it back into an empty vector.
  if (rows.empty()) return nullptr;
  Json j = Json::array();
  for (const auto& r : rows)
    j.push_back(record(r));
  return j;
}

// Outside strings the dumped text never holds these bytes, so replacing them is exact.
std::string escapeMarkup(const std::string& dumped) {
  std::string out;
  // The extra 16 bytes leave room for three escapes, each adding five characters; with more the
  // string simply grows.
  out.reserve(dumped.size() + 16);
  for (char c : dumped) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// ---- reading

struct Reader {
  // Held by reference, so the JSON value must outlive the reader and the pointers find() returns.
  const Json& in;
  std::string error;

  void operator()(const char* key, std::string& out) {
    if (const Json* v = find(key); v != nullptr) {
      // A value of the wrong type leaves the member as it was and records a fault; the visit still
      // goes on to the remaining keys.
      if (v->is_string())
        out = v->get<std::string>();
      else
        fault(key, "a string");
    }
  }
  void operator()(const char* key, std::int64_t& out) {
    if (const Json* v = find(key); v != nullptr) {
      // The parser stores non-negative integers as unsigned, so 9223372036854775808 counts as an
      // integer but would wrap to a negative int64_t. The upper check rejects it; 1.5 is refused
      // because it is a floating-point value.
      if (v->is_number_integer() &&
          !(v->is_number_unsigned() &&
            v->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()))
        out = v->get<std::int64_t>();
      else
        fault(key, "a 64-bit integer");
    }
  }
  void operator()(const char* key, double& out) {
    if (const Json* v = find(key); v != nullptr) {
      // Whole numbers must be accepted too, since Writer stores 10.0 as 10.
      if (v->is_number())
        out = v->get<double>();
      else
        fault(key, "a number");
    }
  }
  // An absent key leaves the string empty, which is exactly the state Writer leaves out.
  void omit(const char* key, std::string& out) { (*this)(key, out); }

  // Null reads like an absent key.
  const Json* find(const char* key) const {
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fault(const char* key, const char* want) {
    // Only the first fault is kept, so the message names the earliest bad key in fields() order.
    if (error.empty()) error = fmt::format("value of \"{}\" is not {}", key, want);
  }
};

template <typename T>
base::Status readRecord(const Json& j, T& out) {
  // A null entry succeeds without touching the record, so a list holding one null yields one row
  // with default values, not an empty list.
  if (j.is_null()) return {};
  if (!j.is_object()) return base::fail("a list entry is not an object");
  Reader r{j, {}};
  fields(r, out);
  if (!r.error.empty()) return base::fail(r.error);
  return {};
}

template <typename T>
base::Status readList(const Json& doc, const char* key, std::vector<T>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_array()) return base::failf("value of \"{}\" is not a list", key);
  for (const auto& entry : *it) {
    T row{};
    // An error ends the list at the first bad entry. Rows before it are already in out, but
    // Unmarshal then discards the whole BackupData.
    VN_TRY(readRecord(entry, row));
    out.push_back(std::move(row));
  }
  return {};
}

// Looks keys up by name, so their order in the input does not matter and unknown ones are passed
// over.
base::Status readDocument(const Json& doc, BackupData& data) {
  if (!doc.is_object()) return base::fail("the document is not an object");
  Reader top{doc, {}};
  top("version", data.Version);
  top("exported_at", data.ExportedAt);
  if (!top.error.empty()) return base::fail(top.error);
  VN_TRY(readList(doc, "connections", data.Connections));
  VN_TRY(readList(doc, "transfer_pairs", data.TransferPairs));
  VN_TRY(readList(doc, "workflows", data.Workflows));
  VN_TRY(readList(doc, "workflow_nodes", data.WorkflowNodes));
  VN_TRY(readList(doc, "workflow_edges", data.WorkflowEdges));
  VN_TRY(readList(doc, "bandwidth_schedules", data.BandwidthSchedules));
  VN_TRY(readList(doc, "settings", data.Settings));
  // Presence matters here: an absent or null key leaves the optional unset, while an empty object
  // sets it to a BackupEmail with default members.
  if (auto it = doc.find("email_settings"); it != doc.end() && !it->is_null()) {
    // Checked before readRecord(), whose own message would speak of a list entry.
    if (!it->is_object()) return base::fail("value of \"email_settings\" is not an object");
    BackupEmail email;
    VN_TRY(readRecord(*it, email));
    data.EmailSettings = std::move(email);
  }
  return readList(doc, "notification_rules", data.NotificationRules);
}

}  // namespace

base::Result<std::string> Marshal(const BackupData& data) {
  Json doc = Json::object();
  doc["version"] = data.Version;
  doc["exported_at"] = data.ExportedAt;
  doc["connections"] = list(data.Connections);
  doc["transfer_pairs"] = list(data.TransferPairs);
  doc["workflows"] = list(data.Workflows);
  doc["workflow_nodes"] = list(data.WorkflowNodes);
  doc["workflow_edges"] = list(data.WorkflowEdges);
  doc["bandwidth_schedules"] = list(data.BandwidthSchedules);
  doc["settings"] = list(data.Settings);
  // Without e-mail settings the key is left out, unlike an empty list, which is written as null.
  if (data.EmailSettings) doc["email_settings"] = record(*data.EmailSettings);
  doc["notification_rules"] = list(data.NotificationRules);
  try {
    // The false argument keeps non-ASCII text as UTF-8. With the replace handler, invalid UTF-8
    // bytes become U+FFFD instead of making dump() throw.
    return escapeMarkup(doc.dump(2, ' ', false, Json::error_handler_t::replace));
  } catch (const Json::exception& e) {
    return base::fail(e.what());
  }
}

base::Result<BackupData> Unmarshal(std::string_view bytes) {
  Json doc;
  try {
    doc = Json::parse(bytes);
  } catch (const Json::exception& e) {
    return base::fail(fmt::format("invalid backup JSON: {}", e.what()));
  }
  BackupData data;
  // A document that is just null skips reading and ends at the missing-version error below.
  if (!doc.is_null()) {
    if (auto st = readDocument(doc, data); !st)
      return std::unexpected(st.error().wrap("invalid backup JSON"));
  }
  // Only presence is tested: an absent, null or empty version fails, while any other text, such as
  // "7", is accepted.
  if (data.Version.empty()) return base::fail("missing backup version");
  return data;
}

}  // namespace varnel::backup
