// The table of the contexts, looked up by the names that choose them.
#include "context.h"

#include <string_view>

namespace runner {

const context_entry *context_named(std::string_view name) {
  for (const context_entry &entry : context_entries) {
    if ((entry.choice == context_choice::name && entry.name == name) ||
        (entry.choice == context_choice::prefix &&
         name.starts_with(entry.name))) {
      return &entry;
    }
  }
  return nullptr;
}

} // namespace runner
