"""The package installs offline with pip and finds the library: next to itself, through CIPC_LIBRARY, or
through the system loader, in that order."""
import os
import shutil
import subprocess
import sys

import pytest

PACKAGE_SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY = os.environ.get("CIPC_LIBRARY", "")


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    if not os.path.isfile(LIBRARY):
        pytest.skip("CIPC_LIBRARY names no built library")
    root = tmp_path_factory.mktemp("install")
    # pip builds in the folder it is given: a copy keeps the source tree clean.
    source = root / "source"
    shutil.copytree(PACKAGE_SOURCE, source, ignore=shutil.ignore_patterns("__pycache__", "tests", "build", "*.egg-info"))
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(root / "venv")], check=True)
    python = str(root / "venv" / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "--quiet", "--no-index", "--no-build-isolation", str(source)],
                   check=True)
    return python


def _run(python, code, **env):
    clean = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "CIPC_LIBRARY", "LD_LIBRARY_PATH")}
    clean.update(env)
    # From a neutral folder, so that the installed copy is imported, not the source beside the tests.
    return subprocess.run([python, "-c", code], capture_output=True, text=True, env=clean,
                          cwd=os.path.dirname(python))


def _loaded_library(python, **env):
    """(exit code, the library file or name loaded, errstr(2)) in a fresh interpreter of the venv."""
    result = _run(python, "import cipc; print(cipc._lib._name); print(cipc.errstr(2))", **env)
    if result.returncode:
        return result.returncode, result.stderr, None
    name, text = result.stdout.split()
    return 0, name, text


def test_installed_package_finds_the_library_in_order(venv):
    installed = _run(venv, "import cipc, os; print(os.path.dirname(cipc.__file__))", CIPC_LIBRARY=LIBRARY)
    package_folder = installed.stdout.strip()
    assert package_folder.startswith(os.path.dirname(os.path.dirname(venv))), installed.stderr
    beside = os.path.join(package_folder, "libcipc.so")

    rc, error, _ = _loaded_library(venv, CIPC_LIBRARY="/nonexistent/libcipc.so")
    assert rc != 0 and "/nonexistent/libcipc.so" in error, "a named library that is missing is an error"

    rc, name, text = _loaded_library(venv, LD_LIBRARY_PATH=os.path.dirname(LIBRARY))
    assert (rc, text) == (0, "ERROR_FILE_NOT_FOUND") and name in ("libcipc.so.0", "libcipc.so"), "system loader"

    assert _loaded_library(venv, CIPC_LIBRARY=LIBRARY) == (0, LIBRARY, "ERROR_FILE_NOT_FOUND")

    shutil.copy(LIBRARY, beside)
    assert _loaded_library(venv, CIPC_LIBRARY="/nonexistent/libcipc.so") == (0, beside, "ERROR_FILE_NOT_FOUND"), \
        "the copy next to the package comes first"
