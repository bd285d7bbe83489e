// The board: 64 buttons named by their squares ("d3"), a1 at the top left as
// in Othello diagrams, with the columns and rows written around them. The
// arrow keys move between the squares (one of them is in the tab order).

export const COLUMNS = "abcdefgh";
const DISCS = { X: "black", O: "white" };

export function squareName(index) {
  return COLUMNS[index % 8] + String(Math.floor(index / 8) + 1);
}

function label(text, className) {
  const element = document.createElement("div");
  element.className = className;
  element.textContent = text;
  element.setAttribute("aria-hidden", "true");
  return element;
}

export class BoardView {
  constructor(element, onSquare) {
    this.element = element;
    this.buttons = [];
    element.append(label("", "corner"));
    for (const column of COLUMNS) element.append(label(column, "coordinate"));
    for (let index = 0; index < 64; index++) {
      if (index % 8 === 0) element.append(label(String(index / 8 + 1), "coordinate"));
      const button = document.createElement("button");
      button.type = "button";
      button.className = "square";
      button.dataset.square = squareName(index);
      button.tabIndex = index === 0 ? 0 : -1;
      button.addEventListener("click", () => onSquare(squareName(index), index));
      button.addEventListener("keydown", (event) => this.arrow(event, index));
      this.buttons.push(button);
      element.append(button);
    }
  }

  arrow(event, index) {
    const steps = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -8, ArrowDown: 8 };
    const step = steps[event.key];
    if (step === undefined) return;
    const next = index + step;
    const sameRow = Math.abs(step) === 8 || Math.floor(next / 8) === Math.floor(index / 8);
    if (next < 0 || next > 63 || !sameRow) return;
    event.preventDefault();
    this.buttons[index].tabIndex = -1;
    this.buttons[next].tabIndex = 0;
    this.buttons[next].focus();
  }

  // cells: 64 of ".", "X", "O"; legal: the squares to mark; last: the last
  // move's square; hints: square -> {label, best}.
  draw({ cells, legal = [], last = null, hints = new Map(), editing = false }) {
    const legalSet = new Set(legal);
    this.element.classList.toggle("editing", editing);
    this.buttons.forEach((button, index) => {
      const square = squareName(index);
      const disc = DISCS[cells[index]];
      const hint = hints.get(square);
      const isLegal = legalSet.has(square);
      button.className = "square";
      button.classList.toggle("legal", isLegal);
      button.classList.toggle("last", square === last);
      button.classList.toggle("best", Boolean(hint && hint.best));
      button.replaceChildren();
      if (disc) {
        const piece = document.createElement("span");
        piece.className = `disc ${disc}`;
        button.append(piece);
      }
      if (hint) {
        const value = document.createElement("span");
        value.className = "value";
        value.textContent = hint.label;
        button.append(value);
      }
      let name = `${square}: ${disc || "empty"}`;
      if (isLegal) name += ", legal move";
      if (hint) name += `, value ${hint.label}${hint.best ? ", best" : ""}`;
      if (square === last) name += ", last move";
      button.setAttribute("aria-label", name);
      button.dataset.cell = cells[index];
    });
  }
}

// The position editor's board: click a square to cycle it empty, black,
// white; the text is what the command line reads (64 cells and the side).
export class PositionEditor {
  constructor() {
    this.cells = Array(64).fill(".");
    this.side = "X";
  }

  startFrom(board, turn) {
    this.cells = [...board];
    this.side = turn === "white" ? "O" : "X";
  }

  cycle(index) {
    const next = { ".": "X", X: "O", O: "." };
    this.cells[index] = next[this.cells[index]];
  }

  text() {
    return `${this.cells.join("")} ${this.side}`;
  }

  // Reads text typed or pasted into the editor's field: 64 cells ("." or "-"
  // empty, X, O) and perhaps the side; false when it is not that.
  read(text) {
    const [cells, side, ...rest] = text.trim().split(/\s+/);
    if (!cells || cells.length !== 64 || !/^[.\-XOxo]+$/.test(cells) || rest.length) return false;
    if (side !== undefined && !/^(x|o|b|w|black|white)$/i.test(side)) return false;
    this.cells = [...cells].map((cell) => (cell === "-" ? "." : cell.toUpperCase()));
    if (side !== undefined) this.side = /^(o|w|white)$/i.test(side) ? "O" : "X";
    return true;
  }
}
