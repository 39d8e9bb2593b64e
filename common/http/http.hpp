// Everything of the shared HTTP layer.
#pragma once

#include "common/http/file_server.hpp"
#include "common/http/handler.hpp"
#include "common/http/middleware.hpp"
#include "common/http/profiler.hpp"
#include "common/http/request.hpp"
#include "common/http/response_writer.hpp"
#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/http/websocket.hpp"
