"""Imports the built valdrum module afresh for every test, beside stand-ins
for the web server's packages."""

import importlib
import os
import pathlib
import shutil
import sys

import pytest

STANDINS = pathlib.Path(__file__).resolve().parent / "standins"
MODULE_PREFIXES = ("valdrum", "tessel_common", "tessel_webserver")


def _module_path():
    path = os.environ.get("VALDRUM_MODULE")
    if not path:
        pytest.exit("VALDRUM_MODULE must name the built valdrum.abi3.so (run the tests through ctest)", 2)
    return pathlib.Path(path)


@pytest.fixture
def module_path():
    return _module_path()


def _forget_modules():
    for name in list(sys.modules):
        if name.split(".")[0] in MODULE_PREFIXES:
            del sys.modules[name]


@pytest.fixture
def standins(tmp_path):
    """A private copy of the stand-in packages, which a test may break."""
    root = tmp_path / "standins"
    shutil.copytree(STANDINS, root)
    return root


@pytest.fixture
def load(monkeypatch, standins):
    """load(mode) imports valdrum with is_production answering `mode`
    ("development", "production", "raise", "undecidable")."""
    monkeypatch.syspath_prepend(str(standins))
    monkeypatch.syspath_prepend(str(_module_path().parent))
    _forget_modules()

    def load_module(mode="development"):
        monkeypatch.setenv("TESSEL_STANDIN_MODE", mode)
        importlib.invalidate_caches()
        return importlib.import_module("valdrum")

    yield load_module
    _forget_modules()
