"""A scripted client of an engine protocol, as the protocols' documents
describe one: it starts the engine as a process, writes its lines and reads
the engine's, line by line. It knows nothing of quadrel.engines (which it
is not here to check); every wait has a generous deadline, so that an
engine that does not answer fails the test instead of hanging it."""

import queue
import signal
import subprocess
import sys
import threading
import time

QUADREL = [sys.executable, "-m", "quadrel"]
# Far beyond what any answer the tests wait for takes, even under the
# sanitizers on a loaded machine.
PATIENCE = 120.0


class Scripted:
    """An engine process (``python -m quadrel ARGS``) with its lines."""

    def __init__(self, args, **popen):
        self.process = subprocess.Popen(
            [*QUADREL, *map(str, args)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            # Ctrl-C and SIGTERM at their defaults, whatever the test run inherited.
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
            **popen,
        )
        self.lines = queue.Queue()
        self.said = []  # every line the engine wrote, for messages
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        self.lines.put(None)

    def send(self, *lines):
        for line in lines:
            data = line if isinstance(line, bytes) else line.encode() + b"\n"
            self.process.stdin.write(data)
        self.process.stdin.flush()

    def line(self, patience=PATIENCE):
        """The engine's next line; the test fails if none comes in time or
        the output ends."""
        try:
            line = self.lines.get(timeout=patience)
        except queue.Empty:
            raise AssertionError(f"no line within {patience} s; it said {self.said}") from None
        if line is None:
            self.lines.put(None)
            raise AssertionError(f"the engine's output ended; it said {self.said}")
        self.said.append(line)
        return line

    def until(self, wanted, patience=PATIENCE):
        """The lines up to and with the first for which ``wanted`` is true."""
        deadline = time.monotonic() + patience
        lines = []
        while not lines or not wanted(lines[-1]):
            lines.append(self.line(max(0.0, deadline - time.monotonic())))
        return lines

    def finish(self, patience=PATIENCE):
        """Ends the input and waits for the engine to end: its exit status
        and what it wrote on standard error."""
        self.process.stdin.close()
        err = self.process.stderr.read().decode()
        self.process.wait(patience)
        return self.process.returncode, err

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except OSError:
                pass
