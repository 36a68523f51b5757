// What the docker: and podman: contexts need before their first run: the
// engine's client, its daemon or storage, the image the runner makes of
// the builds, the runtimes, and what runners that are gone left there.
#pragma once

#include "settings.h"

#include <string>
#include <string_view>
#include <vector>

namespace runner {

// Whether a --context name is a container engine's: docker or podman,
// alone (the engine's default runtime) or with ":RUNTIME".
bool is_engine_context(std::string_view name);
// Why the context cannot be named on this machine, as the start of a usage
// error (its engine's client is not on PATH); empty when it can.
std::string engine_context_problem(const std::string &name);
// Before the first run, for each engine of the contexts: its daemon asked
// for its runtimes (an unknown runtime is a usage_refusal naming them),
// the containers and images of runners that are gone removed, the image of
// the builds made or found, and each context probed with one container, as
// an oci: context is probed; what keeps a context from running, in its
// session, which chosen.engine_sessions holds until the runner ends.
void prepare_engine_contexts(settings &chosen,
                             const std::vector<std::string> &paths);

} // namespace runner
