// A game's analysis as two charts over the moves: the value after each move
// (from black's point of view: up is good for black) and what each move lost
// against the best one, black's above the middle line and white's below it.
// Each side's worst move is ringed. Every point of the value chart is a
// button: choosing it goes to the position after that move.
//
// The engine's estimates run from a few points in the opening to hundreds
// near the end, so values are drawn on a scale that is linear near 0 and
// logarithmic far from it (asinh): both ends of a game stay readable.

const SVG = "http://www.w3.org/2000/svg";
const WIDTH = 640;
const LEFT = 48;
const RIGHT = 12;
const VALUES = { top: 18, height: 170 };
const LOSSES = { top: 232, height: 110 };
const HEIGHT = LOSSES.top + LOSSES.height + 16;
// Where the value scale turns from linear to logarithmic.
const SOFT = 10;
const squash = (value) => Math.asinh(value / SOFT);

function node(name, attributes, parent) {
  const element = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, String(value));
  if (parent) parent.append(element);
  return element;
}

function text(content, attributes, parent) {
  node("text", attributes, parent).textContent = content;
}

// A round number at least as large as `value`, for the ends of a scale.
function roundUp(value) {
  const step = value <= 10 ? 2 : value <= 50 ? 10 : 20;
  return Math.ceil(value / step) * step;
}

function scales(points) {
  const estimates = points.filter((point) => !point.finished).map((point) => Math.abs(point.value));
  const valueCap = roundUp(Math.max(8, ...estimates));
  // A loss between finished games, or from one, is drawn at the top of the scale.
  const losses = points.filter((point) => point.loss < 1000).map((point) => point.loss);
  const lossCap = roundUp(Math.max(2, ...losses));
  return { valueCap, lossCap };
}

export function drawChart(container, analysis, currentPly, onChoose) {
  container.replaceChildren();
  const points = analysis.points;
  if (!points.length) return;
  const { valueCap, lossCap } = scales(points);
  const step = (WIDTH - LEFT - RIGHT) / points.length;
  const x = (ply) => LEFT + (ply - 0.5) * step;
  const middle = VALUES.top + VALUES.height / 2;
  const limit = squash(valueCap) * 1.08; // finished games sit just beyond the estimates
  const y = (value) => middle - (Math.max(-limit, Math.min(limit, squash(value))) / limit) * (VALUES.height / 2);
  const valueY = (point) => (point.finished ? middle - Math.sign(point.value) * (VALUES.height / 2) : y(point.value));
  const svg = node("svg", {
    viewBox: `0 0 ${WIDTH} ${HEIGHT}`,
    class: "chart",
    role: "group",
    "aria-label": "The value after each move, and what each move lost",
  });
  drawFrame(svg, valueCap, lossCap, y);
  drawLosses(svg, points, x, step, lossCap, onChoose);
  for (let ply = 10; ply <= points.length; ply += 10) {
    text(String(ply), { x: x(ply), y: HEIGHT - 2, class: "move-number" }, svg);
  }
  if (currentPly >= 1 && currentPly <= points.length) {
    node("line", { class: "current", x1: x(currentPly), x2: x(currentPly), y1: VALUES.top, y2: LOSSES.top + LOSSES.height }, svg);
  }
  const path = points.map((point, index) => `${index ? "L" : "M"}${x(point.ply)},${valueY(point)}`);
  node("path", { class: "value-line", d: path.join(" ") }, svg);
  for (const point of points) drawPoint(svg, point, x(point.ply), valueY(point), onChoose);
  container.append(svg);
}

