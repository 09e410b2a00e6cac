# SPDX-License-Identifier: Zlib
# The wheel carries a prebuilt library and no Python extension, so it is
# tagged py3-none-PLATFORM: any Python 3, the platform the library was built
# for. The release works PLATFORM out from the library's needs and passes it
# in QUELBO_WHEEL_PLATFORM (e.g. manylinux_2_28_x86_64).
import os

from setuptools import setup
from setuptools.dist import Distribution
from wheel.bdist_wheel import bdist_wheel


class BinaryDistribution(Distribution):
    def has_ext_modules(self):
        return True  # the library makes the wheel platform-specific (platlib)


class PlatformWheel(bdist_wheel):
    def get_tag(self):
        platform = os.environ.get("QUELBO_WHEEL_PLATFORM")
        if not platform:
            raise SystemExit("QUELBO_WHEEL_PLATFORM is not set (e.g. manylinux_2_28_x86_64)")
        return "py3", "none", platform


setup(distclass=BinaryDistribution, cmdclass={"bdist_wheel": PlatformWheel})
