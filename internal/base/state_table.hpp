#pragma once

#include <cstddef>
#include <string_view>

// The pieces of a stored state vocabulary written as an X-macro table of
// X(constant, text, isFinal) rows (database/queries/job_states.hpp, workflow/run_states.hpp):
// VN_STATE_CONSTANT makes each row's constant, VN_STATE_ENTRY its StateEntry.
#define VN_STATE_CONSTANT(name, text, ...) inline constexpr char name[] = text;
#define VN_STATE_ENTRY(name, text, final) ::varnel::base::StateEntry{name, final},

namespace varnel::base {

struct StateEntry {
  std::string_view text;
  bool isFinal;  // a state the row never leaves
};

// False for a text the table does not hold.
template <std::size_t N>
constexpr bool stateIsFinal(const StateEntry (&table)[N], std::string_view state) {
  for (const auto& entry : table)
    if (entry.text == state) return entry.isFinal;
  return false;
}

}  // namespace varnel::base
