"""quadrel serve: a board in the browser to play and analyse on, served on
this machine (the web extra: pip install 'quadrel[web]')."""

from __future__ import annotations

import argparse
import contextlib
import errno
import os
import signal
import socket
import sys
import webbrowser
from types import ModuleType

from ..aidata import MIN_MEGABYTES
from ..errors import DataFileError
from ..web.access import LOCALHOST, Access, as_address
from .data import default_data_path
from .options import CommandAdder, add_data, add_memory, positive_int
from .status import EXIT_OK, STOPS, CommandError, exit_statuses, silence_gone_output

DEFAULT_PORT = 8765
DEFAULT_SESSIONS = 4
# The errors of an address this machine does not have (::1 without IPv6).
NOT_ON_THIS_MACHINE = (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT)
# How often --port 0 looks again for a port free on every address of --host.
PORT_TRIES = 20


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


def host_addresses(host: str) -> tuple[list[str], dict[str, list[str]]]:
    """The addresses ``--host`` means, and the name given with it with the
    addresses it stands for: an address itself; localhost both loopback
    addresses (browsers try either); another name every address it resolves
    to, so that the name leads to this server whichever a browser tries."""
    if as_address(host) is not None:
        return [host], {}
    if host.lower() == "localhost":
        return list(LOCALHOST), {}
    try:
        found = socket.getaddrinfo(host, None, type=socket.SOCK_STREAM)
    except socket.gaierror as error:
        raise CommandError(f"cannot listen on {host}: {error.strerror}") from None
    addresses = list(dict.fromkeys(str(info[4][0]) for info in found))
    return addresses, {host: addresses}


def bind(address: str, port: int) -> socket.socket:
    """A socket listening on ``address`` and ``port``; OSError when it cannot."""
    family, kind, proto, _, where = socket.getaddrinfo(
        address, port, type=socket.SOCK_STREAM, flags=socket.AI_NUMERICHOST
    )[0]
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6 and where[0] == "::":
            # Every interface of both kinds, whatever the system's default:
            # what the server's access takes "::" for.
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        sock.bind(where)
        sock.listen(128)
    except BaseException:
        sock.close()
        raise
    return sock


def cannot_listen(host: str, address: str, port: int, error: OSError) -> CommandError:
    where = f"{host} port {port}"
    on = "" if address == host else f" on {address}"
    if error.errno == errno.EADDRINUSE:
        return CommandError(f"cannot listen on {where}: it is in use{on} (--port picks another)")
    return CommandError(f"cannot listen on {where}: {error.strerror}{on}")


def bind_all(host: str, addresses: list[str], port: int) -> list[socket.socket] | None:
    """Sockets on ``port`` of every address of ``addresses`` the machine has (port
    0: the free one the first found, then None when another has it taken).
    CommandError saying why not."""
    sockets: list[socket.socket] = []
    missing: OSError | None = None
    with contextlib.ExitStack() as opened:
        for address in addresses:
            chosen = sockets[0].getsockname()[1] if sockets else port
            try:
                sockets.append(opened.enter_context(bind(address, chosen)))
            except OSError as error:
                if error.errno in NOT_ON_THIS_MACHINE:
                    missing = missing or error  # nothing can listen there
                elif error.errno == errno.EADDRINUSE and port == 0 and sockets:
                    return None
                else:
                    raise cannot_listen(host, address, chosen, error) from None
        if missing is not None and not sockets:
            raise cannot_listen(host, addresses[0], port, missing)
        opened.pop_all()
    return sockets


def listen(host: str, port: int) -> tuple[list[socket.socket], Access]:
    """Sockets listening on ``host`` and ``port`` (every address ``host`` means),
    and who may use them; CommandError saying why not."""
    addresses, names = host_addresses(host)
    for _ in range(PORT_TRIES):
        sockets = bind_all(host, addresses, port)
        if sockets is not None:
            return sockets, Access([sock.getsockname()[0] for sock in sockets], names)
    raise CommandError(f"cannot listen on {host}: no port was free on all its addresses")


def page_address(host: str, access: Access, port: int) -> str:
    """The board's address: under ``host`` when the server answers to that
    name; else its first address (for every interface, 127.0.0.1)."""
    if not access.answers_to(host):
        first = min(access.listening, key=lambda address: address.version)
        host = "127.0.0.1" if first.is_unspecified else str(first)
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
    sockets, access = listen(args.host, args.port)
    port = sockets[0].getsockname()[1]
    address = page_address(args.host, access, port)
    config = server.ServerConfig(access, args.data, args.memory, args.force, args.sessions)

    def ready() -> None:
        data = args.data or "none (nothing is kept)"
        print(f"quadrel serve: the board is at {address} (Ctrl-C stops); AI data: {data}")
        if not all(listened.is_loopback for listened in access.listening):
            print(
                f"quadrel serve: listening on {args.host or 'every interface'}, not only on this "
                "machine: other machines that reach it can use the board and its engine"
            )
        sys.stdout.flush()
        if args.open and not webbrowser.open(address):
            print(
                f"quadrel serve: no browser was found to open the board in: open {address} by hand",
                file=sys.stderr,
            )

    try:
        stop = server.serve(sockets, config, ready)
    except DataFileError as error:
        raise CommandError(str(error)) from None
    finally:
        for sock in sockets:
            sock.close()
    if stop is None:
        return EXIT_OK
    if stop == signal.SIGHUP:
        silence_gone_output()
    what, status = STOPS[stop]
    saved = "" if args.data is None else f"; AI data saved to {args.data}"
    print(f"\n{what}{saved}.", file=sys.stderr)
    return status


def add_parser(command: CommandAdder) -> None:
    parser = command(
        "serve",
        "play and analyse on a board in the browser (pip install 'quadrel[web]')",
        "Serves a board to play on (against the engine, two humans, or the engine against "
        "itself), with hints, the engine's thinking live, a position editor and the analysis "
        "of a whole game, at http://127.0.0.1:PORT/. Every browser tab is a session with an "
        "engine process of its own; the memory limit is shared among them. The AI data is "
        "saved after every game, when a tab closes, and on Ctrl-C, SIGTERM or SIGHUP.",
        exit_statuses(saves_data=True),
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
        help="the address to listen on (default 127.0.0.1, this machine only; localhost: "
        "127.0.0.1 and ::1; a name: every address it resolves to; another address, or 0.0.0.0 "
        "or :: for every interface, lets other machines in)",
    )
    parser.add_argument(
        "--sessions",
        type=positive_int,
        default=DEFAULT_SESSIONS,
        metavar="N",
        help=f"browser sessions (engine processes) at once (default {DEFAULT_SESSIONS})",
    )
    parser.add_argument(
        "--open",
        action="store_true",
        help="open the board in the browser (or say that none was found)",
    )
    add_data(parser, default_data_path())
    add_memory(
        parser,
        "the most memory in MiB the engines' tables take together, shared equally among "
        "the sessions",
    )
    parser.set_defaults(run=run)
