// Timing the stages of bounded trials into a TrialProfile, for the benchmark.
#pragma once

#include <chrono>

#include "bounded_trial.h"

namespace trellisk {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Timing of one stage, when a profile is being kept; less the time that
// `inner` gains meanwhile, when given.
class Stopwatch {
public:
    Stopwatch(TrialProfile *profile, double TrialProfile::*field,
              double TrialProfile::*inner = nullptr)
        : profile_(profile),
          field_(field),
          inner_(inner),
          inner_before_(profile && inner ? profile->*inner : 0.0),
          start_(profile ? Clock::now() : Clock::time_point{}) {}
    ~Stopwatch() {
        if (!profile_) return;
        profile_->*field_ += seconds_since(start_);
        if (inner_) profile_->*field_ -= profile_->*inner_ - inner_before_;
    }
    Stopwatch(const Stopwatch &) = delete;
    Stopwatch &operator=(const Stopwatch &) = delete;

private:
    TrialProfile *profile_;
    double TrialProfile::*field_, TrialProfile::*inner_;
    double inner_before_;
    Clock::time_point start_;
};

}  // namespace trellisk
