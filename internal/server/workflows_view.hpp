/*
 * Converts workflow rows from the database into JSON in two shapes. The first three functions
 * build values whose capitalised keys follow the row fields; graphScriptData builds compact text
 * with lower-case keys for a page's script. They hold no state and keep the order of the lists
 * they are given.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/json.hpp"
#include "internal/database/queries/workflows.hpp"
#include "internal/http/form.hpp"

// View-model pieces shared by the workflow form and detail pages.
namespace varnel::server::wfview {

// Adds values derived from the row: the ID escaped for use as a URL path segment, and booleans
// beside the raw description and the numeric Enabled.
inline nlohmann::json workflow(const database::queries::Workflow& w) {
  return {{"ID", w.ID},
          {"IDPath", http::escapePathSegment(w.ID)},
          {"Name", w.Name},
          {"Description", w.Description},
          {"HasDescription", !w.Description.empty()},
          {"Enabled", w.Enabled},
          {"IsEnabled", w.Enabled != 0},
          {"CreatedAt", w.CreatedAt},
          {"UpdatedAt", w.UpdatedAt}};
}

inline nlohmann::json nodes(const std::vector<database::queries::WorkflowNode>& list) {
  // Starting from an array makes an empty list give [] and not null.
  auto out = nlohmann::json::array();
  for (const auto& n : list)
    out.push_back({{"ID", n.ID}, {"Type", n.Type}, {"Label", n.Label}, {"Config", n.Config}});
  return out;
}

inline nlohmann::json edges(const std::vector<database::queries::WorkflowEdge>& list) {
  auto out = nlohmann::json::array();
  for (const auto& e : list)
    out.push_back({{"ID", e.ID},
                   {"FromNodeID", e.FromNodeID},
                   {"ToNodeID", e.ToNodeID},
                   {"SourcePort", e.SourcePort}});
  return out;
}

// The nodes and edges for a page's script, as JSON text safe inside a <script> element.
inline std::string graphScriptData(
    const std::string& workflowID, const std::vector<database::queries::WorkflowNode>& nodes,
    const std::vector<database::queries::WorkflowEdge>& edges,
    nlohmann::ordered_json extra = nlohmann::ordered_json::object()) {
  // The caller's extra keys come first, as ordered_json keeps insertion order. An extra key named
  // workflowId, nodes or edges is overwritten below.
  nlohmann::ordered_json data = std::move(extra);
  data["workflowId"] = workflowID;
  data["nodes"] = nlohmann::ordered_json::array();
  for (const auto& n : nodes)
    data["nodes"].push_back(
        {{"id", n.ID}, {"label", n.Label}, {"type", n.Type}, {"config", n.Config}});
  data["edges"] = nlohmann::ordered_json::array();
  for (const auto& e : edges)
    data["edges"].push_back(
        {{"id", e.ID}, {"from", e.FromNodeID}, {"to", e.ToNodeID}, {"port", e.SourcePort}});
  return base::encodeJsonCompact(data);
}

}  // namespace varnel::server::wfview
