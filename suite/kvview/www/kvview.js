// The page of kvview: renders each state document of /api/events (format in docs/kvview.md). Nothing is
// fetched from anywhere but the view itself.
'use strict';

const SVGNS = 'http://www.w3.org/2000/svg';
const W = 420, H = 320, PAD = 16;
const $ = (id) => document.getElementById(id);

function num(v, digits) {
  return (typeof v === 'number') ? v.toFixed(digits) : '\u2013';
}

function setText(id, text, cls) {
  const e = $(id);
  e.textContent = text;
  if (cls !== undefined) e.className = cls;
}

function el(name, attrs, parent) {
  const e = document.createElementNS(SVGNS, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  parent.appendChild(e);
  return e;
}

// The extent of one part of the scene, or null when it has a field that is not a number.
function partBox(part) {
  const box = { lo: [Infinity, Infinity, Infinity], hi: [-Infinity, -Infinity, -Infinity] };
  const add = (p, r) => {
    for (let i = 0; i < 3; i++) { box.lo[i] = Math.min(box.lo[i], p[i] - r); box.hi[i] = Math.max(box.hi[i], p[i] + r); }
  };
  const numbers = (p) => Array.isArray(p) && p.length === 3 && p.every((c) => typeof c === 'number');
  if (part.kind === 'sphere') {
    if (!numbers(part.centre) || typeof part.radius !== 'number') return null;
    add(part.centre, part.radius);
  } else if (part.kind === 'gauge') {
    const ends = gaugeEnds(part);
    if (ends.length !== 2 || typeof part.width !== 'number') return null;
    for (const end of ends) add(end, part.width / 2);
  } else {
    if (!numbers(part.min) || !numbers(part.max)) return null;
    add(part.min, 0); add(part.max, 0);
  }
  return box;
}

// The table: a box that the other parts stand on (its top face at or below the lowest of them, their
// centres over it). It is drawn as a faint outline and left out of the fit; a scene of one box has none.
function isTable(part, parts) {
  if (part.kind !== 'box') return false;
  const t = partBox(part);
  const others = parts.filter((q) => q !== part).map(partBox).filter((q) => q);
  if (!t || others.length === 0) return false;
  const tol = 1e-3;
  return others.every((q) => {
    const cx = (q.lo[0] + q.hi[0]) / 2, cy = (q.lo[1] + q.hi[1]) / 2;
    return q.lo[2] >= t.hi[2] - tol && cx >= t.lo[0] && cx <= t.hi[0] && cy >= t.lo[1] && cy <= t.hi[1];
  });
}

// The box that the views fit: the parts being measured (every part of the scene but the table); without
// a scene, the points, the trace and the tip. A margin all round.
function fitBox(state) {
  const lo = [Infinity, Infinity, Infinity], hi = [-Infinity, -Infinity, -Infinity];
  const add = (p, r) => {
    if (!p || p.some((c) => typeof c !== 'number')) return;
    for (let i = 0; i < 3; i++) { lo[i] = Math.min(lo[i], p[i] - r); hi[i] = Math.max(hi[i], p[i] + r); }
  };
  const parts = (state.scene && state.scene.parts) || [];
  for (const part of parts) {
    const b = isTable(part, parts) ? null : partBox(part);
    if (b) { add(b.lo, 0); add(b.hi, 0); }
  }
  if (lo[0] === Infinity) {
    for (const p of (state.points && state.points.latest) || []) add(p.xyz, 0);
    for (const p of state.trace || []) add(p, 0);
    if (state.control && state.control.position) add(state.control.position.part, 0);
  }
  if (lo[0] === Infinity) return { lo: [-100, -100, -100], hi: [100, 100, 100] };
  const m = Math.max(10, 0.08 * Math.max(hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]));
  for (let i = 0; i < 3; i++) { lo[i] -= m; hi[i] += m; }
  return { lo, hi };
}

// The centres of a gauge's two end faces; none when the part has a field that is not a number.
function gaugeEnds(part) {
  const nums = [...(part.centre || []), ...(part.axis || []), part.length];
  if (nums.length !== 7 || nums.some((c) => typeof c !== 'number')) return [];
  const h = part.length / 2;
  return [-h, h].map((s) => part.centre.map((c, i) => c + s * part.axis[i]));
}

