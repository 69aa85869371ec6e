// The field console's page: one page, three views (#field, #unit/ID, #update), refreshed from
// the JSON API without reloading. Text from the field is always set as text, never as markup.
'use strict';

const COLOURS = {
  tracking: '#2e9e44', stopped: '#7a7a7a', wind: '#1f6fd1', rain: '#17a2b8', manual: '#e08a00',
  protective: '#8e44ad', service: '#b5a000', updating: '#d63384', unreachable: '#d62728',
  waiting: '#cccccc',
};
const SVG = 'http://www.w3.org/2000/svg';

let field = null;        // the last /api/field
let version = 0;
let unitId = null;       // the unit shown
let logPage = 0;

function $(id) { return document.getElementById(id); }
function el(tag, attrs, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}
function svg(tag, attrs, text) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}
function clear(e) { while (e.firstChild) e.removeChild(e.firstChild); }

function token() { return sessionStorage.getItem('console-token') || ''; }

function say(text, bad) {
  const r = $('action-result');
  r.textContent = text;
  r.className = bad ? 'bad' : '';
}

// Actions: POST, the token in a header (never a cookie), JSON both ways.
async function act(kind, body) {
  try {
    const res = await fetch('/api/' + kind, {
      method: 'POST', credentials: 'omit',
      headers: { 'Content-Type': 'application/json', 'X-Console-Token': token() },
      body: JSON.stringify(body),
    });
    const j = await res.json();
    if (!res.ok && j.error) { say(kind + ': ' + j.error + ' (' + res.status + ')', true); return j; }
    if (j.units) {
      const failed = j.units.filter(u => !u.ok);
      say(kind + ': ' + j.done + ' of ' + j.units.length + ' done' +
          (failed.length ? '; ' + failed.map(u => u.id + ': ' + u.result).join('; ') : ''),
          failed.length > 0);
    } else {
      say(kind + ': started');
    }
    refresh(true);
    return j;
  } catch (e) {
    say(kind + ': ' + e, true);
    return null;
  }
}

// ---- the field ------------------------------------------------------------------------------
function positions(units) {
  const placed = units.filter(u => u.x !== undefined);
  const out = new Map();
  if (placed.length === units.length && units.length > 0) {
    const xs = placed.map(u => u.x), ys = placed.map(u => u.y);
    const x0 = Math.min(...xs), x1 = Math.max(...xs), y0 = Math.min(...ys), y1 = Math.max(...ys);
    const s = Math.min(540 / Math.max(x1 - x0, 1), 340 / Math.max(y1 - y0, 1));
    for (const u of units) out.set(u.id, [30 + (u.x - x0) * s, 370 - (u.y - y0) * s]);
  } else {
    // No layout: a grid by address, channel after channel.
    const side = Math.max(1, Math.ceil(Math.sqrt(units.length * 1.5)));
    const step = Math.min(540 / side, 340 / Math.max(1, Math.ceil(units.length / side)));
    units.forEach((u, i) => out.set(u.id, [30 + (i % side) * step, 30 + Math.floor(i / side) * step]));
  }
  return out;
}

function drawMap() {
  const map = $('map');
  clear(map);
  const units = field.units;
  const pos = positions(units);
  const r = Math.max(3, Math.min(12, 200 / Math.sqrt(Math.max(units.length, 1))));
  for (const u of units) {
    const [x, y] = pos.get(u.id);
    const g = svg('g', { class: 'unit', 'data-id': u.id, 'data-class': u.class,
                         transform: `translate(${x.toFixed(1)},${y.toFixed(1)})` });
    const c = svg('circle', { r: r, fill: COLOURS[u.class] || '#ccc' });
    if (u.warnings) c.setAttribute('class', 'fault');
    g.appendChild(c);
    g.appendChild(svg('title', {}, `${u.name}: ${u.class}` +
      (u.mode_name ? ` (${u.mode_name})` : '') + (u.age !== undefined ? `, ${u.age} s ago` : '')));
    if (units.length <= 100) g.appendChild(svg('text', { y: -r - 2 }, u.name));
    g.addEventListener('click', () => { location.hash = '#unit/' + encodeURIComponent(u.id); });
    map.appendChild(g);
  }
  const legend = $('legend');
  clear(legend);
  for (const [k, n] of Object.entries(field.counts)) {
    if (n === 0 && k === 'waiting') continue;
    const s = el('span', { 'data-class': k, class: 'count' });
    const i = el('i');
    i.style.background = COLOURS[k];
    s.appendChild(i);
    s.appendChild(document.createTextNode(`${k} ${n}`));
    legend.appendChild(s);
  }
}

