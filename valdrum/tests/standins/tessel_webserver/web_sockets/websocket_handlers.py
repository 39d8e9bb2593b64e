from tessel_webserver.web_sockets import make_handler

ui_events_websocket_handler = make_handler("ui_events_websocket_handler")
