from tessel_webserver.web_sockets import make_handler

console_websocket_handler = make_handler("console_websocket_handler")