// A gauge in a view: the outline of the bar from end face to end face, as wide as the section; seen
// along its axis, a square as wide as the section.
function gaugeOutline(part, pr) {
  const ends = gaugeEnds(part);
  if (ends.length !== 2 || typeof part.width !== 'number') return null;
  const [p, q] = ends.map((e) => [pr.x(e), pr.y(e)]);
  const half = (part.width / 2) * pr.k;
  let dx = q[0] - p[0], dy = q[1] - p[1];
  const len = Math.hypot(dx, dy);
  if (len < 1e-9) {
    return [[-half, -half], [half, -half], [half, half], [-half, half]].map(([u, v]) => [p[0] + u, p[1] + v]);
  }
  dx /= len; dy /= len;
  const n = [-dy * half, dx * half];
  return [[p[0] + n[0], p[1] + n[1]], [q[0] + n[0], q[1] + n[1]], [q[0] - n[0], q[1] - n[1]],
          [p[0] - n[0], p[1] - n[1]]];
}

// The operator's zoom and pan of each view, on top of the fit: a scale about the view's centre, then a
// shift in view units. {zoom: 1, dx: 0, dy: 0} is the fit.
const looks = { top: { zoom: 1, dx: 0, dy: 0 }, side: { zoom: 1, dx: 0, dy: 0 } };
const ZOOM_MIN = 0.2, ZOOM_MAX = 200;

// One projection: axis a to the right, axis b upwards, one scale for both; the fit box centred, then the
// operator's look applied.
function projection(box, a, b, look) {
  const fit = Math.min((W - 2 * PAD) / (box.hi[a] - box.lo[a]), (H - 2 * PAD) / (box.hi[b] - box.lo[b]));
  const k = fit * look.zoom;
  const ca = (box.lo[a] + box.hi[a]) / 2, cb = (box.lo[b] + box.hi[b]) / 2;
  return {
    k,
    x: (p) => W / 2 + look.dx + (p[a] - ca) * k,
    y: (p) => H / 2 + look.dy - (p[b] - cb) * k,
  };
}

function drawView(svg, state, box, a, b) {
  svg.replaceChildren();
  const pr = projection(box, a, b, looks[svg.id]);
  if (state.scene) {
    for (const part of state.scene.parts) {
      if (part.kind === 'box' && isTable(part, state.scene.parts)) {
        const x0 = pr.x(part.min), x1 = pr.x(part.max), y0 = pr.y(part.min), y1 = pr.y(part.max);
        el('rect', { class: 'table', 'data-part': 'table', x: Math.min(x0, x1), y: Math.min(y0, y1),
                     width: Math.abs(x1 - x0), height: Math.abs(y1 - y0) }, svg);
      } else if (part.kind === 'sphere' && part.centre.every((c) => typeof c === 'number')) {
        el('circle', { class: 'part', 'data-part': 'sphere', cx: pr.x(part.centre), cy: pr.y(part.centre),
                       r: part.radius * pr.k }, svg);
      } else if (part.kind === 'box') {
        const x0 = pr.x(part.min), x1 = pr.x(part.max), y0 = pr.y(part.min), y1 = pr.y(part.max);
        el('rect', { class: 'part', 'data-part': 'box', x: Math.min(x0, x1), y: Math.min(y0, y1),
                     width: Math.abs(x1 - x0), height: Math.abs(y1 - y0) }, svg);
      } else if (part.kind === 'gauge') {
        const outline = gaugeOutline(part, pr);
        if (outline) {
          const points = outline.map((c) => c.join(',')).join(' ');
          el('polygon', { class: 'part', 'data-part': 'gauge', points }, svg);
        }
      }
    }
  }
  const trace = (state.trace || []).filter((p) => p.every((c) => typeof c === 'number'));
  if (trace.length > 1) {
    el('polyline', { class: 'trace', points: trace.map((p) => pr.x(p) + ',' + pr.y(p)).join(' ') }, svg);
  }
  for (const p of (state.points && state.points.latest) || []) {
    if (!p.xyz.every((c) => typeof c === 'number')) continue;
    el('circle', { class: p.unread ? 'point' : 'point read', r: 3.5, cx: pr.x(p.xyz), cy: pr.y(p.xyz),
                   'data-slot': p.slot, 'data-x': p.xyz[0].toFixed(3), 'data-y': p.xyz[1].toFixed(3),
                   'data-z': p.xyz[2].toFixed(3) }, svg);
  }
  const tip = state.control && state.control.position && state.control.position.part;
  if (tip && tip.every((c) => typeof c === 'number')) {
    const r = Math.max(3, ((state.scene && state.scene.tip) || 0) * pr.k);
    el('circle', { class: 'tip', cx: pr.x(tip), cy: pr.y(tip), r }, svg);
  }
  const names = ['X', 'Y', 'Z'];
  el('text', { x: W - PAD - 8, y: H - 4 }, svg).textContent = names[a];
  el('text', { x: 4, y: PAD - 4 }, svg).textContent = names[b];
}

function onOff(on, text) {
  return [text, on ? 'on' : 'off'];
}

