"""The valdrum extension module as the web server meets it: imported by a
FastAPI application, its routes served over real WebSocket connections."""

import asyncio
import inspect
import subprocess
import sys
import traceback

import fastapi
import pytest
from fastapi import FastAPI, WebSocket
from fastapi.routing import APIWebSocketRoute
from fastapi.testclient import TestClient
from starlette.websockets import WebSocketDisconnect

HANDLER_MODULES = {
    "capture_websocket_handler": "tessel_webserver.web_sockets.capture_mux_ws_handlers",
    "console_websocket_handler": "tessel_webserver.web_sockets.console_mux_ws_handlers",
    "ui_events_websocket_handler": "tessel_webserver.web_sockets.websocket_handlers",
}

# (path, route function, handler it awaits, source line of the function's body)
UI_ROUTE = ("/ws/ui", "ui_events_valdrum", "ui_events_websocket_handler", 23)
DISPATCH_ROUTES = [
    ("/ws/dispatch/frontend/console", "console_websocket", "console_websocket_handler", 42),
    ("/ws/dispatch/frontend/pcap", "capture_websocket", "capture_websocket_handler", 48),
]
ALL_ROUTES = [UI_ROUTE] + DISPATCH_ROUTES


def received():
    return sys.modules["tessel_webserver.web_sockets"].received


def valdrum_frames(exc):
    """(line, function) of each traceback frame in the module's source."""
    return [(f.lineno, f.name) for f in traceback.extract_tb(exc.__traceback__) if f.filename == "valdrum"]


def served(valdrum):
    app = FastAPI()
    app.include_router(valdrum.router)
    return TestClient(app)


# --- the module file --------------------------------------------------------


def test_module_is_built_for_the_stable_abi_and_exports_only_its_entry(module_path):
    assert module_path.name == "valdrum.abi3.so"
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", str(module_path)], check=True, capture_output=True, text=True
    ).stdout
    # Each line is "<address> <kind> <name>".
    assert [line.split()[-1] for line in listing.splitlines() if line.strip()] == ["PyInit_valdrum"]


def test_imported_from_the_search_path_as_an_extension(load, module_path):
    valdrum = load()
    assert valdrum.__file__ == str(module_path)
    assert valdrum.__doc__ is None


# --- routes and globals -----------------------------------------------------


@pytest.mark.parametrize(
    "mode, routes",
    [
        ("development", ALL_ROUTES),
        ("production", [UI_ROUTE]),
    ],
)
def test_router_routes_in_order(load, mode, routes):
    valdrum = load(mode)
    assert isinstance(valdrum.router, fastapi.APIRouter)
    got = [(type(r), r.path, r.name) for r in valdrum.router.routes]
    assert got == [(APIWebSocketRoute, path, name) for path, name, _, _ in routes]
    for route, (_, name, _, _) in zip(valdrum.router.routes, routes):
        assert route.endpoint is getattr(valdrum, name)


def test_globals_in_binding_order(load):
    valdrum = load("development")
    names = [n for n in vars(valdrum) if not n.startswith("__")]
    assert names == [
        "APIRouter",
        "WebSocket",
        "is_production",
        "capture_websocket_handler",
        "console_websocket_handler",
        "ui_events_websocket_handler",
        "router",
        "ui_events_valdrum",
        "console_websocket",
        "capture_websocket",
    ]
    assert valdrum.APIRouter is fastapi.APIRouter
    assert valdrum.WebSocket is fastapi.WebSocket
    assert valdrum.is_production is sys.modules["tessel_common.utils"].is_production
    for handler, module in HANDLER_MODULES.items():
        assert getattr(valdrum, handler) is getattr(sys.modules[module], handler)


def test_production_mode_drops_dispatch_routes_but_imports_every_handler(load):
    valdrum = load("production")
    assert not hasattr(valdrum, "console_websocket")
    assert not hasattr(valdrum, "capture_websocket")
    for module in HANDLER_MODULES.values():
        assert module in sys.modules
    assert sys.modules["tessel_common.utils"].calls == ["production"]


