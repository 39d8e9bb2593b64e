// valdrum: the web server's WebSocket routes, as an extension module.
//
// Importing the module builds a FastAPI router in the global `router` with the
// user-interface route and, outside production mode, the console and capture
// dispatch routes. Every route hands its connection to the web server's own
// handler; nothing else happens here.
//
// The module is built for the stable ABI, so one build loads in every
// CPython from 3.11 on. The module body runs as C++ in the execution slot, but
// the web server knows the module by its source lines: a failed import must
// name the line of the failed step in a file called "valdrum", and the route
// functions must be real coroutine functions (FastAPI awaits them and reads
// their annotation). The stable ABI offers neither frames nor code objects of
// our own making, so both are compiled from small fragments of Python text
// placed at the right line numbers.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace {

// The file name that tracebacks and the route functions' code carry.
constexpr const char* kSourceFile = "valdrum";

// Source lines of the module body's steps; tracebacks of a failed import name
// them, and the web server's operators know them by these numbers.
constexpr int kLineImportFramework = 7;
constexpr int kLineImportIsProduction = 9;
constexpr int kLineImportCapture = 10;
constexpr int kLineImportConsole = 13;
constexpr int kLineImportUi = 16;
constexpr int kLineRouter = 18;
constexpr int kLineProductionTest = 35;

// One WebSocket route: its path, the route function that the router
// registers, the handler global that the function awaits, and the source line
// of its decorator (the function's header follows on the next line and its
// body on the one after).
struct Route {
  const char* path;
  const char* function;
  const char* handler;
  int line;
};

constexpr Route kUiRoute{"/ws/ui", "ui_events_valdrum", "ui_events_websocket_handler", 21};
constexpr Route kConsoleRoute{"/ws/dispatch/frontend/console", "console_websocket",
                              "console_websocket_handler", 40};
constexpr Route kCaptureRoute{"/ws/dispatch/frontend/pcap", "capture_websocket",
                              "capture_websocket_handler", 46};

// An owned reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* object) : object_(object) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

// Source text whose `code` starts on line `line`.
std::string atLine(int line, const std::string& code) { return std::string(line - 1, '\n') + code; }

// Runs `code` (placed at `line` of the module's source file) with `globals`
// and `locals`; the result is the code's value, or none with the exception set.
Ref runFragment(int line, const std::string& code, PyObject* globals, PyObject* locals) {
  Ref compiled(Py_CompileString(atLine(line, code).c_str(), kSourceFile, Py_file_input));
  if (!compiled) return Ref();
  return Ref(PyEval_EvalCode(compiled.get(), globals, locals));
}

// Makes the pending exception pass through a frame at `line` of the module's
// source, as it would if the body were Python: the traceback then names that
// line in front of whatever the exception already carries (the frames of an
// `is_production` that raised, say). The exception stays pending.
void failAtLine(int line) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value == nullptr) {  // nothing was raised, which a failing step never does
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    PyErr_SetString(PyExc_SystemError, "valdrum: a step failed without an exception");
    return;
  }
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);

  Ref scope(PyDict_New());
  if (!scope || PyDict_SetItemString(scope.get(), "__builtins__", PyEval_GetBuiltins()) < 0 ||
      PyDict_SetItemString(scope.get(), "failure", value) < 0) {
    // Out of memory: hand on the original exception without the extra frame
    // rather than a new one about building it.
    PyErr_Restore(type, value, traceback);
    return;
  }
  // Raised again, the exception would take for its context whatever the
  // importer is handling now; it keeps the one it had.
  PyObject* context = PyException_GetContext(value);  // new reference, or none
  Ref result = runFragment(line, "raise failure\n", scope.get(), scope.get());
  PyException_SetContext(value, context);  // takes the reference
  if (result || !PyErr_ExceptionMatches(type)) {
    // The fragment could not even run; the step's own exception matters more.
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}

// The value of the module global `name` (a new reference), or none with the
// ordinary name error set.
Ref global(PyObject* globals, const char* name) {
  PyObject* value = PyDict_GetItemString(globals, name);  // borrowed
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    return Ref();
  }
  Py_INCREF(value);
  return Ref(value);
}

// `name` taken from the imported module `source` as `from x import name` does:
// an attribute, else a submodule of that name, else the import error.
Ref importFrom(PyObject* source, const char* sourceName, const char* name) {
  Ref value(PyObject_GetAttrString(source, name));
  if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
  PyErr_Clear();

  std::string fullName = std::string(sourceName) + "." + name;
  PyObject* submodule = PyDict_GetItemString(PyImport_GetModuleDict(), fullName.c_str());
  if (submodule != nullptr) {
    Py_INCREF(submodule);
    return Ref(submodule);
  }

  Ref path(PyObject_GetAttrString(source, "__file__"));
  if (!path) PyErr_Clear();
  Ref message(path ? PyUnicode_FromFormat("cannot import name '%s' from '%s' (%S)", name, sourceName, path.get())
                   : PyUnicode_FromFormat("cannot import name '%s' from '%s' (unknown location)", name,
                                          sourceName));
  Ref moduleName(PyUnicode_FromString(sourceName));
  if (message && moduleName) PyErr_SetImportError(message.get(), moduleName.get(), path.get());
  return Ref();
}

