// The line view's page. Every text from a record goes in as text (text
// nodes, textContent), never as markup; charts are SVG drawn here.
'use strict';

const SVG = 'http://www.w3.org/2000/svg';
const IDLE_SECONDS = 600;  // a port without a record for longer looks idle
const POLL_MS = 1000;

let serverOffsetMs = 0;  // server clock minus ours, so "ago" holds on a PC with a wrong clock
let mark = null;
let lastLine = null;
let boardShown = null;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function svg(tag, attrs) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  return e;
}

async function api(path) {
  const res = await fetch(path, { credentials: 'same-origin', cache: 'no-store' });
  let body = null;
  try { body = await res.json(); } catch (e) { body = null; }
  if (!res.ok || !body || body.ok === false) {
    throw new Error(body && body.error ? body.error : 'the server answered ' + res.status);
  }
  return body;
}

function showError(text) {
  const p = document.getElementById('error');
  p.hidden = !text;
  p.textContent = text || '';
}

function resultClass(result) {
  if (result === 'programmed') return 'programmed';
  if (result === 'failed') return 'failed';
  if (result === 'refused') return 'refused';
  if (result === 'in progress') return 'busy';
  return 'other';
}

function ago(time) {
  const s = Math.max(0, Math.round((Date.now() + serverOffsetMs - Date.parse(time)) / 1000));
  if (s < 60) return s + ' s ago';
  if (s < 3600) return Math.floor(s / 60) + ' min ago';
  if (s < 86400) return Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min ago';
  return Math.floor(s / 86400) + ' d ago';
}

function localTime(time) {
  const d = new Date(time);
  if (isNaN(d)) return time || '';
  const pad = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + pad(d.getHours()) + ':' +
         pad(d.getMinutes()) + ':' + pad(d.getSeconds());
}

function percent(share) { return (100 * share).toFixed(1) + ' %'; }

function serialOf(r) { return r.serialAfter || r.serialBefore || ''; }

// A record read back "in progress" is sent as "broken off (no end)"; the
// newest of a port is most likely running this very moment.
function tileResult(r) {
  const age = (Date.now() + serverOffsetMs - Date.parse(r.time)) / 1000;
  if (r.reason === 'no-end' && age < IDLE_SECONDS) return { cls: 'busy', text: 'programming' };
  return { cls: resultClass(r.result), text: r.result };
}

function renderTiles(ports) {
  const box = document.getElementById('tiles');
  box.replaceChildren();
  document.getElementById('no-ports').hidden = ports.length > 0;
  for (const r of ports) {
    const shown = tileResult(r);
    const tile = el('div', 'tile ' + shown.cls);
    tile.dataset.port = r.port || '';
    tile.dataset.time = r.time;
    tile.appendChild(el('div', 'port', r.port || '(no port)'));
    tile.appendChild(el('div', 'where', [r.station ? 'station ' + r.station : '', r.host || ''].filter(Boolean).join(' · ')));
    tile.appendChild(el('div', 'result', shown.text));
    const serial = serialOf(r);
    const ids = [];
    if (serial) ids.push('SN ' + serial);
    if (r.unitId) ids.push('board ' + r.unitId);
    tile.appendChild(el('div', 'serial', ids.join('  ')));
    if (r.result !== 'programmed' && shown.cls !== 'busy' && (r.reason || r.reasonText)) {
      tile.appendChild(el('div', 'reason', (r.reason || '') + (r.reasonText ? ': ' + r.reasonText : '')));
    }
    tile.appendChild(el('div', 'ago', (r.firmwareVersion ? r.firmwareVersion + ' · ' : '') + ago(r.time)));
    box.appendChild(tile);
  }
  markIdle();
}

function markIdle() {
  for (const tile of document.querySelectorAll('.tile')) {
    const age = (Date.now() + serverOffsetMs - Date.parse(tile.dataset.time)) / 1000;
    tile.classList.toggle('idle', age > IDLE_SECONDS && !tile.classList.contains('busy'));
    const line = tile.querySelector('.ago');
    if (line) {
      const text = line.textContent;
      const cut = text.lastIndexOf(' · ');
      line.textContent = (cut >= 0 ? text.slice(0, cut + 3) : '') + ago(tile.dataset.time);
    }
  }
}