def test_production_is_asked_once(load):
    valdrum = load("development")
    assert sys.modules["tessel_common.utils"].calls == ["development"]
    # A later change of mode does not change the routes.
    assert len(valdrum.router.routes) == 3


@pytest.mark.parametrize("path, name, handler, body_line", ALL_ROUTES)
def test_route_functions_are_coroutine_functions_of_the_module(load, path, name, handler, body_line):
    valdrum = load("development")
    function = getattr(valdrum, name)
    assert inspect.iscoroutinefunction(function)
    assert function.__name__ == name
    assert function.__module__ == "valdrum"
    assert function.__globals__ is vars(valdrum)
    assert function.__code__.co_filename == "valdrum"
    assert list(inspect.signature(function).parameters) == ["websocket"]
    assert function.__annotations__ == {"websocket": WebSocket}


# --- route functions at work -------------------------------------------------


@pytest.mark.parametrize("path, name, handler, body_line", ALL_ROUTES)
def test_websocket_connection_reaches_its_handler(load, path, name, handler, body_line):
    valdrum = load("development")
    with served(valdrum) as client:
        with client.websocket_connect(path) as ws:
            assert ws.receive_text() == handler
    assert len(received()) == 1
    got_handler, connection = received()[0]
    assert got_handler == handler
    assert isinstance(connection, WebSocket)
    assert connection.url.path == path


@pytest.mark.parametrize("path", [p for p, _, _, _ in DISPATCH_ROUTES])
def test_production_mode_serves_no_dispatch_route(load, path):
    valdrum = load("production")
    with served(valdrum) as client:
        with pytest.raises(WebSocketDisconnect):
            with client.websocket_connect(path):
                pass
        with client.websocket_connect("/ws/ui") as ws:
            assert ws.receive_text() == "ui_events_websocket_handler"
    assert [h for h, _ in received()] == ["ui_events_websocket_handler"]


@pytest.mark.parametrize("path, name, handler, body_line", ALL_ROUTES)
def test_route_function_passes_the_connection_and_returns_nothing(load, path, name, handler, body_line):
    valdrum = load("development")
    calls = []

    async def recording(websocket):
        calls.append(websocket)
        return "the handler's result"

    setattr(valdrum, handler, recording)  # looked up when the route runs
    connection = object()
    coroutine = getattr(valdrum, name)(connection)
    assert inspect.iscoroutine(coroutine)
    assert calls == []  # nothing runs before the coroutine is awaited
    assert asyncio.run(coroutine) is None
    assert len(calls) == 1 and calls[0] is connection


@pytest.mark.parametrize("path, name, handler, body_line", ALL_ROUTES)
def test_handler_exception_propagates_unchanged(load, path, name, handler, body_line):
    valdrum = load("development")
    failure = ConnectionResetError("peer went away")

    async def failing(websocket):
        raise failure

    setattr(valdrum, handler, failing)
    with pytest.raises(ConnectionResetError) as caught:
        asyncio.run(getattr(valdrum, name)(object()))
    assert caught.value is failure
    assert valdrum_frames(caught.value) == [(body_line, name)]


@pytest.mark.parametrize("path, name, handler, body_line", ALL_ROUTES)
def test_missing_handler_global_is_a_name_error(load, path, name, handler, body_line):
    valdrum = load("development")
    delattr(valdrum, handler)
    with pytest.raises(NameError, match=f"name '{handler}' is not defined"):
        asyncio.run(getattr(valdrum, name)(object()))


# --- failed imports ----------------------------------------------------------