function bufferText(buf, id) {
  if (!buf) { setText(id, '\u2013'); $(id + '-fill').value = 0; return; }
  if (!buf.valid) { setText(id, 'invalid: ' + buf.invalid, 'alert'); $(id + '-fill').value = 0; return; }
  setText(id, buf.unread + ' of ' + buf.capacity + ' unread', '');
  $(id + '-fill').value = buf.fill;
}

function render(state) {
  shown = state;
  const sys = $('system');
  if (state.system.attached) {
    sys.dataset.state = 'attached'; sys.textContent = 'attached';
  } else {
    sys.dataset.state = 'waiting'; sys.textContent = 'waiting: ' + state.system.waiting_for;
  }
  document.body.dataset.seq = state.seq;

  const c = state.control;
  const axes = ['x', 'y', 'z'];
  if (c && c.valid) {
    axes.forEach((a, i) => {
      setText('part-' + a, num(c.position.part[i], 3));
      setText('machine-' + a, c.position.machine ? num(c.position.machine[i], 3) : '\u2013');
      setText('ijk-' + ['i', 'j', 'k'][i], num(c.ijk[i], 4));
    });
    setText('comp', ...onOff(c.compensation.on, c.compensation.on ? 'on' : 'off (state ' + c.compensation.state + ')'));
    setText('align', ...onOff(c.alignment.in_force, c.alignment.in_force ? 'in force' : 'none (state ' + c.alignment.state + ')'));
    setText('offset', ...onOff(c.offset.on, c.offset.on ? 'on ' + c.offset.vec.map((v) => num(v, 3)).join(' ') : 'off'));
    setText('scan', c.scan.state + ' ' + c.scan.name, '');
    setText('error', c.error.code === 0 ? 'none' : c.error.code + ' ' + (c.error.text || ''), c.error.code === 0 ? 'off' : 'alert');
  } else {
    for (const a of axes) { setText('part-' + a, '\u2013'); setText('machine-' + a, '\u2013'); }
    if (c && !c.valid) setText('error', 'control block invalid: ' + c.invalid, 'alert');
  }
  const p = state.probe;
  if (p) {
    const words = [p.input_enabled ? 'enabled' : 'disabled', p.deflected ? 'deflected' : 'seated'];
    if (p.armed) words.push('armed');
    setText('probe', words.join(', '), p.armed ? 'on' : (p.deflected ? 'alert' : 'off'));
  } else {
    setText('probe', 'no board to ask', 'off');
  }
  bufferText(state.ring, 'ring');
  bufferText(state.points, 'points');
  if (state.thermal) renderThermal(state.thermal);

  drawViews();
  const latest = (state.points && state.points.latest) || [];
  setText('point-count', latest.length ? '(' + latest.length + ' latest)' : '');
  $('point-list').replaceChildren(...latest.slice(-24).reverse().map((pt) => {
    const li = document.createElement('li');
    li.textContent = pt.xyz.map((v) => num(v, 3)).join(' ');
    return li;
  }));
}

// The temperatures the compensation process holds, each with its trend over the last hour of the clock
// the view keeps it by (the board's lab time, or the view's wall clock when the board does not tell it).
const SENSORS = ['x', 'y', 'z', 'part'];
const SPARK_W = 600, SPARK_H = 40;

function hms(seconds) {
  const s = Math.round(seconds);
  return Math.floor(s / 3600) + ':' + String(Math.floor(s / 60) % 60).padStart(2, '0') + ':' +
         String(s % 60).padStart(2, '0');
}

function spark(svg, samples, column, trend) {
  svg.replaceChildren();
  const values = samples.map((s) => [s[0], s[column]]).filter(([t, v]) => typeof t === 'number' && typeof v === 'number');
  svg.dataset.samples = values.length;
  if (!values.length || typeof trend.now !== 'number') return null;
  let lo = Math.min(...values.map((p) => p[1])), hi = Math.max(...values.map((p) => p[1]));
  const range = [lo, hi];
  if (hi - lo < 0.1) { const c = (lo + hi) / 2; lo = c - 0.05; hi = c + 0.05; }
  const from = trend.now - trend.span;
  const x = (t) => Math.max(0, (t - from) / trend.span * SPARK_W);
  const y = (v) => SPARK_H - 3 - (v - lo) / (hi - lo) * (SPARK_H - 6);
  const pts = values.map(([t, v]) => x(t).toFixed(1) + ',' + y(v).toFixed(1));
  pts.push(SPARK_W + ',' + y(values[values.length - 1][1]).toFixed(1));  // the value holds until now
  el('polyline', { class: 'line', points: pts.join(' ') }, svg);
  return range;
}

