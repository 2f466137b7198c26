"""Builds the engine's static libraries with CMake, then the extension on them.

The package sits in the repository's python/ folder and builds from the
repository around it: the version is the one set in the top CMakeLists.txt,
and the libraries come from the same sources and flags as the programs.
KOLVEX_SOURCE_DIR names another checkout; KOLVEX_CMAKE_ARGS adds arguments
to the configure step (for instance -DKOLVEX_LODEPNG_DIR=... offline);
KOLVEX_WERROR=ON makes warnings errors, in the libraries and the extension.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
WERROR = os.environ.get("KOLVEX_WERROR", "").upper() in ("1", "ON", "YES", "TRUE")


def source_dir() -> Path:
    given = os.environ.get("KOLVEX_SOURCE_DIR")
    root = Path(given).resolve() if given else HERE.parent
    if not (root / "CMakeLists.txt").is_file() or not (root / "include" / "kolvex").is_dir():
        sys.exit(f"kolvex: the repository's sources are not at {root}; "
                 "build from a checkout (pip install ./python) or set KOLVEX_SOURCE_DIR")
    return root


def project_version(root: Path) -> str:
    text = (root / "CMakeLists.txt").read_text()
    found = re.search(r"project\(\s*kolvex\s+VERSION\s+([0-9][0-9.]*)", text)
    if not found:
        sys.exit("kolvex: no project(kolvex VERSION ...) in the top CMakeLists.txt")
    return found.group(1)


class BuildWithEngine(build_ext):
    """Configures and builds the two static libraries before the extension."""

    def run(self):
        root = source_dir()
        build = Path(self.build_temp).resolve() / "engine"
        build.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(root), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DKOLVEX_BUILD_TESTS=OFF", "-DKOLVEX_BUILD_BENCH=OFF",
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        if WERROR:
            configure.append("-DKOLVEX_WERROR=ON")
        configure += shlex.split(os.environ.get("KOLVEX_CMAKE_ARGS", ""))
        if not (build / "CMakeCache.txt").exists():
            subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build), "--parallel", jobs,
                        "--target", "kolvexpng_static", "kolvex_static"], check=True)

        archives = {}
        for name in ("libkolvexpng.a", "libkolvex.a"):
            found = sorted(build.rglob(name))
            if not found:
                sys.exit(f"kolvex: the engine build made no {name}")
            archives[name] = str(found[0])
        for ext in self.extensions:
            ext.include_dirs += [str(root / "include"), str(build / "generated" / "include")]
            # The PNG library needs the compression library after it.
            ext.extra_objects += [archives["libkolvexpng.a"], archives["libkolvex.a"]]
            ext.libraries += ["z"]
        super().run()


root = source_dir()
setup(
    version=project_version(root),
    package_dir={"": "src"},
    packages=["kolvex"],
    package_data={"kolvex": ["py.typed", "*.pyi"]},
    ext_modules=[
        Pybind11Extension(
            "kolvex._kolvex",
            ["src/_kolvex.cpp"],
            cxx_std=20,
            extra_compile_args=["-Wall", "-Wextra", "-fvisibility=hidden"]
            + (["-Werror"] if WERROR else []),
            extra_link_args=["-pthread"],
        )
    ],
    cmdclass={"build_ext": BuildWithEngine},
)
