"""quadrel serve: a board in the browser, on the package's own engine.

A local web application: the page (plain HTML, CSS and JavaScript in
``static/``, no build step) talks to the server over a WebSocket, and every
browser session has an engine process of its own (:class:`quadrel.AsyncEngine`).

- :mod:`.messages`: what the page may send, checked;
- :mod:`.line`: a game with the moves ahead of it (undo, redo, going to a move);
- :mod:`.views`: what the server sends: the state, values as text, analyses;
- :mod:`.worker`: a session's engine process and the one job it works on;
- :mod:`.session`: one browser session: its game, settings and engine;
- :mod:`.access`: which pages may connect, and how often they may send;
- :mod:`.server`: the Starlette application (the ``web`` extra:
  ``pip install 'quadrel[web]'``), imported only by ``quadrel serve``.

Nothing here but :mod:`.server` needs the web extra.
"""