function renderThermal(t) {
  const clear = () => SENSORS.forEach((k) => {
    setText('temp-' + k, '\u2013', ''); setText('limits-' + k, '\u2013'); setText('range-' + k, '\u2013');
    $('trend-' + k).replaceChildren();
  });
  const lab = typeof t.lab === 'number' ? 'lab time ' + hms(t.lab) : 'lab time unknown';
  if (!t.compd) {
    setText('thermal', 'no temperatures: ' + t.why, 'alert');
    setText('thermal-note', lab);
    clear();
    return;
  }
  setText('thermal', t.on ? (t.out_of_limits ? 'thermal on, a temperature out of limits' : 'thermal on') : 'thermal off',
          t.on ? (t.out_of_limits ? 'alert' : 'on') : 'off');
  const unit = t.units === 'F' ? '\u00b0F' : '\u00b0C';
  setText('temp-unit', unit);
  const trend = t.trend;
  setText('trend-head', trend.clock === 'lab' ? 'the last hour of lab time' : 'the last hour (wall time)');
  setText('thermal-note', (trend.clock === 'lab' ? lab : 'lab time unknown: the trend by wall time') +
          (typeof t.coeff === 'number' ? '; workpiece ' + t.coeff + ' ppm/K' : ''));
  t.sensors.forEach((s, i) => {
    setText('temp-' + s.key, num(s.value, 3), s.out ? 'alert' : '');
    setText('limits-' + s.key, num(s.lower, 1) + ' .. ' + num(s.upper, 1));
    const range = spark($('trend-' + s.key), trend.samples, i + 1, trend);
    setText('range-' + s.key, range ? num(range[0], 2) + ' .. ' + num(range[1], 2) : '\u2013');
  });
}

// The latest state, drawn again when the operator zooms or pans between two states.
let shown = null;
function drawViews() {
  if (!shown) return;
  const box = fitBox(shown);
  drawView($('top'), shown, box, 0, 1);
  drawView($('side'), shown, box, 0, 2);
  const fitted = Object.values(looks).every((l) => l.zoom === 1 && l.dx === 0 && l.dy === 0);
  $('fit').disabled = fitted;
}

// A point of the page (client pixels) in view units.
function viewPoint(svg, clientX, clientY) {
  const r = svg.getBoundingClientRect();
  return [(clientX - r.left) * W / r.width, (clientY - r.top) * H / r.height];
}

// The wheel zooms about the pointer, a drag pans, a double click (or the fit button) returns to the fit.
function operate(svg) {
  const look = looks[svg.id];
  svg.addEventListener('wheel', (e) => {
    e.preventDefault();
    const [mx, my] = viewPoint(svg, e.clientX, e.clientY);
    const f = Math.min(ZOOM_MAX / look.zoom, Math.max(ZOOM_MIN / look.zoom, Math.exp(-e.deltaY * 0.002)));
    look.dx = mx - W / 2 - (mx - W / 2 - look.dx) * f;
    look.dy = my - H / 2 - (my - H / 2 - look.dy) * f;
    look.zoom *= f;
    drawViews();
  }, { passive: false });
  let from = null;
  svg.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    from = viewPoint(svg, e.clientX, e.clientY);
    svg.setPointerCapture(e.pointerId);
    svg.classList.add('dragging');
  });
  svg.addEventListener('pointermove', (e) => {
    if (!from) return;
    const p = viewPoint(svg, e.clientX, e.clientY);
    look.dx += p[0] - from[0];
    look.dy += p[1] - from[1];
    from = p;
    drawViews();
  });
  const end = () => { from = null; svg.classList.remove('dragging'); };
  svg.addEventListener('pointerup', end);
  svg.addEventListener('pointercancel', end);
  svg.addEventListener('dblclick', () => { Object.assign(look, { zoom: 1, dx: 0, dy: 0 }); drawViews(); });
}
operate($('top'));
operate($('side'));
$('fit').addEventListener('click', () => {
  for (const look of Object.values(looks)) Object.assign(look, { zoom: 1, dx: 0, dy: 0 });
  drawViews();
});

// Updates a second, shown in the header.
let stamps = [];
function counted(state) {
  const now = performance.now();
  stamps.push(now);
  stamps = stamps.filter((t) => now - t < 1000);
  $('rate').textContent = 'update ' + state.seq + ', ' + stamps.length + '/s';
  render(state);
}

fetch('/api/state').then((r) => r.json()).then((s) => { if (s.system) counted(s); }).catch(() => {});
const events = new EventSource('/api/events');
events.onmessage = (e) => counted(JSON.parse(e.data));
events.onerror = () => {
  const sys = $('system');
  sys.dataset.state = 'lost';
  sys.textContent = 'view not reachable';
};
