// Which computation runs a call's trials: the full reference, or the bounded search.
#pragma once

#include "trial.h"

namespace trellisk {

// How trials are computed. `full` is the reference: every entry drawn where
// a row-major key matrix has it, library logf costs, every alignment the early
// exit leaves (run_trial). `bounded` decides each trial by bounds first and
// gives the same outcome on the entries it draws (BoundedTrials).
enum class TrialMode { bounded, full };

// "full" (in any case) selects the full computation; anything else, or
// unset (null), the bounded one.
TrialMode trial_mode_for_setting(const char *setting);

// The mode of every call: trial_mode_for_setting of TRELLISK_TRIALS, read once.
TrialMode active_trial_mode();

// Whether this process runs the plan's trials bounded: the mode is bounded
// and the plan's trials can be (BoundedTrials::apply).
bool runs_bounded(const TrialPlan &plan);

}  // namespace trellisk
