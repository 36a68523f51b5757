// The table of the contexts, looked up by the names that choose them.
#include "context.h"

#include "settings.h"

#include <memory>
#include <string_view>

namespace runner {

// Resolves a context's name against context_entries and builds the context from the entry found;
// option entries never match by name, so "--under" gives null here.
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

std::unique_ptr<context> make_context(const settings &chosen,
                                      std::string_view name) {
  const context_entry *entry = context_named(name);
  // A non-empty wrapper setting replaces whatever entry the name chose, even none.
  for (const context_entry &option : context_entries) {
    if (option.choice == context_choice::option && option.name == "--under" &&
        !chosen.under.empty()) {
      entry = &option;
    }
  }
  // An unknown name falls back to the plain context; factories get the whole name, so
  // "docker:runc" keeps its runtime.
  return entry != nullptr ? entry->make(chosen, name)
                          : make_plain(chosen, name);
}

} // namespace runner
