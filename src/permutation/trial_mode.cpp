// The trial mode, read once from the environment, and the path it gives a plan.
#include "trial_mode.h"

#include <strings.h>

#include <cstdlib>

#include "bounded_trial.h"

namespace trellisk {

TrialMode trial_mode_for_setting(const char *setting) {
    return setting != nullptr && strcasecmp(setting, "full") == 0 ? TrialMode::full
                                                                  : TrialMode::bounded;
}

TrialMode active_trial_mode() {
    static const TrialMode mode = trial_mode_for_setting(std::getenv("TRELLISK_TRIALS"));
    return mode;
}

bool runs_bounded(const TrialPlan &plan) {
    return active_trial_mode() == TrialMode::bounded && BoundedTrials::apply(plan);
}

}  // namespace trellisk