function figure(label, value) {
  const f = el('div', 'figure');
  f.appendChild(el('span', 'value', value));
  f.appendChild(el('span', 'label', label));
  return f;
}

function renderToday(line, orders) {
  const box = document.getElementById('today');
  box.replaceChildren(figure('attempts', line.attempts), figure('programmed', line.programmed),
                      figure('failed', line.failed), figure('refused', line.refused),
                      figure('first-pass yield', line.devices ? percent(line.firstPassYield) : '–'));
  const body = document.querySelector('#orders tbody');
  body.replaceChildren();
  for (const o of orders) {
    const tr = el('tr');
    for (const v of [o.key === null ? '(none)' : o.key, o.attempts, o.programmed, o.failed, o.refused,
                     o.devices ? percent(o.firstPassYield) : '–']) {
      tr.appendChild(el('td', '', v));
    }
    body.appendChild(tr);
  }
}

// 24 stacked bars, one per hour, oldest left; keys are UTC hours "YYYY-MM-DDTHH".
function renderHours(rows, now) {
  const byHour = new Map(rows.map((r) => [r.key, r]));
  const end = new Date(Date.parse(now));
  end.setUTCMinutes(0, 0, 0);
  const hours = [];
  for (let i = 23; i >= 0; --i) {
    const t = new Date(end.getTime() - i * 3600000);
    const key = t.toISOString().slice(0, 13);
    const r = byHour.get(key) || { attempts: 0, programmed: 0, failed: 0, refused: 0 };
    hours.push({ t, r });
  }
  const top = Math.max(1, ...hours.map((h) => h.r.attempts));
  const W = 480, H = 170, left = 28, bottom = 18, plotH = H - bottom - 6, barW = (W - left) / 24;
  const chart = svg('svg', { viewBox: `0 0 ${W} ${H}`, role: 'img', 'aria-label': 'Attempts per hour' });
  chart.appendChild(svg('line', { x1: left, y1: H - bottom, x2: W, y2: H - bottom, stroke: '#667' }));
  const label = svg('text', { x: 2, y: 12 });
  label.textContent = String(top);
  chart.appendChild(label);
  hours.forEach((h, i) => {
    let y = H - bottom;
    const parts = [['programmed', h.r.programmed], ['failed', h.r.failed], ['refused', h.r.refused],
                   ['other', h.r.attempts - h.r.programmed - h.r.failed - h.r.refused]];
    for (const [cls, n] of parts) {
      if (n <= 0) continue;
      const height = (n / top) * plotH;
      y -= height;
      const rect = svg('rect', { x: left + i * barW + 1, y, width: barW - 2, height, class: cls });
      const tip = svg('title');
      tip.textContent = `${h.t.getHours()}:00 ${cls}: ${n}`;
      rect.appendChild(tip);
      chart.appendChild(rect);
    }
    if (i % 3 === 0) {
      const t = svg('text', { x: left + i * barW, y: H - 4 });
      t.textContent = String(h.t.getHours()).padStart(2, '0') + 'h';
      chart.appendChild(t);
    }
  });
  document.getElementById('hours').replaceChildren(chart);
}

// Horizontal bars, largest first (the server sorts them).
function renderReasons(rows) {
  const box = document.getElementById('reasons');
  if (!rows.length) {
    box.replaceChildren(el('p', 'note', 'No failures in the last 24 hours.'));
    return;
  }
  const shown = rows.slice(0, 8);
  const top = Math.max(...shown.map((r) => r.count));
  const W = 360, row = 22, H = shown.length * row + 4, left = 150;
  const chart = svg('svg', { viewBox: `0 0 ${W} ${H}`, role: 'img', 'aria-label': 'Failures by reason' });
  shown.forEach((r, i) => {
    const y = i * row + 2;
    const name = svg('text', { x: 0, y: y + 14, class: 'reason-name' });
    name.textContent = r.reason === null ? '(none)' : r.reason;
    chart.appendChild(name);
    const width = Math.max(2, ((W - left - 40) * r.count) / top);
    chart.appendChild(svg('rect', { x: left, y, width, height: row - 6, class: 'reason' }));
    const count = svg('text', { x: left + width + 4, y: y + 14, class: 'reason-count' });
    count.textContent = String(r.count);
    chart.appendChild(count);
  });
  box.replaceChildren(chart);
}

