from tessel_webserver.web_sockets import make_handler

capture_websocket_handler = make_handler("capture_websocket_handler")
