// The page: one WebSocket to the server, which holds the game and the engine.
// The page sends what the person does and draws the state the server sends
// back; it keeps the game in the tab's session storage, so that a reload
// carries on with it.

import { BoardView, PositionEditor } from "./board.js";
import { drawChart, summarize } from "./chart.js";

const $ = (id) => document.getElementById(id);
const KEPT_GAME = "quadrel.game";
const KEPT_ANALYSIS = "quadrel.analysis";

const page = {
  socket: null,
  state: null,
  hints: null, // the last hint message, for the position it names
  analysis: JSON.parse(sessionStorage.getItem(KEPT_ANALYSIS) || "null"),
  editor: null, // a PositionEditor while the position editor is open
};

const board = new BoardView($("board"), onSquare);

// -- the connection -----------------------------------------------------------

function connect() {
  const scheme = location.protocol === "https:" ? "wss" : "ws";
  const socket = new WebSocket(`${scheme}://${location.host}/ws`);
  page.socket = socket;
  showConnection("connecting", "Connecting to the engine…");
  socket.addEventListener("message", (event) => receive(JSON.parse(event.data)));
  socket.addEventListener("close", () => {
    if (page.socket !== socket) return;
    if (document.body.dataset.connected !== "full") {
      showConnection("false", "Not connected to the engine: the server stopped or the connection broke.");
    }
  });
}

// connected: "connecting", "true", "false" (the connection broke) or "full"
// (the server runs all the sessions it runs at once); without a connection,
// a button offers to connect again.
function showConnection(connected, text) {
  document.body.dataset.connected = connected;
  $("connection").textContent = text;
  $("connection").classList.toggle("full", connected === "full");
  $("reconnect").hidden = connected === "true" || connected === "connecting";
  $("reconnect").textContent = connected === "full" ? "Try again" : "Reconnect";
  enableControls();
}

// The controls work while the engine is connected, but for those that act on
// the page alone (copying or saving the record), which work while it shows a
// game; showButtons then disables what the state does not allow.
function enableControls() {
  const connected = document.body.dataset.connected === "true";
  for (const control of document.querySelectorAll("main button, main input, main select, main textarea")) {
    control.disabled = "local" in control.dataset ? !page.state : !connected;
  }
}

function send(message) {
  if (page.socket && page.socket.readyState === WebSocket.OPEN) {
    page.socket.send(JSON.stringify(message));
  } else {
    showError("Not connected to the engine.");
  }
}

const handlers = {
  hello(message) {
    showConnection("true", `Connected: quadrel ${message.version}`);
    const kept = JSON.parse(sessionStorage.getItem(KEPT_GAME) || "null");
    if (kept) send({ type: "restore", ...kept });
  },
  state: showState,
  thinking(message) {
    $("thinking").textContent =
      `Engine thinking: depth ${message.depth}, best ${message.moves.join(" ") || "-"}, ` +
      `value ${message.label} (${message.seconds.toFixed(1)} s)`;
  },
  hint(message) {
    page.hints = message;
    drawBoard();
    const best = message.lines.filter((line) => line.best).map((line) => line.square);
    $("thinking").textContent =
      `Hint at depth ${message.depth}${message.final ? "" : " (thinking)"}: best ${best.join(" ")}`;
  },
  progress(message) {
    if (message.cancelled) {
      $("progress-text").textContent = "The analysis was cancelled.";
      return;
    }
    $("progress-line").hidden = false;
    $("progress").max = message.total;
    $("progress").value = message.done;
    $("progress-text").textContent = `${message.done} of ${message.total} moves analysed`;
  },
  analysis(message) {
    page.analysis = message;
    sessionStorage.setItem(KEPT_ANALYSIS, JSON.stringify(message));
    const [low, high] = message.depths;
    $("progress-text").textContent = `Analysed at depth ${low === high ? low : `${low} to ${high}`}.`;
    drawAnalysis();
  },
  error(message) {
    showError(message.message);
  },
  full(message) {
    showConnection("full", message.message);
  },
};

function receive(message) {
  const handler = handlers[message.type];
  if (handler) handler(message);
}