function drawFaults() {
  const ul = $('faults');
  clear(ul);
  if (field.faults.length === 0) ul.appendChild(el('li', {}, 'none'));
  for (const f of field.faults) {
    const li = el('li', { class: f.acknowledged ? 'ack' : '', 'data-id': f.id });
    const a = el('a', { href: '#unit/' + encodeURIComponent(f.id) }, f.name);
    li.appendChild(a);
    li.appendChild(document.createTextNode(': ' + f.faults.join(', ') +
      (f.acknowledged ? ' (acknowledged)' : '')));
    if (!f.acknowledged && f.class !== 'unreachable') {
      const b = el('button', {}, 'Acknowledge');
      b.addEventListener('click', () => act('ack', { units: [f.id] }));
      li.appendChild(document.createTextNode(' '));
      li.appendChild(b);
    }
    ul.appendChild(li);
  }
  const air = $('air');
  clear(air);
  const head = el('tr');
  for (const h of ['channel', 'cycle', 'answers', 'retries', 'silent']) head.appendChild(el('th', {}, h));
  air.appendChild(head);
  for (const a of field.air) {
    const tr = el('tr');
    tr.appendChild(el('td', { title: a.port }, String(a.channel)));
    tr.appendChild(el('td', {}, a.cycles ? a.cycle_seconds + ' s' : 'first cycle'));
    tr.appendChild(el('td', {}, `${a.answered}/${a.asked}`));
    tr.appendChild(el('td', {}, String(a.retries)));
    tr.appendChild(el('td', {}, String(a.unreachable)));
    air.appendChild(tr);
  }
  const c = field.counts;
  $('status-line').textContent = `${field.units.length} units: ` +
    Object.entries(c).filter(([, n]) => n > 0).map(([k, n]) => `${n} ${k}`).join(', ') +
    ` | ${field.faults.filter(f => !f.acknowledged).length} faults to see`;
}

// ---- a unit ---------------------------------------------------------------------------------
function row(table, k, v) {
  const tr = el('tr');
  tr.appendChild(el('th', {}, k));
  tr.appendChild(el('td', {}, v));
  table.appendChild(tr);
}

function drawUnit(u) {
  $('unit-title').textContent = `Unit ${u.name} (${u.id}) on ${u.port}`;
  const t = $('unit-table');
  clear(t);
  row(t, 'state', u.class + (u.update ? ' (' + u.update + ')' : ''));
  if (u.heard) {
    row(t, 'mode', u.mode_label);
    row(t, 'heard', u.age + ' s ago');
    row(t, 'sun', `elevation ${u.sun.el}°, azimuth ${u.sun.az}°`);
    row(t, 'elevation', `target ${u.elevation.target}°, angle ${u.elevation.angle}°`);
    row(t, 'azimuth', `target ${u.azimuth.target}°, angle ${u.azimuth.angle}°`);
  } else {
    row(t, 'mode', 'not heard yet');
  }
  if (u.supply_v !== undefined) {
    row(t, 'supply', `24 V AC input ${u.supply_v.toFixed(1)} V`);
    row(t, 'battery', `not measured (its registers read ${u.battery.v} V, ${u.battery.a} A, ` +
        `charge ${u.battery.soc} %, ${u.battery.temp_c} °C)`);
    row(t, 'clock', u.clock);
    row(t, 'board', u.board_c + ' °C');
    row(t, 'firmware', u.firmware);
  }
  const ul = $('unit-faults');
  clear(ul);
  const lines = u.fault_lines || [];
  if (lines.length === 0) ul.appendChild(el('li', {}, 'none'));
  lines.forEach((l, i) => ul.appendChild(el('li', {}, `${u.faults[i]}: ${l}` +
    (u.acknowledged ? ' (acknowledged)' : ''))));
  drawPlot(u.history);
}

function drawPlot(h) {
  const p = $('plot');
  clear(p);
  const W = 520, H = 260, L = 40, R = 10, T = 10, B = 30;
  p.appendChild(svg('rect', { x: L, y: T, width: W - L - R, height: H - T - B, fill: 'none', stroke: '#ccc' }));
  if (!h || h.t.length === 0) {
    p.appendChild(svg('text', { x: W / 2, y: H / 2, 'text-anchor': 'middle' }, 'no samples yet'));
    return;
  }
  const t0 = h.t[0], t1 = Math.max(h.t[h.t.length - 1], t0 + 1);
  const series = [['el', '#1f6fd1'], ['el_target', '#9ec1ee'], ['az', '#e08a00'],
                  ['az_target', '#f2c98a'], ['sun_el', '#b5a000']];
  let lo = 0, hi = 90;
  for (const [k] of series) for (const v of h[k]) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  const x = t => L + (t - t0) / (t1 - t0) * (W - L - R);
  const y = v => H - B - (v - lo) / (hi - lo) * (H - T - B);
  for (let v = Math.ceil(lo / 45) * 45; v <= hi; v += 45) {
    p.appendChild(svg('line', { x1: L, x2: W - R, y1: y(v), y2: y(v), stroke: '#eee' }));
    p.appendChild(svg('text', { x: L - 4, y: y(v) + 4, 'text-anchor': 'end', 'font-size': 10 }, v + '°'));
  }
  const clock = t => new Date(t * 1000).toISOString().substring(11, 16);
  p.appendChild(svg('text', { x: L, y: H - 10, 'font-size': 10 }, clock(t0) + ' UTC'));
  p.appendChild(svg('text', { x: W - R, y: H - 10, 'font-size': 10, 'text-anchor': 'end' }, clock(t1) + ' UTC'));
  for (const [k, colour] of series) {
    const pts = h.t.map((t, i) => `${x(t).toFixed(1)},${y(h[k][i]).toFixed(1)}`).join(' ');
    p.appendChild(svg('polyline', { points: pts, fill: 'none', stroke: colour, 'stroke-width': 1.5,
                                    'data-series': k }));
  }
}

