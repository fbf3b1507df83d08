"""Hypothesis profiles: a quick one for every run, a thorough one with HYPOTHESIS_PROFILE=thorough."""

import os

from hypothesis import HealthCheck, settings

# No deadline: the same tests run under the sanitizers, several times slower,
# and a slow example is not a failure. Generating nested junk can be slow too.
settings.register_profile("quick", max_examples=100, deadline=None,
                          suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("thorough", max_examples=2000, deadline=None,
                          suppress_health_check=[HealthCheck.too_slow])
PROFILE = os.environ.get("HYPOTHESIS_PROFILE", "quick")
settings.load_profile(PROFILE)


def pytest_report_header():
    return f"hypothesis profile: {PROFILE}"