// `from <module> import <names...>`, binding each name as a global in turn.
bool importNames(PyObject* globals, const char* module, std::initializer_list<const char*> names) {
  Ref fromList(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  if (!fromList) return false;
  Py_ssize_t i = 0;
  for (const char* name : names) {
    PyObject* text = PyUnicode_FromString(name);
    if (text == nullptr) return false;
    PyTuple_SetItem(fromList.get(), i++, text);  // steals `text`
  }
  Ref source(PyImport_ImportModuleLevel(module, globals, globals, fromList.get(), 0));
  if (!source) return false;
  for (const char* name : names) {
    Ref value = importFrom(source.get(), module, name);
    if (!value || PyDict_SetItemString(globals, name, value.get()) < 0) return false;
  }
  return true;
}

// One route function: `async def <function>(websocket: WebSocket)` whose body
// awaits the handler global. It is defined in a scratch namespace with the
// module's globals, so that it looks its handler up in the module when it runs
// and is bound in the module only as what the router's registration returns.
Ref makeRouteFunction(PyObject* globals, const Route& route) {
  Ref scratch(PyDict_New());
  if (!scratch) return Ref();
  std::string code = std::string("async def ") + route.function + "(websocket: WebSocket):\n    await " +
                     route.handler + "(websocket)\n";
  Ref done = runFragment(route.line + 1, code, globals, scratch.get());
  if (!done) return Ref();
  return global(scratch.get(), route.function);
}

// `@router.websocket(<path>)` on the route function, bound under its name.
bool addRoute(PyObject* globals, const Route& route) {
  Ref router = global(globals, "router");
  if (!router) return false;
  Ref decorator(PyObject_CallMethod(router.get(), "websocket", "s", route.path));
  if (!decorator) return false;
  Ref function = makeRouteFunction(globals, route);
  if (!function) return false;
  Ref registered(PyObject_CallFunctionObjArgs(decorator.get(), function.get(), nullptr));
  if (!registered) return false;
  return PyDict_SetItemString(globals, route.function, registered.get()) == 0;
}

bool makeRouter(PyObject* globals) {
  Ref routerClass = global(globals, "APIRouter");
  if (!routerClass) return false;
  Ref router(PyObject_CallNoArgs(routerClass.get()));
  return router && PyDict_SetItemString(globals, "router", router.get()) == 0;
}

// Calls `is_production` once; its truth value, or -1 with the exception set.
int productionMode(PyObject* globals) {
  Ref isProduction = global(globals, "is_production");
  if (!isProduction) return -1;
  Ref result(PyObject_CallNoArgs(isProduction.get()));
  if (!result) return -1;
  return PyObject_IsTrue(result.get());
}

// The module body. Each step that fails stops the import with its exception,
// attributed to the step's source line; the import machinery then drops the
// half-made module from sys.modules.
int execValdrum(PyObject* module) {
  PyObject* globals = PyModule_GetDict(module);  // borrowed
  if (globals == nullptr) return -1;

  auto step = [](int line, bool ok) {
    if (!ok) failAtLine(line);
    return ok;
  };

  if (!step(kLineImportFramework, importNames(globals, "fastapi", {"APIRouter", "WebSocket"}))) return -1;
  if (!step(kLineImportIsProduction, importNames(globals, "tessel_common.utils", {"is_production"}))) return -1;
  // All three handler modules are imported in either mode, before the
  // production test: a broken handler module fails the import in production
  // too, not only where its route would be served.
  if (!step(kLineImportCapture, importNames(globals, "tessel_webserver.web_sockets.capture_mux_ws_handlers",
                                            {"capture_websocket_handler"})))
    return -1;
  if (!step(kLineImportConsole, importNames(globals, "tessel_webserver.web_sockets.console_mux_ws_handlers",
                                            {"console_websocket_handler"})))
    return -1;
  if (!step(kLineImportUi, importNames(globals, "tessel_webserver.web_sockets.websocket_handlers",
                                       {"ui_events_websocket_handler"})))
    return -1;
  if (!step(kLineRouter, makeRouter(globals))) return -1;
  if (!step(kUiRoute.line, addRoute(globals, kUiRoute))) return -1;

  // Production mode is read once; the dispatch routes are for development
  // set-ups only and are never added later.
  int production = productionMode(globals);
  if (!step(kLineProductionTest, production >= 0)) return -1;
  if (production) return 0;

  if (!step(kConsoleRoute.line, addRoute(globals, kConsoleRoute))) return -1;
  if (!step(kCaptureRoute.line, addRoute(globals, kCaptureRoute))) return -1;
  return 0;
}

PyModuleDef_Slot valdrumSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&execValdrum)},
    {0, nullptr},
};

PyModuleDef valdrumModule = {
    PyModuleDef_HEAD_INIT,
    nullptr,  // m_name, set on initialisation
    nullptr,  // no documentation
    0,        // no per-module state
    nullptr,  // no methods
    valdrumSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_valdrum() {
  valdrumModule.m_name = "valdrum";
  return PyModuleDef_Init(&valdrumModule);
}