function showError(text) {
  $("error").textContent = text;
  clearTimeout(showError.timer);
  showError.timer = setTimeout(() => ($("error").textContent = ""), 8000);
}

// -- the state ------------------------------------------------------------------

function keepGame(state) {
  const kept = { start: state.start || "", record: state.record, ply: state.ply, mode: state.mode, strength: state.strength };
  sessionStorage.setItem(KEPT_GAME, JSON.stringify(kept));
}

function showState(state) {
  page.state = state;
  keepGame(state);
  if (page.hints && page.hints.position !== state.position) page.hints = null;
  const side = (name) => name[0].toUpperCase() + name.slice(1);
  $("turn").textContent = state.turn ? `${side(state.turn)} to move.` : "";
  $("counts").textContent = `Black ${state.counts.black}, white ${state.counts.white}.`;
  $("last").textContent = state.last ? `Last move ${state.last}.` : "";
  $("notice").textContent = state.notice || "";
  if (state.busy !== "engine" && state.busy !== "hint" && !page.hints) $("thinking").textContent = "";
  if (state.busy === "engine" && !$("thinking").textContent) $("thinking").textContent = "Engine thinking…";
  Object.assign(document.body.dataset, { ply: state.ply, busy: state.busy || "", turn: state.turn || "over" });
  showSettings(state);
  showMoves(state);
  enableControls();
  showButtons(state);
  drawBoard();
  drawAnalysis();
  // For measurements of the page (benchmarks/web.py): the first board drawn.
  if (!performance.getEntriesByName("board-ready").length) performance.mark("board-ready");
}

function showSettings(state) {
  $("mode").value = state.mode;
  const kind = "depth" in state.strength ? "depth" : "seconds";
  if (document.activeElement !== $("strength-value")) {
    $("strength-kind").value = kind;
    setStrengthLimits(kind);
    $("strength-value").value = state.strength[kind];
  }
  $("perfect").value = String(state.strength.perfect || 0);
}

function showButtons(state) {
  const ahead = state.line.length > state.ply;
  $("undo").disabled = state.ply === 0;
  $("redo").disabled = !ahead;
  $("hint").disabled = !state.turn || state.busy === "engine" || state.busy === "analysis";
  $("move-now").disabled = !(state.busy === "engine" || state.busy === "hint");
  $("analyse").disabled = Boolean(state.start) || !state.line.length || state.busy === "analysis";
  $("cancel-analysis").hidden = state.busy !== "analysis";
}

function showMoves(state) {
  const list = $("moves");
  list.replaceChildren();
  const passes = new Set(state.passes);
  state.line.forEach((square, index) => {
    const ply = index + 1;
    const item = document.createElement("li");
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = `${ply}. ${square}`;
    button.className = ply === state.ply ? "current" : ply > state.ply ? "ahead" : "";
    button.setAttribute("aria-label", `Go to move ${ply}, ${square}`);
    button.addEventListener("click", () => send({ type: "goto", ply }));
    item.append(button);
    if (passes.has(ply)) item.append(Object.assign(document.createElement("span"), { className: "pass", textContent: "pass" }));
    list.append(item);
  });
  $("record").value = state.record;
  $("record-from").hidden = !state.start;
}

function drawBoard() {
  const state = page.state;
  if (page.editor) {
    board.draw({ cells: page.editor.cells, editing: true });
    return;
  }
  if (!state) return;
  const hints = new Map();
  if (page.hints && page.hints.position === state.position) {
    for (const line of page.hints.lines) hints.set(line.square, line);
  }
  board.draw({ cells: state.board, legal: state.legal, last: state.last, hints });
}

function drawAnalysis() {
  const state = page.state;
  const analysis = page.analysis;
  const matches = analysis && state && !state.start && analysis.record === state.record;
  $("summary").textContent = matches ? summarize(analysis) : "";
  if (!matches) {
    $("chart").replaceChildren();
    return;
  }
  drawChart($("chart"), analysis, state.ply, (ply) => send({ type: "goto", ply }));
}

// -- what the person does ---------------------------------------------------------

function onSquare(square, index) {
  if (page.editor) {
    page.editor.cycle(index);
    showEditor();
    return;
  }
  send({ type: "move", square });
}

