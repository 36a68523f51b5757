// What the oci: contexts need before their first run: their runtimes, and
// the flags the user gives each.
#pragma once

#include "settings.h"

#include <string>
#include <string_view>
#include <vector>

namespace runner {

// Why RUNTIME cannot serve an oci: context, as the start of a usage
// error; empty when it can.
std::string oci_runtime_problem(const std::string &runtime);
// The flags that go to RUNTIME, in the order given.
std::vector<std::string> flags_for(const settings &chosen,
                                   std::string_view runtime);
// Before the first run, each oci: context's runtime with its flags: a flag
// that its command line refuses, or a probe container that starts only
// without the user's flags, is the user's mistake (usage_refusal); any
// other failure of the probe is the reason it skips, in
// chosen.oci_refusals.
void probe_oci_contexts(settings &chosen);

} // namespace runner
