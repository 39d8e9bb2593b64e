"""Stand-in for the web server's tessel_common.utils.

The production test answers what the variable TESSEL_STANDIN_MODE asks for,
and counts how often it is asked.
"""

import os

calls = []


class Undecidable:
    """A result whose truth value cannot be taken."""

    def __bool__(self):
        raise ValueError("production mode is undecidable")


def is_production():
    mode = os.environ.get("TESSEL_STANDIN_MODE", "development")
    calls.append(mode)
    if mode == "production":
        return 1  # true, but not the True object
    if mode == "raise":
        # As a setting that cannot be looked up: the error names its cause.
        try:
            {}["production"]
        except KeyError:
            raise RuntimeError("production mode cannot be read")
    if mode == "undecidable":
        return Undecidable()
    return ""  # false, but not the False object
