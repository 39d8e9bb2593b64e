"""Stand-in for the web server's WebSocket handlers.

Every handler records (its own name, the connection it was given) in
`received`, then greets the peer with its name and closes.
"""

received = []


def make_handler(name):
    async def handler(websocket):
        received.append((name, websocket))
        await websocket.accept()
        await websocket.send_text(name)
        await websocket.close()

    handler.__name__ = name
    return handler
