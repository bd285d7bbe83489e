"""quadrel serve: a board in the browser to play and analyse on, served on
this machine (the web extra: pip install 'quadrel[web]')."""

from __future__ import annotations

import argparse
import errno
import os
import signal
import socket
import sys
import webbrowser
from types import ModuleType

from ..aidata import MIN_MEGABYTES
from ..errors import DataFileError
from .data import default_data_path
from .options import CommandAdder, add_data, add_memory, positive_int
from .status import EXIT_INTERRUPTED, EXIT_OK, EXIT_TERMINATED, CommandError

DEFAULT_PORT = 8765
DEFAULT_SESSIONS = 4
LOOPBACK = ("127.0.0.1", "localhost", "::1")


def web_server() -> ModuleType:
    """The server module; it needs the web extra, which the rest of the package
    does not."""
    try:
        from ..web import server
    except ImportError as error:
        package = (error.name or "").split(".")[0]
        if package not in ("starlette", "uvicorn"):
            raise
        raise CommandError(
            f"the web extra is missing ({package} is not installed): pip install 'quadrel[web]'"
        ) from None
    return server


def port_number(text: str) -> int:
    try:
        port = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a port number, got {text!r}") from None
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"must be 0 to 65535, got {port}")
    return port


def listen(host: str, port: int) -> socket.socket:
    """A socket listening on ``host`` and ``port``; CommandError saying why not."""
    where = f"{host} port {port}"
    try:
        family, kind, proto, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0]
    except socket.gaierror as error:
        raise CommandError(f"cannot listen on {host}: {error.strerror}") from None
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address)
        sock.listen(128)
    except OSError as error:
        sock.close()
        if error.errno == errno.EADDRINUSE:
            raise CommandError(
                f"cannot listen on {where}: it is in use (--port picks another)"
            ) from None
        raise CommandError(f"cannot listen on {where}: {error.strerror}") from None
    return sock


def page_address(host: str, port: int) -> str:
    if host in ("0.0.0.0", "::", ""):
        host = "127.0.0.1"
    return f"http://[{host}]:{port}/" if ":" in host else f"http://{host}:{port}/"


def memory_each(memory: float | None, sessions: int) -> None:
    if memory is not None and memory / sessions < MIN_MEGABYTES:
        raise CommandError(
            f"--memory {memory:g} shared among {sessions} sessions is less than the "
            f"{MIN_MEGABYTES:g} MB an engine needs at least"
        )


def run(args: argparse.Namespace) -> int:
    server = web_server()
    memory_each(args.memory, args.sessions)
    if args.data is not None and args.data == str(default_data_path()):
        os.makedirs(os.path.dirname(args.data), exist_ok=True)
    sock = listen(args.host, args.port)
    port = sock.getsockname()[1]
    address = page_address(args.host, port)
    config = server.ServerConfig(
        server.Access(args.host, port), args.data, args.memory, args.force, args.sessions
    )

    def ready() -> None:
        data = args.data or "none (nothing is kept)"
        print(f"quadrel serve: the board is at {address} (Ctrl-C stops); AI data: {data}")
        if args.host not in LOOPBACK:
            print(
                f"quadrel serve: listening on {args.host or 'every interface'}, not only on this "
                "machine: other machines that reach it can use the board and its engine"
            )
        sys.stdout.flush()
        if args.open:
            webbrowser.open(address)

    try:
        stop = server.serve(sock, config, ready)
    except DataFileError as error:
        raise CommandError(str(error)) from None
    finally:
        sock.close()
    if stop is None:
        return EXIT_OK
    interrupted = stop == signal.SIGINT
    saved = "" if args.data is None else f"; AI data saved to {args.data}"
    print(f"\n{'Interrupted' if interrupted else 'Terminated'}{saved}.", file=sys.stderr)
    return EXIT_INTERRUPTED if interrupted else EXIT_TERMINATED


def add_parser(command: CommandAdder) -> None:
    parser = command(
        "serve",
        "play and analyse on a board in the browser (pip install 'quadrel[web]')",
        "Serves a board to play on (against the engine, two humans, or the engine against "
        "itself), with hints, the engine's thinking live, a position editor and the analysis "
        "of a whole game, at http://127.0.0.1:PORT/. Every browser tab is a session with an "
        "engine process of its own; the memory limit is shared among them. The AI data is "
        "saved after every game, when a tab closes, and on Ctrl-C or SIGTERM.",
    )
    parser.add_argument(
        "--port",
        type=port_number,
        default=DEFAULT_PORT,
        help=f"the port to listen on (default {DEFAULT_PORT}; 0: any free one)",
    )
    parser.add_argument(
        "--host",
        default="127.0.0.1",
        metavar="ADDR",
        help="the address to listen on (default 127.0.0.1, this machine only; another "
        "address lets other machines in)",
    )
    parser.add_argument(
        "--sessions",
        type=positive_int,
        default=DEFAULT_SESSIONS,
        metavar="N",
        help=f"browser sessions (engine processes) at once (default {DEFAULT_SESSIONS})",
    )
    parser.add_argument("--open", action="store_true", help="open the board in the browser")
    add_data(parser, default_data_path())
    add_memory(
        parser,
        "the most memory in MiB the engines' tables take together, shared equally among "
        "the sessions",
    )
    parser.set_defaults(run=run)
