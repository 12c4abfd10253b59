#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace varnel::base {

// The answer form of every JSON document we send: records keep their declared order
// (ordered_json), maps come sorted (json), "<", ">", "&", U+2028 and U+2029 are written as
// \u escapes, invalid UTF-8 is replaced, and a line end follows the document.
std::string encodeJson(const nlohmann::ordered_json& value);
std::string encodeJson(const nlohmann::json& value);

// The same escaping without the line end, for JSON inside HTML <script> blocks.
std::string encodeJsonCompact(const nlohmann::ordered_json& value);

}  // namespace varnel::base