function recordRow(r, columns) {
  const tr = el('tr', resultClass(r.result));
  for (const c of columns) tr.appendChild(el('td', '', c(r)));
  return tr;
}

const TABLE_COLUMNS = [
  (r) => localTime(r.time), (r) => r.result, (r) => (r.result === 'programmed' ? '' : [r.reason, r.reasonText].filter(Boolean).join(': ')),
  serialOf, (r) => r.unitId || '', (r) => r.firmwareFile || '', (r) => r.firmwareVersion || '',
  (r) => r.station || '', (r) => r.port || '', (r) => r.order || '', (r) => r.operator || ''];

const BOARD_COLUMNS = [
  (r) => localTime(r.time), (r) => r.result, (r) => [r.reason, r.reasonText].filter(Boolean).join(': '),
  serialOf, (r) => r.unitId || '', (r) => r.firmwareFile || '', (r) => r.firmwareSha256 || '',
  (r) => r.station || '', (r) => r.port || '', (r) => (r.verified === null ? '' : r.verified ? 'yes' : 'no'),
  (r) => r.order || ''];

function filterQuery() {
  const form = document.getElementById('filters');
  const q = new URLSearchParams();
  for (const name of ['result', 'order', 'port', 'firmware']) {
    const v = form.elements[name].value.trim();
    if (v) q.set(name, v);
  }
  const since = form.elements.since.value;
  if (since) {
    const d = new Date(since);  // the PC's local time, sent in UTC
    if (!isNaN(d)) q.set('since', d.toISOString().slice(0, 19) + 'Z');
  }
  return q;
}

async function refreshRecords() {
  const q = filterQuery();
  document.getElementById('csv').href = '/api/records.csv?' + q.toString();
  q.set('limit', '200');
  const body = await api('/api/records?' + q.toString());
  const tbody = document.querySelector('#records tbody');
  tbody.replaceChildren(...body.records.slice().reverse().map((r) => recordRow(r, TABLE_COLUMNS)));
  document.getElementById('more').hidden = !body.more;
}

async function refreshLine() {
  const body = await api('/api/line');
  serverOffsetMs = Date.parse(body.now) - Date.now();
  lastLine = body;
  mark = body.mark;
  renderTiles(body.ports);
  renderToday(body.line, body.orders);
  renderHours(body.hours, body.now);
  renderReasons(body.reasons);
}

async function showBoard(id) {
  const body = await api('/api/boards/' + encodeURIComponent(id));
  boardShown = id;
  const section = document.getElementById('board');
  section.hidden = false;
  document.getElementById('board-title').textContent =
      `Board ${id}: ${body.records.length} attempt${body.records.length === 1 ? '' : 's'}`;
  const tbody = document.querySelector('#board-table tbody');
  tbody.replaceChildren(...body.records.map((r) => recordRow(r, BOARD_COLUMNS)));
}

async function refreshAll() {
  try {
    await refreshLine();
    await refreshRecords();
    if (boardShown !== null) await showBoard(boardShown);
    showError('');
  } catch (e) {
    showError(e.message);
  }
}

async function poll() {
  const live = document.getElementById('live');
  try {
    const body = await api('/api/changes');
    live.textContent = 'live';
    live.className = 'live on';
    if (body.mark !== mark) await refreshAll();
  } catch (e) {
    live.textContent = 'no connection';
    live.className = 'live off';
  }
  setTimeout(poll, POLL_MS);
}

function tick() {
  document.getElementById('clock').textContent = localTime(new Date(Date.now() + serverOffsetMs).toISOString());
  markIdle();
}

document.addEventListener('DOMContentLoaded', () => {
  document.getElementById('filters').addEventListener('submit', (ev) => {
    ev.preventDefault();
    refreshRecords().then(() => showError(''), (e) => showError(e.message));
  });
  document.getElementById('search').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const id = document.getElementById('search-id').value.trim();
    if (id) showBoard(id).then(() => showError(''), (e) => showError(e.message));
  });
  document.getElementById('board-close').addEventListener('click', () => {
    boardShown = null;
    document.getElementById('board').hidden = true;
  });
  refreshAll().then(() => setTimeout(poll, POLL_MS));
  setInterval(tick, 1000);
});
