"""What an installed wheel carries besides the module and its stubs: the licence."""

import pytest

from support import installed_distribution


def test_the_wheel_carries_the_licence():
    distribution = installed_distribution()
    if distribution is None:
        pytest.skip("trellisk is imported from a build tree, not from an installed wheel")
    licences = [path for path in distribution.files or [] if path.match("*.dist-info/licenses/LICENSE")]
    assert len(licences) == 1
    text = licences[0].read_text()
    assert text.startswith("MIT License\n") and "Copyright (c) 2026 The trellisk developers" in text
    assert distribution.metadata["License-Expression"] == "MIT"
    assert distribution.metadata.get_all("License-File") == ["LICENSE"]