function drawFrame(svg, valueCap, lossCap, y) {
  node("rect", { class: "panel", x: LEFT, y: VALUES.top, width: WIDTH - LEFT - RIGHT, height: VALUES.height }, svg);
  const ticks = valueCap > 2 * SOFT ? [valueCap, SOFT, 0, -SOFT, -valueCap] : [valueCap, 0, -valueCap];
  for (const tick of ticks) {
    node("line", { class: tick ? "grid" : "axis", x1: LEFT, x2: WIDTH - RIGHT, y1: y(tick), y2: y(tick) }, svg);
    text(tick > 0 ? `+${tick}` : `${tick}`, { x: LEFT - 6, y: y(tick) + 4, class: "scale" }, svg);
  }
  text("value after each move: up is good for black", { x: LEFT + 4, y: VALUES.top - 5, class: "title" }, svg);
  const lossMiddle = LOSSES.top + LOSSES.height / 2;
  node("rect", { class: "panel", x: LEFT, y: LOSSES.top, width: WIDTH - LEFT - RIGHT, height: LOSSES.height }, svg);
  node("line", { class: "axis", x1: LEFT, x2: WIDTH - RIGHT, y1: lossMiddle, y2: lossMiddle }, svg);
  text(`${lossCap}`, { x: LEFT - 6, y: LOSSES.top + 10, class: "scale" }, svg);
  text(`${lossCap}`, { x: LEFT - 6, y: LOSSES.top + LOSSES.height, class: "scale" }, svg);
  text("loss of each move: black's above, white's below", { x: LEFT + 4, y: LOSSES.top - 5, class: "title" }, svg);
}

function drawLosses(svg, points, x, step, lossCap, onChoose) {
  const half = LOSSES.height / 2;
  const lossMiddle = LOSSES.top + half;
  const width = Math.max(2, step * 0.7);
  for (const point of points) {
    if (point.loss <= 0) continue;
    const size = (squash(Math.min(point.loss, lossCap)) / squash(lossCap)) * half;
    const black = point.player === "black";
    const bar = node("rect", {
      class: `loss ${point.player}${point.worst ? " worst" : ""}`,
      x: x(point.ply) - width / 2,
      y: black ? lossMiddle - size : lossMiddle,
      width,
      height: Math.max(size, 1),
      "data-ply": point.ply,
      "aria-hidden": "true",
    }, svg);
    node("title", {}, bar).textContent = `Move ${point.ply} (${point.square}): ${point.loss_label}`;
    bar.addEventListener("click", () => onChoose(point.ply));
  }
}

function describe(point) {
  let words = `Move ${point.ply}, ${point.player} ${point.square}: value ${point.label}`;
  words += point.loss > 0 ? `, ${point.loss_label}` : ", a best move";
  if (point.loss > 0) words += `; best ${point.best.join(" ")} (${point.best_label})`;
  if (point.worst) words += `; ${point.player}'s worst move`;
  return words;
}

function drawPoint(svg, point, x, y, onChoose) {
  const group = node("g", {
    class: `point ${point.player}${point.worst ? " worst" : ""}`,
    role: "button",
    tabindex: 0,
    "data-ply": point.ply,
    "aria-label": describe(point),
  }, svg);
  node("title", {}, group).textContent = describe(point);
  if (point.worst) node("circle", { class: "ring", cx: x, cy: y, r: 9 }, group);
  // A larger transparent target than the dot, for fingers.
  node("circle", { class: "target", cx: x, cy: y, r: 10 }, group);
  node(point.finished ? "rect" : "circle", point.finished
    ? { class: "dot", x: x - 4, y: y - 4, width: 8, height: 8 }
    : { class: "dot", cx: x, cy: y, r: 4.5 }, group);
  group.addEventListener("click", () => onChoose(point.ply));
  group.addEventListener("keydown", (event) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      onChoose(point.ply);
    }
  });
}

// What the analysis says in words: each side's total loss and worst move.
export function summarize(analysis) {
  return ["black", "white"]
    .map((side) => {
      const worst = analysis.points.find((point) => point.worst && point.player === side);
      const total = analysis.loss[side];
      // A loss that involves a finished game's score is no number to add up.
      const lost = total >= 1000 ? "a finished game's result" : `${total.toFixed(1)} in all`;
      const worstText = worst ? `; worst move ${worst.ply} (${worst.square}): ${worst.loss_label}` : "; no move lost anything";
      return `${side[0].toUpperCase()}${side.slice(1)} lost ${lost}${worstText}.`;
    })
    .join(" ");
}
