// Hands every panel's output to its view in small pieces under one page-wide budget, so a few
// flooding views cannot hold the page's event loop: at most `budgetBytes` are with the views at
// once (each view parses its piece in a task of its own), and the feeder refills in a task of
// its own after each piece, so input events and drawing run between pieces. The urgent view
// (the focused one) goes first, then views with little waiting (an echo, a prompt), least
// first, then the rest in turn. Each view's chunks keep their order.
export const FEED_PIECE_BYTES = 16384;
export const FEED_BUDGET_BYTES = 131072;
export const FEED_SMALL_BYTES = 4096;
// A view holds its next piece while it parses one, so it never waits for the feeder's turn.
const PIECES_OUT = 2;

// A task of its own: a message to this window (timers nested in timers are slowed down, and a
// MessageChannel may cross processes).
const FEED_MESSAGE = 'mirevolt-feed';

function nextTask() {
  const win = globalThis.window;
  if (!win?.postMessage || !win.addEventListener) return (fn) => setTimeout(fn, 0);
  let queued = [];
  win.addEventListener('message', (e) => {
    if (e.source !== win || e.data !== FEED_MESSAGE) return;
    e.stopImmediatePropagation();
    const run = queued;
    queued = [];
    for (const fn of run) fn();
  });
  return (fn) => {
    queued.push(fn);
    if (queued.length === 1) win.postMessage(FEED_MESSAGE, '*');
  };
}

export class OutputFeeder {
  // `schedule(fn)`: runs fn in a later task (tests hand in their own).
  constructor({ pieceBytes = FEED_PIECE_BYTES, budgetBytes = FEED_BUDGET_BYTES, smallBytes = FEED_SMALL_BYTES, schedule } = {}) {
    this.pieceBytes = pieceBytes;
    this.budgetBytes = budgetBytes;
    this.smallBytes = smallBytes;
    this.schedule = schedule || nextTask();
    this.views = new Map(); // sink -> { chunks, waiting, busy }
    this.turns = []; // round-robin order of the views with output waiting
    this.withViews = 0; // bytes handed out whose callback has not come
    this.pending = false;
  }

  // `sink`: { write(chunk, done), urgent() }. `chunks`: strings or byte arrays. Resolves once the
  // view has parsed the last of them, or the view was dropped.
  feed(sink, chunks) {
    const list = chunks.filter((c) => c && c.length);
    if (!list.length) return Promise.resolve();
    let view = this.views.get(sink);
    if (!view) {
      view = { chunks: [], waiting: 0, busy: 0, out: 0 };
      this.views.set(sink, view);
    }
    return new Promise((resolve) => {
      list.forEach((data, i) => {
        view.chunks.push({ data, at: 0, resolve: i === list.length - 1 ? resolve : null });
        view.waiting += data.length;
      });
      if (!this.turns.includes(sink)) this.turns.push(sink);
      this.wake();
    });
  }

  // The view is gone: what waits for it is settled, its pieces out no longer count.
  drop(sink) {
    const view = this.views.get(sink);
    if (!view) return;
    this.views.delete(sink);
    this.turns = this.turns.filter((s) => s !== sink);
    this.withViews -= view.busy;
    for (const c of view.chunks) c.resolve?.();
    view.chunks = [];
    this.wake();
  }

  wake() {
    if (this.pending) return;
    this.pending = true;
    this.schedule(() => {
      this.pending = false;
      this.pump();
    });
  }

  // The next view to be given a piece: a view with fewer pieces out first.
  pick() {
    let best = null;
    let bestRank = Infinity;
    this.turns.forEach((sink, order) => {
      const view = this.views.get(sink);
      if (!view || view.out >= PIECES_OUT || !view.chunks.length) return;
      let rank;
      if (sink.urgent?.()) rank = -1;
      else if (view.waiting <= this.smallBytes) rank = view.waiting / (this.smallBytes + 1);
      else rank = 1 + order + view.out * this.turns.length;
      if (rank < bestRank) {
        best = sink;
        bestRank = rank;
      }
    });
    return best;
  }

  pump() {
    for (;;) {
      const sink = this.pick();
      if (!sink) return;
      const view = this.views.get(sink);
      const small = view.waiting <= this.smallBytes;
      if (!small && this.withViews >= this.budgetBytes) return;
      this.give(sink, view);
    }
  }

  give(sink, view) {
    const chunk = view.chunks[0];
    // Fewer floods, larger pieces: the budget is shared among the views with output waiting.
    const share = Math.floor(this.budgetBytes / (PIECES_OUT * Math.max(1, this.turns.length)));
    const end = Math.min(chunk.data.length, chunk.at + Math.max(this.pieceBytes, share));
    const piece = chunk.at === 0 && end === chunk.data.length ? chunk.data : slice(chunk.data, chunk.at, end);
    chunk.at = end;
    const last = end === chunk.data.length;
    if (last) view.chunks.shift();
    view.waiting -= piece.length;
    view.busy += piece.length;
    view.out += 1;
    this.withViews += piece.length;
    // The turn goes to the back.
    this.turns = this.turns.filter((s) => s !== sink);
    if (view.chunks.length) this.turns.push(sink);
    let called = false;
    sink.write(piece, () => {
      if (called || this.views.get(sink) !== view) return;
      called = true;
      view.busy -= piece.length;
      view.out -= 1;
      this.withViews -= piece.length;
      if (last) chunk.resolve?.();
      if (!view.chunks.length && !view.out) this.views.delete(sink);
      // Alone with output waiting: the view goes on in the same task (it yields on its own).
      if (this.turns.length === 1 && this.turns[0] === sink && !this.pending) this.pump();
      else this.wake();
    });
  }
}

function slice(data, start, end) {
  return typeof data === 'string' ? data.slice(start, end) : data.subarray(start, end);
}