def assert_import_fails(load, mode, exception, line):
    """The import fails with `exception`, its traceback names `line` of the
    module's source, and no half-made module remains."""
    with pytest.raises(exception) as caught:
        load(mode)
    assert (line, "<module>") in valdrum_frames(caught.value)
    assert valdrum_frames(caught.value)[0] == (line, "<module>")
    assert "valdrum" not in sys.modules
    return caught.value


def test_raising_is_production_fails_the_import(load):
    exc = assert_import_fails(load, "raise", RuntimeError, 35)
    assert str(exc) == "production mode cannot be read"
    # The traceback goes on into is_production itself.
    assert traceback.extract_tb(exc.__traceback__)[-1].name == "is_production"
    # Nothing was left behind: the next import starts from scratch.
    assert len(load("development").router.routes) == 3


def test_a_failed_import_keeps_the_cause_its_exception_names(load):
    # Imported while another exception is being handled, as a web server
    # may: the step's exception still names its own cause, as it would
    # passing through a module written in Python.
    try:
        raise LookupError("handled by the importer")
    except LookupError:
        with pytest.raises(RuntimeError) as caught:
            load("raise")
    assert repr(caught.value.__context__) == "KeyError('production')"


def test_is_production_without_a_truth_value_fails_the_import(load):
    exc = assert_import_fails(load, "undecidable", ValueError, 35)
    assert str(exc) == "production mode is undecidable"


@pytest.mark.parametrize(
    "handler, line",
    [
        ("capture_websocket_handler", 10),
        ("console_websocket_handler", 13),
        ("ui_events_websocket_handler", 16),
    ],
)
@pytest.mark.parametrize("mode", ["development", "production"])
def test_missing_handler_module_fails_the_import(load, standins, handler, line, mode):
    module = HANDLER_MODULES[handler]
    (standins / (module.replace(".", "/") + ".py")).unlink()
    exc = assert_import_fails(load, mode, ModuleNotFoundError, line)
    assert exc.name == module
    # The production test comes after every import.
    assert sys.modules["tessel_common.utils"].calls == []


def test_missing_handler_name_fails_the_import(load, standins):
    (standins / "tessel_webserver/web_sockets/console_mux_ws_handlers.py").write_text("other = None\n")
    exc = assert_import_fails(load, "development", ImportError, 13)
    assert str(exc).startswith(
        "cannot import name 'console_websocket_handler' from 'tessel_webserver.web_sockets.console_mux_ws_handlers' ("
    )


def test_missing_is_production_fails_the_import(load, standins):
    (standins / "tessel_common/utils.py").write_text("")
    exc = assert_import_fails(load, "development", ImportError, 9)
    assert "cannot import name 'is_production' from 'tessel_common.utils'" in str(exc)


def test_missing_framework_fails_the_import(load, monkeypatch):
    monkeypatch.setitem(sys.modules, "fastapi", None)
    assert_import_fails(load, "development", ModuleNotFoundError, 7)


class RouterFailure(Exception):
    pass


@pytest.mark.parametrize(
    "failing, line",
    [
        ("construction", 18),
        ("/ws/ui", 21),
        ("/ws/dispatch/frontend/console", 40),
        ("/ws/dispatch/frontend/pcap", 46),
        ("registration /ws/ui", 21),
        ("registration /ws/dispatch/frontend/pcap", 46),
    ],
)
def test_router_failure_fails_the_import_at_its_step(load, monkeypatch, failing, line):
    class FailingRouter(fastapi.APIRouter):
        def __init__(self):
            if failing == "construction":
                raise RouterFailure(failing)
            super().__init__()

        def websocket(self, path, *args, **kwargs):
            if failing == path:
                raise RouterFailure(failing)
            decorator = super().websocket(path, *args, **kwargs)
            if failing != "registration " + path:
                return decorator

            def failing_decorator(function):
                raise RouterFailure(failing)

            return failing_decorator

    monkeypatch.setattr(fastapi, "APIRouter", FailingRouter)
    exc = assert_import_fails(load, "development", RouterFailure, line)
    assert str(exc) == failing