async function loadLog() {
  if (!unitId) return;
  $('log-page').textContent = `(page ${logPage + 1}, reading…)`;
  const body = $('log').tBodies[0];
  try {
    const res = await fetch(`/api/log?unit=${encodeURIComponent(unitId)}&page=${logPage}`);
    const j = await res.json();
    clear(body);
    if (!res.ok) {
      $('log-page').textContent = `(page ${logPage + 1}: ${j.error})`;
      return;
    }
    for (const r of j.records) {
      const tr = el('tr', { class: 'record' });
      for (const v of [r.number, r.time, r.kind, r.code, r.detail]) tr.appendChild(el('td', {}, String(v)));
      body.appendChild(tr);
    }
    if (j.records.length === 0) body.appendChild(el('tr', {}, 'no records here'));
    $('log-page').textContent = `(page ${logPage + 1}, newest first)`;
    $('log-older').disabled = !j.more;
    $('log-newer').disabled = logPage === 0;
  } catch (e) {
    $('log-page').textContent = `(page ${logPage + 1}: ${e})`;
  }
}

// ---- the roll-out ---------------------------------------------------------------------------
function drawRollout(r) {
  $('rollout-phase').textContent = r.running ? `under way: ${r.phase}` :
    (r.phase ? `last roll-out: ${r.phase}` : 'no roll-out yet');
  const t = $('rollout-units-table');
  clear(t);
  for (const u of r.units || []) row(t, u.id, u.state);
  $('rollout-lines').textContent = (r.lines || []).join('\n');
}

// ---- views and the live loop ----------------------------------------------------------------
function view() {
  const h = decodeURIComponent(location.hash || '#field');
  const m = h.match(/^#unit\/([0-9:]+)$/);
  $('view-field').hidden = !!m || h === '#update';
  $('view-unit').hidden = !m;
  $('view-update').hidden = h !== '#update';
  const next = m ? m[1] : null;
  if (next !== unitId) { unitId = next; logPage = 0; if (unitId) loadLog(); }
  refresh(true);
}

let busy = false;
async function refresh(force) {
  if (busy) return;
  busy = true;
  try {
    if (!$('view-field').hidden) {
      const res = await fetch('/api/field' + (force || !field ? '' : '?since=' + version));
      const j = await res.json();
      if (!j.unchanged) { field = j; version = j.version; drawMap(); drawFaults(); }
    }
    if (unitId) {
      const res = await fetch('/api/unit?unit=' + encodeURIComponent(unitId));
      const j = await res.json();
      if (res.ok) drawUnit(j); else $('unit-title').textContent = j.error;
    }
    if (!$('view-update').hidden) {
      const res = await fetch('/api/rollout');
      drawRollout(await res.json());
    }
  } catch (e) {
    $('status-line').textContent = 'the console does not answer: ' + e;
  } finally {
    busy = false;
  }
}

function tokenState() {
  $('token-state').textContent = token() ? 'actions enabled' : 'read only';
}

window.addEventListener('hashchange', view);
window.addEventListener('DOMContentLoaded', () => {
  $('token-form').addEventListener('submit', e => {
    e.preventDefault();
    sessionStorage.setItem('console-token', $('token').value.trim());
    $('token').value = '';
    tokenState();
  });
  for (const b of document.querySelectorAll('#field-actions button')) {
    b.addEventListener('click', () => {
      if (confirm(`Set every unit of the field to ${b.dataset.mode}?`)) act('mode', { units: 'all', mode: b.dataset.mode });
    });
  }
  for (const b of document.querySelectorAll('#unit-actions button[data-mode]')) {
    b.addEventListener('click', () => act('mode', { units: [unitId], mode: b.dataset.mode }));
  }
  $('unit-ack').addEventListener('click', () => act('ack', { units: [unitId] }));
  $('log-newer').addEventListener('click', () => { if (logPage > 0) { logPage--; loadLog(); } });
  $('log-older').addEventListener('click', () => { logPage++; loadLog(); });
  $('log-reload').addEventListener('click', loadLog);
  $('rollout-form').addEventListener('submit', e => {
    e.preventDefault();
    act('rollout', { units: $('rollout-units').value.trim(), image: $('rollout-image').value.trim() });
  });
  tokenState();
  view();
  setInterval(() => refresh(false), 1000);
});