function strength() {
  const kind = $("strength-kind").value;
  const value = Number($("strength-value").value);
  const chosen = kind === "depth" ? { depth: Math.round(value) } : { seconds: value };
  const perfect = Number($("perfect").value);
  return perfect > 0 ? { ...chosen, perfect } : chosen;
}

function setStrengthLimits(kind) {
  const input = $("strength-value");
  Object.assign(input, kind === "depth" ? { min: 1, max: 20, step: 1 } : { min: 0.05, max: 60, step: 0.1 });
}

function openEditor() {
  page.editor = new PositionEditor();
  if (page.state) page.editor.startFrom(page.state.board, page.state.turn);
  $("editor").hidden = false;
  $("edit").hidden = true;
  showEditor();
}

function showEditor() {
  const editor = page.editor;
  $("edit-text").value = editor.text();
  for (const radio of document.querySelectorAll("input[name=edit-side]")) radio.checked = radio.value === editor.side;
  drawBoard();
}

function closeEditor() {
  page.editor = null;
  $("editor").hidden = true;
  $("edit").hidden = false;
  drawBoard();
}

function saveRecord() {
  const state = page.state;
  const text = state.start ? `${state.start}\n# the moves from this position: ${state.record}` : state.record;
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([`${text}\n`], { type: "text/plain" }));
  link.download = "quadrel-game.txt";
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
}

async function copyRecord() {
  try {
    await navigator.clipboard.writeText($("record").value);
    $("copy").textContent = "Copied";
    setTimeout(() => ($("copy").textContent = "Copy"), 1500);
  } catch {
    $("record").select();
    showError("The browser did not allow copying: the record is selected, copy it with the keyboard.");
  }
}

const clicks = {
  "new-game": () => send({ type: "new", mode: $("mode").value, strength: strength() }),
  undo: () => send({ type: "undo" }),
  redo: () => send({ type: "redo" }),
  hint: () => send({ type: "hint" }),
  "move-now": () => send({ type: "move_now" }),
  analyse: () => send({ type: "analyse" }),
  "cancel-analysis": () => send({ type: "cancel" }),
  load: () => send({ type: "load", text: $("paste").value }),
  copy: copyRecord,
  save: saveRecord,
  edit: openEditor,
  "edit-cancel": closeEditor,
  "edit-empty": () => {
    page.editor.cells.fill(".");
    showEditor();
  },
  "edit-start": () => {
    page.editor.read(`${".".repeat(27)}OX${".".repeat(6)}XO${".".repeat(27)} X`);
    showEditor();
  },
  "edit-play": () => {
    send({ type: "load", text: $("edit-text").value });
    closeEditor();
  },
  reconnect: connect,
};

for (const [id, action] of Object.entries(clicks)) $(id).addEventListener("click", action);
$("mode").addEventListener("change", () => send({ type: "settings", mode: $("mode").value }));
$("strength-kind").addEventListener("change", () => {
  const kind = $("strength-kind").value;
  setStrengthLimits(kind);
  $("strength-value").value = kind === "depth" ? 6 : 1;
  send({ type: "settings", strength: strength() });
});
$("strength-value").addEventListener("change", () => send({ type: "settings", strength: strength() }));
$("perfect").addEventListener("change", () => send({ type: "settings", strength: strength() }));
$("edit-text").addEventListener("input", () => {
  if (page.editor.read($("edit-text").value)) {
    for (const radio of document.querySelectorAll("input[name=edit-side]")) radio.checked = radio.value === page.editor.side;
    drawBoard();
  }
});
for (const radio of document.querySelectorAll("input[name=edit-side]")) {
  radio.addEventListener("change", () => {
    page.editor.side = radio.value;
    showEditor();
  });
}
document.addEventListener("keydown", (event) => {
  const typing = ["INPUT", "TEXTAREA", "SELECT"].includes(event.target.tagName);
  if (typing || event.ctrlKey || event.metaKey || event.altKey) return;
  const keys = { u: "undo", r: "redo", h: "hint", m: "move-now" };
  const id = keys[event.key];
  if (id && !$(id).disabled) $(id).click();
});

connect();
